// Writing ORVEK images: the header text, the data file layout and the names writers open.
#include "OrvekCodec.h"
#include "OrvekImageWriter.h"
#include "OrvekMultiImageWriter.h"
#include "orvek_test_support.h"

#include <plexo/Plugin.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace orvektest;

namespace {

// Builds the calibration and image info shared by several header tests, with only the unit
// varying. Directions are left unset, so the identity matrix in the expected header comes from the
// property's own default. The value range 0 to 4095 is what 12 bits can hold, since 2^12 - 1 =
// 4095.
std::shared_ptr<vexa::ImageProperties> sampleProperties(const std::string& unit)
{
    vexa::SpatialCalibrationProperty calibration;
    calibration.setOrigin({1, 2, 3});
    calibration.setSpacing({0.5, 0.5, 2});
    calibration.setUnit(unit);
    vexa::ImageInfoProperty info(vexa::ImageType::VOLUME, vexa::ImageInterpretation::GRAYSCALE, false, 12,
                                 vexa::Vector2d{0, 4095});
    return std::make_shared<vexa::ImageProperties>(calibration, info);
}

} // namespace

TEST(OrvekImageWriter, HeaderTextIsExactlyTheStoredForm)
{
    auto storage = vexa::MemoryStorage::create();
    auto image = patternImage({3, 2}, vexa::DataTypeId::UINT16);
    image->setProperties(sampleProperties("µm"));
    auto root = std::make_shared<vexa::MetadataNode>("root");
    root->addChild(std::make_shared<vexa::MetadataNode>("name", vexa::VariantDataValueFactory::create(std::string("ça"))));
    image->setMetadata(root);

    // The writer and its stream are temporaries that are gone at the end of this statement, so the
    // checks below look at what stays in the storage after writing.
    OrvekImageWriter(image, storage->openStream("scan.orvek", caps(2))).writeAll();

    // The comparison is byte for byte, so it pins the four-space indent, the alphabetical order of
    // keys, the ".0" on whole floating-point numbers and the missing newline at the end. The root
    // node's own name does not appear; children are keyed by theirs. Any change to the JSON layout
    // must be made here too.
    const char* expected = R"({
    "data": "scan.bin",
    "dtype": 65808,
    "dtype_description": "UINT16",
    "metadata": {
        "children": {
            "name": {
                "value": "ça",
                "value_type": 262408
            }
        }
    },
    "properties": {
        "calibration": {
            "directions": [
                [
                    1.0,
                    0.0,
                    0.0
                ],
                [
                    0.0,
                    1.0,
                    0.0
                ],
                [
                    0.0,
                    0.0,
                    1.0
                ]
            ],
            "origin": [
                1.0,
                2.0,
                3.0
            ],
            "spacing": [
                0.5,
                0.5,
                2.0
            ],
            "unit": "µm"
        },
        "image_info": {
            "alpha": false,
            "axes_interpretation": 1,
            "bit_depth": 12,
            "interpretation": 1,
            "value_range": [
                0.0,
                4095.0
            ]
        }
    },
    "shape": [
        3,
        2
    ],
    "view_type": "ImageView"
})";
    EXPECT_EQ(text(storage->contents("scan.orvek")), expected);
    EXPECT_EQ(storage->contents("scan.bin"), imageBytes(*image));
    // 3 * 2 elements of two bytes make 12, so the data file is pixels alone, with no header or
    // padding of its own.
    EXPECT_EQ(storage->contents("scan.bin").size(), 12u);
}

TEST(OrvekImageWriter, MinimalHeaderAndInvalidUtf8Dropped)
{
    auto storage = vexa::MemoryStorage::create();
    // An empty shape means no dimensions at all, which the header shows as a null shape, unlike an
    // extent of zero in some dimension.
    auto image = patternImage({}, vexa::DataTypeId::UINT8);
    // The literal is split because a hex escape takes every hex digit after it: written in one
    // piece, \xffb would swallow the b. The byte 0xFF can't occur in UTF-8, so the codec must drop
    // it and keep "ab" around it.
    image->setProperties(sampleProperties("a\xff" "b"));
    OrvekImageWriter writer(image, storage->openStream("noext", caps(2)));
    writer.writeAll();
    const std::string header = text(storage->contents("noext"));
    EXPECT_NE(header.find("\"unit\": \"ab\""), std::string::npos);
    EXPECT_NE(header.find("\"shape\": null"), std::string::npos);
    EXPECT_EQ(header.find("\"data\""), std::string::npos);
    EXPECT_EQ(storage->names(), std::vector<std::string>{"noext"}); // no data file for an image without dimensions

    // With neither properties nor metadata on the image, both keys are left out of the header
    // altogether instead of being written as null.
    auto plain = patternImage({2}, vexa::DataTypeId::UINT8);
    OrvekImageWriter(plain, storage->openStream("plain.orvek", caps(2))).writeAll();
    EXPECT_EQ(text(storage->contents("plain.orvek")),
              "{\n    \"data\": \"plain.bin\",\n    \"dtype\": 65800,\n    \"dtype_description\": \"UINT8\",\n"
              "    \"shape\": [\n        2\n    ],\n    \"view_type\": \"ImageView\"\n}");
}

TEST(OrvekImageWriter, DataFileNamesBesideTheHeader)
{
    struct Case
    {
        const char* headerPath;
        // The name as the header text holds it, without any folder, so that header and data can be
        // moved together.
        const char* stored;
        // The name the writer opens in the storage: the header's folder joined with the stored
        // name. Only the last extension is replaced, so scan.v2.orvek leads to scan.v2.bin, and a
        // path without an extension just gains .bin.
        const char* opened;
    } cases[] = {
        {"scan.orvek", "scan.bin", "scan.bin"},
        {"scan", "scan.bin", "scan.bin"},
        {"out/scan.orvek", "scan.bin", "out/scan.bin"},
        {"/data/run 1/scan.v2.orvek", "scan.v2.bin", "/data/run 1/scan.v2.bin"},
        {"a/b/été.orvek", "été.bin", "a/b/été.bin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.headerPath);
        auto storage = vexa::MemoryStorage::create();
        auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
        OrvekImageWriter(image, storage->openStream(c.headerPath, caps(2))).writeAll();
        EXPECT_NE(text(storage->contents(c.headerPath)).find(std::string("\"data\": \"") + c.stored + "\""),
                  std::string::npos);
        // The header comes first although scan.bin sorts before scan.orvek: its stream is opened
        // by the test before the writer opens the data file. Comparing the whole list also shows
        // that no other file is created.
        EXPECT_EQ(storage->names(), (std::vector<std::string>{c.headerPath, c.opened}));
    }
}

TEST(OrvekMultiImageWriter, FramesOfDifferentShapesAndTypes)
{
    auto storage = vexa::MemoryStorage::create();
    auto first = patternImage({4, 3}, vexa::DataTypeId::UINT8);
    auto second = patternImage({2, 2, 2}, vexa::DataTypeId::FLOAT, 5);
    // A frame without dimensions sits among ordinary ones to show that it keeps its place in the
    // list of frames although it has no pixels to store.
    auto empty = patternImage({}, vexa::DataTypeId::UINT8);
    auto multi = vexa::MemoryMultiImageView::create({first, second, empty});
    OrvekMultiImageWriter(multi, storage->openStream("d/scan.orvek", caps(2))).writeAll();

    const auto header = nlohmann::json::parse(text(storage->contents("d/scan.orvek")));
    EXPECT_EQ(header["view_type"], "MultiImageView");
    ASSERT_EQ(header["frames"].size(), 3u);
    // Data files are named after the header's stem and the frame's index counted from 0, again
    // without the folder that the opened names below carry.
    EXPECT_EQ(header["frames"][0]["data"], "scan_frame0.bin");
    EXPECT_EQ(header["frames"][1]["data"], "scan_frame1.bin");
    // The third frame has an entry but no "data" key, and accordingly no scan_frame2.bin is in the
    // list of names below.
    EXPECT_FALSE(header["frames"][2].contains("data"));
    EXPECT_FALSE(header.contains("metadata"));
    EXPECT_EQ(storage->names(), (std::vector<std::string>{"d/scan.orvek", "d/scan_frame0.bin", "d/scan_frame1.bin"}));
    EXPECT_EQ(storage->contents("d/scan_frame1.bin"), imageBytes(*second));

    // A multi-image without frames is still valid to write. Its header has no "frames" key at all,
    // not an empty array, so a reader must accept the key being absent.
    auto none = vexa::MemoryMultiImageView::create({});
    OrvekMultiImageWriter(none, storage->openStream("none.orvek", caps(2))).writeAll();
    EXPECT_EQ(text(storage->contents("none.orvek")), "{\n    \"view_type\": \"MultiImageView\"\n}");
}

// Stripes: the data file is the dense layout whatever the stripe arithmetic.
TEST(OrvekCodec, DataFileIsTheDenseLayout)
{
    struct Case
    {
        // The extents run from the fastest dimension to the slowest: {1024, 3000} is 3000 rows of
        // 1024 elements. In the last case a plane takes 600 * 700 * 4 = 1,680,000 bytes, more than
        // 1 MiB, so stripes have to end both inside a plane and at its edge.
        vexa::VectorXu64 shape;
        vexa::DataTypeId type;
    } cases[] = {
        {{100, 100}, vexa::DataTypeId::UINT8},
        {{1024, 3000}, vexa::DataTypeId::UINT8},   // three stripes: 1024, 1024, 952 rows
        {{2000000, 2}, vexa::DataTypeId::UINT8},   // rows above 1 MiB: one row per stripe
        {{7, 5, 4}, vexa::DataTypeId::RGB_UINT8},  // planes
        {{3, 2, 2, 3}, vexa::DataTypeId::DOUBLE},  // 4-D
        {{17}, vexa::DataTypeId::INT16},           // one row
        {{0, 5}, vexa::DataTypeId::UINT8},         // empty
        {{5, 0, 3}, vexa::DataTypeId::UINT8},      // empty
        {{600, 700, 3}, vexa::DataTypeId::UINT32}, // several stripes per plane
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.shape.toString());
        auto image = patternImage(c.shape, c.type);
        auto storage = vexa::MemoryStorage::create();
        auto stream = storage->openStream("data.bin", caps(2));
        OrvekCodec::encodeImageData(image, stream);
        stream.reset();
        // For the two empty shapes both sides are empty, so this also checks that nothing at all
        // is written when one extent is zero.
        EXPECT_EQ(storage->contents("data.bin"), imageBytes(*image));
    }
}

TEST(OrvekCodec, ShapesTooLargeForMemoryAreRefusedBeforeWriting)
{
    // Claims a shape without holding any pixels, because an image this large could not be
    // allocated to test the refusal.
    class HugeImage : public vexa::ImageView
    {
    public:
        vexa::ImageCapabilitySet capabilities() const override { return {}; }
        const vexa::VectorXu64& shape() const override { return m_shape; }
        vexa::DataType dataType() const override { return vexa::DataTypeId::DOUBLE; }
        std::shared_ptr<vexa::ImageProperties> properties() const override { return nullptr; }
        std::shared_ptr<vexa::MetadataNode> metadata() const override { return nullptr; }

    private:
        // The product is 2^70 elements, which wraps to 0 in 64 bits. A size computed without an
        // overflow check would therefore take this image for an empty one and succeed instead of
        // throwing.
        vexa::VectorXu64 m_shape{1ull << 40, 1ull << 30};
    };
    auto storage = vexa::MemoryStorage::create();
    auto stream = storage->openStream("huge.bin", caps(2));
    EXPECT_THROW(OrvekCodec::encodeImageData(std::make_shared<HugeImage>(), stream), vexa::Error);
    // The stream was opened by the test, so the name exists either way; what matters is that the
    // refusal comes before the first byte is written.
    EXPECT_TRUE(storage->contents("huge.bin").empty());
}

// JSON has no NaN or infinity: a header that held one would be written with null and could not be
// read back, so the codec refuses it, naming what holds it.
TEST(OrvekCodec, NonFiniteNumbersAreRefusedNamingWhatHoldsThem)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using Change = std::function<void(vexa::SpatialCalibrationProperty&, vexa::MetadataNode&)>;
    // Each case pairs the words the error must contain with a change that spoils one place only.
    // The change gets both the calibration and the metadata root and touches just one of them, so
    // the message can't be naming some other bad number.
    const std::pair<const char*, Change> cases[] = {
        {"the origin", [&](auto& c, auto&) { c.setOrigin({nan, 0, 0}); }},
        {"the spacing", [&](auto& c, auto&) { c.setSpacing({1, inf, 1}); }},
        {"the direction", [&](auto& c, auto&) { c.setDirections(vexa::SpatialDirections({1, 0, 0}, {0, -inf, 0})); }},
        {"metadata value 'gain'",
         [&](auto&, auto& root) {
             // The first element is finite and the second is not, so a check that looked only at
             // the start of an array value would miss it.
             const float values[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
             root.addChild(std::make_shared<vexa::MetadataNode>("gain", vexa::VariantDataValueFactory::create(values, 2)));
         }},
        {"metadata value 'offset'",
         [&](auto&, auto& root) {
             root.addChild(std::make_shared<vexa::MetadataNode>("offset", vexa::VariantDataValueFactory::create(-inf)));
         }},
    };
    for (const auto& [named, change] : cases)
    {
        SCOPED_TRACE(named);
        auto image = vexa::MemoryImageView::create({4, 3}, vexa::DataTypeId::UINT8);
        // Calibration and metadata are made anew for each case; reusing them would carry the bad
        // number of one case into the next and the wrong holder could be named.
        vexa::SpatialCalibrationProperty calibration;
        auto metadata = std::make_shared<vexa::MetadataNode>("");
        change(calibration, *metadata);
        image->setProperties(std::make_shared<vexa::ImageProperties>(calibration, vexa::ImageInfoProperty()));
        image->setMetadata(metadata);
        // Only the header is encoded. The data name is just text to store in it, and no stream or
        // storage is involved in the refusal.
        const std::string message = errorOf([&] { OrvekCodec::encodeImageHeader(image, "x.bin"); });
        EXPECT_NE(message.find(named), std::string::npos) << message;
        EXPECT_NE(message.find("finite numbers only"), std::string::npos) << message;
    }
}

TEST(OrvekWriters, ConstructionErrors)
{
    auto storage = vexa::MemoryStorage::create();
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    auto multi = vexa::MemoryMultiImageView::create({image});
    // The file has to exist before it can be opened for reading only, hence the empty entry put
    // here first.
    storage->put("ro.orvek", {});
    auto readOnly = storage->openStream("ro.orvek", caps(1));
    auto writable = storage->openStream("w.orvek", caps(2));

    struct Case
    {
        const char* name;
        // Held as a callable so that the construction happens inside the try block below and not
        // while the table is being built.
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"image writer, multi view", [&] { OrvekImageWriter(multi, writable); }, "Input view must be an ImageView"},
        {"image writer, null view", [&] { OrvekImageWriter(nullptr, writable); }, "Input view must be an ImageView"},
        {"image writer, read-only", [&] { OrvekImageWriter(image, readOnly); },
         "output stream must support WRITE capability"},
        {"image writer, null stream", [&] { OrvekImageWriter(image, nullptr); },
         "output stream must support WRITE capability"},
        {"multi writer, image view", [&] { OrvekMultiImageWriter(image, writable); },
         "Input view must be a MultiImageView"},
        {"multi writer, null stream", [&] { OrvekMultiImageWriter(multi, nullptr); },
         "output storage does not have writing capabilities"},
        {"image writer option", [&] { OrvekImageWriter(image, writable).setOption("", nullptr); },
         "impossible to set options"},
        {"multi writer option", [&] { OrvekMultiImageWriter(multi, writable).setOption("k", nullptr); },
         "impossible to set options"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            c.call();
            // Reached only when the call returned normally. Without it, a case that stopped
            // throwing would pass unnoticed, since the message check sits in the handler.
            ADD_FAILURE() << "no error";
        }
        catch (const vexa::Error& e)
        {
            // The whole message is compared, not a part of it, so rewording an error in a writer
            // means changing its row in the table.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The loop catches everything as vexa::Error; here the more specific types are checked, as
    // callers may tell them apart. A null stream is an unsupported format to the multi-image
    // writer, while a wrong kind of view is an invalid argument to the image writer.
    EXPECT_THROW(OrvekMultiImageWriter(multi, nullptr), plexo::UnsupportedFormat);
    EXPECT_THROW(OrvekImageWriter(multi, writable), vexa::InvalidArgument);
    // The two writers differ here: the image writer refuses a read-only stream at construction, as
    // the table shows, and this one takes it.
    EXPECT_NO_THROW(OrvekMultiImageWriter(multi, readOnly)); // only a null stream is refused
    EXPECT_EQ(OrvekImageWriter(image, writable).name(), "OrvekPlugin");
    EXPECT_EQ(OrvekMultiImageWriter(multi, writable).version(), "3.0.0");
}

namespace {

// A view without memory of its own: records the regions the codec asks for.
class RecordingView : public PixelsOnlyView
{
public:
    using PixelsOnlyView::PixelsOnlyView;
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        // Recorded before the read is passed on, in the order of the calls, so the list can be
        // compared directly with the expected stripes.
        regions.push_back(region.toString());
        PixelsOnlyView::readRegion(region, destination);
    }
    std::vector<std::string> regions;
};

// Counts flushes of a stream over a memory stream.
class CountingStream : public vexa::StreamAccess
{
public:
    explicit CountingStream(std::shared_ptr<vexa::StreamAccess> s) : m_s(std::move(s)) {}
    std::shared_ptr<vexa::DataStorage> storage() const override { return m_s->storage(); }
    std::string path() const override { return m_s->path(); }
    vexa::StreamAccessCapabilitySet capabilities() const override { return m_s->capabilities(); }
    size_t read(size_t n, void* d) override { return m_s->read(n, d); }
    size_t write(size_t n, const void* s) override
    {
        // Counts calls, not bytes. This tells one large write from many small ones that would
        // leave the same file behind.
        ++writes;
        return m_s->write(n, s);
    }
    void flush() override
    {
        ++flushes;
        m_s->flush();
    }
    int64_t tell() override { return m_s->tell(); }
    void seek(int64_t o, vexa::SeekOrigin r) override { m_s->seek(o, r); }
    int writes = 0;
    int flushes = 0;

private:
    std::shared_ptr<vexa::StreamAccess> m_s;
};

} // namespace

// The stripes a view is read in, and the flushes of the data stream.
TEST(OrvekCodec, StripeArithmetic)
{
    struct Case
    {
        vexa::VectorXu64 shape;
        vexa::DataTypeId type;
        // Its length is also the expected number of writes, because each region read is written
        // with one call.
        std::vector<std::string> regions;
        // A 2-D image is flushed once however many stripes it has, while the 3-D case with four
        // planes gives 4 + 1 = 5. An image with no elements is still flushed once.
        int flushes;
    } cases[] = {
        {{100, 100}, vexa::DataTypeId::UINT8, {"{origin: [0, 0], size: [100, 100]}"}, 1},
        {{1024, 3000},
         vexa::DataTypeId::UINT8,
         {"{origin: [0, 0], size: [1024, 1024]}", "{origin: [0, 1024], size: [1024, 1024]}",
          "{origin: [0, 2048], size: [1024, 952]}"},
         1},
        {{2000000, 2},
         vexa::DataTypeId::UINT8,
         {"{origin: [0, 0], size: [2000000, 1]}", "{origin: [0, 1], size: [2000000, 1]}"},
         1},
        {{3, 2, 4},
         vexa::DataTypeId::UINT16,
         {"{origin: [0, 0, 0], size: [3, 2, 1]}", "{origin: [0, 0, 1], size: [3, 2, 1]}",
          "{origin: [0, 0, 2], size: [3, 2, 1]}", "{origin: [0, 0, 3], size: [3, 2, 1]}"},
         5},
        {{5}, vexa::DataTypeId::UINT8, {"{origin: [0], size: [5]}"}, 1},
        {{2, 2, 0}, vexa::DataTypeId::UINT8, {}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.shape.toString());
        auto source = patternImage(c.shape, c.type);
        // Wraps the same pixels but hides their memory, so the codec has to fetch them through
        // readRegion. The source itself is encoded further down to take the direct way, and both
        // files must come out equal.
        auto view = std::make_shared<RecordingView>(source);
        auto storage = vexa::MemoryStorage::create();
        auto stream = std::make_shared<CountingStream>(storage->openStream("d.bin", caps(2)));
        OrvekCodec::encodeImageData(view, stream);
        EXPECT_EQ(view->regions, c.regions);
        EXPECT_EQ(stream->writes, static_cast<int>(c.regions.size()));
        EXPECT_EQ(stream->flushes, c.flushes);
        EXPECT_EQ(storage->contents("d.bin"), imageBytes(*source));

        // A view whose memory is the data file is written with one call, flushed alike.
        auto direct = std::make_shared<CountingStream>(storage->openStream("m.bin", caps(2)));
        OrvekCodec::encodeImageData(source, direct);
        // With the memory at hand the stripes are not needed, so even the three-stripe image takes
        // a single write. An image with no elements takes none.
        EXPECT_EQ(direct->writes, c.regions.empty() ? 0 : 1);
        EXPECT_EQ(direct->flushes, c.flushes);
        EXPECT_EQ(storage->contents("m.bin"), storage->contents("d.bin"));

        // Stripe by stripe from that memory when the stripes are asked for one plane at a time.
        if (c.shape.size() == 3 && c.shape[2] > 0)
        {
            auto planes = std::make_shared<CountingStream>(storage->openStream("p.bin", caps(2)));
            std::vector<uint8_t> unused;
            auto origin = vexa::VectorXu64::createUniform(3, 0);
            // The planes go out in ascending order because the stream is written from front to
            // back with no seek in between; another order would give a file that differs from
            // d.bin.
            for (uint64_t z = 0; z < c.shape[2]; ++z)
            {
                origin[2] = z;
                OrvekCodec::writeStripes(source, unused, planes, 1, origin, 1);
            }
            // With these arguments each row is a write of its own: {3, 2, 4} gives 2 * 4 = 8
            // writes of 3 * 2 = 6 bytes, the same 48 bytes as before.
            EXPECT_EQ(planes->writes, static_cast<int>(c.shape[1] * c.shape[2]));
            EXPECT_EQ(storage->contents("p.bin"), storage->contents("d.bin"));
        }
    }
}

TEST(OrvekCodec, ElementSizesFollowBitsTimesComponents)
{
    struct Case
    {
        // The raw type code. Its lowest byte is the bits of a component and the next one the
        // number of components: 0x10308 is 3 * 8 = 24 bits, so 3 bytes, and 0x1010C is 12 bits,
        // rounded up to 2. The size is never below one byte, even for 0 bits in 0x10100.
        uint64_t type;
        size_t bytes;
    } cases[] = {{0x10101, 1}, {0x10100, 1}, {0x1010C, 2}, {0x10308, 3}, {0x10410, 8}, {0x30220, 8}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        auto image = patternImage({3, 2}, vexa::DataType(c.type));
        auto storage = vexa::MemoryStorage::create();
        // Going through RecordingView makes the codec size its own reads from the type, instead of
        // handing over the source's memory as it is.
        OrvekImageWriter(std::make_shared<RecordingView>(image), storage->openStream("e.orvek", caps(2))).writeAll();
        EXPECT_EQ(storage->contents("e.bin").size(), 6 * c.bytes);
    }
}

TEST(OrvekImageWriter, UnitOnlyWhenNotEmptyAndHeaderNamedLikeItsData)
{
    auto storage = vexa::MemoryStorage::create();
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    // An empty unit leaves the key out of the header, so a reader sees no unit at all and not an
    // empty string.
    image->setProperties(sampleProperties(""));
    OrvekImageWriter(image, storage->openStream("u.orvek", caps(2))).writeAll();
    EXPECT_EQ(text(storage->contents("u.orvek")).find("\"unit\""), std::string::npos);

    // Replacing .bin with .bin gives the data file the header's own path, and one would overwrite
    // the other. Construction still succeeds; the steps refuse.
    OrvekImageWriter clash(image, storage->openStream("out/scan.bin", caps(2)));
    EXPECT_THROW(clash.writeInit(), vexa::Error);
    // Called although writeInit has just failed: the refusal must hold for this step by itself,
    // not depend on the earlier one having been run.
    EXPECT_THROW(clash.writeData(), vexa::Error);
}

TEST(OrvekMultiImageWriter, ManyFramesAndMetadataWithoutFrames)
{
    auto storage = vexa::MemoryStorage::create();
    std::vector<std::shared_ptr<vexa::ImageView>> frames;
    // Eleven frames are the fewest that reach a two-digit index, which shows that the numbers in
    // the names are not padded: s_frame10.bin.
    for (int i = 0; i < 11; ++i)
        frames.push_back(patternImage({2}, vexa::DataTypeId::UINT8, i));
    OrvekMultiImageWriter(vexa::MemoryMultiImageView::create(frames), storage->openStream("s.orvek", caps(2))).writeAll();
    EXPECT_EQ(storage->contents("s_frame10.bin"), imageBytes(*frames[10]));

    auto none = vexa::MemoryMultiImageView::create({});
    // The root has neither value nor children. It is written as null, whereas a view with no
    // metadata set has no such key, so the two stay distinct in the file.
    none->setMetadata(std::make_shared<vexa::MetadataNode>("root"));
    OrvekMultiImageWriter(none, storage->openStream("n.orvek", caps(2))).writeAll();
    EXPECT_EQ(text(storage->contents("n.orvek")), "{\n    \"metadata\": null,\n    \"view_type\": \"MultiImageView\"\n}");
}
