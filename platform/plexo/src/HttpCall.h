#pragma once
// One request to a web server or S3 endpoint, with the framework's credentials, retries and
// time limits: what the web-server storage and the S3 upload share.
#include "plexo/HttpStorage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plexo::detail {

struct Response
{
    long status = 0;
    std::string etag;
    std::string contentRange;
    uint64_t contentLength = 0;
    bool hasContentLength = false;
    size_t received = 0;
    bool overflow = false;
    std::string text; // the body, for calls that keep it as text
};

struct HttpCall
{
    std::string url;    // where the request goes
    std::string shown;  // the URL as errors show it
    std::string scheme; // whose credentials: "http", "https" or "s3" (signed)
    std::string method = "GET";
    std::vector<std::string> headers;
    const uint8_t* body = nullptr; // sent with PUT and POST
    size_t bodySize = 0;
    uint8_t* out = nullptr; // where the body of a 200 or 206 answer goes, at most `capacity` bytes
    size_t capacity = 0;
    bool keepText = false; // the body goes to Response::text instead (XML answers)
};

// Makes the request, again after transient failures (as the settings allow); a failure to
// get any answer is a vexa::Error naming call.shown. Every HTTP status is returned.
Response httpCall(const HttpSettings& settings, const HttpCall& call);

// Refuses a URL with user information (credentials belong in the framework's store), without
// showing it; returns `url` otherwise.
const std::string& refuseUserInformation(const std::string& url);

// What an HTTP status means, for error messages.
std::string httpStatusText(long status);

} // namespace plexo::detail
