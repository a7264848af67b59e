// Discovery and registry of format plug-ins: every lib*.so in the search folders is loaded once,
// its exported plug-in objects checked and their formats merged (the first plug-in loaded wins a
// format). Broken libraries are reported and skipped.
#include "Internal.h"

#include <vexa/FileReplacement.h>
#include "plexo/Framework.h"
#include "plexo/Versioning.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <vexa/Text.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#ifndef PLEXO_PLUGIN_SUBDIR
// A build may define another value. The folder is relative: defaultPluginFolder appends it to the
// folder of this library.
#define PLEXO_PLUGIN_SUBDIR "plexo/plugins"
#endif

namespace fs = std::filesystem;

namespace plexo {
namespace {

// One accepted library. The handle from dlopen is not kept, because an accepted library stays
// loaded until the process ends.
struct LoadedLibrary
{
    // The path as it was found in the search folder, used in log lines.
    std::string path;
    // Identifies the plug-in across folders; a second library with the same name is skipped.
    std::string name;
    // Points at an object inside the library, which the registry does not own. Either this or
    // `writer` may be null, but not both.
    ExtractorPlugin* extractor = nullptr;
    WriterPlugin* writer = nullptr;
};

// Filled by loadAll under the mutex. Once `loaded` is true the tables no longer change, which is
// why the lookups read them without locking.
struct Registry
{
    std::mutex mutex; // held while loading and while handing out log levels
    // Set last, after the tables are complete; see ensurePluginsLoaded.
    std::atomic<bool> loaded{false};
    // In load order, which is also the order of precedence.
    std::vector<LoadedLibrary> libraries;
    std::map<std::string, ExtractorPlugin*> extractors;
    std::map<std::string, WriterPlugin*> writers;
    std::map<std::string, const HeaderReader*> headerReaders;
    // Holds the extensions of extractors and writers together, without the dot.
    std::map<std::string, std::string> extensions;
};

Registry& registry()
{
    static Registry* instance = new Registry; // never destroyed: plug-ins may be used at exit
    return *instance;
}

// Hands the level to a plug-in; its failure is reported, never thrown into the caller.
void initPluginLog(Plugin& plugin, const std::string& path, vexa::LogLevel level)
{
    try
    {
        // A failure here only costs a warning; the plug-in stays in use.
        plugin.initLog(level);
    }
    catch (const std::exception& e)
    {
        detail::logLine(vexa::LogLevel::WARNING,
                        fmt::format("plug-in '{}' ({}) refused log level {}: {}", plugin.name(), path,
                                    static_cast<int>(level), e.what()));
    }
    catch (...)
    {
        detail::logLine(vexa::LogLevel::WARNING, fmt::format("plug-in '{}' ({}) failed to set up logging", plugin.name(), path));
    }
}

// Enters the formats of one plug-in object. `extractor` must state its true type, since the
// static_cast down from FormatPlugin is not checked at run time.
void registerFormats(Registry& reg, const FormatPlugin& plugin, bool extractor)
{
    for (const std::string& format : plugin.supportedFormats())
    {
        // emplace leaves an existing entry alone, and this is what lets the first plug-in keep a
        // format.
        if (extractor)
            reg.extractors.emplace(format, const_cast<ExtractorPlugin*>(static_cast<const ExtractorPlugin*>(&plugin)));
        else
            reg.writers.emplace(format, const_cast<WriterPlugin*>(static_cast<const WriterPlugin*>(&plugin)));
    }
    // The same holds for extensions: if two plug-ins map "abc" to different formats, the one
    // loaded first decides.
    for (const auto& [extension, format] : plugin.extensionMap())
        reg.extensions.emplace(extension, format);
}

// Loads one library; returns a reason when it is skipped.
std::string loadLibrary(Registry& reg, const std::string& path, vexa::LogLevel level)
{
    // Clears an error left by an earlier call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps
    // the exports out of the resolution for other libraries, which matters because the plug-ins
    // export objects of the same names.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* why = dlerror();
        std::string reason = why ? why : "it could not be loaded";
        // The loader usually puts the path first: "/p/liba.so: cannot open" becomes "cannot open".
        // The 2 counts the colon and the space.
        if (reason.compare(0, path.size() + 2, path + ": ") == 0)
            reason.erase(0, path.size() + 2); // the path is shown already
        return reason;
    }
    // The interface number first: nothing of a plug-in built for another interface is called, as
    // its objects may not have the layout this framework expects.
    const auto* interface = static_cast<const int*>(dlsym(handle, PLEXO_PLUGIN_INTERFACE_SYMBOL));
    if (!interface || *interface != PLUGIN_API)
    {
        // The text is built before dlclose because `interface` points into the library and is gone
        // afterwards.
        const std::string reason =
            interface ? fmt::format("it is built for plug-in interface {}, this framework needs {}", *interface, PLUGIN_API)
                      : fmt::format("it exports no {}: it is built for another plug-in interface than {}",
                                    PLEXO_PLUGIN_INTERFACE_SYMBOL, PLUGIN_API);
        dlclose(handle);
        return reason;
    }
    // The exported symbols are the plug-in objects themselves.
    auto* extractor = static_cast<ExtractorPlugin*>(dlsym(handle, "plexo_extractor_plugin"));
    auto* writer = static_cast<WriterPlugin*>(dlsym(handle, "plexo_writer_plugin"));
    // One of the two is enough, so a library may only read or only write.
    if (!extractor && !writer)
    {
        dlclose(handle);
        return "exports neither plexo_extractor_plugin nor plexo_writer_plugin";
    }
    try
    {
        for (Plugin* plugin : {static_cast<Plugin*>(extractor), static_cast<Plugin*>(writer)})
            if (plugin && plugin->api() != PLUGIN_API)
            {
                const int api = plugin->api();
                dlclose(handle);
                return fmt::format("plug-in '{}' implements interface {}, this framework needs {}", plugin->name(), api,
                                   PLUGIN_API);
            }
        LoadedLibrary lib;
        lib.path = path;
        // When both objects exist, the extractor's name stands for the library.
        lib.name = extractor ? extractor->name() : writer->name();
        // The same plug-in found again in a later folder (a build tree listed in
        // PLEXO_PLUGIN_PATH and the installed copy): the earlier folder wins.
        for (const LoadedLibrary& other : reg.libraries)
            if (other.name == lib.name)
            {
                detail::logLine(vexa::LogLevel::INFO, fmt::format("skipped plug-in '{}' from {}: already loaded from {}",
                                                                  lib.name, path, other.path));
                // Possible because nothing of this library has been registered yet. The empty
                // reason returned next keeps loadAll from reporting the duplicate as a warning.
                dlclose(handle);
                return {};
            }
        lib.extractor = extractor;
        lib.writer = writer;
        // Logging is set up before the formats are entered, so a plug-in has its level before a
        // lookup can hand it out.
        if (extractor)
            initPluginLog(*extractor, path, level);
        if (writer)
            initPluginLog(*writer, path, level);
        // The extractor goes first, so its extension map wins over that of the writer in the same
        // library.
        if (extractor)
            registerFormats(reg, *extractor, true);
        if (writer)
            registerFormats(reg, *writer, false);
        // Optional: the object that reads the library's headers on their own.
        if (const auto* headerReader = static_cast<const HeaderReader*>(dlsym(handle, PLEXO_HEADER_READER_SYMBOL)))
            for (const std::string& format : headerReader->supportedFormats())
                reg.headerReaders.emplace(format, headerReader);
        // Added once the formats are in, so forwardLogLevel and the check for duplicates see it
        // from now on.
        reg.libraries.push_back(lib);
        detail::logLine(vexa::LogLevel::INFO,
                        fmt::format("loaded plug-in '{}' {} from {}", lib.name,
                                    (extractor ? extractor->version() : writer->version()).toString(), path));
    }
    catch (const std::exception& e)
    {
        return fmt::format("its identity could not be read: {}", e.what());
    }
    // An empty reason means that the library was accepted.
    return {};
}

// The lib*.so files of a folder, in name order; a missing folder gives none.
std::vector<std::string> librariesIn(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form does not throw: a missing or unreadable folder sets `ec`, and the loop
    // does not start.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        // More than six characters, because "lib.so" has six and no name between prefix and
        // suffix. "liba.so" passes, while "liba.so.1" fails on its ending.
        if (name.size() > 6 && name.compare(0, 3, "lib") == 0 && name.compare(name.size() - 3, 3, ".so") == 0 &&
            !it->is_directory(ec))
            out.push_back(it->path().string());
    }
    // Directory order is unspecified. Since the first plug-in loaded wins a format, sorting keeps
    // the winner the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

void loadAll(Registry& reg)
{
    // Read once, so the plug-ins loaded in this pass start with the same level.
    const vexa::LogLevel level = detail::pluginLogLevel(Logger::logLevel());
    std::set<std::string> seen;
    // Folders are taken in the order of the search path, which gives the earlier ones precedence.
    for (const std::string& folder : pluginSearchPath())
    {
        for (const std::string& path : librariesIn(folder))
        {
            std::error_code ec;
            // Resolves symbolic links, so one file reached through two names or folders is tried
            // once. If that fails, the path itself serves as the key.
            const fs::path real = fs::canonical(path, ec);
            const std::string key = ec ? path : real.string();
            if (!seen.insert(key).second)
                continue;
            const std::string reason = loadLibrary(reg, path, level);
            if (!reason.empty())
                detail::logLine(vexa::LogLevel::WARNING, fmt::format("skipped plug-in library {}: {}", path, reason));
        }
    }
}

} // namespace

namespace detail {

// Double-checked locking: the acquire load pairs with the release store at the end, so a thread
// that sees true also sees the finished tables. The mutex is not recursive, so plug-in code that
// runs during loading must not call a lookup.
void ensurePluginsLoaded()
{
    Registry& reg = registry();
    if (reg.loaded.load(std::memory_order_acquire))
        return;
    // Comes before any library is loaded. If it throws, `loaded` stays false and the next call
    // checks again.
    checkLogLevelSetting();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Another thread may have finished loading while this one waited for the lock. The mutex
    // already orders the memory, so a relaxed load is enough.
    if (reg.loaded.load(std::memory_order_relaxed))
        return;
    loadAll(reg);
    // Replacements of files ask the format's header reader which data files an old header names.
    vexa::FileReplacement::setCompanionNamer(&companionNames);
    // Must stay the last step: from here on other threads read the tables without the lock.
    reg.loaded.store(true, std::memory_order_release);
}

void forwardLogLevel(vexa::LogLevel level)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Before loading the list is empty and this does nothing; during loading the call waits for
    // the mutex. The plug-ins run while it is held, so their initLog must not lead back here.
    for (const LoadedLibrary& lib : reg.libraries)
    {
        if (lib.extractor)
            initPluginLog(*lib.extractor, lib.path, level);
        if (lib.writer)
            initPluginLog(*lib.writer, lib.path, level);
    }
}

// The first lookup loads the plug-ins. The pointer stays valid because accepted libraries are not
// closed.
ExtractorPlugin* findExtractor(const std::string& format)
{
    ensurePluginsLoaded();
    const auto& table = registry().extractors;
    auto it = table.find(format);
    return it == table.end() ? nullptr : it->second;
}

WriterPlugin* findWriter(const std::string& format)
{
    ensurePluginsLoaded();
    const auto& table = registry().writers;
    auto it = table.find(format);
    return it == table.end() ? nullptr : it->second;
}

// Null also when a plug-in reads the format but its library exports no header reader.
const HeaderReader* findHeaderReader(const std::string& format)
{
    ensurePluginsLoaded();
    const auto& table = registry().headerReaders;
    auto it = table.find(format);
    return it == table.end() ? nullptr : it->second;
}

std::map<std::string, std::string> extensionTable()
{
    ensurePluginsLoaded();
    // Returns a copy, so callers cannot alter the registry.
    return registry().extensions;
}

} // namespace detail

// Loads the plug-ins early instead of at the first lookup. False means that no plug-in registered
// a format; that is not an error, and calling again does not search anew.
bool init()
{
    detail::ensurePluginsLoaded();
    const Registry& reg = registry();
    return !reg.extractors.empty() || !reg.writers.empty();
}

std::vector<std::string> pluginSearchPath()
{
    std::vector<std::string> folders;
    if (const char* env = std::getenv("PLEXO_PLUGIN_PATH"))
    {
        const std::string text = env;
        size_t start = 0;
        // Splits at the colons and drops empty parts. For "a::b" the first pass takes "a", the
        // second finds a colon at its own start and adds nothing, and the third has no colon, uses
        // the end and takes "b". `start` is then 5, past the size of 4, and the loop ends.
        while (start <= text.size())
        {
            size_t colon = text.find(':', start);
            if (colon == std::string::npos)
                colon = text.size();
            if (colon > start)
                folders.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
    }
    // Added last, so the folders of PLEXO_PLUGIN_PATH win over the installed plug-ins.
    if (!vexa::environmentFlag("PLEXO_NO_DEFAULT_PLUGIN_FOLDER"))
        folders.push_back(defaultPluginFolder());
    return folders;
}

std::string defaultPluginFolder()
{
    // Relative to the folder this library was loaded from, so that an installation can move
    // (a Python wheel holds the framework inside its package).
    Dl_info info;
    // Asks the loader which library holds this very function. If it cannot tell, the bare relative
    // folder is returned, which then depends on the working directory.
    if (::dladdr(reinterpret_cast<const void*>(&defaultPluginFolder), &info) == 0 || !info.dli_fname)
        return PLEXO_PLUGIN_SUBDIR;
    std::error_code error;
    // Follows symbolic links, so the plug-ins are sought beside the real library and not beside a
    // link to it; if that fails, the loader's path is used.
    fs::path library = fs::canonical(info.dli_fname, error);
    if (error)
        library = info.dli_fname;
    // For a library at "/opt/x/lib/libp.so" the default gives "/opt/x/lib/plexo/plugins".
    return (library.parent_path() / PLEXO_PLUGIN_SUBDIR).string();
}

std::vector<std::string> loadedPlugins()
{
    detail::ensurePluginsLoaded();
    std::vector<std::string> names;
    for (const LoadedLibrary& lib : registry().libraries)
        names.push_back(lib.name);
    return names;
}

// Turns the null of findExtractor into UnsupportedFormat, so callers need no check of their own.
const ExtractorPlugin& extractorPlugin(const std::string& format)
{
    if (ExtractorPlugin* plugin = detail::findExtractor(format))
        return *plugin;
    throw UnsupportedFormat("No plug-in supports the format '" + format + "'");
}

const WriterPlugin& writerPlugin(const std::string& format)
{
    if (WriterPlugin* plugin = detail::findWriter(format))
        return *plugin;
    throw UnsupportedFormat("No plug-in supports the format '" + format + "'");
}

std::vector<std::string> supportedFormats()
{
    detail::ensurePluginsLoaded();
    // A set, so a format that is both read and written appears once and the result is sorted.
    std::set<std::string> formats;
    for (const auto& entry : registry().extractors)
        formats.insert(entry.first);
    for (const auto& entry : registry().writers)
        formats.insert(entry.first);
    return {formats.begin(), formats.end()};
}

std::map<std::string, std::string> supportedExtensions()
{
    return detail::extensionTable();
}

std::string formatFromExtension(const std::string& extension)
{
    // Accepts ".abc" and "abc" alike; only one leading dot is removed.
    const std::string ext = !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
    // The comma operator loads the plug-ins before the registry is read.
    const Registry& reg = (detail::ensurePluginsLoaded(), registry());
    // The exact spelling is tried first, so extensions that differ only in case can name different
    // formats.
    auto it = reg.extensions.find(ext);
    if (it != reg.extensions.end())
        return it->second;
    const std::string wanted = vexa::toLower(ext);
    // Then case is ignored, so "ABC" finds "abc". If several keys match, the first in the map's
    // order is taken.
    for (const auto& [key, format] : reg.extensions)
        if (vexa::toLower(key) == wanted)
            return format;
    throw UnsupportedFormat("No format registered for the extension '" + ext + "'");
}

std::string formatFromPath(const std::string& path)
{
    const std::string ext = fs::path(path).extension().string();
    // Covers both "name", whose extension is empty, and "name.", whose extension is a lone dot. A
    // name such as ".abc" counts as having none, and "a.b.c" is judged by ".c" alone.
    if (ext.size() <= 1)
        throw UnsupportedFormat("'" + path + "' has no file extension to choose a format by: give the format name");
    return formatFromExtension(ext);
}

} // namespace plexo
