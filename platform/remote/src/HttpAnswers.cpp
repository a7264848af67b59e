// What a server says, taken apart: the header lines of an answer and the text of S3's XML
// answers. Nothing here trusts the server: the fuzz targets feed these whatever one could send.
#include "HttpCall.h"

#include <vexa/Text.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace plexo {
namespace {

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

} // namespace

namespace detail {

// XML text with its five predefined entities replaced by their characters.
static std::string xmlText(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto& [entity, character] : entities)
                if (text.compare(i, std::strlen(entity), entity) == 0)
                {
                    out += character;
                    i += std::strlen(entity) - 1;
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i];
    }
    return out;
}

std::string xmlElement(const std::string& xml, const std::string& tag)
{
    const size_t begin = xml.find("<" + tag + ">");
    if (begin == std::string::npos)
        return std::string();
    const size_t start = begin + tag.size() + 2;
    const size_t end = xml.find("</" + tag + ">", start);
    return end == std::string::npos ? std::string() : xmlText(xml.substr(start, end - start));
}

void takeHeaderLine(Response& response, const std::string& line)
{
    if (line.rfind("HTTP/", 0) == 0)
    {
        response = Response(); // a new response (after an interim one)
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = vexa::toLower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "etag")
        response.etag = value;
    else if (name == "content-range")
        response.contentRange = value;
    else if (name == "accept-ranges")
    {
        // A list of range units ("none" when there are none); reads ask for ranges of bytes.
        size_t begin = 0;
        for (;;)
        {
            const size_t comma = value.find(',', begin);
            const std::string unit =
                vexa::toLower(trimmed(value.substr(begin, comma == std::string::npos ? comma : comma - begin)));
            if (unit == "bytes")
                response.acceptsByteRanges = true;
            if (comma == std::string::npos)
                break;
            begin = comma + 1;
        }
    }
    else if (name == "content-length")
    {
        char* end = nullptr;
        const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        if (end != value.c_str() && *end == '\0')
        {
            response.contentLength = length;
            response.hasContentLength = true;
        }
    }
}

} // namespace detail

} // namespace plexo
