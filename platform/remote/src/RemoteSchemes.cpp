// Registers the remote storage's schemes with the framework when this library is loaded:
// http and https (read-only) and s3 (read and write).
#include "HttpCall.h"
#include "S3Upload.h"
#include "plexo/HttpStorage.h"
#include "plexo/Schemes.h"

#include <vexa/Error.h>

namespace plexo {
namespace {

// http or https, whose credentials belong to one server (`defaultPort`: the scheme's).
class WebScheme : public SchemeStorage
{
public:
    explicit WebScheme(unsigned long defaultPort) : m_defaultPort(defaultPort) {}
    std::shared_ptr<vexa::DataStorage> storage(const OptionMap& options) const override
    {
        return std::make_shared<HttpStorage>(HttpSettings::from(options));
    }
    std::shared_ptr<vexa::StagedOutput> stage(const std::string&, const std::string&, const OptionMap&) const override
    {
        return nullptr;
    }
    std::string shown(const std::string& uri) const override { return shownUrl(uri); }
    std::string readOnlyReason() const override
    {
        return "http and https URIs are read-only (they can be opened for reading)";
    }
    std::string credentialScope(const std::string& scheme, const std::string& location, bool request) const override
    {
        if (location.find("://") == std::string::npos)
            throw vexa::InvalidArgument("credentials for " + scheme + " are kept per server, so that none is sent to "
                                        "another: give the server, as in \"" + scheme + "://example.org\" or \"" +
                                        scheme + "://127.0.0.1:8080\"");
        return detail::serverScope(location, request, m_defaultPort);
    }

private:
    unsigned long m_defaultPort;
};

class S3Scheme : public SchemeStorage
{
public:
    std::shared_ptr<vexa::DataStorage> storage(const OptionMap& options) const override
    {
        return std::make_shared<HttpStorage>(HttpSettings::from(options));
    }
    // Staged locally, then uploaded on commit: the data objects first, the header last.
    std::shared_ptr<vexa::StagedOutput> stage(const std::string& uri, const std::string& format,
                                              const OptionMap& options) const override
    {
        return detail::S3Upload::create(uri, format, HttpSettings::from(options));
    }
    std::string shown(const std::string& uri) const override { return shownUrl(uri); }
};

const bool g_registered = [] {
    registerScheme("http", std::make_shared<const WebScheme>(80));
    registerScheme("https", std::make_shared<const WebScheme>(443));
    registerScheme("s3", std::make_shared<const S3Scheme>());
    return true;
}();

} // namespace
} // namespace plexo
