#pragma once
// A URI: scheme, authority and percent-decoded path ("file:///data/scan.orvek").
#include <cstdint>
#include <string>

namespace vexa {

class Uri
{
public:
    Uri() = default;
    // Parses `text`; a text without "scheme:" is refused (vexa::InvalidArgument).
    explicit Uri(const std::string& text);
    // A file URI for a local path (relative paths are made absolute).
    static Uri fromPath(const std::string& path);

    const std::string& scheme() const { return m_scheme; }
    const std::string& authority() const { return m_authority; }
    // The decoded path.
    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& toString() const { return m_text; }
    bool isFile() const { return m_scheme == "file"; }

    static std::string percentDecode(const std::string& text);
    static std::string percentEncodePath(const std::string& path);

private:
    std::string m_text;
    std::string m_scheme;
    std::string m_authority;
    std::string m_path;
    std::string m_query;
};

enum class ImageDimension : int32_t
{
    X = 0,
    Y = 1,
    Z = 2,
    T = 3,
    C = 4,
    // The dimension after the image's last one.
    NEXT = -1,
};

enum class LogLevel : int32_t
{
    OFF = 0,
    CRITICAL = 1,
    ERROR = 2,
    WARNING = 3,
    INFO = 4,
    DEBUG = 5,
    TRACE = 6,
};

} // namespace vexa
