#pragma once
// Read-only access to objects on web servers (http:// and https:// URLs): an object's size and
// ETag come from one HEAD request, its bytes from range requests.
#include <plexo/Options.h>
#include <plexo/Schemes.h> // shownUrl
#include <vexa/DataAccess.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plexo {

// How remote objects are fetched: a GeneralOptions entry wins over the environment variable,
// which wins over the default.
struct HttpSettings
{
    double timeoutSeconds = 60;        // "http_timeout", PLEXO_HTTP_TIMEOUT: one request, all of it
    double connectTimeoutSeconds = 10; // "http_connect_timeout", PLEXO_HTTP_CONNECT_TIMEOUT
    int retries = 3;                   // "http_retries", PLEXO_HTTP_RETRIES: transient failures, with backoff
    bool verifyTls = true;             // "http_verify_tls", PLEXO_HTTP_VERIFY_TLS=0 turns certificate checks off
    std::string caFile;                // "http_ca_file", PLEXO_HTTP_CA_FILE: certificates to trust instead of the system's
    int maxRequests = 4;               // "http_max_requests", PLEXO_HTTP_MAX_REQUESTS: in flight for one read
                                       // (four times as many for the parts of one S3 upload)
    uint64_t mergeGap = 256 * 1024;    // "http_merge_gap", PLEXO_HTTP_MERGE_GAP: runs this close share a request

    // s3://bucket/key URIs: the endpoint ("s3_endpoint", AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL;
    // by default https://s3.<region>.amazonaws.com), the region ("s3_region", AWS_REGION,
    // AWS_DEFAULT_REGION; by default us-east-1) and the addressing ("s3_path_style",
    // PLEXO_S3_PATH_STYLE: endpoint/bucket/key; by default for an endpoint given, while AWS's own
    // takes bucket.endpoint/key).
    std::string s3Endpoint;
    std::string s3Region = "us-east-1";
    bool s3PathStyle = false;

    static HttpSettings from(const OptionMap& options);
};

// Whether `uri` names an object on a web server (http: or https:).
bool isHttpUri(const std::string& uri);
// Whether `uri` names an object in an S3 bucket (s3://bucket/key).
bool isS3Uri(const std::string& uri);

// Objects by URL (http, https) or S3 URI. Credentials come from the framework's store
// (addCredentials), read when a request is made. For http and https they are those stored for
// the URL's server ("scheme://host:port"), never another's: a user name with a secret is sent
// as HTTP basic authentication, a secret alone as a bearer token. For s3 (stored under "s3")
// the user is the access key id and the secret the secret access key (or AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN), and requests are signed with AWS Signature
// Version 4 over the path, query and payload hash they are sent with; without any, requests go
// unsigned (public buckets). Bucket names S3 does not allow are refused before any request. Secrets
// never appear in errors or logs, and URLs are shown without user information or query. Names
// opened beneath a folder must stay beneath it, as on disk.
class HttpStorage : public vexa::DataStorage, public std::enable_shared_from_this<HttpStorage>
{
public:
    explicit HttpStorage(HttpSettings settings = HttpSettings()) : m_settings(std::move(settings)) {}

    // READ (and SEEK) only; asking for WRITE is a vexa::Error: the storage is read-only.
    // openStream's objects are meant to be read whole (headers), which any web server answers.
    // openRandomAccess's and openStreamBeneath's (data files) are read in pieces: when the HEAD
    // answer does not say "Accept-Ranges: bytes", one byte is asked for on opening, and a server
    // that answers with the whole object instead is a vexa::Error then, not at the first read.
    std::shared_ptr<vexa::StreamAccess> openStream(const std::string& url, vexa::StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<vexa::RandomAccess> openRandomAccess(const std::string& url,
                                                         vexa::RandomAccessCapabilitySet capabilities) override;
    bool exists(const std::string& url) const override;
    std::string toString() const override { return "HttpStorage"; }
    std::shared_ptr<vexa::StreamAccess> openStreamBeneath(const std::string& folder, const std::string& name,
                                                          vexa::StreamAccessCapabilitySet capabilities) override;

    // The URL of `name` beneath `folder`, as the objects beside a header are found: a name that
    // is a URL, carries a query or climbs out of the folder is a vexa::Error.
    std::string urlBeneath(const std::string& folder, const std::string& name) const;

    const HttpSettings& settings() const { return m_settings; }
    // The URL a request for `uri` goes to (an s3:// URI mapped onto its endpoint).
    std::string requestUrl(const std::string& uri) const;

private:
    HttpSettings m_settings;
};

// A multipart upload of one S3 object whose parts are sent by several processes (the workers of a
// cluster, each with the credentials and settings of its own environment): one process starts
// it, each part goes up from where its bytes are made, and the one that started it completes it,
// or aborts it on failure. `objectUri` is "s3://bucket/key" with the key as it is (not
// percent-encoded), as a staged output's mainPath() names objects. Parts are numbered from 1;
// all but the last hold at least 5 MiB, none more than 5 GiB, at most 10,000 of them.
std::string startS3Upload(const std::string& objectUri);
// Returns the part's ETag, which completeS3Upload takes in the order of the parts.
std::string sendS3Part(const std::string& objectUri, const std::string& uploadId, uint64_t number, const void* data,
                       size_t size);
void completeS3Upload(const std::string& objectUri, const std::string& uploadId, const std::vector<std::string>& etags);
void abortS3Upload(const std::string& objectUri, const std::string& uploadId);

} // namespace plexo
