// A test program runs against a format plug-in of this build (PLEXO_TEST_PLUGIN_LIBRARY in
// PLEXO_TEST_PLUGIN_DIR: ORVEK for tests/cpp, PLAIN for the framework's own tests): when it is
// missing or does not load, the program stops with an error before any test, so no test can pass
// by skipping what needs it (an environment's failed assertion would make GoogleTest skip the
// tests instead).
#include <gtest/gtest.h>
#include <plexo/Plugin.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace {

class PluginOfThisBuild : public testing::Environment
{
public:
    void SetUp() override
    {
        const std::string library = std::string(PLEXO_TEST_PLUGIN_DIR) + "/" PLEXO_TEST_PLUGIN_LIBRARY;
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* problem = handle ? nullptr : ::dlerror();
        if (handle && (!::dlsym(handle, "plexo_extractor_plugin") || !::dlsym(handle, "plexo_writer_plugin") ||
                       !::dlsym(handle, PLEXO_HEADER_READER_SYMBOL)))
            problem = "it exports no plexo_extractor_plugin, plexo_writer_plugin or " PLEXO_HEADER_READER_SYMBOL;
        if (problem)
        {
            std::fprintf(stderr, "FAILED: the plug-in of this build (%s) does not load: %s\n", library.c_str(),
                         problem);
            std::_Exit(1);
        }
    }
};

[[maybe_unused]] testing::Environment* const g_pluginOfThisBuild =
    testing::AddGlobalTestEnvironment(new PluginOfThisBuild);

} // namespace
