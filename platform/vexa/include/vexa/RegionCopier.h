#pragma once
// Copies a region of a dense image stored in a RandomAccess into a dense buffer,
// with one read per maximal contiguous run.
#include "vexa/DataAccess.h"
#include "vexa/DataType.h"
#include "vexa/Geometry.h"

#include <memory>

namespace vexa {

class RegionCopier
{
public:
    // Refuses (vexa::Error) a region outside the indexer's shape or of another dimension count.
    RegionCopier(const Indexer& indexer, const RegionXu64& region, DataType dataType);

    // Reads the region from `source` into `destination` (region element count x element size bytes).
    // A source shorter than the layout needs is a vexa::Error.
    void copy(std::shared_ptr<RandomAccess> source, void* destination) const;
    // The same from a dense in-memory image, and into one (for in-memory views).
    void copyFromBuffer(const void* source, void* destination) const;
    void copyToBuffer(const void* source, void* destination) const;
    // Writes the region from the dense buffer `source` into `target`, which holds the image in
    // the indexer's dense layout (one positioned write per contiguous run).
    void copyTo(std::shared_ptr<RandomAccess> target, const void* source) const;

    // Bytes of one contiguous run and the number of runs.
    uint64_t runBytes() const { return m_runBytes; }
    uint64_t runCount() const { return m_runCount; }

private:
    template <typename Visit>
    void forEachRun(Visit&& visit) const;
    // Copies a gather of many short runs from the image's bytes in memory (`in`: its first byte)
    // on several threads; false, copying nothing, for any other region.
    bool copyInParallel(const uint8_t* in, uint8_t* out) const;
    // Copies the region from the image's bytes in memory on this thread.
    void copyFromMemory(const uint8_t* in, uint8_t* out) const;

    Indexer m_indexer;
    RegionXu64 m_region;
    uint64_t m_runBytes = 0;
    uint64_t m_runCount = 0;
    size_t m_firstOuter = 0; // first dimension not folded into a run
};

} // namespace vexa
