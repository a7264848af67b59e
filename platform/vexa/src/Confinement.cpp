// Confinement beneath a folder: reads through openat2 (or a check of where the file really is),
// writes by where their target resolves.
#include "Confinement.h"

#include "PosixFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexa::detail {

int openBeneath(int dir, const std::string& folder, const std::string& relative)
{
    struct open_how how;
    // openat2 rejects a structure with stray non-zero fields, so what is not set below must be
    // zero.
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // A path that climbs out, by an absolute link or by "..", fails with EXDEV, and a link of the
    // /proc/self/fd kind fails with ELOOP.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        // EAGAIN: a rename in the folder raced with the lookup; the kernel asks to try again.
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    // Only ENOSYS and EPERM lead on to the fallback; a refusal such as EXDEV goes back to the
    // caller with errno intact.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    char* root = ::realpath(folder.c_str(), nullptr);
    if (!root)
        return -1;
    // The closing slash ends the prefix at a whole name: with base "/data/a/", a file at
    // "/data/ab/x" does not match.
    const std::string base = std::string(root) == "/" ? std::string("/") : std::string(root) + "/";
    std::free(root);
    do
        fd = ::openat(dir, relative.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string(target, static_cast<size_t>(length)).compare(0, base.size(), base) != 0)
    {
        ::close(static_cast<int>(fd));
        // Set after close(), which may change errno itself.
        errno = EXDEV;
        return -1;
    }
    return static_cast<int>(fd);
}

std::string realFolderOf(const std::string& path)
{
    char* real = ::realpath(folderOf(path).c_str(), nullptr);
    if (!real)
        return std::string();
    std::string folder(real);
    std::free(real);
    return folder;
}

bool landsBeneath(const std::string& folder, const std::string& path, const std::string& target)
{
    const std::string landing = target != path ? target : inFolder(realFolderOf(path), nameOf(path));
    // An empty folder could not be resolved, so nothing lies beneath it. "/" is handled apart
    // because adding a slash would give "//", which no resolved path starts with.
    return !folder.empty() && (folder == "/" || landing.compare(0, folder.size() + 1, folder + "/") == 0);
}

} // namespace vexa::detail
