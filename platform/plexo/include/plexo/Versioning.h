#pragma once
// Version of the framework, and its log level.
#include <vexa/Uri.h>

#include <string>

namespace plexo {

struct VersionInfo
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The version this header belongs to.
constexpr int PLEXO_VERSION_MAJOR = 1;
constexpr int PLEXO_VERSION_MINOR = 12;
constexpr int PLEXO_VERSION_PATCH = 0;

class Versioning
{
public:
    static VersionInfo version();
    static std::string versionString();
    // Revision of the sources: 40 lower-case hex digits (zeros outside a git checkout).
    static std::string sha();
    // True when code built against `version` runs on this framework: same major, and a minor
    // not newer than this one.
    static bool checkCompatibility(const VersionInfo& version);
    static bool checkCompatibility();
};

// The framework's log level: 3 (warnings and errors) by default, PLEXO_LOG_LEVEL (0-6) at start.
// Setting it hands the level to every loaded plug-in. A value outside 0-6 is kept as given (and
// reported back by logLevel); plug-ins receive it brought into 0-6.
class Logger
{
public:
    static void init(vexa::LogLevel level);
    static vexa::LogLevel logLevel();
    // Writes "plexo: <text>" on stderr when the level is at least `level` (for the framework's
    // own libraries, such as the remote storage).
    static void write(vexa::LogLevel level, const std::string& text);
};

} // namespace plexo
