// One request with libcurl: a handle per thread that keeps its connections, the answer's header
// lines and body taken in (the body within the caller's capacity, or kLargestTextAnswer for
// text), the request signed for S3 or sent with its server's credentials, and sent again after
// transient failures with a growing pause.
#include "HttpCall.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Text.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <unistd.h>

namespace plexo {
namespace {

using detail::Response;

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
// A nonzero answer makes libcurl abort the transfer (see HttpCall::stop).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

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

// The request's parts, its signature and the credential store.
using namespace detail;

// What a request carries that is the same on every attempt: the URL as sent, the payload's
// hash (S3) and the server whose credentials go with it (http and https).
struct Prepared
{
    bool s3 = false;
    std::string url;
    std::string payloadHash;
    std::string scope;
};

Prepared prepare(const HttpCall& call)
{
    Prepared prepared;
    prepared.s3 = call.scheme == "s3";
    prepared.url = call.url;
    if (prepared.s3)
    {
        // The URL carries the path and query that are signed, as they are signed.
        prepared.url = call.target.origin + call.target.path;
        if (!call.query.empty())
            prepared.url += "?" + sigv4UrlQuery(call.query);
        prepared.payloadHash = call.payloadHash.empty() ? sha256Hex(call.body, call.bodySize) : call.payloadHash;
        return prepared;
    }
    try
    {
        // As the request's scheme keeps its credentials (per server for http and https).
        const std::string scheme = vexa::toLower(call.url.substr(0, call.url.find("://")));
        if (const auto storage = schemeStorage(scheme))
            prepared.scope = storage->credentialScope(scheme, call.url, true);
    }
    catch (const vexa::InvalidArgument&)
    {
        // No server to keep credentials for: none are sent.
    }
    return prepared;
}

// The limits and checks of every request, an upload too: all of it within the time limit, never
// stalled (less than a byte a second) for that long, http and https only, TLS as set.
void setTransfer(CURL* curl, const HttpSettings& settings, const std::string& url, char* error)
{
    const long timeoutMs = static_cast<long>(settings.timeoutSeconds * 1000);
    const long stallSeconds = std::max(1L, static_cast<long>(std::ceil(settings.timeoutSeconds)));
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
}

// Where the answer goes (the caller's buffer, or a text kept whole) and what the method sends.
void setMethod(CURL* curl, const HttpCall& call, Response& response, Sink& sink, Upload& upload)
{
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
    if (call.stop)
    {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, call.stop);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
}

// S3: the access key and secret sign the request (AWS Signature Version 4) over the method, the
// path and query as the URL carries them, the Host, x-amz-date and x-amz-content-sha256 headers
// (and x-amz-security-token) and the payload's hash. Returns the headers with the signature.
curl_slist* signForS3(CURL* curl, const HttpSettings& settings, const HttpCall& call, const Prepared& prepared,
                      curl_slist* headers, bool& signedRequest)
{
    // libcurl must send the path as it is (no "." or ".." segments tidied away).
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    const std::string date = amzDate(std::time(nullptr));
    SignedRequest request;
    request.method = call.method;
    request.path = call.target.path;
    request.query = call.query;
    request.payloadHash = prepared.payloadHash;
    request.headers = {{"host", call.target.host},
                       {"x-amz-content-sha256", prepared.payloadHash},
                       {"x-amz-date", date}};
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    std::string user, secret, token;
    signedRequest = s3Credentials(user, secret, token);
    if (signedRequest)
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
        wipe(line);
        if (!token.empty())
            wipe(request.headers.back().second);
    }
    wipe(secret);
    wipe(token);
    return headers;
}

// http and https: the credentials kept for the request's server, basic or bearer. The handle
// holds copies of them until forgetCredentials.
void setServerCredentials(CURL* curl, const std::string& scope)
{
    std::string user, secret;
    if (scope.empty() || !credentialsFor(scope, user, secret))
        return;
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
    wipe(secret);
}

// The handle keeps no copy of a secret, nor pointers into this attempt, once the request is done.
void forgetRequest(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
}

} // namespace

namespace detail {

Response httpCall(const HttpSettings& settings, const HttpCall& call)
{
    const int retries = call.retries >= 0 ? call.retries : call.method == "POST" ? 0 : settings.retries;
    const char* const verb = call.method == "GET" || call.method == "HEAD" ? "read" : "write";
    const Prepared prepared = prepare(call);
    for (int attempt = 0;; ++attempt)
    {
        CURL* curl = threadHandle();
        Response response;
        Sink sink{curl, call.out, call.capacity, &response};
        Upload upload{call.body, call.bodySize, 0};
        char error[CURL_ERROR_SIZE] = {0};
        setTransfer(curl, settings, prepared.url, error);
        setMethod(curl, call, response, sink, upload);
        curl_slist* headers = nullptr;
        for (const std::string& header : call.headers)
            headers = curl_slist_append(headers, header.c_str());
        // No "Expect: 100-continue" round trip before a body.
        headers = curl_slist_append(headers, "Expect:");
        bool signedRequest = false;
        if (prepared.s3)
            headers = signForS3(curl, settings, call, prepared, headers, signedRequest);
        else
            setServerCredentials(curl, prepared.scope);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode code = curl_easy_perform(curl);
        forgetRequest(curl);
        curl_slist_free_all(headers);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        response.attempts = attempt + 1;
        if (code == CURLE_WRITE_ERROR && response.overflow)
        {
            if (call.keepText)
                throw vexa::Error(fmt::format("cannot {0} '{1}': the server's answer is longer than {2} bytes", verb,
                                              call.shown, kLargestTextAnswer));
            return response; // more bytes than asked for: the caller tells why
        }
        if (prepared.s3 && !signedRequest && code == CURLE_OK && response.status == 403)
            throw vexa::Error(fmt::format(
                "cannot {0} '{1}': HTTP 403, access refused, and no S3 credentials were found: set AWS_ACCESS_KEY_ID "
                "and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE with the AWS credentials file, where this runs (every "
                "worker of a cluster too), or store them with plexo.add_credentials(\"s3\", ...)",
                verb, call.shown));
        if (code == CURLE_ABORTED_BY_CALLBACK)
            throw vexa::Interrupted(fmt::format("interrupted: the transfer of '{0}' was stopped", call.shown));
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

} // namespace plexo
