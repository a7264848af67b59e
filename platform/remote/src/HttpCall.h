#pragma once
// One request to a web server or S3 endpoint, with the framework's credentials, retries and
// time limits: what the web-server storage and the S3 upload share.
#include "SigV4.h"
#include "plexo/HttpStorage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

struct Response
{
    long status = 0;
    std::string etag;
    std::string contentRange;
    uint64_t contentLength = 0;
    bool hasContentLength = false;
    bool acceptsByteRanges = false; // an Accept-Ranges header names the unit "bytes"
    size_t received = 0;
    bool overflow = false;
    std::string text; // the body, for calls that keep it as text
    int attempts = 0; // how many times the request was sent
};

// Where an S3 request goes: what is signed is what is sent.
struct S3Target
{
    std::string origin; // "https://host[:port]", the endpoint's (with the bucket before the host, virtual-hosted)
    std::string host;   // the Host header, as signed
    std::string path;   // the canonical URI path, each segment of the key encoded once
};

// The bucket and key of "s3://bucket/key", the key percent-decoded once (an S3 URI carries it
// encoded as a URL path does); a bucket name S3 does not allow, or a missing bucket or key
// (unless `keyMayBeEmpty`), is a vexa::InvalidArgument.
std::pair<std::string, std::string> s3BucketAndKey(const std::string& uri, bool keyMayBeEmpty = false);
// The target of an object (or, with an empty key, of its bucket) on the settings' endpoint.
S3Target s3Target(const HttpSettings& settings, const std::string& bucket, const std::string& key);
// Whether S3 allows `bucket` as a name: 3 to 63 lowercase letters, digits, dots and hyphens,
// a letter or digit first and last, no two dots together, not an IPv4 address.
bool validBucketName(const std::string& bucket);

// The server of an http or https URL as its credentials are kept: "scheme://host:port", in
// lowercase, the port always given (`defaultPort` when the URL names none). With `allowPath`
// the URL may go on with a path and query (a request URL); without, only a "/" may follow (a
// server named to addCredentials). A URL with user information, without a host or with a bad
// port is a vexa::InvalidArgument.
std::string serverScope(const std::string& url, bool allowPath, unsigned long defaultPort);

// The largest text body an answer may have (S3's XML answers): larger ones are an error.
constexpr size_t kLargestTextAnswer = size_t{1} << 20;

struct HttpCall
{
    std::string url;    // where the request goes (http, https); for s3 made from `target` and `query`
    std::string shown;  // the URL as errors show it
    std::string scheme; // whose credentials: "http" or "https" (those of the URL's server) or "s3" (signed)
    std::string method = "GET";
    std::vector<std::string> headers; // sent, not signed
    S3Target target;                  // s3: where the request goes
    NameValues query;                 // s3: the query, names and values not encoded
    std::string payloadHash;          // s3: "" for the SHA-256 of `body`, or "UNSIGNED-PAYLOAD"
    // Retries after transient failures: -1 for the settings' number, except for POST, which is
    // sent once (its caller knows whether sending it again is safe).
    int retries = -1;
    const uint8_t* body = nullptr; // sent with PUT and POST
    size_t bodySize = 0;
    uint8_t* out = nullptr; // where the body of a 200 or 206 answer goes, at most `capacity` bytes
    size_t capacity = 0;
    bool keepText = false; // the body goes to Response::text instead (XML answers, at most kLargestTextAnswer)
    // Set (by another thread) to stop the transfer at once: it then fails, and is not sent again.
    const std::atomic<bool>* stop = nullptr;
};

// Makes the request, again after transient failures (as call.retries and the settings allow); a
// failure to get any answer is a vexa::Error naming call.shown. Every HTTP status is returned.
Response httpCall(const HttpSettings& settings, const HttpCall& call);

// The S3 credentials: the framework's store under "s3", else the usual environment variables
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), else the profile (AWS_PROFILE,
// else "default") of the AWS credentials and config files (AWS_SHARED_CREDENTIALS_FILE,
// AWS_CONFIG_FILE; by default in ~/.aws); false when there are none (requests then go unsigned).
bool s3Credentials(std::string& keyId, std::string& secret, std::string& token);
// The region of that profile ("" when it names none).
std::string s3ProfileRegion();

// Refuses a URL with user information (credentials belong in the framework's store), without
// showing it; returns `url` otherwise.
const std::string& refuseUserInformation(const std::string& url);

// Whether an answer with this status may come out otherwise when the request is sent again.
bool transientStatus(long status);

// What an HTTP status means, for error messages.
std::string httpStatusText(long status);

// What a server says, taken apart (the fuzz targets feed these whatever a server could send):
// one header line of an answer into `response` (a status line starts a new answer);
void takeHeaderLine(Response& response, const std::string& line);
// the text of the first <tag>...</tag> of an S3 XML answer, its entities replaced; empty when none.
std::string xmlElement(const std::string& xml, const std::string& tag);

} // namespace plexo::detail
