#include "vexa/RegionCopier.h"

#include "DataAccessImpl.h"
#include "vexa/Error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace vexa {

namespace {

// Runs up to this size are copied from a file's memory mapping: one system call per run would
// cost more than the copy (also for a single short run, such as a row or a voxel). Larger runs are read with pread, which
// fills the destination without mapping (and faulting in) the file's pages.
constexpr uint64_t kMappedRunLimit = 64 * 1024;
// Regions up to this size are copied from the mapping whatever their runs: once its pages are
// mapped (by earlier reads), a copy beats a read into the caller's buffer.
constexpr uint64_t kMappedRegionLimit = 4 * 1024 * 1024;

// Short runs far apart defeat the processor's own prefetching: each copy waits for memory.
// Asking for the run a few steps ahead keeps several loads in flight.
constexpr uint64_t kPrefetchRunLimit = 256;
constexpr uint64_t kPrefetchRunsAhead = 4;

// Copies the runs from memory (`in` is the image's first byte); prefetches short runs ahead.
template <typename ForEachRun>
void copyRunsFromMemory(ForEachRun&& forEachRun, const uint8_t* in, uint8_t* out, uint64_t runBytes,
                        uint64_t runStride)
{
    const size_t bytes = static_cast<size_t>(runBytes);
    if (runBytes > kPrefetchRunLimit)
    {
        forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
            std::memcpy(out + regionOffset, in + imageOffset, bytes);
        });
        return;
    }
    // Prefetching never faults, so an address past the image is harmless.
    const uintptr_t base = reinterpret_cast<uintptr_t>(in) + runStride * kPrefetchRunsAhead;
    // Runs of one element (a plane across the fastest dimension) copy with a fixed size, which
    // the compiler turns into one load and one store.
    auto copyRuns = [&](auto size) {
        forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
            const auto* ahead = reinterpret_cast<const char*>(base + imageOffset);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + size - 1);
            std::memcpy(out + regionOffset, in + imageOffset, size);
        });
    };
    switch (bytes)
    {
    case 1: copyRuns(std::integral_constant<size_t, 1>()); break;
    case 2: copyRuns(std::integral_constant<size_t, 2>()); break;
    case 4: copyRuns(std::integral_constant<size_t, 4>()); break;
    case 8: copyRuns(std::integral_constant<size_t, 8>()); break;
    case 16: copyRuns(std::integral_constant<size_t, 16>()); break;
    default: copyRuns(bytes); break;
    }
}

// A gather of many short runs waits on memory, one run at a time on a core: from this many runs
// up, it is shared among threads (the cores, at most kMaxGatherThreads), each copying a slab of
// the region's slowest dimension, which lies in the destination as one block.
constexpr uint64_t kParallelGatherRuns = 16 * 1024;
constexpr uint64_t kMaxGatherThreads = 4;

// Runs work(part) for part in [0, parts): the first on this thread, the others on threads of
// their own (on this one too when no thread can be had). Every thread is joined, and the first
// error of any part is thrown here, once all are done.
template <typename Work>
void onThreads(uint64_t parts, Work&& work)
{
    std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
    auto run = [&](uint64_t part) {
        try
        {
            work(part);
        }
        catch (...)
        {
            errors[static_cast<size_t>(part)] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(parts - 1));
    for (uint64_t part = 1; part < parts; ++part)
    {
        try
        {
            helpers.emplace_back(run, part);
        }
        catch (const std::system_error&)
        {
            run(part);
        }
    }
    run(0);
    for (std::thread& helper : helpers)
        helper.join();
    for (const std::exception_ptr& error : errors)
        if (error)
            std::rethrow_exception(error);
}

uint64_t copyThreads()
{
    return std::min<uint64_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxGatherThreads);
}

} // namespace

RegionCopier::RegionCopier(const Indexer& indexer, const RegionXu64& region, DataType dataType)
    : m_indexer(indexer), m_region(region)
{
    const VectorXu64& shape = m_indexer.shape();
    const size_t dims = shape.size();
    if (region.origin().size() != region.size().size())
        throw Error("RegionCopier: region " + region.toString() + " has an origin of " +
                    std::to_string(region.origin().size()) + " dimensions and a size of " +
                    std::to_string(region.size().size()) + " (image shape " + shape.toString() + ")");
    if (region.dimension() != dims)
        throw Error("RegionCopier: region " + region.toString() + " has " + std::to_string(region.dimension()) +
                    " dimensions, the image of shape " + shape.toString() + " has " + std::to_string(dims));
    if (dataType.elementSize() != m_indexer.elementSize())
        throw Error("RegionCopier: data type " + dataType.toString() + " (" + std::to_string(dataType.elementSize()) +
                    " bytes per element) does not match the layout's " + m_indexer.dataType().toString() + " (" +
                    std::to_string(m_indexer.elementSize()) + " bytes per element)");
    if (!m_indexer.contains(region))
        throw Error("RegionCopier: region " + region.toString() + " lies outside the image of shape " +
                    shape.toString());

    // Fold the leading dimensions that the region spans entirely, plus the first one it does
    // not span entirely, into one contiguous run.
    const VectorXu64& size = region.size();
    uint64_t run = m_indexer.elementSize();
    size_t d = 0;
    while (d < dims && size[d] == shape[d])
        run *= size[d++];
    if (d < dims)
        run *= size[d++];
    m_firstOuter = d;
    m_runBytes = run;

    uint64_t runs = 1;
    for (size_t o = m_firstOuter; o < dims; ++o)
        runs *= size[o];
    m_runCount = region.elementCount() == 0 ? 0 : runs;
    if (m_runCount == 0)
        m_runBytes = 0;
}

// Calls visit(byte offset in the image, byte offset in the region buffer) once per run,
// in the order of the region's dense layout. The runs along the first outer dimension are
// visited in a tight loop; the dimensions above it are counted once per line of runs.
template <typename Visit>
void RegionCopier::forEachRun(Visit&& visit) const
{
    if (m_runCount == 0)
        return;
    uint64_t imageOffset = m_indexer.offset(m_region.origin());
    if (m_runCount == 1)
    {
        visit(imageOffset, uint64_t(0));
        return;
    }
    const VectorXu64& size = m_region.size();
    const VectorXu64& strides = m_indexer.byteStrides();
    const size_t dims = size.size();
    const size_t inner = m_firstOuter; // below dims: several runs mean an outer dimension
    const uint64_t innerCount = size[inner];
    const uint64_t innerStride = strides[inner];
    const uint64_t runBytes = m_runBytes;
    const uint64_t lines = m_runCount / innerCount;
    std::vector<uint64_t> counter(dims, 0);
    uint64_t regionOffset = 0;
    for (uint64_t line = 0; line < lines; ++line)
    {
        uint64_t at = imageOffset;
        for (uint64_t i = 0; i < innerCount; ++i)
        {
            visit(at, regionOffset);
            at += innerStride;
            regionOffset += runBytes;
        }
        for (size_t d = inner + 1; d < dims; ++d)
        {
            if (++counter[d] < size[d])
            {
                imageOffset += strides[d];
                break;
            }
            imageOffset -= (size[d] - 1) * strides[d];
            counter[d] = 0;
        }
    }
}

void RegionCopier::copy(std::shared_ptr<RandomAccess> source, void* destination) const
{
    if (m_runCount == 0)
        return;
    if (!source)
        throw Error("RegionCopier: no data source to read region " + m_region.toString() + " of shape " +
                    m_indexer.shape().toString() + " from");
    RandomAccess& access = *source;
    uint8_t* out = static_cast<uint8_t*>(destination);
    const uint64_t runBytes = m_runBytes;
    if (runBytes <= kMappedRunLimit || runBytes * m_runCount <= kMappedRegionLimit)
    {
        if (auto* file = dynamic_cast<FileRandomAccess*>(&access))
        {
            // The end of the last run: the region's farthest byte.
            const VectorXu64& size = m_region.size();
            const VectorXu64& strides = m_indexer.byteStrides();
            uint64_t end = m_indexer.offset(m_region.origin()) + runBytes;
            for (size_t d = m_firstOuter; d < size.size(); ++d)
                end += (size[d] - 1) * strides[d];
            if (const uint8_t* in = file->mappedBytes(end))
            {
                if (!copyInParallel(in, out))
                    copyFromMemory(in, out);
                // Each run touches at least a page of the mapping.
                file->mappedBytesRead(m_runCount * (std::max<uint64_t>(runBytes, 4096)));
                return;
            }
        }
    }
    if (access.readsInBatches())
    {
        // Every run in one batch: a remote source merges nearby runs into one request.
        std::vector<RandomAccess::Piece> pieces;
        pieces.reserve(static_cast<size_t>(m_runCount));
        forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
            pieces.push_back({imageOffset, static_cast<size_t>(runBytes), out + regionOffset});
        });
        try
        {
            access.readBatch(pieces);
        }
        catch (const Error& error)
        {
            throw Error("RegionCopier: cannot read region " + m_region.toString() + " of shape " +
                        m_indexer.shape().toString() + ": " + error.what());
        }
        return;
    }
    forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
        uint64_t done = 0;
        while (done < runBytes)
        {
            size_t got = access.read(imageOffset + done, static_cast<size_t>(runBytes - done), out + regionOffset + done);
            if (got == 0)
                throw Error("RegionCopier: data source '" + access.path() + "' ended at byte " +
                            std::to_string(imageOffset + done) + ", " + std::to_string(imageOffset + runBytes) +
                            " bytes needed to read region " + m_region.toString() + " of shape " +
                            m_indexer.shape().toString() + " (" + m_indexer.dataType().toString() + ", " +
                            std::to_string(m_indexer.byteSize()) + " bytes in all)");
            done += got < runBytes - done ? got : runBytes - done;
        }
    });
}

bool RegionCopier::copyInParallel(const uint8_t* in, uint8_t* out) const
{
    if (m_runBytes > kPrefetchRunLimit || m_runCount < 2 * kParallelGatherRuns)
        return false;
    // Several runs: the region has an outer dimension, the slowest of which is split.
    const VectorXu64& size = m_region.size();
    const size_t slowest = size.size() - 1;
    const uint64_t parts = std::min({copyThreads(), m_runCount / kParallelGatherRuns, size[slowest]});
    if (parts < 2)
        return false;
    // Slabs of the slowest dimension, each with a copier of its own.
    const uint64_t slabBytes = m_region.elementCount() / size[slowest] * m_indexer.elementSize();
    onThreads(parts, [&](uint64_t part) {
        const uint64_t begin = size[slowest] * part / parts;
        const uint64_t end = size[slowest] * (part + 1) / parts;
        VectorXu64 origin = m_region.origin();
        VectorXu64 extent = size;
        origin[slowest] += begin;
        extent[slowest] = end - begin;
        RegionCopier(m_indexer, RegionXu64(origin, extent), m_indexer.dataType())
            .copyFromMemory(in, out + begin * slabBytes);
    });
    return true;
}

void RegionCopier::copyFromMemory(const uint8_t* in, uint8_t* out) const
{
    // A region of one run folds every dimension: it has no stride between runs.
    const VectorXu64& strides = m_indexer.byteStrides();
    const uint64_t runStride = m_firstOuter < strides.size() ? strides[m_firstOuter] : 0;
    copyRunsFromMemory([&](auto&& visit) { forEachRun(visit); }, in, out, m_runBytes, runStride);
}

void RegionCopier::copyFromBuffer(const void* source, void* destination) const
{
    if (m_runCount == 0)
        return;
    if (!source)
        throw Error("RegionCopier: no image buffer to read region " + m_region.toString() + " from");
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    if (!copyInParallel(in, out))
        copyFromMemory(in, out);
}

void RegionCopier::copyToBuffer(const void* source, void* destination) const
{
    if (m_runCount == 0)
        return;
    if (!destination)
        throw Error("RegionCopier: no image buffer to write region " + m_region.toString() + " into");
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    const size_t runBytes = static_cast<size_t>(m_runBytes);
    forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
        std::memcpy(out + imageOffset, in + regionOffset, runBytes);
    });
}

void RegionCopier::copyTo(std::shared_ptr<RandomAccess> target, const void* source) const
{
    if (m_runCount == 0)
        return;
    if (!target)
        throw Error("RegionCopier: no data target to write region " + m_region.toString() + " of shape " +
                    m_indexer.shape().toString() + " into");
    RandomAccess& access = *target;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    const size_t runBytes = static_cast<size_t>(m_runBytes);
    forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) { access.write(imageOffset, runBytes, in + regionOffset); });
}

} // namespace vexa
