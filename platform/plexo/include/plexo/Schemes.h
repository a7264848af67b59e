#pragma once
// URI schemes other than file:. A storage library registers each scheme it serves when it is
// loaded (the remote storage: http, https and s3); the framework's open and write paths find a
// URI's storage here and name no scheme themselves. The framework loads its remote storage
// library, installed beside its own, the first time a scheme is looked up, so that programs
// that open local files only never load it (nor libcurl).
#include <plexo/Options.h>
#include <vexa/DataAccess.h>
#include <vexa/StagedOutput.h>

#include <memory>
#include <string>
#include <vector>

namespace plexo {

class SchemeStorage
{
public:
    virtual ~SchemeStorage() = default;

    // The storage that opens this scheme's objects, set up with `options` (and the environment).
    virtual std::shared_ptr<vexa::DataStorage> storage(const OptionMap& options) const = 0;
    // The output that writes an image of `format` whose header goes to `uri`; nullptr where the
    // scheme is read-only.
    virtual std::shared_ptr<vexa::StagedOutput> stage(const std::string& uri, const std::string& format,
                                                      const OptionMap& options) const = 0;
    // `uri` as messages and logs show it: without user information or query.
    virtual std::string shown(const std::string& uri) const = 0;
    // Why the scheme cannot be written to, for the message of a refused write ("" when it can).
    virtual std::string readOnlyReason() const { return std::string(); }
    // The key under which credentials for `location` are kept: `location` is the scheme alone
    // ("s3") or a URI of it (a server named to addCredentials; with `request`, a request's URL,
    // which may go on with a path and query). By default the scheme keeps one set of
    // credentials: the scheme alone, a URI refused. A scheme whose credentials belong to one
    // server (http, https) gives "scheme://host:port" and refuses the scheme alone, so that none
    // are sent to another server. vexa::InvalidArgument for what cannot be a key.
    virtual std::string credentialScope(const std::string& scheme, const std::string& location, bool request) const;
};

// For storages: the credentials kept under `scope` (as the scheme's credentialScope gives it);
// copies, which the caller wipes after use. False when none are kept.
bool credentialsFor(const std::string& scope, std::string& user, std::string& secret);

// Registers (or replaces) the storage of `scheme` (compared without case).
void registerScheme(const std::string& scheme, std::shared_ptr<const SchemeStorage> storage);
// The storage of `scheme`, nullptr when no library serves it.
std::shared_ptr<const SchemeStorage> schemeStorage(const std::string& scheme);
// The registered schemes, in alphabetical order.
std::vector<std::string> registeredSchemes();
// The scheme of `text` when it is a URI of a registered scheme ("" otherwise).
std::string registeredSchemeOf(const std::string& text);
// `url` as it may be shown: without user information and without query.
std::string shownUrl(const std::string& url);
// `location` as messages show it: through its scheme's storage when it is a URI of one.
std::string shownLocation(const std::string& location);

} // namespace plexo
