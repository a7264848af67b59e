// What a header may make the reader open: data files beneath the header's folder only (no
// symbolic link leading out), regular files only, never blocking; and headers bounded in size.
#include "orvek_test_support.h"

#include <plexo/plexo.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvektest;
namespace fs = boost::filesystem;

namespace {

const char* const kOutside = "leads outside the folder";

class Confinement : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(initPluginsOfThisBuild()) << "the ORVEK plug-in of this build does not load";
        root = fs::temp_directory_path() / ("confinement-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "images" / "sub");
        fs::create_directories(root / "outside");
        std::ofstream(dataPath("images/img.bin"), std::ios::binary) << kPixels;
        std::ofstream(dataPath("images/sub/img.bin"), std::ios::binary) << kPixels;
        std::ofstream(dataPath("outside/secret.bin"), std::ios::binary) << kPixels;
        fs::create_symlink("img.bin", root / "images" / "same.bin");
        fs::create_symlink("sub/img.bin", root / "images" / "down.bin");
        fs::create_symlink("sub", root / "images" / "linked-sub");
        fs::create_symlink("../outside/secret.bin", root / "images" / "up.bin");
        fs::create_symlink("/etc/os-release", root / "images" / "etc.bin");
        fs::create_symlink("../outside", root / "images" / "linked-out");
        fs::create_symlink("/dev/zero", root / "images" / "zero.bin");
        fs::create_symlink("/proc/self/mem", root / "images" / "mem.bin");
        ASSERT_EQ(::mkfifo(dataPath("images/fifo.bin").c_str(), 0600), 0);
    }
    void TearDown() override
    {
        ::unsetenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER");
        ::unsetenv("PLEXO_MAX_HEADER_BYTES");
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string dataPath(const std::string& name) const { return (root / name).string(); }

    // A header in images/ naming `data` for a 4 x 2 UINT8 image; returns its path.
    std::string header(const std::string& data, const std::string& name = "h.orvek") const
    {
        const std::string path = dataPath("images/" + name);
        std::ofstream(path) << R"({"data":")" << data << R"(","dtype":65800,"shape":[4,2],"view_type":"ImageView"})";
        return path;
    }

    // The pixels of the image the header names, or the error opening or reading it gives; the
    // call may not block.
    std::string outcome(const std::string& headerPath, const plexo::GeneralOptions& options = {}) const
    {
        auto result = std::async(std::launch::async, [&] {
            return errorOf([&] {
                auto image = std::dynamic_pointer_cast<vexa::ImageView>(plexo::openView(headerPath, options));
                throw std::runtime_error("pixels " + text(imageBytes(*image)));
            });
        });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            ADD_FAILURE() << "opening " << headerPath << " blocks";
            std::abort(); // a thread stuck in open cannot be joined
        }
        return result.get();
    }

    static constexpr const char* kPixels = "ABCDEFGH";
    fs::path root;
};

} // namespace

TEST_F(Confinement, DataFilesBeneathTheHeadersFolder)
{
    const std::string pixels = std::string("pixels ") + kPixels;
    const struct
    {
        const char* data;
        std::string expected; // the pixels, or a part of the error
    } cases[] = {
        {"img.bin", pixels},
        {"sub/img.bin", pixels},
        {"same.bin", pixels},           // a link to a file beside it
        {"down.bin", pixels},           // a link into a sub-folder
        {"linked-sub/img.bin", pixels}, // a linked sub-folder
        {"sub/../img.bin", pixels},
        {"/img.bin", pixels}, // an absolute name is taken inside the folder
        {"up.bin", kOutside},
        {"etc.bin", kOutside},
        {"linked-out/secret.bin", kOutside},
        {"zero.bin", kOutside},
        {"mem.bin", kOutside},
        {"../outside/secret.bin", "lies outside the header's folder"},
        {"sub/../../outside/secret.bin", "lies outside the header's folder"},
        {"/etc/os-release", "No such file or directory"},
        {"%2e%2e/outside/secret.bin", "No such file or directory"}, // names are not decoded
        {"fifo.bin", "is not a regular file (a FIFO)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.data);
        const std::string result = outcome(header(c.data));
        EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    }
}

// A multi-image frame is held to the same rule when it is opened.
TEST_F(Confinement, MultiImageFrames)
{
    const std::string path = dataPath("images/m.orvek");
    std::ofstream(path) << R"({"frames":[{"data":"img.bin","dtype":65800,"shape":[4,2],"view_type":"ImageView"},)"
                        << R"({"data":"up.bin","dtype":65800,"shape":[4,2],"view_type":"ImageView"}],)"
                        << R"("view_type":"MultiImageView"})";
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(plexo::openView(path));
    ASSERT_TRUE(multi);
    EXPECT_EQ(text(imageBytes(*multi->frame(0))), kPixels);
    EXPECT_NE(errorOf([&] { multi->frame(1); }).find(kOutside), std::string::npos);
}

// The switch for data kept on linked volumes: the option or the environment variable lets links
// lead out; devices and files that cannot hold the image are still refused.
TEST_F(Confinement, DataOutsideTheFolderWhenAllowed)
{
    plexo::GeneralOptions allow;
    allow.setBool("allow_data_outside_folder", true);
    const std::string pixels = std::string("pixels ") + kPixels;
    EXPECT_EQ(outcome(header("up.bin"), allow), pixels);
    EXPECT_EQ(outcome(header("linked-out/secret.bin"), allow), pixels);
    EXPECT_NE(outcome(header("zero.bin"), allow).find("is not a regular file (a character device)"), std::string::npos);
    EXPECT_NE(outcome(header("mem.bin"), allow).find("holds 0 bytes, but the header"), std::string::npos);
    EXPECT_NE(outcome(header("../outside/secret.bin"), allow).find("lies outside the header's folder"),
              std::string::npos);
    ::setenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "1", 1);
    EXPECT_EQ(outcome(header("up.bin")), pixels);
    ::setenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "0", 1);
    EXPECT_NE(outcome(header("up.bin")).find(kOutside), std::string::npos);
}

// Headers: bounded in size before anything is read (a sparse 4 GiB file is refused at once and
// without the memory), free of NUL bytes, regular files that never block the caller.
TEST_F(Confinement, HeadersThatAreNotHeaders)
{
    const std::string sparse = dataPath("images/sparse.orvek");
    std::ofstream(sparse) << R"({"dtype":65800,"shape":null,"view_type":"ImageView"})";
    fs::resize_file(sparse, uint64_t{4} << 30);
    const std::string nul = dataPath("images/nul.orvek");
    {
        std::ofstream out(nul, std::ios::binary);
        out << R"({"dtype":65800,"shape":null,"view_type":"ImageView"})";
        out.put('\0');
        out << "rest";
    }
    fs::create_directories(dataPath("images/dir.orvek"));
    const std::string fifo = dataPath("images/fifo.orvek");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    plexo::GeneralOptions small;
    small.setInt("max_header_bytes", 20);
    const struct
    {
        const char* name;
        std::string path;
        plexo::GeneralOptions options;
        std::string expected;
    } cases[] = {
        {"sparse 4 GiB", sparse, {},
         "The ORVEK header '" + sparse + "' is 4294967296 bytes long, more than the limit of 67108864 bytes"},
        {"over a lowered limit", header("img.bin"), small, "more than the limit of 20 bytes"},
        {"NUL byte", nul, {}, "holds a NUL byte at byte 52: it is not a JSON text"},
        {"FIFO", fifo, {}, "is not a regular file (a FIFO)"},
        {"folder", dataPath("images/dir.orvek"), {}, "Is a directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string result = outcome(c.path, c.options);
        EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    }
    // The sparse header again, in a process of its own, whose peak memory is then its own: what
    // it inherits (this process's resident pages) and at most 256 MiB more.
    long residentPages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        long size = 0;
        statm >> size >> residentPages;
    }
    const long inheritedKb = residentPages * (::sysconf(_SC_PAGESIZE) / 1024);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(errorOf([&] { plexo::openView(sparse); }).find("more than the limit") != std::string::npos ? 0 : 1);
    int status = 0;
    struct rusage usage;
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(usage.ru_maxrss - inheritedKb, 256 * 1024) << "kB of peak memory to refuse a 4 GiB header";
    ::setenv("PLEXO_MAX_HEADER_BYTES", "30", 1);
    EXPECT_NE(outcome(header("img.bin")).find("more than the limit of 30 bytes"), std::string::npos);
}
