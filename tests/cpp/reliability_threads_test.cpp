// Concurrent reads: 8 threads share one view opened through the framework (and the frame
// views of one multi-image), and each gets exactly what a single thread gets.
#include "orvek_test_support.h"
#include "vexa_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <random>

#include <unistd.h>

using namespace orvektest;

namespace {

constexpr int kThreads = 8;
constexpr int kReads = 1000;

// `count` regions inside `shape`, from a fixed seed: origins and sizes vary in every dimension.
std::vector<vexa::RegionXu64> regionsOf(const vexa::VectorXu64& shape, size_t count, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<vexa::RegionXu64> regions;
    for (size_t n = 0; n < count; ++n)
    {
        vexa::VectorXu64 origin(shape.size(), 0), size(shape.size(), 0);
        for (size_t d = 0; d < shape.size(); ++d)
        {
            origin[d] = random() % shape[d];
            size[d] = 1 + random() % (shape[d] - origin[d]);
        }
        regions.emplace_back(origin, size);
    }
    return regions;
}

std::vector<uint8_t> readOf(vexa::ImageView& image, const vexa::RegionXu64& region)
{
    std::vector<uint8_t> bytes(region.elementCount() * image.dataType().elementSize(), 0);
    image.readRegion(region, bytes.data());
    return bytes;
}

// Where the ORVEK files live: on disk (positioned reads of one descriptor) or in memory.
struct Place
{
    const char* name;
    bool onDisk;
};

class ReliabilityThreads : public testing::TestWithParam<Place>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(initPluginsOfThisBuild()) << "no plug-in found in PLEXO_PLUGIN_PATH";
        if (GetParam().onDisk)
        {
            folder = boost::filesystem::temp_directory_path() /
                     ("reliability-threads-" + std::to_string(::getpid()) + "-" + GetParam().name);
            boost::filesystem::remove_all(folder);
            boost::filesystem::create_directories(folder);
        }
        else
            storage = vexa::MemoryStorage::create();
    }

    void TearDown() override
    {
        if (!folder.empty())
            boost::filesystem::remove_all(folder);
    }

    void write(std::shared_ptr<vexa::View> view, const std::string& name)
    {
        if (storage)
            plexo::writeView(view, storage->openStream(name, caps(2)), "ORVEK");
        else
            plexo::writeView(view, (folder / name).string(), "ORVEK");
    }

    std::shared_ptr<vexa::View> open(const std::string& name)
    {
        if (storage)
            return plexo::openView(storage->openStream(name, caps(1)), "ORVEK", plexo::GeneralOptions());
        return plexo::openView((folder / name).string(), "ORVEK");
    }

    boost::filesystem::path folder;
    std::shared_ptr<vexa::MemoryStorage> storage;
};

} // namespace

TEST_P(ReliabilityThreads, RegionReadsOfOneView)
{
    auto source = patternImage({37, 23, 5}, vexa::DataTypeId::UINT16, 5);
    write(source, "one.orvek");
    auto image = std::dynamic_pointer_cast<vexa::ImageView>(open("one.orvek"));
    ASSERT_TRUE(image);

    const auto regions = regionsOf(image->shape(), kReads, 11);
    std::vector<std::vector<uint8_t>> expected;
    for (const auto& region : regions)
        expected.push_back(readOf(*source, region));

    // Every thread walks the regions from its own starting point, so that different regions
    // are read at the same moment.
    const int failures = vexatest::onThreads(kThreads, [&](int t) {
        for (int n = 0; n < kReads; ++n)
        {
            const size_t k = (n + t * (kReads / kThreads)) % kReads;
            if (readOf(*image, regions[k]) != expected[k])
                return false;
        }
        return true;
    });
    EXPECT_EQ(failures, 0);
}

TEST_P(ReliabilityThreads, FrameViewsOfOneMultiImage)
{
    const std::vector<std::shared_ptr<vexa::ImageView>> frames = {
        patternImage({19, 11}, vexa::DataTypeId::UINT8, 1),
        patternImage({7, 6, 5}, vexa::DataTypeId::FLOAT, 2),
        patternImage({13, 9}, vexa::DataTypeId::RGB_UINT8, 3),
    };
    write(vexa::MemoryMultiImageView::create(frames), "multi.orvek");
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(open("multi.orvek"));
    ASSERT_TRUE(multi);
    ASSERT_EQ(multi->frameCount(), frames.size());

    std::vector<std::vector<vexa::RegionXu64>> regions;
    std::vector<std::vector<std::vector<uint8_t>>> expected(frames.size());
    for (size_t f = 0; f < frames.size(); ++f)
    {
        regions.push_back(regionsOf(frames[f]->shape(), kReads, 100 + f));
        for (const auto& region : regions[f])
            expected[f].push_back(readOf(*frames[f], region));
    }

    // Half the reads go through frame views that all threads share, half through a frame view
    // that the thread asks for right then (every thread calls frame() at the same time).
    std::vector<std::shared_ptr<vexa::ImageView>> shared;
    for (size_t f = 0; f < frames.size(); ++f)
        shared.push_back(multi->frame(f));
    const int failures = vexatest::onThreads(kThreads, [&](int t) {
        for (int n = 0; n < kReads; ++n)
        {
            const size_t f = static_cast<size_t>(n + t) % frames.size();
            const size_t k = static_cast<size_t>(n * 7 + t * 13) % kReads;
            const auto view = n % 2 ? shared[f] : multi->frame(f);
            if (view->shape() != frames[f]->shape() || readOf(*view, regions[f][k]) != expected[f][k])
                return false;
        }
        return true;
    });
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Places, ReliabilityThreads, testing::Values(Place{"disk", true}, Place{"memory", false}),
                         [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });
