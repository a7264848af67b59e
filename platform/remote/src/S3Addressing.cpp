// Where an S3 object's requests go: the bucket and key of an s3:// URI, the bucket names S3
// allows, and the endpoint's host and path for them, path-style or virtual-hosted, the key
// encoded as the signature needs it.
#include "HttpCall.h"

#include <vexa/Error.h>
#include <vexa/Text.h>
#include <vexa/Uri.h>

#include <algorithm>
#include <string>
#include <utility>

namespace plexo {

bool detail::validBucketName(const std::string& bucket)
{
    // The length test comes first because front() and back() below are undefined on an empty
    // string.
    if (bucket.size() < 3 || bucket.size() > 63)
        return false;
    const auto letterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!letterOrDigit(bucket.front()) || !letterOrDigit(bucket.back()) || bucket.find("..") != std::string::npos)
        return false;
    bool onlyDigitsAndDots = true;
    for (const char c : bucket)
    {
        if (!letterOrDigit(c) && c != '.' && c != '-')
            return false;
        onlyDigitsAndDots = onlyDigitsAndDots && ((c >= '0' && c <= '9') || c == '.');
    }
    // Not in the form of an IPv4 address ("192.168.5.4").
    return !(onlyDigitsAndDots && std::count(bucket.begin(), bucket.end(), '.') == 3);
}

// The key is returned percent-decoded, so a caller that holds an already decoded key must encode
// it first, as S3Upload::request does; otherwise a literal "%41" in it would become "A".
std::pair<std::string, std::string> detail::s3BucketAndKey(const std::string& uri, bool keyMayBeEmpty)
{
    if (!isS3Uri(uri))
        throw vexa::InvalidArgument("'" + shownUrl(uri) + "' is not an S3 URI (s3://bucket/key)");
    const std::string rest = uri.substr(5);
    const size_t slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (bucket.empty() || (key.empty() && !keyMayBeEmpty))
        throw vexa::InvalidArgument("'" + uri + "' names no object: S3 URIs are s3://bucket/key");
    if (!validBucketName(bucket))
        throw vexa::InvalidArgument("'" + uri + "' names the bucket '" + bucket +
                                    "', a name S3 does not allow (3 to 63 lowercase letters, digits, dots and "
                                    "hyphens, a letter or digit first and last, not an IP address)");
    return {bucket, vexa::Uri::percentDecode(key)};
}

// Takes the key decoded and encodes it here. The resulting path and host go both into the
// request's URL and into what signForS3 signs, so the two must stay identical.
detail::S3Target detail::s3Target(const HttpSettings& settings, const std::string& bucket, const std::string& key)
{
    if (!validBucketName(bucket))
        throw vexa::InvalidArgument("the bucket name '" + bucket + "' is not one S3 allows");
    const std::string& endpoint = settings.s3Endpoint;
    const size_t separator = endpoint.find("://");
    const size_t end = separator == std::string::npos ? std::string::npos : endpoint.find('/', separator + 3);
    const std::string authority =
        separator == std::string::npos ? std::string()
                                       : endpoint.substr(separator + 3, end == std::string::npos ? end : end - separator - 3);
    std::string prefix = end == std::string::npos ? std::string() : endpoint.substr(end);
    const std::string scheme = vexa::toLower(endpoint.substr(0, separator == std::string::npos ? 0 : separator));
    if ((scheme != "http" && scheme != "https") || authority.empty() ||
        authority.find_first_of("@?#") != std::string::npos || prefix.find_first_of("?#") != std::string::npos)
        throw vexa::InvalidArgument("the S3 endpoint '" + shownUrl(endpoint) +
                                    "' is not the URL of a server (https://host[:port])");
    // The bucket or key is appended with its own "/", so "/base/" becomes "/base" and a lone "/"
    // becomes empty.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    S3Target target;
    // An endpoint's own path (behind a proxy) is encoded as a key is.
    target.path = sigv4Encode(vexa::Uri::percentDecode(prefix), true);
    target.host = vexa::toLower(authority);
    if (settings.s3PathStyle)
    {
        target.path += "/" + bucket;
        // An empty key leaves the path at the bucket itself, which abortOtherUploads uses to list
        // uploads.
        if (!key.empty())
            target.path += "/" + sigv4Encode(key, true);
    }
    else
    {
        target.host = bucket + "." + target.host;
        target.path += "/" + sigv4Encode(key, true);
    }
    // Built last, so that a virtual-hosted origin includes the bucket.
    target.origin = scheme + "://" + target.host;
    return target;
}

} // namespace plexo
