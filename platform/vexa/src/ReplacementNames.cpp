// The names of a replacement's files: made from a writer's token, and read back.
#include "ReplacementNames.h"

#include "PosixFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <unistd.h>

namespace vexa::detail {

namespace {

// This machine, in the names of temporary files: on a folder shared between machines, a process
// number says nothing about another machine's processes.
const std::string& hostTag()
{
    static const std::string tag = [] {
        // The buffer starts zeroed and its last byte is kept out of the call, so a host name that
        // gets cut short is still terminated for the loop below.
        char host[256] = {};
        (void)::gethostname(host, sizeof host - 1);
        uint32_t hash = 2166136261u; // FNV-1a
        // The hash shrinks a host name of whatever length to eight hexadecimal digits without a
        // dash, the character that separates the parts of a token.
        for (const char* c = host; *c; ++c)
            hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
        char text[16];
        std::snprintf(text, sizeof text, "%08x", hash);
        return std::string(text);
    }();
    return tag;
}

} // namespace

std::string hiddenBeside(const std::string& path, const std::string& token, const char* suffix)
{
    // The cut at kMaxNameKept leaves room within NAME_MAX for the marker, the token and the
    // suffix; parseLeftover therefore gives back a long name in its cut form.
    return inFolder(folderOf(path), "." + nameOf(path).substr(0, kMaxNameKept) + kMarker + token + suffix);
}

std::string newToken()
{
    static std::mutex mutex;
    // The shift binds before the xor: the process number fills the upper half of the seed, so two
    // live processes that draw the same 32 random bits still start differently.
    static std::mt19937_64 generator{std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32};
    uint64_t value;
    {
        std::lock_guard<std::mutex> lock(mutex);
        value = generator();
    }
    char text[64];
    std::snprintf(text, sizeof text, "%ld-%s-%016llx", static_cast<long>(::getpid()), hostTag().c_str(),
                  static_cast<unsigned long long>(value));
    return text;
}

bool parseLeftover(const std::string& file, Leftover& out)
{
    // The last marker counts, as the kept name may contain one itself; at least one character must
    // stand between the leading dot and the marker.
    const size_t marker = file.rfind(kMarker);
    if (file.size() < 5 || file[0] != '.' || marker == std::string::npos || marker < 2)
        return false;
    const std::string extension = file.substr(file.size() - 4);
    if (extension != ".tmp" && extension != ".old")
        return false;
    const std::string rest = file.substr(marker + std::strlen(kMarker), file.size() - 4 - marker - std::strlen(kMarker));
    // The token has dashes of its own, so the last dash splits off the role: "12-0badf00d-77-h"
    // gives the token "12-0badf00d-77" and the role "h".
    const size_t last = rest.rfind('-');
    if (last == std::string::npos)
        return false;
    out.file = file;
    out.name = file.substr(1, marker - 1);
    out.token = rest.substr(0, last);
    out.role = rest.substr(last + 1);
    out.old = extension == ".old";
    return true;
}

} // namespace vexa::detail
