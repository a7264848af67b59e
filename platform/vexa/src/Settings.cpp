// The readers of the settings that come from the environment.
#include "vexa/Error.h"
#include "vexa/Text.h"

#include <cerrno>
#include <string>

namespace vexa {

bool environmentFlag(const char* name, bool fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    const std::string value = toLower(text);
    if (value == "1" || value == "true" || value == "yes" || value == "on")
        return true;
    if (value == "0" || value == "false" || value == "no" || value == "off")
        return false;
    // The message quotes the variable as it was set, not the lowered copy.
    throw InvalidArgument(std::string(name) + " must be one of 1, 0, true, false, yes, no, on, off, not '" + text + "'");
}

// The fallback is returned unchecked: a caller passing 0 can tell an unset or empty variable from
// a set one, since "0" itself throws.
uint64_t environmentCount(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    // strtoull alone would accept a sign or trailing text: "-1" would wrap to 2^64-1, "12abc"
    // would give 12.
    const bool digits = std::all_of(text, text + std::strlen(text), [](unsigned char c) { return std::isdigit(c); });
    // strtoull never clears errno, so an earlier ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = digits ? std::strtoull(text, &end, 10) : 0;
    if (!digits || errno == ERANGE || value == 0)
        throw InvalidArgument(std::string(name) + " must be a positive whole number, not '" + text + "'");
    return value;
}

} // namespace vexa
