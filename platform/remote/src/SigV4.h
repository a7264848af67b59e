#pragma once
// AWS Signature Version 4 for S3 requests, computed here (not by the HTTP client) so that the
// path, query and headers that are signed are exactly those that are sent.
#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct SignedRequest
{
    std::string method; // "GET", "PUT", ...
    // The canonical URI path, encoded once (sigv4Encode of each segment, "/" kept): the request
    // line carries it exactly as it is.
    std::string path;
    NameValues query;        // names and values as they are (not encoded)
    NameValues headers;      // the signed headers: names in any case, values as sent
    std::string payloadHash; // lowercase hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// Percent-encoding as the signature needs it: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX
// (uppercase hex digits); "/" is kept too with `keepSlash` (paths), encoded without (queries).
std::string sigv4Encode(const std::string& text, bool keepSlash);
// The canonical query: the encoded pairs sorted (by name, then value), "name=value" joined by '&'.
std::string sigv4Query(const NameValues& query);
// The same pairs in the same order as a URL carries them: a parameter without a value is the
// name alone ("uploads"), which the server reads as "uploads=".
std::string sigv4UrlQuery(const NameValues& query);
// The canonical request: method, path, query, headers, signed header names, payload hash.
std::string sigv4CanonicalRequest(const SignedRequest& request);
// The value of the Authorization header. `amzDate` is the request's x-amz-date
// ("20240102T030405Z"), whose first eight characters date the credential scope.
std::string sigv4Authorization(const SignedRequest& request, const std::string& accessKeyId,
                               const std::string& secretAccessKey, const std::string& region,
                               const std::string& service, const std::string& amzDate);

// x-amz-date for a moment: "YYYYMMDDTHHMMSSZ", in UTC.
std::string amzDate(std::time_t when);
// Lowercase hex digests of `size` bytes at `data`.
std::string sha256Hex(const void* data, size_t size);
std::string md5Hex(const void* data, size_t size);

} // namespace plexo::detail
