// The scheme -> storage registry, and the loading of the remote storage library that fills it.
#include "plexo/Schemes.h"

#include "Internal.h"

#include <vexa/Text.h>

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#ifndef PLEXO_REMOTE_LIBRARY
#define PLEXO_REMOTE_LIBRARY "libplexo-remote.so"
#endif

namespace plexo {
namespace {

// The mutex guards the map. Keys are lower case, since registerScheme and schemeStorage both fold
// the scheme before touching it, so a new access path must fold it too.
struct Registry
{
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const SchemeStorage>> schemes;
};

Registry& registry()
{
    static Registry* table = new Registry; // outlives every library that registers into it
    return *table;
}

// The remote storage library beside the framework's own (the build tree, an installation and
// a wheel all keep them in one folder). Loaded once; where it is missing, only file: URIs open.
void loadSchemeLibraries()
{
    static std::once_flag once;
    // Code that runs during the dlopen may call registerScheme but not the lookups below: they
    // come back to this call_once and would deadlock.
    std::call_once(once, [] {
        Dl_info info;
        // The address of this very function tells which file on disk holds this code. Resolving
        // its symbolic links then gives the folder where that file really lies.
        if (::dladdr(reinterpret_cast<const void*>(&loadSchemeLibraries), &info) == 0 || !info.dli_fname)
            return;
        std::error_code error;
        std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
        if (error)
            library = info.dli_fname;
        const std::string path = (library.parent_path() / PLEXO_REMOTE_LIBRARY).string();
        // Kept loaded for the rest of the process: the storages it registered live in it.
        if (!::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        {
            const char* reason = ::dlerror();
            detail::logLine(vexa::LogLevel::DEBUG, fmt::format("no remote storage: {}", reason ? reason : path));
        }
    });
}

} // namespace

std::string SchemeStorage::credentialScope(const std::string& scheme, const std::string& location, bool) const
{
    // A bare scheme is its own scope; a full URL is refused rather than cut down to its scheme.
    // The message quotes it through shownUrl, so that no user info or query ends up in the error
    // text.
    if (location.find("://") != std::string::npos)
        throw vexa::InvalidArgument("credentials for " + scheme + " are kept for the whole scheme: give \"" + scheme +
                                    "\" alone, not '" + shownUrl(location) + "'");
    return scheme;
}

void registerScheme(const std::string& scheme, std::shared_ptr<const SchemeStorage> storage)
{
    if (scheme.empty() || !storage)
        throw vexa::InvalidArgument("registerScheme needs a scheme and its storage");
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Registering a scheme again replaces its storage; callers still holding the earlier one keep
    // it alive through their shared_ptr.
    table.schemes[vexa::toLower(scheme)] = std::move(storage);
}

std::shared_ptr<const SchemeStorage> schemeStorage(const std::string& scheme)
{
    // Loaded before the lock is taken, because registerScheme locks the same non-recursive mutex.
    // Null means that nobody registered the scheme.
    loadSchemeLibraries();
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.schemes.find(vexa::toLower(scheme));
    return found == table.schemes.end() ? nullptr : found->second;
}

std::vector<std::string> registeredSchemes()
{
    loadSchemeLibraries();
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<std::string> names;
    for (const auto& entry : table.schemes)
        names.push_back(entry.first);
    return names;
}

std::string registeredSchemeOf(const std::string& text)
{
    const size_t separator = text.find("://");
    // Text without "://", or with nothing before it, is taken as having no scheme, as is one whose
    // scheme is not registered.
    if (separator == std::string::npos || separator == 0)
        return std::string();
    const std::string scheme = vexa::toLower(text.substr(0, separator));
    return schemeStorage(scheme) ? scheme : std::string();
}

std::string shownUrl(const std::string& url)
{
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t authority = shown.find("://");
    if (authority != std::string::npos)
    {
        const size_t begin = authority + 3;
        const size_t end = shown.find('/', begin);
        const size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        if (at != std::string::npos && at >= begin)
            shown.erase(begin, at + 1 - begin);
    }
    return shown;
}

std::string shownLocation(const std::string& location)
{
    const std::string scheme = registeredSchemeOf(location);
    // Plain paths and unregistered schemes come back unchanged, query and user info included;
    // otherwise the storage decides what is shown.
    return scheme.empty() ? location : schemeStorage(scheme)->shown(location);
}

} // namespace plexo
