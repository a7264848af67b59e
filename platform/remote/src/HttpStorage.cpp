// Objects on web servers, read with libcurl: a HEAD request gives an object's size and ETag,
// range requests its bytes (a header is read whole, so any server will do for it; an object read
// in pieces is refused on opening when its server does not answer range requests).
#include "plexo/HttpStorage.h"

#include "HttpCall.h"
#include "HttpObject.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Text.h>

#include <memory>
#include <string>

namespace plexo {

namespace detail {

Response HttpObject::perform(const char* range, uint8_t* out, size_t capacity, bool head) const
{
    HttpCall call;
    call.url = m_requestUrl;
    call.shown = m_shown;
    call.scheme = m_scheme;
    call.target = m_target;
    call.method = head ? "HEAD" : "GET";
    call.out = out;
    call.capacity = capacity;
    if (range)
    {
        call.headers.push_back(std::string("Range: bytes=") + range);
        // Only a strong ETag can be matched; weak ones are compared on each answer instead.
        if (!m_etag.empty() && m_etag.rfind("W/", 0) != 0)
            call.headers.push_back("If-Match: " + m_etag);
    }
    return httpCall(m_storage->settings(), call);
}

void HttpObject::describe(Reading reading)
{
    const Response response = perform(nullptr, nullptr, 0, true);
    if (response.status != 200)
        throw vexa::Error(fmt::format("cannot open '{0}': {1}", m_shown, httpStatusText(response.status)));
    if (!response.hasContentLength)
        throw vexa::Error(fmt::format("cannot open '{0}': the server gives no Content-Length, so its size is unknown",
                                      m_shown));
    m_size = response.contentLength;
    m_etag = response.etag;
    // Pieces need range requests. A server whose HEAD answer says it takes ranges of bytes is
    // taken at its word; another is asked once for one byte. Every read of an object of one
    // byte or none is the whole of it, which needs no range.
    if (reading == Reading::InPieces && !response.acceptsByteRanges && m_size > 1)
        checkRanges();
}

void HttpObject::checkRanges() const
{
    uint8_t first = 0;
    // A server that ignores the range sends the whole object: the transfer ends after a byte.
    const Response response = perform("0-0", &first, 1, false);
    if (response.status == 206 && (m_etag.empty() || response.etag.empty() || response.etag == m_etag))
        return;
    if (response.status == 200)
        throw vexa::Error(fmt::format("cannot read '{0}': the server does not answer range requests (HTTP Range), "
                                      "which reading regions needs: serve the files with a server that supports "
                                      "them (nginx, Apache, S3) or download the image first",
                                      m_shown));
    if (response.status == 206 || response.status == 412 || response.status == 416)
        throw vexa::Error(fmt::format("cannot open '{0}': the object changed while it was being opened: open it "
                                      "again",
                                      m_shown));
    throw vexa::Error(fmt::format("cannot open '{0}': {1}", m_shown, httpStatusText(response.status)));
}

void HttpObject::fetchRange(uint64_t begin, uint64_t length, uint8_t* out) const
{
    const uint64_t last = begin + length - 1;
    const std::string range = fmt::format("{0}-{1}", begin, last);
    const Response response = perform(range.c_str(), out, static_cast<size_t>(length), false);
    const std::string where = fmt::format("cannot read bytes {0}-{1} of '{2}'", begin, last, m_shown);
    if (response.status == 412 || response.status == 416 ||
        (!m_etag.empty() && !response.etag.empty() && response.etag != m_etag))
        throw vexa::Error(fmt::format("{0}: the object changed since it was opened (ETag {1} then, {2} now): open "
                                      "it again",
                                      where, m_etag.empty() ? "none" : m_etag,
                                      response.etag.empty() ? "unknown" : response.etag));
    if (response.status == 200)
    {
        if (begin != 0 || length != m_size || response.overflow)
            throw vexa::Error(fmt::format("{0}: the server does not honour range requests (it answered with the "
                                          "whole object)",
                                          where));
    }
    else if (response.status == 206)
    {
        // The range asked for, of an object of the size seen on opening.
        const std::string expected = fmt::format("bytes {0}-{1}/{2}", begin, last, m_size);
        if (response.contentRange != expected)
            throw vexa::Error(fmt::format("{0}: the server answered with another range ({1})", where,
                                          response.contentRange.empty() ? "none" : response.contentRange));
    }
    else
        throw vexa::Error(fmt::format("{0}: {1}", where, httpStatusText(response.status)));
    if (response.overflow)
        throw vexa::Error(fmt::format("{0}: the server sent more bytes than were asked for", where));
    if (response.received != length)
        throw vexa::Error(fmt::format("{0}: the server sent {1} of the {2} bytes (a short body)", where,
                                      response.received, length));
}

} // namespace detail

namespace {

using detail::HttpCall;
using detail::httpCall;
using detail::HttpObject;
using detail::httpStatusText;
using detail::Reading;
using detail::refuseUserInformation;

void refuseWriting(vexa::StreamAccessCapabilitySet capabilities, const std::string& url)
{
    if (capabilities.has(vexa::StreamAccessCapability::WRITE) || !capabilities.has(vexa::StreamAccessCapability::READ))
        throw vexa::Error("cannot open '" + shownUrl(url) + "' for writing: objects on web servers are read-only");
}

} // namespace

std::string HttpStorage::requestUrl(const std::string& uri) const
{
    if (!isS3Uri(uri))
        return uri;
    const auto [bucket, key] = detail::s3BucketAndKey(uri);
    const detail::S3Target target = detail::s3Target(m_settings, bucket, key);
    return target.origin + target.path;
}

std::shared_ptr<vexa::StreamAccess> HttpStorage::openStream(const std::string& url,
                                                            vexa::StreamAccessCapabilitySet capabilities)
{
    refuseWriting(capabilities, url);
    return vexa::StreamAccessFactory::fromRandomAccess(
        std::make_shared<HttpObject>(shared_from_this(), url, Reading::Whole));
}

std::shared_ptr<vexa::RandomAccess> HttpStorage::openRandomAccess(const std::string& url,
                                                                  vexa::RandomAccessCapabilitySet capabilities)
{
    if (capabilities.has(vexa::RandomAccessCapability::WRITE))
        throw vexa::Error("cannot open '" + shownUrl(url) + "' for writing: objects on web servers are read-only");
    return std::make_shared<HttpObject>(shared_from_this(), url, Reading::InPieces);
}

bool HttpStorage::exists(const std::string& url) const
{
    refuseUserInformation(url);
    HttpCall call;
    call.url = requestUrl(url);
    call.shown = shownUrl(url);
    call.scheme = vexa::toLower(url.substr(0, url.find(':')));
    if (call.scheme == "s3")
    {
        const auto [bucket, key] = detail::s3BucketAndKey(url);
        call.target = detail::s3Target(m_settings, bucket, key);
    }
    call.method = "HEAD";
    const long status = httpCall(m_settings, call).status;
    if (status == 404 || status == 410)
        return false;
    if (status != 200)
        throw vexa::Error(fmt::format("cannot open '{0}': {1}", call.shown, httpStatusText(status)));
    return true;
}

std::shared_ptr<vexa::StreamAccess> HttpStorage::openStreamBeneath(const std::string& folder, const std::string& name,
                                                                   vexa::StreamAccessCapabilitySet capabilities)
{
    refuseWriting(capabilities, folder + "/" + name);
    // The objects beside a header are its data files, read in pieces.
    return vexa::StreamAccessFactory::fromRandomAccess(
        std::make_shared<HttpObject>(shared_from_this(), urlBeneath(folder, name), Reading::InPieces));
}

} // namespace plexo
