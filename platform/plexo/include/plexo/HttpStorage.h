#pragma once
// Read-only access to objects on web servers (http:// and https:// URLs): an object's size and
// ETag come from one HEAD request, its bytes from range requests.
#include <plexo/Options.h>
#include <vexa/DataAccess.h>

#include <cstdint>
#include <memory>
#include <string>

namespace plexo {

// How remote objects are fetched: a GeneralOptions entry wins over the environment variable,
// which wins over the default.
struct HttpSettings
{
    double timeoutSeconds = 60;        // "http_timeout", PLEXO_HTTP_TIMEOUT: one request, all of it
    double connectTimeoutSeconds = 10; // "http_connect_timeout", PLEXO_HTTP_CONNECT_TIMEOUT
    int retries = 3;                   // "http_retries", PLEXO_HTTP_RETRIES: transient failures, with backoff
    bool verifyTls = true;             // "http_verify_tls", PLEXO_HTTP_VERIFY_TLS=0 turns certificate checks off
    std::string caFile;                // "http_ca_file", PLEXO_HTTP_CA_FILE: certificates to trust too
    int maxRequests = 4;               // "http_max_requests", PLEXO_HTTP_MAX_REQUESTS: in flight for one read
    uint64_t mergeGap = 256 * 1024;    // "http_merge_gap", PLEXO_HTTP_MERGE_GAP: runs this close share a request

    static HttpSettings from(const OptionMap& options);
};

// Whether `uri` names an object on a web server (http: or https:).
bool isHttpUri(const std::string& uri);

// Objects by URL. Credentials come from the framework's store (addCredentials) under the
// URL's scheme, read when a request is made: a user name with a secret is sent as HTTP basic
// authentication, a secret alone as a bearer token. Neither appears in errors or logs, and
// URLs are shown without user information or query. Names opened beneath a folder URL must
// stay beneath it, as on disk.
class HttpStorage : public vexa::DataStorage, public std::enable_shared_from_this<HttpStorage>
{
public:
    explicit HttpStorage(HttpSettings settings = HttpSettings()) : m_settings(std::move(settings)) {}

    // READ (and SEEK) only; asking for WRITE is a vexa::Error: the storage is read-only.
    std::shared_ptr<vexa::StreamAccess> openStream(const std::string& url, vexa::StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<vexa::RandomAccess> openRandomAccess(const std::string& url,
                                                         vexa::RandomAccessCapabilitySet capabilities) override;
    bool exists(const std::string& url) const override;
    std::string toString() const override { return "HttpStorage"; }
    std::shared_ptr<vexa::StreamAccess> openStreamBeneath(const std::string& folder, const std::string& name,
                                                          vexa::StreamAccessCapabilitySet capabilities) override;

    const HttpSettings& settings() const { return m_settings; }

private:
    HttpSettings m_settings;
};

// `url` as it may be shown: without user information and without query.
std::string shownUrl(const std::string& url);

} // namespace plexo
