#pragma once
// Private to libvexa: the system calls the file code makes, retried where a signal cuts them
// short, and the pieces of paths it takes apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vexa::detail {

std::string systemError(int error);

int openRetrying(const char* path, int flags, mode_t mode = 0);
int flockRetrying(int fd, int operation);

// fsync of the file or folder at `path`; vexa::Error when it fails.
void syncPath(const std::string& path, bool folder);

// pwrite until all of `size` bytes are at `offset`.
void writeAt(int fd, const std::string& path, uint64_t offset, size_t size, const uint8_t* in);

std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);
// `name` in `folder`.
std::string inFolder(const std::string& folder, const std::string& name);

// The file a path names in the end: a symbolic link is replaced where it points, as a write
// through it always did.
std::string targetOf(const std::string& path);

// The mode of a new file in place of `path`: that of the file it replaces without the setuid,
// setgid and sticky bits (a file this process wrote is no program to run as its owner), or 0666
// less the umask, as open gives a new file.
mode_t finalMode(const std::string& path);

// Gives a new file the owner of the file it replaces, where the process may do that.
void takeOverOwner(int fd, const std::string& finalPath);

// A new file at `path` that is never more open than `mode`, which it has before its first byte:
// it is created with the owner's bits alone, takes the owner of `ownerOf` (when that file exists),
// then `mode`. A reader who opened it earlier would keep reading it whatever mode came later.
int createTemporary(const std::string& path, mode_t mode, const std::string& ownerOf);

// A copy of a small file under a new name: an old header put back is a new file, so that a
// reader who opened it before sees that it changed.
bool copyFile(const std::string& from, const std::string& to);

} // namespace vexa::detail
