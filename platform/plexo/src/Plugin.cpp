// Plug-in identity helpers: the version text and the refused-format error.
#include "plexo/Plugin.h"

#include <climits>

namespace plexo {

UnsupportedFormat::~UnsupportedFormat() = default;

namespace {

// Reads one decimal number of `text` from `pos` up to `end`; false when it is not plain digits
// or does not fit in an int.
bool readPart(const std::string& text, size_t pos, size_t end, int& out)
{
    if (pos >= end)
        return false;
    long long value = 0;
    for (size_t i = pos; i < end; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return false;
    }
    out = static_cast<int>(value);
    return true;
}

} // namespace

PluginVersion::PluginVersion(const std::string& text)
{
    const size_t first = text.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
    if (second == std::string::npos || !readPart(text, 0, first, m_major) ||
        !readPart(text, first + 1, second, m_minor) || !readPart(text, second + 1, text.size(), m_patch))
        throw vexa::InvalidArgument("Invalid plug-in version '" + text +
                                    "': write it as major.minor.patch with non-negative whole numbers, e.g. \"3.0.0\"");
}

std::string PluginVersion::toString() const
{
    return std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_patch);
}

} // namespace plexo
