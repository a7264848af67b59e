// Fuzzes what the remote storage takes from a server or a user: answer header lines (status
// lines, ETag, Content-Range, Content-Length, Accept-Ranges), S3 XML answers, URIs, S3 keys and
// bucket names, credential scopes, and the request signer fed with what came of them.
//
// Input: a first byte that chooses the reader, then its text.
//
// Besides sanitizer reports, a run fails (abort) when
// - anything but the vexa::Error family escapes,
// - a URI is accepted as s3://bucket/key with a bucket name S3 does not allow,
// - the canonical path of an accepted key is not made of unreserved characters, '/' and %XX,
// - a shown URL still carries a query or user information,
// - an answer is taken to accept ranges of bytes without an Accept-Ranges line that names them.
#include "../platform/remote/src/HttpCall.h"
#include "../platform/plexo/src/Internal.h"

#include <plexo/HttpStorage.h>
#include <vexa/Error.h>
#include <vexa/Uri.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void fail(const char* what, const std::string& input)
{
    std::fprintf(stderr, "%s: %s\n", what, input.c_str());
    std::abort();
}

bool unreservedOrEncoded(const std::string& path)
{
    for (size_t i = 0; i < path.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            continue;
        if (c == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2])))
        {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void headerLines(const std::string& text)
{
    plexo::detail::Response response;
    bool named = false; // whether a line of the current answer names Accept-Ranges and bytes
    size_t begin = 0;
    while (begin <= text.size())
    {
        const size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end == std::string::npos ? end : end - begin + 1);
        plexo::detail::takeHeaderLine(response, line);
        if (line.rfind("HTTP/", 0) == 0)
            named = false;
        const std::string low = lowered(line);
        const size_t colon = low.find(':');
        named = named || (colon != std::string::npos && low.find("accept-ranges") < colon &&
                          low.find("bytes", colon) != std::string::npos);
        if (response.acceptsByteRanges && !named)
            fail("an answer taken to accept ranges of bytes without saying so", text);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
}

void xmlAnswer(const std::string& text)
{
    for (const char* tag : {"UploadId", "Key", "ETag", "Code", "Message", "Upload"})
        (void)plexo::detail::xmlElement(text, tag);
}

void s3Uri(const std::string& text)
{
    const std::string uri = "s3://" + text;
    std::pair<std::string, std::string> bucketAndKey;
    try
    {
        bucketAndKey = plexo::detail::s3BucketAndKey(uri);
    }
    catch (const vexa::Error&)
    {
        return;
    }
    if (!plexo::detail::validBucketName(bucketAndKey.first))
        fail("a bucket name S3 does not allow was accepted", uri);
    for (bool pathStyle : {true, false})
    {
        plexo::HttpSettings settings;
        settings.s3Endpoint = "http://127.0.0.1:9";
        settings.s3PathStyle = pathStyle;
        const plexo::detail::S3Target target = plexo::detail::s3Target(settings, bucketAndKey.first, bucketAndKey.second);
        if (!unreservedOrEncoded(target.path))
            fail("a canonical path with characters left unencoded", target.path);
        plexo::detail::SignedRequest request;
        request.method = "GET";
        request.path = target.path;
        request.query = {{"partNumber", "1"}, {"uploadId", bucketAndKey.second}};
        request.headers = {{"host", target.host}, {"x-amz-date", "20261214T000000Z"}};
        request.payloadHash = plexo::detail::sha256Hex(text.data(), text.size());
        (void)plexo::detail::sigv4Authorization(request, "AKIDEXAMPLE", "secret", "eu-west-1", "s3",
                                                "20261214T000000Z");
    }
}

void anyUri(const std::string& text)
{
    try
    {
        const vexa::Uri uri(text);
        (void)vexa::Uri::percentDecode(uri.path());
    }
    catch (const vexa::Error&)
    {
    }
    try
    {
        (void)plexo::detail::serverScope(text, true, 443);
    }
    catch (const vexa::Error&)
    {
    }
    const std::string shown = plexo::shownUrl(text);
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos)
    {
        const std::string rest = shown.substr(scheme + 3);
        if (rest.find('?') != std::string::npos || rest.substr(0, rest.find('/')).find('@') != std::string::npos)
            fail("a shown URL keeps a query or user information", shown);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try
    {
        switch (data[0] % 4)
        {
        case 0:
            headerLines(text);
            break;
        case 1:
            xmlAnswer(text);
            break;
        case 2:
            s3Uri(text);
            break;
        default:
            anyUri(text);
            break;
        }
    }
    catch (const vexa::Error&)
    {
    }
    return 0;
}
