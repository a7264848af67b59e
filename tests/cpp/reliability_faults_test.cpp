// Faults during writing: a destination that fills up half-way and a source view that fails
// half-way. The caller gets a clear error, files written before are untouched, and the next
// write works.
#include "orvek_test_support.h"
#include "vexa_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <sys/mount.h>
#include <unistd.h>

using namespace orvektest;
using vexatest::vexaErrorOf;

namespace {

// 2,100 rows of 1,024 bytes: three stripes of about 1 MiB each.
std::shared_ptr<vexa::MemoryImageView> largeImage(unsigned seed)
{
    return patternImage({1024, 2100}, vexa::DataTypeId::UINT8, seed);
}

class ReliabilityFaults : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(initPluginsOfThisBuild()) << "no plug-in found in PLEXO_PLUGIN_PATH";
    }
};

} // namespace

// An in-memory destination with a byte quota: the write that crosses it fails in its second
// stripe, for a single image and for a multi-image's second frame.
TEST_F(ReliabilityFaults, MemoryStorageRunsOutOfSpace)
{
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<vexa::View>()> view;
        const char* failing; // the data file being written when the space runs out
    } cases[] = {
        {"image", [] { return largeImage(2); }, "b.bin"},
        {"multi-image", [] { return vexa::MemoryMultiImageView::create({patternImage({64, 64}, vexa::DataTypeId::UINT8), largeImage(3)}); },
         "b_frame1.bin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto storage = vexa::MemoryStorage::create();
        auto first = patternImage({300, 200}, vexa::DataTypeId::UINT16, 1);
        plexo::writeView(first, storage->openStream("a.orvek", caps(2)), "ORVEK");
        const auto header = storage->contents("a.orvek");
        const auto data = storage->contents("a.bin");

        // Room for the earlier files and 1.5 MiB more: the new data file stops in its second stripe.
        storage->setQuota(header.size() + data.size() + 1536 * 1024);
        const std::string error =
            vexaErrorOf([&] { plexo::writeView(c.view(), storage->openStream("b.orvek", caps(2)), "ORVEK"); });
        EXPECT_NE(error.find(std::string("no space left in MemoryStorage for '") + c.failing + "'"), std::string::npos)
            << error;
        EXPECT_NE(error.find("quota"), std::string::npos) << error;

        EXPECT_EQ(storage->contents("a.orvek"), header);
        EXPECT_EQ(storage->contents("a.bin"), data);
        auto back = std::dynamic_pointer_cast<vexa::ImageView>(
            plexo::openView(storage->openStream("a.orvek", caps(1)), "ORVEK", plexo::GeneralOptions()));
        ASSERT_TRUE(back);
        EXPECT_EQ(imageBytes(*back), imageBytes(*first));

        // Freeing the partial file makes room again; a storage without a quota takes the write too.
        storage->remove(c.failing);
        auto small = patternImage({100, 50}, vexa::DataTypeId::UINT8, 4);
        plexo::writeView(small, storage->openStream("c.orvek", caps(2)), "ORVEK");
        auto elsewhere = vexa::MemoryStorage::create();
        plexo::writeView(c.view(), elsewhere->openStream("b.orvek", caps(2)), "ORVEK");
        auto reread = plexo::openView(elsewhere->openStream("b.orvek", caps(1)), "ORVEK", plexo::GeneralOptions());
        EXPECT_TRUE(reread);
    }
}

// A real file system that fills up: a 1 MiB tmpfs mounted for the test (root only).
TEST_F(ReliabilityFaults, FileSystemRunsOutOfSpace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto mountPoint = boost::filesystem::temp_directory_path() / ("reliability-tmpfs-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
    {
        boost::filesystem::remove(mountPoint);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount
    {
        boost::filesystem::path path;
        ~Unmount()
        {
            ::umount2(path.c_str(), MNT_DETACH);
            boost::system::error_code ignored;
            boost::filesystem::remove(path, ignored);
        }
    } unmount{mountPoint};

    auto first = patternImage({256, 256}, vexa::DataTypeId::UINT8, 1); // 64 KiB
    plexo::writeView(first, (mountPoint / "a.orvek").string(), "ORVEK");
    const auto header = fileBytes((mountPoint / "a.orvek").string());
    const auto data = fileBytes((mountPoint / "a.bin").string());
    ASSERT_EQ(data.size(), 65536u);

    const std::string error = vexaErrorOf([&] { plexo::writeView(largeImage(2), (mountPoint / "b.orvek").string(), "ORVEK"); });
    EXPECT_NE(error.find("cannot write file '" + (mountPoint / "b.bin").string() + "': No space left on device"),
              std::string::npos)
        << error;

    EXPECT_EQ(fileBytes((mountPoint / "a.orvek").string()), header);
    EXPECT_EQ(fileBytes((mountPoint / "a.bin").string()), data);
    auto back = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView((mountPoint / "a.orvek").string()));
    ASSERT_TRUE(back);
    EXPECT_EQ(imageBytes(*back), imageBytes(*first));

    // Once the partial file is gone, the same file system takes a new image.
    boost::filesystem::remove(mountPoint / "b.bin");
    auto small = patternImage({128, 128}, vexa::DataTypeId::UINT16, 5);
    plexo::writeView(small, (mountPoint / "c.orvek").string(), "ORVEK");
    auto again = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView((mountPoint / "c.orvek").string()));
    ASSERT_TRUE(again);
    EXPECT_EQ(imageBytes(*again), imageBytes(*small));
}

namespace {

// A view whose pixels stop coming after a number of successful region reads.
class FailingView : public PixelsOnlyView
{
public:
    FailingView(std::shared_ptr<vexa::ImageView> pixels, int goodReads, bool vexaError)
        : PixelsOnlyView(std::move(pixels)), m_goodReads(goodReads), m_vexaError(vexaError)
    {
    }

    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        if (m_goodReads-- <= 0)
        {
            if (m_vexaError)
                throw vexa::Error("camera link lost while reading " + region.toString());
            throw std::runtime_error("camera link lost while reading " + region.toString());
        }
        PixelsOnlyView::readRegion(region, destination);
    }

    int reads() const { return m_goodReads; }

private:
    int m_goodReads;
    bool m_vexaError;
};

} // namespace

// A source view that fails in its second stripe: the writer stops there and the caller gets
// the view's own error (an exception of another family arrives as vexa::Error with its text).
TEST_F(ReliabilityFaults, SourceViewFailsDuringTheWrite)
{
    const struct
    {
        const char* name;
        bool vexaError;
        bool toFile;
    } cases[] = {
        {"vexa::Error, memory", true, false},
        {"std::runtime_error, memory", false, false},
        {"vexa::Error, file", true, true},
        {"std::runtime_error, file", false, true},
    };
    const auto folder = boost::filesystem::temp_directory_path() / ("reliability-faults-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(folder);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto view = std::make_shared<FailingView>(largeImage(7), 1, c.vexaError);
        auto storage = vexa::MemoryStorage::create();
        const std::string error = vexaErrorOf([&] {
            if (c.toFile)
                plexo::writeView(view, (folder / "f.orvek").string(), "ORVEK");
            else
                plexo::writeView(view, storage->openStream("f.orvek", caps(2)), "ORVEK");
        });
        EXPECT_EQ(error, "camera link lost while reading {origin: [0, 1024], size: [1024, 1024]}");
        EXPECT_EQ(view->reads(), -1) << "the writer went on reading after the failure";

        // The same request with a healthy view succeeds afterwards.
        auto healthy = largeImage(8);
        if (c.toFile)
            plexo::writeView(healthy, (folder / "f.orvek").string(), "ORVEK");
        else
            plexo::writeView(healthy, storage->openStream("f.orvek", caps(2)), "ORVEK");
    }
    boost::filesystem::remove_all(folder);
}
