#pragma once
// Small text helpers that both libraries use.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vexa {

// `text` with its letters lower-cased byte by byte (std::tolower of the C locale).
inline std::string toLower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of one hexadecimal digit (either case), or -1 when `c` is none.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The settings read from the environment, every one by these readers: a value a setting
// cannot use is an error (vexa::InvalidArgument) naming the variable and the value, never a
// quiet fallback or a second meaning. Unset or "" gives the fallback.

// A switch: 1/0, true/false, yes/no, on/off (any case).
bool environmentFlag(const char* name, bool fallback = false);

// A positive whole number (decimal digits only).
uint64_t environmentCount(const char* name, uint64_t fallback);

// Whether headers may name data files outside their folder: PLEXO_ALLOW_DATA_OUTSIDE_FOLDER
// switched on (the plug-in's option "allow_data_outside_folder" allows it too).
// Readers and writers of data files, in C++ and Python, decide by this one switch.
inline bool dataOutsideFolderAllowed()
{
    return environmentFlag("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER");
}

// The most bytes a header that is read whole may have: PLEXO_MAX_HEADER_BYTES, else 64 MiB.
// Every reader of headers (the plug-in, the S3 upload, the command line) bounds a header by
// it before it allocates anything; the plug-in's option "max_header_bytes" overrides it.
inline uint64_t maxHeaderBytes()
{
    return environmentCount("PLEXO_MAX_HEADER_BYTES", uint64_t{64} << 20);
}

} // namespace vexa
