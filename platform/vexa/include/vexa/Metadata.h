#pragma once
// Metadata trees: nodes with a key, an optional typed value and ordered children.
#include "vexa/DataType.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

// n elements of one data type. For text, data() points to n `const char*`.
class VariantDataValue
{
public:
    virtual ~VariantDataValue() = default;
    virtual DataType dataType() const = 0;
    virtual size_t elementCount() const = 0;
    virtual const void* data() const = 0;
    // "42", "[1, 2]", "\"text\"", for display.
    std::string toString() const;
};

// Makes values; every overload copies its input.
class VariantDataValueFactory
{
public:
#ifndef SWIG
    // One number, or `count` numbers, of a numeric element type (uint8_t ... int64_t, float,
    // double); the value's data type is the one-component type of that element.
    template <typename T, typename = std::enable_if_t<isNumericElement<T>>>
    static std::shared_ptr<VariantDataValue> create(T value)
    {
        return create(&value, 1);
    }
    template <typename T, typename = std::enable_if_t<isNumericElement<T>>>
    static std::shared_ptr<VariantDataValue> create(const T* values, size_t count)
    {
        return createNumbers(elementTypeIdOf<T>, values, count);
    }
#endif
    static std::shared_ptr<VariantDataValue> create(const std::string& value);
    static std::shared_ptr<VariantDataValue> create(const char** values, size_t count);
    // Raw elements of any data type (count x elementSize bytes; text is refused).
    static std::shared_ptr<VariantDataValue> createRaw(DataType type, const void* values, size_t count);

private:
    static std::shared_ptr<VariantDataValue> createNumbers(DataType type, const void* values, size_t count);
};

class MetadataNode;

// Walks the children of a node; yields each child as a const node.
class ConstMetadataNodeIterator
{
public:
    using Base = std::vector<std::shared_ptr<MetadataNode>>::const_iterator;
    explicit ConstMetadataNodeIterator(Base it) : m_it(it) {}
    std::shared_ptr<const MetadataNode> operator*() const { return *m_it; }
    ConstMetadataNodeIterator& operator++()
    {
        ++m_it;
        return *this;
    }
    bool operator!=(const ConstMetadataNodeIterator& o) const { return m_it != o.m_it; }
    bool operator==(const ConstMetadataNodeIterator& o) const { return m_it == o.m_it; }

private:
    Base m_it;
};

class MetadataNode
{
public:
    MetadataNode(const std::string& key, std::shared_ptr<VariantDataValue> value = nullptr)
        : m_key(key), m_value(std::move(value))
    {
    }
    // Releases the subtree level by level: a deep tree must not take one stack frame per level.
    ~MetadataNode();
    MetadataNode(const MetadataNode&) = default;
    MetadataNode& operator=(const MetadataNode&) = default;
    MetadataNode(MetadataNode&&) = default;
    MetadataNode& operator=(MetadataNode&&) = default;

    const std::string& key() const { return m_key; }
    std::shared_ptr<VariantDataValue> value() const { return m_value; }
    void setValue(std::shared_ptr<VariantDataValue> value) { m_value = std::move(value); }
    size_t childCount() const { return m_children.size(); }
    ConstMetadataNodeIterator begin() const { return ConstMetadataNodeIterator(m_children.begin()); }
    ConstMetadataNodeIterator end() const { return ConstMetadataNodeIterator(m_children.end()); }
    void addChild(std::shared_ptr<MetadataNode> child);
    std::shared_ptr<MetadataNode> child(size_t index) const { return m_children.at(index); }
    // The first child with `key`, or null.
    std::shared_ptr<MetadataNode> child(const std::string& key) const;
    const std::vector<std::shared_ptr<MetadataNode>>& children() const { return m_children; }

private:
    std::string m_key;
    std::shared_ptr<VariantDataValue> m_value;
    std::vector<std::shared_ptr<MetadataNode>> m_children;
};

} // namespace vexa
