// Where the keys that sign S3 requests come from, looked up again for each request.
#include "HttpCall.h"
#include "plexo/Schemes.h"

#include <cstdlib>
#include <string>

namespace plexo::detail {

bool s3Credentials(std::string& keyId, std::string& secret, std::string& token)
{
    if (credentialsFor("s3", keyId, secret))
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

} // namespace plexo::detail
