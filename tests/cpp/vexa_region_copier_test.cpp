// RegionCopier against a plain element-by-element copy, over a table of shapes, regions and
// element sizes; a counting random access proves one read per maximal contiguous run.
#include "vexa/vexa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

using namespace vexa;

namespace {

// A random access over bytes in memory that records every read.
class CountingRandomAccess : public RandomAccess
{
public:
    // Takes the bytes by value, so a test keeps its own copy to compare against.
    explicit CountingRandomAccess(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    std::shared_ptr<DataStorage> storage() const override { return nullptr; }
    std::string path() const override { return "counting"; }
    RandomAccessCapabilitySet capabilities() const override { return RandomAccessCapability::READ; }
    size_t read(uint64_t offset, size_t size, void* destination) override
    {
        // Copies may run on several threads, so the log is guarded. Tests look at it without the
        // lock once the copy has returned.
        std::lock_guard<std::mutex> guard(m_mutex);
        // Logged before the range check, so a read that starts past the end and returns nothing is
        // counted as well.
        reads.push_back({offset, size});
        // Returning here also keeps the subtraction below from wrapping around when the offset
        // lies beyond the end.
        if (offset >= m_bytes.size())
            return 0;
        // A read that crosses the end is cut short and reports fewer bytes than asked, as a file
        // would. With 150 bytes, 20 bytes asked at offset 140 give 10.
        const size_t count = std::min<uint64_t>(size, m_bytes.size() - offset);
        std::memcpy(destination, m_bytes.data() + offset, count);
        return count;
    }
    size_t write(uint64_t, size_t, const void*) override { throw Error("read-only"); }
    uint64_t size() override { return m_bytes.size(); }
    void flush() override {}

    struct Read
    {
        uint64_t offset;
        size_t size;
    };
    // The reads in the order they arrived, public so that tests can compare them with the runs
    // they expect.
    std::vector<Read> reads;

private:
    std::vector<uint8_t> m_bytes;
    std::mutex m_mutex;
};

// Fills a buffer from a fixed xorshift sequence: the same size gives the same bytes in each run,
// yet neighbouring elements differ enough for a misplaced copy to show.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // The state must not be zero, because xorshift would then yield zeros for ever.
    uint32_t x = 2463534242u;
    for (auto& b : bytes)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Byte offsets, in region order (dimension 0 fastest), of each element of the region, computed
// from the layout formula i0 + s0 * (i1 + s1 * (i2 + ...)) independently of Indexer.
std::vector<uint64_t> elementOffsets(const std::vector<uint64_t>& shape, const RegionXu64& region, size_t elementSize)
{
    std::vector<uint64_t> offsets;
    const size_t dims = shape.size();
    // Starting from 1 gives a region without dimensions its single element, while any zero extent
    // makes the count 0 and the result empty.
    uint64_t count = 1;
    for (size_t d = 0; d < dims; ++d)
        count *= region.size()[d];
    std::vector<uint64_t> index(dims, 0);
    for (uint64_t n = 0; n < count; ++n)
    {
        uint64_t linear = 0;
        // Works from the slowest dimension down to 0, testing before the decrement because d is
        // unsigned. For shape {7, 5} and origin {2, 1} the first element gives 1 after dimension
        // 1, then 1 * 7 + 2 = 9.
        for (size_t d = dims; d-- > 0;)
            linear = linear * shape[d] + region.origin()[d] + index[d];
        offsets.push_back(linear * elementSize);
        // Steps the index like an odometer: dimension 0 advances first, and a dimension that
        // reaches its extent returns to 0 and carries into the next.
        for (size_t d = 0; d < dims; ++d)
        {
            if (++index[d] < region.size()[d])
                break;
            index[d] = 0;
        }
    }
    return offsets;
}

// One row of the table below. The three vectors must have the same length, since elementOffsets
// indexes origin and size by the dimensions of the shape.
struct RegionCase
{
    std::vector<uint64_t> shape;
    std::vector<uint64_t> origin;
    std::vector<uint64_t> size;
};

// The rows vary where a run stops. Shape {4, 3, 5} with region {0, 1, 1} of size {4, 2, 3} joins
// two full rows into runs of 8 elements, one for each of 3 planes, while extents of 1 let runs
// join across a dimension. An empty region may start exactly at the end, as in {10}, {10}, {0}.
// New rows must lie inside their shape, because the test copies from the computed offsets
// directly.
const std::vector<RegionCase> kCases = {
    // 0-D: one element.
    {{}, {}, {}},
    // 1-D
    {{10}, {0}, {10}},
    {{10}, {3}, {4}},
    {{10}, {9}, {1}},
    {{10}, {5}, {0}},
    {{10}, {10}, {0}},
    // 2-D
    {{7, 5}, {0, 0}, {7, 5}},
    {{7, 5}, {0, 1}, {7, 3}},
    {{7, 5}, {2, 1}, {3, 2}},
    {{7, 5}, {6, 4}, {1, 1}},
    {{7, 5}, {3, 0}, {1, 5}},
    {{7, 5}, {0, 0}, {0, 5}},
    {{7, 5}, {0, 0}, {7, 0}},
    {{1, 6}, {0, 2}, {1, 3}},
    {{1, 1}, {0, 0}, {1, 1}},
    // 3-D
    {{4, 3, 5}, {0, 0, 0}, {4, 3, 5}},
    {{4, 3, 5}, {0, 0, 1}, {4, 3, 2}},
    {{4, 3, 5}, {0, 1, 1}, {4, 2, 3}},
    {{4, 3, 5}, {1, 1, 1}, {2, 2, 3}},
    {{4, 3, 5}, {3, 2, 4}, {1, 1, 1}},
    {{4, 3, 5}, {0, 0, 0}, {4, 0, 5}},
    {{4, 1, 4}, {1, 0, 0}, {2, 1, 2}},
    {{4, 1, 4}, {0, 0, 1}, {4, 1, 2}},
    {{4, 3, 1}, {0, 1, 0}, {4, 2, 1}},
    // 4-D
    {{3, 4, 2, 3}, {0, 0, 0, 0}, {3, 4, 2, 3}},
    {{3, 4, 2, 3}, {0, 0, 0, 1}, {3, 4, 2, 1}},
    {{3, 4, 2, 3}, {0, 0, 1, 0}, {3, 4, 1, 3}},
    {{3, 4, 2, 3}, {1, 2, 0, 1}, {2, 2, 2, 2}},
    {{3, 4, 2, 3}, {0, 1, 0, 0}, {3, 2, 2, 3}},
    {{1, 5, 1, 3}, {0, 2, 0, 0}, {1, 2, 1, 3}},
    {{2, 2, 3, 2}, {0, 0, 1, 0}, {2, 2, 1, 2}},
};

// Element sizes 1, 2, 3, 4 and 8.
const std::vector<DataType> kTypes = {DataTypeId::UINT8, DataTypeId::UINT16, DataTypeId::RGB_UINT8, DataTypeId::FLOAT,
                                      DataTypeId::DOUBLE};

// Names the table row and the type in a failure message, since one test body runs through all
// combinations.
std::string describe(const RegionCase& c, DataType type)
{
    return "shape " + VectorXu64(c.shape).toString() + " region " +
           RegionXu64(VectorXu64(c.origin), VectorXu64(c.size)).toString() + " type " + type.toString();
}

} // namespace

TEST(VexaRegionCopier, MatchesElementCopyWithOneReadPerMaximalRun)
{
    for (const DataType type : kTypes)
    {
        for (const RegionCase& c : kCases)
        {
            SCOPED_TRACE(describe(c, type));
            const size_t es = type.elementSize();
            const Indexer indexer(VectorXu64(c.shape), type);
            const RegionXu64 region(VectorXu64(c.origin), VectorXu64(c.size));
            const std::vector<uint8_t> image = pattern(static_cast<size_t>(indexer.byteSize()));

            // Reference: element by element.
            const std::vector<uint64_t> offsets = elementOffsets(c.shape, region, es);
            // The expected bytes are packed without gaps in region order, which is the layout the
            // copier must write to its destination.
            std::vector<uint8_t> expected(offsets.size() * es);
            for (size_t i = 0; i < offsets.size(); ++i)
                std::memcpy(expected.data() + i * es, image.data() + offsets[i], es);

            // Maximal runs: consecutive elements whose bytes are adjacent in the image.
            uint64_t expectedRuns = 0;
            // A new run starts at the first element and wherever an offset does not follow on from
            // the one before. For shape {7, 5}, region {2, 1} of size {3, 2} and one-byte
            // elements, the offsets 9, 10, 11, 16, 17, 18 make two runs.
            for (size_t i = 0; i < offsets.size(); ++i)
                if (i == 0 || offsets[i] != offsets[i - 1] + es)
                    ++expectedRuns;

            const RegionCopier copier(indexer, region, type);
            EXPECT_EQ(copier.runCount(), expectedRuns);
            // The run length is left unchecked for an empty region, where there is no run to
            // measure.
            if (expectedRuns)
            {
                EXPECT_EQ(copier.runBytes() * copier.runCount(), expected.size());
            }

            auto source = std::make_shared<CountingRandomAccess>(image);
            // One guard byte follows the region, so a copy that runs over the end changes 0xAB. It
            // also keeps the buffer non-empty for regions with no elements.
            std::vector<uint8_t> actual(expected.size() + 1, 0xAB);
            copier.copy(source, actual.data());
            EXPECT_EQ(std::vector<uint8_t>(actual.begin(), actual.end() - 1), expected);
            EXPECT_EQ(actual.back(), 0xAB) << "wrote past the region";
            // This has to be fatal: the loop below indexes the log by run number and would go past
            // its end if reads were missing.
            ASSERT_EQ(source->reads.size(), expectedRuns);
            // Each read covers one whole run, in region order.
            uint64_t run = 0;
            for (size_t i = 0; i < offsets.size(); ++i)
            {
                if (i == 0 || offsets[i] != offsets[i - 1] + es)
                {
                    // Repeats the run-start test from the count above, so read number n is
                    // compared with the first offset of run n.
                    EXPECT_EQ(source->reads[run].offset, offsets[i]);
                    EXPECT_EQ(source->reads[run].size, copier.runBytes());
                    ++run;
                }
            }

            // The in-memory copies give the same bytes.
            std::vector<uint8_t> fromBuffer(expected.size());
            copier.copyFromBuffer(image.data(), fromBuffer.data());
            EXPECT_EQ(fromBuffer, expected);

            // The opposite direction scatters packed bytes into a full image. Starting from zeros
            // and comparing the whole image also shows that bytes outside the region stay
            // untouched.
            std::vector<uint8_t> scattered(image.size(), 0);
            copier.copyToBuffer(expected.data(), scattered.data());
            std::vector<uint8_t> reference(image.size(), 0);
            for (size_t i = 0; i < offsets.size(); ++i)
                std::memcpy(reference.data() + offsets[i], expected.data() + i * es, es);
            EXPECT_EQ(scattered, reference);
        }
    }
}

TEST(VexaRegionCopier, FullRegionIsOneRead)
{
    // All rows and planes are taken whole, so they merge into a single run of 64 * 32 * 8 * 2 =
    // 32768 bytes.
    const Indexer indexer(VectorXu64{64, 32, 8}, DataTypeId::UINT16);
    const RegionCopier copier(indexer, RegionXu64(VectorXu64{0, 0, 0}, VectorXu64{64, 32, 8}), DataTypeId::UINT16);
    EXPECT_EQ(copier.runCount(), 1u);
    EXPECT_EQ(copier.runBytes(), indexer.byteSize());
}

TEST(VexaRegionCopier, RegionsOutsideTheShapeAreRefused)
{
    const Indexer indexer(VectorXu64{7, 5}, DataTypeId::UINT8);
    // With this value origin plus size wraps around: max + 2 becomes 1 and would pass a plain
    // comparison with the extent of 7. The bounds check has to avoid that sum.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Regions paired with a word the message must contain. An empty region is refused too when its
    // origin is past the extent, as with origin 8 of 7. The last row has an origin and a size of
    // different lengths; the region can be built, and it is the copier that refuses it.
    const std::vector<std::pair<RegionXu64, std::string>> bad = {
        {RegionXu64(VectorXu64{0, 0}, VectorXu64{8, 1}), "outside"},
        {RegionXu64(VectorXu64{6, 0}, VectorXu64{2, 1}), "outside"},
        {RegionXu64(VectorXu64{0, 5}, VectorXu64{1, 1}), "outside"},
        {RegionXu64(VectorXu64{8, 0}, VectorXu64{0, 1}), "outside"},
        {RegionXu64(VectorXu64{max, 0}, VectorXu64{2, 1}), "outside"},
        {RegionXu64(VectorXu64{1, 0}, VectorXu64{max, 1}), "outside"},
        {RegionXu64(VectorXu64{0, 0, 0}, VectorXu64{1, 1, 1}), "dimensions"},
        {RegionXu64(VectorXu64{0}, VectorXu64{1}), "dimensions"},
        {RegionXu64(VectorXu64{0}, VectorXu64{1, 1}), "dimensions"},
    };
    for (const auto& [region, word] : bad)
    {
        SCOPED_TRACE(region.toString());
        try
        {
            // The constructor does the checking, so a copier that exists has a region that fits
            // its layout.
            RegionCopier copier(indexer, region, DataTypeId::UINT8);
            FAIL() << "accepted";
        }
        catch (const Error& e)
        {
            EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
            // The message must also show the shape, so the reader can see what the region was
            // compared with.
            EXPECT_NE(std::string(e.what()).find("[7, 5]"), std::string::npos) << e.what();
        }
    }
    // Through a view: nothing is read.
    auto source = std::make_shared<CountingRandomAccess>(pattern(35));
    // 5 + 3 = 8 exceeds 7, so construction throws and copy is never entered; the null destination
    // is therefore not touched.
    EXPECT_THROW(RegionCopier(indexer, RegionXu64(VectorXu64{5, 0}, VectorXu64{3, 1}), DataTypeId::UINT8)
                     .copy(source, nullptr),
                 Error);
    EXPECT_TRUE(source->reads.empty());
}

TEST(VexaRegionCopier, MismatchedElementSizeIsRefused)
{
    // The indexer is laid out for 1-byte elements while the copier is told 2, so offsets and
    // lengths would disagree.
    const Indexer indexer(VectorXu64{4, 4}, DataTypeId::UINT8);
    EXPECT_THROW(RegionCopier(indexer, RegionXu64(VectorXu64{0, 0}, VectorXu64{1, 1}), DataTypeId::UINT16), Error);
}

TEST(VexaRegionCopier, ShortSourceIsAnError)
{
    const Indexer indexer(VectorXu64{10, 10}, DataTypeId::UINT16); // 200 bytes
    // Rows are 20 bytes long, so 150 bytes stop halfway through row 7, which spans bytes 140 to
    // 159.
    std::vector<uint8_t> bytes = pattern(150);
    auto source = std::make_shared<CountingRandomAccess>(bytes);

    // Rows 0-6 (140 bytes) are there.
    std::vector<uint8_t> out(140);
    // The source is shorter than the layout, but this succeeds: a source has to hold the bytes the
    // region needs, not the whole image.
    RegionCopier(indexer, RegionXu64(VectorXu64{0, 0}, VectorXu64{10, 7}), DataTypeId::UINT16).copy(source, out.data());
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 140));

    // The whole image needs 200.
    std::vector<uint8_t> all(200);
    try
    {
        RegionCopier(indexer, RegionXu64(VectorXu64{0, 0}, VectorXu64{10, 10}), DataTypeId::UINT16)
            .copy(source, all.data());
        FAIL() << "short source accepted";
    }
    catch (const Error& e)
    {
        const std::string message = e.what();
        // The message gives both the byte where the data ran out and the size needed, so a
        // truncated file can be told from a wrong layout.
        EXPECT_NE(message.find("ended at byte 150"), std::string::npos) << message;
        EXPECT_NE(message.find("200 bytes needed"), std::string::npos) << message;
    }

    // A sub-box whose last row lies beyond the end (row 8 starts at byte 164).
    std::vector<uint8_t> box(2 * 2 * 3);
    // Row 7 contributes columns 2 to 4, bytes 144 to 149, so this region ends exactly on the last
    // byte available and must still succeed.
    RegionCopier(indexer, RegionXu64(VectorXu64{2, 6}, VectorXu64{3, 2}), DataTypeId::UINT16).copy(source, box.data());
    EXPECT_THROW(RegionCopier(indexer, RegionXu64(VectorXu64{2, 7}, VectorXu64{3, 2}), DataTypeId::UINT16)
                     .copy(source, box.data()),
                 Error);

    // An empty source.
    auto empty = std::make_shared<CountingRandomAccess>(std::vector<uint8_t>());
    // Even one element fails here, because the first read returns 0 bytes; the copier has to treat
    // that as the end and not try again for ever.
    EXPECT_THROW(RegionCopier(indexer, RegionXu64(VectorXu64{0, 0}, VectorXu64{1, 1}), DataTypeId::UINT16)
                     .copy(empty, box.data()),
                 Error);
    // No source at all.
    EXPECT_THROW(RegionCopier(indexer, RegionXu64(VectorXu64{0, 0}, VectorXu64{1, 1}), DataTypeId::UINT16)
                     .copy(nullptr, box.data()),
                 Error);
}

TEST(VexaRegionCopier, ZeroExtentReadsNothing)
{
    const Indexer indexer(VectorXu64{10, 10}, DataTypeId::UINT8);
    auto source = std::make_shared<CountingRandomAccess>(std::vector<uint8_t>());
    // One zero extent empties the region even though the other is 4, so there are no runs.
    RegionCopier copier(indexer, RegionXu64(VectorXu64{3, 3}, VectorXu64{0, 4}), DataTypeId::UINT8);
    EXPECT_EQ(copier.runCount(), 0u);
    // With nothing to copy, neither the source nor the buffers may be touched, so null is accepted
    // for all of them. For a region with elements a null source is an error.
    copier.copy(source, nullptr);
    copier.copy(nullptr, nullptr);
    copier.copyFromBuffer(nullptr, nullptr);
    copier.copyToBuffer(nullptr, nullptr);
    EXPECT_TRUE(source->reads.empty());
}

TEST(VexaRegionCopier, ShortReadsAreRetried)
{
    // A source that hands out at most 3 bytes per call still fills the region.
    class Trickle : public CountingRandomAccess
    {
    public:
        using CountingRandomAccess::CountingRandomAccess;
        // Caps the request and not the result, so the base class logs and serves the smaller size.
        size_t read(uint64_t offset, size_t size, void* destination) override
        {
            return CountingRandomAccess::read(offset, std::min<size_t>(size, 3), destination);
        }
    };
    const std::vector<uint8_t> bytes = pattern(64);
    auto source = std::make_shared<Trickle>(bytes);
    const Indexer indexer(VectorXu64{8, 8}, DataTypeId::UINT8);
    std::vector<uint8_t> out(16);
    // Rows 2 and 3 are whole and form one run of 16 bytes, which takes at least six reads of 3
    // bytes or fewer. The copier must move both offset and destination on by what each read
    // returned.
    RegionCopier(indexer, RegionXu64(VectorXu64{0, 2}, VectorXu64{8, 2}), DataTypeId::UINT8).copy(source, out.data());
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 32));
}

// Gathers of many short runs (a plane across the fastest dimension) are shared among threads, a
// slab of the slowest dimension each: uneven slabs, regions away from the origin and several
// element sizes land every element where the element-by-element copy puts it.
TEST(VexaRegionCopier, GathersSharedAmongThreadsMatchTheElementCopy)
{
    // Carries its own element type, unlike RegionCase, because these images are large and are not
    // run against the full list of types.
    struct Case
    {
        std::vector<uint64_t> shape, origin, size;
        DataType type;
    };
    // The sizes are chosen to pass the run count asserted below: 300 * 130 = 39000, 291 * 127 =
    // 36957, 130 * 90 * 3 = 35100 and 40000. Shrinking a case can drop it under that limit.
    const Case cases[] = {
        {{200, 300, 130}, {11, 0, 0}, {1, 300, 130}, DataTypeId::UINT16}, // a plane of single elements
        {{200, 300, 130}, {5, 3, 1}, {2, 291, 127}, DataTypeId::UINT8},   // runs of two, uneven slabs
        {{3, 130, 90, 5}, {1, 0, 0, 2}, {1, 130, 90, 3}, DataTypeId::FLOAT}, // 4-D, three to split
        {{2, 40000}, {1, 0}, {1, 40000}, DataTypeId::RGB_UINT8},       // one element per row, 3 bytes
    };
    for (const Case& c : cases)
    {
        const VectorXu64 shape(c.shape);
        const RegionXu64 region{VectorXu64(c.origin), VectorXu64(c.size)};
        SCOPED_TRACE(region.toString());
        const Indexer indexer(shape, c.type);
        const size_t element = c.type.elementSize();
        const std::vector<uint8_t> bytes = pattern(static_cast<size_t>(indexer.byteSize()));
        std::vector<uint8_t> expected;
        for (uint64_t offset : elementOffsets(c.shape, region, element))
            expected.insert(expected.end(), bytes.begin() + offset, bytes.begin() + offset + element);
        const std::string path = ::testing::TempDir() + "vexa_region_copier_gather.bin";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

        const RegionCopier copier(indexer, region, c.type);
        // Guards the purpose of the test: with fewer runs the results could still match without
        // the shared path being used.
        ASSERT_GE(copier.runCount(), 32768u); // enough runs to be shared
        std::vector<uint8_t> fromFile(expected.size()), fromMemory(expected.size());
        // The same gather is done from a file and from memory, each against the reference, so a
        // failure shows which of the two paths is at fault.
        copier.copy(RandomAccessFactory::openFileRead(path), fromFile.data());
        copier.copyFromBuffer(bytes.data(), fromMemory.data());
        EXPECT_EQ(fromFile, expected);
        EXPECT_EQ(fromMemory, expected);
        std::remove(path.c_str());
    }
}

// Regions read from a file: many short runs come from the file's memory mapping, long runs
// through pread, and an access opened for writing never maps; all give the bytes of the copy
// from memory, and a file shorter than the layout still fails naming the byte where it ended.
TEST(VexaRegionCopier, FileRegionsMatchTheMemoryCopy)
{
    // The layout takes 40 * 30 * 20 * 2 = 48000 bytes, with rows of 80 bytes and planes of 2400.
    const Indexer indexer(VectorXu64{40, 30, 20}, DataTypeId::UINT16);
    const std::vector<uint8_t> bytes = pattern(static_cast<size_t>(indexer.byteSize()));
    const std::string path = ::testing::TempDir() + "vexa_region_copier_file.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const RegionXu64 regions[] = {
        RegionXu64({3, 4, 5}, {7, 8, 9}),    // many 14-byte runs
        RegionXu64({0, 0, 0}, {40, 30, 20}), // one run
        RegionXu64({0, 2, 1}, {40, 5, 3}),   // whole rows, planes apart
        RegionXu64({39, 29, 19}, {1, 1, 1}), // the last element
        RegionXu64({0, 29, 0}, {1, 1, 20}),  // one element per plane, down to the last byte's plane
    };
    // The same file opened in two ways, so that the regions go through both kinds of access.
    const std::shared_ptr<RandomAccess> accesses[] = {
        RandomAccessFactory::openFileRead(path),
        FileStorage::instance()->openRandomAccess(path, {RandomAccessCapability::READ, RandomAccessCapability::WRITE}),
    };
    for (const auto& access : accesses)
    {
        for (const RegionXu64& region : regions)
        {
            SCOPED_TRACE(region.toString());
            const RegionCopier copier(indexer, region, DataTypeId::UINT16);
            std::vector<uint8_t> fromFile(static_cast<size_t>(region.elementCount() * 2));
            std::vector<uint8_t> fromMemory(fromFile.size());
            copier.copy(access, fromFile.data());
            // Memory serves as the reference here; copyFromBuffer is itself checked against the
            // element-by-element copy in the first test of this suite.
            copier.copyFromBuffer(bytes.data(), fromMemory.data());
            EXPECT_EQ(fromFile, fromMemory);
        }
    }

    // The last plane missing: a region of short runs reaching into it fails like a pread would.
    const size_t shortSize = bytes.size() - 40 * 30 * 2;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), shortSize);
    // Opened after the file was cut, so this access sees the new length. The two accesses from
    // before are not used again.
    auto shortFile = RandomAccessFactory::openFileRead(path);
    // Room for the larger of the two regions below, 7 * 8 * 20 elements of 2 bytes; the first one
    // fills 19 planes of it.
    std::vector<uint8_t> out(7 * 8 * 20 * 2);
    // Stays within planes 0 to 18, so the missing plane does not matter.
    RegionCopier(indexer, RegionXu64({3, 4, 0}, {7, 8, 19}), DataTypeId::UINT16).copy(shortFile, out.data());
    try
    {
        RegionCopier(indexer, RegionXu64({3, 4, 0}, {7, 8, 20}), DataTypeId::UINT16).copy(shortFile, out.data());
        FAIL() << "a region past the end of the file was read";
    }
    catch (const Error& e)
    {
        // The byte expected is where the first missing run starts, not the file length: (3 + 40 *
        // (4 + 30 * 19)) * 2 = 45926, while the file ends at 45600. A read that begins past the
        // end gets nothing, so the position reached is the start of that run.
        const uint64_t lastPlaneRun = indexer.offset(VectorXu64{3, 4, 19});
        EXPECT_NE(std::string(e.what()).find("ended at byte " + std::to_string(lastPlaneRun)), std::string::npos)
            << e.what();
    }
    std::remove(path.c_str());
}
