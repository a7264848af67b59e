/*
 * Each concrete class pairs a fixed number with a plain public payload. The number is there twice:
 * as the static ID, usable without an object, and through the virtual id(), which tells a holder
 * of a base pointer which class it has.
 */
#pragma once
// Optional features that a view offers by numeric id.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa {

// Deleting through this base is sound because the destructor is virtual; the maps, vectors and
// strings of derived classes depend on that.
class Extension
{
public:
    virtual ~Extension() = default;
    virtual uint64_t id() const = 0;
};

class ColumnRenamingExtension : public Extension
{
public:
    static constexpr uint64_t ID = 1;
    uint64_t id() const override { return ID; }
    std::map<std::string, std::string> names;
};

class ColumnUnitExtension : public Extension
{
public:
    static constexpr uint64_t ID = 2;
    uint64_t id() const override { return ID; }
    std::map<std::string, std::string> units;
};

class LutExtension : public Extension
{
public:
    static constexpr uint64_t ID = 3;
    uint64_t id() const override { return ID; }
    std::vector<uint32_t> colors;
};

class ParallelAccessExtension : public Extension
{
public:
    static constexpr uint64_t ID = 4;
    uint64_t id() const override { return ID; }
    bool threadSafeReads = true;
};

class TilingInfoExtension : public Extension
{
public:
    static constexpr uint64_t ID = 5;
    uint64_t id() const override { return ID; }
    std::vector<uint64_t> tileShape;
};

// IDs run from 1 to 6 without repeats; a duplicate would make id() ambiguous.
class ViewOriginExtension : public Extension
{
public:
    static constexpr uint64_t ID = 6;
    uint64_t id() const override { return ID; }
    std::string origin;
};

} // namespace vexa
