/*
 * Holds a set as the OR of its enumerators in one 32-bit word, so tests and changes are single
 * mask operations. The enumeration is a template parameter, which makes sets of different
 * enumerations distinct types that cannot be mixed. Enumerators must be separate single bits, or
 * setting one would also set part of another.
 */
#pragma once
// A set of capability flags of one enumeration.
#include <cstdint>
#include <initializer_list>

namespace vexa {

template <typename Flag>
class FlagSet
{
public:
    constexpr FlagSet() noexcept : m_bits(0) {}
    constexpr FlagSet(Flag flag) noexcept : m_bits(static_cast<uint32_t>(flag)) {}
    // Explicit, so a bare integer never turns into a set by accident; the bits are taken
    // unchecked, even those no enumerator names.
    constexpr explicit FlagSet(uint32_t bits) noexcept : m_bits(bits) {}
    FlagSet(std::initializer_list<Flag> flags) noexcept : m_bits(0)
    {
        for (Flag f : flags)
            m_bits |= static_cast<uint32_t>(f);
    }

    constexpr bool has(Flag flag) const noexcept
    {
        return (m_bits & static_cast<uint32_t>(flag)) == static_cast<uint32_t>(flag);
    }
    // An empty `other` is always contained. READ and SEEK (5) against READ and WRITE (3): 5 & 3 is
    // 1, not 3, so false.
    constexpr bool hasAll(FlagSet other) const noexcept { return (m_bits & other.m_bits) == other.m_bits; }
    constexpr bool empty() const noexcept { return m_bits == 0; }
    constexpr uint32_t value() const noexcept { return m_bits; }
    FlagSet& set(Flag flag) noexcept
    {
        m_bits |= static_cast<uint32_t>(flag);
        return *this;
    }
    FlagSet& unset(Flag flag) noexcept
    {
        // Clearing a flag that is not set changes nothing; 7 without WRITE (2) leaves 5.
        m_bits &= ~static_cast<uint32_t>(flag);
        return *this;
    }
    constexpr FlagSet operator|(FlagSet other) const noexcept { return FlagSet(m_bits | other.m_bits); }
    constexpr bool operator==(FlagSet other) const noexcept { return m_bits == other.m_bits; }
    constexpr bool operator!=(FlagSet other) const noexcept { return m_bits != other.m_bits; }

private:
    uint32_t m_bits;
};

enum class StreamAccessCapability : uint32_t
{
    READ = 1,
    WRITE = 2,
    SEEK = 4,
};
using StreamAccessCapabilitySet = FlagSet<StreamAccessCapability>;

enum class RandomAccessCapability : uint32_t
{
    READ = 1,
    WRITE = 2,
};
using RandomAccessCapabilitySet = FlagSet<RandomAccessCapability>;

enum class ImageCapability : uint32_t
{
    READ = 1,
    WRITE = 2,
    RESHAPE = 4,
};
using ImageCapabilitySet = FlagSet<ImageCapability>;

enum class MultiImageCapability : uint32_t
{
    ADD_FRAME = 1,
    SET_FRAME = 2,
    REMOVE_FRAME = 4,
};
using MultiImageCapabilitySet = FlagSet<MultiImageCapability>;

} // namespace vexa
