// The framework with the ORVEK plug-in and the remote storage of this build: the plug-in found
// by name, its messages and multi-images through the framework's entry points, and the remote
// schemes in the framework's refusals. The framework's own tests, against the PLAIN test
// plug-in, are in tests/framework.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include "plexo_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>
#include <unistd.h>

namespace fs = std::filesystem;
using plexotest::expectError;
using plexotest::rampImage;
using plexotest::TempDir;

namespace {

// Run directly (not through ctest), the tests still find the plug-in built beside them.
const int g_pluginPathSet = setenv("PLEXO_PLUGIN_PATH", PLEXO_TEST_PLUGIN_DIR, 0);

TEST(PlexoDiscovery, FindsTheOrvekPluginAndItsFormats)
{
    ASSERT_EQ(g_pluginPathSet, 0);
    ASSERT_TRUE(fs::exists(fs::path(PLEXO_TEST_PLUGIN_DIR) / "libplexo-orvek.so")) << "libplexo-orvek.so is not built";
    ASSERT_TRUE(plexo::init());
    const auto plugins = plexo::loadedPlugins();
    EXPECT_EQ(std::count(plugins.begin(), plugins.end(), "OrvekPlugin"), 1);
    const auto formats = plexo::supportedFormats();
    EXPECT_NE(std::find(formats.begin(), formats.end(), "ORVEK"), formats.end());
    EXPECT_EQ(plexo::supportedExtensions().at("orvek"), "ORVEK");
    EXPECT_EQ(plexo::extractorPlugin("ORVEK").name(), "OrvekPlugin");
    EXPECT_EQ(plexo::writerPlugin("ORVEK").version().toString(), "3.0.0");

    const auto folders = plexo::pluginSearchPath();
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders.back(), plexo::defaultPluginFolder());

    // The plug-in of this build tells the interface number the framework expects.
    EXPECT_EQ(plexotest::interfaceOfPlugin("libplexo-orvek.so"), plexo::PLUGIN_API);
}

// The remote storage linked into this program serves http, https and s3: a write to a read-only
// one is refused with its reason, and the refusal of an unknown scheme lists them.
TEST(PlexoEntryPoints, RemoteSchemesShowInRefusals)
{
    auto image = vexa::MemoryImageView::create({2, 2}, vexa::DataTypeId::UINT8);
    const plexo::GeneralOptions none;
    const std::pair<const char*, std::function<void()>> schemes[] = {
        {"read-only", [&] { plexo::writeViewToUri(image, "http://host/scan.orvek", "ORVEK", none); }},
        {"'gs': only file:, http:, https: and s3: URIs", [&] { plexo::readImageFromUri("gs://bucket/scan.orvek", none); }},
    };
    for (const auto& [text, call] : schemes)
    {
        SCOPED_TRACE(text);
        expectError<plexo::UnsupportedFormat>(call, text);
    }
}

TEST(PlexoEntryPoints, ReadImageRefusesAMultiImage)
{
    REQUIRE_FORMAT("orvek");
    TempDir dir;
    auto frames = vexa::MemoryMultiImageView::create(
        {rampImage({3, 2}, vexa::DataTypeId::UINT8), rampImage({3, 2}, vexa::DataTypeId::UINT8)});
    plexo::writeView(frames, dir / "multi.orvek");
    expectError<vexa::Error>([&] { plexo::readImage(dir / "multi.orvek"); },
                             "'" + (dir / "multi.orvek") + "' holds a multi-image view, not an image");
    auto view = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(dir / "multi.orvek"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->frameCount(), 2u);
}

TEST(PlexoEntryPoints, PluginErrorsArriveAsOneFamilyWithTheirText)
{
    REQUIRE_FORMAT("orvek");
    TempDir dir;
    struct Case
    {
        const char* header;
        const char* text; // part of the message
    };
    // Failures of the JSON library inside the plug-in become plain vexa::Error.
    const Case cases[] = {
        {"{not json", "parse error"},
        {"", "parse error"},
        {"[1, 2]", "type_error"},
        {"{\"view_type\": 5}", "type must be string"},
        {"{\"view_type\": \"Image\"}", "Unsupported view type"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header);
        std::ofstream(dir / "bad.orvek") << c.header;
        expectError<vexa::Error>([&] { plexo::openView(dir / "bad.orvek"); }, c.text);
    }
    // The plug-in's own subclasses pass unchanged.
    expectError<plexo::UnsupportedFormat>(
        [] {
            plexo::openView(std::make_shared<plexotest::ForwardOnlyStream>("forward.orvek"), "ORVEK",
                            plexo::GeneralOptions());
        },
        "READ and SEEK");
}

// A header read on its own by its format's plug-in: the images and the data files they need,
// without opening any data file, so a missing or short data file changes nothing; a damaged
// header is an error, and a format without a header reader is refused.
TEST(PlexoHeaders, AFormatsPluginReadsAHeaderOnItsOwn)
{
    REQUIRE_FORMAT("orvek");
    TempDir dir;
    const plexo::GeneralOptions none;
    plexo::writeView(rampImage({5, 4, 3}, vexa::DataTypeId::UINT16), dir / "one.orvek");
    plexo::writeView(vexa::MemoryMultiImageView::create({rampImage({2, 3}, vexa::DataTypeId::UINT8),
                                                         rampImage({4}, vexa::DataTypeId::DOUBLE)}),
                     dir / "two.orvek");
    fs::remove(dir.path() / "one.bin");
    fs::resize_file(dir.path() / "two_frame1.bin", 1);

    const auto oneHeader = plexo::describeHeader(dir / "one.orvek");
    EXPECT_FALSE(oneHeader.multiImage);
    const auto& one = oneHeader.images;
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].label, "");
    EXPECT_EQ(one[0].shape, (vexa::VectorXu64{5, 4, 3}));
    EXPECT_EQ(one[0].dataType, vexa::DataType(vexa::DataTypeId::UINT16));
    EXPECT_TRUE(one[0].hasData);
    EXPECT_EQ(one[0].dataName, "one.bin");
    EXPECT_EQ(one[0].dataBytes, 5u * 4 * 3 * 2);

    const auto twoHeader = plexo::describeHeader("file://" + (dir / "two.orvek"), "ORVEK", none);
    EXPECT_TRUE(twoHeader.multiImage);
    const auto& two = twoHeader.images;
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].label, "frame 0");
    EXPECT_EQ(two[0].dataName, "two_frame0.bin");
    EXPECT_EQ(two[0].dataBytes, 6u);
    EXPECT_EQ(two[1].label, "frame 1");
    EXPECT_EQ(two[1].dataName, "two_frame1.bin");
    EXPECT_EQ(two[1].dataBytes, 32u);

    const std::pair<std::string, std::string> damaged[] = {
        {"{\"view_type\": \"ImageView\", \"shape\": [4]}", "has no \"dtype\" member"},
        {"{\"view_type\": \"MultiImageView\", \"frames\": 3}", "other than a list"},
        {"{\"view_type\": \"Table\"}", "Unsupported view type"},
        {"{not json", "parse error"},
    };
    for (const auto& [text, message] : damaged)
    {
        SCOPED_TRACE(text);
        std::ofstream(dir / "bad.orvek", std::ios::trunc) << text;
        expectError<vexa::Error>([&] { plexo::describeHeader(dir / "bad.orvek"); }, message);
    }
    expectError<vexa::Error>([&] { plexo::describeHeader(dir / "missing.orvek"); }, "missing.orvek");
    std::ofstream(dir / "x.orvek", std::ios::trunc) << "{}";
    expectError<plexo::UnsupportedFormat>([&] { plexo::describeHeader(dir / "x.orvek", "NOPE", none); }, "NOPE");
}

} // namespace
