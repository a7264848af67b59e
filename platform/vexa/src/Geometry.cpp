#include "vexa/Geometry.h"

#include "vexa/Error.h"

#include <limits>

namespace vexa {

namespace {

// a * b, or false when the product does not fit in 64 bits.
bool multiply(uint64_t a, uint64_t b, uint64_t& result)
{
    return !__builtin_mul_overflow(a, b, &result);
}

} // namespace

Indexer::Indexer(const VectorXu64& shape, DataType dataType)
    : m_shape(shape), m_dataType(dataType), m_elementSize(dataType.elementSize()), m_byteStrides(shape.size(), 0)
{
    bool empty = false;
    for (uint64_t extent : shape)
        empty = empty || extent == 0;

    // Strides are computed saturating: when an extent is 0 there is no element to address,
    // and a huge stride past it must not refuse an image without bytes.
    uint64_t stride = m_elementSize;
    bool overflow = false;
    for (size_t d = 0; d < shape.size(); ++d)
    {
        m_byteStrides[d] = overflow ? std::numeric_limits<uint64_t>::max() : stride;
        if (!overflow && !multiply(stride, shape[d], stride))
            overflow = true;
    }

    if (empty)
    {
        m_elementCount = 0;
        return;
    }
    uint64_t count = 1;
    for (uint64_t extent : shape)
    {
        if (!multiply(count, extent, count))
            throw Error("Indexer: the element count of shape " + shape.toString() + " overflows 64 bits");
    }
    uint64_t bytes = 0;
    if (!multiply(count, m_elementSize, bytes))
        throw Error("Indexer: the byte size of shape " + shape.toString() + " of " + dataType.toString() + " (" +
                    std::to_string(m_elementSize) + " bytes per element) overflows 64 bits");
    m_elementCount = count;
}

uint64_t Indexer::offset(const VectorXu64& index) const
{
    uint64_t result = 0;
    const size_t n = index.size() < m_byteStrides.size() ? index.size() : m_byteStrides.size();
    for (size_t d = 0; d < n; ++d)
        result += index[d] * m_byteStrides[d];
    return result;
}

bool Indexer::contains(const RegionXu64& region) const
{
    if (region.origin().size() != m_shape.size() || region.size().size() != m_shape.size())
        return false;
    for (size_t d = 0; d < m_shape.size(); ++d)
    {
        if (region.origin()[d] > m_shape[d] || region.size()[d] > m_shape[d] - region.origin()[d])
            return false;
    }
    return true;
}

} // namespace vexa
