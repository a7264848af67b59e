// The framework's entry points, against the PLAIN test plug-in alone (tests/plugins/plain_format):
// plug-in discovery, format resolution, dispatch by path, URI, stream and storage, argument
// errors, the error family callers see, concurrency, URI schemes and headers read on their own.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include "plexo_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace fs = std::filesystem;
using plexotest::expectError;
using plexotest::rampImage;
using plexotest::TempDir;

namespace {

// Run directly (not through ctest), the tests still find the PLAIN plug-in built for them, and it
// alone: the default plug-in folder holds this build's ORVEK plug-in.
const int g_pluginPathSet =
    setenv("PLEXO_PLUGIN_PATH", PLEXO_TEST_PLUGIN_DIR, 0) | setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", "1", 0);

bool plainLoaded()
{
    if (!plexo::init())
        return false;
    const auto formats = plexo::supportedFormats();
    return std::find(formats.begin(), formats.end(), "PLAIN") != formats.end();
}

std::vector<uint8_t> allBytes(vexa::ImageView& image)
{
    const vexa::Indexer layout(image.shape(), image.dataType());
    std::vector<uint8_t> out(layout.byteSize());
    image.readRegion(vexa::RegionXu64(vexa::VectorXu64(image.shape().size(), 0), image.shape()), out.data());
    return out;
}

std::vector<uint8_t> bufferBytes(vexa::MemoryImageView& image)
{
    const auto* p = static_cast<const uint8_t*>(image.bufferReadOnly());
    return std::vector<uint8_t>(p, p + image.bufferSize());
}

// PLAIN alone is loaded, so nothing here leans on another format's plug-in.
TEST(PlexoDiscovery, FindsThePlainPluginAloneAndItsFormats)
{
    ASSERT_EQ(g_pluginPathSet, 0);
    ASSERT_TRUE(fs::exists(fs::path(PLEXO_TEST_PLUGIN_DIR) / "libplexo-plain.so")) << "libplexo-plain.so is not built";
    ASSERT_TRUE(plexo::init());
    EXPECT_EQ(plexo::loadedPlugins(), std::vector<std::string>{"PlainPlugin"});
    EXPECT_EQ(plexo::supportedFormats(), std::vector<std::string>{"PLAIN"});
    EXPECT_EQ(plexo::supportedExtensions(), (std::map<std::string, std::string>{{"plain", "PLAIN"}}));
    EXPECT_EQ(plexo::extractorPlugin("PLAIN").name(), "PlainPlugin");
    EXPECT_EQ(plexo::writerPlugin("PLAIN").version().toString(), "1.0.0");
}

TEST(PlexoDiscovery, SearchPathSplitsTheEnvironmentAndSkipsEmptyEntries)
{
    const char* saved = std::getenv("PLEXO_PLUGIN_PATH");
    const std::string keep = saved ? saved : "";
    // This program leaves the default folder out (PLEXO_NO_DEFAULT_PLUGIN_FOLDER); here it is in.
    const char* savedNoDefault = std::getenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER");
    const bool hadNoDefault = savedNoDefault != nullptr;
    const std::string keepNoDefault = hadNoDefault ? savedNoDefault : "";
    setenv("PLEXO_PLUGIN_PATH", ":/a::/b/c:", 1);
    unsetenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER");
    const auto folders = plexo::pluginSearchPath();
    setenv("PLEXO_PLUGIN_PATH", keep.c_str(), 1);
    if (hadNoDefault)
        setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", keepNoDefault.c_str(), 1);
    EXPECT_EQ(folders, (std::vector<std::string>{"/a", "/b/c", plexo::defaultPluginFolder()}));
}

// Loading happens once per process, so these run in a fresh child process each.
class PlexoDiscoveryIsolated : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sets up a plug-in folder holding a broken library, then loads with `level`; the child exits 0
// when the PLAIN plug-in was loaded exactly once and nothing else.
[[noreturn]] void loadBesideBrokenLibrary(const char* level)
{
    const fs::path root = fs::temp_directory_path() / ("plexo-broken-" + std::to_string(::getpid()));
    fs::create_directories(root / "broken");
    std::ofstream(root / "broken" / "libbroken.so") << "this is not an ELF file";
    std::ofstream(root / "broken" / "notalib.txt") << "ignored";
    fs::create_directory_symlink(PLEXO_TEST_PLUGIN_DIR, root / "again");
    const std::string path = (root / "broken").string() + ":" + PLEXO_TEST_PLUGIN_DIR + ":" + (root / "again").string() +
                             ":" + PLEXO_TEST_PLUGIN_DIR;
    setenv("PLEXO_PLUGIN_PATH", path.c_str(), 1);
    setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", "1", 1); // the default folder holds other plug-ins
    setenv("PLEXO_LOG_LEVEL", level, 1);
    const bool known = plexo::init();
    const auto plugins = plexo::loadedPlugins();
    fs::remove_all(root);
    std::exit(known && plugins == std::vector<std::string>{"PlainPlugin"} ? 0 : 1);
}

TEST_F(PlexoDiscoveryIsolated, BrokenLibraryIsReportedAndSkippedAndDuplicatesLoadOnce)
{
    ASSERT_TRUE(fs::exists(fs::path(PLEXO_TEST_PLUGIN_DIR) / "libplexo-plain.so")) << "libplexo-plain.so is not built";
    EXPECT_EXIT(loadBesideBrokenLibrary("3"), ::testing::ExitedWithCode(0), "skipped plug-in library .*libbroken\\.so");
    // Below the warning level, nothing is written on stderr.
    EXPECT_EXIT(loadBesideBrokenLibrary("2"), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(PlexoDiscoveryIsolated, NoPluginsMeansInitIsFalseAndFormatsAreUnsupported)
{
    EXPECT_EXIT(
        {
            // Nothing is searched but a missing folder: not even the default one, where an
            // installed copy of a plug-in may lie.
            setenv("PLEXO_PLUGIN_PATH", "/nonexistent/plexo/plugins", 1);
            setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", "1", 1);
            if (plexo::pluginSearchPath() != std::vector<std::string>{"/nonexistent/plexo/plugins"})
                std::exit(2);
            const bool known = plexo::init();
            if (!plexo::loadedPlugins().empty())
                std::exit(3);
            bool refused = false;
            try
            {
                plexo::formatFromExtension("plain");
            }
            catch (const plexo::UnsupportedFormat&)
            {
                refused = true;
            }
            std::exit(!known && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Loads a folder of handshake test plug-ins beside the PLAIN plug-in's folder; the child exits 0
// when the PLAIN plug-in alone was loaded (a test plug-in whose object is touched aborts).
[[noreturn]] void loadBesideInterfacePlugin(const std::string& folder)
{
    setenv("PLEXO_PLUGIN_PATH", (folder + ":" + PLEXO_TEST_PLUGIN_DIR).c_str(), 1);
    setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", "1", 1);
    setenv("PLEXO_LOG_LEVEL", "3", 1);
    const bool known = plexo::init();
    std::exit(known && plexo::loadedPlugins() == std::vector<std::string>{"PlainPlugin"} ? 0 : 1);
}

// A plug-in built for another interface number, or that tells none, is refused before any of its
// objects is called, with the reason logged, and the real plug-in still loads.
TEST_F(PlexoDiscoveryIsolated, PluginsOfAnotherInterfaceAreRefusedAtTheHandshake)
{
    const std::string root = PLEXO_TEST_INTERFACE_PLUGIN_DIR;
    const std::pair<std::string, std::string> cases[] = {
        {root + "/wrong", "skipped plug-in library .*/wrong/libinterface-wrong\\.so: it is built for plug-in "
                          "interface 7, this framework needs 3"},
        {root + "/none", "skipped plug-in library .*/none/libinterface-none\\.so: it exports no "
                         "plexo_plugin_interface: it is built for another plug-in interface than 3"},
    };
    for (const auto& [folder, message] : cases)
    {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(fs::is_directory(folder) && !fs::is_empty(folder)) << "the test plug-in is not built";
        EXPECT_EXIT(loadBesideInterfacePlugin(folder), ::testing::ExitedWithCode(0), message);
    }
    // The PLAIN plug-in tells the number the framework expects.
    EXPECT_EQ(plexotest::interfaceOfPlugin("libplexo-plain.so"), plexo::PLUGIN_API);
}

TEST(PlexoFormats, ResolvesExtensionsAndPathsAndNamesWhatIsUnknown)
{
    ASSERT_TRUE(plainLoaded()) << "the PLAIN plug-in does not load";
    struct Case
    {
        const char* extension;
        const char* format; // null: UnsupportedFormat
    };
    const Case cases[] = {
        {"plain", "PLAIN"}, {".plain", "PLAIN"}, {"PLAIN", "PLAIN"}, {".PlAiN", "PLAIN"},
        {"tif", nullptr},   {"", nullptr},       {"plain.", nullptr}, {"..plain", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extension);
        if (c.format)
            EXPECT_EQ(plexo::formatFromExtension(c.extension), c.format);
        else
        {
            const std::string bare = c.extension[0] == '.' ? c.extension + 1 : c.extension;
            expectError<plexo::UnsupportedFormat>([&] { plexo::formatFromExtension(c.extension); },
                                                  "No format registered for the extension '" + bare + "'");
        }
    }
    EXPECT_EQ(plexo::formatFromPath("/data/v1.2/scan.plain"), "PLAIN");
    EXPECT_EQ(plexo::formatFromPath("SCAN.PLAIN"), "PLAIN");
    expectError<plexo::UnsupportedFormat>([] { plexo::formatFromPath("/data/v1.2/scan"); }, "'/data/v1.2/scan'");
    expectError<plexo::UnsupportedFormat>([] { plexo::formatFromPath("scan.tif"); }, "extension 'tif'");
    expectError<plexo::UnsupportedFormat>([] { plexo::extractorPlugin("plain"); }, "No plug-in supports the format 'plain'");
    expectError<plexo::UnsupportedFormat>([] { plexo::writerPlugin("TIFF"); }, "No plug-in supports the format 'TIFF'");
    expectError<plexo::UnsupportedFormat>([] { plexo::openView(std::string("/x/scan.tif")); }, "extension 'tif'");
    expectError<plexo::UnsupportedFormat>([] { plexo::openView(std::string("/x/scan.plain"), std::string("PNG")); },
                                          "format 'PNG'");
}

// Refusals of schemes that need the remote storage (http, s3) are tested with it, in
// tests/cpp/plexo_orvek_test.cpp.
TEST(PlexoEntryPoints, MissingArgumentsAndForeignSchemesAreRefused)
{
    auto image = vexa::MemoryImageView::create({2, 2}, vexa::DataTypeId::UINT8);
    const plexo::GeneralOptions none;
    const std::pair<const char*, std::function<void()>> invalid[] = {
        {"no data access given", [] { plexo::openView(std::shared_ptr<vexa::DataAccess>(), "PLAIN"); }},
        {"no stream given", [&] { plexo::openView(std::shared_ptr<vexa::StreamAccess>(), "PLAIN", none); }},
        {"no random access given", [&] { plexo::openView(std::shared_ptr<vexa::RandomAccess>(), "PLAIN", none); }},
        {"no view given", [] { plexo::writeView(nullptr, "/tmp/x.plain"); }},
        {"no view given", [&] { plexo::writeView(nullptr, "/tmp/x.plain", "PLAIN", none); }},
        {"no view given", [&] { plexo::writeViewToUri(nullptr, "file:///tmp/x.plain", none); }},
        {"no view given", [] { plexo::openWriter(nullptr, "/tmp/x.plain"); }},
        {"no stream given", [&] { plexo::writeView(image, std::shared_ptr<vexa::StreamAccess>(), "PLAIN"); }},
        {"no data access given", [&] { plexo::writeView(image, std::shared_ptr<vexa::DataAccess>(), "PLAIN"); }},
        {"no data access given",
         [&] { plexo::openWriter(image, std::shared_ptr<vexa::DataAccess>(), "PLAIN", "out.plain"); }},
    };
    for (const auto& [text, call] : invalid)
    {
        SCOPED_TRACE(text);
        expectError<vexa::InvalidArgument>(call, text);
    }

    const std::pair<const char*, std::function<void()>> schemes[] = {
        {"'ftp'", [] { plexo::openView(vexa::Uri("ftp://host/scan.plain")); }},
        {"'mem'", [&] { plexo::writeViewToUri(image, "mem:scan.plain", "PLAIN", none); }},
        {"'otherhost'", [&] { plexo::openViewFromUri("file://otherhost/scan.plain", none); }},
    };
    for (const auto& [text, call] : schemes)
    {
        SCOPED_TRACE(text);
        expectError<plexo::UnsupportedFormat>(call, text);
    }
    EXPECT_THROW(plexo::openViewFromUri("no-scheme-here", none), vexa::InvalidArgument);
}

TEST(PlexoCredentials, AreKeptPerSchemeAndNeverShown)
{
    EXPECT_FALSE(plexo::hasCredentials("s3test"));
    plexo::addCredentials("s3test", "alice", "p4ss-w0rd");
    EXPECT_TRUE(plexo::hasCredentials("s3test"));
    EXPECT_TRUE(plexo::hasCredentials("S3TEST")); // schemes are case-insensitive
    plexo::addCredentials("s3test", "bob", "other"); // replaces
    EXPECT_TRUE(plexo::hasCredentials("s3test"));
    EXPECT_FALSE(plexo::hasCredentials("https"));
    EXPECT_THROW(plexo::addCredentials("", "u", "s"), vexa::InvalidArgument);
}

// Credentials for http and https belong to one server (scheme, host, port): the same server
// spelt otherwise finds them, another host name, port or scheme does not, and the scheme alone
// (which would send them to every server) is refused.
TEST(PlexoCredentials, HttpCredentialsBelongToOneServer)
{
    plexo::addCredentials("HTTPS://Data.Example.ORG", "alice", "p4ss-w0rd");
    plexo::addCredentials("http://[::1]:8080/", "alice", "p4ss-w0rd");
    for (const char* same : {"https://data.example.org", "https://data.example.org:443", "https://DATA.example.org/",
                             "http://[::1]:8080", "http://[::1]:08080"})
        EXPECT_TRUE(plexo::hasCredentials(same)) << same;
    for (const char* other : {"https://example.org", "https://data.example.org:8443", "http://data.example.org",
                              "https://data.example.org.evil", "http://[::1]", "http://[::2]:8080", "https",
                              "http"})
        EXPECT_FALSE(plexo::hasCredentials(other)) << other;
    for (const char* refused : {"http", "HTTPS", "https://user@data.example.org", "https://data.example.org/path",
                                "https://data.example.org?q", "https://", "https://h:0", "https://h:65536",
                                "https://h:x", "https://[::1", "ftp://h"})
        EXPECT_THROW(plexo::addCredentials(refused, "u", "s"), vexa::InvalidArgument) << refused;
}

TEST(PlexoEntryPoints, RoundTripsThroughPathUriStreamAndStorage)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    fs::create_directories(dir.path() / "my data");
    auto source = rampImage({5, 4, 3}, vexa::DataTypeId::UINT16);
    const auto expected = bufferBytes(*source);
    const plexo::GeneralOptions none;

    // Path, format from the extension.
    plexo::writeView(source, dir / "a.plain");
    EXPECT_EQ(allBytes(*plexo::readImage(dir / "a.plain")), expected);
    // Explicit format on a path whose extension names none.
    plexo::writeView(source, dir / "a.data", "PLAIN");
    auto viaFormat = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(dir / "a.data", "PLAIN"));
    ASSERT_TRUE(viaFormat);
    EXPECT_EQ(allBytes(*viaFormat), expected);

    // URI with a percent-encoded space.
    const std::string uri = "file://" + vexa::Uri::percentEncodePath(dir / "my data") + "/b.plain";
    EXPECT_NE(uri.find("%20"), std::string::npos) << uri;
    plexo::writeViewToUri(source, uri, none);
    EXPECT_TRUE(fs::exists(dir.path() / "my data" / "b.plain"));
    EXPECT_EQ(allBytes(*plexo::readImageFromUri(uri, none)), expected);
    auto viaUri = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(vexa::Uri(uri)));
    ASSERT_TRUE(viaUri);
    EXPECT_EQ(allBytes(*viaUri), expected);

    // Stream to write; random access (as a plain data access) to read.
    plexo::writeView(source, vexa::StreamAccessFactory::openFileWrite(dir / "c.plain"), "PLAIN");
    std::shared_ptr<vexa::DataAccess> access = vexa::RandomAccessFactory::openFileRead(dir / "c.plain");
    auto viaAccess = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(access, "PLAIN"));
    ASSERT_TRUE(viaAccess);
    EXPECT_EQ(allBytes(*viaAccess), expected);

    // A storage name: the writer creates its output beside the access, in its storage.
    auto storage = vexa::MemoryStorage::create();
    auto anchor = storage->openStream("anchor", vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::WRITE});
    auto writer = plexo::openWriter(source, anchor, "", "d.plain");
    ASSERT_TRUE(writer);
    writer->writeAll();
    const auto names = storage->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "d.plain"), names.end());
    auto back = storage->openStream("d.plain", vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::READ,
                                                                                  vexa::StreamAccessCapability::SEEK});
    auto viaStorage = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(back, "PLAIN", none));
    ASSERT_TRUE(viaStorage);
    EXPECT_EQ(allBytes(*viaStorage), expected);

    // A random access given as a plain data access is written through a stream over it.
    std::shared_ptr<vexa::DataAccess> target = storage->openRandomAccess(
        "e.plain", vexa::RandomAccessCapabilitySet{vexa::RandomAccessCapability::READ, vexa::RandomAccessCapability::WRITE});
    plexo::writeView(source, target, "PLAIN");
    auto viaRandom = std::dynamic_pointer_cast<vexa::ImageView>(
        plexo::openView(storage->openRandomAccess("e.plain", vexa::RandomAccessCapability::READ), "PLAIN", none));
    ASSERT_TRUE(viaRandom);
    EXPECT_EQ(allBytes(*viaRandom), expected);
}

// Failures inside the plug-in reach the caller as vexa::Error or a subclass, with their text:
// the plug-in's own errors (and vexa's) as they are, any other exception (PLAIN leaves those of
// std::stoull to the framework) as a plain vexa::Error.
TEST(PlexoEntryPoints, PlainPluginErrorsArriveAsOneFamilyWithTheirText)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    std::ofstream(dir / "d.raw") << std::string(64, 'x');
    struct Case
    {
        const char* header;
        const char* text; // part of the message
    };
    const Case cases[] = {
        {"", "is not a PLAIN header"},
        {"PLAIN 65800 4 d.raw", "is not a PLAIN header"}, // no end of line
        {"PLAIN 65800 d.raw\n", "is not a PLAIN header"}, // no extent
        {"PLAIN 65800 4x4 d.raw\n", "holds '4x4' where a number belongs"},
        {"PLAIN 65800 -4 d.raw\n", "holds '-4' where a number belongs"},
        {"PLAIN 65800 four d.raw\n", "stoull"},                 // std::invalid_argument
        {"PLAIN 65800 99999999999999999999 d.raw\n", "stoull"}, // std::out_of_range
        {"PLAIN 65800 4 ../d.raw\n", "leads outside the folder"},
        {"PLAIN 65800 100 d.raw\n", "holds 64 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header);
        std::ofstream(dir / "bad.plain", std::ios::trunc) << c.header;
        expectError<vexa::Error>([&] { plexo::openView(dir / "bad.plain"); }, c.text);
    }
    // The plug-in's own subclasses pass unchanged.
    expectError<plexo::UnsupportedFormat>(
        [] {
            plexo::openView(std::make_shared<plexotest::ForwardOnlyStream>("forward.plain"), "PLAIN",
                            plexo::GeneralOptions());
        },
        "READ and SEEK");
}

TEST(PlexoEntryPoints, ConcurrentOpensAndReadsAgree)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    auto source = rampImage({64, 32, 4}, vexa::DataTypeId::FLOAT);
    plexo::writeView(source, dir / "shared.plain");
    const auto expected = bufferBytes(*source);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
            {
                if (plexo::formatFromPath(dir / "shared.plain") != "PLAIN" ||
                    allBytes(*plexo::readImage(dir / "shared.plain")) != expected)
                    ++mismatches;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A storage library registers its URI scheme, and the framework's open and write paths go
// through it without naming it: here "folder://<absolute path>", served by the local files.
class FolderScheme : public plexo::SchemeStorage
{
public:
    class Storage : public vexa::DataStorage
    {
    public:
        std::shared_ptr<vexa::StreamAccess> openStream(const std::string& uri,
                                                       vexa::StreamAccessCapabilitySet capabilities) override
        {
            return vexa::FileStorage::instance()->openStream(local(uri), capabilities);
        }
        std::shared_ptr<vexa::RandomAccess> openRandomAccess(const std::string& uri,
                                                             vexa::RandomAccessCapabilitySet capabilities) override
        {
            return vexa::FileStorage::instance()->openRandomAccess(local(uri), capabilities);
        }
        bool exists(const std::string& uri) const override { return fs::exists(local(uri)); }
        std::string toString() const override { return "FolderStorage"; }
    };

    static std::string local(const std::string& uri) { return uri.substr(std::strlen("folder://")); }

    std::shared_ptr<vexa::DataStorage> storage(const plexo::OptionMap&) const override
    {
        return std::make_shared<Storage>();
    }
    std::shared_ptr<vexa::StagedOutput> stage(const std::string& uri, const std::string&,
                                              const plexo::OptionMap&) const override
    {
        return vexa::FileReplacement::create(local(uri));
    }
    std::string shown(const std::string& uri) const override { return "<" + local(uri) + ">"; }
};

// The remote storage is not linked into this program: the framework loads it from its own
// folder at the first URI of another scheme, as installed, so http, https and s3 are listed too.
TEST(PlexoSchemes, ARegisteredSchemeOpensAndWritesThroughItsStorage)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    plexo::registerScheme("folder", std::make_shared<FolderScheme>());
    const plexo::GeneralOptions none;
    const std::string uri = "folder://" + (dir / "a.plain");
    auto first = rampImage({4, 3}, vexa::DataTypeId::UINT16);
    plexo::writeViewToUri(first, uri, none);
    EXPECT_EQ(allBytes(*plexo::readImageFromUri(uri, none)), bufferBytes(*first));
    EXPECT_EQ(allBytes(*plexo::readImage(dir / "a.plain")), bufferBytes(*first));

    // openWriter by URI: nothing changes until the writer finishes; one dropped before that
    // leaves the old image.
    auto second = rampImage({2, 5}, vexa::DataTypeId::UINT8);
    {
        auto writer = plexo::openWriter(second, uri);
        ASSERT_TRUE(writer);
        writer->writeInit();
        writer->writeData();
        EXPECT_EQ(allBytes(*plexo::readImageFromUri(uri, none)), bufferBytes(*first));
    }
    EXPECT_EQ(allBytes(*plexo::readImageFromUri(uri, none)), bufferBytes(*first));
    auto writer = plexo::openWriter(second, uri);
    writer->writeAll();
    EXPECT_EQ(allBytes(*plexo::readImageFromUri(uri, none)), bufferBytes(*second));

    // Messages show the location as the scheme's storage shows it; the refusal of another
    // scheme lists every one that opens.
    const auto schemes = plexo::registeredSchemes();
    EXPECT_NE(std::find(schemes.begin(), schemes.end(), "folder"), schemes.end());
    expectError<vexa::Error>([&] { plexo::readImageFromUri("folder://" + (dir / "missing.plain"), none); },
                             "missing.plain");
    expectError<plexo::UnsupportedFormat>([&] { plexo::readImageFromUri("gs://bucket/scan.plain", none); },
                                          "only file:, folder:, http:, https: and s3: URIs can be opened");
    EXPECT_EQ(plexo::shownLocation("folder:///x/y.plain"), "</x/y.plain>");
    EXPECT_EQ(plexo::shownLocation("/x/y.plain"), "/x/y.plain");
}

// A header read on its own by its format's plug-in, by path and by file URI: the image and the
// data file it needs, which is not opened, so a missing or short data file changes nothing; the
// options reach the plug-in as for opening; a damaged header is an error, and a format without
// a header reader is refused.
TEST(PlexoHeaders, DescribeHeaderReadsAHeaderThroughItsPlugin)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    const plexo::GeneralOptions none;
    plexo::writeView(rampImage({5, 4, 3}, vexa::DataTypeId::UINT16), dir / "one.plain");
    plexo::writeView(rampImage({4}, vexa::DataTypeId::DOUBLE), dir / "two.plain");
    fs::remove(dir.path() / "one.plain.raw");
    fs::resize_file(dir.path() / "two.plain.raw", 1);

    const auto oneHeader = plexo::describeHeader(dir / "one.plain");
    EXPECT_FALSE(oneHeader.multiImage);
    const auto& one = oneHeader.images;
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].label, "");
    EXPECT_EQ(one[0].shape, (vexa::VectorXu64{5, 4, 3}));
    EXPECT_EQ(one[0].dataType, vexa::DataType(vexa::DataTypeId::UINT16));
    EXPECT_TRUE(one[0].hasData);
    EXPECT_EQ(one[0].dataName, "one.plain.raw");
    EXPECT_EQ(one[0].dataBytes, 5u * 4 * 3 * 2);

    const auto two = plexo::describeHeader("file://" + (dir / "two.plain"), "PLAIN", none).images;
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].shape, (vexa::VectorXu64{4}));
    EXPECT_EQ(two[0].dataType, vexa::DataType(vexa::DataTypeId::DOUBLE));
    EXPECT_EQ(two[0].dataName, "two.plain.raw");
    EXPECT_EQ(two[0].dataBytes, 32u);

    // An option scoped to the format reaches its header reader unscoped.
    plexo::GeneralOptions small;
    small.setInt("PLAIN:max_header_bytes", 8);
    expectError<vexa::Error>([&] { plexo::describeHeader(dir / "one.plain", "", small); },
                             "more than the limit of 8 bytes");

    const std::pair<std::string, std::string> damaged[] = {
        {"PLAIN 65800 4 x.raw", "is not a PLAIN header"},
        {"ORVEK 65800 4 x.raw\n", "is not a PLAIN header"},
        {"PLAIN 65800 4 4.5 x.raw\n", "holds '4.5' where a number belongs"},
    };
    for (const auto& [text, message] : damaged)
    {
        SCOPED_TRACE(text);
        std::ofstream(dir / "bad.plain", std::ios::trunc) << text;
        expectError<vexa::Error>([&] { plexo::describeHeader(dir / "bad.plain"); }, message);
    }
    expectError<vexa::Error>([&] { plexo::describeHeader(dir / "missing.plain"); }, "missing.plain");
    std::ofstream(dir / "x.plain", std::ios::trunc) << "PLAIN 65800 1 x.plain.raw\n";
    expectError<plexo::UnsupportedFormat>([&] { plexo::describeHeader(dir / "x.plain", "NOPE", none); }, "NOPE");
}

} // namespace
