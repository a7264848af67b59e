// The plug-in objects: identity, logger set-up and the open operations.
#include "InternalPluginLogger.h"
#include "OrvekHeaderReader.h"
#include "OrvekExtractorPlugin.h"
#include "OrvekImageWriter.h"
#include "OrvekWriterPlugin.h"
#include "orvek_test_support.h"

#include <vexa/Error.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using namespace orvektest;

namespace {

// A stream over text with chosen capabilities.
std::shared_ptr<vexa::StreamAccess> streamWith(const std::shared_ptr<vexa::MemoryStorage>& storage,
                                               const std::string& content, uint32_t capabilities)
{
    // The content goes in under one fixed name, so callers that share a storage, as the table of
    // refused inputs does, should finish with one stream before they ask for the next.
    storage->put("h.orvek", std::vector<uint8_t>(content.begin(), content.end()));
    // The real stream is opened with 5 whatever was asked for; a smaller set is only pretended
    // further down, by the wrapper.
    auto stream = storage->openStream("h.orvek", caps(5));
    // 5 is the sum of 1 for reading and 4 for seeking, and the stream was opened with just that,
    // so it needs no wrapper.
    if (capabilities == 5)
        return stream;
    // Hide capabilities behind a forwarding stream.
    class Limited : public vexa::StreamAccess
    {
    public:
        Limited(std::shared_ptr<vexa::StreamAccess> s, uint32_t c) : m_s(std::move(s)), m_c(c) {}
        std::shared_ptr<vexa::DataStorage> storage() const override { return m_s->storage(); }
        std::string path() const override { return m_s->path(); }
        // Only the reported set differs; reads and seeks are still passed on and would work. An
        // open that is refused with this stream was therefore refused for what the stream
        // declares, not because a call on it failed.
        vexa::StreamAccessCapabilitySet capabilities() const override { return vexa::StreamAccessCapabilitySet(m_c); }
        size_t read(size_t n, void* d) override { return m_s->read(n, d); }
        size_t write(size_t n, const void* s) override { return m_s->write(n, s); }
        void flush() override { m_s->flush(); }
        int64_t tell() override { return m_s->tell(); }
        void seek(int64_t o, vexa::SeekOrigin r) override { m_s->seek(o, r); }

    private:
        // Shared ownership keeps the wrapped stream alive after streamWith returns, when the
        // wrapper is its only user.
        std::shared_ptr<vexa::StreamAccess> m_s;
        uint32_t m_c;
    };
    return std::make_shared<Limited>(stream, capabilities);
}

} // namespace

TEST(OrvekPlugins, Identity)
{
    // Both objects are reached through their common base, so one set of expectations holds for
    // each of them and the two cannot drift apart in name, version or formats.
    const plexo::FormatPlugin* plugins[] = {&plexo_extractor_plugin, &plexo_writer_plugin};
    for (const plexo::FormatPlugin* plugin : plugins)
    {
        EXPECT_EQ(plugin->name(), "OrvekPlugin");
        EXPECT_EQ(plugin->version(), plexo::PluginVersion("3.0.0"));
        EXPECT_EQ(plugin->api(), 3);
        EXPECT_EQ(plugin->supportedFormats(), (std::unordered_set<std::string>{"ORVEK"}));
        // The key is the extension in lower case without a dot, the value the format name in upper
        // case. The two are not interchangeable: open refuses "orvek" as a format.
        EXPECT_EQ(plugin->extensionMap(), (std::unordered_map<std::string, std::string>{{"orvek", "ORVEK"}}));
    }
}

TEST(OrvekPluginLogger, LevelTable)
{
    // The two scales run in opposite directions: spdlog counts from trace = 0 up to off = 6, so
    // level n here matches spdlog's 6 - n. For example 1 gives critical, which is 5, and 4 gives
    // info, which is 2. A plain cast would turn "off" into "trace".
    const std::pair<int, spdlog::level::level_enum> table[] = {
        {0, spdlog::level::off},  {1, spdlog::level::critical}, {2, spdlog::level::err},   {3, spdlog::level::warn},
        {4, spdlog::level::info}, {5, spdlog::level::debug},    {6, spdlog::level::trace},
    };
    for (const auto& [level, expected] : table)
        EXPECT_EQ(InternalPluginLogger::convertLogLevel(static_cast<vexa::LogLevel>(level)), expected);
    // 7 is the first value past the table, -1 lies below it and 1000 far outside; each has to be
    // an error instead of being clamped to a neighbouring level.
    for (int bad : {7, -1, 1000})
        EXPECT_EQ(errorOf([&] { InternalPluginLogger::convertLogLevel(static_cast<vexa::LogLevel>(bad)); }),
                  "unsupported log level");
}

// One test owns the process's logger: records before set-up are dropped, a refused level
// leaves nothing behind, and the first accepted level stays.
TEST(OrvekPluginLogger, FirstInitWinsAndEarlyRecordsAreDropped)
{
    // This holds only while nothing earlier in the same process has set up the logger. Another
    // test that calls initLog with an accepted level before this one would make it stop here.
    ASSERT_EQ(InternalPluginLogger::instance(), nullptr);
    auto storage = vexa::MemoryStorage::create();
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    // The writer is built directly, without a plug-in, so nothing sets up logging on the way and
    // its log calls meet a null instance.
    EXPECT_NO_THROW(OrvekImageWriter(image, storage->openStream("early.orvek", caps(2))).writeAll());

    // The level has to be checked before the instance is stored. Otherwise this refused call would
    // count as the first one, and the INFO below would come too late.
    EXPECT_EQ(errorOf([] { plexo_extractor_plugin.initLog(static_cast<vexa::LogLevel>(7)); }), "unsupported log level");
    EXPECT_EQ(InternalPluginLogger::instance(), nullptr);
    plexo_extractor_plugin.initLog(vexa::LogLevel::INFO);
    // Both plug-ins share one logger, so this second call changes nothing: the level stays INFO
    // although TRACE would let more through. The order of these two calls decides what the next
    // checks expect.
    plexo_writer_plugin.initLog(vexa::LogLevel::TRACE);
    ASSERT_NE(InternalPluginLogger::instance(), nullptr);
    EXPECT_EQ(InternalPluginLogger::instance()->logLevel(), vexa::LogLevel::INFO);
    auto logger = InternalPluginLogger::instance()->logger();
    EXPECT_EQ(logger->name(), "OrvekPlugin");
    EXPECT_EQ(logger->level(), spdlog::level::info);

    // The capture has to start before the writers run, and the logger has to be flushed before the
    // capture is read, or records still in a buffer would be missed.
    testing::internal::CaptureStdout();
    OrvekImageWriter(image, storage->openStream("late.orvek", caps(2))).writeAll();
    // A view written from its memory in one piece still logs every plane's stripes.
    OrvekImageWriter(patternImage({2, 2, 2}, vexa::DataTypeId::UINT8), storage->openStream("cube.orvek", caps(2)))
        .writeAll();
    logger->flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Write header for late.orvek"), std::string::npos) << out;
    // A 2 x 2 image is one plane with origin [0, 0]; the 2 x 2 x 2 cube has two, which differ in
    // the last coordinate. The closing bracket matters: "[0, 0]" does not match inside "[0, 0,
    // 0]", so each text finds its own record.
    for (const char* record : {"Writing stripe 1/1 from plane with origin [0, 0]",
                               "Writing stripe 1/1 from plane with origin [0, 0, 0]",
                               "Writing stripe 1/1 from plane with origin [0, 0, 1]"})
        EXPECT_NE(out.find(record), std::string::npos) << record << " in " << out;
    EXPECT_NE(out.find("Write data for late.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("Discard properties has view has none"), std::string::npos) << out;

    // Every stripe record names the codec's stripe writer as its source function, whether the
    // stripes come from a view's memory or from its region reads; other records keep their own.
    std::ostringstream records;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(records);
    // The pattern is set on this sink alone and prints the source function, a space and the
    // message, which is the form of the texts looked up below. The logger's other sinks keep their
    // layout.
    sink->set_pattern("%! %v");
    logger->sinks().push_back(sink);
    OrvekImageWriter(patternImage({2, 2, 2}, vexa::DataTypeId::UINT8), storage->openStream("memory.orvek", caps(2)))
        .writeAll();
    // The record with the two-coordinate origin [0, 0] can only come from this write, because the
    // cube written just before has three coordinates in each origin.
    OrvekImageWriter(std::make_shared<PixelsOnlyView>(patternImage({3, 2}, vexa::DataTypeId::UINT8)),
                     storage->openStream("read.orvek", caps(2)))
        .writeAll();
    // The sink refers to the local string stream while the logger outlives this test, so it has to
    // be taken off before the stream is destroyed. It was added last, hence pop_back removes the
    // right one.
    logger->sinks().pop_back();
    for (const char* record : {"writeStripes Writing stripe 1/1 from plane with origin [0, 0, 0]\n",
                               "writeStripes Writing stripe 1/1 from plane with origin [0, 0, 1]\n",
                               "writeStripes Writing stripe 1/1 from plane with origin [0, 0]\n",
                               "encodeImageHeader Discard properties has view has none\n"})
        EXPECT_NE(records.str().find(record), std::string::npos) << record << " in " << records.str();

    // A second capture covers views that hold nothing: an image without dimensions and a
    // multi-image without frames. Both writes have to finish normally and only log what they left
    // out.
    testing::internal::CaptureStdout();
    OrvekImageWriter(patternImage({}, vexa::DataTypeId::UINT8), storage->openStream("empty.orvek", caps(2))).writeAll();
    plexo_writer_plugin.open(vexa::MemoryMultiImageView::create({}), storage->openStream("m.orvek", caps(2)), "ORVEK", {})
        ->writeAll();
    logger->flush();
    const std::string more = testing::internal::GetCapturedStdout();
    EXPECT_NE(more.find("[info] [OrvekCodec.cpp:"), std::string::npos) << more;
    EXPECT_NE(more.find("Discard image data has view has none"), std::string::npos) << more;
    EXPECT_NE(more.find("Discard metadata has view has none"), std::string::npos) << more;
    EXPECT_NE(more.find("[warning] [OrvekImageWriter.cpp:"), std::string::npos) << more;
    // The bracket in front ties the message to the end of the source tag, so "no data" inside some
    // longer message would not be enough.
    EXPECT_NE(more.find("] no data"), std::string::npos) << more;
    EXPECT_NE(more.find("Discard metadata as view has none"), std::string::npos) << more;
}

TEST(OrvekExtractorPluginOpen, RefusedInputs)
{
    auto storage = vexa::MemoryStorage::create();
    const plexo::OptionMap options;
    struct Case
    {
        const char* name;
        std::string content;
        uint32_t capabilities;
        std::string format;
        // A fragment that the message has to contain, not the whole of it, because the JSON
        // library adds details such as the position of the error.
        const char* error;
    } cases[] = {
        {"no seek", "{}", 1, "ORVEK", "input does not support the READ and SEEK capabilities"},
        {"no seek, bad format", "{}", 3, "TIFF", "input does not support the READ and SEEK capabilities"},
        {"lower-case format", "{}", 5, "orvek", "Format orvek not supported by the plugin OrvekPlugin"},
        {"empty", "", 5, "ORVEK", "[json.exception.parse_error.101]"},
        {"null document", "null", 5, "ORVEK", "[json.exception.type_error.302] type must be string, but is null"},
        {"array document", "[]", 5, "ORVEK",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"trailing bytes", "{\"view_type\": \"ImageView\"} x", 5, "ORVEK", "[json.exception.parse_error.101]"},
        {"comment", "/* c */ {}", 5, "ORVEK", "[json.exception.parse_error.101]"},
        {"unknown view type", "{\"view_type\": \"Image\"}", 5, "ORVEK", "Unsupported view type"},
        {"view type not text", "{\"view_type\": 1}", 5, "ORVEK",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 5, "ORVEK", "nested deeper than"},
        {"byte-order mark and white space", "\xEF\xBB\xBF \n {\"view_type\": \"x\"} \n", 5, "ORVEK",
         "Unsupported view type"},
    };
    // The table also fixes the order of the checks. Missing capabilities are reported even when
    // the format is wrong too, and the case with the byte-order mark expects the view type error,
    // which shows that the mark and the white space got past the parser.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string error =
            errorOf([&] { plexo_extractor_plugin.open(streamWith(storage, c.content, c.capabilities), c.format, options); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The loop compares texts only; this checks the type as well. The format name is right here,
    // so UnsupportedFormat also stands for a stream that cannot seek.
    EXPECT_THROW(plexo_extractor_plugin.open(streamWith(storage, "{}", 1), "ORVEK", options), plexo::UnsupportedFormat);
}

TEST(OrvekPluginOpen, WriteThenReadThroughBothPlugins)
{
    auto storage = vexa::MemoryStorage::create();
    const plexo::OptionMap options;
    auto image = patternImage({5, 4, 3}, vexa::DataTypeId::INT16);
    // Only the header's stream is handed over. The pixels go to a second object, "v.bin", in the
    // same storage, and the extractor has to find it again from the header.
    auto writer = plexo_writer_plugin.open(image, storage->openStream("v.orvek", caps(2)), "ORVEK", options);
    writer->writeAll();
    auto view = plexo_extractor_plugin.open(storage->openStream("v.orvek", caps(5)), "ORVEK", options);
    auto readBack = std::dynamic_pointer_cast<vexa::ImageView>(view);
    // The extractor returns a plain view, so the cast is checked with ASSERT before the pointer is
    // dereferenced.
    ASSERT_NE(readBack, nullptr);
    EXPECT_EQ(imageBytes(*readBack), imageBytes(*image));

    auto multi = vexa::MemoryMultiImageView::create({image, patternImage({2}, vexa::DataTypeId::UINT8)});
    plexo_writer_plugin.open(multi, storage->openStream("m.orvek", caps(2)), "ORVEK", options)->writeAll();
    // The extractor also opens from random access, where READ alone is enough; the demand for SEEK
    // applies to streams.
    auto access = storage->openRandomAccess("m.orvek", vexa::RandomAccessCapabilitySet(vexa::RandomAccessCapability::READ));
    auto multiBack = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo_extractor_plugin.open(access, "ORVEK", options));
    ASSERT_NE(multiBack, nullptr);
    EXPECT_EQ(imageBytes(*multiBack->frame(0)), imageBytes(*image));
    // The frames differ in element type and number of dimensions, so nothing from frame 0 may be
    // carried over to frame 1.
    EXPECT_EQ(multiBack->frame(1)->shape(), (vexa::VectorXu64{2}));
}

TEST(OrvekWriterPluginOpen, RefusedRequestsLeaveExistingFilesAlone)
{
    const plexo::OptionMap options;
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    // A view that is neither an image nor a multi-image, which leaves the writer plug-in nothing
    // it can write.
    class OtherView : public vexa::View
    {
    };
    auto other = std::make_shared<OtherView>();
    auto storage = vexa::MemoryStorage::create();
    auto stream = storage->openStream("x.orvek", caps(2));
    // Format and view are both wrong here, and the format is the one reported; with a good format,
    // the next call gets as far as the view.
    EXPECT_EQ(errorOf([&] { plexo_writer_plugin.open(other, stream, "TIFF", options); }),
              "Format TIFF not supported by the plugin OrvekPlugin");
    EXPECT_EQ(errorOf([&] { plexo_writer_plugin.open(other, stream, "ORVEK", options); }), "Unsupported view type");

    const std::string path = testing::TempDir() + "orvek_keep.orvek";
    { auto keep = vexa::StreamAccessFactory::openFileWrite(path); keep->write(4, "keep"); }
    // Opened by path, the request has to be refused before the file is opened for writing, since
    // that would already cut the old content.
    EXPECT_THROW(plexo_writer_plugin.open(image, path, "TIFF", options), plexo::UnsupportedFormat);
    EXPECT_THROW(plexo_writer_plugin.open(other, path, "ORVEK", options), vexa::Error);
    auto kept = vexa::StreamAccessFactory::openFileRead(path);
    char back[8] = {};
    // Eight bytes are asked for and four must come back, so the file has neither shrunk nor grown.
    // The zeroed buffer supplies the terminator for the string comparison.
    EXPECT_EQ(kept->read(8, back), 4u);
    EXPECT_STREQ(back, "keep");
}

TEST(OrvekExtractorPluginOpen, NegativeStreamSizeIsALengthError)
{
    class NegativeSize : public vexa::StreamAccess
    {
    public:
        std::shared_ptr<vexa::DataStorage> storage() const override { return nullptr; }
        std::string path() const override { return "n.orvek"; }
        // Reading and seeking are both declared, so open gets past its capability check and on to
        // the size.
        vexa::StreamAccessCapabilitySet capabilities() const override { return vexa::StreamAccessCapabilitySet(5); }
        size_t read(size_t, void*) override { return 0; }
        size_t write(size_t, const void*) override { return 0; }
        void flush() override {}
        // The position is -1 wherever the stream was told to seek, so a size worked out from it is
        // negative. This has to surface as std::length_error, not as a parse error for empty
        // content.
        int64_t tell() override { return -1; }
        void seek(int64_t, vexa::SeekOrigin) override {}
    };
    EXPECT_THROW(plexo_extractor_plugin.open(std::make_shared<NegativeSize>(), "ORVEK", {}), std::length_error);
}

// The header reader gives an image's calibration and metadata as the reader gives them, and
// still names the data files of a header whose calibration or metadata the reader refuses.
TEST(OrvekHeaderReader, GivesWhatTheReaderGivesAndNamesDataFilesOfDamagedHeaders)
{
    const std::string calibration =
        R"("properties": {"calibration": {"origin": [1, 2, 3], "spacing": [0.5, 2, 4], "unit": "um",
           "directions": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]},
           "image_info": {"axes_interpretation": 0, "interpretation": 0, "alpha": false, "bit_depth": 0,
           "value_range": [0, 0]}})";
    const std::string metadata = R"("metadata": {"children": {"note": {}}})";
    // The opening brace and the trailing comma are left for the cases to complete: each adds its
    // own members and the closing brace.
    const std::string image = R"({"view_type": "ImageView", "shape": [3, 2], "dtype": 65808, "data": "d.bin", )";
    struct Case
    {
        const char* name;
        std::string header;
        // Whether each part is expected to come back. The two are independent: a damaged
        // calibration must not cost the metadata, nor the other way round.
        bool properties, metadata;
        const char* unreadable; // "" when the reader reads it all
    };
    // The last case looks for "; metadata:" with its separator, which shows that the second
    // problem is appended to the first instead of replacing it.
    const Case cases[] = {
        {"whole", image + calibration + ", " + metadata + "}", true, true, ""},
        {"bare", image + R"("extra": 1})", false, false, ""},
        {"bad calibration", image + R"("properties": {"calibration": {"spacing": "wide"}}, )" + metadata + "}", false,
         true, "properties: [json.exception.type_error"},
        {"bad metadata", image + calibration + R"(, "metadata": {"children": 5}})", true, false,
         "metadata: [json.exception.invalid_iterator"},
        {"both bad", image + R"("properties": {"calibration": {"spacing": "wide"}}, "metadata": {"children": 5}})",
         false, false, "; metadata: [json.exception.invalid_iterator"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto storage = vexa::MemoryStorage::create();
        // The data lies in the header's folder "d", while the header says just "d.bin": the name
        // is resolved beside the header but reported below as the header spells it.
        storage->put("d/d.bin", std::vector<uint8_t>(12, 7));
        const auto described = plexo_header_reader_v2.describe(memoryStream(storage, "d/h.orvek", c.header), "ORVEK", {});
        EXPECT_FALSE(described.multiImage);
        ASSERT_EQ(described.images.size(), 1u);
        const plexo::HeaderImage& got = described.images[0];
        EXPECT_EQ(got.dataName, "d.bin");
        EXPECT_EQ(got.dataBytes, 12u);
        // A part that is absent and a part that cannot be read both give a null pointer; only the
        // unreadable text tells them apart.
        EXPECT_EQ(got.properties != nullptr, c.properties);
        EXPECT_EQ(got.metadata != nullptr, c.metadata);
        if (*c.unreadable)
        {
            EXPECT_NE(got.unreadable.find(c.unreadable), std::string::npos) << got.unreadable;
            // There is nothing to compare for a damaged header, since the extractor would refuse
            // it, so the case ends here.
            continue;
        }
        EXPECT_EQ(got.unreadable, "");
        auto view = plexo_extractor_plugin.open(memoryStream(storage, "d/h.orvek", c.header), "ORVEK", {});
        auto read = std::dynamic_pointer_cast<vexa::ImageView>(view);
        ASSERT_TRUE(read);
        if (c.properties)
        {
            EXPECT_TRUE(*got.properties == *read->properties());
        }
        if (c.metadata)
        {
            ASSERT_EQ(got.metadata->childCount(), 1u);
            EXPECT_EQ(got.metadata->child(0)->key(), read->metadata()->child(0)->key());
        }
    }

    auto storage = vexa::MemoryStorage::create();
    const auto multi = plexo_header_reader_v2.describe(
        streamWith(storage, R"({"view_type": "MultiImageView", "frames": [], )" + metadata + "}", 5), "ORVEK", {});
    // The flag comes from the view type, not from the number of images: a header with no frames is
    // still a multi-image, and its own metadata is still given.
    EXPECT_TRUE(multi.multiImage);
    EXPECT_TRUE(multi.images.empty());
    ASSERT_TRUE(multi.metadata);
    EXPECT_EQ(multi.metadata->child(0)->key(), "note");
}
