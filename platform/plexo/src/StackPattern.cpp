// Stack file naming: printf-style counters, '*'/'?' wildcards, natural order, file-URI patterns.
#include "Internal.h"

#include <vexa/Text.h>

#include <algorithm>

namespace plexo::detail {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of a counter ("%d", "%04d", "%4d", also 'i' and 'u') starting at `pos`, 0 when none.
size_t counterLength(const std::string& text, size_t pos)
{
    size_t i = pos + 1;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i < text.size() && (text[i] == 'd' || text[i] == 'i' || text[i] == 'u'))
        return i + 1 - pos;
    return 0;
}

// Percent-decodes `text` and doubles every '%' of the result, so it stays literal in a pattern.
std::string decodeLiteral(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        const int high = i + 2 < text.size() ? vexa::hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? vexa::hexDigitValue(text[i + 2]) : -1;
        if (c == '%' && high >= 0 && low >= 0)
        {
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

} // namespace

std::string CounterPattern::format(uint64_t index) const
{
    if (!hasCounter)
        return prefix;
    std::string digits = std::to_string(index);
    if (digits.size() < static_cast<size_t>(width))
        digits.insert(0, static_cast<size_t>(width) - digits.size(), zeroPad ? '0' : ' ');
    return prefix + digits + suffix;
}

CounterPattern parseCounterPattern(const std::string& pattern)
{
    CounterPattern out;
    std::string* target = &out.prefix;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        const char c = pattern[i];
        if (c != '%')
        {
            *target += c;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%')
        {
            *target += '%';
            ++i;
            continue;
        }
        const size_t length = counterLength(pattern, i);
        if (length == 0)
        {
            *target += c; // a lone '%' is literal
            continue;
        }
        if (out.hasCounter)
            throw vexa::InvalidArgument("The pattern '" + pattern +
                                        "' holds more than one counter: keep one (%d or %04d) and write a literal % as %%");
        out.hasCounter = true;
        const std::string spec = pattern.substr(i + 1, length - 2);
        out.zeroPad = !spec.empty() && spec[0] == '0';
        if (spec.size() > 3)
            throw vexa::InvalidArgument("The counter width in '" + pattern + "' is too large: use at most 999 digits");
        out.width = spec.empty() ? 0 : std::stoi(spec);
        target = &out.suffix;
        i += length - 1;
    }
    return out;
}

bool hasWildcards(const std::string& pattern)
{
    const size_t slash = pattern.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return pattern.find_first_of("*?", start) != std::string::npos;
}

bool wildcardMatch(const std::string& pattern, const std::string& name)
{
    // Greedy match with backtracking to the last '*'.
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n]))
        {
            ++p;
            ++n;
        }
        else if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            mark = n;
        }
        else if (star != std::string::npos)
        {
            p = star + 1;
            n = ++mark;
        }
        else
            return false;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool naturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        if (isDigit(a[i]) && isDigit(b[j]))
        {
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            size_t zi = i, zj = j; // skip leading zeros to compare values
            while (zi + 1 < ei && a[zi] == '0')
                ++zi;
            while (zj + 1 < ej && b[zj] == '0')
                ++zj;
            if (ei - zi != ej - zj)
                return ei - zi < ej - zj;
            const int cmp = a.compare(zi, ei - zi, b, zj, ej - zj);
            if (cmp != 0)
                return cmp < 0;
            i = ei;
            j = ej;
        }
        else
        {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if (i < a.size() || j < b.size())
        return j < b.size() && i == a.size();
    return a < b; // same value order ("01" vs "1"): fall back to plain text order
}

std::string pathPatternFromUriPattern(const std::string& uriPattern)
{
    const size_t colon = uriPattern.find(':');
    const size_t slash = uriPattern.find('/');
    if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon))
        throw vexa::InvalidArgument("'" + uriPattern + "' is not a URI pattern: write it as file:///folder/slice_%03d.orvek");
    // The scheme and the authority come from the URI class, given the head before the path: the
    // path is a pattern, whose counters and wildcards are no URI syntax.
    std::string rest = uriPattern.substr(colon + 1);
    const size_t pathStart = rest.compare(0, 2, "//") == 0 ? std::min(rest.find('/', 2), rest.size()) : 0;
    vexa::Uri head;
    try
    {
        head = vexa::Uri(uriPattern.substr(0, colon + 1 + pathStart));
    }
    catch (const vexa::InvalidArgument&)
    {
        // A scheme the URI class refuses is no "file" scheme either.
    }
    if (head.scheme() != "file")
        throw UnsupportedFormat("Unsupported URI scheme '" + uriPattern.substr(0, colon) +
                                "': only file: URIs can be opened");
    if (!head.authority().empty() && head.authority() != "localhost")
        throw UnsupportedFormat("The file URI pattern '" + uriPattern + "' names the host '" + head.authority() +
                                "': only local files (file:///path) can be used");
    rest.erase(0, pathStart);
    // Decode the literal text around the counter; the counter itself stays as written.
    std::string out;
    std::string literal;
    for (size_t i = 0; i < rest.size(); ++i)
    {
        if (rest[i] == '%' && i + 1 < rest.size() && rest[i + 1] == '%')
        {
            literal += "%25"; // an escaped '%' is a literal one
            ++i;
            continue;
        }
        const size_t length = rest[i] == '%' ? counterLength(rest, i) : 0;
        if (length)
        {
            out += decodeLiteral(literal) + rest.substr(i, length);
            literal.clear();
            i += length - 1;
        }
        else
            literal += rest[i];
    }
    return out + decodeLiteral(literal);
}

} // namespace plexo::detail
