/*
 * Converts vectors, typed values and metadata trees to JSON and back. A tree is walked node by
 * node; each value is stored with the id of its element type, and that id selects the matching
 * template again on reading, because a JSON number does not tell a uint8_t from an int64_t. One
 * element is written as a bare scalar, several as an array, and the decoders accept both forms.
 * Input that does not fit raises an exception, either a vexa::Error or the JSON library's own.
 */
#include "JsonConvert.h"

#include <vexa/DataType.h>
#include <vexa/Error.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using nlohmann::json;

namespace {

// push_back turns a null document into an array and appends to an existing one, so `j` has to
// arrive null or as an array.
template <size_t N>
void appendComponents(json& j, const vexa::Vector<double, N>& v)
{
    for (size_t i = 0; i < N; ++i)
        j.push_back(v[i]);
}

template <size_t N>
void readComponents(const json& j, vexa::Vector<double, N>& v)
{
    // The library gives null a size of 0 and a scalar a size of 1. Null therefore changes nothing,
    // a scalar raises the library's type error in at(), and a short array leaves the remaining
    // components as they were.
    const size_t count = j.size();
    if (count > N && j.is_array())
        throw vexa::Error(
            fmt::format("Impossible to decode: a vector of {0} components cannot take {1} values", N, count));
    for (size_t i = 0; i < count && i < N; ++i)
        v[i] = j.at(i).get<double>();
}

// const char* is the one element type handled as text; a type that is neither this nor arithmetic
// ends in the "Impossible to ..." errors below.
template <typename T>
constexpr bool isTextElement = std::is_same_v<T, const char*>;

// A metadata value with a NaN or an infinity is refused, naming its key: JSON has neither, and
// the header would not read back.
void requireFinite(const vexa::MetadataNode& node, const vexa::VariantDataValue& value)
{
    vexa::visitElementType(value.dataType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        // For integers and text the visitor's body is empty, as they cannot hold a NaN or an
        // infinity.
        if constexpr (std::is_floating_point_v<T>)
        {
            const T* elements = static_cast<const T*>(value.data());
            for (size_t i = 0; i < value.elementCount(); ++i)
                if (!std::isfinite(elements[i]))
                    throw vexa::Error(fmt::format("Impossible to encode: the metadata value '{0}' holds {1}; an "
                                                  "ORVEK header holds finite numbers only",
                                                  node.key(), static_cast<double>(elements[i])));
        }
    });
}

// Widens each number to one of three JSON number kinds. A float keeps its exact value as a double,
// so 0.1f shows up as 0.10000000149011612 and narrows back to the same float.
template <typename T>
json scalarOf(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return json(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>)
        return json(static_cast<int64_t>(value));
    else
        return json(static_cast<uint64_t>(value));
}

// A metadata tree is encoded and decoded depth first; the depth guard keeps a
// pathological tree from exhausting the stack.
void encodeNode(json& j, const vexa::MetadataNode& node, size_t depth)
{
    // The root has depth 0, so nodes at depth kMaxMetadataDepth still pass and the level below
    // them is refused. decodeNode counts the same way, so a tree that can be written is not too
    // deep to be read.
    if (depth > kMaxMetadataDepth)
        throw vexa::Error(fmt::format("Impossible to encode: metadata deeper than {0} levels", kMaxMetadataDepth));
    if (auto value = node.value())
    {
        // Must come before the encoding: the JSON library would write a NaN or an infinity as
        // null, and the number would be lost without an error.
        requireFinite(node, *value);
        j["value_type"] = static_cast<uint64_t>(value->dataType().id());
        j["value"] = _encodeValue(value);
    }
    if (node.childCount() != 0)
    {
        for (auto it = node.begin(); it != node.end(); ++it)
        {
            std::shared_ptr<const vexa::MetadataNode> child = *it;
            // A child with neither value nor children stays null; decodeNode turns that null back
            // into a bare node with the same key.
            json c;
            encodeNode(c, *child, depth + 1);
            j["children"][child->key()] = std::move(c);
        }
    }
}

std::shared_ptr<vexa::MetadataNode> decodeNode(const json& j, const std::string& key, size_t depth)
{
    if (depth > kMaxMetadataDepth)
        throw vexa::Error(fmt::format("Impossible to decode: metadata deeper than {0} levels", kMaxMetadataDepth));
    std::shared_ptr<vexa::VariantDataValue> value;
    // Both keys are needed to rebuild a value; with one missing, the node is made without a value
    // and no error is raised.
    if (j.is_object() && j.contains("value_type") && j.contains("value"))
        value = _decodeValue(j);
    auto node = std::make_shared<vexa::MetadataNode>(key, value);
    if (j.is_object() && j.contains("children"))
    {
        const json& children = j["children"];
        // Children are named by the keys of the object. Null and an empty array count as having
        // none.
        if (children.is_object())
        {
            for (auto it = children.begin(); it != children.end(); ++it)
                node->addChild(decodeNode(it.value(), it.key(), depth + 1));
        }
        else if (!children.is_null() && !(children.is_array() && children.empty()))
        {
            // Only objects name their children; anything else is the library's own error.
            (void)children.begin().key();
        }
    }
    return node;
}

} // namespace

// Converts a JSON number to T. Floating numbers lose their fraction and are held within T's
// bounds: for uint8_t, 3.9 gives 3, -1.5 gives 0 and 300.0 gives 255. Other kinds go to the
// library's get, which raises for text, arrays and objects.
template <typename T>
T _decodeInteger(const json& j)
{
    static_assert(std::is_integral_v<T>, "an integer type");
    if (j.is_number_float())
    {
        // A floating value beyond T saturates at T's bounds, so that every number converts to a
        // defined value; checks of what the value means (such as data file sizes) refuse nonsense.
        const double value = std::trunc(j.get<double>());
        // A NaN compares false with both bounds below and would reach the cast, which is undefined
        // for it.
        if (std::isnan(value))
            return T{0};
        if (value <= static_cast<double>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        // 2^digits is exact as a double and the first value past T's maximum.
        if (value >= std::ldexp(1.0, std::numeric_limits<T>::digits))
            return std::numeric_limits<T>::max();
        // By now the value lies strictly between T's minimum and 2^digits, so the cast is defined.
        return static_cast<T>(value);
    }
    return j.get<T>();
}

// The template's body is in this source file, so other units can link only to the types
// instantiated here.
template uint8_t _decodeInteger<uint8_t>(const json&);
template uint16_t _decodeInteger<uint16_t>(const json&);
template uint32_t _decodeInteger<uint32_t>(const json&);
template uint64_t _decodeInteger<uint64_t>(const json&);
template int8_t _decodeInteger<int8_t>(const json&);
template int16_t _decodeInteger<int16_t>(const json&);
template int32_t _decodeInteger<int32_t>(const json&);
template int64_t _decodeInteger<int64_t>(const json&);

namespace vexa {

// These overloads stand in namespace vexa because the JSON library finds them through the
// namespace of their argument types.
void to_json(json& j, const Vector2d& v)
{
    appendComponents(j, v);
}

void to_json(json& j, const Vector3d& v)
{
    appendComponents(j, v);
}

void to_json(json& j, const VectorXu64& v)
{
    // An empty vector adds nothing and leaves a null document null; from_json reads null back as
    // an empty vector, since its size is 0.
    for (size_t i = 0; i < v.size(); ++i)
        j.push_back(v[i]);
}

void from_json(const json& j, Vector2d& v)
{
    readComponents(j, v);
}

void from_json(const json& j, Vector3d& v)
{
    readComponents(j, v);
}

void from_json(const json& j, VectorXu64& v)
{
    // Unlike the fixed-size vectors, this one takes its length from the document, and its former
    // contents are replaced.
    v = VectorXu64::createUniform(j.size(), 0);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = _decodeInteger<uint64_t>(j[i]); // refuses a floating extent beyond 64 bits
}

void to_json(json& j, std::shared_ptr<const MetadataNode> node)
{
    // The node is dereferenced without a test, so the caller must pass one.
    encodeNode(j, *node, 0);
}

void from_json(const json& j, std::shared_ptr<MetadataNode>& node)
{
    // The node passed in supplies only the key. The pointer is then set to a newly built tree, so
    // others who hold the old node do not see the result; if decoding throws, the pointer is
    // unchanged.
    if (!node)
        throw InvalidArgument("Impossible to decode: no metadata node given to fill");
    node = decodeNode(j, node->key(), 0);
}

} // namespace vexa

void checkJsonDepth(const json& document, size_t limit)
{
    // An explicit stack replaces recursion, so a deeply nested document cannot exhaust the call
    // stack during the check itself.
    std::vector<std::pair<const json*, size_t>> pending{{&document, 1}};
    while (!pending.empty())
    {
        // The entry is copied out, as pop_back destroys the original and the loop below adds new
        // ones.
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        // Only arrays and objects count, the outermost as 1: "[[5]]" passes a limit of 2, while a
        // limit of 1 refuses the inner array.
        if (depth > limit)
            throw vexa::Error(fmt::format("The ORVEK header is nested deeper than {0} levels", limit));
        for (const json& child : *value)
            pending.emplace_back(&child, depth + 1);
    }
}

template <typename T>
json _encodeArray(const T* values, size_t count)
{
    if (count == 0)
        return json::array();
    // One element is written without brackets: {7} becomes 7 and {7, 8} becomes [7,8].
    // _decodeArray turns the bare 7 back into a value with one element.
    if (count == 1)
        return scalarOf(values[0]);
    json j = json::array();
    for (size_t i = 0; i < count; ++i)
        j.push_back(scalarOf(values[i]));
    return j;
}

namespace {

// One text element; a null element is refused with the wording of the older standard library,
// whatever the library at hand says.
template <typename C>
std::basic_string<C> textElement(const C* value)
{
    if (!value)
        throw std::logic_error("basic_string::_M_construct null not valid");
    return std::basic_string<C>(value);
}

} // namespace

// Follows the same three forms as _encodeArray: an empty array, a bare string or an array of
// strings.
template <typename C>
json _encodeStringArray(const C* const* values, size_t count)
{
    if (count == 0)
        return json::array();
    if (count == 1)
        return json(textElement(values[0]));
    json j = json::array();
    for (size_t i = 0; i < count; ++i)
        j.push_back(textElement(values[i]));
    return j;
}

json _encodeValue(std::shared_ptr<const vexa::VariantDataValue> value)
{
    const vexa::DataType type = value->dataType();
    // The lambda states its return type because the branch that only throws would otherwise be
    // deduced as void.
    return vexa::visitElementType(type, [&](auto tag) -> json {
        using T = typename decltype(tag)::type;
        if constexpr (isTextElement<T> || std::is_arithmetic_v<T>)
        {
            const size_t count = value->elementCount();
            // A value without elements has no scalar to write: it is written as an empty array,
            // which reads back as an empty value.
            if (count == 0)
                return json::array();
            // For text, the value's data is an array of pointers to zero-terminated strings, hence
            // the extra level of indirection in the cast.
            if constexpr (isTextElement<T>)
                return _encodeStringArray(static_cast<const char* const*>(value->data()), count);
            else
                return _encodeArray(static_cast<const T*>(value->data()), count);
        }
        else
            throw vexa::Error(fmt::format("Impossible to encode: {0}", type.toString()));
    });
}

// One element of a value: integers through the range-checked conversion.
template <typename T>
T decodeElement(const json& j)
{
    if constexpr (std::is_integral_v<T>)
        return _decodeInteger<T>(j);
    else
        return j.get<T>();
}

template <typename T>
std::shared_ptr<vexa::VariantDataValue> _decodeArray(const json& j)
{
    if (!j.is_array())
        return vexa::VariantDataValueFactory::create(decodeElement<T>(j));
    const size_t count = j.size();
    // The null pointer carries the type T, so the factory is still told the element type although
    // there is no element to show it.
    if (count == 0)
        return vexa::VariantDataValueFactory::create(static_cast<const T*>(nullptr), 0);
    std::vector<T> buffer(count, T());
    // Elements are converted before the factory is called, so one that does not fit raises without
    // a value having been made.
    for (size_t i = 0; i < count; ++i)
        buffer[i] = decodeElement<T>(j[i]);
    return vexa::VariantDataValueFactory::create(buffer.data(), count);
}

template <typename C, typename S>
std::shared_ptr<vexa::VariantDataValue> _decodeStringArray(const json& j)
{
    if (j.is_string())
        return vexa::VariantDataValueFactory::create(j.get<S>());
    if (!j.is_array())
        return vexa::VariantDataValueFactory::create(j.get<S>()); // the library's "must be string" error
    const size_t count = j.size();
    if (count == 0)
        return vexa::VariantDataValueFactory::create(static_cast<const C**>(nullptr), 0);
    std::vector<S> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i)
        texts.push_back(j[i].get<S>());
    // The pointers are collected only once the list of texts is final: moving a short string can
    // change its c_str address. The texts must also stay alive until the factory returns.
    std::vector<const C*> pointers(count);
    for (size_t i = 0; i < count; ++i)
        pointers[i] = texts[i].c_str();
    return vexa::VariantDataValueFactory::create(pointers.data(), count);
}

std::shared_ptr<vexa::VariantDataValue> _decodeValue(const json& node)
{
    // The id goes through _decodeInteger, so a type written as 5.0 is read as 5. at() raises the
    // library's error when a key is missing, which matters to callers that, unlike decodeNode,
    // have not checked for it.
    const uint64_t id = _decodeInteger<uint64_t>(node.at("value_type"));
    const vexa::DataType type(id);
    const json& value = node.at("value");
    // Mirrors the dispatch in _encodeValue, so both directions support the same element types.
    return vexa::visitElementType(type, [&](auto tag) -> std::shared_ptr<vexa::VariantDataValue> {
        using T = typename decltype(tag)::type;
        if constexpr (isTextElement<T>)
            return _decodeStringArray<char, std::string>(value);
        else if constexpr (std::is_arithmetic_v<T>)
            return _decodeArray<T>(value);
        else
            throw vexa::Error(fmt::format("Impossible to decode: {0}", type.toString()));
    });
}

// The instantiations other units and the tests use.
template json _encodeArray<uint8_t>(const uint8_t*, size_t);
template json _encodeArray<uint16_t>(const uint16_t*, size_t);
template json _encodeArray<uint32_t>(const uint32_t*, size_t);
template json _encodeArray<uint64_t>(const uint64_t*, size_t);
template json _encodeArray<int8_t>(const int8_t*, size_t);
template json _encodeArray<int16_t>(const int16_t*, size_t);
template json _encodeArray<int32_t>(const int32_t*, size_t);
template json _encodeArray<int64_t>(const int64_t*, size_t);
template json _encodeArray<float>(const float*, size_t);
template json _encodeArray<double>(const double*, size_t);
template json _encodeStringArray<char>(const char* const*, size_t);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<uint8_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<uint16_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<uint32_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<uint64_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<int8_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<int16_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<int32_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<int64_t>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<float>(const json&);
template std::shared_ptr<vexa::VariantDataValue> _decodeArray<double>(const json&);
// The two types belong together: std::string owns each decoded text, and char is the character
// type of the pointers given to the factory.
template std::shared_ptr<vexa::VariantDataValue> _decodeStringArray<char, std::string>(const json&);
