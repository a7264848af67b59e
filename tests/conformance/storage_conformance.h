#pragma once
// What every vexa::DataStorage must do, as one typed suite. A storage takes part through a small
// fixture type and one entry in the list of storages that instantiates the suite
// (storage_conformance_test.cpp); a storage tested elsewhere includes this header and
// instantiates it there.
//
// A storage fixture F gives:
//   static constexpr const char* name;   the storage's name in the test names
//   static constexpr bool writable;      whether the storage opens objects for writing
//   F()                                  a fresh, empty place for objects (cleaned up by ~F)
//   std::shared_ptr<vexa::DataStorage> storage() const
//   std::string path(const std::string& relative) const
//                                        the storage's name of the object "relative" ("a/b.bin");
//                                        path("a") is also the folder that holds "a/b.bin"
//   void put(const std::string& relative, const std::vector<uint8_t>& bytes)
//                                        places an object from outside the storage (its folders
//                                        made as needed), as a read-only storage finds it
// and may give
//   static constexpr int readsPerThread; the reads each of the 8 threads of the concurrency test
//                                        makes (200 when it gives none)
#include "../cpp/vexa_test_support.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace storageconformance {

using vexatest::vexaErrorOf;

// Bytes from a seeded generator: no period that a wrong offset could hide behind.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

inline bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Everything a stream gives from its position on, read 1000 bytes at a time so that each read
// goes on from where the previous one stopped.
inline std::vector<uint8_t> readToEnd(vexa::StreamAccess& stream)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(1000);
    for (size_t got; (got = stream.read(piece.size(), piece.data())) != 0;)
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    return bytes;
}

const vexa::StreamAccessCapabilitySet kStreamRead(vexa::StreamAccessCapability::READ);
const vexa::StreamAccessCapabilitySet kStreamWrite(vexa::StreamAccessCapability::WRITE);
const vexa::RandomAccessCapabilitySet kRandomRead(vexa::RandomAccessCapability::READ);
const vexa::RandomAccessCapabilitySet kRandomReadWrite{vexa::RandomAccessCapability::READ,
                                                       vexa::RandomAccessCapability::WRITE};

// Test names carry the fixture's name instead of its index.
struct FixtureNames
{
    template <typename Fixture>
    static std::string GetName(int)
    {
        return Fixture::name;
    }
};

template <typename Fixture>
class StorageConformance : public testing::Test
{
protected:
    std::shared_ptr<vexa::DataStorage> storage() const { return place.storage(); }
    std::string path(const std::string& relative) const { return place.path(relative); }

    // The whole object through a stream and through a random access opened for reading.
    std::vector<uint8_t> throughStream(const std::string& relative)
    {
        return readToEnd(*storage()->openStream(path(relative), kStreamRead));
    }
    std::vector<uint8_t> throughRandomAccess(const std::string& relative)
    {
        auto access = storage()->openRandomAccess(path(relative), kRandomRead);
        std::vector<uint8_t> bytes(static_cast<size_t>(access->size()) + 10);
        bytes.resize(access->read(0, bytes.size(), bytes.data()));
        return bytes;
    }

    Fixture place;
};

TYPED_TEST_SUITE_P(StorageConformance);

// An object placed in the storage reads back byte for byte through a stream and a random
// access, and both report the storage and the name they were opened with.
TYPED_TEST_P(StorageConformance, PlacedObjectsReadBackByteForByte)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4099}})
    {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string name = "object-" + std::to_string(size) + ".bin";
        const std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(size));
        this->place.put(name, bytes);

        auto stream = this->storage()->openStream(this->path(name), kStreamRead);
        EXPECT_TRUE(stream->capabilities().has(vexa::StreamAccessCapability::READ));
        EXPECT_EQ(stream->path(), this->path(name));
        EXPECT_EQ(stream->storage(), this->storage());
        EXPECT_EQ(readToEnd(*stream), bytes);
        EXPECT_EQ(stream->tell(), static_cast<int64_t>(size));

        auto access = this->storage()->openRandomAccess(this->path(name), kRandomRead);
        EXPECT_TRUE(access->capabilities().has(vexa::RandomAccessCapability::READ));
        EXPECT_EQ(access->path(), this->path(name));
        EXPECT_EQ(access->storage(), this->storage());
        EXPECT_EQ(access->size(), size);
        EXPECT_EQ(this->throughRandomAccess(name), bytes);
    }
}

// Reads that reach the end are short and reads from the end on give nothing, never an error;
// a batch must be read in full, so a piece past the end is one; a seek before the beginning too.
TYPED_TEST_P(StorageConformance, ReadsAtAndPastTheEndAreShortNotErrors)
{
    const std::vector<uint8_t> bytes = pattern(1000, 7);
    this->place.put("ends.bin", bytes);
    std::vector<uint8_t> out(64, 0);

    auto access = this->storage()->openRandomAccess(this->path("ends.bin"), kRandomRead);
    const struct
    {
        uint64_t offset;
        size_t size;
        size_t expected;
    } reads[] = {{990, 20, 10}, {999, 1, 1}, {1000, 5, 0}, {5000, 5, 0}, {500, 0, 0}};
    for (const auto& r : reads)
    {
        SCOPED_TRACE("random access: " + std::to_string(r.size) + " bytes at " + std::to_string(r.offset));
        ASSERT_EQ(access->read(r.offset, r.size, out.data()), r.expected);
        EXPECT_EQ(std::memcmp(out.data(), bytes.data() + std::min<uint64_t>(r.offset, bytes.size()), r.expected), 0);
    }

    uint8_t head[2] = {0, 0}, tail[3] = {0, 0, 0};
    access->readBatch({{0, sizeof head, head}, {997, sizeof tail, tail}});
    EXPECT_EQ(std::vector<uint8_t>(head, head + 2), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2));
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 3), std::vector<uint8_t>(bytes.end() - 3, bytes.end()));
    EXPECT_NE(vexaErrorOf([&] { access->readBatch({{998, 4, out.data()}}); }), "");

    auto stream = this->storage()->openStream(this->path("ends.bin"), kStreamRead);
    stream->seek(990, vexa::SeekOrigin::BEGIN);
    EXPECT_EQ(stream->read(20, out.data()), 10u);
    EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 990, 10), 0);
    EXPECT_EQ(stream->read(20, out.data()), 0u);
    EXPECT_EQ(stream->tell(), 1000);
    stream->seek(-3, vexa::SeekOrigin::END);
    EXPECT_EQ(stream->read(20, out.data()), 3u);
    EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 997, 3), 0);
    EXPECT_NE(vexaErrorOf([&] { stream->seek(-1, vexa::SeekOrigin::BEGIN); }), "");
}

TYPED_TEST_P(StorageConformance, ExistsTellsPlacedObjectsFromMissingOnes)
{
    this->place.put("there.bin", pattern(3, 1));
    this->place.put("inner/there.bin", pattern(3, 2));
    for (const char* name : {"there.bin", "inner/there.bin"})
        EXPECT_TRUE(this->storage()->exists(this->path(name))) << name;
    for (const char* name : {"missing.bin", "there.bi", "inner/missing.bin", "inner/there.bin.more"})
        EXPECT_FALSE(this->storage()->exists(this->path(name))) << name;
}

// Opening a missing object is a vexa::Error that names it, whichever way it is opened, and the
// failed open leaves nothing behind.
TYPED_TEST_P(StorageConformance, OpeningAMissingObjectIsAnErrorNamingIt)
{
    this->place.put("inner/present.bin", pattern(3, 1));
    const std::string missing = this->path("inner/absent.bin");
    const struct
    {
        const char* how;
        std::function<void()> open;
    } opens[] = {
        {"openStream", [&] { this->storage()->openStream(missing, kStreamRead); }},
        {"openRandomAccess", [&] { this->storage()->openRandomAccess(missing, kRandomRead); }},
        {"openStreamBeneath", [&] { this->storage()->openStreamBeneath(this->path("inner"), "absent.bin", kStreamRead); }},
    };
    for (const auto& o : opens)
    {
        SCOPED_TRACE(o.how);
        const std::string message = vexaErrorOf(o.open);
        EXPECT_TRUE(mentions(message, "absent.bin")) << message;
        EXPECT_FALSE(this->storage()->exists(missing));
    }
}

// Accesses opened for reading refuse writes and leave the object as it was; opening for writing
// is granted by writable storages only, and refused by read-only ones.
TYPED_TEST_P(StorageConformance, AccessesRefuseWhatTheyWereNotOpenedFor)
{
    const std::vector<uint8_t> bytes = pattern(100, 3);
    this->place.put("kept.bin", bytes);
    const std::string kept = this->path("kept.bin");

    auto stream = this->storage()->openStream(kept, kStreamRead);
    EXPECT_FALSE(stream->capabilities().has(vexa::StreamAccessCapability::WRITE));
    EXPECT_NE(vexaErrorOf([&] { stream->write(2, "xy"); }), "");
    auto access = this->storage()->openRandomAccess(kept, kRandomRead);
    EXPECT_EQ(access->capabilities(), kRandomRead);
    EXPECT_NE(vexaErrorOf([&] { access->write(0, 2, "xy"); }), "");
    EXPECT_EQ(this->throughStream("kept.bin"), bytes);

    if constexpr (TypeParam::writable)
    {
        EXPECT_TRUE(this->storage()->openStream(this->path("new.bin"), kStreamWrite)->capabilities().has(
            vexa::StreamAccessCapability::WRITE));
        EXPECT_TRUE(this->storage()->openRandomAccess(kept, kRandomReadWrite)->capabilities().has(
            vexa::RandomAccessCapability::WRITE));
    }
    else
    {
        EXPECT_NE(vexaErrorOf([&] { this->storage()->openStream(kept, kStreamWrite); }), "");
        EXPECT_NE(vexaErrorOf([&] { this->storage()->openRandomAccess(kept, kRandomReadWrite); }), "");
        EXPECT_EQ(this->throughStream("kept.bin"), bytes);
    }
}

// Writable storages: what a stream writes reads back; opening for WRITE alone truncates, for
// READ and WRITE keeps the content; a random access writes inside and at the end.
TYPED_TEST_P(StorageConformance, WrittenObjectsReadBack)
{
    if constexpr (!TypeParam::writable)
        GTEST_SKIP() << TypeParam::name << " is read-only";
    else
    {
        const std::string name = this->path("written.bin");
        const std::vector<uint8_t> bytes = pattern(4099, 11);
        {
            auto out = this->storage()->openStream(name, kStreamWrite);
            EXPECT_FALSE(out->capabilities().has(vexa::StreamAccessCapability::READ));
            uint8_t one;
            EXPECT_NE(vexaErrorOf([&] { out->read(1, &one); }), "");
            EXPECT_EQ(out->write(1, bytes.data()), 1u);
            EXPECT_EQ(out->write(bytes.size() - 1, bytes.data() + 1), bytes.size() - 1);
            EXPECT_EQ(out->tell(), static_cast<int64_t>(bytes.size()));
            out->flush();
        }
        EXPECT_TRUE(this->storage()->exists(name));
        EXPECT_EQ(this->throughStream("written.bin"), bytes);
        EXPECT_EQ(this->throughRandomAccess("written.bin"), bytes);

        std::vector<uint8_t> expected = bytes;
        {
            auto access = this->storage()->openRandomAccess(name, kRandomReadWrite);
            EXPECT_EQ(access->size(), bytes.size());
            EXPECT_EQ(access->write(2, 2, "XY"), 2u);
            EXPECT_EQ(access->write(bytes.size(), 3, "end"), 3u);
            access->flush();
            EXPECT_EQ(access->size(), bytes.size() + 3);
        }
        expected[2] = 'X';
        expected[3] = 'Y';
        expected.insert(expected.end(), {'e', 'n', 'd'});
        EXPECT_EQ(this->throughRandomAccess("written.bin"), expected);

        this->storage()->openStream(name, {vexa::StreamAccessCapability::READ, vexa::StreamAccessCapability::WRITE});
        EXPECT_EQ(this->throughStream("written.bin"), expected);
        this->storage()->openStream(name, kStreamWrite)->flush();
        EXPECT_EQ(this->throughStream("written.bin"), std::vector<uint8_t>());
    }
}

// openStreamBeneath opens names beneath the folder only: one that climbs out through ".." is a
// vexa::Error naming it, even where the object it would reach exists; a leading "/" keeps the
// name beneath the folder, and the storage's own name of an object outside never opens it.
TYPED_TEST_P(StorageConformance, OpenStreamBeneathKeepsNamesInTheFolder)
{
    const std::vector<uint8_t> outside = pattern(10, 1), inside = pattern(11, 2), nested = pattern(12, 3);
    this->place.put("outside.bin", outside);
    this->place.put("inner/outside.bin", inside);
    this->place.put("inner/deeper/nested.bin", nested);
    const std::string folder = this->path("inner");

    for (const char* name : {"..", "../outside.bin", "./../outside.bin", "deeper/../../outside.bin", "/../outside.bin"})
    {
        SCOPED_TRACE(name);
        const std::string message = vexaErrorOf([&] { this->storage()->openStreamBeneath(folder, name, kStreamRead); });
        EXPECT_TRUE(mentions(message, name)) << message;
    }

    const struct
    {
        std::string folder;
        const char* name;
        const std::vector<uint8_t>& bytes;
    } benign[] = {
        {folder, "outside.bin", inside},
        {folder, "/outside.bin", inside},
        {folder, "deeper/nested.bin", nested},
        {folder, "/deeper/nested.bin", nested},
        {folder + "/", "deeper/nested.bin", nested},
    };
    for (const auto& b : benign)
    {
        SCOPED_TRACE(b.folder + " + " + b.name);
        auto stream = this->storage()->openStreamBeneath(b.folder, b.name, kStreamRead);
        EXPECT_EQ(readToEnd(*stream), b.bytes);
    }

    const std::string ownName = this->path("outside.bin");
    std::vector<uint8_t> reached;
    const std::string message = vexaErrorOf([&] {
        reached = readToEnd(*this->storage()->openStreamBeneath(folder, ownName, kStreamRead));
    });
    if (message.empty())
    {
        EXPECT_EQ(reached, inside) << ownName << " opened something outside the folder " << folder;
    }
}

template <typename Fixture, typename = void>
struct ReadsPerThread
{
    static constexpr int value = 200;
};
template <typename Fixture>
struct ReadsPerThread<Fixture, std::void_t<decltype(Fixture::readsPerThread)>>
{
    static constexpr int value = Fixture::readsPerThread;
};

// Threads that share one random access each get the bytes at their own offsets.
TYPED_TEST_P(StorageConformance, ConcurrentReadsOfOneRandomAccessGetTheirOwnBytes)
{
    const std::vector<uint8_t> bytes = pattern((size_t{256} << 10) + 7, 5);
    this->place.put("shared.bin", bytes);
    auto access = this->storage()->openRandomAccess(this->path("shared.bin"), kRandomRead);

    const int failures = vexatest::onThreads(8, [&](int t) {
        std::mt19937_64 random(static_cast<uint64_t>(t));
        std::vector<uint8_t> buffer(5000);
        for (int n = 0; n < ReadsPerThread<TypeParam>::value; ++n)
        {
            // Some reads reach past the end: their short counts are checked too.
            const uint64_t offset = random() % bytes.size();
            const size_t size = 1 + random() % buffer.size();
            const size_t got = access->read(offset, size, buffer.data());
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - offset));
            if (got != want || std::memcmp(buffer.data(), bytes.data() + offset, got) != 0)
                return false;
        }
        return true;
    });
    EXPECT_EQ(failures, 0);
}

REGISTER_TYPED_TEST_SUITE_P(StorageConformance, PlacedObjectsReadBackByteForByte, ReadsAtAndPastTheEndAreShortNotErrors,
                            ExistsTellsPlacedObjectsFromMissingOnes, OpeningAMissingObjectIsAnErrorNamingIt,
                            AccessesRefuseWhatTheyWereNotOpenedFor, WrittenObjectsReadBack,
                            OpenStreamBeneathKeepsNamesInTheFolder, ConcurrentReadsOfOneRandomAccessGetTheirOwnBytes);

} // namespace storageconformance
