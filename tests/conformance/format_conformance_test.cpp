// What every format plug-in must do, through the framework's public entry points only (write by
// path, open by path with the format found from the extension): a suite over a table of formats.
// A new format adds one row to kFormats, with what it can hold; what it cannot hold it must
// refuse or leave out, never give back wrong.
#include "../cpp/orvek_test_support.h"
#include "../cpp/vexa_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>

namespace fs = std::filesystem;

namespace {

using vexatest::vexaErrorOf;

struct FormatRow
{
    const char* format;    // the name its plug-in gives it
    const char* extension; // without the dot; the framework must find the format from it
    std::vector<vexa::DataTypeId> dataTypes; // the element types its writer takes
    bool multiImages;      // whether it writes multi-image views (else it must refuse them)
    bool calibration;      // whether it keeps the spatial calibration (else it gives none back)
};

const std::vector<vexa::DataTypeId> kEveryPlainType{
    vexa::DataTypeId::UINT8,  vexa::DataTypeId::INT8,  vexa::DataTypeId::UINT16, vexa::DataTypeId::INT16,
    vexa::DataTypeId::UINT32, vexa::DataTypeId::INT32, vexa::DataTypeId::UINT64, vexa::DataTypeId::INT64,
    vexa::DataTypeId::FLOAT,  vexa::DataTypeId::DOUBLE, vexa::DataTypeId::RGB_UINT8};

void PrintTo(const FormatRow& row, std::ostream* out)
{
    *out << row.format;
}

const FormatRow kFormats[] = {
    // format, extension, element types, multi-images, calibration
    {"ORVEK", "orvek", kEveryPlainType, true, true},
    {"PLAIN", "plain", kEveryPlainType, false, false},
};

// An image of bytes from a seeded generator: no period that a misplaced region could hide behind.
std::shared_ptr<vexa::MemoryImageView> randomImage(const vexa::VectorXu64& shape, vexa::DataType type, uint32_t seed)
{
    auto image = vexa::MemoryImageView::create(shape, type);
    auto* bytes = static_cast<uint8_t*>(image->buffer());
    std::mt19937 random(seed);
    for (size_t i = 0; i < image->bufferSize(); ++i)
        bytes[i] = static_cast<uint8_t>(random());
    return image;
}

std::vector<uint8_t> regionBytes(vexa::ImageView& image, const vexa::RegionXu64& region)
{
    std::vector<uint8_t> bytes(region.elementCount() * image.dataType().elementSize());
    image.readRegion(region, bytes.data());
    return bytes;
}

class FormatConformance : public testing::TestWithParam<FormatRow>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(orvektest::initPluginsOfThisBuild()) << "no plug-in of this build loads";
        ASSERT_EQ(plexo::formatFromExtension(GetParam().extension), GetParam().format)
            << "the extension of the row does not lead to its format";
        std::string folder = (fs::temp_directory_path() / "format-conformance-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr) << folder;
        m_folder = folder;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Where the image `stem` is written, with the row's extension.
    std::string path(const std::string& stem) const
    {
        return (m_folder / (stem + "." + GetParam().extension)).string();
    }
    void write(std::shared_ptr<vexa::View> view, const std::string& stem)
    {
        plexo::writeView(std::move(view), path(stem), GetParam().format);
    }
    std::vector<std::string> namesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_folder;
};

} // namespace

TEST_P(FormatConformance, EveryElementTypeRoundTrips)
{
    uint32_t seed = 1;
    for (const vexa::DataTypeId id : GetParam().dataTypes)
    {
        const vexa::DataType type(id);
        SCOPED_TRACE(type.toString());
        auto source = randomImage({5, 4, 3}, type, seed++);
        write(source, "typed");
        auto back = plexo::readImage(path("typed"));
        EXPECT_EQ(back->shape(), source->shape());
        EXPECT_EQ(back->dataType(), type);
        EXPECT_EQ(orvektest::imageBytes(*back), orvektest::imageBytes(*source));
    }
}

// One to four dimensions, with extents of 1 among them.
TEST_P(FormatConformance, ShapesOfOneToFourDimensionsRoundTrip)
{
    const vexa::VectorXu64 shapes[] = {{1}, {7}, {5, 3}, {1, 1, 1}, {4, 3, 2}, {3, 2, 2, 2}, {2, 1, 3, 1}};
    const vexa::DataType type(GetParam().dataTypes.front());
    uint32_t seed = 1;
    for (const vexa::VectorXu64& shape : shapes)
    {
        SCOPED_TRACE(shape.toString());
        auto source = randomImage(shape, type, seed++);
        write(source, "shaped");
        auto back = plexo::readImage(path("shaped"));
        EXPECT_EQ(back->shape(), shape);
        EXPECT_EQ(orvektest::imageBytes(*back), orvektest::imageBytes(*source));
    }
}

TEST_P(FormatConformance, RegionReadsEqualTheSourceRegions)
{
    const vexa::DataType type(GetParam().dataTypes.back());
    auto source = randomImage({13, 11, 5}, type, 3);
    write(source, "regions");
    auto image = plexo::readImage(path("regions"));
    const vexa::RegionXu64 regions[] = {
        {{0, 0, 0}, {13, 11, 5}}, // everything
        {{0, 0, 0}, {1, 1, 1}},   // the first element
        {{12, 10, 4}, {1, 1, 1}}, // the last one
        {{0, 4, 2}, {13, 1, 1}},  // a row
        {{6, 0, 0}, {1, 11, 5}},  // a column through every plane
        {{2, 3, 1}, {9, 6, 3}},   // an inner block
        {{0, 0, 4}, {13, 11, 1}}, // the last plane
    };
    for (const vexa::RegionXu64& region : regions)
    {
        SCOPED_TRACE(region.toString());
        EXPECT_EQ(regionBytes(*image, region), regionBytes(*source, region));
    }
}

// Frames of other shapes and types read back frame by frame; a format without multi-images
// refuses one instead of writing part of it.
TEST_P(FormatConformance, MultiImagesRoundTripFrameByFrame)
{
    const auto& types = GetParam().dataTypes;
    const std::vector<std::shared_ptr<vexa::ImageView>> frames = {
        randomImage({6, 5}, types.front(), 1),
        randomImage({3, 4, 2}, types.back(), 2),
        randomImage({7}, types[types.size() / 2], 3),
    };
    auto multi = vexa::MemoryMultiImageView::create(frames);
    if (!GetParam().multiImages)
    {
        EXPECT_NE(vexaErrorOf([&] { write(multi, "frames"); }), "");
        EXPECT_FALSE(fs::exists(path("frames")));
        return;
    }
    write(multi, "frames");
    auto back = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(path("frames")));
    ASSERT_NE(back, nullptr) << "not opened as a multi-image";
    ASSERT_EQ(back->frameCount(), frames.size());
    for (size_t f = 0; f < frames.size(); ++f)
    {
        SCOPED_TRACE("frame " + std::to_string(f));
        auto frame = back->frame(f);
        EXPECT_EQ(frame->shape(), frames[f]->shape());
        EXPECT_EQ(frame->dataType(), frames[f]->dataType());
        EXPECT_EQ(orvektest::imageBytes(*frame), orvektest::imageBytes(*frames[f]));
    }
}

// Values that a format storing fewer digits (or single precision) would change; a format that
// keeps no calibration gives none back, never other numbers.
TEST_P(FormatConformance, CalibrationSurvives)
{
    auto source = randomImage({4, 3, 2}, GetParam().dataTypes.front(), 4);
    vexa::SpatialCalibrationProperty calibration;
    calibration.setOrigin({-1.5, 0.1, 1e-7});
    calibration.setSpacing({0.1, 0.25, 3.0000000000000004});
    calibration.setUnit("µm");
    source->setProperties(std::make_shared<vexa::ImageProperties>(calibration, vexa::ImageInfoProperty()));
    write(source, "calibrated");
    auto back = plexo::readImage(path("calibrated"));
    EXPECT_EQ(orvektest::imageBytes(*back), orvektest::imageBytes(*source));
    if (!GetParam().calibration)
    {
        EXPECT_EQ(back->properties(), nullptr);
        return;
    }
    ASSERT_NE(back->properties(), nullptr);
    const vexa::SpatialCalibrationProperty& read = back->properties()->calibration();
    EXPECT_EQ(read.origin(), calibration.origin()) << read.origin().toString();
    EXPECT_EQ(read.spacing(), calibration.spacing()) << read.spacing().toString();
    EXPECT_EQ(read.unit(), calibration.unit());
    EXPECT_EQ(read.directions(), calibration.directions());
}

// The largest file an image is written to holds its pixels: cut short, reading the image is a
// vexa::Error that names it, never pixels that are not the image's.
TEST_P(FormatConformance, ATruncatedDataFileIsAnError)
{
    auto source = randomImage({64, 48}, vexa::DataTypeId::UINT16, 5);
    const std::function<uintmax_t(uintmax_t)> cuts[] = {
        [](uintmax_t size) { return size - 1; },
        [](uintmax_t size) { return size / 2; },
        [](uintmax_t) { return uintmax_t{0}; },
    };
    for (const auto& cut : cuts)
    {
        write(source, "truncated");
        fs::path largest;
        for (const auto& entry : fs::directory_iterator(m_folder))
            if (largest.empty() || entry.file_size() > fs::file_size(largest))
                largest = entry.path();
        const uintmax_t size = cut(fs::file_size(largest));
        SCOPED_TRACE(largest.filename().string() + " cut to " + std::to_string(size) + " bytes");
        fs::resize_file(largest, size);
        const std::string message = vexaErrorOf([&] { orvektest::imageBytes(*plexo::readImage(path("truncated"))); });
        EXPECT_NE(message.find(largest.filename().string()), std::string::npos)
            << (message.empty() ? "no vexa::Error, the image read" : message);
    }
}

// A writer opened on a path and dropped before it finishes, after any number of its steps,
// leaves the old image readable and the folder as it was; one that finishes replaces it.
TEST_P(FormatConformance, ADroppedWriteLeavesTheOldImage)
{
    const vexa::DataType type(GetParam().dataTypes.front());
    auto original = randomImage({16, 12}, type, 6);
    auto replacement = randomImage({9, 7, 2}, type, 7);
    write(original, "kept");
    const std::vector<std::string> files = namesInFolder();
    const std::vector<uint8_t> originalBytes = orvektest::imageBytes(*original);

    for (int steps = 0; steps <= 2; ++steps)
    {
        SCOPED_TRACE("dropped after " + std::to_string(steps) + " of writeInit, writeData");
        {
            auto writer = plexo::openWriter(replacement, path("kept"));
            if (steps >= 1)
                writer->writeInit();
            if (steps >= 2)
                writer->writeData();
        }
        auto back = plexo::readImage(path("kept"));
        EXPECT_EQ(back->shape(), original->shape());
        EXPECT_EQ(orvektest::imageBytes(*back), originalBytes);
        EXPECT_EQ(namesInFolder(), files);
    }

    auto writer = plexo::openWriter(replacement, path("kept"));
    writer->writeInit();
    writer->writeData();
    writer->writeFinish();
    auto back = plexo::readImage(path("kept"));
    EXPECT_EQ(back->shape(), replacement->shape());
    EXPECT_EQ(orvektest::imageBytes(*back), orvektest::imageBytes(*replacement));
}

// Threads that share one opened image each read their own regions and get the source's.
TEST_P(FormatConformance, ConcurrentRegionReadsOfOneImage)
{
    auto source = randomImage({37, 23, 5}, GetParam().dataTypes.back(), 8);
    write(source, "shared");
    auto image = plexo::readImage(path("shared"));

    constexpr int kThreads = 8;
    constexpr int kReads = 200;
    std::vector<vexa::RegionXu64> regions;
    std::mt19937_64 random(9);
    for (int n = 0; n < kReads; ++n)
    {
        vexa::VectorXu64 origin(3, 0), size(3, 0);
        for (size_t d = 0; d < 3; ++d)
        {
            origin[d] = random() % source->shape()[d];
            size[d] = 1 + random() % (source->shape()[d] - origin[d]);
        }
        regions.emplace_back(origin, size);
    }
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& region : regions)
        expected.push_back(regionBytes(*source, region));

    // Each thread starts elsewhere in the list, so that different regions are read at once.
    const int failures = vexatest::onThreads(kThreads, [&](int t) {
        for (int n = 0; n < kReads; ++n)
        {
            const size_t k = static_cast<size_t>(n + t * (kReads / kThreads)) % kReads;
            if (regionBytes(*image, regions[k]) != expected[k])
                return false;
        }
        return true;
    });
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatConformance, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatRow>& info) { return std::string(info.param.format); });
