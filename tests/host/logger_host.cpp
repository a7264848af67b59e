// One case of the plug-in logger as a C++ host sees it (see CMakeLists.txt): `logger_host level N`,
// `logger_host refused_level`, `logger_host preregistered`, `logger_host second_init`,
// `logger_host records_reach_host`. Exits 0 when every check of the case holds.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Failed checks so far, raised by check() and turned into the exit status by main(). A failure
// doesn't end the case, so one run can report several.
int g_failures = 0;

// Returns after a failure too, so a caller must still guard a pointer it has just checked before
// using it.
void check(bool condition, const std::string& what)
{
    if (!condition)
    {
        std::cerr << "FAILED: " << what << '\n';
        ++g_failures;
    }
}

// Looks the name up in spdlog's registry at each call, and gives null while no logger is
// registered under it.
std::shared_ptr<spdlog::logger> orvekLogger()
{
    return spdlog::get("OrvekPlugin");
}

// The plug-in objects, taken from the installed library as the framework takes them.
struct PluginObjects
{
    // Both pointers are non-null in what loadPlugin() returns, so the cases use them untested.
    plexo::Plugin* extractor = nullptr;
    plexo::Plugin* writer = nullptr;
};

// Ends the process with status 2 when the library can't be used, apart from status 1 for a failed
// check. The handle is never closed, which keeps the returned pointers valid.
PluginObjects loadPlugin()
{
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a case.
    void* library = dlopen(ORVEK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        std::cerr << "cannot load " << ORVEK_PLUGIN << ": " << dlerror() << '\n';
        std::exit(2);
    }
    PluginObjects objects;
    // A cast from void* adjusts no address, so the plexo::Plugin base must lie at the very start
    // of the exported object.
    objects.extractor = static_cast<plexo::Plugin*>(dlsym(library, "plexo_extractor_plugin"));
    objects.writer = static_cast<plexo::Plugin*>(dlsym(library, "plexo_writer_plugin"));
    if (!objects.extractor || !objects.writer)
    {
        std::cerr << ORVEK_PLUGIN << " lacks its plug-in objects\n";
        std::exit(2);
    }
    return objects;
}

// Through the framework, as a program that only uses plexo sets its plug-ins up.
void levelThroughFramework(int level)
{
    plexo::Logger::init(static_cast<vexa::LogLevel>(level));
    check(plexo::init(), "the framework finds the installed plug-in");
    auto logger = orvekLogger();
    // The two scales run opposite ways: spdlog counts from trace (0) to off (6), so level 4 must
    // give 6 - 4 = 2, info, and level 0 must give 6, off.
    check(logger != nullptr, "spdlog::get(\"OrvekPlugin\") is the plug-in's logger");
    if (logger)
        check(logger->level() == static_cast<spdlog::level::level_enum>(6 - level),
              "level " + std::to_string(level) + " becomes spdlog level " + std::to_string(6 - level));
}

// 7 is the first value past the scale, as 6 - 7 = -1 is no spdlog level. If nothing is thrown, the
// message stays empty and the first check fails.
void refusedLevel()
{
    const PluginObjects plugin = loadPlugin();
    std::string message;
    try
    {
        plugin.extractor->initLog(static_cast<vexa::LogLevel>(7));
    }
    catch (const vexa::Error& e)
    {
        message = e.what();
    }
    check(message.find("unsupported log level") != std::string::npos, "level 7 is refused: " + message);
    check(orvekLogger() == nullptr, "a refused level registers no logger");
    // Shows that the refused call did not use up the one set-up that counts.
    plugin.extractor->initLog(vexa::LogLevel::INFO);
    auto logger = orvekLogger();
    check(logger && logger->level() == spdlog::level::info, "the next initLog sets the logger up");
}

// A host that registered "OrvekPlugin" itself (its own sink) gets the plug-in's records there.
void preregistered()
{
    // Creates the logger and registers it, which has to come before initLog for the plug-in to
    // find it.
    auto hostLogger = spdlog::stdout_color_mt("OrvekPlugin");
    const PluginObjects plugin = loadPlugin();
    plugin.writer->initLog(vexa::LogLevel::DEBUG);
    check(orvekLogger() == hostLogger, "the plug-in shares the host's logger of that name");
    // A new spdlog logger starts at info, so debug can only come from the initLog call.
    check(hostLogger->level() == spdlog::level::debug, "and sets its level");
}

// The later calls go through both objects with levels on either side of INFO, so either one taking
// effect would show.
void secondInit()
{
    const PluginObjects plugin = loadPlugin();
    plugin.extractor->initLog(vexa::LogLevel::INFO);
    auto first = orvekLogger();
    plugin.writer->initLog(vexa::LogLevel::TRACE);
    plugin.extractor->initLog(vexa::LogLevel::OFF);
    check(first != nullptr && orvekLogger() == first, "one logger for both plug-in objects");
    check(first && first->level() == spdlog::level::info, "only the first initLog sets the level");
}

void recordsReachHost()
{
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    spdlog::register_logger(std::make_shared<spdlog::logger>("OrvekPlugin", sink));
    plexo::Logger::init(vexa::LogLevel::INFO);

    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char folder[] = "/tmp/plexo-host-XXXXXX";
    check(mkdtemp(folder) != nullptr, "a temporary folder");
    auto image = vexa::MemoryImageView::create({16, 8}, vexa::DataTypeId::UINT8);
    plexo::writeView(image, std::string(folder) + "/host.orvek");
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    // Searches for a part of the text, since spdlog's default pattern puts time, name and level
    // before each message.
    check(lines.str().find("Writing stripe") != std::string::npos,
          "the writer's progress records reach the host's sink: " + lines.str());
}

} // namespace

int main(int argc, char** argv)
{
    // One case per process: the spdlog registry is process-wide, and a logger left by one case
    // would spoil the next.
    const std::map<std::string, std::function<void()>> cases = {
        {"refused_level", refusedLevel},
        {"preregistered", preregistered},
        {"second_init", secondInit},
        {"records_reach_host", recordsReachHost},
    };
    const std::string name = argc > 1 ? argv[1] : "";
    try
    {
        // "level" without a number falls through to the usage text, as it is no key of the map.
        if (name == "level" && argc > 2)
            levelThroughFramework(std::atoi(argv[2]));
        else if (cases.count(name))
            cases.at(name)();
        else
        {
            std::cerr << "usage: logger_host level N | refused_level | preregistered | second_init | records_reach_host\n";
            return 2;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "FAILED: " << e.what() << '\n';
        return 1;
    }
    // Not the count itself: only the low 8 bits of an exit status reach the parent, so 256
    // failures would read as 0.
    return g_failures == 0 ? 0 : 1;
}
