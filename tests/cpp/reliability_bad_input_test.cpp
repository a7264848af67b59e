// Hostile and broken ORVEK inputs, opened through the framework: each gives a clear error or,
// where the format allows the input, exactly the pixels the data file holds. Nothing crashes,
// nothing allocates in proportion to what a header merely claims.
#include "JsonConvert.h"
#include "orvek_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

using namespace orvektest;

namespace {

// Broken headers are built as raw JSON text by small string helpers, put into a memory storage
// together with an optional data file h.bin, and opened through plexo::openView by the fixture's
// open(). The table test checks at which step an error arises and what it says, or which pixels
// come back. Further tests cover data names on disk, a very long frame list, and invalid text that
// is written and read back. The deep-metadata test needs no fixture, as it calls the JSON
// conversions directly; the others rely on SetUp to load the plug-ins first.
constexpr uint64_t kUint8 = 65800;
// Some headers below spell 65800 out in their raw text, also as 65800.7 and -65800.0, so a change
// of these numbers has to be made there too.
constexpr uint64_t kUint16 = 65808;

// `shape` and `dtype` are pasted in as JSON text without quoting, so a caller can pass a wrong
// type such as a quoted "UINT8". `extra` has to bring its own leading comma, since it follows the
// last member directly.
std::string imageHeader(const std::string& shape, const std::string& dtype, const std::string& extra = "")
{
    // "data" has to stay the first member: its value h.bin takes the characters 9 to 13, and the
    // case with data outside the folder replaces exactly those five with ../h.bin.
    return R"({"data":"h.bin","dtype":)" + dtype + R"(,"shape":)" + shape + R"(,"view_type":"ImageView")" + extra +
           "}";
}

std::string repeat(const std::string& part, size_t count)
{
    std::string out;
    out.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += part;
    return out;
}

// A metadata tree `depth` levels deep, as a header's "metadata" member holds it.
std::string deepMetadata(size_t depth)
{
    // Depth 2 gives {"children":{"a":{"children":{"a":null}}}}. Each level opens two objects, so
    // the JSON nesting is twice `depth`: 260 levels are 520 nested objects.
    return repeat(R"({"children":{"a":)", depth) + "null" + repeat("}}", depth);
}

// With the default seed the bytes run 3, 10, 17, 24 and so on. Each depends only on its index and
// the seed, so bytes(4) is the start of bytes(10); the case of the oversized data file relies on
// that.
std::string bytes(size_t count, unsigned seed = 3)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

// An unfinished piece for imageHeader's `extra`: the text stops right before the value of
// "interpretation". The caller appends that value and "}}", which closes image_info and
// properties.
const std::string kProperties =
    R"(,"properties":{"calibration":{},"image_info":{"alpha":false,"axes_interpretation":1,"bit_depth":8,"interpretation":)";

class ReliabilityBadInput : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal assertion, so without the plug-ins the test body does not run and the cases do
        // not fail one by one with misleading messages.
        ASSERT_TRUE(initPluginsOfThisBuild()) << "no plug-in found in PLEXO_PLUGIN_PATH";
        storage = vexa::MemoryStorage::create();
    }

    // Puts the header (and the data file when given) into the storage and opens the header.
    std::shared_ptr<vexa::View> open(const std::string& header, const std::optional<std::string>& data)
    {
        // The data file has to be there before the header is opened, because opening already
        // compares its size with the shape. An unset `data` leaves h.bin absent, while an empty
        // string stores a file of 0 bytes; the two give different errors.
        if (data)
            storage->put("h.bin", std::vector<uint8_t>(data->begin(), data->end()));
        return plexo::openView(memoryStream(storage, "h.orvek", header), "ORVEK", plexo::GeneralOptions());
    }

    std::shared_ptr<vexa::MemoryStorage> storage;
};

// The step at which an error arises is part of the expectation: a case marked ReadFails does not
// pass when the same text already comes from opening.
enum class Outcome
{
    OpenFails, // the framework's open raises vexa::Error
    ReadFails, // the view opens; reading the region raises vexa::Error
    Reads,     // the view opens; the region holds `pixels`
};

struct BadInput
{
    const char* name;
    std::string header;
    std::optional<std::string> data; // the data file h.bin, absent when not set
    Outcome outcome;
    std::string expected; // a part of the error message, or the pixels read
    // The region read: the whole image when not set.
    std::optional<vexa::RegionXu64> region = std::nullopt;
};

// The region starts at 0 in each dimension and takes the image's own shape, so an extent of 0
// gives a region without elements and an empty pixel string.
vexa::RegionXu64 wholeImage(const vexa::ImageView& image)
{
    return vexa::RegionXu64(vexa::VectorXu64(image.shape().size(), 0), image.shape());
}

} // namespace

TEST_F(ReliabilityBadInput, Table)
{
    const std::string u8 = std::to_string(kUint8);
    // Two bytes per element matter here: 9223372036854775808 elements are 2^63 and fit in 64 bits,
    // but their byte size is 2^64 and does not. A [4,4] image needs 32 bytes.
    const std::string u16 = std::to_string(kUint16);
    // A correct header for 4 bytes of pixels. Cases cut it in half, put bytes before or after it,
    // or pair it with a missing, empty or too long data file, so that the change alone causes the
    // outcome.
    const std::string valid = imageHeader("[2,2]", u8);
    const std::string deep = deepMetadata(100000);
    // Serves twice, as the shape of an image and as the entire header, so the depth limit is tried
    // both inside a member and at the top level.
    const std::string nested = repeat("[", 100000) + repeat("]", 100000);
    // The messages tell overflow from shortage. 4294967296 squared is already 2^64, and -1 wraps
    // to 18446744073709551615, which no longer fits once doubled. 1e30 saturates to that same
    // number, which does fit with one-byte elements, so the refusal comes from the comparison with
    // the 8 bytes in h.bin. [1099511627776,2] fits as well, as 2199023255552 bytes. Fractions are
    // cut: [2.9,2.2] is a 2 by 2 image.
    const std::vector<BadInput> cases = {
        // Headers that are no JSON object, or no JSON at all.
        {"empty header", "", std::nullopt, Outcome::OpenFails, "unexpected end of input"},
        {"white space only", " \n\t ", std::nullopt, Outcome::OpenFails, "parse error"},
        {"truncated header", valid.substr(0, valid.size() / 2), std::nullopt, Outcome::OpenFails, "parse error"},
        {"bytes after the header", valid + "x", std::nullopt, Outcome::OpenFails, "parse error"},
        {"comment in the header", "/* c */" + valid, std::nullopt, Outcome::OpenFails, "parse error"},
        {"header is an array", "[1,2]", std::nullopt, Outcome::OpenFails, "with array"},
        {"header is a string", R"("ImageView")", std::nullopt, Outcome::OpenFails, "with string"},
        {"header is a number", "42", std::nullopt, Outcome::OpenFails, "with number"},
        {"header is a boolean", "true", std::nullopt, Outcome::OpenFails, "with boolean"},
        {"header is null", "null", std::nullopt, Outcome::OpenFails, "type must be string, but is null"},
        {"unknown view type", R"({"view_type":"Image"})", std::nullopt, Outcome::OpenFails, "Unsupported view type"},
        {"view type not a string", R"({"view_type":1})", std::nullopt, Outcome::OpenFails,
         "type must be string, but is number"},
        // Invalid UTF-8, inside and outside strings.
        {"invalid UTF-8 in a string", "{\"view_type\":\"Image\xff\xfeView\"}", std::nullopt, Outcome::OpenFails,
         "ill-formed UTF-8"},
        {"invalid UTF-8 in a key", imageHeader("[2,2]", u8, ",\"\xc3\x28\":1"), bytes(4), Outcome::OpenFails,
         "ill-formed UTF-8"},
        {"invalid UTF-8 before the header", "\xff" + valid, bytes(4), Outcome::OpenFails, "parse error"},
        {"overlong UTF-8 encoding", "{\"view_type\":\"\xc0\xaf\"}", std::nullopt, Outcome::OpenFails,
         "ill-formed UTF-8"},
        // Missing and mistyped members.
        {"no shape", R"({"dtype":65800,"view_type":"ImageView"})", std::nullopt, Outcome::OpenFails,
         "no \"shape\" member"},
        {"no dtype", R"({"shape":[2],"view_type":"ImageView"})", std::nullopt, Outcome::OpenFails,
         "no \"dtype\" member"},
        {"dtype a string", imageHeader("[2]", R"("UINT8")"), bytes(2), Outcome::OpenFails,
         "type must be number, but is string"},
        {"shape a string", imageHeader(R"("2x2")", u8), bytes(4), Outcome::OpenFails, "with string"},
        {"shape of strings", imageHeader(R"(["2","2"])", u8), bytes(4), Outcome::OpenFails,
         "type must be number, but is string"},
        {"data a number", R"({"data":7,"dtype":65800,"shape":[2],"view_type":"ImageView"})", std::nullopt,
         Outcome::OpenFails, "type must be string, but is number"},
        {"properties not an object", imageHeader("[2]", u8, R"(,"properties":[1])"), bytes(2), Outcome::OpenFails,
         "with array"},
        // Shapes whose byte size does not fit in 64 bits, and numbers beyond their types.
        {"element count overflows", imageHeader("[4294967296,4294967296,2]", u8), bytes(8), Outcome::OpenFails,
         "overflows 64 bits"},
        {"byte size overflows", imageHeader("[9223372036854775808]", u16), bytes(8), Outcome::OpenFails,
         "overflows 64 bits"},
        {"negative extent wraps past 64 bits", imageHeader("[-1,2]", u8), bytes(8), Outcome::OpenFails,
         "overflows 64 bits"},
        // Floating numbers beyond their types saturate; the size check then refuses shapes that no
        // data file backs.
        {"enormous floating extent", imageHeader("[1e30]", u8), bytes(8), Outcome::OpenFails,
         "holds 8 bytes, but the header 'h.orvek' needs 18446744073709551615 bytes"},
        {"negative floating extent is 0", imageHeader("[-2.5e19,1]", u8), bytes(8), Outcome::Reads, std::string()},
        {"extent one past 64 bits", imageHeader("[18446744073709551616]", u8), bytes(8), Outcome::OpenFails,
         "needs 18446744073709551615 bytes"},
        {"enormous dtype", imageHeader("[2]", "1e300"), bytes(8), Outcome::OpenFails, "needs"},
        {"negative floating dtype is 0", imageHeader("[2]", "-65800.0"), bytes(8), Outcome::Reads, bytes(2)},
        {"enormous interpretation", imageHeader("[2]", u8, kProperties + "1e10}}"), bytes(2), Outcome::Reads,
         bytes(2)},
        {"enormous metadata type", imageHeader("[2]", u8, R"(,"metadata":{"value_type":1e300,"value":1})"),
         bytes(2), Outcome::OpenFails, "Impossible to decode"},
        {"enormous metadata value", imageHeader("[2]", u8, R"(,"metadata":{"value_type":131360,"value":[1,-1e300]})"),
         bytes(2), Outcome::Reads, bytes(2)},
        {"number beyond double", imageHeader("[2]", u8, R"(,"metadata":{"value_type":196928,"value":1e400})"),
         bytes(2), Outcome::OpenFails, "number overflow"},
        // Nesting beyond any real header.
        {"metadata 100,000 levels deep", imageHeader("[2]", u8, ",\"metadata\":" + deep), bytes(2),
         Outcome::OpenFails, "nested deeper than"},
        {"shape 100,000 levels deep", imageHeader(nested, u8), bytes(2), Outcome::OpenFails, "nested deeper than"},
        {"header 100,000 levels deep", nested, std::nullopt, Outcome::OpenFails, "nested deeper than"},
        {"metadata deeper than the tree limit", imageHeader("[2]", u8, ",\"metadata\":" + deepMetadata(260)),
         bytes(2), Outcome::OpenFails, "deeper than 256 levels"},
        // Data files that are missing, misplaced, empty, short or long.
        {"data file missing", valid, std::nullopt, Outcome::OpenFails, "no such buffer"},
        {"data outside the folder", imageHeader("[2]", u8, "").replace(9, 5, "../h.bin"), bytes(2),
         Outcome::OpenFails, "outside the header's folder"},
        {"empty data file", valid, std::string(), Outcome::OpenFails,
         "The data file 'h.bin' holds 0 bytes, but the header 'h.orvek' needs 4 bytes (shape [2, 2], type UINT8)"},
        {"truncated data file", imageHeader("[4,4]", u16), bytes(20), Outcome::OpenFails,
         "holds 20 bytes, but the header 'h.orvek' needs 32 bytes"},
        {"no data member", R"({"dtype":65800,"shape":[2,2],"view_type":"ImageView"})", bytes(4), Outcome::ReadFails,
         "names no data file"},
        {"largest extent, tiny file", imageHeader("[18446744073709551615]", u8), bytes(8), Outcome::OpenFails,
         "needs 18446744073709551615 bytes"},
        {"negative dtype gives huge elements", imageHeader("[3,2]", "-1"), bytes(12), Outcome::OpenFails,
         "holds 12 bytes"},
        {"oversized data file: the prefix", valid, bytes(10), Outcome::Reads, bytes(4)},
        {"fractional numbers truncate", imageHeader("[2.9,2.2]", "65800.7"), bytes(4), Outcome::Reads, bytes(4)},
        {"enormous shape over a small file", imageHeader("[1099511627776,2]", u8), bytes(8), Outcome::OpenFails,
         "needs 2199023255552 bytes"},
    };

    for (const BadInput& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without a new storage, h.bin of an earlier case would still be there and a case that
        // expects it to be missing would open.
        storage = vexa::MemoryStorage::create();
        std::shared_ptr<vexa::View> view;
        try
        {
            // Only vexa::Error counts as a refusal. An exception of another class leaves the test
            // body and fails the whole table.
            view = open(c.header, c.data);
        }
        catch (const vexa::Error& e)
        {
            EXPECT_EQ(c.outcome, Outcome::OpenFails) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            continue;
        }
        // Fatal, unlike the checks in the handler above: an input that should have been refused is
        // not read, and the cases after it do not run.
        ASSERT_NE(c.outcome, Outcome::OpenFails) << "opened without an error";
        auto image = std::dynamic_pointer_cast<vexa::ImageView>(view);
        ASSERT_TRUE(image);
        const vexa::RegionXu64 region = c.region ? *c.region : wholeImage(*image);
        // The element size comes from the opened view, not from the header's text. The dtype
        // -65800.0, for instance, has to come out as one byte per element for its two pixels to
        // equal bytes(2).
        const size_t size = static_cast<size_t>(region.elementCount() * image->dataType().elementSize());
        // Keeps the test itself from allocating a huge buffer should an enormous shape ever open.
        ASSERT_LE(size, 1u << 20) << "the test reads small regions only";
        // The filler 0x5a does not occur in the few bytes the cases expect, so a read that leaves
        // part of the buffer untouched shows up in the comparison.
        std::string pixels(size, '\x5a');
        if (c.outcome == Outcome::ReadFails)
        {
            try
            {
                image->readRegion(region, pixels.data());
                ADD_FAILURE() << "read without an error";
            }
            catch (const vexa::Error& e)
            {
                EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            }
            continue;
        }
        image->readRegion(region, pixels.data());
        EXPECT_EQ(pixels, c.expected);
    }
}

// On disk: "data" naming a folder or a file that does not exist.
TEST_F(ReliabilityBadInput, DataNamingAFolderOrAMissingFile)
{
    // Each % becomes a random hexadecimal digit, which keeps runs at the same time out of each
    // other's folder.
    const auto folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("reliability-bad-input-%%%%-%%%%");
    // Creates the test folder and, inside it, a folder that bears the name of a data file.
    boost::filesystem::create_directories(folder / "sub.bin");
    const struct
    {
        const char* data;
        const char* message;
    } cases[] = {
        {"sub.bin", "not a regular file (a folder)"},
        {"missing.bin", "No such file or directory"},
        {"", "not a regular file (a folder)"}, // the header's own folder
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.data);
        const std::string header = (folder / "img.orvek").string();
        // The stream is a temporary, so the header is flushed and closed at the end of this
        // statement, before openView reads it. Each case overwrites the header of the one before.
        std::ofstream(header) << R"({"data":")" << c.data << R"(","dtype":65800,"shape":[2],"view_type":"ImageView"})";
        try
        {
            plexo::openView(header, "ORVEK");
            ADD_FAILURE() << "opened without an error";
        }
        catch (const vexa::Error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    boost::filesystem::remove_all(folder);
}

// A multi-image whose "frames" array has a million entries: counted without decoding them,
// each frame decoded only when asked for.
TEST_F(ReliabilityBadInput, AMillionFrames)
{
    constexpr uint64_t kFrames = 1000000;
    std::string header = R"({"view_type":"MultiImageView","frames":[)";
    // 999,999 plain zeros, then one real image header as the last entry. A zero is no valid frame,
    // so opening succeeds only if the entries are not decoded at that point.
    header += repeat("0,", kFrames - 1);
    header += imageHeader("[3]", std::to_string(kUint8)) + "]}";
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(open(header, bytes(3)));
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->frameCount(), kFrames);

    std::string pixels(3, '\0');
    // The last index, 999999, is the one entry that describes an image; its shape [3] matches the
    // 3 bytes stored in h.bin.
    auto last = multi->frame(kFrames - 1);
    last->readRegion(wholeImage(*last), pixels.data());
    EXPECT_EQ(pixels, bytes(3));

    // The first two indexes hit zeros, which fail only now that they are decoded. The other two
    // lie outside the list: 1000000 is one past the end, and ~0 is the largest 64-bit index.
    const struct
    {
        uint64_t index;
        const char* message;
    } failures[] = {
        {0, "cannot use operator[] with a string argument with number"},
        {kFrames / 2, "cannot use operator[] with a string argument with number"},
        {kFrames, "array index 1000000 is out of range"},
        {~uint64_t(0), "is out of range"},
    };
    for (const auto& f : failures)
    {
        SCOPED_TRACE(f.index);
        try
        {
            multi->frame(f.index);
            ADD_FAILURE() << "a frame without an error";
        }
        catch (const std::exception& e)
        {
            // The handler takes any std::exception, so this test fixes the text of the error but
            // not its class.
            EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
        }
    }
}

// The JSON conversions on their own refuse trees deeper than they walk, in both directions,
// and drop the tree without exhausting the stack.
TEST(ReliabilityDeepMetadata, ConversionsRefuseHundredThousandLevels)
{
    // Parsing has to succeed at this depth, so that the error expected below comes from from_json
    // and not from the parser.
    const nlohmann::json deep = nlohmann::json::parse(deepMetadata(100000));
    auto node = std::make_shared<vexa::MetadataNode>("root");
    EXPECT_THROW(vexa::from_json(deep, node), vexa::Error);

    auto root = std::make_shared<vexa::MetadataNode>("root");
    auto tip = root;
    for (int i = 0; i < 100000; ++i)
    {
        auto child = std::make_shared<vexa::MetadataNode>("a");
        tip->addChild(child);
        tip = child;
    }
    // Gives up the test's own hold on the deepest node, so that the reset of `root` below releases
    // the complete chain.
    tip.reset();
    nlohmann::json form;
    // The const pointer is a temporary that is gone after this statement, so it does not keep the
    // tree alive past the reset of `root`.
    EXPECT_THROW(vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(root)), vexa::Error);
    root.reset(); // a deep tree goes away without recursing once per level
}

// A text with invalid UTF-8 is written without its bad bytes: the header stays valid JSON
// and the rest of the text reads back.
TEST_F(ReliabilityBadInput, InvalidUtf8InWrittenTextIsDropped)
{
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    auto metadata = std::make_shared<vexa::MetadataNode>("root");
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    // The byte 0xff is never valid in UTF-8, and 0xc3 begins a two-byte sequence that the end of
    // the text cuts short.
    auto child = std::make_shared<vexa::MetadataNode>("note", vexa::VariantDataValueFactory::create(std::string("a\xff" "b\xc3")));
    metadata->addChild(child);
    image->setMetadata(metadata);
    auto out = storage->openStream("w.orvek", caps(2 | 4));
    plexo::writeView(image, out, "ORVEK");

    // Reading back through the plug-in also proves the header valid: a bad byte left in it would
    // raise the "ill-formed UTF-8" error that the table expects.
    auto back = std::dynamic_pointer_cast<vexa::ImageView>(
        plexo::openView(storage->openStream("w.orvek", caps(1)), "ORVEK", plexo::GeneralOptions()));
    ASSERT_TRUE(back);
    auto note = back->metadata()->child("note");
    ASSERT_TRUE(note);
    // toString puts quotes around a text, so the expected value is ab within quotes: both bad
    // bytes are gone and nothing stands in their place.
    EXPECT_EQ(note->value()->toString(), "\"ab\"");
    EXPECT_EQ(imageBytes(*back), imageBytes(*image));
}
