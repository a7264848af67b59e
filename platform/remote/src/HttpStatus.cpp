// What an HTTP status means to a caller: whether sending the request again may help, and how an
// error message puts it.
#include "HttpCall.h"

#include <fmt/format.h>

#include <string>

namespace plexo {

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

} // namespace plexo
