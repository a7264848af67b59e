// Objects on web servers, read with libcurl: a HEAD request gives an object's size and ETag,
// range requests its bytes (a header is read whole, so any server will do for it; an object read
// in pieces is refused on opening when its server does not answer range requests). Pieces of a
// batch that lie close together share a request, and large reads are cut into requests that run
// at once, each thread on its own connection.
#include "plexo/HttpStorage.h"

#include "HttpCall.h"
#include "Internal.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Text.h>
#include <vexa/Uri.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace plexo {
namespace {

using detail::HttpCall;
using detail::httpCall;
using detail::httpStatusText;
using detail::refuseUserInformation;
using detail::Response;

// The longest span one request fetches: larger reads run as several requests at once.
constexpr uint64_t kLargestRequest = uint64_t{8} << 20;

void startCurl()
{
    static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (started != CURLE_OK)
        throw vexa::Error(std::string("cannot start the HTTP client: ") + curl_easy_strerror(started));
}

// One handle per thread, reset between requests: it keeps its connections, so a thread's
// requests to one server reuse them.
CURL* threadHandle()
{
    struct Handle
    {
        CURL* curl = nullptr;
        pid_t owner = 0;
        ~Handle()
        {
            if (curl && owner == ::getpid())
                curl_easy_cleanup(curl);
        }
    };
    thread_local Handle handle;
    // A forked child must not share its parent's connections: it leaves the inherited handle
    // alone (closing it would close the parent's connections) and starts its own.
    if (handle.curl && handle.owner != ::getpid())
        handle.curl = nullptr;
    if (!handle.curl)
    {
        startCurl();
        handle.curl = curl_easy_init();
        if (!handle.curl)
            throw vexa::Error("cannot start the HTTP client (curl_easy_init failed)");
        handle.owner = ::getpid();
    }
    else
        curl_easy_reset(handle.curl);
    return handle.curl;
}

void wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// A number setting: finite and not negative, or with `positive` above zero (not a nan, an
// infinity or a huge number either).
double settingNumber(const OptionMap& options, const char* key, const char* variable, double fallback,
                     bool positive = false)
{
    const auto refused = [positive](double value) {
        return !std::isfinite(value) || value < 0 || (positive && value <= 0) || value > 1e15;
    };
    const char* const wanted = positive ? "a positive number" : "a non-negative number";
    if (options.has(key))
    {
        const double value = options.dtype(key) == vexa::DataType(vexa::DataTypeId::DOUBLE)
                                 ? options.getFloat(key)
                                 : static_cast<double>(options.getInt(key));
        if (refused(value))
            throw vexa::InvalidArgument(fmt::format("The option \"{0}\" must be {1}, not {2}", key, wanted, value));
        return value;
    }
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || refused(value))
        throw vexa::InvalidArgument(fmt::format("{0} must be {1}, not '{2}'", variable, wanted, text));
    return value;
}

// Where a response's body goes: at most `capacity` bytes into `out`; the bodies of answers
// other than 200 and 206 (error pages) are dropped.
struct Sink
{
    CURL* curl;
    uint8_t* out;
    size_t capacity;
    Response* response;
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    Sink& sink = *static_cast<Sink*>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206)
        return bytes;
    if (bytes > sink.capacity - sink.response->received)
    {
        sink.response->overflow = true;
        return 0; // ends the transfer
    }
    std::memcpy(sink.out + sink.response->received, data, bytes);
    sink.response->received += bytes;
    return bytes;
}

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    const size_t bytes = size * count;
    detail::takeHeaderLine(*static_cast<Response*>(user), std::string(data, bytes));
    return bytes;
}

bool transient(CURLcode code, long status)
{
    switch (code)
    {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
        return true;
    case CURLE_OK:
        return detail::transientStatus(status);
    default:
        return false;
    }
}

} // namespace

bool detail::transientStatus(long status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string detail::httpStatusText(long status)
{
    switch (status)
    {
    case 401:
        return "HTTP 401, authentication needed: store credentials for the server (plexo::addCredentials with "
               "\"https://host[:port]\")";
    case 403:
        return "HTTP 403, access refused";
    case 404:
        return "HTTP 404, not found";
    case 410:
        return "HTTP 410, gone";
    default:
        return fmt::format("HTTP status {0}", status);
    }
}

namespace {

// The S3 credentials: the framework's store under "s3", else the usual environment variables;
// false when there are none (requests then go unsigned).
bool s3Credentials(std::string& keyId, std::string& secret, std::string& token)
{
    if (detail::credentialsFor("s3", keyId, secret))
        return !secret.empty();
    const char* id = std::getenv("AWS_ACCESS_KEY_ID");
    const char* key = std::getenv("AWS_SECRET_ACCESS_KEY");
    if (!id || !*id || !key || !*key)
        return false;
    keyId = id;
    secret = key;
    if (const char* session = std::getenv("AWS_SESSION_TOKEN"))
        token = session;
    return true;
}

std::string firstEnvironment(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return std::string();
}

// Where a request body comes from: memory, read by libcurl as it sends.
struct Upload
{
    const uint8_t* data;
    size_t size;
    size_t sent;
};

size_t onUpload(char* buffer, size_t size, size_t count, void* user)
{
    Upload& upload = *static_cast<Upload*>(user);
    const size_t bytes = std::min(size * count, upload.size - upload.sent);
    std::memcpy(buffer, upload.data + upload.sent, bytes);
    upload.sent += bytes;
    return bytes;
}

// Rewinds a body (libcurl sends it again on a new connection when a kept one was closed).
int onUploadSeek(void* user, curl_off_t offset, int origin)
{
    Upload& upload = *static_cast<Upload*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > upload.size)
        return CURL_SEEKFUNC_CANTSEEK;
    upload.sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// A text answer, kept up to kLargestTextAnswer bytes: a longer one ends the transfer.
size_t onText(char* data, size_t size, size_t count, void* user)
{
    detail::Response& response = *static_cast<detail::Response*>(user);
    const size_t bytes = size * count;
    if (bytes > detail::kLargestTextAnswer - response.text.size())
    {
        response.overflow = true;
        return 0;
    }
    response.text.append(data, bytes);
    return bytes;
}

} // namespace

namespace detail {

// XML text with its five predefined entities replaced by their characters.
static std::string xmlText(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto& [entity, character] : entities)
                if (text.compare(i, std::strlen(entity), entity) == 0)
                {
                    out += character;
                    i += std::strlen(entity) - 1;
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i];
    }
    return out;
}

std::string xmlElement(const std::string& xml, const std::string& tag)
{
    const size_t begin = xml.find("<" + tag + ">");
    if (begin == std::string::npos)
        return std::string();
    const size_t start = begin + tag.size() + 2;
    const size_t end = xml.find("</" + tag + ">", start);
    return end == std::string::npos ? std::string() : xmlText(xml.substr(start, end - start));
}

void takeHeaderLine(Response& response, const std::string& line)
{
    if (line.rfind("HTTP/", 0) == 0)
    {
        response = Response(); // a new response (after an interim one)
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = vexa::toLower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "etag")
        response.etag = value;
    else if (name == "content-range")
        response.contentRange = value;
    else if (name == "accept-ranges")
    {
        // A list of range units ("none" when there are none); reads ask for ranges of bytes.
        size_t begin = 0;
        for (;;)
        {
            const size_t comma = value.find(',', begin);
            const std::string unit =
                vexa::toLower(trimmed(value.substr(begin, comma == std::string::npos ? comma : comma - begin)));
            if (unit == "bytes")
                response.acceptsByteRanges = true;
            if (comma == std::string::npos)
                break;
            begin = comma + 1;
        }
    }
    else if (name == "content-length")
    {
        char* end = nullptr;
        const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        if (end != value.c_str() && *end == '\0')
        {
            response.contentLength = length;
            response.hasContentLength = true;
        }
    }
}


// Credentials belong in the framework's store, not in URLs that messages and logs show.
const std::string& refuseUserInformation(const std::string& url)
{
    if (shownUrl(url) != url.substr(0, url.find_first_of("?#")))
        throw vexa::InvalidArgument("'" + shownUrl(url) +
                                    "' was given with a user name or password in the URL: store credentials with "
                                    "plexo::addCredentials (plexo.add_credentials in Python) instead");
    return url;
}

Response httpCall(const HttpSettings& settings, const HttpCall& call)
{
    const bool s3 = call.scheme == "s3";
    const int retries = call.retries >= 0 ? call.retries : call.method == "POST" ? 0 : settings.retries;
    const char* const verb = call.method == "GET" || call.method == "HEAD" ? "read" : "write";
    std::string url = call.url;
    std::string payloadHash;
    std::string scope; // the server whose credentials go with an http or https request
    if (s3)
    {
        // The URL carries the path and query that are signed, as they are signed.
        url = call.target.origin + call.target.path;
        if (!call.query.empty())
            url += "?" + sigv4UrlQuery(call.query);
        payloadHash = call.payloadHash.empty() ? sha256Hex(call.body, call.bodySize) : call.payloadHash;
    }
    else
    {
        try
        {
            scope = credentialScope(call.url, true);
        }
        catch (const vexa::InvalidArgument&)
        {
            // No server to keep credentials for: none are sent.
        }
    }
    // Every request, an upload too, has the same limits: all of it within the time limit, and
    // never stalled (less than a byte a second) for that long.
    const long timeoutMs = static_cast<long>(settings.timeoutSeconds * 1000);
    const long stallSeconds = std::max(1L, static_cast<long>(std::ceil(settings.timeoutSeconds)));
    for (int attempt = 0;; ++attempt)
    {
        CURL* curl = threadHandle();
        Response response;
        Sink sink{curl, call.out, call.capacity, &response};
        Upload upload{call.body, call.bodySize, 0};
        char error[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"); // whatever else libcurl speaks is refused
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutSeconds * 1000));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings.verifyTls ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings.verifyTls ? 2L : 0L);
        if (!settings.caFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
        if (call.keepText)
        {
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onText);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        }
        else
        {
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        }
        if (call.method == "HEAD")
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        else if (call.method == "PUT")
        {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
            curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onUploadSeek);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.bodySize));
        }
        else if (call.method == "POST")
        {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body ? reinterpret_cast<const char*>(call.body) : "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.bodySize));
        }
        else if (call.method != "GET")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        curl_slist* headers = nullptr;
        for (const std::string& header : call.headers)
            headers = curl_slist_append(headers, header.c_str());
        // No "Expect: 100-continue" round trip before a body.
        headers = curl_slist_append(headers, "Expect:");
        std::string user, secret, token;
        if (s3)
        {
            // S3: the access key and secret sign the request (AWS Signature Version 4) over the
            // method, the path and query as the URL carries them, the Host, x-amz-date and
            // x-amz-content-sha256 headers (and x-amz-security-token) and the payload's hash.
            // libcurl must send the path as it is (no "." or ".." segments tidied away).
            curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
            const std::string date = amzDate(std::time(nullptr));
            SignedRequest request;
            request.method = call.method;
            request.path = call.target.path;
            request.query = call.query;
            request.payloadHash = payloadHash;
            request.headers = {{"host", call.target.host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
            for (const auto& [name, value] : request.headers)
                headers = curl_slist_append(headers, (name + ": " + value).c_str());
            if (s3Credentials(user, secret, token))
            {
                std::string line;
                if (!token.empty())
                {
                    request.headers.emplace_back("x-amz-security-token", token);
                    line = "x-amz-security-token: " + token;
                    headers = curl_slist_append(headers, line.c_str());
                    wipe(line);
                }
                line = "Authorization: " + sigv4Authorization(request, user, secret, settings.s3Region, "s3", date);
                headers = curl_slist_append(headers, line.c_str());
                if (!token.empty())
                    wipe(request.headers.back().second);
            }
        }
        else if (!scope.empty() && detail::credentialsFor(scope, user, secret))
        {
            if (!user.empty())
            {
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
                curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
                curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
            }
            else
            {
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
                curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, secret.c_str());
            }
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr); // `error` ends with this attempt
        // The handle keeps no copy of the secret once the request is done.
        curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        wipe(secret);
        wipe(token);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        response.attempts = attempt + 1;
        if (code == CURLE_WRITE_ERROR && response.overflow)
        {
            if (call.keepText)
                throw vexa::Error(fmt::format("cannot {0} '{1}': the server's answer is longer than {2} bytes", verb,
                                              call.shown, kLargestTextAnswer));
            return response; // more bytes than asked for: the caller tells why
        }
        if (transient(code, response.status) && attempt < retries)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2000, 100 << std::min(attempt, 5))));
            continue;
        }
        if (code != CURLE_OK)
            throw vexa::Error(fmt::format("cannot {0} '{1}': {2}{3}{4}", verb, call.shown, curl_easy_strerror(code),
                                          *error ? ": " : "", error));
        return response;
    }
}

} // namespace detail

namespace {

// How an object will be read: whole, from its first byte to its last (a header), which any
// server answers, or in pieces (a data file), which needs a server that answers range requests.
enum class Reading
{
    Whole,
    InPieces,
};

// An object on a web server: its size and ETag from a HEAD request made on opening, its bytes
// from range requests that must come from the same version of it.
class HttpObject : public vexa::RandomAccess
{
public:
    HttpObject(std::shared_ptr<HttpStorage> storage, std::string url, Reading reading)
        : m_storage(std::move(storage)), m_url(refuseUserInformation(url)),
          m_requestUrl(m_storage->requestUrl(m_url)), m_shown(shownUrl(m_url)),
          m_scheme(vexa::toLower(m_url.substr(0, m_url.find(':'))))
    {
        if (m_scheme == "s3")
        {
            const auto [bucket, key] = detail::s3BucketAndKey(m_url);
            m_target = detail::s3Target(m_storage->settings(), bucket, key);
        }
        describe(reading);
    }

    std::shared_ptr<vexa::DataStorage> storage() const override { return m_storage; }
    // Without user information or query: the path shows up in messages, and names siblings.
    std::string path() const override { return m_shown; }
    vexa::RandomAccessCapabilitySet capabilities() const override
    {
        return vexa::RandomAccessCapabilitySet(vexa::RandomAccessCapability::READ);
    }
    uint64_t size() override { return m_size; }
    void flush() override {}
    size_t write(uint64_t, size_t, const void*) override
    {
        throw vexa::Error("cannot write to '" + m_shown + "': objects on web servers are read-only");
    }
    size_t read(uint64_t offset, size_t size, void* destination) override
    {
        if (offset >= m_size || size == 0)
            return 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(size, m_size - offset));
        readBatch({Piece{offset, count, destination}});
        return count;
    }
    bool readsInBatches() const override { return true; }
    void readBatch(const std::vector<Piece>& pieces) override;

private:
    struct Span
    {
        uint64_t begin;
        uint64_t end;
        std::vector<Piece> pieces;
    };

    void describe(Reading reading);
    void checkRanges() const;
    std::vector<Span> plan(const std::vector<Piece>& pieces) const;
    void fetch(const Span& span) const;
    void fetchRange(uint64_t begin, uint64_t length, uint8_t* out) const;
    Response perform(const char* range, uint8_t* out, size_t capacity, bool head) const;

    std::shared_ptr<HttpStorage> m_storage;
    std::string m_url;
    std::string m_requestUrl;
    std::string m_shown;
    std::string m_scheme;
    detail::S3Target m_target; // s3: where the requests go
    uint64_t m_size = 0;
    std::string m_etag;
};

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

std::vector<HttpObject::Span> HttpObject::plan(const std::vector<Piece>& pieces) const
{
    // Large pieces are cut so that one read keeps several requests in flight.
    std::vector<Piece> cut;
    cut.reserve(pieces.size());
    for (const Piece& piece : pieces)
    {
        if (piece.size == 0)
            continue;
        if (piece.offset > m_size || piece.size > m_size - piece.offset)
            throw vexa::Error(fmt::format("'{0}' ended at byte {1}, {2} bytes needed", m_shown, m_size,
                                          piece.offset + piece.size));
        for (uint64_t done = 0; done < piece.size; done += kLargestRequest)
            cut.push_back(Piece{piece.offset + done, static_cast<size_t>(std::min<uint64_t>(kLargestRequest, piece.size - done)),
                                static_cast<uint8_t*>(piece.destination) + done});
    }
    std::sort(cut.begin(), cut.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    const uint64_t gap = m_storage->settings().mergeGap;
    std::vector<Span> spans;
    for (const Piece& piece : cut)
    {
        const uint64_t end = piece.offset + piece.size;
        if (!spans.empty())
        {
            Span& last = spans.back();
            if (piece.offset <= last.end + gap && end - last.begin <= kLargestRequest)
            {
                last.end = std::max(last.end, end);
                last.pieces.push_back(piece);
                continue;
            }
        }
        spans.push_back(Span{piece.offset, end, {piece}});
    }
    return spans;
}

void HttpObject::readBatch(const std::vector<Piece>& pieces)
{
    const std::vector<Span> spans = plan(pieces);
    if (spans.empty())
        return;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        for (size_t i = next++; i < spans.size(); i = next++)
        {
            try
            {
                fetch(spans[i]);
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next = spans.size(); // the others stop after their request
            }
        }
    };
    const size_t helpers =
        std::min<size_t>(spans.size(), static_cast<size_t>(std::max(1, m_storage->settings().maxRequests))) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i)
    {
        try
        {
            threads.emplace_back(work);
        }
        catch (const std::system_error&)
        {
            break; // no more threads: those running and this one share the requests
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

void HttpObject::fetch(const Span& span) const
{
    if (span.pieces.size() == 1 && span.pieces[0].offset == span.begin && span.pieces[0].size == span.end - span.begin)
    {
        fetchRange(span.begin, span.end - span.begin, static_cast<uint8_t*>(span.pieces[0].destination));
        return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(span.end - span.begin));
    fetchRange(span.begin, bytes.size(), bytes.data());
    for (const Piece& piece : span.pieces)
        std::memcpy(piece.destination, bytes.data() + (piece.offset - span.begin), piece.size);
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

void refuseWriting(vexa::StreamAccessCapabilitySet capabilities, const std::string& url)
{
    if (capabilities.has(vexa::StreamAccessCapability::WRITE) || !capabilities.has(vexa::StreamAccessCapability::READ))
        throw vexa::Error("cannot open '" + shownUrl(url) + "' for writing: objects on web servers are read-only");
}

} // namespace

HttpSettings HttpSettings::from(const OptionMap& options)
{
    HttpSettings settings;
    settings.timeoutSeconds =
        settingNumber(options, "http_timeout", "PLEXO_HTTP_TIMEOUT", settings.timeoutSeconds, true);
    settings.connectTimeoutSeconds = settingNumber(options, "http_connect_timeout", "PLEXO_HTTP_CONNECT_TIMEOUT",
                                                   settings.connectTimeoutSeconds, true);
    settings.retries = static_cast<int>(settingNumber(options, "http_retries", "PLEXO_HTTP_RETRIES", settings.retries));
    settings.maxRequests =
        std::max(1, static_cast<int>(settingNumber(options, "http_max_requests", "PLEXO_HTTP_MAX_REQUESTS",
                                                   settings.maxRequests)));
    settings.mergeGap = static_cast<uint64_t>(
        settingNumber(options, "http_merge_gap", "PLEXO_HTTP_MERGE_GAP", static_cast<double>(settings.mergeGap)));
    settings.timeoutSeconds = std::clamp(settings.timeoutSeconds, 0.001, 1e6);
    settings.connectTimeoutSeconds = std::clamp(settings.connectTimeoutSeconds, 0.001, 1e6);
    settings.retries = std::clamp(settings.retries, 0, 100);
    settings.maxRequests = std::min(settings.maxRequests, 64);
    if (options.has("http_verify_tls"))
        settings.verifyTls = options.getFlag("http_verify_tls");
    else if (const char* text = std::getenv("PLEXO_HTTP_VERIFY_TLS"))
        settings.verifyTls = std::strcmp(text, "0") != 0;
    if (options.has("http_ca_file"))
        settings.caFile = options.getString("http_ca_file");
    else if (const char* text = std::getenv("PLEXO_HTTP_CA_FILE"))
        settings.caFile = text;
    settings.s3Region = options.has("s3_region") ? options.getString("s3_region")
                                                 : firstEnvironment({"AWS_REGION", "AWS_DEFAULT_REGION"});
    if (settings.s3Region.empty())
        settings.s3Region = "us-east-1";
    settings.s3Endpoint = options.has("s3_endpoint") ? options.getString("s3_endpoint")
                                                     : firstEnvironment({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
    while (!settings.s3Endpoint.empty() && settings.s3Endpoint.back() == '/')
        settings.s3Endpoint.pop_back();
    if (options.has("s3_path_style"))
        settings.s3PathStyle = options.getFlag("s3_path_style");
    else if (const char* text = std::getenv("PLEXO_S3_PATH_STYLE"))
        settings.s3PathStyle = std::strcmp(text, "0") != 0;
    else
        settings.s3PathStyle = !settings.s3Endpoint.empty();
    if (settings.s3Endpoint.empty())
        settings.s3Endpoint = "https://s3." + settings.s3Region + ".amazonaws.com";
    return settings;
}

bool isS3Uri(const std::string& uri)
{
    return vexa::toLower(uri.substr(0, 5)) == "s3://";
}

bool detail::validBucketName(const std::string& bucket)
{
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
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    S3Target target;
    // An endpoint's own path (behind a proxy) is encoded as a key is.
    target.path = sigv4Encode(vexa::Uri::percentDecode(prefix), true);
    target.host = vexa::toLower(authority);
    if (settings.s3PathStyle)
    {
        target.path += "/" + bucket;
        if (!key.empty())
            target.path += "/" + sigv4Encode(key, true);
    }
    else
    {
        target.host = bucket + "." + target.host;
        target.path += "/" + sigv4Encode(key, true);
    }
    target.origin = scheme + "://" + target.host;
    return target;
}

std::string HttpStorage::requestUrl(const std::string& uri) const
{
    if (!isS3Uri(uri))
        return uri;
    const auto [bucket, key] = detail::s3BucketAndKey(uri);
    const detail::S3Target target = detail::s3Target(m_settings, bucket, key);
    return target.origin + target.path;
}

bool isHttpUri(const std::string& uri)
{
    const std::string head = vexa::toLower(uri.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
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

std::string HttpStorage::urlBeneath(const std::string& folder, const std::string& name) const
{
    if (name.find("://") != std::string::npos || name.find('?') != std::string::npos ||
        name.find('#') != std::string::npos)
        throw vexa::Error("cannot open '" + name + "' beneath '" + shownUrl(folder) +
                          "': data files are named by a relative path, not a URL");
    // vexa::joinBeneath refuses names that climb out with "..".
    return vexa::joinBeneath(folder, vexa::Uri::percentEncodePath(name));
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
