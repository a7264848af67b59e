#pragma once
// Private to libvexa: the names of the files a replacement makes beside its targets, which the
// recovery of a writer that is gone reads back.
#include <cstddef>
#include <string>

namespace vexa::detail {

inline constexpr const char* kMarker = ".plexo-";
inline constexpr size_t kMaxNameKept = 160; // of the final name inside a temporary one (NAME_MAX is 255)
inline constexpr const char* kLockRole = "lock"; // the role of a writer's lock file (see holdWriterLock)

// ".<name>.plexo-<token><suffix>" beside `path`.
std::string hiddenBeside(const std::string& path, const std::string& token, const char* suffix);

// A writer's own "<pid>-<host>-<random>".
std::string newToken();

// A file a replacement made: ".<name>.plexo-<pid>-<host>-<random>-<role>.tmp|.old", where the
// role is "h" for the old main file moved aside ("x" once some old file it names has no second
// name), a number for the other files, "u<n>" for temporaries not bound yet, "r" for the copy of
// an old main file being put back, and "lock" for the writer's lock file.
struct Leftover
{
    std::string file;  // its own name
    std::string name;  // the name of the file it stands for
    std::string token; // <pid>-<host>-<random>
    std::string role;
    bool old = false;  // ".old": an old file kept aside, else a new one not moved in
};

// False when `file` is no such name.
bool parseLeftover(const std::string& file, Leftover& out);

} // namespace vexa::detail
