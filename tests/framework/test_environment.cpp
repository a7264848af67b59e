// The framework's tests run against the PLAIN plug-in built for them: when it is missing or does
// not load, the test program stops with an error before any test, so no test can pass by
// skipping what needs it (an environment's failed assertion would make GoogleTest skip the tests
// instead).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace {

class PlainPluginOfThisBuild : public testing::Environment
{
public:
    void SetUp() override
    {
        const std::string library = std::string(PLEXO_TEST_PLUGIN_DIR) + "/libplexo-plain.so";
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* problem = handle ? nullptr : ::dlerror();
        if (handle && (!::dlsym(handle, "plexo_extractor_plugin") || !::dlsym(handle, "plexo_writer_plugin") ||
                       !::dlsym(handle, "plexo_header_reader_v2")))
            problem = "it exports no plexo_extractor_plugin, plexo_writer_plugin or plexo_header_reader_v2";
        if (problem)
        {
            std::fprintf(stderr, "FAILED: the PLAIN plug-in of this build (%s) does not load: %s\n", library.c_str(),
                         problem);
            std::_Exit(1);
        }
    }
};

[[maybe_unused]] testing::Environment* const g_plainPluginOfThisBuild =
    testing::AddGlobalTestEnvironment(new PlainPluginOfThisBuild);

} // namespace
