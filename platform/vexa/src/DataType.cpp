/*
 * Turns a packed type id into readable text. The element type behind the id is visited, its size
 * and signedness give the name, and a component count above one goes in front. An id that names no
 * valid type is shown as its raw hexadecimal value instead.
 */
#include "vexa/DataType.h"

#include <cstdio>

namespace vexa {

namespace {

// The name of one component, or empty when the kind and bit width name no known type.
std::string componentName(DataType type)
{
    return visitElementType(type, [](auto tag) -> std::string {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_void_v<T>)
            return {};
        else if constexpr (std::is_same_v<T, const char*>)
            return "STRING";
        else if constexpr (std::is_same_v<T, Float16>)
            return "FLOAT16";
        else if constexpr (std::is_floating_point_v<T>)
            return sizeof(T) == sizeof(float) ? "FLOAT" : "DOUBLE";
        else
            return (std::is_signed_v<T> ? "INT" : "UINT") + std::to_string(sizeof(T) * 8);
    });
}

} // namespace

std::string DataType::toString() const
{
    const std::string name = componentName(*this);
    const uint32_t components = componentCount();
    // Bits above the low 32 must be zero, and text cannot have several components. Three
    // components of uint16_t give "3xUINT16".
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
