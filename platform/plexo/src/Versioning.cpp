// The framework's version, its log level and its own log lines.
#include "plexo/Versioning.h"

#include "Internal.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef PLEXO_SHA_TEXT
#define PLEXO_SHA_TEXT "0000000000000000000000000000000000000000"
#endif

namespace plexo {

VersionInfo Versioning::version()
{
    return VersionInfo{PLEXO_VERSION_MAJOR, PLEXO_VERSION_MINOR, PLEXO_VERSION_PATCH};
}

std::string Versioning::versionString()
{
    return fmt::format("{}.{}.{}", PLEXO_VERSION_MAJOR, PLEXO_VERSION_MINOR, PLEXO_VERSION_PATCH);
}

std::string Versioning::sha()
{
    return PLEXO_SHA_TEXT;
}

bool Versioning::checkCompatibility(const VersionInfo& version)
{
    return version.major == PLEXO_VERSION_MAJOR && version.minor >= 0 && version.minor <= PLEXO_VERSION_MINOR &&
           version.patch >= 0;
}

bool Versioning::checkCompatibility()
{
    return checkCompatibility(VersionInfo{PLEXO_VERSION_MAJOR, PLEXO_VERSION_MINOR, PLEXO_VERSION_PATCH});
}

namespace {

constexpr int kDefaultLevel = 3;

std::atomic<int> g_level{kDefaultLevel};
std::once_flag g_levelFromEnvironment;
std::string* g_refusedLevel = new std::string; // the PLEXO_LOG_LEVEL text refused, if any

// PLEXO_LOG_LEVEL, read once at the first use of the logger; a value outside 0-6 keeps the
// default here (the logger is used where nothing may throw) and is refused when the plug-ins
// load (see detail::checkLogLevelSetting).
void readEnvironmentLevel()
{
    std::call_once(g_levelFromEnvironment, [] {
        const char* text = std::getenv("PLEXO_LOG_LEVEL");
        if (!text || !*text)
            return;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 0 && value <= 6)
            g_level = static_cast<int>(value);
        else
            *g_refusedLevel = text;
    });
}

} // namespace

// Any value is stored so that logLevel() gives back what was set; plug-ins only ever receive a
// level within 0..6 (see detail::pluginLogLevel).
void Logger::init(vexa::LogLevel level)
{
    readEnvironmentLevel(); // a later first use must not overwrite the level set here
    g_level = static_cast<int>(level);
    detail::forwardLogLevel(detail::pluginLogLevel(level));
}

vexa::LogLevel Logger::logLevel()
{
    readEnvironmentLevel();
    return static_cast<vexa::LogLevel>(g_level.load());
}

namespace detail {

vexa::LogLevel pluginLogLevel(vexa::LogLevel level)
{
    const int value = static_cast<int>(level);
    return static_cast<vexa::LogLevel>(value < 0 ? 0 : value > 6 ? 6 : value);
}

void logLine(vexa::LogLevel level, const std::string& text)
{
    if (static_cast<int>(Logger::logLevel()) < static_cast<int>(level) || level == vexa::LogLevel::OFF)
        return;
    const char* tag = level <= vexa::LogLevel::ERROR     ? "error"
                      : level == vexa::LogLevel::WARNING ? "warning"
                      : level == vexa::LogLevel::INFO    ? "info"
                                                         : "debug";
    std::fprintf(stderr, "plexo: %s: %s\n", tag, text.c_str());
}

} // namespace detail
void Logger::write(vexa::LogLevel level, const std::string& text)
{
    detail::logLine(level, text);
}

namespace detail {

void checkLogLevelSetting()
{
    readEnvironmentLevel();
    if (!g_refusedLevel->empty())
        throw vexa::InvalidArgument("PLEXO_LOG_LEVEL must be a level from 0 (off) to 6 (trace), not '" +
                                    *g_refusedLevel + "'");
}

} // namespace detail

} // namespace plexo
