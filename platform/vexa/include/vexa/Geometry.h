#pragma once
// Vectors, regions and the dense element layout of an image.
#include "vexa/DataType.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace vexa {

// A vector whose size is chosen at run time (an image shape, an index, a region origin).
template <typename T>
class VectorX
{
public:
    VectorX() = default;
    explicit VectorX(size_t size, T value = T()) : m_data(size, value) {}
    VectorX(std::initializer_list<T> values) : m_data(values) {}
    explicit VectorX(std::vector<T> values) : m_data(std::move(values)) {}

    static VectorX createUniform(size_t size, T value) { return VectorX(size, value); }

    size_t size() const noexcept { return m_data.size(); }
    bool empty() const noexcept { return m_data.empty(); }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T& at(size_t i) { return m_data.at(i); }
    const T& at(size_t i) const { return m_data.at(i); }
    T* data() noexcept { return m_data.data(); }
    const T* data() const noexcept { return m_data.data(); }
    typename std::vector<T>::iterator begin() noexcept { return m_data.begin(); }
    typename std::vector<T>::iterator end() noexcept { return m_data.end(); }
    typename std::vector<T>::const_iterator begin() const noexcept { return m_data.begin(); }
    typename std::vector<T>::const_iterator end() const noexcept { return m_data.end(); }
    const std::vector<T>& values() const noexcept { return m_data; }

    // "[1, 2, 3]"
    std::string toString() const
    {
        std::ostringstream out;
        out << '[';
        for (size_t i = 0; i < m_data.size(); ++i)
        {
            if (i)
                out << ", ";
            out << +m_data[i];
        }
        out << ']';
        return out.str();
    }

    bool operator==(const VectorX& other) const { return m_data == other.m_data; }
    bool operator!=(const VectorX& other) const { return m_data != other.m_data; }

private:
    std::vector<T> m_data;
};

using VectorXu64 = VectorX<uint64_t>;
using VectorXi64 = VectorX<int64_t>;
using VectorXd = VectorX<double>;

// A vector of fixed size N; default-constructed components are 0.
template <typename T, size_t N>
class Vector
{
public:
    Vector() : m_data{} {}
    Vector(std::initializer_list<T> values) : m_data{}
    {
        size_t i = 0;
        for (T v : values)
        {
            if (i == N)
                break;
            m_data[i++] = v;
        }
    }

    static constexpr size_t size() noexcept { return N; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T* data() noexcept { return m_data.data(); }
    const T* data() const noexcept { return m_data.data(); }
    typename std::array<T, N>::const_iterator begin() const noexcept { return m_data.begin(); }
    typename std::array<T, N>::const_iterator end() const noexcept { return m_data.end(); }

    std::string toString() const
    {
        std::ostringstream out;
        out << '[';
        for (size_t i = 0; i < N; ++i)
        {
            if (i)
                out << ", ";
            out << m_data[i];
        }
        out << ']';
        return out.str();
    }

    bool operator==(const Vector& other) const { return m_data == other.m_data; }
    bool operator!=(const Vector& other) const { return m_data != other.m_data; }

private:
    std::array<T, N> m_data;
};

using Vector2d = Vector<double, 2>;
using Vector3d = Vector<double, 3>;
using Vector2u64 = Vector<uint64_t, 2>;

// A rectangular region: origin and size per dimension.
template <typename T>
class RegionX
{
public:
    RegionX() = default;
    RegionX(VectorX<T> origin, VectorX<T> size) : m_origin(std::move(origin)), m_size(std::move(size)) {}

    const VectorX<T>& origin() const noexcept { return m_origin; }
    const VectorX<T>& size() const noexcept { return m_size; }
    VectorX<T>& origin() noexcept { return m_origin; }
    VectorX<T>& size() noexcept { return m_size; }
    size_t dimension() const noexcept { return m_size.size(); }

    // Product of the extents; 1 for a region without dimensions.
    T elementCount() const
    {
        T count = 1;
        for (const T& s : m_size)
            count *= s;
        return count;
    }

    std::string toString() const { return "{origin: " + m_origin.toString() + ", size: " + m_size.toString() + "}"; }

    bool operator==(const RegionX& other) const { return m_origin == other.m_origin && m_size == other.m_size; }

private:
    VectorX<T> m_origin;
    VectorX<T> m_size;
};

using RegionXu64 = RegionX<uint64_t>;

// Dense layout of a shape and an element type, dimension 0 fastest.
// Construction refuses a shape whose byte size does not fit in 64 bits.
class Indexer
{
public:
    Indexer() = default;
    Indexer(const VectorXu64& shape, DataType dataType);

    const VectorXu64& shape() const noexcept { return m_shape; }
    DataType dataType() const noexcept { return m_dataType; }
    size_t elementSize() const noexcept { return m_elementSize; }
    uint64_t elementCount() const noexcept { return m_elementCount; }
    uint64_t byteSize() const noexcept { return m_elementCount * m_elementSize; }
    // Distance in bytes between neighbours along each dimension.
    const VectorXu64& byteStrides() const noexcept { return m_byteStrides; }
    // Byte offset of the element at `index` (no bounds check).
    uint64_t offset(const VectorXu64& index) const;
    // True when `region` lies inside the shape (same dimension count, no overflow).
    bool contains(const RegionXu64& region) const;

private:
    VectorXu64 m_shape;
    DataType m_dataType;
    size_t m_elementSize = 1;
    uint64_t m_elementCount = 0;
    VectorXu64 m_byteStrides;
};

} // namespace vexa
