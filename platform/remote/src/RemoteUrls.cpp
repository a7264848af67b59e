// Remote URLs: which URIs are remote, the refusal of credentials written into a URL, and the
// URL of a name beneath a folder.
#include "plexo/HttpStorage.h"

#include "HttpCall.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/Text.h>
#include <vexa/Uri.h>

#include <string>

namespace plexo {

bool isHttpUri(const std::string& uri)
{
    const std::string head = vexa::toLower(uri.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

bool isS3Uri(const std::string& uri)
{
    return vexa::toLower(uri.substr(0, 5)) == "s3://";
}

namespace detail {

// Credentials belong in the framework's store, not in URLs that messages and logs show.
const std::string& refuseUserInformation(const std::string& url)
{
    // The text before the query or fragment must equal its shown form; any difference counts as
    // user information. The message quotes only the shown form, so it does not repeat what was
    // refused.
    if (shownUrl(url) != url.substr(0, url.find_first_of("?#")))
        throw vexa::InvalidArgument("'" + shownUrl(url) +
                                    "' was given with a user name or password in the URL: store credentials with "
                                    "plexo::addCredentials (plexo.add_credentials in Python) instead");
    // This is the caller's own string, not a copy: a reference kept from a call on a temporary
    // would dangle.
    return url;
}

std::string serverScope(const std::string& url, bool allowPath, unsigned long defaultPort)
{
    const size_t separator = url.find("://");
    if (separator == std::string::npos || separator == 0)
        throw vexa::InvalidArgument("'" + shownUrl(url) + "' names no server (scheme://host[:port])");
    const std::string scheme = vexa::toLower(url.substr(0, separator));
    const size_t begin = separator + 3;
    const size_t end = url.find_first_of("/?#", begin);
    const std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    if (authority.find('@') != std::string::npos)
        throw vexa::InvalidArgument("'" + shownUrl(url) + "' was given with user information: give the server alone");
    // A lone "/" passes even without allowPath, since it adds nothing to the server's name.
    if (!allowPath && !rest.empty() && rest != "/")
        throw vexa::InvalidArgument("credentials are kept per server: give '" + scheme +
                                    "://host[:port]' without a path or query, not '" + shownUrl(url) + "'");
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') // an IPv6 address
    {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            throw vexa::InvalidArgument("'" + shownUrl(url) + "' has an unclosed IPv6 address");
        // The brackets stay in the host, as they part the address's own colons from the port's:
        // "[::1]:8080" gives "[::1]" and "8080".
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            throw vexa::InvalidArgument("'" + shownUrl(url) + "' has text after its IPv6 address");
        port = after.empty() ? std::string() : after.substr(1);
    }
    else
    {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    }
    host = vexa::toLower(host);
    if (host.empty())
        throw vexa::InvalidArgument("'" + shownUrl(url) + "' names no host");
    unsigned long number = defaultPort;
    if (!port.empty())
    {
        // At most five digits, and nothing else, reach std::stoul, so it can neither throw nor
        // overflow; 99999 still gets through and fails the range check below.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            throw vexa::InvalidArgument("'" + shownUrl(url) + "' has a bad port");
        number = std::stoul(port);
        if (number == 0 || number > 65535)
            throw vexa::InvalidArgument("'" + shownUrl(url) + "' has a bad port");
    }
    return scheme + "://" + host + ":" + std::to_string(number);
}

} // namespace detail

std::string HttpStorage::urlBeneath(const std::string& folder, const std::string& name) const
{
    // The name is tested before it is encoded, while these characters still stand as themselves.
    if (name.find("://") != std::string::npos || name.find('?') != std::string::npos ||
        name.find('#') != std::string::npos)
        throw vexa::Error("cannot open '" + name + "' beneath '" + shownUrl(folder) +
                          "': data files are named by a relative path, not a URL");
    // vexa::joinBeneath refuses names that climb out with "..".
    return vexa::joinBeneath(folder, vexa::Uri::percentEncodePath(name));
}

} // namespace plexo
