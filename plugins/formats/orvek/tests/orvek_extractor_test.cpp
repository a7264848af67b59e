// Reading ORVEK headers: the single-image and multi-image views.
#include "OrvekImageExtractor.h"
#include "OrvekMultiImageExtractor.h"
#include "orvek_test_support.h"

#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <thread>

using namespace orvektest;
using nlohmann::json;

namespace {

// A storage holding "d/img.orvek" and the named data files; the stream of the header.
struct Fixture
{
    std::shared_ptr<vexa::MemoryStorage> storage = vexa::MemoryStorage::create();
    std::shared_ptr<vexa::StreamAccess> header;

    explicit Fixture(const std::string& headerPath = "d/img.orvek")
    {
        // The extractors get their header as parsed JSON, so this text is a mere filler: the
        // stream serves to give the header's path and storage.
        header = memoryStream(storage, headerPath, "{}");
    }
    // `name` is the full name in the storage: a header in "d" that says "img.bin" needs the file
    // "d/img.bin".
    void data(const std::string& name, std::vector<uint8_t> bytes) { storage->put(name, std::move(bytes)); }
};

json imageHeader(const std::string& data)
{
    // 3 x 2 elements of UINT16, two bytes each, so a matching data file holds 12 bytes.
    return json{{"view_type", "ImageView"}, {"shape", {3, 2}}, {"dtype", 65808}, {"data", data}};
}

} // namespace

TEST(OrvekImageExtractor, DecodesEverythingAndReadsRegions)
{
    Fixture f;
    // Byte k holds k + 1, so a value read back tells which offset it came from.
    std::vector<uint8_t> bytes(12);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    f.data("d/img.bin", bytes);
    json header = imageHeader("img.bin");
    // "spacing" and the third direction are left out on purpose; the checks below pin what the
    // reader puts in their place.
    header["properties"] = json::parse(R"({"calibration": {"origin": [1, 2, 3], "directions": [[0, 1, 0], [1, 0, 0]],
        "unit": "mm"}, "image_info": {"axes_interpretation": 1, "interpretation": 4, "alpha": true, "bit_depth": 16,
        "value_range": [0, 10]}})");
    // The library keeps object keys sorted, so "a" comes before "b" although the text lists it
    // second.
    header["metadata"] = json::parse(R"({"children": {"b": null, "a": {"value_type": 131392, "value": [1, 2]}}})");
    OrvekImageExtractor view(header, f.header);

    EXPECT_EQ(view.shape(), (vexa::VectorXu64{3, 2}));
    EXPECT_EQ(view.dataType(), vexa::DataType(vexa::DataTypeId::UINT16));
    EXPECT_EQ(view.capabilities().value(), 1u);
    const auto& cal = view.properties()->calibration();
    EXPECT_EQ(cal.origin(), (vexa::Vector3d{1, 2, 3}));
    EXPECT_EQ(cal.spacing(), vexa::Vector3d()); // a member left out reads as the zero vector
    // The missing third direction is the cross product of the two given: (0, 1, 0) x (1, 0, 0) =
    // (0, 0, -1).
    EXPECT_EQ(cal.directions().third(), (vexa::Vector3d{0, 0, -1}));
    EXPECT_EQ(cal.unit(), "mm");
    EXPECT_TRUE(view.properties()->imageInfo().hasAlpha());
    // The header gives the top node no name; the reader supplies this key.
    EXPECT_EQ(view.metadata()->key(), "root");
    EXPECT_EQ(view.metadata()->child(size_t(0))->key(), "a");

    std::vector<uint8_t> all(12);
    view.readRegion(vexa::RegionXu64({0, 0}, {3, 2}), all.data());
    EXPECT_EQ(all, bytes);
    // The region starts at {1, 1} and is {2, 1} in size. The first axis runs fastest, so it begins
    // at element 1 + 1 * 3 = 4, byte 8, whose value is 9, and covers two elements, or four bytes.
    std::vector<uint8_t> corner(4);
    view.readRegion(vexa::RegionXu64({1, 1}, {2, 1}), corner.data());
    EXPECT_EQ(corner, (std::vector<uint8_t>{9, 10, 11, 12}));
    EXPECT_EQ(errorOf([&] { view.extension(7); }), "Extension 7 not found");
    // The largest 64-bit id must reach the message whole, neither narrowed nor printed as a
    // negative number.
    EXPECT_EQ(errorOf([&] { view.extension(18446744073709551615ull); }), "Extension 18446744073709551615 not found");
}

TEST(OrvekImageExtractor, DataPathResolution)
{
    struct Case
    {
        const char* headerPath;
        const char* data;
        const char* opened; // name the storage is asked for, or the error
    } cases[] = {
        {"img.orvek", "img.bin", "img.bin"},
        {"d/img.orvek", "img.bin", "d/img.bin"},
        {"d/img.orvek", "/img.bin", "d/img.bin"},
        {"d/img.orvek", "d/img.bin", "d/d/img.bin"},
        {"d/img.orvek", "sub/../img.bin", "d/sub/../img.bin"},
        {"img.orvek", "/img.bin", "img.bin"},
        {"img.orvek", "/etc/passwd", "etc/passwd"},
        {"d/img.orvek", "../img.bin", "outside"},
        {"d/img.orvek", "../../etc/passwd", "outside"},
        {"d/img.orvek", "sub/../../x.bin", "outside"},
    };
    // The rows fix three rules: a leading "/" does not make the name absolute, "sub/../img.bin" is
    // accepted and passed on unsimplified, and "sub/../../x.bin" is refused because it ends one
    // level above the header's folder.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.headerPath) + " + " + c.data);
        Fixture f(c.headerPath);
        // The file exists under the expected name alone, so a name resolved differently finds
        // nothing and the constructor throws. For refused rows this entry plays no part.
        f.data(c.opened, std::vector<uint8_t>(12));
        const std::string error = errorOf([&] { OrvekImageExtractor(imageHeader(c.data), f.header); });
        if (std::string(c.opened) == "outside")
            EXPECT_NE(error.find("outside the header's folder"), std::string::npos) << error;
        else
            EXPECT_EQ(error, "no error");
    }
}

// Each header must fail in the constructor, not at a later read. In the last row 4294967296 *
// 4294967296 is 2^64, already one more than 64 bits can hold, and the size is refused although the
// header names no data file.
TEST(OrvekImageExtractor, MalformedHeaders)
{
    struct Case
    {
        const char* header;
        const char* error;
    } cases[] = {
        {"[1]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"{\"dtype\": 1}", "The ORVEK image header has no \"shape\" member: it cannot describe an image"},
        {"{\"shape\": [1]}", "The ORVEK image header has no \"dtype\" member: it cannot describe an image"},
        {"{\"shape\": [1], \"dtype\": true}", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": 3}",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {"{\"shape\": [1], \"dtype\": 1, \"data\": 3}", "[json.exception.type_error.302] type must be string, but is number"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": {\"calibration\": 1, \"image_info\": {}}}",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": {\"calibration\": {\"directions\": 1}}}",
         "[json.exception.type_error.305] cannot use operator[] with a numeric argument with number"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": {\"calibration\": {}}}",
         "[json.exception.type_error.302] type must be number, but is null"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": {\"image_info\": {\"axes_interpretation\": 0, "
         "\"interpretation\": 0, \"alpha\": 1, \"bit_depth\": 8}}}",
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"{\"shape\": [1], \"dtype\": 1, \"properties\": {\"calibration\": {\"unit\": 5}, \"image_info\": {}}}",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"{\"shape\": [1], \"dtype\": 1, \"data\": \"missing.bin\"}", "missing.bin"},
        {"{\"shape\": [4294967296, 4294967296, 2], \"dtype\": 65856}", "overflow"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.header);
        // No data file is stored, which is what makes the row naming "missing.bin" fail.
        Fixture f;
        const std::string error = errorOf([&] { OrvekImageExtractor(json::parse(c.header), f.header); });
        // Searched for as a part of the message, so a row can give just the telling words, such as
        // "overflow".
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(OrvekImageExtractor, WithoutDataOrShape)
{
    Fixture f;
    // The type is read as a number and cut to an integer, so 3.9 gives id 3.
    OrvekImageExtractor noData(json::parse(R"({"shape": [2, 2], "dtype": 3.9})"), f.header);
    EXPECT_EQ(noData.dataType().id(), 3u);
    EXPECT_EQ(noData.properties(), nullptr);
    EXPECT_EQ(noData.metadata(), nullptr);
    std::vector<uint8_t> out(4);
    // A header without "data" opens normally and describes its image; the error comes at the first
    // read.
    EXPECT_EQ(errorOf([&] { noData.readRegion(vexa::RegionXu64({0, 0}, {2, 2}), out.data()); }),
              "The image has no data: its ORVEK header names no data file");
    // A null "shape" counts as present and gives zero dimensions, unlike a missing one, which is
    // refused.
    OrvekImageExtractor noShape(json::parse(R"({"shape": null, "dtype": 65800})"), f.header);
    EXPECT_EQ(noShape.shape().size(), 0u);
}

TEST(OrvekImageExtractor, ShortDataFileIsRefusedAtOpen)
{
    Fixture f;
    f.data("d/img.bin", std::vector<uint8_t>(10, 0xAB)); // 12 bytes needed
    try
    {
        OrvekImageExtractor view(imageHeader("img.bin"), f.header);
        FAIL() << "opened a data file shorter than the header needs";
    }
    catch (const vexa::Error& e)
    {
        // The whole text is compared, so a change to its wording, the two paths, the sizes or the
        // type name must be made here too.
        EXPECT_STREQ(e.what(), "The data file 'd/img.bin' holds 10 bytes, but the header 'd/img.orvek' needs 12 bytes "
                               "(shape [3, 2], type UINT16): the data file is truncated or belongs to another header");
    }
    // Replaces the 10-byte file under the same name. Of these 14 bytes the full region reads 12,
    // and the 2 left over are ignored.
    f.data("d/img.bin", std::vector<uint8_t>(14, 0xAB)); // longer ones are accepted
    OrvekImageExtractor view(imageHeader("img.bin"), f.header);
    std::vector<uint8_t> all(12);
    view.readRegion(vexa::RegionXu64({0, 0}, {3, 2}), all.data());
    EXPECT_EQ(all, std::vector<uint8_t>(12, 0xAB));
}

TEST(OrvekImageExtractor, ConcurrentReadsSeeOneThreadsResult)
{
    Fixture f;
    std::vector<uint8_t> bytes(64 * 64 * 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13);
    f.data("d/img.bin", bytes);
    json header{{"shape", {64, 64}}, {"dtype", 65808}, {"data", "img.bin"}};
    auto view = std::make_shared<OrvekImageExtractor>(header, f.header);
    // The remainders keep each origin within 0 to 55, so an 8-wide box ends at 63 at most and fits
    // the 64 x 64 image. For i = 60 the origin is {4, 28}, as 420 leaves 28 when divided by 56.
    auto readBox = [&](uint64_t i) {
        std::vector<uint8_t> out(8 * 8 * 2);
        view->readRegion(vexa::RegionXu64({i % 56, (i * 7) % 56}, {8, 8}), out.data());
        return out;
    };
    // Filled by one thread before the others start, then only read, so it needs no lock.
    std::vector<std::vector<uint8_t>> expected;
    for (uint64_t i = 0; i < 200; ++i)
        expected.push_back(readBox(i));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Eight threads read the same 200 boxes through one shared view, each into its own buffer. The
    // captures are references to locals, so the threads must be joined before the test returns.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (uint64_t i = 0; i < 200; ++i)
                if (readBox(i) != expected[i])
                    ++mismatches;
        });
    for (auto& t : threads)
        t.join();
    // Threads only count differences; the single check waits for the joins, when the count is
    // final.
    EXPECT_EQ(mismatches, 0);
}

TEST(OrvekMultiImageExtractor, FramesAndTheirErrors)
{
    Fixture f;
    f.data("d/a.bin", std::vector<uint8_t>(6));
    // The fourth entry is a number, not an image header. The constructor counts entries without
    // decoding them, so the count is 4 and the bad entry shows up only when frame 3 is asked for.
    json header = json::parse(R"({"view_type": "MultiImageView", "metadata": {"value_type": 65800, "value": 1},
        "frames": [{"shape": [3, 2], "dtype": 65800, "data": "a.bin"}, {"shape": [5], "dtype": 65808},
                   {"shape": [1, 1, 1], "dtype": 196928}, 5]})");
    OrvekMultiImageExtractor multi(header, f.header);
    EXPECT_EQ(multi.frameCount(), 4u);
    EXPECT_EQ(multi.capabilities().value(), 0u);
    EXPECT_EQ(multi.metadata()->key(), "root");
    EXPECT_EQ(multi.frame(1)->shape(), (vexa::VectorXu64{5}));
    EXPECT_EQ(multi.frame(2)->dataType(), vexa::DataType(vexa::DataTypeId::DOUBLE));
    EXPECT_EQ(multi.frame(0)->capabilities().value(), 1u);
    // Two requests for one frame give two separate views, so nothing is cached between calls.
    EXPECT_NE(multi.frame(0), multi.frame(0));
    // Index 4 is the first one past the end.
    EXPECT_EQ(errorOf([&] { multi.frame(4); }), "[json.exception.out_of_range.401] array index 4 is out of range");
    EXPECT_EQ(errorOf([&] { multi.frame(3); }),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with number");
    EXPECT_EQ(errorOf([&] { multi.extension(0); }), "Extension 0 not found");

    struct Case
    {
        const char* header;
        uint64_t count;
        const char* frame0;
    } cases[] = {
        {R"({"view_type": "MultiImageView"})", 0, "[json.exception.type_error.304] cannot use at() with null"},
        {R"({"frames": {"a": 1}})", 0, "[json.exception.type_error.304] cannot use at() with object"},
        {R"({"frames": []})", 0, "[json.exception.out_of_range.401] array index 0 is out of range"},
    };
    // All three headers open with a count of 0, yet asking for frame 0 fails differently: a
    // missing list acts as null, an object cannot be indexed by number, and an empty array reports
    // the range.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.header);
        OrvekMultiImageExtractor view(json::parse(c.header), f.header);
        EXPECT_EQ(view.frameCount(), c.count);
        EXPECT_EQ(view.metadata(), nullptr);
        EXPECT_EQ(errorOf([&] { view.frame(0); }), c.frame0);
    }
}

TEST(OrvekImageExtractor, CalibrationReadingDefaults)
{
    Fixture f;
    OrvekImageExtractor view(json::parse(R"({"shape": [1], "dtype": 65800, "properties": {"calibration":
        {"directions": [[0, 0, 1]]}, "image_info": {"axes_interpretation": 0, "interpretation": 0, "alpha": false,
        "bit_depth": 8}}})"), f.header);
    const auto& calibration = view.properties()->calibration();
    EXPECT_EQ(calibration.directions().first(), (vexa::Vector3d{0, 0, 1}));
    // With one direction given, the second stays the zero vector.
    EXPECT_EQ(calibration.directions().second(), vexa::Vector3d());
    // A missing unit keeps the default of a freshly made property, so the test compares with one
    // and does not spell out its text.
    EXPECT_EQ(calibration.unit(), vexa::SpatialCalibrationProperty().unit());
    EXPECT_EQ(view.properties()->imageInfo().valueRange(), vexa::Vector2d());
}

TEST(ExtensionRegister, FirstExtensionOfAnIdStays)
{
    ExtensionRegister extensions;
    auto first = std::make_shared<vexa::LutExtension>();
    extensions.add(3, first);
    // The second add under id 3 neither throws nor replaces; the lookup below must return the very
    // object added first.
    extensions.add(3, std::make_shared<vexa::LutExtension>());
    EXPECT_EQ(extensions.extensionFromId(3), first);
    EXPECT_EQ(errorOf([&] { extensions.extensionFromId(4); }), "Extension 4 not found");
}
