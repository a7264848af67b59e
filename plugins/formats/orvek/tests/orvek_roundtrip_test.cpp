// ORVEK through the framework: write a view, open it back, compare every byte.
#include "orvek_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

using namespace orvektest;

namespace {

// The deepest metadata tree the plug-in writes and reads.
constexpr size_t kMaxDepthForTest = 256;

// The folder name is fixed for each test, so leftovers of an earlier run are removed before it is
// made anew; the files stay afterwards for inspection. Two tests must not use the same name, as
// the second would delete the first one's files. The result has forward slashes, since callers
// append "/name" to it.
std::string tempFolder(const std::string& name)
{
    const auto folder = boost::filesystem::temp_directory_path() / ("orvek-roundtrip-" + name);
    boost::filesystem::remove_all(folder);
    boost::filesystem::create_directories(folder);
    return folder.generic_string();
}

// Byte k of the element at `index`, from the index alone.
uint8_t elementByte(const vexa::VectorXu64& index, size_t k)
{
    // Mixes the position of each index into the value, so swapped axes show up. For k = 0, index
    // (1, 0) gives (7 * 131 + 3) * 131 = 120520 and the byte 30, while (0, 1) gives 7 * 131 * 131
    // + 4 = 120131 and the byte 150. The final fold brings higher bits into the byte that is kept.
    uint64_t h = k * 31 + 7;
    for (size_t d = 0; d < index.size(); ++d)
        h = h * 131 + index[d] * (d + 3);
    return static_cast<uint8_t>(h ^ (h >> 8));
}

// An image filled element by element, and the data file it must give, laid out independently:
// the element at (i0, i1, ...) lies at i0 + s0 * (i1 + s1 * (...)).
std::pair<std::shared_ptr<vexa::MemoryImageView>, std::vector<uint8_t>> indexedImage(const vexa::VectorXu64& shape,
                                                                                     vexa::DataType type)
{
    auto image = vexa::MemoryImageView::create(shape, type);
    const size_t size = type.elementSize();
    uint64_t count = 1;
    for (uint64_t s : shape)
        count *= s;
    std::vector<uint8_t> file(count * size);
    std::vector<uint8_t> element(size);
    vexa::VectorXu64 index = vexa::VectorXu64::createUniform(shape.size(), 0);
    for (uint64_t n = 0; n < count; ++n)
    {
        // Splits n into an index with the first dimension running fastest, then computes the file
        // position from that index. With shape {5, 3} and n = 7 the index is (2, 1) and the
        // position 2 + 1 * 5 = 7.
        uint64_t rest = n, position = 0, stride = 1;
        for (size_t d = 0; d < shape.size(); ++d)
        {
            index[d] = rest % shape[d];
            rest /= shape[d];
            position += index[d] * stride;
            stride *= shape[d];
        }
        for (size_t k = 0; k < size; ++k)
            element[k] = elementByte(index, k);
        // The view is filled through its own indexed write while the expected file is filled by
        // position, so the view's memory layout does not influence the expected bytes.
        image->write(index, element.data());
        std::copy(element.begin(), element.end(), file.begin() + position * size);
    }
    return {image, file};
}

} // namespace

class OrvekRoundTrip : public testing::Test
{
protected:
    void SetUp() override
    {
        // Views are written and opened through the framework, which finds the plug-in only after
        // init(). A failed assertion in SetUp skips the test body, so a wrong plug-in path gives
        // this one message instead of many.
        ASSERT_TRUE(plexo::init()) << "no plug-in found in PLEXO_PLUGIN_PATH";
    }
};

TEST_F(OrvekRoundTrip, ShapesAndTypes)
{
    struct Case
    {
        vexa::VectorXu64 shape;
        vexa::DataTypeId type;
    } cases[] = {
        {{7}, vexa::DataTypeId::UINT8},
        {{5, 3}, vexa::DataTypeId::INT8},
        {{4, 3, 2}, vexa::DataTypeId::UINT16},
        {{3, 2, 2, 2}, vexa::DataTypeId::INT16},
        {{6, 5}, vexa::DataTypeId::UINT32},
        {{6, 5}, vexa::DataTypeId::INT32},
        {{2, 3}, vexa::DataTypeId::UINT64},
        {{2, 3}, vexa::DataTypeId::INT64},
        {{3, 3, 3}, vexa::DataTypeId::FLOAT},
        {{3, 3}, vexa::DataTypeId::DOUBLE},
        {{4, 4, 2}, vexa::DataTypeId::RGB_UINT8},
        {{600000, 2}, vexa::DataTypeId::UINT16},  // rows above 1 MiB
        {{300, 2000, 2}, vexa::DataTypeId::UINT8}, // several stripes per plane, two planes
    };
    const std::string folder = tempFolder("types");
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.shape.toString() + " " + vexa::DataType(c.type).toString());
        // Each case has its own file name, so no case can read data that an earlier one left.
        const std::string path = folder + "/image" + std::to_string(n++) + ".orvek";
        auto [image, expected] = indexedImage(c.shape, c.type);
        plexo::writeView(image, path);
        // The header path ends in ".orvek", 6 characters, which are cut off to get the name of the
        // data file. Checking that file before reading back catches an error that writer and
        // reader share, which a pure round trip would hide.
        EXPECT_EQ(fileBytes(path.substr(0, path.size() - 6) + ".bin"), expected);
        auto back = plexo::readImage(path);
        EXPECT_EQ(back->shape(), c.shape);
        EXPECT_EQ(back->dataType(), vexa::DataType(c.type));
        EXPECT_EQ(imageBytes(*back), expected);
    }
}

TEST_F(OrvekRoundTrip, HeaderPaths)
{
    const std::string folder = tempFolder("paths");
    // Relative paths are resolved against the working directory of the whole process, so the old
    // one is kept here and put back at the end for the tests that follow.
    const std::string cwd = boost::filesystem::current_path().generic_string();
    boost::filesystem::current_path(folder);
    const char* paths[] = {
        "plain.orvek", "nested/deeper/scan.orvek", "noextension", "dots.in.name.orvek", "with space/a b.orvek",
        "ñandú/été.orvek",
    };
    for (const char* relative : paths)
    {
        SCOPED_TRACE(relative);
        // Each name is used once relative and once absolute. The prefix "abs_" gives the second a
        // file of its own, so it cannot pass by reading what the first one wrote.
        for (const std::string& path : {std::string(relative), folder + "/abs_" + relative})
        {
            const auto parent = boost::filesystem::path(path).parent_path();
            // A bare file name has an empty parent, and there is no directory to create for it.
            if (!parent.empty())
                boost::filesystem::create_directories(parent);
            auto [image, expected] = indexedImage({5, 4}, vexa::DataTypeId::UINT16);
            // The format is given by name because "noextension" offers nothing to derive it from;
            // the same holds for opening the file below.
            plexo::writeView(image, path, "ORVEK");
            auto view = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(path, "ORVEK"));
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(imageBytes(*view), expected);
        }
    }
    boost::filesystem::current_path(cwd);
}

TEST_F(OrvekRoundTrip, PropertiesAndMetadata)
{
    auto [image, expected] = indexedImage({4, 3, 2}, vexa::DataTypeId::FLOAT);
    vexa::SpatialCalibrationProperty calibration;
    calibration.setOrigin({-1.5, 2.25, 1e-300});
    // 0.30000000000000004 needs all 17 digits to come back as the same double. The calibration is
    // compared for equality further down, so a writer that rounds would fail.
    calibration.setSpacing({0.1, 0.2, 0.30000000000000004});
    calibration.setDirections(vexa::SpatialDirections({0, 1, 0}, {1, 0, 0}));
    calibration.setUnit("µm — Ångström");
    const vexa::ImageInfoProperty info(vexa::ImageType::VOLUME, vexa::ImageInterpretation::LABEL, true, 17,
                                       vexa::Vector2d{-3.5, 1e20});
    image->setProperties(std::make_shared<vexa::ImageProperties>(calibration, info));

    auto root = std::make_shared<vexa::MetadataNode>("root");
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Passing through a
    // double would turn it into 9007199254740992, so this proves that 64-bit integers stay
    // integers.
    const int64_t int64s[] = {-1, 9007199254740993};
    const char* texts[] = {"日本", "x"};
    root->addChild(std::make_shared<vexa::MetadataNode>("i64", vexa::VariantDataValueFactory::create(int64s, 2)));
    root->addChild(std::make_shared<vexa::MetadataNode>("u8", vexa::VariantDataValueFactory::create(uint8_t(200))));
    root->addChild(std::make_shared<vexa::MetadataNode>("f32", vexa::VariantDataValueFactory::create(0.1f)));
    root->addChild(std::make_shared<vexa::MetadataNode>("texts", vexa::VariantDataValueFactory::create(texts, 2)));
    auto chain = std::make_shared<vexa::MetadataNode>("deep");
    root->addChild(chain);
    // Each new node becomes the parent of the next, which puts "level0" directly under "deep" and
    // "level99", with the value -99, a hundred steps below it.
    for (int i = 0; i < 100; ++i)
    {
        auto next = std::make_shared<vexa::MetadataNode>("level" + std::to_string(i),
                                                         vexa::VariantDataValueFactory::create(int16_t(-i)));
        chain->addChild(next);
        chain = next;
    }
    image->setMetadata(root);

    const std::string path = tempFolder("properties") + "/p.orvek";
    plexo::writeView(image, path);
    auto back = plexo::readImage(path);
    EXPECT_EQ(back->properties()->calibration(), calibration);
    EXPECT_EQ(back->properties()->imageInfo(), info);
    auto meta = back->metadata();
    ASSERT_EQ(meta->childCount(), 5u);
    EXPECT_EQ(meta->child("i64")->value()->elementCount(), 2u);
    EXPECT_EQ(static_cast<const int64_t*>(meta->child("i64")->value()->data())[1], 9007199254740993);
    EXPECT_EQ(*static_cast<const uint8_t*>(meta->child("u8")->value()->data()), 200);
    EXPECT_EQ(*static_cast<const float*>(meta->child("f32")->value()->data()), 0.1f);
    EXPECT_STREQ(static_cast<const char* const*>(meta->child("texts")->value()->data())[0], "日本");
    auto level = meta->child("deep");
    // Follows the only child a hundred times from "deep", which has to end at the last node added
    // above.
    for (int i = 0; i < 100; ++i)
        level = level->child(size_t(0));
    EXPECT_EQ(level->key(), "level99");
    EXPECT_EQ(*static_cast<const int16_t*>(level->value()->data()), -99);
}

TEST_F(OrvekRoundTrip, MultiImages)
{
    auto [a, aBytes] = indexedImage({3, 4}, vexa::DataTypeId::UINT8);
    auto [b, bBytes] = indexedImage({2, 2, 5}, vexa::DataTypeId::DOUBLE);
    auto multi = vexa::MemoryMultiImageView::create({a, b});
    auto meta = std::make_shared<vexa::MetadataNode>("root");
    meta->addChild(std::make_shared<vexa::MetadataNode>("run", vexa::VariantDataValueFactory::create(std::string("r1"))));
    multi->setMetadata(meta);

    const std::string folder = tempFolder("multi");
    plexo::writeView(multi, folder + "/m.orvek");
    // Each frame gets a data file of its own, named after the header with the frame's number from
    // 0. The frames differ in rank, type and size, so mixed-up files would not match.
    EXPECT_EQ(fileBytes(folder + "/m_frame0.bin"), aBytes);
    EXPECT_EQ(fileBytes(folder + "/m_frame1.bin"), bBytes);
    auto back = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(folder + "/m.orvek"));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->frameCount(), 2u);
    EXPECT_EQ(imageBytes(*back->frame(1)), bBytes);
    EXPECT_EQ(back->frame(1)->dataType(), vexa::DataType(vexa::DataTypeId::DOUBLE));
    EXPECT_EQ(back->metadata()->child("run")->key(), "run");
}

TEST_F(OrvekRoundTrip, FrameworkErrors)
{
    const std::string folder = tempFolder("errors");
    auto image = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"format refused", [&] { plexo::writeView(image, folder + "/x.orvek", "orvek"); }, "orvek"},
        {"parse error passes as vexa::Error",
         [&] {
             // The temporary stream is destroyed at the end of this statement, which closes the
             // file, so the whole text is on disk before openView reads it.
             std::ofstream(folder + "/bad.orvek") << "{ not json";
             plexo::openView(folder + "/bad.orvek");
         },
         "parse_error"},
        {"missing data file",
         [&] {
             // The header is complete, but no data file is written. The error has to name the file
             // that was looked for.
             std::ofstream(folder + "/nodata.orvek") << R"({"view_type": "ImageView", "shape": [2], "dtype": 65800,
                 "data": "nodata.bin"})";
             plexo::openView(folder + "/nodata.orvek");
         },
         "nodata.bin"},
        {"data outside the folder",
         [&] {
             // The data path climbs out of the header's folder. The expected message shows that it
             // is refused for its location, not reported as a file that cannot be found.
             std::ofstream(folder + "/escape.orvek") << R"({"view_type": "ImageView", "shape": [2], "dtype": 65800,
                 "data": "../../../etc/passwd"})";
             plexo::openView(folder + "/escape.orvek");
         },
         "outside the header's folder"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            c.call();
            ADD_FAILURE() << "no error";
        }
        catch (const vexa::Error& e)
        {
            // Only vexa::Error is caught, so a JSON exception that came through the framework
            // unwrapped would fail the test even with the right text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The deepest metadata tree that can be written inside a frame reads back; one level more is refused.
TEST_F(OrvekRoundTrip, MetadataDepthLimitInsideAFrame)
{
    // Builds a single chain with the given number of nodes below the root; the root itself does
    // not count towards the depth.
    auto makeTree = [](size_t depth) {
        auto root = std::make_shared<vexa::MetadataNode>("root");
        auto node = root;
        for (size_t i = 0; i < depth; ++i)
        {
            // Two elements make each value a JSON array, one level deeper than a scalar. Every
            // tree level takes two JSON levels, the "children" object and the node in it, so 256
            // levels need more than 512, plus those of the enclosing frame. The limit on reading
            // has to leave room for all of them, or a file that was just written could not be
            // opened.
            const int32_t values[] = {1, 2};
            auto child = std::make_shared<vexa::MetadataNode>("c", vexa::VariantDataValueFactory::create(values, 2));
            node->addChild(child);
            node = child;
        }
        return root;
    };
    const std::string folder = tempFolder("depth");
    auto frame = patternImage({2, 2}, vexa::DataTypeId::UINT8);
    frame->setMetadata(makeTree(kMaxDepthForTest));
    plexo::writeView(vexa::MemoryMultiImageView::create({frame}), folder + "/deep.orvek");
    auto back = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(folder + "/deep.orvek"));
    ASSERT_NE(back, nullptr);
    auto node = back->frame(0)->metadata();
    size_t depth = 0;
    while (node->childCount())
    {
        node = node->child(size_t(0));
        ++depth;
    }
    EXPECT_EQ(depth, kMaxDepthForTest);

    // One level more is refused on writing, already for a plain image, so the limit applies to the
    // tree itself and not to its place in the file.
    frame->setMetadata(makeTree(kMaxDepthForTest + 1));
    EXPECT_THROW(plexo::writeView(frame, folder + "/deeper.orvek"), vexa::Error);
}
