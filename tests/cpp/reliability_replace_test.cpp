// Rewriting images on disk: every path-based write goes aside and is moved into place, so that
// an existing image survives a failed write, readers of the old image keep it, a view can be
// written onto its own files, and two writers leave one whole image.
#include "orvek_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>
#include <vexa/FileReplacement.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvektest;
namespace fs = boost::filesystem;

namespace {

class ReplaceOnDisk : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(initPluginsOfThisBuild()) << "the ORVEK plug-in of this build does not load";
        folder = fs::temp_directory_path() /
                 ("replace-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Names in the folder that a replacement leaves while it works (".<name>.plexo-…").
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().find(".plexo-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    fs::path folder;
};

std::shared_ptr<vexa::ImageView> openImage(const std::string& path)
{
    return std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(path));
}

std::shared_ptr<vexa::View> twoFrames(unsigned seed)
{
    return vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<vexa::ImageView>>{
        patternImage({40, 30}, vexa::DataTypeId::UINT8, seed), patternImage({20, 10, 3}, vexa::DataTypeId::FLOAT, seed + 1)});
}

// Every pixel of every image of a view, for comparing what was written with what reads back.
std::vector<std::vector<uint8_t>> pixelsOf(const std::shared_ptr<vexa::View>& view)
{
    if (auto image = std::dynamic_pointer_cast<vexa::ImageView>(view))
        return {imageBytes(*image)};
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(view);
    std::vector<std::vector<uint8_t>> frames;
    for (uint64_t i = 0; i < multi->frameCount(); ++i)
        frames.push_back(imageBytes(*multi->frame(i)));
    return frames;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A view whose pixels stop coming after a number of region reads, and that may do something
// to the destination before it fails (fill the disk, move the folder away).
class InterruptedView : public PixelsOnlyView
{
public:
    InterruptedView(std::shared_ptr<vexa::ImageView> pixels, int goodReads, std::function<void()> meanwhile = {})
        : PixelsOnlyView(std::move(pixels)), m_goodReads(goodReads), m_meanwhile(std::move(meanwhile))
    {
    }
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        if (m_goodReads-- == 1 && m_meanwhile)
            m_meanwhile();
        if (m_goodReads < 0)
            throw vexa::Error("camera link lost");
        PixelsOnlyView::readRegion(region, destination);
    }

private:
    int m_goodReads;
    std::function<void()> m_meanwhile;
};

} // namespace

// Rewrites of every kind over an existing image: the path reads back as the new image, the
// folder holds no temporary file, and new files get 0666 less the umask.
TEST_F(ReplaceOnDisk, RewritesReadBackAsTheNewImage)
{
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<vexa::View>()> before, after;
    } cases[] = {
        {"uint16 image by a smaller float32 image",
         [] { return patternImage({300, 200}, vexa::DataTypeId::UINT16, 1); },
         [] { return std::shared_ptr<vexa::View>(patternImage({50, 20, 2}, vexa::DataTypeId::FLOAT, 2)); }},
        {"image by a larger image", [] { return patternImage({30, 20}, vexa::DataTypeId::UINT8, 3); },
         [] { return patternImage({700, 600}, vexa::DataTypeId::INT32, 4); }},
        {"multi-image of two frames by one of three",
         [] { return twoFrames(5); },
         [] {
             return vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<vexa::ImageView>>{
                 patternImage({8, 8}, vexa::DataTypeId::UINT16, 6), patternImage({9, 9}, vexa::DataTypeId::UINT8, 7),
                 patternImage({7, 7}, vexa::DataTypeId::INT64, 8)});
         }},
        {"image by a multi-image", [] { return patternImage({64, 64}, vexa::DataTypeId::UINT8, 9); },
         [] { return twoFrames(10); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = path("scan.orvek");
        plexo::writeView(c.before(), target);
        auto after = c.after();
        plexo::writeView(after, target);
        EXPECT_EQ(pixelsOf(plexo::openView(target)), pixelsOf(after));
        EXPECT_EQ(leftovers(), std::vector<std::string>());
        struct stat info;
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~currentUmask());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
}

// Views opened before a rewrite keep reading the files they opened, even after a rewrite with
// a smaller image (a file shrunk in place would fault a mapped reader); a multi-image opened
// before refuses to mix its header with the new frame files.
TEST_F(ReplaceOnDisk, ViewsOpenedBeforeARewriteKeepTheOldImage)
{
    const std::string target = path("old.orvek");
    auto first = patternImage({1024, 512}, vexa::DataTypeId::UINT16, 1);
    plexo::writeView(first, target);
    auto old = openImage(target);
    std::vector<uint8_t> row(2048);
    old->readRegion(vexa::RegionXu64({0, 0}, {1024, 1}), row.data()); // maps the data file
    auto second = patternImage({16, 4}, vexa::DataTypeId::UINT8, 2);
    plexo::writeView(second, target);
    EXPECT_EQ(imageBytes(*old), imageBytes(*first));
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*second));

    const std::string multiPath = path("multi.orvek");
    plexo::writeView(twoFrames(3), multiPath);
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(multiPath));
    auto frame0 = multi->frame(0);
    plexo::writeView(twoFrames(4), multiPath);
    EXPECT_EQ(imageBytes(*frame0), pixelsOf(twoFrames(3))[0]);
    EXPECT_EQ(errorOf([&] { multi->frame(1); }),
              "The ORVEK file '" + multiPath + "' was replaced or removed since it was opened: open it again to read "
              "its frames");
}

// A view written onto its own path (from the files it reads), small and large enough for the
// mapped write path: the image comes back unchanged instead of being truncated first.
TEST_F(ReplaceOnDisk, AViewWrittenOntoItsOwnFiles)
{
    const struct
    {
        const char* name;
        vexa::VectorXu64 shape;
    } cases[] = {{"small", {100, 30}}, {"40 MiB", {4096, 2560, 2}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = path("self.orvek");
        auto original = patternImage(c.shape, vexa::DataTypeId::UINT16, 11);
        plexo::writeView(original, target);
        plexo::writeView(openImage(target), target);
        EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
}

// Writes that fail half-way, for every reason a disk or a source gives: the old image reads
// back whole and no temporary file stays.
TEST_F(ReplaceOnDisk, FailedRewritesLeaveTheOldImage)
{
    const std::string target = path("keep.orvek");
    auto original = patternImage({256, 128}, vexa::DataTypeId::UINT16, 1);
    const auto large = [] { return patternImage({1024, 3000}, vexa::DataTypeId::UINT8, 2); };
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<vexa::View>()> view;
        const char* error;
    } cases[] = {
        {"the source fails in its second stripe", [&] { return std::make_shared<InterruptedView>(large(), 1); },
         "camera link lost"},
        {"a multi-image frame fails",
         [&] {
             return vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<vexa::ImageView>>{
                 patternImage({8, 8}, vexa::DataTypeId::UINT8, 3), std::make_shared<InterruptedView>(large(), 2)});
         },
         "camera link lost"},
        {"the folder is renamed during the write",
         [&] {
             return std::make_shared<InterruptedView>(large(), 3, [&] {
                 fs::rename(folder, folder.string() + "-moved");
             });
         },
         "cannot replace"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        plexo::writeView(original, target);
        const std::string error = errorOf([&] { plexo::writeView(c.view(), target); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (fs::exists(folder.string() + "-moved"))
        {
            // Nothing may claim success; the moved folder holds the old image.
            EXPECT_FALSE(fs::exists(folder));
            fs::rename(folder.string() + "-moved", folder);
        }
        EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
}

// A data file that cannot be replaced (immutable, root only): the error names it, and the old
// header is put back, so the old image still reads.
TEST_F(ReplaceOnDisk, AnImmutableDataFileKeepsTheOldImage)
{
    const std::string target = path("frozen.orvek");
    auto original = patternImage({64, 64}, vexa::DataTypeId::UINT8, 1);
    plexo::writeView(original, target);
    const int fd = ::open(path("frozen.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool frozen = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!frozen)
    {
        ::close(fd);
        GTEST_SKIP() << "cannot mark a file immutable here (needs root and ext4/xfs): " << std::strerror(errno);
    }
    const std::string error = errorOf([&] { plexo::writeView(patternImage({32, 32}, vexa::DataTypeId::UINT16, 2), target); });
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_NE(error.find("cannot replace '" + path("frozen.bin") + "': Operation not permitted; the previous files "
                         "are back in place"),
              std::string::npos)
        << error;
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A file system that fills up during an overwrite (a 1 MiB tmpfs, root only): the old image
// stays and the space the failed write took is given back.
TEST_F(ReplaceOnDisk, AFullDiskKeepsTheOldImageAndFreesItsSpace)
{
    const fs::path mountPoint = folder / "tmpfs";
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount
    {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    auto freeBytes = [&] {
        struct statvfs info;
        ::statvfs(mountPoint.c_str(), &info);
        return info.f_bavail * info.f_frsize;
    };
    const std::string target = (mountPoint / "a.orvek").string();
    auto original = patternImage({512, 512}, vexa::DataTypeId::UINT8, 1); // 256 KiB
    plexo::writeView(original, target);
    const auto before = freeBytes();
    const std::string error =
        errorOf([&] { plexo::writeView(patternImage({1024, 1024}, vexa::DataTypeId::UINT8, 2), target); });
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
    EXPECT_EQ(freeBytes(), before);
}

// Two writers of one path at once, many times: each write succeeds and the path holds one of
// the two images whole, never pixels of both or one's header over the other's data.
TEST_F(ReplaceOnDisk, ConcurrentWritersLeaveOneWholeImage)
{
    const std::string target = path("race.orvek");
    const std::vector<std::shared_ptr<vexa::View>> views{patternImage({300, 100}, vexa::DataTypeId::UINT16, 1),
                                                         patternImage({100, 300}, vexa::DataTypeId::UINT16, 2)};
    const auto expected0 = pixelsOf(views[0]);
    const auto expected1 = pixelsOf(views[1]);
    std::atomic<int> failures{0};
    auto writer = [&](size_t which) {
        for (int i = 0; i < 40; ++i)
            if (errorOf([&] { plexo::writeView(views[which], target); }) != "no error")
                ++failures;
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto result = pixelsOf(plexo::openView(target));
    EXPECT_TRUE(result == expected0 || result == expected1);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

namespace {

// "<pid>-<host>-<random>" as this machine's replacements name their files, for process `pid`.
std::string tokenOf(pid_t pid)
{
    auto probe = vexa::FileReplacement::create((fs::temp_directory_path() / "probe.orvek").string());
    const std::string temporary = probe->temporary(); // ".probe.orvek.plexo-<pid>-<host>-<random>-u1.tmp"
    const std::string token = temporary.substr(temporary.find(".plexo-") + 7);
    const std::string host = token.substr(token.find('-') + 1, 8);
    return std::to_string(pid) + "-" + host + "-00ff";
}

pid_t deadProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace

// What a killed writer of this machine left is removed by the next write in that folder; files
// of a live writer, and of writers on other machines (another host tag), stay.
TEST_F(ReplaceOnDisk, LeftoversOfAKilledWriterAreRemoved)
{
    const std::string dead = tokenOf(deadProcess());
    const std::string live = tokenOf(::getppid());
    const std::vector<std::string> gone{".a.bin.plexo-" + dead + "-1.tmp", ".a.orvek.plexo-" + dead + "-2.tmp",
                                        ".a.bin.plexo-" + dead + "-u3.tmp"};
    const std::vector<std::string> kept{".a.bin.plexo-1-0badf00d-00ff-1.tmp", ".a.bin.plexo-" + live + "-1.tmp"};
    for (const auto& name : gone)
        std::ofstream(path(name)) << "left";
    for (const auto& name : kept)
        std::ofstream(path(name)) << "in use";
    plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("b.orvek"));
    auto found = leftovers();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, kept);
}

// A writer killed during its renames (old header aside, some data files already new, no header
// in place): the next write in the folder puts the old files back, and the old image reads again.
TEST_F(ReplaceOnDisk, AWriterKilledDuringItsRenamesIsRolledBack)
{
    const std::string target = path("scan.orvek");
    auto original = vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<vexa::ImageView>>{
        patternImage({32, 8}, vexa::DataTypeId::UINT8, 1), patternImage({16, 8}, vexa::DataTypeId::UINT16, 2)});
    plexo::writeView(original, target);
    const std::string token = tokenOf(deadProcess());
    // The state the dead writer left: header aside, frame 0 replaced (old kept aside), frame 1 not yet.
    fs::rename(target, path(".scan.orvek.plexo-" + token + "-h.old"));
    fs::create_hard_link(path("scan_frame0.bin"), path(".scan_frame0.bin.plexo-" + token + "-1.old"));
    std::ofstream(path(".new")) << std::string(256, 'N');
    fs::rename(path(".new"), path("scan_frame0.bin"));
    std::ofstream(path(".scan_frame1.bin.plexo-" + token + "-2.tmp")) << "new frame 1";
    std::ofstream(path(".scan.orvek.plexo-" + token + "-3.tmp")) << "new header";
    EXPECT_NE(errorOf([&] { plexo::openView(target); }).find("No such file or directory"), std::string::npos);

    plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("other.orvek"));
    EXPECT_EQ(pixelsOf(plexo::openView(target)), pixelsOf(original));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// The durable option syncs before returning; it takes true/false (or a number), nothing else.
TEST_F(ReplaceOnDisk, DurableWrites)
{
    auto image = patternImage({64, 32}, vexa::DataTypeId::UINT16, 3);
    plexo::GeneralOptions durable;
    durable.setBool("durable", true);
    plexo::writeView(image, path("d.orvek"), durable);
    EXPECT_EQ(imageBytes(*openImage(path("d.orvek"))), imageBytes(*image));
    plexo::GeneralOptions wrong;
    wrong.setString("durable", "yes");
    EXPECT_EQ(errorOf([&] { plexo::writeView(image, path("e.orvek"), wrong); }),
              "The option \"durable\" takes true or false");
    EXPECT_FALSE(fs::exists(path("e.orvek")));
}

// A writer opened on a path writes nothing there until it finishes; dropped before that, it
// leaves the old image and no temporary file.
TEST_F(ReplaceOnDisk, AnUnfinishedWriterChangesNothing)
{
    const std::string target = path("w.orvek");
    auto original = patternImage({16, 16}, vexa::DataTypeId::UINT8, 1);
    plexo::writeView(original, target);
    {
        auto writer = plexo::openWriter(patternImage({8, 8}, vexa::DataTypeId::UINT8, 2), target);
        writer->writeInit();
        writer->writeData();
        EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
    }
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    auto replacement = patternImage({8, 8}, vexa::DataTypeId::UINT8, 2);
    auto writer = plexo::openWriter(replacement, target);
    writer->writeInit();
    writer->writeData();
    writer->writeFinish();
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*replacement));
}
