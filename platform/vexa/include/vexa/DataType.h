#pragma once
// Element type of images and values: a 64-bit id, bits 0-7 bits per component,
// bits 8-15 component count, bits 16-31 kind.
#include <cstddef>
#include <cstdint>
#include <string>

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

} // namespace vexa
