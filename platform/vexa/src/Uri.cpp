/*
 * Splits the text of a URI into scheme, authority, path and query, and builds "file" URIs from
 * local paths. The constructor cuts the text piece by piece and percent-decodes only the path.
 * fromPath makes a path absolute, tidies and encodes it, then hands the result to that same
 * constructor, so both ways of making a Uri pass the same checks.
 */
#include "vexa/Uri.h"

#include "vexa/Error.h"
#include "vexa/Text.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace vexa {

namespace {

bool validScheme(const std::string& scheme)
{
    // The cast matters: the <cctype> functions are undefined for negative values, which a plain
    // char above 127 may have.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return false;
    for (char c : scheme)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string currentDirectory()
{
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size()))
    {
        // ERANGE means the buffer is too small, so it is doubled and the call repeated; other
        // errors are final.
        if (errno != ERANGE)
            throw Error(std::string("Uri::fromPath: cannot read the current directory: ") + std::strerror(errno));
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

} // namespace

Uri::Uri(const std::string& text) : m_text(text)
{
    // A plain path such as "/data/a:b" is refused here, because "/data/a" does not begin with a
    // letter.
    const size_t colon = text.find(':');
    if (colon == std::string::npos || !validScheme(text.substr(0, colon)))
        throw InvalidArgument("invalid URI '" + text + "': it does not begin with a scheme (\"scheme:...\")");
    m_scheme = toLower(text.substr(0, colon));

    std::string rest = text.substr(colon + 1);
    const size_t hash = rest.find('#');
    if (hash != std::string::npos)
        rest.erase(hash);
    const size_t question = rest.find('?');
    if (question != std::string::npos)
    {
        m_query = rest.substr(question + 1);
        rest.erase(question);
    }
    if (rest.compare(0, 2, "//") == 0)
    {
        const size_t slash = rest.find('/', 2);
        m_authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    try
    {
        // Decoding comes after the splitting, so an encoded "%3F" or "%23" becomes part of the
        // path instead of ending it.
        m_path = percentDecode(rest);
    }
    catch (const InvalidArgument& e)
    {
        throw InvalidArgument("invalid URI '" + text + "': " + e.message());
    }
}

Uri Uri::fromPath(const std::string& path)
{
    if (path.empty())
        throw InvalidArgument("Uri::fromPath: the path is empty");
    std::string absolute = path[0] == '/' ? path : currentDirectory() + "/" + path;
    // Drop "." segments and repeated separators: "/data/./scan.orvek" names "/data/scan.orvek".
    std::string cleaned;
    size_t start = 0;
    while (start < absolute.size())
    {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        const std::string segment = absolute.substr(start, end - start);
        // Only empty and "." segments are dropped; ".." is kept as it stands.
        if (!segment.empty() && segment != ".")
            cleaned += "/" + segment;
        start = end + 1;
    }
    // A trailing separator survives: "/data//" becomes "/data/", and "/" alone, which has no
    // segments, stays "/".
    if (cleaned.empty() || absolute.back() == '/')
        cleaned += '/';
    return Uri("file://" + percentEncodePath(cleaned));
}

std::string Uri::percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // A text that ends too early counts as a bad digit, so "%4" is refused like "%4z".
        const int high = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw InvalidArgument("invalid percent-encoding at position " + std::to_string(i) + " of '" + text +
                                  "' (\"%\" must be followed by two hexadecimal digits)");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string Uri::percentEncodePath(const std::string& path)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::strchr("-._~/:@!$&'()*+,;=", c) != nullptr)
        {
            // strchr also finds the terminating zero of its list, so a zero byte gets past the
            // test above and must be sent on to be written as "%00".
            if (u != 0)
            {
                out += c;
                continue;
            }
        }
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out;
}

} // namespace vexa
