// Typed option maps and the scoped selection of GeneralOptions.
#include "plexo/Options.h"

#include <vexa/Text.h>

#include <fmt/format.h>

#include <type_traits>

namespace plexo {
namespace {

// The index follows the order of the alternatives in the option variant: bool, string, integers,
// floats. dtype() and toString() switch on the same order, so a new or moved alternative has to be
// changed in all of them.
const char* kindName(size_t index)
{
    switch (index)
    {
    case 0: return "a boolean";
    case 1: return "a string";
    case 2: return "an integer array";
    default: return "a float array";
    }
}

// Shared by the typed getters: hands back a reference into `v`, not a copy, so it lives only as
// long as the stored entry. No conversion takes place: an integer entry read through getFloat
// throws. `getter` serves the message alone.
template <typename T>
const T& typed(const std::string& key, const std::variant<bool, std::string, std::vector<int64_t>, std::vector<double>>& v,
               const char* getter)
{
    if (const T* p = std::get_if<T>(&v))
        return *p;
    // Turns T into the variant index that kindName expects, so that the message can name both the
    // stored kind and the requested one.
    constexpr size_t wanted = std::is_same_v<T, bool>          ? 0
                              : std::is_same_v<T, std::string> ? 1
                              : std::is_same_v<T, std::vector<int64_t>> ? 2
                                                                        : 3;
    throw vexa::InvalidArgument(fmt::format("Option '{}' holds {}, not {}: read it with the matching getter instead of {}",
                                            key, kindName(v.index()), kindName(wanted), getter));
}

// Escapes only the quote and the backslash: a"b becomes "a\"b" with its outer quotes. Line breaks
// pass through unchanged.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string number(int64_t value)
{
    return fmt::format("{}", value);
}

// Shortest text that reads back the same; a float always shows as one ("2.0", not "2").
std::string number(double value)
{
    std::string text = fmt::format("{}", value);
    // The 'n' covers "nan" and "inf", and the 'e' covers exponents such as "1e+20"; none of these
    // may get ".0" appended.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// One value as a scalar, otherwise a bracketed list.
template <typename T>
std::string numbers(const std::vector<T>& values)
{
    // A one-element array prints like a plain value, 5 rather than [5], because the scalar setters
    // store exactly that. An empty array prints as [].
    if (values.size() == 1)
        return number(values[0]);
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + number(values[i]);
    return out + "]";
}

} // namespace

// The common lookup behind the getters, count(), dtype() and remove(): a missing key throws here,
// so they need no check of their own.
const OptionMap::Value& OptionMap::entry(const std::string& key) const
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        throw vexa::InvalidArgument("Key not found: " + key);
    return it->second;
}

bool OptionMap::has(const std::string& key) const
{
    return m_entries.count(key) != 0;
}

// The number of elements for an array, which may be 0; a boolean or a string counts as 1, whatever
// the length of the text.
size_t OptionMap::count(const std::string& key) const
{
    const Value& v = entry(key);
    if (auto* ints = std::get_if<std::vector<int64_t>>(&v))
        return ints->size();
    if (auto* floats = std::get_if<std::vector<double>>(&v))
        return floats->size();
    return 1;
}

// Arrays report their element type, so one integer and a list of integers both give INT64; count()
// tells them apart.
vexa::DataType OptionMap::dtype(const std::string& key) const
{
    switch (entry(key).index())
    {
    case 0: return vexa::DataTypeId::BOOLEAN;
    case 1: return vexa::DataTypeId::STRING;
    case 2: return vexa::DataTypeId::INT64;
    default: return vexa::DataTypeId::DOUBLE;
    }
}

void OptionMap::remove(const std::string& key)
{
    // Called for its exception alone: erase() would silently accept an unknown key.
    entry(key);
    m_entries.erase(key);
}

std::string OptionMap::toString() const
{
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m_entries)
    {
        out += first ? "" : ", ";
        first = false;
        out += key + ": ";
        switch (value.index())
        {
        case 0: out += std::get<bool>(value) ? "true" : "false"; break;
        case 1: out += quoted(std::get<std::string>(value)); break;
        case 2: out += numbers(std::get<std::vector<int64_t>>(value)); break;
        default: out += numbers(std::get<std::vector<double>>(value)); break;
        }
    }
    return out + "}";
}

std::vector<std::string> OptionMap::keys() const
{
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        out.push_back(entry.first);
    return out;
}

bool OptionMap::getBool(const std::string& key) const
{
    return typed<bool>(key, entry(key), "getBool");
}

// More lenient than getBool: a missing key means false, and an integer counts as true when its
// first value is not 0. An empty integer array throws from getInt, and strings and floats are
// refused below.
bool OptionMap::getFlag(const std::string& key) const
{
    if (!has(key))
        return false;
    const vexa::DataType type = dtype(key);
    if (type == vexa::DataType(vexa::DataTypeId::BOOLEAN))
        return getBool(key);
    if (type == vexa::DataType(vexa::DataTypeId::INT64))
        return getInt(key) != 0;
    throw vexa::InvalidArgument(fmt::format("The option \"{}\" takes true or false", key));
}

const std::string& OptionMap::getString(const std::string& key) const
{
    return typed<std::string>(key, entry(key), "getString");
}

// Gives the first element and ignores the others, so a caller that accepts lists needs count() and
// getIntPtr instead.
int64_t OptionMap::getInt(const std::string& key) const
{
    const auto& values = typed<std::vector<int64_t>>(key, entry(key), "getInt");
    if (values.empty())
        throw vexa::InvalidArgument(fmt::format("Option '{}' is an empty integer array: it has no value for getInt", key));
    return values[0];
}

// Points into the stored array, whose length is count(key). Setting or removing the key can leave
// the pointer dangling, and for an empty array it must not be dereferenced.
const int64_t* OptionMap::getIntPtr(const std::string& key) const
{
    return typed<std::vector<int64_t>>(key, entry(key), "getIntPtr").data();
}

double OptionMap::getFloat(const std::string& key) const
{
    const auto& values = typed<std::vector<double>>(key, entry(key), "getFloat");
    if (values.empty())
        throw vexa::InvalidArgument(fmt::format("Option '{}' is an empty float array: it has no value for getFloat", key));
    return values[0];
}

const double* OptionMap::getFloatPtr(const std::string& key) const
{
    return typed<std::vector<double>>(key, entry(key), "getFloatPtr").data();
}

// Like the other setters, replaces whatever the key held before, even a value of another type.
void OptionMap::setBool(const std::string& key, bool value)
{
    m_entries[key] = value;
}

void OptionMap::setString(const std::string& key, const std::string& value)
{
    m_entries[key] = value;
}

// Stored as an array of one, so that count(), getIntPtr and toString treat single values and lists
// alike.
void OptionMap::setInt(const std::string& key, int64_t value)
{
    m_entries[key] = std::vector<int64_t>{value};
}

// Copies the values, so the caller's array may go afterwards. A null pointer with count 0 is
// accepted and stores an empty array, which getInt later refuses.
void OptionMap::setInt(const std::string& key, const int64_t* values, size_t count)
{
    if (!values && count)
        throw vexa::InvalidArgument(fmt::format("setInt('{}'): {} values announced but no array given", key, count));
    m_entries[key] = std::vector<int64_t>(values, values + count);
}

void OptionMap::setFloat(const std::string& key, double value)
{
    m_entries[key] = std::vector<double>{value};
}

void OptionMap::setFloat(const std::string& key, const double* values, size_t count)
{
    if (!values && count)
        throw vexa::InvalidArgument(fmt::format("setFloat('{}'): {} values announced but no array given", key, count));
    m_entries[key] = std::vector<double>(values, values + count);
}

// Unscoped entries first, then those of the plug-in's scope, then those of the format's scope:
// a later layer overwrites an earlier one, so the most specific entry wins.
OptionMap GeneralOptions::select(const std::string& format, const std::string& plugin) const
{
    // With "level" = 1, "plug:level" = 2 and "fmt:level" = 3, select("fmt", "plug") fills out
    // "level" with 1, then 2, then 3, and returns 3.
    GeneralOptions out;
    auto layer = [&](const std::string* scope) {
        for (const auto& [key, value] : m_entries)
        {
            // Only the first colon splits scope from key: "a:b:c" in scope "a" becomes "b:c". A
            // key that starts with a colon has an empty scope and lands in no layer.
            const size_t colon = key.find(':');
            if (!scope && colon == std::string::npos)
                out.m_entries[key] = value;
            else if (scope && colon != std::string::npos && colon > 0 && key.compare(0, colon, *scope) == 0 &&
                     colon == scope->size())
                out.m_entries[key.substr(colon + 1)] = value;
        }
    };
    layer(nullptr);
    // When plug-in and format share a name, their scopes are the same entries, so one pass is
    // enough.
    if (!plugin.empty() && plugin != format)
        layer(&plugin);
    if (!format.empty())
        layer(&format);
    return OptionMap(out);
}

// An entry in `options` takes precedence over the process-wide limit of vexa. Zero and negative
// values are refused before the cast, which would turn -1 into a huge unsigned limit.
uint64_t maxHeaderBytes(const OptionMap& options)
{
    if (options.has("max_header_bytes"))
    {
        const int64_t limit = options.getInt("max_header_bytes");
        if (limit <= 0)
            throw vexa::InvalidArgument("The option \"max_header_bytes\" must be a positive number of bytes");
        return static_cast<uint64_t>(limit);
    }
    return vexa::maxHeaderBytes();
}

// Either source is enough to allow it: an explicit false in `options` does not withdraw a
// permission given process-wide.
bool dataOutsideFolderAllowed(const OptionMap& options)
{
    return options.getFlag("allow_data_outside_folder") || vexa::dataOutsideFolderAllowed();
}

} // namespace plexo
