// File and memory streams, random access, storages and the factories between them.
#include "vexa/vexa.h"

#include "../../platform/vexa/src/DataAccessImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace vexa;

namespace {

// Gives one test a fresh folder and removes it, with everything inside, when the scope ends. Tests
// declare it before their streams, so the streams are destroyed, and hand over their last bytes,
// while the folder still exists.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/vexa_test_XXXXXX";
        const char* made = ::mkdtemp(templ);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        // made points into the local array, so the name is copied before the constructor returns.
        m_path = made;
    }
    // The removal is recursive because tests leave files, and one of them a FIFO, behind. The
    // result is dropped, as a destructor has no good way to report it.
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Makes reproducible noise: the same size and seed give the same bytes on each call, so a test can
// build expected content anew instead of keeping it. Tests that overwrite a file use different
// seeds for the old and new content, so a stale byte shows up as a difference.
std::vector<uint8_t> pattern(size_t size, uint32_t seed = 12345)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 random(seed);
    for (size_t i = 0; i < size; i += 8)
    {
        const uint64_t word = random();
        // The generator yields 8 bytes at a time and the last word is cut to fit. For size 100 the
        // final round has i = 96 and copies min(8, 4) = 4 bytes, so nothing is written past the
        // vector.
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// Reads a file through the standard library rather than the streams under test, so an error in
// those cannot hide itself. It sees only what has reached the operating system, so a stream still
// open must be flushed first.
std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg gives its size. For a file that did not open tellg
    // gives -1, which the max turns into 0: a missing file comes back as an empty vector, not as
    // an error.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Creates the file or replaces its whole content, and closes it on return, so the bytes can be
// read right afterwards. The folder must exist; a failure is not reported here and shows only when
// the content is compared.
void spit(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the action and returns the text of the Error it throws, so that a test can compare wording.
// Exceptions of other types pass through and fail the test.
std::string messageOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Error& e)
    {
        return e.what();
    }
    // A text rather than an empty string, so that a comparison that fails because nothing was
    // thrown says so in its output.
    return "<no error>";
}

// File streams reserve the space of writes from the first size on; reads and writes of at least
// two pieces of the second size are shared among threads.
constexpr size_t kReservingWrite = FileStream::RESERVE_SIZE;
// 16 MiB. Unlike the size above, this is a number of its own and not taken from FileStream, so it
// has to follow the library's threshold: if that grew past it, the tests would still pass but no
// longer reach the threaded paths. Tests add a few bytes to twice this size so that the work does
// not divide evenly.
constexpr size_t kParallelPiece = size_t{16} << 20;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A seekable stream over a vector that is neither a file nor a memory stream.
class VectorStream : public StreamAccess
{
public:
    // The stream owns its bytes. A test that passes an lvalue gets a copy made, and can go on
    // comparing against its own vector.
    explicit VectorStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    std::shared_ptr<DataStorage> storage() const override { return nullptr; }
    std::string path() const override { return "vector"; }
    StreamAccessCapabilitySet capabilities() const override
    {
        return {StreamAccessCapability::READ, StreamAccessCapability::WRITE, StreamAccessCapability::SEEK};
    }
    // Returns fewer bytes than asked for even when more are left, so a caller has to loop until it
    // gets 0. A request for 777 bytes takes 156 calls: 155 of 5 bytes and one of 2.
    size_t read(size_t size, void* destination) override
    {
        // This check comes before the subtraction below, which would wrap around to a huge count
        // if a seek had left the position past the end.
        if (m_position >= m_bytes.size())
            return 0;
        // Hands out at most 5 bytes per call, like a pipe.
        const size_t n = std::min({size, m_bytes.size() - m_position, size_t(5)});
        std::memcpy(destination, m_bytes.data() + m_position, n);
        m_position += n;
        return n;
    }
    // Takes the whole size in one call, unlike read. It overwrites what lies at the position and
    // grows the vector only by what reaches past the end: with 10 bytes, position 8 and size 4, it
    // grows to 12. A gap left by an earlier seek is filled with zeros by the resize.
    size_t write(size_t size, const void* source) override
    {
        if (m_position + size > m_bytes.size())
            m_bytes.resize(m_position + size);
        std::memcpy(m_bytes.data() + m_position, source, size);
        m_position += size;
        return size;
    }
    void flush() override {}
    int64_t tell() override { return static_cast<int64_t>(m_position); }
    // Moves the position only. From the end of 10 bytes, an offset of -3 gives 7; a target past
    // the end leaves the vector as it is until a write gets there.
    void seek(int64_t offset, SeekOrigin origin) override
    {
        const int64_t base = origin == SeekOrigin::BEGIN ? 0 : origin == SeekOrigin::END ? int64_t(m_bytes.size()) : int64_t(m_position);
        m_position = static_cast<size_t>(base + offset);
    }

private:
    std::vector<uint8_t> m_bytes;
    // Reads and writes share this one position and nothing locks it. When threads share the
    // stream, whoever wraps it must keep a seek and the reads that follow it together.
    size_t m_position = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// File streams

// Names relative to a folder: which climb out of it through "..", and where the others land.
TEST(VexaNamesBeneath, ClimbingOutIsRefusedOtherNamesAreJoined)
{
    struct Case
    {
        const char* folder;
        const char* name;
        const char* joined; // null: the name climbs out
    };
    // A name is judged by its depth while it is walked from left to right: it climbs out as soon
    // as the depth drops below zero. "a/b/../../scan.bin" goes 1, 2, 1, 0 and stays inside, while
    // "a/../../scan.bin" goes 1, 0, -1. Empty parts and "." add no level, a leading slash is
    // dropped, and "..." and "..x" are ordinary names. Joined names keep their ".." parts rather
    // than being shortened.
    const Case cases[] = {
        {"data", "scan.bin", "data/scan.bin"},
        {"data/", "scan.bin", "data/scan.bin"},
        {"", "scan.bin", "scan.bin"},
        {"data", "/scan.bin", "data/scan.bin"},
        {"data", "sub/../scan.bin", "data/sub/../scan.bin"},
        {"data", "a/b/../../scan.bin", "data/a/b/../../scan.bin"},
        {"data", "./..x/scan.bin", "data/./..x/scan.bin"},
        {"data", "...", "data/..."},
        {"data", "..", nullptr},
        {"data", "../scan.bin", nullptr},
        {"data", "./../scan.bin", nullptr},
        {"data", "a/../../scan.bin", nullptr},
        {"data", "a//../..", nullptr},
        {"data", "/../scan.bin", nullptr},
        {"", "../scan.bin", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        // The predicate and the joining function are held to the same table, so they cannot drift
        // apart in what they refuse.
        EXPECT_EQ(leavesFolder(c.name), c.joined == nullptr);
        if (c.joined)
            EXPECT_EQ(joinBeneath(c.folder, c.name), c.joined);
        else
        {
            // An empty folder means the current one, and the error text names it as ".".
            const std::string shown = *c.folder ? c.folder : ".";
            try
            {
                joinBeneath(c.folder, c.name);
                // Without this line a call that wrongly succeeds would pass unnoticed, since the
                // expectation below runs only in the catch block. The block is written out because
                // it compares message(), while messageOf returns what().
                ADD_FAILURE() << "no error";
            }
            catch (const Error& e)
            {
                EXPECT_EQ(e.message(), "The name '" + std::string(c.name) + "' leads outside the folder '" + shown +
                                           "': only names beneath it can be opened");
            }
        }
    }
}

// Follows one file of 300005 bytes (3 + 300000 + 2) through writing, patching in place and reading
// back, and checks the position after the steps that move it.
TEST(VexaFileStream, WriteThenReadBackWithSeekAndTell)
{
    TempDir dir;
    const std::string path = dir.file("data.bin");
    const std::vector<uint8_t> large = pattern(300000);
    {
        auto out = StreamAccessFactory::openFileWrite(path);
        EXPECT_EQ(out->capabilities(), StreamAccessCapabilitySet({StreamAccessCapability::WRITE, StreamAccessCapability::SEEK}));
        EXPECT_EQ(out->path(), path);
        EXPECT_EQ(out->storage(), FileStorage::instance());
        EXPECT_EQ(out->tell(), 0);
        // A small write, a large one and a small one again: bytes of the first that still wait in
        // the stream's buffer must reach the file before the large block does, or the order would
        // be wrong.
        EXPECT_EQ(out->write(3, "abc"), 3u);
        EXPECT_EQ(out->tell(), 3);
        EXPECT_EQ(out->write(large.size(), large.data()), large.size());
        EXPECT_EQ(out->tell(), int64_t(3 + large.size()));
        EXPECT_EQ(out->write(2, "yz"), 2u);
        out->flush();
        // flush hands the bytes to the OS: another reader sees them while the stream is open.
        EXPECT_EQ(slurp(path).size(), 5 + large.size());
        out->seek(1, SeekOrigin::BEGIN);
        out->write(1, "B");
        // One byte before the end is offset 300004, so the write replaces the 'z' and the file
        // does not grow: tell gives 300005 again, the old size.
        out->seek(-1, SeekOrigin::END);
        out->write(1, "Z");
        EXPECT_EQ(out->tell(), int64_t(5 + large.size()));
    }
    // The scope above has closed the stream, so the two patches made after the flush are in the
    // file as well.
    std::vector<uint8_t> expected = {'a', 'B', 'c'};
    expected.insert(expected.end(), large.begin(), large.end());
    expected.push_back('y');
    expected.push_back('Z');
    EXPECT_EQ(slurp(path), expected);

    auto in = StreamAccessFactory::openFileRead(path);
    EXPECT_EQ(in->capabilities(), StreamAccessCapabilitySet({StreamAccessCapability::READ, StreamAccessCapability::SEEK}));
    char head[3];
    EXPECT_EQ(in->read(3, head), 3u);
    EXPECT_EQ(std::string(head, 3), "aBc");
    // The 3 bytes read plus 10 skipped give position 13, which is byte 10 of the large block.
    in->seek(10, SeekOrigin::CURRENT);
    EXPECT_EQ(in->tell(), 13);
    uint8_t one;
    in->read(1, &one);
    EXPECT_EQ(one, expected[13]);
    in->seek(-2, 3); // the int overload: 3 = from the end
    char tail[8];
    EXPECT_EQ(in->read(8, tail), 2u);
    EXPECT_EQ(std::string(tail, 2), "yZ");
    // At the end a read returns 0 and throws nothing; a request that is only partly covered, as
    // the one before, returns what is left.
    EXPECT_EQ(in->read(8, tail), 0u);
    in->seek(0, SeekOrigin::BEGIN);
    // Ten bytes more than the file holds, so the returned count shows where the read stopped. The
    // surplus is cut off before the comparison.
    std::vector<uint8_t> all(expected.size() + 10);
    EXPECT_EQ(in->read(all.size(), all.data()), expected.size());
    all.resize(expected.size());
    EXPECT_EQ(all, expected);
    // A target before the start of the file is refused instead of being clamped to 0.
    EXPECT_THROW(in->seek(-1, SeekOrigin::BEGIN), Error);
}

TEST(VexaFileStream, ManySmallWritesAreComplete)
{
    TempDir dir;
    const std::string path = dir.file("small.bin");
    // 200001 is no multiple of 7: after 28571 full writes the last one carries 4 bytes, so the
    // final piece is a partial one.
    const std::vector<uint8_t> bytes = pattern(200001);
    {
        auto out = StreamAccessFactory::openFileWrite(path);
        for (size_t i = 0; i < bytes.size(); i += 7)
            out->write(std::min<size_t>(7, bytes.size() - i), bytes.data() + i);
    } // released without flush: the destructor hands the rest over
    EXPECT_EQ(slurp(path), bytes);
}

TEST(VexaFileStream, OpenWriteTruncates)
{
    TempDir dir;
    const std::string path = dir.file("t.bin");
    spit(path, pattern(100));
    // The stream is a temporary and is destroyed at the end of this statement, so its two bytes
    // are in the file when it is read back. Without truncation, 98 of the old bytes would follow
    // them.
    StreamAccessFactory::openFileWrite(path)->write(2, "hi");
    EXPECT_EQ(slurp(path), (std::vector<uint8_t>{'h', 'i'}));
}

// Covers failures at opening, where the message must name the file and the system's reason, and
// use of a stream in a direction it was not opened for, which fails at the call.
TEST(VexaFileStream, Errors)
{
    TempDir dir;
    const std::string missing = dir.file("missing.orvek");
    // Stream and random access must give the same text. The whole message is compared, so a change
    // to its wording has to be made here too.
    EXPECT_EQ(messageOf([&] { StreamAccessFactory::openFileRead(missing); }),
              "cannot open file '" + missing + "' for reading: No such file or directory");
    EXPECT_EQ(messageOf([&] { RandomAccessFactory::openFileRead(missing); }),
              "cannot open file '" + missing + "' for reading: No such file or directory");
    // Opening a folder for reading succeeds at the level of the system call on Linux, so this
    // error must be raised on purpose while opening and not left to the first read.
    EXPECT_TRUE(contains(messageOf([&] { StreamAccessFactory::openFileRead(dir.path()); }), "Is a directory"));
    EXPECT_TRUE(contains(messageOf([&] { StreamAccessFactory::openFileWrite(dir.file("no/such/dir.bin")); }),
                         "for writing: No such file or directory"));

    spit(dir.file("r.bin"), pattern(10));
    auto in = StreamAccessFactory::openFileRead(dir.file("r.bin"));
    EXPECT_THROW(in->write(1, "x"), Error);
    auto out = StreamAccessFactory::openFileWrite(dir.file("w.bin"));
    char c;
    EXPECT_THROW(out->read(1, &c), Error);
    // SEEK alone names no direction to open the file in, so the request itself is invalid,
    // although the file exists by now.
    EXPECT_THROW(FileStorage::instance()->openStream(dir.file("w.bin"), StreamAccessCapability::SEEK), InvalidArgument);
}

TEST(VexaFileStream, NoSpaceIsReportedWithThePath)
{
    // /dev/full is a Linux device that opens normally and fails each write with "No space left on
    // device", which tests a full disk without filling one.
    if (!FileStorage::instance()->exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    auto out = StreamAccessFactory::openFileWrite("/dev/full");
    out->write(4, "abcd"); // buffered
    // The 4 bytes above were only buffered, so the failure can first appear here, and it still has
    // to name the file.
    const std::string flushed = messageOf([&] { out->flush(); });
    EXPECT_TRUE(contains(flushed, "/dev/full")) << flushed;
    EXPECT_TRUE(contains(flushed, "No space left on device")) << flushed;
    // Straight from the caller's buffer, and with the space reserved first (which a device
    // refuses: the write itself reports).
    for (size_t size : {size_t{1} << 20, kReservingWrite + 1, 2 * kParallelPiece + 1})
    {
        // Zeros will do, as only the error matters. The sizes are 1 MiB, one byte over the
        // reserving size, and 32 MiB + 1, which is enough to be shared among threads.
        const std::vector<uint8_t> large(size);
        const std::string direct = messageOf([&] { out->write(large.size(), large.data()); });
        EXPECT_TRUE(contains(direct, "No space left on device")) << size << ": " << direct;
    }
}

// Large writes reserve their space first, and the largest are copied in through a mapping by
// several threads: the file still holds exactly what was written, whether the write starts
// aligned or not, and an overwritten file shrinks to what was written.
TEST(VexaFileStream, LargeWritesKeepTheExactContent)
{
    TempDir dir;
    const std::string path = dir.file("large.bin");
    struct Case
    {
        size_t size;
        size_t window; // bytes mapped at a time
    } cases[] = {
        {kReservingWrite + 4099, FileStream::mappedWindow},
        {2 * kParallelPiece + 4099, FileStream::mappedWindow},
        {2 * kParallelPiece + 4099, size_t{6} << 20}, // several windows, the last one short
    };
    // mappedWindow is shared by the whole program, so the usual value is kept here and put back
    // after the loop. An ASSERT inside the loop would return early and leave the small window set
    // for later tests.
    const size_t defaultWindow = FileStream::mappedWindow;
    for (const Case& c : cases)
    {
        // With the 6 MiB window, a write of 32 MiB + 4099 bytes fills five windows and part of a
        // sixth.
        FileStream::mappedWindow = c.window;
        const std::vector<uint8_t> large = pattern(c.size);
        // With lead 0 the first write is empty and must change nothing. With lead 3 the large
        // block starts at offset 3, off any page boundary and behind bytes that may still be
        // buffered.
        for (size_t lead : {size_t{0}, size_t{3}})
        {
            SCOPED_TRACE("size " + std::to_string(c.size) + ", window " + std::to_string(c.window) + ", lead " +
                         std::to_string(lead));
            // The old file is 8 MiB longer and comes from another seed, so both a missing
            // truncation and a range that was skipped make the comparison fail.
            spit(path, pattern(c.size + (size_t{8} << 20), 99)); // a longer file to truncate
            // The lead is taken from the start of the large block, which is then written again in
            // full, so the expected file begins with those bytes twice.
            std::vector<uint8_t> expected(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(lead));
            {
                auto out = StreamAccessFactory::openFileWrite(path);
                out->write(lead, large.data());
                out->write(large.size(), large.data());
                out->write(5, "tail!");
                EXPECT_EQ(out->tell(), static_cast<int64_t>(lead + large.size() + 5));
            }
            expected.insert(expected.end(), large.begin(), large.end());
            expected.insert(expected.end(), {'t', 'a', 'i', 'l', '!'});
            EXPECT_TRUE(slurp(path) == expected);
        }
    }
    FileStream::mappedWindow = defaultWindow;
}

// A large write into the middle of a file opened for reading and writing replaces that range
// only, and the stream goes on from its end.
TEST(VexaFileStream, LargeWriteInsideAFileLeavesTheRest)
{
    TempDir dir;
    const std::string path = dir.file("inside.bin");
    // 48 MiB of old content. The patch of 32 MiB + 11 bytes ends at 4097 + 33554443 = 33558540,
    // well before the end at 50331648, so there are untouched bytes on both sides to check.
    std::vector<uint8_t> expected = pattern(3 * kParallelPiece, 7);
    spit(path, expected);
    const std::vector<uint8_t> patch = pattern(2 * kParallelPiece + 11, 8);
    // One past a multiple of 4096, so the write starts off a page boundary.
    const size_t at = 4097;
    {
        // READ together with WRITE keeps the existing content. With WRITE alone the file would be
        // emptied and there would be no rest to compare.
        auto io = FileStorage::instance()->openStream(
            path, {StreamAccessCapability::READ, StreamAccessCapability::WRITE, StreamAccessCapability::SEEK});
        io->seek(at, SeekOrigin::BEGIN);
        io->write(patch.size(), patch.data());
        EXPECT_EQ(io->tell(), static_cast<int64_t>(at + patch.size()));
        io->write(3, "end");
        char back[3];
        // Steps back over the three bytes just written. The read must return them although the
        // stream has not been flushed in between.
        io->seek(-3, SeekOrigin::CURRENT);
        // ASSERT, because after a short read the array below would hold uninitialised bytes.
        ASSERT_EQ(io->read(3, back), 3u);
        EXPECT_EQ(std::string(back, 3), "end");
    }
    // The expected content is the old file with the patch laid over it and "end" directly behind
    // the patch; its length does not change.
    std::copy(patch.begin(), patch.end(), expected.begin() + at);
    std::copy_n("end", 3, expected.begin() + static_cast<std::ptrdiff_t>(at + patch.size()));
    EXPECT_TRUE(slurp(path) == expected);
}

// Shows how a writer that was given only a header stream creates its data file: it asks the stream
// for its storage and opens the second path there.
TEST(VexaFileStorage, OpensSiblingsByPathAndTellsExistence)
{
    TempDir dir;
    auto header = StreamAccessFactory::openFileWrite(dir.file("scan.orvek"));
    auto storage = header->storage();
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->toString(), "FileStorage");
    auto data = storage->openStream(dir.file("scan.bin"), StreamAccessCapability::WRITE);
    EXPECT_EQ(data->path(), dir.file("scan.bin"));
    data->write(4, "data");
    // The stream stays open until the end of the test, so the bytes have to be flushed before the
    // file is read from outside.
    data->flush();
    EXPECT_TRUE(storage->exists(dir.file("scan.bin")));
    EXPECT_FALSE(storage->exists(dir.file("other.bin")));
    EXPECT_EQ(slurp(dir.file("scan.bin")), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

// ---------------------------------------------------------------------------------------------
// File random access

TEST(VexaFileRandomAccess, ConcurrentReadsFromEightThreadsAgree)
{
    TempDir dir;
    const std::string path = dir.file("big.bin");
    // 4 MiB, which is also 1024 * 1024 * 4 one-byte elements, so the image view further down
    // covers the file exactly.
    const std::vector<uint8_t> bytes = pattern(4 << 20);
    spit(path, bytes);
    auto access = RandomAccessFactory::openFileRead(path);
    EXPECT_EQ(access->size(), bytes.size());
    EXPECT_EQ(access->capabilities(), RandomAccessCapabilitySet(RandomAccessCapability::READ));

    // Through a stream too: fromStream of a file stream is a positioned access on the same file.
    auto viaStream = RandomAccessFactory::fromStream(StreamAccessFactory::openFileRead(path));
    EXPECT_EQ(viaStream->path(), path);

    // Threads only count their mismatches, and the count is checked once they are joined. It is
    // atomic because eight of them may raise it together.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t] {
            // Seeding with the thread's number gives each thread its own sequence, and the same
            // one in each run, so a failure can be repeated.
            std::mt19937_64 random(t);
            std::vector<uint8_t> buffer(70000);
            // Odd threads read through the stream's access and even ones through the direct one,
            // so both are under load at once.
            auto& source = (t % 2) ? viaStream : access;
            for (int i = 0; i < 400; ++i)
            {
                const uint64_t offset = random() % bytes.size();
                const size_t size = random() % buffer.size();
                const size_t got = source->read(offset, size, buffer.data());
                // A read that reaches past the end is cut short: at offset 4194300 a request for
                // 100 bytes gives 4. A size of 0 can come up too and must give 0.
                const size_t want = std::min<uint64_t>(size, bytes.size() - offset);
                if (got != want || std::memcmp(buffer.data(), bytes.data() + offset, got) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Region reads of an image view over the file from 8 threads give identical results.
    const Indexer indexer(VectorXu64{1024, 1024, 4}, DataTypeId::UINT8);
    const RegionXu64 region(VectorXu64{100, 200, 1}, VectorXu64{500, 300, 2});
    std::vector<uint8_t> reference(region.elementCount());
    // Read once before the threads start. The part below checks that concurrent reads agree with
    // this one, not that it matches the pattern.
    RegionCopier(indexer, region, DataTypeId::UINT8).copy(access, reference.data());
    threads.clear();
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&] {
            // Each thread has its own buffer and copier; only the access and the counter are
            // shared.
            std::vector<uint8_t> out(region.elementCount());
            for (int i = 0; i < 20; ++i)
            {
                RegionCopier(indexer, region, DataTypeId::UINT8).copy(access, out.data());
                if (out != reference)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Large reads are shared among threads; the result is that of one read, ends included.
TEST(VexaFileRandomAccess, LargeReadsGiveWhatOneReadGives)
{
    TempDir dir;
    const std::string path = dir.file("large.bin");
    const size_t piece = kParallelPiece;
    const std::vector<uint8_t> bytes = pattern(2 * piece + 12345);
    spit(path, bytes);
    auto access = RandomAccessFactory::openFileRead(path);
    struct Case
    {
        const char* name;
        uint64_t offset;
        size_t size;
    } cases[] = {
        {"whole file", 0, bytes.size()},
        {"unaligned inner range", 777, 2 * piece + 1000},
        {"past the end", 4096, bytes.size()},
        {"mostly past the end", 2 * piece, 2 * piece},
        {"wholly past the end", bytes.size() + 1, 2 * piece},
    };
    std::vector<uint8_t> out;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the buffer, so bytes left from an earlier case cannot make a read that wrote
        // nothing look right.
        out.assign(c.size, 0);
        const size_t got = access->read(c.offset, c.size, out.data());
        // The offset is compared first because the subtraction is unsigned and would wrap for an
        // offset past the end. The case "mostly past the end" starts at 32 MiB and can get just
        // 12345 bytes.
        const size_t want = c.offset >= bytes.size() ? 0 : std::min<size_t>(c.size, bytes.size() - c.offset);
        ASSERT_EQ(got, want);
        // For the offset beyond the end, the min keeps the pointer within the vector; the count is
        // 0 there and nothing is compared.
        EXPECT_EQ(std::memcmp(out.data(), bytes.data() + std::min<uint64_t>(c.offset, bytes.size()), got), 0);
    }
}

TEST(VexaFileRandomAccess, ReadsWritesAndEnds)
{
    TempDir dir;
    const std::string path = dir.file("ra.bin");
    // READ with WRITE creates the missing file, empty, in contrast to openForUpdate.
    auto rw = FileStorage::instance()->openRandomAccess(path, {RandomAccessCapability::READ, RandomAccessCapability::WRITE});
    EXPECT_EQ(rw->size(), 0u);
    // Writing the second half first puts data beyond the current end. The next write fills the
    // gap, which shows that each write goes to its own offset and not to a running position.
    EXPECT_EQ(rw->write(4, 4, "efgh"), 4u);
    EXPECT_EQ(rw->write(0, 4, "abcd"), 4u);
    EXPECT_EQ(rw->size(), 8u);
    char out[16];
    // Of 16 bytes asked for at offset 2, the 8-byte file has 6. At its end and far beyond it, the
    // reads below give 0 and no error.
    EXPECT_EQ(rw->read(2, 16, out), 6u);
    EXPECT_EQ(std::string(out, 6), "cdefgh");
    EXPECT_EQ(rw->read(8, 4, out), 0u);
    EXPECT_EQ(rw->read(1000, 4, out), 0u);
    auto ro = RandomAccessFactory::openFileRead(path);
    EXPECT_THROW(ro->write(0, 1, "x"), Error);
}

// Large positioned writes go through a mapping when they lie inside the file and through
// threads of pwrite when they reach past its end: either way exactly the range changes, at
// aligned and unaligned offsets, over one window or several.
TEST(VexaFileRandomAccess, LargeWritesReplaceExactlyTheirRange)
{
    TempDir dir;
    const std::string path = dir.file("large-ra.bin");
    // The first three cases end inside the 48 MiB file. The last starts inside a 16 MiB file and
    // ends at 33558540, so the file has to grow.
    struct Case
    {
        const char* name;
        size_t fileSize;
        uint64_t at;
        size_t window;
    } cases[] = {
        {"inside, aligned", 3 * kParallelPiece, 0, FileStream::mappedWindow},
        {"inside, unaligned", 3 * kParallelPiece, 4097, FileStream::mappedWindow},
        {"inside, several windows", 3 * kParallelPiece, 4097, size_t{6} << 20},
        {"past the end", kParallelPiece, 4097, FileStream::mappedWindow},
    };
    const size_t defaultWindow = FileStream::mappedWindow;
    const std::vector<uint8_t> patch = pattern(2 * kParallelPiece + 11, 8);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileStream::mappedWindow = c.window;
        std::vector<uint8_t> expected = pattern(c.fileSize, 7);
        spit(path, expected);
        {
            // The content outside the range must survive, so the file is opened for update and not
            // for writing. The scope closes it before it is read back.
            auto io = FileStorage::instance()->openForUpdate(path);
            EXPECT_EQ(io->write(c.at, patch.size(), patch.data()), patch.size());
        }
        // Grows the expected content only in the last case; in the others the file is already
        // longer than the end of the patch.
        expected.resize(std::max<size_t>(expected.size(), c.at + patch.size()));
        std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_TRUE(slurp(path) == expected);
    }
    FileStream::mappedWindow = defaultWindow;
}

// Opening for update never makes a file: a missing one, a folder or a FIFO is an error naming
// the path, and nothing is left behind.
TEST(VexaFileRandomAccess, OpenForUpdateTakesOnlyExistingRegularFiles)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Nothing holds the other end of this FIFO, so an open that waited for a partner would hang
    // the test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.file("missing.bin"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {fifo, "not a regular file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const std::string message = messageOf([&] { FileStorage::instance()->openForUpdate(c.path); });
        EXPECT_TRUE(contains(message, "'" + c.path + "'")) << message;
        EXPECT_TRUE(contains(message, c.reason)) << message;
    }
    // A failed open must not have created the file as a side effect.
    EXPECT_FALSE(FileStorage::instance()->exists(dir.file("missing.bin")));
}

TEST(VexaFileRandomAccess, FromWriteStreamSeesWhatWasWritten)
{
    TempDir dir;
    auto stream = FileStorage::instance()->openStream(
        dir.file("rw.bin"), {StreamAccessCapability::READ, StreamAccessCapability::WRITE, StreamAccessCapability::SEEK});
    // The bytes are not flushed before the access is made, so it has to deliver them even if the
    // stream still holds them in its buffer.
    stream->write(5, "hello");
    auto access = RandomAccessFactory::fromStream(stream);
    char out[5];
    EXPECT_EQ(access->read(0, 5, out), 5u);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(access->storage(), FileStorage::instance());
}

// ---------------------------------------------------------------------------------------------
// Memory storage

TEST(VexaMemoryStorage, RoundTripsNamesAndContents)
{
    auto storage = MemoryStorage::create();
    auto header = storage->openStream("scan.orvek", {StreamAccessCapability::WRITE});
    // SEEK was not asked for, yet the stream reports it: an in-memory entry can be positioned
    // however it is opened.
    EXPECT_EQ(header->capabilities(), StreamAccessCapabilitySet({StreamAccessCapability::WRITE, StreamAccessCapability::SEEK}));
    header->write(5, "{...}");
    // A writer opens siblings through the header stream's storage.
    auto data = header->storage()->openStream("scan.bin", StreamAccessCapability::WRITE);
    const std::vector<uint8_t> bytes = pattern(1000);
    data->write(bytes.size(), bytes.data());
    // Nothing is written and the stream is gone at once, but opening alone is enough to create an
    // empty entry that keeps its name.
    storage->openStream("a.bin", StreamAccessCapability::WRITE);

    // The names come in the order in which they were first opened; sorted, "a.bin" would be first.
    EXPECT_EQ(storage->names(), (std::vector<std::string>{"scan.orvek", "scan.bin", "a.bin"}));
    // The stream is neither flushed nor closed, so a write to memory shows in the storage at once.
    EXPECT_EQ(storage->contents("scan.bin"), bytes);
    EXPECT_TRUE(storage->exists("scan.orvek"));
    EXPECT_FALSE(storage->exists("nope"));
    EXPECT_EQ(header->path(), "scan.orvek");
    EXPECT_EQ(header->storage(), storage);

    // Reading back through a stream and a random access.
    auto in = storage->openStream("scan.bin", StreamAccessCapability::READ);
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(in->read(back.size(), back.data()), bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    auto ra = storage->openRandomAccess("scan.bin", RandomAccessCapability::READ);
    EXPECT_EQ(ra->size(), bytes.size());
    uint8_t b;
    EXPECT_EQ(ra->read(999, 1, &b), 1u);
    EXPECT_EQ(b, bytes[999]);

    // Opening for WRITE again truncates; reopening keeps the first-open order.
    storage->openStream("scan.orvek", StreamAccessCapability::WRITE)->write(2, "{}");
    // The five bytes of the first version are gone, although the stream that wrote them is still
    // open.
    EXPECT_EQ(storage->contents("scan.orvek"), (std::vector<uint8_t>{'{', '}'}));
    EXPECT_EQ(storage->names(), (std::vector<std::string>{"scan.orvek", "scan.bin", "a.bin"}));

    storage->put("given.bin", {1, 2, 3});
    EXPECT_EQ(storage->contents("given.bin"), (std::vector<uint8_t>{1, 2, 3}));
    storage->remove("given.bin");
    EXPECT_FALSE(storage->exists("given.bin"));
    // Asking for the content of a removed name is an error, so it cannot be mistaken for an empty
    // entry.
    EXPECT_THROW(storage->contents("given.bin"), Error);
}

TEST(VexaMemoryStorage, MissingNamesAreErrorsNamingThem)
{
    auto storage = MemoryStorage::create();
    const std::string m = messageOf([&] { storage->openStream("frame7.bin", StreamAccessCapability::READ); });
    EXPECT_TRUE(contains(m, "frame7.bin")) << m;
    EXPECT_THROW(storage->openRandomAccess("frame7.bin", RandomAccessCapability::READ), Error);
    // The failed opens for reading must not have left empty entries under the name they asked for.
    EXPECT_TRUE(storage->names().empty());
}

TEST(VexaMemoryStorage, QuotaRefusesWritesPastIt)
{
    auto storage = MemoryStorage::create();
    // The limit applies to the sum over the entries: 60 bytes in "a" and 40 in "b" reach 100
    // exactly, which is still allowed, and one more byte is refused.
    storage->setQuota(100);
    auto a = storage->openStream("a", StreamAccessCapability::WRITE);
    const std::vector<uint8_t> bytes = pattern(60);
    a->write(60, bytes.data());
    auto b = storage->openStream("b", StreamAccessCapability::WRITE);
    b->write(40, bytes.data());
    const std::string m = messageOf([&] { b->write(1, bytes.data()); });
    EXPECT_TRUE(contains(m, "no space left")) << m;
    EXPECT_EQ(storage->contents("b").size(), 40u); // nothing of the refused write
    // Overwriting inside the buffer needs no space.
    a->seek(0, SeekOrigin::BEGIN);
    // The storage is full at this point, but the 60 bytes replace 60 others and the total stays at
    // 100.
    a->write(60, bytes.data());
    // Removing frees space; truncating by reopening too.
    storage->remove("a");
    // Without "a" 40 bytes are in use, and the stream goes on at position 40, so "b" grows to 90.
    b->write(50, bytes.data());
    // Reopening drops the 90 bytes first, so 100 new ones fit exactly. If the old ones still
    // counted, this write would be refused.
    storage->openStream("b", StreamAccessCapability::WRITE)->write(100, pattern(100).data());
    // Creating "c" costs nothing; it is the one byte written to it that exceeds the full quota.
    EXPECT_THROW(storage->openStream("c", StreamAccessCapability::WRITE)->write(1, "x"), Error);
    // A quota of 0 means no limit, not no space: the next write brings the total to 1100 bytes.
    storage->setQuota(0);
    storage->openStream("c", StreamAccessCapability::WRITE)->write(1000, pattern(1000).data());
}

TEST(VexaMemoryStorage, StreamSeekTellAndGaps)
{
    auto storage = MemoryStorage::create();
    auto s = storage->openStream("s", {StreamAccessCapability::READ, StreamAccessCapability::WRITE});
    s->write(3, "abc");
    s->seek(5, SeekOrigin::BEGIN);
    s->write(1, "z");
    // The seek to 5 went two bytes past the end and changed nothing by itself; the write that
    // followed filled offsets 3 and 4 with zeros.
    EXPECT_EQ(storage->contents("s"), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 'z'}));
    // Four back from the end of 6 bytes is position 2, which leaves 4 bytes for the next read,
    // although 10 are asked for.
    s->seek(-4, SeekOrigin::END);
    EXPECT_EQ(s->tell(), 2);
    char out[10];
    EXPECT_EQ(s->read(10, out), 4u);
    EXPECT_EQ(s->tell(), 6);
    EXPECT_EQ(s->read(10, out), 0u);
    // From position 6 this would lead to -1. The next line fails for another reason: 9 is no valid
    // origin, whatever the offset.
    EXPECT_THROW(s->seek(-7, SeekOrigin::CURRENT), Error);
    EXPECT_THROW(s->seek(0, 9), InvalidArgument);
    // READ and WRITE together keep the content.
    storage->openStream("s", {StreamAccessCapability::READ, StreamAccessCapability::WRITE});
    EXPECT_EQ(storage->contents("s").size(), 6u);
}

TEST(VexaMemoryStorage, RandomAccessSharesTheBufferAndReadsConcurrently)
{
    auto storage = MemoryStorage::create();
    const std::vector<uint8_t> bytes = pattern(1 << 20);
    auto stream = storage->openStream("img.bin", {StreamAccessCapability::READ, StreamAccessCapability::WRITE});
    stream->write(bytes.size(), bytes.data());
    // The stream stays open and the access works on the same entry, so path and storage are those
    // of the stream.
    auto access = RandomAccessFactory::fromStream(stream);
    EXPECT_EQ(access->size(), bytes.size());
    EXPECT_EQ(access->path(), "img.bin");
    EXPECT_EQ(access->storage(), storage);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            std::vector<uint8_t> buffer(10000);
            for (int i = 0; i < 500; ++i)
            {
                const uint64_t offset = random() % bytes.size();
                // The full buffer is asked for at a random offset, so reads starting in the last
                // 10000 bytes come back short, which the check allows for.
                const size_t got = access->read(offset, buffer.size(), buffer.data());
                if (got != std::min<uint64_t>(buffer.size(), bytes.size() - offset) ||
                    std::memcmp(buffer.data(), bytes.data() + offset, got) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // A write through the random access shows in the stream's buffer.
    access->write(0, 2, "AB");
    // The write happens after the readers are joined, since it would otherwise change bytes they
    // compare. It works because the stream behind the access was opened for writing as well.
    EXPECT_EQ(storage->contents("img.bin")[1], 'B');
}

// ---------------------------------------------------------------------------------------------
// Factories between streams and random access

TEST(VexaAccessFactory, StreamOverRandomAccess)
{
    auto storage = MemoryStorage::create();
    storage->put("x", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    auto ro = StreamAccessFactory::fromRandomAccess(storage->openRandomAccess("x", RandomAccessCapability::READ));
    // The stream takes its directions from the access and adds SEEK, as it keeps a position of its
    // own over the positioned reads.
    EXPECT_EQ(ro->capabilities(), StreamAccessCapabilitySet({StreamAccessCapability::READ, StreamAccessCapability::SEEK}));
    EXPECT_EQ(ro->path(), "x");
    EXPECT_EQ(ro->storage(), storage);
    char out[4];
    ro->seek(-3, SeekOrigin::END);
    // Position 10 - 3 = 7 leaves "789", so a request for 4 gives 3.
    EXPECT_EQ(ro->read(4, out), 3u);
    EXPECT_EQ(std::string(out, 3), "789");
    EXPECT_THROW(ro->write(1, "x"), Error);

    auto rw = StreamAccessFactory::fromRandomAccess(
        storage->openRandomAccess("x", {RandomAccessCapability::READ, RandomAccessCapability::WRITE}));
    EXPECT_TRUE(rw->capabilities().has(StreamAccessCapability::WRITE));
    rw->seek(2, SeekOrigin::BEGIN);
    rw->write(2, "ab");
    EXPECT_EQ(rw->tell(), 4);
    // "ab" went to offsets 2 and 3 of the digits, and the storage now holds "01ab456789".
    EXPECT_EQ(storage->contents("x")[3], 'b');
    // Back again: the stream's own random access.
    auto access = storage->openRandomAccess("x", RandomAccessCapability::READ);
    // The same object must come back, not a second wrapper around the stream, so turning one into
    // the other repeatedly does not pile up layers.
    EXPECT_EQ(RandomAccessFactory::fromStream(StreamAccessFactory::fromRandomAccess(access)), access);
    EXPECT_THROW(StreamAccessFactory::fromRandomAccess(nullptr), InvalidArgument);
    EXPECT_THROW(RandomAccessFactory::fromStream(nullptr), InvalidArgument);
}

TEST(VexaAccessFactory, OtherStreamsAreSerialisedBehindALock)
{
    const std::vector<uint8_t> bytes = pattern(100000);
    // This stream has neither positioned reads nor a lock, so the access has to seek and read
    // under a lock of its own.
    auto access = RandomAccessFactory::fromStream(std::make_shared<VectorStream>(bytes));
    // The stream has no call for its size, so the access has to work it out through the calls the
    // stream does offer.
    EXPECT_EQ(access->size(), bytes.size());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            std::vector<uint8_t> buffer(777);
            for (int i = 0; i < 300; ++i)
            {
                const uint64_t offset = random() % bytes.size();
                // One read here is a seek and up to 156 short reads of at most 5 bytes. If another
                // thread moved the shared position in between, the bytes would come from two
                // places and the comparison would fail.
                const size_t got = access->read(offset, buffer.size(), buffer.data());
                if (got != std::min<uint64_t>(buffer.size(), bytes.size() - offset) ||
                    std::memcmp(buffer.data(), bytes.data() + offset, got) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
