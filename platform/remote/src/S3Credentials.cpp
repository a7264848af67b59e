// Where the keys that sign S3 requests come from, looked up again for each request, in the
// order AWS's own clients take: the framework's store, the environment, then the profile
// (AWS_PROFILE, else "default") of the shared credentials file and of the config file.
#include "HttpCall.h"
#include "plexo/Schemes.h"

#include <vexa/Text.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace plexo::detail {
namespace {

using Section = std::map<std::string, std::string>;

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The file an AWS variable names, else ~/.aws/<name>.
std::string awsFile(const char* variable, const char* name)
{
    std::string path = environment(variable);
    if (path.empty() && !environment("HOME").empty())
        path = environment("HOME") + "/.aws/" + name;
    return path;
}

// The section `wanted` of an INI file (its "name = value" lines, names in lowercase); empty
// when the file or the section is missing. Read again only when the file changed.
Section iniSection(const std::string& path, const std::string& wanted)
{
    struct Cached
    {
        struct timespec changed {};
        off_t size = -1;
        std::map<std::string, Section> sections;
    };
    static std::mutex mutex;
    static std::map<std::string, Cached> cache;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return Section();
    std::lock_guard<std::mutex> lock(mutex);
    Cached& cached = cache[path];
    if (cached.size != status.st_size || cached.changed.tv_sec != status.st_mtim.tv_sec ||
        cached.changed.tv_nsec != status.st_mtim.tv_nsec)
    {
        cached.sections.clear();
        std::ifstream file(path);
        std::string line, section;
        while (std::getline(file, line))
        {
            line = trimmed(line);
            if (line.empty() || line[0] == '#' || line[0] == ';')
                continue;
            if (line.front() == '[' && line.back() == ']')
                section = trimmed(line.substr(1, line.size() - 2));
            else if (const size_t equals = line.find('='); equals != std::string::npos && !section.empty())
                cached.sections[section][vexa::toLower(trimmed(line.substr(0, equals)))] = trimmed(line.substr(equals + 1));
        }
        cached.changed = status.st_mtim;
        cached.size = status.st_size;
    }
    const auto found = cached.sections.find(wanted);
    return found == cached.sections.end() ? Section() : found->second;
}

std::string profileName()
{
    for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"})
        if (!environment(variable).empty())
            return environment(variable);
    return "default";
}

// The profile's values: the credentials file's section, then the config file's ("[profile
// name]", or "[default]").
Section profile()
{
    const std::string name = profileName();
    Section values = iniSection(awsFile("AWS_SHARED_CREDENTIALS_FILE", "credentials"), name);
    const Section config =
        iniSection(awsFile("AWS_CONFIG_FILE", "config"), name == "default" ? name : "profile " + name);
    values.insert(config.begin(), config.end()); // the credentials file's values win
    return values;
}

} // namespace

bool s3Credentials(std::string& keyId, std::string& secret, std::string& token)
{
    if (credentialsFor("s3", keyId, secret))
        return !secret.empty();
    const std::string id = environment("AWS_ACCESS_KEY_ID"), key = environment("AWS_SECRET_ACCESS_KEY");
    if (!id.empty() && !key.empty())
    {
        keyId = id;
        secret = key;
        token = environment("AWS_SESSION_TOKEN");
        return true;
    }
    Section values = profile();
    if (values["aws_access_key_id"].empty() || values["aws_secret_access_key"].empty())
        return false;
    keyId = values["aws_access_key_id"];
    secret = values["aws_secret_access_key"];
    token = values["aws_session_token"];
    return true;
}

std::string s3ProfileRegion()
{
    Section values = profile();
    return values["region"];
}

} // namespace plexo::detail
