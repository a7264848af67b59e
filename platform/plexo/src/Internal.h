#pragma once
// Pieces shared by the framework's units: the plug-in registry, log lines on stderr, the
// guard that turns foreign exceptions into vexa::Error, and stack-pattern helpers.
#include "plexo/Plugin.h"

#include <vexa/Error.h>
#include <vexa/Uri.h>

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

// ---- log lines of the framework itself (plug-ins log on their own) ----

// Writes "plexo: <text>" on stderr when the framework's level is at least `level`.
void logLine(vexa::LogLevel level, const std::string& text);
// The level handed to plug-ins: the framework's level brought into 0..6.
vexa::LogLevel pluginLogLevel(vexa::LogLevel level);

// ---- plug-in registry ----

// Refuses (vexa::InvalidArgument) a PLEXO_LOG_LEVEL that is no level.
void checkLogLevelSetting();
// Loads the plug-ins once (thread-safe); later calls return at once.
void ensurePluginsLoaded();
// Hands `level` to every plug-in loaded so far (not loading any).
void forwardLogLevel(vexa::LogLevel level);
// Null when no plug-in serves `format`.
ExtractorPlugin* findExtractor(const std::string& format);
WriterPlugin* findWriter(const std::string& format);
const HeaderReader* findHeaderReader(const std::string& format);
// The data files that the header at `headerFile` names, read by the header reader of the format
// of `mainPath` (a file replacement's companion namer; throws when it cannot tell).
std::vector<std::string> companionNames(const std::string& mainPath, const std::string& headerFile);
// Extension (without dot) -> format, as merged from every plug-in.
std::map<std::string, std::string> extensionTable();

// Runs a plug-in call; an exception outside the vexa::Error family becomes a vexa::Error with
// the same text, so that callers catch one family.
template <typename Call>
auto guardPluginCall(Call&& call) -> decltype(call())
{
    try
    {
        return call();
    }
    catch (const vexa::Error&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        throw vexa::Error(e.what());
    }
    catch (...)
    {
        throw vexa::Error("A plug-in raised an exception that carries no message");
    }
}

// ---- URIs ----

// The local path of a file: URI; `accepted` names the schemes the caller opens, for the message
// that refuses any other (nullptr: file: and every registered scheme).
std::string pathFromFileUri(const vexa::Uri& uri, const char* accepted = nullptr);
// "file:, http:, https: and s3:": the schemes that open (file: and the registered ones).
std::string acceptedSchemes();

// ---- stack patterns ----

// A pattern split around its printf-style counter ("%d", "%04d", "%4d"); "%%" is a literal '%'.
struct CounterPattern
{
    bool hasCounter = false;
    std::string prefix; // text before the counter, "%%" already turned into '%'
    std::string suffix; // text after the counter
    int width = 0;
    bool zeroPad = false;

    // The name for `index`; without a counter, the literal text.
    std::string format(uint64_t index) const;
};

// Splits `pattern`; more than one counter is a vexa::InvalidArgument.
CounterPattern parseCounterPattern(const std::string& pattern);
// True when the file-name part of `pattern` holds '*' or '?'.
bool hasWildcards(const std::string& pattern);
// Shell-style match of '*' (any run) and '?' (one character) against a whole name.
bool wildcardMatch(const std::string& pattern, const std::string& name);
// Natural order: digit runs compare by value, so "slice2" < "slice10".
bool naturalLess(const std::string& a, const std::string& b);
// A file-URI pattern ("file:///data/slice_%03d.orvek") as a local path pattern: the counter is
// kept, percent-encodings decoded, literal '%' doubled. Other schemes are UnsupportedFormat.
std::string pathPatternFromUriPattern(const std::string& uriPattern);

} // namespace plexo::detail
