/*
 * Keeps metadata values as copies of their own, prints them as text, and links keyed nodes into a
 * tree. The factory checks its input and picks one of two holders: raw bytes for elements of a
 * given type, or strings with a table of pointers to them. Both expose type, count and a data
 * pointer, and the printing code works from these three alone, so what the pointer leads to must
 * match the type. Nodes share ownership of their children, and a tree is released by a loop so
 * that its depth does not matter.
 */
#include "vexa/Metadata.h"

#include "vexa/Error.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace vexa {

namespace {

// Numeric elements of any data type, held as a copy of their bytes.
class RawValue : public VariantDataValue
{
public:
    RawValue(DataType type, const void* values, size_t count) : m_type(type), m_count(count)
    {
        size_t bytes = 0;
        // Checked before allocating, since a wrapped product would give a small buffer for a large
        // count.
        if (__builtin_mul_overflow(count, type.elementSize(), &bytes))
            throw InvalidArgument("VariantDataValueFactory: " + std::to_string(count) + " elements of " +
                                  type.toString() + " do not fit in memory");
        // 8-byte words: the copy is aligned for every numeric element type.
        m_storage.resize((bytes + 7) / 8);
        // With no bytes to copy, `values` may be null, and null must not be passed to memcpy.
        // Otherwise the size is rounded up to whole words: 12 bytes take 2 words, the last 4 bytes
        // staying zero.
        if (bytes)
            std::memcpy(m_storage.data(), values, bytes);
    }

    DataType dataType() const override { return m_type; }
    size_t elementCount() const override { return m_count; }
    const void* data() const override { return m_storage.data(); }

private:
    DataType m_type;
    size_t m_count;
    std::vector<uint64_t> m_storage;
};

// Text elements: data() points to elementCount() `const char*`, valid while the value lives.
class TextValue : public VariantDataValue
{
public:
    explicit TextValue(std::vector<std::string> strings) : m_strings(std::move(strings))
    {
        // The pointers are taken from the member strings, after the move, and m_strings must not
        // change afterwards: a short string keeps its text inside the object, so moving it would
        // leave its pointer dangling.
        m_pointers.reserve(m_strings.size());
        for (const std::string& s : m_strings)
            m_pointers.push_back(s.c_str());
    }
    // A copied pointer table would still point into the strings of the source object.
    TextValue(const TextValue&) = delete;
    TextValue& operator=(const TextValue&) = delete;

    DataType dataType() const override { return DataTypeId::STRING; }
    size_t elementCount() const override { return m_strings.size(); }
    const void* data() const override { return m_pointers.data(); }

private:
    std::vector<std::string> m_strings;
    std::vector<const char*> m_pointers;
};

template <typename T>
std::string number(T value)
{
    char text[64];
    // For floating-point values this gives the shortest text that reads back as the same value,
    // whatever the locale, so 0.1f prints as 0.1. No terminating zero is written, hence the end
    // pointer below.
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string quote(const char* text)
{
    std::string out = "\"";
    // A null pointer prints as an empty pair of quotes. Only quotes and backslashes are escaped,
    // so a line break passes through unchanged.
    for (const char* p = text; p && *p; ++p)
    {
        if (*p == '"' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out + "\"";
}

// One component at `p` as text, or empty when the type is not one that prints.
std::string component(DataType type, const uint8_t* p)
{
    // The visitor calls the lambda with a tag that carries the C++ type of one component. The
    // empty string returned for non-arithmetic types is what toString tests for.
    return visitElementType(type, [p](auto tag) -> std::string {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_arithmetic_v<T>)
        {
            T value;
            // Copied instead of read through a cast pointer, so `p` needs no particular alignment.
            std::memcpy(&value, p, sizeof value);
            return number(+value); // an 8-bit value prints as a number, not a character
        }
        else
            return {};
    });
}

} // namespace

// One element prints bare, as 5, and several as [5, 6]; none gives []. Elements with several
// components get brackets of their own, so two of three components print as [[1, 2, 3], [4, 5,
// 6]].
std::string VariantDataValue::toString() const
{
    const DataType type = dataType();
    const size_t count = elementCount();
    std::vector<std::string> items;
    items.reserve(count);
    if (type.kind() == DataTypeKind::TEXT)
    {
        const char* const* strings = static_cast<const char* const*>(data());
        for (size_t i = 0; i < count; ++i)
            items.push_back(quote(strings[i]));
    }
    else
    {
        const uint32_t bits = type.bitsPerComponent();
        const uint32_t components = type.componentCount();
        const uint8_t* bytes = static_cast<const uint8_t*>(data());
        // Values that cannot be printed are summarised by count and type. Probing the first
        // element is enough, as the elements share one type; with a count of 0 there is no element
        // to probe.
        if (count != 0 && (bits % 8 != 0 || components == 0 || component(type, bytes).empty()))
            return "<" + std::to_string(count) + " x " + type.toString() + ">";
        for (size_t i = 0; i < count; ++i)
        {
            const uint8_t* element = bytes + i * type.elementSize();
            if (components == 1)
            {
                items.push_back(component(type, element));
                continue;
            }
            std::string group = "[";
            for (uint32_t c = 0; c < components; ++c)
                group += (c ? ", " : "") + component(type, element + c * (bits / 8));
            // Components lie next to each other: with 16 bits each, three of them are read at byte
            // offsets 0, 2 and 4 of the element.
            items.push_back(group + "]");
        }
    }
    // A single element of three components therefore looks the same as three plain numbers.
    if (count == 1)
        return items[0];
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out + "]";
}

std::shared_ptr<VariantDataValue> VariantDataValueFactory::create(const std::string& value)
{
    // Stored as a list of one, so single strings and arrays are read the same way: data() points
    // to pointers, not to characters.
    return std::make_shared<TextValue>(std::vector<std::string>{value});
}

std::shared_ptr<VariantDataValue> VariantDataValueFactory::createNumbers(DataType type, const void* values,
                                                                          size_t count)
{
    // Null with a count of 0 is a valid empty value.
    if (!values && count != 0)
        throw InvalidArgument("VariantDataValueFactory::create: null array of " + std::to_string(count) + " elements");
    return std::make_shared<RawValue>(type, values, count);
}

std::shared_ptr<VariantDataValue> VariantDataValueFactory::create(const char** values, size_t count)
{
    if (!values && count != 0)
        throw InvalidArgument("VariantDataValueFactory::create: null array of " + std::to_string(count) + " strings");
    std::vector<std::string> strings;
    strings.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        // Tested before the string is built, because constructing a std::string from a null
        // pointer is undefined.
        if (!values[i])
            throw std::logic_error("basic_string::_M_construct null not valid");
        strings.emplace_back(values[i]);
    }
    return std::make_shared<TextValue>(std::move(strings));
}

std::shared_ptr<VariantDataValue> VariantDataValueFactory::createRaw(DataType type, const void* values, size_t count)
{
    // For text, toString reads data() as an array of string pointers. Raw bytes stored under a
    // text type would be followed as addresses.
    if (type.kind() == DataTypeKind::TEXT)
        throw InvalidArgument("VariantDataValueFactory::createRaw: text values (" + type.toString() +
                              ") are made from strings, not raw bytes");
    if (!values && count != 0)
        throw InvalidArgument("VariantDataValueFactory::createRaw: null array of " + std::to_string(count) + " " +
                              type.toString() + " elements");
    return std::make_shared<RawValue>(type, values, count);
}

MetadataNode::~MetadataNode()
{
    // A child that this node alone owns hands its own children over before it goes, so no
    // destructor below this one has children left to release: the walk is a loop, not a
    // recursion (a tree 100,000 levels deep used to overflow the stack here).
    std::vector<std::shared_ptr<MetadataNode>> pending;
    // Takes the children out of this node first; what happens to them from here on is decided in
    // the loop.
    pending.swap(m_children);
    while (!pending.empty())
    {
        std::shared_ptr<MetadataNode> node = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means that only `node` holds it, so it is destroyed at the end of this
        // pass. A node that is also held elsewhere keeps its children and merely loses this owner.
        // In a chain A, B, C, destroying A queues B; B hands over C and goes without children,
        // then C follows.
        if (node.use_count() == 1)
        {
            for (auto& child : node->m_children)
                pending.push_back(std::move(child));
            node->m_children.clear();
        }
    }
}

void MetadataNode::addChild(std::shared_ptr<MetadataNode> child)
{
    // Refused here because child() uses the stored pointers without a check.
    if (!child)
        throw InvalidArgument("MetadataNode::addChild: null child given to node '" + m_key + "'");
    m_children.push_back(std::move(child));
}

// Searches direct children only, in the order they were added. Keys may repeat, in which case the
// first match is returned; without a match the result is null.
std::shared_ptr<MetadataNode> MetadataNode::child(const std::string& key) const
{
    for (const auto& c : m_children)
    {
        if (c->key() == key)
            return c;
    }
    return nullptr;
}

} // namespace vexa
