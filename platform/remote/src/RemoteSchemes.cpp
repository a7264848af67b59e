// Registers the remote storage's schemes with the framework when this library is loaded:
// http and https (read-only) and s3 (read and write).
#include "S3Upload.h"
#include "plexo/HttpStorage.h"
#include "plexo/Schemes.h"

namespace plexo {
namespace {

class WebScheme : public SchemeStorage
{
public:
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
    const auto web = std::make_shared<const WebScheme>();
    registerScheme("http", web);
    registerScheme("https", web);
    registerScheme("s3", std::make_shared<const S3Scheme>());
    return true;
}();

} // namespace
} // namespace plexo
