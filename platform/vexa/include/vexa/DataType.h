#pragma once
// Element type of images and values: a 64-bit id, bits 0-7 bits per component,
// bits 8-15 component count, bits 16-31 kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace vexa {

enum class DataTypeKind : uint16_t
{
    UNKNOWN = 0,
    UNSIGNED = 1,
    SIGNED = 2,
    FLOAT = 3,
    TEXT = 4,
};

constexpr uint64_t makeDataTypeId(DataTypeKind kind, uint64_t components, uint64_t bits)
{
    return (static_cast<uint64_t>(kind) << 16) | (components << 8) | bits;
}

enum class DataTypeId : uint64_t
{
    UNKNOWN = 0,
    UINT8 = makeDataTypeId(DataTypeKind::UNSIGNED, 1, 8),
    UINT16 = makeDataTypeId(DataTypeKind::UNSIGNED, 1, 16),
    UINT32 = makeDataTypeId(DataTypeKind::UNSIGNED, 1, 32),
    UINT64 = makeDataTypeId(DataTypeKind::UNSIGNED, 1, 64),
    INT8 = makeDataTypeId(DataTypeKind::SIGNED, 1, 8),
    INT16 = makeDataTypeId(DataTypeKind::SIGNED, 1, 16),
    INT32 = makeDataTypeId(DataTypeKind::SIGNED, 1, 32),
    INT64 = makeDataTypeId(DataTypeKind::SIGNED, 1, 64),
    FLOAT16 = makeDataTypeId(DataTypeKind::FLOAT, 1, 16),
    FLOAT = makeDataTypeId(DataTypeKind::FLOAT, 1, 32),
    DOUBLE = makeDataTypeId(DataTypeKind::FLOAT, 1, 64),
    RGB_UINT8 = makeDataTypeId(DataTypeKind::UNSIGNED, 3, 8),
    RGBA_UINT8 = makeDataTypeId(DataTypeKind::UNSIGNED, 4, 8),
    RGB_UINT16 = makeDataTypeId(DataTypeKind::UNSIGNED, 3, 16),
    VEC3_FLOAT = makeDataTypeId(DataTypeKind::FLOAT, 3, 32),
    COMPLEX_FLOAT = makeDataTypeId(DataTypeKind::FLOAT, 2, 32),
    COMPLEX_DOUBLE = makeDataTypeId(DataTypeKind::FLOAT, 2, 64),
    STRING = makeDataTypeId(DataTypeKind::TEXT, 1, 8),
    // A boolean is stored as one 8-bit unsigned component: same id as UINT8.
    BOOLEAN = UINT8,
};

class DataType
{
public:
    constexpr DataType() noexcept : m_id(0) {}
    constexpr explicit DataType(uint64_t id) noexcept : m_id(id) {}
    constexpr DataType(DataTypeId id) noexcept : m_id(static_cast<uint64_t>(id)) {}

    constexpr uint64_t id() const noexcept { return m_id; }
    constexpr uint32_t bitsPerComponent() const noexcept { return static_cast<uint32_t>(m_id & 0xFF); }
    constexpr uint32_t componentCount() const noexcept { return static_cast<uint32_t>((m_id >> 8) & 0xFF); }
    constexpr DataTypeKind kind() const noexcept { return static_cast<DataTypeKind>((m_id >> 16) & 0xFFFF); }

    // Bytes of one element: ceil(bits per component x components / 8); a product of 0 counts as 1.
    constexpr size_t elementSize() const noexcept
    {
        const uint64_t bits = static_cast<uint64_t>(bitsPerComponent()) * componentCount();
        return bits == 0 ? 1 : static_cast<size_t>((bits - 1) / 8 + 1);
    }

    // Readable name: "UINT16", "FLOAT", "3xUINT8", "STRING"; unknown ids as "DataType(0x...)".
    std::string toString() const;

    constexpr bool operator==(const DataType& other) const noexcept { return m_id == other.m_id; }
    constexpr bool operator!=(const DataType& other) const noexcept { return m_id != other.m_id; }

private:
    uint64_t m_id;
};

#ifndef SWIG
// The bits of one 16-bit floating component, as stored; no arithmetic.
struct Float16
{
    uint16_t bits;
};

// Names a C++ element type T without a value of it.
template <typename T>
struct ElementTag
{
    using type = T;
};

namespace detail {

template <typename T, DataTypeId Id>
struct ElementEntry
{
    using type = T;
    static constexpr DataType dataType{Id};
};

template <typename... Entries>
struct ElementList
{
};

// The C++ type of one component of each kind and width: the one table that both directions
// (data type to C++ type and back) are read from.
using ElementTypes = ElementList<
    ElementEntry<uint8_t, DataTypeId::UINT8>, ElementEntry<uint16_t, DataTypeId::UINT16>,
    ElementEntry<uint32_t, DataTypeId::UINT32>, ElementEntry<uint64_t, DataTypeId::UINT64>,
    ElementEntry<int8_t, DataTypeId::INT8>, ElementEntry<int16_t, DataTypeId::INT16>,
    ElementEntry<int32_t, DataTypeId::INT32>, ElementEntry<int64_t, DataTypeId::INT64>,
    ElementEntry<Float16, DataTypeId::FLOAT16>, ElementEntry<float, DataTypeId::FLOAT>,
    ElementEntry<double, DataTypeId::DOUBLE>, ElementEntry<const char*, DataTypeId::STRING>>;

template <typename F>
decltype(auto) visitElementIn(DataType, F&& f, ElementList<>)
{
    return std::forward<F>(f)(ElementTag<void>{});
}

template <typename F, typename Entry, typename... Rest>
decltype(auto) visitElementIn(DataType type, F&& f, ElementList<Entry, Rest...>)
{
    if (type.kind() == Entry::dataType.kind() && type.bitsPerComponent() == Entry::dataType.bitsPerComponent())
        return std::forward<F>(f)(ElementTag<typename Entry::type>{});
    return visitElementIn(type, std::forward<F>(f), ElementList<Rest...>{});
}

template <typename T, typename... Entries>
constexpr DataTypeId elementTypeIdIn(ElementList<Entries...>)
{
    DataTypeId id = DataTypeId::UNKNOWN;
    ((std::is_same_v<T, typename Entries::type> ? (id = static_cast<DataTypeId>(Entries::dataType.id()), 0) : 0), ...);
    return id;
}

} // namespace detail

// Calls f(ElementTag<T>{}) with T the C++ type of one component of `type`, chosen by its kind and
// bits per component alone (the component count is not consulted): uint8_t ... uint64_t,
// int8_t ... int64_t, Float16, float, double, and `const char*` for 8-bit text. A kind and width
// that name no C++ type give ElementTag<void>. Returns what f returns, which must be the same
// type for every tag.
template <typename F>
decltype(auto) visitElementType(DataType type, F&& f)
{
    return detail::visitElementIn(type, std::forward<F>(f), detail::ElementTypes{});
}

// The one-component data type whose component is T (the reverse of visitElementType), or
// DataTypeId::UNKNOWN when T is none of its types.
template <typename T>
inline constexpr DataTypeId elementTypeIdOf = detail::elementTypeIdIn<T>(detail::ElementTypes{});

// The numeric C++ types that values and arrays are made of (not Float16, not text).
template <typename T>
inline constexpr bool isNumericElement = std::is_arithmetic_v<T> && elementTypeIdOf<T> != DataTypeId::UNKNOWN;
#endif

} // namespace vexa
