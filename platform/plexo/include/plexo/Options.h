#pragma once
// Typed key-value options handed to open, read and write calls.
#include <vexa/DataType.h>
#include <vexa/Error.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace plexo {

// Entries are booleans (DataTypeId::BOOLEAN), strings (STRING), 64-bit integer arrays (INT64)
// or double arrays (DOUBLE); a scalar number is an array of one. A missing key is a
// vexa::InvalidArgument "Key not found: <key>"; a getter of the wrong type is a vexa::InvalidArgument.
// getInt/getFloat read the first value of an array (an empty array is an error).
class OptionMap
{
public:
    OptionMap() = default;
    OptionMap(const OptionMap&) = default;
    OptionMap(OptionMap&&) = default;
    OptionMap& operator=(const OptionMap&) = default;
    OptionMap& operator=(OptionMap&&) = default;
    virtual ~OptionMap() = default;

    bool has(const std::string& key) const;
    size_t count(const std::string& key) const;
    vexa::DataType dtype(const std::string& key) const;
    void remove(const std::string& key);
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // "{a: true, b: \"text\", c: [1, 2]}", keys in order.
    std::string toString() const;
    std::vector<std::string> keys() const;

    bool getBool(const std::string& key) const;
    // An on/off option: false when absent; a boolean, or an integer (non-zero is on); any other
    // type is a vexa::InvalidArgument 'The option "<key>" takes true or false'.
    bool getFlag(const std::string& key) const;
    const std::string& getString(const std::string& key) const;
    int64_t getInt(const std::string& key) const;
    const int64_t* getIntPtr(const std::string& key) const;
    double getFloat(const std::string& key) const;
    const double* getFloatPtr(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);
    void setInt(const std::string& key, int64_t value);
    void setInt(const std::string& key, const int64_t* values, size_t count);
    void setFloat(const std::string& key, double value);
    void setFloat(const std::string& key, const double* values, size_t count);

    bool operator==(const OptionMap& o) const { return m_entries == o.m_entries; }

protected:
    using Value = std::variant<bool, std::string, std::vector<int64_t>, std::vector<double>>;
    const Value& entry(const std::string& key) const;
    std::map<std::string, Value> m_entries;
};

// Options of a whole call. Keys may be scoped "scope:key" (scope a format name or a plug-in
// name); select(format, plugin) gives the unscoped entries plus those of either scope, with
// the scope removed (scoped entries win over unscoped ones, the format's scope over the plug-in's).
class GeneralOptions : public OptionMap
{
public:
    using OptionMap::OptionMap;
    GeneralOptions() = default;

    bool has(const std::string& key) const { return OptionMap::has(key); }
    size_t count(const std::string& key) const { return OptionMap::count(key); }
    vexa::DataType dtype(const std::string& key) const { return OptionMap::dtype(key); }
    void remove(const std::string& key) { OptionMap::remove(key); }
    OptionMap select(const std::string& format, const std::string& plugin) const;
};

// Framework policy that every format plug-in applies alike, from a plug-in's selected options:
// The most bytes a header read whole may have: the option "max_header_bytes" (a positive number
// of bytes, else vexa::InvalidArgument), else vexa::maxHeaderBytes().
uint64_t maxHeaderBytes(const OptionMap& options);
// Whether a header's data files may lie outside its folder (reached through symbolic links), for
// reading and writing alike: the option "allow_data_outside_folder", else
// vexa::dataOutsideFolderAllowed().
bool dataOutsideFolderAllowed(const OptionMap& options);

} // namespace plexo
