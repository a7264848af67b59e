#include "vexa/RegionCopier.h"

#include "vexa/Error.h"

#include <cstring>
#include <vector>

namespace vexa {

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
// in the order of the region's dense layout.
template <typename Visit>
void RegionCopier::forEachRun(Visit&& visit) const
{
    if (m_runCount == 0)
        return;
    const VectorXu64& size = m_region.size();
    const VectorXu64& strides = m_indexer.byteStrides();
    const size_t dims = size.size();
    uint64_t imageOffset = m_indexer.offset(m_region.origin());
    if (m_runCount == 1)
    {
        visit(imageOffset, uint64_t(0));
        return;
    }
    std::vector<uint64_t> counter(dims, 0);
    uint64_t regionOffset = 0;
    for (uint64_t r = 0; r < m_runCount; ++r)
    {
        visit(imageOffset, regionOffset);
        regionOffset += m_runBytes;
        for (size_t d = m_firstOuter; d < dims; ++d)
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

void RegionCopier::copyFromBuffer(const void* source, void* destination) const
{
    if (m_runCount == 0)
        return;
    if (!source)
        throw Error("RegionCopier: no image buffer to read region " + m_region.toString() + " from");
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    const size_t runBytes = static_cast<size_t>(m_runBytes);
    forEachRun([&](uint64_t imageOffset, uint64_t regionOffset) {
        std::memcpy(out + regionOffset, in + imageOffset, runBytes);
    });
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

} // namespace vexa
