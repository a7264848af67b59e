// JSON forms of vectors, metadata trees and variant values.
#include "JsonConvert.h"

#include <vexa/Error.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>
#include <string>

using nlohmann::json;

namespace {

// Runs the call and turns its outcome into one string, so a test table can hold results and errors
// in the same column. Messages of vexa::Error get the prefix "vexa: ", which shows whether the
// JSON library or vexa refused the input. Other exception types pass through and fail the test.
// Callers compare with the literal "no error", so that text must stay the same here and there.
std::string jsonErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const json::exception& e)
    {
        return e.what();
    }
    catch (const vexa::Error& e)
    {
        return std::string("vexa: ") + e.what();
    }
    return "no error";
}

// The JSON form of a tree has no place for the root's own key, so the node is made with the key
// "root" first and from_json only fills in its value and children.
std::shared_ptr<vexa::MetadataNode> decodeRoot(const json& j)
{
    auto root = std::make_shared<vexa::MetadataNode>("root");
    vexa::from_json(j, root);
    return root;
}

} // namespace

TEST(JsonVectors, FormsOfVectors)
{
    json shape;
    vexa::to_json(shape, vexa::VectorXu64{3, 2, 1});
    EXPECT_EQ(shape.dump(), "[3,2,1]");
    // A default json is null and becomes an array only when a first element is appended, so a
    // vector without components is expected as null, not as [].
    json empty;
    vexa::to_json(empty, vexa::VectorXu64{});
    EXPECT_TRUE(empty.is_null());
    json v3;
    vexa::to_json(v3, vexa::Vector3d{0.5, 1, -2});
    EXPECT_EQ(v3.dump(), "[0.5,1.0,-2.0]");
    // JSON has no NaN, and dump() writes null in its place. The DecodingRules test shows that such
    // a null is refused on the way back, so a NaN component does not survive a round trip through
    // text.
    json nan;
    vexa::to_json(nan, vexa::Vector2d{std::nan(""), 1});
    EXPECT_EQ(nan.dump(), "[null,1.0]");
    // Components are appended to whatever the target already holds. A target that is neither null
    // nor an array is therefore an error and is not overwritten.
    json notArray = "x";
    EXPECT_EQ(jsonErrorOf([&] { vexa::to_json(notArray, vexa::Vector2d{}); }),
              "[json.exception.type_error.308] cannot use push_back() with string");
}

// Fixed-size vectors accept fewer values than components and leave the rest at zero, but refuse
// more. In nlohmann::json null and {} have size 0 and so count as no values, whereas a string or a
// number has size 1 and gets as far as at(), which throws error 304.
TEST(JsonVectors, DecodingRules)
{
    struct Case
    {
        const char* text;
        const char* expected; // vector as text, or the error
    } cases[] = {
        {"null", "[0, 0, 0]"},
        {"{}", "[0, 0, 0]"},
        {"[1]", "[1, 0, 0]"},
        {"[1, 2.5, -3]", "[1, 2.5, -3]"},
        {"{\"a\": 1}", "[json.exception.type_error.304] cannot use at() with object"},
        {"\"x\"", "[json.exception.type_error.304] cannot use at() with string"},
        {"5", "[json.exception.type_error.304] cannot use at() with number"},
        {"[null]", "[json.exception.type_error.302] type must be number, but is null"},
        {"[true]", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"[1, 2, 3, 4]", "vexa: Impossible to decode: a vector of 3 components cannot take 4 values"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A new vector for each row, so a component that the text does not give cannot be left
        // over from the row before.
        vexa::Vector3d v;
        const std::string error = jsonErrorOf([&] { vexa::from_json(json::parse(c.text), v); });
        EXPECT_EQ(error == "no error" ? v.toString() : error, c.expected);
    }
}

// Vectors of free length take their size from the JSON, and numbers go through a plain conversion
// without a range check: 2.9 is cut to 2, and -1 wraps to 2^64 - 1 = 18446744073709551615.
// Non-arrays fail in operator[] with error 305, not in at() with 304 as for the fixed-size
// vectors.
TEST(JsonVectors, ShapeDecoding)
{
    struct Case
    {
        const char* text;
        const char* expected;
    } cases[] = {
        {"null", "[]"},
        {"[4, 5]", "[4, 5]"},
        {"[2.9]", "[2]"},
        {"[-1]", "[18446744073709551615]"},
        {"[\"4\"]", "[json.exception.type_error.302] type must be number, but is string"},
        {"7", "[json.exception.type_error.305] cannot use operator[] with a numeric argument with number"},
        {"{\"a\": 1}", "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Starts with one element so that the null row proves the old content is dropped: the
        // result must be [], not [9].
        vexa::VectorXu64 v{9};
        const std::string error = jsonErrorOf([&] { vexa::from_json(json::parse(c.text), v); });
        EXPECT_EQ(error == "no error" ? v.toString() : error, c.expected);
    }
}

TEST(JsonMetadata, TreeRoundTripSortsChildrenAndKeepsLastOfEqualKeys)
{
    auto root = std::make_shared<vexa::MetadataNode>("ignored", vexa::VariantDataValueFactory::create(int32_t(7)));
    // Children become members of one JSON object, so the second "b" (2.5) replaces this one. The
    // object sorts its members by key, which puts "a" first although it was added between the two.
    root->addChild(std::make_shared<vexa::MetadataNode>("b", vexa::VariantDataValueFactory::create(std::string("bé"))));
    root->addChild(std::make_shared<vexa::MetadataNode>("a"));
    root->addChild(std::make_shared<vexa::MetadataNode>("b", vexa::VariantDataValueFactory::create(2.5)));
    json j;
    vexa::to_json(j, std::shared_ptr<const vexa::MetadataNode>(root));
    // A node with neither value nor children is written as plain null, as "a" shows, and a node
    // without children has no "children" member, as "b" shows.
    EXPECT_EQ(j.dump(), "{\"children\":{\"a\":null,\"b\":{\"value\":2.5,\"value_type\":196928}},\"value\":7,"
                        "\"value_type\":131360}");

    auto back = decodeRoot(j);
    EXPECT_EQ(back->key(), "root");
    ASSERT_EQ(back->childCount(), 2u);
    EXPECT_EQ(back->child(size_t(0))->key(), "a");
    EXPECT_EQ(back->child(size_t(0))->value(), nullptr);
    EXPECT_EQ(back->child(size_t(1))->key(), "b");
    // data() is untyped, so the cast is right only if value_type brought back the same element
    // type that was encoded, here double and, for the root below, int32_t.
    EXPECT_EQ(*static_cast<const double*>(back->child(size_t(1))->value()->data()), 2.5);
    EXPECT_EQ(*static_cast<const int32_t*>(back->value()->data()), 7);
}

// A value is decoded only when both value_type and value are present; either one alone is ignored.
// An empty or null "children" passes because there is nothing to visit, while [1] and "x" each
// yield one entry, and asking that entry for its key throws. Types that cannot be decoded are
// reported by name, or in hexadecimal when they have none: 262416 is 0x40110.
TEST(JsonMetadata, DecodingEdgeCases)
{
    struct Case
    {
        const char* text;
        const char* expected; // "value-count/children" or the error
    } cases[] = {
        {"null", "0/0"},
        {"{\"value_type\": 65800}", "0/0"},
        {"{\"value\": 1}", "0/0"},
        {"{\"children\": []}", "0/0"},
        {"{\"children\": null}", "0/0"},
        {"{\"children\": [1]}", "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {"{\"children\": \"x\"}", "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {"{\"value_type\": 196880, \"value\": 1}", "vexa: Impossible to decode: FLOAT16"},
        {"{\"value_type\": 262416, \"value\": \"x\"}", "vexa: Impossible to decode: DataType(0x40110)"},
        {"{\"value_type\": \"x\", \"value\": 1}", "[json.exception.type_error.302] type must be number, but is string"},
        {"{\"value_type\": 65800, \"value\": [1, 2, 3]}", "3/0"},
        {"{\"value_type\": 65800, \"value\": []}", "0/0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::shared_ptr<vexa::MetadataNode> root;
        const std::string error = jsonErrorOf([&] { root = decodeRoot(json::parse(c.text)); });
        // After an error root is still null, because the assignment in the lambda never took
        // place, so the row has to end before the counts below use it.
        if (error != "no error")
        {
            EXPECT_EQ(error, c.expected);
            continue;
        }
        // A node without a value and a node with an empty array both count as 0, so the last row
        // does not tell the two apart.
        const size_t values = root->value() ? root->value()->elementCount() : 0;
        EXPECT_EQ(std::to_string(values) + "/" + std::to_string(root->childCount()), c.expected);
    }
}

TEST(JsonMetadata, DeepTreesAreRefusedNotCrashed)
{
    // Each step adds a "children" object and a "c" member inside it, since operator[] turns a null
    // value into an object. The pointer moves to the innermost value, so the nesting is built in a
    // loop without recursion.
    json deep;
    json* level = &deep;
    for (int i = 0; i < 100000; ++i)
        level = &(*level)["children"]["c"];
    EXPECT_NE(jsonErrorOf([&] { decodeRoot(deep); }).find("deeper than"), std::string::npos);

    // The encoder needs a limit of its own, because a tree built in memory has never been through
    // the decoder. Both checks look only for "deeper than", so the limit itself can change without
    // touching this test.
    auto root = std::make_shared<vexa::MetadataNode>("root");
    auto node = root;
    for (int i = 0; i < 1000; ++i)
    {
        auto child = std::make_shared<vexa::MetadataNode>("c");
        node->addChild(child);
        node = child;
    }
    json out;
    EXPECT_NE(jsonErrorOf([&] { vexa::to_json(out, std::shared_ptr<const vexa::MetadataNode>(root)); }).find("deeper than"),
              std::string::npos);
}

// Element conversions: which JSON kinds each element type takes, and the plain numeric conversion.
TEST(JsonValues, ElementRule)
{
    // Booleans are taken as 1 or 0 except in the 0x10140, 0x20140 and 0x30140 rows: nlohmann::json
    // refuses them for its own number types, the 64-bit integers and double, and converts them for
    // other arithmetic types. Numbers are cast without a range check, so 200 in a signed byte
    // becomes 200 - 256 = -56.
    struct Case
    {
        uint64_t type;
        const char* value;
        const char* expected; // first element as text, or the error
    } cases[] = {
        {0x10108, "true", "1"},
        {0x20120, "false", "0"},
        {0x30120, "true", "1.0"},
        {0x20140, "true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {0x10140, "true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {0x30140, "true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {0x20120, "3.9", "3"},
        {0x10108, "-1", "255"},
        {0x20108, "200", "-56"},
        {0x10140, "-1", "18446744073709551615"},
        {0x20120, "null", "[json.exception.type_error.302] type must be number, but is null"},
        {0x40108, "5", "[json.exception.type_error.302] type must be string, but is number"},
        {0x40108, "[\"a\", 5]", "[json.exception.type_error.302] type must be string, but is number"},
        {0x40108, "\"día\"", "día"},
        {0x30120, "[0.5, 2]", "0.5"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The text is parsed first so that true, null or [..] enter the node as real JSON kinds.
        // Stored as a C string, each row would test only text.
        json node = {{"value_type", c.type}, {"value", json::parse(c.value)}};
        std::shared_ptr<vexa::VariantDataValue> value;
        const std::string error = jsonErrorOf([&] { value = _decodeValue(node); });
        if (error != "no error")
        {
            EXPECT_EQ(error, c.expected);
            continue;
        }
        const vexa::DataType type = value->dataType();
        std::string first;
        const void* data = value->data();
        switch (type.kind())
        {
        case vexa::DataTypeKind::TEXT: first = static_cast<const char* const*>(data)[0]; break;
        // Floats are printed through json because dump() gives the short form "1.0", where
        // std::to_string would give "1.000000".
        case vexa::DataTypeKind::FLOAT:
            first = type.bitsPerComponent() == 32 ? json(static_cast<const float*>(data)[0]).dump()
                                                  : json(static_cast<const double*>(data)[0]).dump();
            break;
        default:
        {
            // Copies just the element's bytes into a zeroed 64-bit integer, which on a
            // little-endian machine puts them at the low end. A negative signed element then has
            // its upper bits set: the byte 0xC8 has bit 7 set, so all bits from 8 up are filled
            // and it reads as -56. The size < 8 test also keeps the shift below 64 bits, where it
            // would be undefined.
            const size_t size = type.elementSize();
            uint64_t raw = 0;
            std::memcpy(&raw, data, size);
            if (type.kind() == vexa::DataTypeKind::SIGNED && size < 8 && (raw >> (size * 8 - 1)) & 1)
                raw |= ~uint64_t(0) << (size * 8);
            first = type.kind() == vexa::DataTypeKind::SIGNED ? std::to_string(static_cast<int64_t>(raw))
                                                             : std::to_string(raw);
        }
        }
        EXPECT_EQ(first, c.expected);
    }
}

TEST(JsonValues, ScalarsArraysAndUnsupportedTypes)
{
    // The element count alone decides the form: one element is written as a bare number, two as an
    // array.
    const int16_t one[] = {-5};
    const int16_t two[] = {-5, 6};
    EXPECT_EQ(_encodeArray(one, 1).dump(), "-5");
    EXPECT_EQ(_encodeArray(two, 2).dump(), "[-5,6]");
    const char* texts[] = {"x", "y"};
    EXPECT_EQ(_encodeStringArray<char>(texts, 2).dump(), "[\"x\",\"y\"]");

    // A one-element array reads back as an array value of one element, a scalar as a scalar.
    auto fromArray = _decodeArray<uint16_t>(json::parse("[4]"));
    EXPECT_EQ(fromArray->elementCount(), 1u);
    auto strings = _decodeStringArray<char, std::string>(json::parse("[\"first\", \"second\"]"));
    ASSERT_EQ(strings->elementCount(), 2u);
    EXPECT_STREQ(static_cast<const char* const*>(strings->data())[1], "second");

    // With a count of 0 the null pointer is accepted and the result is [], so an empty value stays
    // distinct from both a scalar and an absent value.
    auto empty = vexa::VariantDataValueFactory::create(static_cast<const double*>(nullptr), 0);
    EXPECT_EQ(_encodeValue(empty).dump(), "[]");
    // C++ has no half type before C++23, so the raw bits are handed over with their type. Such a
    // value can be held in memory, but encoding refuses it just as decoding does.
    const uint16_t halfBits[] = {1};
    auto half = vexa::VariantDataValueFactory::createRaw(vexa::DataType(vexa::DataTypeId::FLOAT16), halfBits, 1);
    EXPECT_EQ(jsonErrorOf([&] { _encodeValue(half); }), "vexa: Impossible to encode: FLOAT16");
}

// A null text element is refused with the older standard library's wording, wherever it sits
// and whether the array or a value of it is encoded.
TEST(JsonValues, NullTextElementKeepsTheOldWording)
{
    // A value whose text elements are handed over as they are (the factory refuses null ones).
    class RawTexts : public vexa::VariantDataValue
    {
    public:
        explicit RawTexts(std::vector<const char*> texts) : m_texts(std::move(texts)) {}
        vexa::DataType dataType() const override { return vexa::DataTypeId::STRING; }
        size_t elementCount() const override { return m_texts.size(); }
        // Text values expose an array of C string pointers, so the vector's own storage already
        // has the layout the encoder reads, null entries included.
        const void* data() const override { return m_texts.data(); }

    private:
        std::vector<const char*> m_texts;
    };
    const std::vector<const char*> cases[] = {{nullptr}, {"a", nullptr}, {nullptr, "b"}, {"a", "b", nullptr}};
    for (const auto& texts : cases)
    {
        SCOPED_TRACE(texts.size());
        // The lambdas refer to the current texts and run within the same pass of the loop, once
        // straight on the array and once through the value's type dispatch.
        const std::function<void()> calls[] = {
            [&] { _encodeStringArray<char>(texts.data(), texts.size()); },
            [&] { _encodeValue(std::make_shared<RawTexts>(texts)); },
        };
        for (const auto& call : calls)
        {
            // If the call returns normally this text stays and the comparison below fails, so an
            // encoder that accepts the null cannot pass unnoticed.
            std::string what = "no logic_error";
            try
            {
                call();
            }
            catch (const std::logic_error& e)
            {
                what = e.what();
            }
            EXPECT_EQ(what, "basic_string::_M_construct null not valid");
        }
    }
}
