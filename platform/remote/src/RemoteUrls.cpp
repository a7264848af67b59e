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
    if (shownUrl(url) != url.substr(0, url.find_first_of("?#")))
        throw vexa::InvalidArgument("'" + shownUrl(url) +
                                    "' was given with a user name or password in the URL: store credentials with "
                                    "plexo::addCredentials (plexo.add_credentials in Python) instead");
    return url;
}

} // namespace detail

std::string HttpStorage::urlBeneath(const std::string& folder, const std::string& name) const
{
    if (name.find("://") != std::string::npos || name.find('?') != std::string::npos ||
        name.find('#') != std::string::npos)
        throw vexa::Error("cannot open '" + name + "' beneath '" + shownUrl(folder) +
                          "': data files are named by a relative path, not a URL");
    // vexa::joinBeneath refuses names that climb out with "..".
    return vexa::joinBeneath(folder, vexa::Uri::percentEncodePath(name));
}

} // namespace plexo
