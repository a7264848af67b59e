// The steps of an S3 multipart upload.
#include "S3Multipart.h"

#include "plexo/Versioning.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Uri.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace plexo::detail {
namespace {

// An ETag without its quotes.
std::string unquoted(const std::string& etag)
{
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' ? etag.substr(1, etag.size() - 2) : etag;
}

// The ETag S3 gives an object completed from parts whose ETags are `parts` (the MD5 of their
// MD5s, a '-' and their count); "" when one of them is not an MD5 (encrypted objects), so
// that no object is taken for the one expected.
std::string multipartEtag(const std::vector<std::string>& parts)
{
    std::string digests;
    for (const std::string& part : parts)
    {
        const std::string hex = unquoted(part);
        if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::string();
        for (size_t i = 0; i < hex.size(); i += 2)
            digests += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return md5Hex(digests.data(), digests.size()) + "-" + std::to_string(parts.size());
}

} // namespace

std::string encodedKey(const std::string& uri)
{
    const size_t slash = uri.find('/', 5);
    if (slash == std::string::npos)
        return uri;
    return uri.substr(0, slash + 1) + vexa::Uri::percentEncodePath(uri.substr(slash + 1));
}

HttpCall S3Multipart::request(const std::string& uri, const char* method) const
{
    // `uri` carries the key itself (decoded): encoded as a URI it is decoded once again.
    const auto [bucket, key] = s3BucketAndKey(encodedKey(uri));
    HttpCall call;
    call.target = s3Target(m_settings, bucket, key);
    call.url = call.target.origin + call.target.path;
    call.shown = shownUrl(uri);
    call.scheme = "s3";
    call.method = method;
    call.keepText = true;
    return call;
}

std::string S3Multipart::start(const std::string& uri) const
{
    // Sent again after a failure without an answer: an upload that the lost answer would have
    // named is then left over, and is aborted below.
    HttpCall call = request(uri, "POST");
    call.query = {{"uploads", ""}};
    call.retries = m_settings.retries;
    const Response response = httpCall(m_settings, call);
    const std::string uploadId = detail::xmlElement(response.text, "UploadId");
    if (response.status != 200 || uploadId.empty())
        throw vexa::Error(fmt::format("cannot start a multipart upload of '{0}': {1}", call.shown,
                                      httpStatusText(response.status)));
    if (response.attempts > 1)
        abortOthers(uri, uploadId);
    return uploadId;
}

void S3Multipart::abort(const std::string& uri, const std::string& uploadId) const
{
    HttpCall call = request(uri, "DELETE");
    call.query = {{"uploadId", uploadId}};
    try
    {
        (void)httpCall(m_settings, call);
    }
    catch (const vexa::Error&)
    {
        // The upload stays incomplete; the bucket's lifecycle rules remove such parts.
    }
}

void S3Multipart::abortOthers(const std::string& uri, const std::string& uploadId) const
{
    // The uploads in progress for this key, but the one this write goes on with: started by a
    // request whose answer was lost (another writer's upload of the same key at the same
    // moment fails at its completion instead of replacing this one).
    const auto [bucket, key] = s3BucketAndKey(encodedKey(uri));
    HttpCall list = request(uri, "GET");
    list.target = s3Target(m_settings, bucket, std::string());
    list.query = {{"uploads", ""}, {"prefix", key}};
    try
    {
        const Response response = httpCall(m_settings, list);
        if (response.status != 200)
            return;
        for (size_t at = response.text.find("<Upload>"); at != std::string::npos;
             at = response.text.find("<Upload>", at + 1))
        {
            const size_t end = response.text.find("</Upload>", at);
            const std::string entry = response.text.substr(at, end == std::string::npos ? end : end - at);
            const std::string id = detail::xmlElement(entry, "UploadId");
            if (detail::xmlElement(entry, "Key") == key && !id.empty() && id != uploadId)
                abort(uri, id);
        }
    }
    catch (const vexa::Error& error)
    {
        Logger::write(vexa::LogLevel::WARNING, fmt::format("the multipart uploads of '{0}' left over could not be listed: {1}",
                                                     shownUrl(uri), error.what()));
    }
}

bool S3Multipart::holds(const std::string& uri, const std::string& etag) const
{
    if (etag.empty())
        return false;
    try
    {
        const Response response = httpCall(m_settings, request(uri, "HEAD"));
        return response.status == 200 && unquoted(response.etag) == etag;
    }
    catch (const vexa::Error&)
    {
        return false;
    }
}

void S3Multipart::completeFrom(const std::string& uri, const std::string& uploadId, const std::string& xml,
                               const std::string& etag) const
{
    HttpCall call = request(uri, "POST");
    call.query = {{"uploadId", uploadId}};
    call.headers = {"Content-Type: application/xml"};
    call.body = reinterpret_cast<const uint8_t*>(xml.data());
    call.bodySize = xml.size();
    // Never sent again blindly: after a failure whose answer may have been lost, the object is
    // looked at first. When it has the ETag of these parts, the upload was completed.
    for (int attempt = 0;; ++attempt)
    {
        std::string failure;
        bool mayRetry = false;
        try
        {
            const Response response = httpCall(m_settings, call);
            // S3 may answer 200 and still report an error in the body (which may be retried).
            const bool errorInBody = response.text.find("<Error>") != std::string::npos;
            if (response.status == 200 && !errorInBody)
                return;
            const std::string message = detail::xmlElement(response.text, "Message");
            failure = httpStatusText(response.status) + (message.empty() ? std::string() : " (" + message + ")");
            mayRetry = transientStatus(response.status) || (response.status == 200 && errorInBody);
        }
        catch (const vexa::Error& error)
        {
            failure = error.what();
            mayRetry = true; // no answer: the upload may or may not be complete
        }
        if (holds(uri, etag))
            return;
        if (!mayRetry || attempt >= m_settings.retries)
            throw vexa::Error(fmt::format("cannot complete the multipart upload of '{0}': {1}", call.shown, failure));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2000, 100 << std::min(attempt, 5))));
    }
}

std::string S3Multipart::sendPart(const std::string& uri, const std::string& uploadId, uint64_t number,
                                  const uint8_t* data, size_t size, const std::atomic<bool>* stop) const
{
    HttpCall call = request(uri, "PUT");
    call.stop = stop;
    call.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
    call.body = data;
    call.bodySize = size;
    const Response response = httpCall(m_settings, call);
    if (response.status != 200 || response.etag.empty())
        throw vexa::Error(fmt::format("cannot write part {0} of '{1}': {2}", number, call.shown,
                                      httpStatusText(response.status)));
    return response.etag;
}

void S3Multipart::complete(const std::string& uri, const std::string& uploadId,
                           const std::vector<std::string>& etags) const
{
    std::string parts;
    for (size_t i = 0; i < etags.size(); ++i)
        parts += fmt::format("<Part><PartNumber>{0}</PartNumber><ETag>{1}</ETag></Part>", i + 1, etags[i]);
    completeFrom(uri, uploadId, "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>",
                 multipartEtag(etags));
}

} // namespace plexo::detail

namespace plexo {
namespace {

detail::S3Multipart multipartOf(const std::string& objectUri)
{
    if (!isS3Uri(objectUri))
        throw vexa::InvalidArgument("'" + shownUrl(objectUri) + "' is not an S3 object (s3://bucket/key)");
    return detail::S3Multipart(HttpSettings::from(OptionMap()));
}

} // namespace

std::string startS3Upload(const std::string& objectUri)
{
    return multipartOf(objectUri).start(objectUri);
}

std::string sendS3Part(const std::string& objectUri, const std::string& uploadId, uint64_t number, const void* data,
                       size_t size)
{
    if (number < 1 || number > 10000)
        throw vexa::InvalidArgument(fmt::format("part {0} of '{1}': S3 numbers parts from 1 to 10000", number,
                                                shownUrl(objectUri)));
    return multipartOf(objectUri).sendPart(objectUri, uploadId, number, static_cast<const uint8_t*>(data), size);
}

void completeS3Upload(const std::string& objectUri, const std::string& uploadId, const std::vector<std::string>& etags)
{
    multipartOf(objectUri).complete(objectUri, uploadId, etags);
}

void abortS3Upload(const std::string& objectUri, const std::string& uploadId)
{
    multipartOf(objectUri).abort(objectUri, uploadId);
}

} // namespace plexo
