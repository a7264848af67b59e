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
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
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
        ::unsetenv("PLEXO_LOCK_TIMEOUT");
        ::unsetenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER");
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
        std::sort(found.begin(), found.end());
        return found;
    }
    // Every name in `where`, sorted.
    static std::vector<std::string> namesIn(const fs::path& where)
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(where))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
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

// A view that lets a test look at the destination each time the writer reads pixels.
class WatchedView : public PixelsOnlyView
{
public:
    WatchedView(std::shared_ptr<vexa::ImageView> pixels, std::function<void()> watch)
        : PixelsOnlyView(std::move(pixels)), m_watch(std::move(watch))
    {
    }
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        m_watch();
        PixelsOnlyView::readRegion(region, destination);
    }

private:
    std::function<void()> m_watch;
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

namespace {

// The lock file a writer holds beside its files while it lives (".<name>.plexo-<token>-lock.tmp").
std::string lockName(const std::string& name, const std::string& token)
{
    return "." + name + ".plexo-" + token + "-lock.tmp";
}

} // namespace

// What a writer that is gone left is removed by the next write in that folder. A writer is gone
// when its lock file can be locked, whatever its process number says (numbers are reused, and mean
// nothing on another machine); files of a writer that holds its lock, or that has no lock file to
// tell, stay.
TEST_F(ReplaceOnDisk, LeftoversOfAKilledWriterAreRemoved)
{
    const std::string dead = tokenOf(deadProcess());
    const std::string runningButUnlocked = tokenOf(::getppid());
    const std::string goneButLocked = tokenOf(deadProcess()) + "e"; // a child it forked may still hold the lock
    const std::vector<std::string> gone{".a.bin.plexo-" + dead + "-1.tmp",
                                        ".a.orvek.plexo-" + dead + "-2.tmp",
                                        ".a.orvek.plexo-" + dead + "-u3.tmp",
                                        lockName("a.orvek", dead),
                                        ".c.bin.plexo-" + runningButUnlocked + "-1.tmp",
                                        lockName("c.orvek", runningButUnlocked)};
    std::vector<std::string> kept{".d.bin.plexo-" + goneButLocked + "-1.tmp", lockName("d.orvek", goneButLocked),
                                  ".e.bin.plexo-1-0badf00d-00ff-1.tmp"}; // no lock file
    std::sort(kept.begin(), kept.end());
    for (const auto& name : gone)
        std::ofstream(path(name)) << "left";
    for (const auto& name : kept)
        std::ofstream(path(name)) << "in use";
    const int holder = ::open(path(lockName("d.orvek", goneButLocked)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("b.orvek"));
    EXPECT_EQ(leftovers(), kept);
    ::close(holder);
}

// A writer killed during its renames (old header aside, no header in place) is settled by the next
// write in the folder, and the folder never ends without a header: rolled back while every old
// file it replaced has a second name ("h"), finished when one had none ("x", the old image cannot
// come back whole); one that cannot be finished keeps its old header aside, since the data files
// it names may hold new pixels already: the image then reads as missing, never as other pixels.
TEST_F(ReplaceOnDisk, AWriterKilledDuringItsRenamesIsSettled)
{
    const std::string target = path("scan.orvek");
    const std::shared_ptr<vexa::View> original = twoFrames(1);
    const std::shared_ptr<vexa::View> replacement = twoFrames(20);
    // The new image's files, made aside, as the dead writer's temporaries held them.
    const fs::path staging = folder / "staging";
    fs::create_directories(staging);
    plexo::writeView(replacement, (staging / "scan.orvek").string());
    const struct
    {
        const char* name;
        const char* asideRole;
        bool newHeaderLeft;
        const char* expected; // "old", "new" or "none"
    } cases[] = {
        {"old files kept aside", "h", true, "old"},
        {"a data file had no second name", "x", true, "new"},
        {"a data file had no second name and the new header is gone", "x", false, "none"},
    };
    int writes = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        plexo::writeView(original, target);
        const std::vector<uint8_t> oldHeader = fileBytes(target);
        const std::string token = tokenOf(deadProcess());
        std::ofstream(path(lockName("scan.orvek", token))) << "";
        // Header aside, frame 0 replaced (its old file kept aside for "h"), frame 1 and the header not yet.
        fs::rename(target, path(".scan.orvek.plexo-" + token + "-" + c.asideRole + ".old"));
        if (std::string(c.asideRole) == "h")
            fs::create_hard_link(path("scan_frame0.bin"), path(".scan_frame0.bin.plexo-" + token + "-1.old"));
        fs::copy_file(staging / "scan_frame0.bin", folder / ".new");
        fs::rename(folder / ".new", folder / "scan_frame0.bin");
        fs::copy_file(staging / "scan_frame1.bin", path(".scan_frame1.bin.plexo-" + token + "-3.tmp"));
        if (c.newHeaderLeft)
            fs::copy_file(staging / "scan.orvek", path(".scan.orvek.plexo-" + token + "-1.tmp"));
        EXPECT_NE(errorOf([&] { plexo::openView(target); }).find("No such file or directory"), std::string::npos);

        plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("other" + std::to_string(++writes) + ".orvek"));
        if (std::string(c.expected) == "none")
        {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(fileBytes(path(".scan.orvek.plexo-" + token + "-x.old")), oldHeader);
            for (const auto& name : leftovers())
                fs::remove(path(name));
            continue;
        }
        EXPECT_EQ(pixelsOf(plexo::openView(target)), pixelsOf(std::string(c.expected) == "old" ? original : replacement));
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }

    // The same state while the writer still holds its lock: nothing moves until it lets go.
    plexo::writeView(original, target);
    const std::string token = tokenOf(deadProcess());
    const std::string lock = path(lockName("scan.orvek", token));
    std::ofstream(lock) << "";
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    fs::rename(target, path(".scan.orvek.plexo-" + token + "-h.old"));
    const auto planted = leftovers();
    plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("other" + std::to_string(++writes) + ".orvek"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(leftovers(), planted);
    ::close(holder);
    // A writer's lock let go changes nothing in the folder, and this process looks through a folder
    // again only once it changed: a new file stands for the next writer's.
    std::ofstream(path("changed")) << "";
    plexo::writeView(patternImage({4, 4}, vexa::DataTypeId::UINT8), path("other" + std::to_string(++writes) + ".orvek"));
    EXPECT_EQ(pixelsOf(plexo::openView(target)), pixelsOf(original));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// A data file whose path is a symbolic link out of the header's folder (planted, say, as
// "shared/result.bin -> ../home/authorized_keys"): the write is refused and the file the link
// points to stays as it was, unless the caller allows data outside the folder as for reading.
// Links that stay inside, a dangling link and a header that is itself a link are written as before.
TEST_F(ReplaceOnDisk, DataFileLinksLeadingOutOfTheFolder)
{
    const fs::path shared = folder / "shared";
    const std::string keys = path("home/authorized_keys");
    const std::string keysText = "ssh-ed25519 AAAA planted";
    plexo::GeneralOptions allow;
    allow.setBool("allow_data_outside_folder", true);
    const auto image = patternImage({16, 8}, vexa::DataTypeId::UINT8, 4);
    const auto keysUntouched = [&] { EXPECT_EQ(text(fileBytes(keys)), keysText); };
    const struct
    {
        const char* name;
        std::string header;                // in shared/
        std::string link, linkTarget;      // a link made in shared/ first
        plexo::GeneralOptions options;
        bool allowByEnvironment;
        std::string error;                 // a part of it; "" for none
        std::function<void()> check;
    } cases[] = {
        {"a link to a file outside", "result.orvek", "result.bin", "../home/authorized_keys", {}, false,
         "leads outside the folder", [&] {
             keysUntouched();
             EXPECT_TRUE(fs::is_symlink(shared / "result.bin"));
             EXPECT_EQ(namesIn(shared), (std::vector<std::string>{"result.bin", "sub"}));
         }},
        {"an absolute link to a file outside", "result.orvek", "result.bin", keys, {}, false, "leads outside the folder",
         keysUntouched},
        {"a multi-image frame", "m.orvek", "m_frame1.bin", "../home/authorized_keys", {}, false,
         "leads outside the folder", keysUntouched},
        {"allowed by the option", "result.orvek", "result.bin", "../home/authorized_keys", allow, false, "",
         [&] { EXPECT_EQ(fileBytes(keys), imageBytes(*image)); }},
        {"allowed by PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "result.orvek", "result.bin", "../home/authorized_keys", {}, true,
         "", [&] { EXPECT_EQ(fileBytes(keys), imageBytes(*image)); }},
        {"a link that stays inside", "in.orvek", "in.bin", "sub/in-data.bin", {}, false, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(shared / "in.bin"));
             EXPECT_EQ(fileBytes((shared / "sub" / "in-data.bin").string()), imageBytes(*image));
         }},
        {"a dangling link out", "d.orvek", "d.bin", "../home/missing", {}, false, "",
         [&] {
             EXPECT_FALSE(fs::exists(path("home/missing")));
             EXPECT_FALSE(fs::is_symlink(shared / "d.bin"));
         }},
        // The header is written as the file the link points to: its data file is named after it
        // and lies beside it, so that both paths read the new header with the new pixels.
        {"a header that is a link out", "linked.orvek", "linked.orvek", "../home/real.orvek", {}, false, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(shared / "linked.orvek"));
             EXPECT_TRUE(fs::exists(path("home/real.orvek")));
             EXPECT_FALSE(fs::exists(shared / "linked.bin"));
             EXPECT_FALSE(fs::exists(path("home/linked.bin")));
             EXPECT_EQ(fileBytes(path("home/real.bin")), imageBytes(*image));
             EXPECT_EQ(pixelsOf(plexo::openView(path("home/real.orvek"))), pixelsOf(image));
             keysUntouched();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(shared / "sub");
        fs::create_directories(folder / "home");
        std::ofstream(keys) << keysText;
        std::ofstream(path("home/real.orvek")) << "{}";                       // a linked header's target
        std::ofstream((shared / "sub" / "in-data.bin").string()) << "old"; // an inside link's target
        fs::create_symlink(c.linkTarget, shared / c.link);
        if (c.allowByEnvironment)
            ::setenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "1", 1);
        const std::string header = (shared / c.header).string();
        const std::shared_ptr<vexa::View> view =
            c.header == "m.orvek" ? vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<vexa::ImageView>>{image, image})
                                  : std::shared_ptr<vexa::View>(image);
        const std::string error = errorOf([&] { plexo::writeView(view, header, c.options); });
        ::unsetenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER");
        if (c.error.empty())
        {
            EXPECT_EQ(error, "no error");
            EXPECT_EQ(pixelsOf(plexo::openView(header, allow)), pixelsOf(view));
        }
        else
        {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find("allow_data_outside_folder"), std::string::npos) << error;
            EXPECT_FALSE(fs::exists(header));
        }
        c.check();
    }
}

// New files take the permission bits of the files they replace and nothing more: no setuid,
// setgid or sticky bit, and never wider than their final mode while they are written (a reader
// who opened a temporary file while it was wider would keep it open). A caller's own temporary
// (for writers outside C++) stays private until it is bound to the file it replaces.
TEST_F(ReplaceOnDisk, NewFilesTakeOnlyThePermissionBitsOfTheOldOnes)
{
    const std::string target = path("mode.orvek");
    const mode_t umaskNow = currentUmask();
    const struct
    {
        mode_t before, after;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0444, 0444}, {04755, 0755}, {02750, 0750}, {01644, 0644}, {06777, 0777}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.before));
        plexo::writeView(patternImage({32, 16}, vexa::DataTypeId::UINT8, 1), target);
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        ASSERT_EQ(::chmod(path("mode.bin").c_str(), c.before), 0);
        std::vector<mode_t> seen; // the modes of the temporary files while pixels are read
        auto watched = std::make_shared<WatchedView>(patternImage({32, 16}, vexa::DataTypeId::UINT8, 2), [&] {
            for (const auto& name : leftovers())
            {
                struct stat info;
                if (name.find("-lock.tmp") == std::string::npos && ::stat(path(name).c_str(), &info) == 0)
                    seen.push_back(info.st_mode & 07777);
            }
        });
        plexo::writeView(watched, target);
        ASSERT_FALSE(seen.empty());
        for (const mode_t mode : seen)
            EXPECT_EQ(mode & ~c.after, 0u) << std::oct << mode;
        for (const std::string& name : {target, path("mode.bin")})
        {
            struct stat info;
            ASSERT_EQ(::stat(name.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.after) << name;
        }
    }

    ASSERT_EQ(::chmod(path("mode.bin").c_str(), 0600), 0);
    auto replacement = vexa::FileReplacement::create(target);
    const struct
    {
        const char* name;
        std::string finalPath;
        mode_t bound;
    } temporaries[] = {{"replacing a 0600 file", path("mode.bin"), 0600},
                       {"a new file", path("new.bin"), 0666 & ~umaskNow}};
    for (const auto& t : temporaries)
    {
        SCOPED_TRACE(t.name);
        const std::string temporary = replacement->temporary();
        struct stat info;
        ASSERT_EQ(::stat(temporary.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
        replacement->bind(temporary, t.finalPath);
        // Bound, it is named as a staged file of its target: a recovery after a crash during the
        // renames can tell where it belongs.
        const std::string staged = replacement->stagedPath(t.finalPath);
        EXPECT_EQ(fs::path(staged).filename().string().rfind("." + fs::path(t.finalPath).filename().string() + ".plexo-", 0),
                  0u) << staged;
        EXPECT_FALSE(fs::exists(temporary));
        ASSERT_EQ(::stat(staged.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, t.bound) << std::oct << info.st_mode;
    }
    replacement->discard();
}

// Another process that keeps the folder's lock (stopped, or hung on a network share) holds a
// write PLEXO_LOCK_TIMEOUT seconds at most: the write then fails naming the folder, leaving the
// old image and nothing else. A lock let go within that time is waited for.
TEST_F(ReplaceOnDisk, AHeldFolderLockIsWaitedForABoundedTime)
{
    const std::string target = path("locked.orvek");
    const auto original = patternImage({16, 16}, vexa::DataTypeId::UINT8, 1);
    plexo::writeView(original, target);
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ::setenv("PLEXO_LOCK_TIMEOUT", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { plexo::writeView(patternImage({8, 8}, vexa::DataTypeId::UINT8, 2), target); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find("another process holds the lock of its folder '" + folder.string() + "'"), std::string::npos)
        << error;
    EXPECT_NE(error.find("PLEXO_LOCK_TIMEOUT"), std::string::npos) << error;
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*original));
    EXPECT_EQ(leftovers(), std::vector<std::string>());

    ::setenv("PLEXO_LOCK_TIMEOUT", "30", 1);
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(held);
    });
    const auto second = patternImage({8, 8}, vexa::DataTypeId::UINT8, 3);
    EXPECT_EQ(errorOf([&] { plexo::writeView(second, target); }), "no error");
    letGo.join();
    EXPECT_EQ(imageBytes(*openImage(target)), imageBytes(*second));
}

// Once a rewrite returns, the folder holds the image's files and nothing else, whatever the size
// of the old data file (a large one's blocks are freed later, off the caller's path, but its name
// goes at once); a view opened before keeps reading the old pixels.
TEST_F(ReplaceOnDisk, ARewriteLeavesOnlyTheImagesFiles)
{
    const struct
    {
        const char* name;
        vexa::VectorXu64 shape;
    } cases[] = {{"small", {64, 64}}, {"64 MiB", {8192, 8192}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = path("scan.orvek");
        const auto old = patternImage(c.shape, vexa::DataTypeId::UINT8, 1);
        plexo::writeView(old, target);
        auto before = openImage(target);
        plexo::writeView(patternImage({32, 32}, vexa::DataTypeId::UINT8, 2), target);
        EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"scan.bin", "scan.orvek"}));
        const vexa::RegionXu64 lastRow({0, c.shape[1] - 1}, {c.shape[0], 1});
        std::vector<uint8_t> read(c.shape[0]), expected(c.shape[0]);
        before->readRegion(lastRow, read.data());
        old->readRegion(lastRow, expected.data());
        EXPECT_EQ(read, expected);
    }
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
