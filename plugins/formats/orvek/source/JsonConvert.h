#pragma once
// JSON forms of data-model values in ORVEK headers: vectors, metadata trees and the
// variant values that metadata nodes carry.
#include <vexa/Geometry.h>
#include <vexa/Metadata.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vexa {

void to_json(nlohmann::json& j, const Vector2d& v);
void to_json(nlohmann::json& j, const Vector3d& v);
// A vector of size 0 leaves `j` null.
void to_json(nlohmann::json& j, const VectorXu64& v);
// Fixed vectors take the leading components that the JSON supplies; more values than the
// vector has components is an error.
void from_json(const nlohmann::json& j, Vector2d& v);
void from_json(const nlohmann::json& j, Vector3d& v);
void from_json(const nlohmann::json& j, VectorXu64& v);

void to_json(nlohmann::json& j, std::shared_ptr<const MetadataNode> node);
// `node` keeps its key and is replaced by a new node rebuilt from `j`.
void from_json(const nlohmann::json& j, std::shared_ptr<MetadataNode>& node);

} // namespace vexa

// Deepest metadata tree read or written: beyond it the tree is refused instead of
// exhausting the call stack.
constexpr size_t kMaxMetadataDepth = 256;
// Deepest nesting of a header document that is read: enough for the deepest metadata tree
// inside a multi-image frame.
constexpr size_t kMaxHeaderDepth = 2 * kMaxMetadataDepth + 16;

// Refuses (vexa::Error) a document nested deeper than `limit`, walking it without recursion,
// before anything walks it recursively (copies, decoding, destruction).
void checkJsonDepth(const nlohmann::json& document, size_t limit = kMaxHeaderDepth);

// A JSON number as the integer type T, by the library's conversion: integers are reduced
// modulo 2^bits, floating values truncated toward zero. A floating value whose truncation
// lies outside T (or that is not finite) is refused with vexa::Error: converting it would be
// undefined behaviour, and no value of T stands for it.
template <typename T>
T _decodeInteger(const nlohmann::json& j);

nlohmann::json _encodeValue(std::shared_ptr<const vexa::VariantDataValue> value);
// Reads "value_type" and "value" of a node object.
std::shared_ptr<vexa::VariantDataValue> _decodeValue(const nlohmann::json& node);

template <typename T>
nlohmann::json _encodeArray(const T* values, size_t count);
template <typename C>
nlohmann::json _encodeStringArray(const C* const* values, size_t count);
template <typename T>
std::shared_ptr<vexa::VariantDataValue> _decodeArray(const nlohmann::json& j);
template <typename C, typename S>
std::shared_ptr<vexa::VariantDataValue> _decodeStringArray(const nlohmann::json& j);
