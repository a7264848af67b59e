#include "vexa/DataType.h"

#include <cstdio>

namespace vexa {

namespace {

// The name of one component, or empty when the kind and bit width name no known type.
std::string componentName(DataTypeKind kind, uint32_t bits)
{
    switch (kind)
    {
    case DataTypeKind::UNSIGNED:
    case DataTypeKind::SIGNED:
        if (bits == 8 || bits == 16 || bits == 32 || bits == 64)
            return (kind == DataTypeKind::UNSIGNED ? "UINT" : "INT") + std::to_string(bits);
        return {};
    case DataTypeKind::FLOAT:
        if (bits == 16)
            return "FLOAT16";
        if (bits == 32)
            return "FLOAT";
        if (bits == 64)
            return "DOUBLE";
        return {};
    case DataTypeKind::TEXT:
        return bits == 8 ? "STRING" : std::string();
    default:
        return {};
    }
}

} // namespace

std::string DataType::toString() const
{
    const std::string name = componentName(kind(), bitsPerComponent());
    const uint32_t components = componentCount();
    const bool known = !name.empty() && (m_id >> 32) == 0 && components >= 1 &&
                       (kind() != DataTypeKind::TEXT || components == 1);
    if (!known)
    {
        char text[40];
        std::snprintf(text, sizeof text, "DataType(0x%llx)", static_cast<unsigned long long>(m_id));
        return text;
    }
    return components == 1 ? name : std::to_string(components) + "x" + name;
}

} // namespace vexa
