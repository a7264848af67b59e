// Micro-benchmarks of the data path: the region copier over memory, a memory storage and a
// file (warm page cache), and the codec writing an image in stripes.
#include "OrvekCodec.h"

#include <vexa/vexa.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A 512 x 512 x 160 uint16 image (80 MiB), its bytes in memory, in a memory storage and in a file.
struct Fixture
{
    // Declared before layout because members are initialised in declaration order and layout is
    // built from shape.
    vexa::VectorXu64 shape{512, 512, 160};
    vexa::Indexer layout{shape, vexa::DataTypeId::UINT16};
    std::shared_ptr<vexa::MemoryImageView> image;
    std::shared_ptr<vexa::RandomAccess> memoryAccess;
    std::shared_ptr<vexa::RandomAccess> fileAccess;
    std::string filePath;

    // Builds the same bytes three times, so the three sources of a region benchmark differ only in
    // how they are reached. The steps depend on each other: the image is filled first, then copied
    // into the storage, then written to the file.
    Fixture()
    {
        image = vexa::MemoryImageView::create(shape, vexa::DataTypeId::UINT16);
        auto* bytes = static_cast<uint8_t*>(image->buffer());
        // 251 is prime and does not divide the 1024 bytes of a row, so the pattern shifts from row
        // to row: byte 0 is 1, byte 36 is (252 + 1) % 251 = 2, and the sequence repeats after 251
        // bytes.
        for (size_t i = 0; i < image->bufferSize(); ++i)
            bytes[i] = static_cast<uint8_t>((i * 7 + 1) % 251);

        auto storage = vexa::MemoryStorage::create();
        storage->put("image.bin", std::vector<uint8_t>(bytes, bytes + image->bufferSize()));
        memoryAccess = storage->openRandomAccess("image.bin", vexa::RandomAccessCapability::READ);

        // The process id keeps two benchmark processes running at once from sharing a file.
        filePath = "/tmp/orvek_micro_bench_" + std::to_string(::getpid()) + ".bin";
        FILE* out = std::fopen(filePath.c_str(), "wb");
        std::fwrite(bytes, 1, image->bufferSize(), out);
        // Closing flushes what stdio still buffers; the reader opened next would otherwise miss
        // the tail of the file.
        std::fclose(out);
        fileAccess = vexa::RandomAccessFactory::openFileRead(filePath);
    }
    // Runs at normal program exit, since the fixture is a static object. fileAccess is still alive
    // here, which POSIX permits: the name goes at once, the data when the last descriptor closes.
    ~Fixture() { std::remove(filePath.c_str()); }
};

// Builds the fixture on the first call and returns the same object afterwards. The benchmarks call
// it ahead of their timed loops, so the 80 MiB setup stays out of the results.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// A cube of `edge` elements a side, away from the image's corner.
vexa::RegionXu64 cube(uint64_t edge)
{
    // The z axis limits the edge: 160 - 11 = 149. The largest cube registered below, 128, ends at
    // z = 139.
    return vexa::RegionXu64({7, 9, 11}, {edge, edge, edge});
}

enum class Source
{
    Buffer,
    MemoryStorage,
    File
};

// Times one region from one source. The copier and the destination are created once, ahead of the
// loop, so an iteration measures the copy and not the setup.
void copyRegion(benchmark::State& state, Source source, const vexa::RegionXu64& region)
{
    Fixture& f = fixture();
    const vexa::RegionCopier copier(f.layout, region, vexa::DataTypeId::UINT16);
    // Two bytes per uint16 element: a cube of edge 128 needs 128 * 128 * 128 * 2 = 4 MiB. The
    // vector zero-fills its memory, so the pages of the destination are already touched when
    // timing starts.
    std::vector<uint8_t> out(static_cast<size_t>(region.elementCount() * 2));
    for (auto _ : state)
    {
        switch (source)
        {
        case Source::Buffer:
            copier.copyFromBuffer(f.image->bufferReadOnly(), out.data());
            break;
        case Source::MemoryStorage:
            copier.copy(f.memoryAccess, out.data());
            break;
        case Source::File:
            copier.copy(f.fileAccess, out.data());
            break;
        }
        // Nothing reads the output, so these two calls make the compiler treat it as used and the
        // copies as visible; without them it could drop the work being timed.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    // Reported next to the throughput, because the same number of bytes costs more when it is
    // split into many short runs.
    state.counters["runs"] = static_cast<double>(copier.runCount());
}

void BM_RegionCopierCube(benchmark::State& state, Source source)
{
    copyRegion(state, source, cube(static_cast<uint64_t>(state.range(0))));
}

// Whole XY planes: a single contiguous run.
void BM_RegionCopierPlanes(benchmark::State& state, Source source)
{
    const uint64_t planes = static_cast<uint64_t>(state.range(0));
    // Starting at plane 5, the largest argument, 32, ends at plane 37 of 160 and copies 16 MiB.
    copyRegion(state, source, vexa::RegionXu64({0, 0, 5}, {512, 512, planes}));
}

// Rows of full width: one run per plane, the planes apart.
void BM_RegionCopierSlab(benchmark::State& state, Source source)
{
    // Each plane gives 64 * 512 * 2 = 64 KiB in one piece, and the next piece starts 512 KiB after
    // it; 128 planes make 8 MiB. The region is fixed, so the registrations pass no Arg.
    copyRegion(state, source, vexa::RegionXu64({0, 100, 0}, {512, 64, 128}));
}

// Arg is the edge that state.range(0) returns; it must stay within the limit noted at cube().
BENCHMARK_CAPTURE(BM_RegionCopierCube, buffer, Source::Buffer)->Arg(16)->Arg(64)->Arg(128);
BENCHMARK_CAPTURE(BM_RegionCopierCube, memory_storage, Source::MemoryStorage)->Arg(16)->Arg(64)->Arg(128);
BENCHMARK_CAPTURE(BM_RegionCopierCube, file, Source::File)->Arg(16)->Arg(64)->Arg(128);
BENCHMARK_CAPTURE(BM_RegionCopierPlanes, buffer, Source::Buffer)->Arg(1)->Arg(32);
BENCHMARK_CAPTURE(BM_RegionCopierPlanes, file, Source::File)->Arg(1)->Arg(32);
BENCHMARK_CAPTURE(BM_RegionCopierSlab, buffer, Source::Buffer);
BENCHMARK_CAPTURE(BM_RegionCopierSlab, file, Source::File);

// A stream that only counts what it is given: the codec's own cost, without a file system.
class CountingStream : public vexa::StreamAccess
{
public:
    std::shared_ptr<vexa::DataStorage> storage() const override { return nullptr; }
    std::string path() const override { return "counting"; }
    vexa::StreamAccessCapabilitySet capabilities() const override
    {
        return vexa::StreamAccessCapabilitySet(vexa::StreamAccessCapability::WRITE);
    }
    size_t read(size_t, void*) override { return 0; }
    size_t write(size_t size, const void* source) override
    {
        // Lets the pointer escape, so the compiler cannot discard the preparation of bytes that
        // nobody reads.
        benchmark::DoNotOptimize(source);
        m_bytes += size;
        // Reports the whole request as written, so a caller sees no short write.
        return size;
    }
    void flush() override {}
    // The position equals the bytes accepted so far, which holds for sequential writing only, as
    // seek moves nothing.
    int64_t tell() override { return static_cast<int64_t>(m_bytes); }
    // Overriding one seek hides the base class's other overloads; the using-declaration brings
    // them back.
    void seek(int64_t, vexa::SeekOrigin) override {}
    using vexa::StreamAccess::seek;

private:
    uint64_t m_bytes = 0;
};

// The fixture's image without access to its memory: the codec copies each stripe through readRegion.
class RegionOnlyView : public vexa::ImageView
{
public:
    // Derives from ImageView and not from MemoryImageView, so the buffer of the wrapped image
    // cannot be reached through this type. Shares ownership of that image.
    explicit RegionOnlyView(std::shared_ptr<vexa::ImageView> inner) : m_inner(std::move(inner)) {}
    vexa::ImageCapabilitySet capabilities() const override { return m_inner->capabilities(); }
    const vexa::VectorXu64& shape() const override { return m_inner->shape(); }
    vexa::DataType dataType() const override { return m_inner->dataType(); }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return nullptr; }
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        m_inner->readRegion(region, destination);
    }

private:
    std::shared_ptr<vexa::ImageView> m_inner;
};

// Times whole encodings. A new stream is made inside the loop, so with toFile the cost of opening
// the file counts too.
void encode(benchmark::State& state, const std::shared_ptr<vexa::ImageView>& image, bool toFile)
{
    Fixture& f = fixture();
    const std::string path = f.filePath + ".out";
    for (auto _ : state)
    {
        std::shared_ptr<vexa::StreamAccess> stream;
        if (toFile)
            stream = vexa::StreamAccessFactory::openFileWrite(path);
        else
            stream = std::make_shared<CountingStream>();
        OrvekCodec::encodeImageData(image, stream);
    }
    if (toFile)
        std::remove(path.c_str());
    // Counts pixel bytes, 80 MiB per iteration, whatever the codec adds or omits; the rates of all
    // four codec rows are therefore comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.layout.byteSize()));
}

void BM_CodecFromMemory(benchmark::State& state, bool toFile)
{
    encode(state, fixture().image, toFile);
}

void BM_CodecThroughRegions(benchmark::State& state, bool toFile)
{
    encode(state, std::make_shared<RegionOnlyView>(fixture().image), toFile);
}

BENCHMARK_CAPTURE(BM_CodecFromMemory, counting_stream, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecFromMemory, file, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecThroughRegions, counting_stream, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecThroughRegions, file, true)->Unit(benchmark::kMillisecond);

} // namespace

// Stays outside the unnamed namespace, because it defines the program's main.
BENCHMARK_MAIN();
