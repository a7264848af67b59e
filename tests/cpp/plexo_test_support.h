#pragma once
// Helpers of the tests that go through the framework's entry points with a format plug-in (the
// ORVEK tests of tests/cpp and the framework's own tests of tests/framework, against PLAIN).
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace plexotest {

namespace fs = std::filesystem;

// A folder of its own per test (`prefix`, the test's name and the process), removed afterwards.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "plexo-test-")
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::temp_directory_path() / (prefix + info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    const fs::path& path() const { return m_path; }
    void touch(const std::string& name) const { std::ofstream(m_path / name) << "x"; }

private:
    fs::path m_path;
};

// An image whose bytes follow a ramp; another `seed` gives other bytes.
inline std::shared_ptr<vexa::MemoryImageView> rampImage(const vexa::VectorXu64& shape, vexa::DataType type,
                                                        int seed = 0)
{
    auto image = vexa::MemoryImageView::create(shape, type);
    auto* bytes = static_cast<uint8_t*>(image->buffer());
    for (size_t i = 0; i < image->bufferSize(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3 + static_cast<size_t>(seed) * 31);
    return image;
}

// True when the plug-in of the format of `extension` writes and reads an image through the
// framework (asked once per extension); tests that need real files fail otherwise.
inline bool writesAndReads(const std::string& extension)
{
    static std::map<std::string, bool> known;
    const auto found = known.find(extension);
    if (found != known.end())
        return found->second;
    bool works = false;
    const fs::path folder = fs::temp_directory_path() / ("plexo-probe-" + extension + "-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    try
    {
        const std::string path = (folder / ("probe." + extension)).string();
        works = plexo::init() && (plexo::writeView(rampImage({2, 2}, vexa::DataTypeId::UINT8), path),
                                  plexo::readImage(path)->shape() == vexa::VectorXu64{2, 2});
    }
    catch (const vexa::Error&)
    {
    }
    fs::remove_all(folder);
    return known[extension] = works;
}

// Fails the test when the plug-in of the format of `extension` does not write and read images.
#define REQUIRE_FORMAT(extension)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!plexotest::writesAndReads(extension))                                                                     \
            GTEST_FAIL() << "the plug-in of ." extension " in " PLEXO_TEST_PLUGIN_DIR                                  \
                            " does not write and read images";                                                        \
    } while (0)

// Expects `call` to throw exactly the class E (not a subclass) with a message containing `text`.
template <typename E, typename Call>
void expectError(Call&& call, const std::string& text)
{
    try
    {
        call();
        ADD_FAILURE() << "no error; expected one containing: " << text;
    }
    catch (const E& e)
    {
        EXPECT_EQ(typeid(e), typeid(E)) << "got a subclass: " << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "wrong error class (" << typeid(e).name() << "): " << e.what();
    }
}

// The interface number that the plug-in library `name` of PLEXO_TEST_PLUGIN_DIR says it is built
// for (-1, with a failure, when it does not load or tells none).
inline int interfaceOfPlugin(const std::string& name)
{
    void* handle = ::dlopen((std::string(PLEXO_TEST_PLUGIN_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        ADD_FAILURE() << ::dlerror();
        return -1;
    }
    const auto* number = static_cast<const int*>(::dlsym(handle, PLEXO_PLUGIN_INTERFACE_SYMBOL));
    if (!number)
        ADD_FAILURE() << name << " exports no " PLEXO_PLUGIN_INTERFACE_SYMBOL;
    const int found = number ? *number : -1;
    ::dlclose(handle);
    return found;
}

// A stream that reads but cannot seek, named `path`.
class ForwardOnlyStream : public vexa::StreamAccess
{
public:
    explicit ForwardOnlyStream(std::string path) : m_path(std::move(path)) {}
    std::shared_ptr<vexa::DataStorage> storage() const override { return nullptr; }
    std::string path() const override { return m_path; }
    vexa::StreamAccessCapabilitySet capabilities() const override { return vexa::StreamAccessCapability::READ; }
    size_t read(size_t, void*) override { return 0; }
    size_t write(size_t, const void*) override { return 0; }
    void flush() override {}
    int64_t tell() override { return 0; }
    void seek(int64_t, vexa::SeekOrigin) override {}

private:
    std::string m_path;
};

} // namespace plexotest
