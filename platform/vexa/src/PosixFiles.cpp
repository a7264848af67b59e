// Retried system calls, paths taken apart, and the modes and owners of new files.
#include "PosixFiles.h"

#include "DataAccessImpl.h"

#include "vexa/Error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::detail {

namespace {

// The process's umask, read without changing it (umask(2) would change it for a moment under the
// feet of other threads); 022 where /proc does not tell.
mode_t currentUmask()
{
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re"))
    {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "Umask:", 6) == 0)
            {
                // `strtoul` skips the tab after the colon and reads octal digits: "Umask:\t0027"
                // gives 027. The mask keeps the nine permission bits only.
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
                break;
            }
        std::fclose(status);
    }
    return mask;
}

} // namespace

std::string systemError(int error)
{
    return std::strerror(error);
}

// `errno` still holds the last attempt's error on return, which callers put in their messages.
// `mode` matters only when `flags` create a file.
int openRetrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Only EINTR is retried, so with LOCK_NB a lock held elsewhere is reported at once, with
// EWOULDBLOCK in `errno`.
int flockRetrying(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

void syncPath(const std::string& path, bool folder)
{
    // fsync works on a read-only descriptor, and a folder can be opened no other way. O_DIRECTORY
    // makes the call fail when `path` is not a folder.
    const int fd = openRetrying(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        throw Error("cannot sync '" + path + "' to disk: " + systemError(errno));
    const FileDescriptor holder(fd);
    if (::fsync(fd) != 0)
        throw Error("cannot sync '" + path + "' to disk: " + systemError(errno));
}

// `pwrite` leaves the descriptor's own position alone, so several threads can write through one
// `fd`, as the pieces of `copyThroughMapping` do. A short write resumes where it stopped: of 10
// bytes at offset 100, 4 written leave 6 for offset 104.
void writeAt(int fd, const std::string& path, uint64_t offset, size_t size, const uint8_t* in)
{
    size_t done = 0;
    while (done < size)
    {
        const uint64_t at = offset + done;
        // Checked before the cast below, which would turn a larger offset negative.
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(EFBIG));
        // The result comes back as `ssize_t`, so one call asks for no more than that type can
        // count.
        const size_t chunk = std::min<size_t>(size - done, std::numeric_limits<ssize_t>::max());
        const ssize_t put = ::pwrite(fd, in + done, chunk, static_cast<off_t>(at));
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(errno));
        }
        // Zero bytes written sets no `errno` and would repeat forever, so it is reported as a full
        // disk.
        if (put == 0)
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(ENOSPC));
        done += static_cast<size_t>(put);
    }
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder path.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inFolder(const std::string& folder, const std::string& name)
{
    return (folder == "/" ? "/" : folder + "/") + name;
}

namespace {

// fs.protected_symlinks: on unless /proc says it is off (Debian's default is on).
bool symlinksProtected()
{
    bool on = true;
    if (FILE* setting = std::fopen("/proc/sys/fs/protected_symlinks", "re"))
    {
        // An empty file reads as EOF, which is not '0', and so counts as on.
        on = std::fgetc(setting) != '0';
        std::fclose(setting);
    }
    return on;
}

// The kernel's rule for following the link `link` (lstat `info`) in `folder`: in a sticky folder
// that others may write, only the link's owner, or a link owned by the folder's owner, is followed.
bool mayFollow(const std::string& folder, const struct stat& info)
{
    struct stat parent;
    if (::stat(folder.c_str(), &parent) != 0)
        return true;
    const bool shared = (parent.st_mode & S_ISVTX) && (parent.st_mode & S_IWOTH);
    // The /proc setting is read last, only when the owners alone would refuse. In a root-owned
    // folder of mode 1777, a process of user 1000 follows links of users 0 and 1000; one of user
    // 1001 only where the protection is off.
    return !shared || info.st_uid == ::geteuid() || info.st_uid == parent.st_uid || !symlinksProtected();
}

} // namespace

std::string targetOf(const std::string& path)
{
    struct stat info;
    // Only the last component is tested here: a missing file, or a plain one reached through
    // linked folders, keeps its path as given. An empty path fails lstat too, so `path.front()`
    // below has a character to read.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    // Resolved here component by component, like realpath, but holding every link it follows to
    // the kernel's rule for links in shared folders, as an open() through the path would.
    std::vector<std::string> pending; // components still to walk, the next one last
    // Appends the components in reverse, so that `back()` is the next to walk: "a/b/c" is stored
    // as c, b, a. Empty ones, from leading or doubled slashes, are dropped.
    const auto push = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        for (size_t begin = 0; begin <= text.size();)
        {
            const size_t slash = std::min(text.find('/', begin), text.size());
            if (slash > begin)
                parts.push_back(text.substr(begin, slash - begin));
            begin = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    // The part walked so far, free of links. Root is held as the empty string, so that adding "/"
    // and a name never doubles the slash.
    std::string resolved;
    if (path.front() != '/')
    {
        char* here = ::getcwd(nullptr, 0);
        if (!here)
            return path;
        resolved = here;
        std::free(here);
    }
    push(path);
    for (int hops = 0; !pending.empty();)
    {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..")
        {
            // Cutting the text is right only because `resolved` holds no links: its textual parent
            // is its real one.
            resolved = folderOf(resolved.empty() ? "/" : resolved);
            if (resolved == "/")
                resolved.clear();
            continue;
        }
        const std::string next = resolved + "/" + part;
        if (::lstat(next.c_str(), &info) != 0)
            return path; // a dangling link is replaced itself
        if (!S_ISLNK(info.st_mode))
        {
            resolved = next;
            continue;
        }
        // Bounds the walk when links form a loop; 40 is also Linux's own limit.
        if (++hops > 40)
            return path;
        if (!mayFollow(resolved.empty() ? "/" : resolved, info))
            throw Error("cannot write file '" + path + "': it leads through the symbolic link '" + next +
                        "', which another user owns in a shared folder (" + systemError(EACCES) + ")");
        // One byte more than the link's length, so that a full buffer shows the link grew since
        // lstat and may be cut short.
        std::string link(static_cast<size_t>(info.st_size) + 1, '\0');
        const ssize_t size = ::readlink(next.c_str(), link.data(), link.size());
        if (size <= 0 || static_cast<size_t>(size) >= link.size())
            return path;
        link.resize(static_cast<size_t>(size));
        // A relative target continues from the folder holding the link, since `next` was not
        // stored in `resolved`: in "/data", a link to "v2/img" goes on to "/data/v2".
        if (link.front() == '/')
            resolved.clear();
        push(link);
    }
    return resolved.empty() ? "/" : resolved;
}

mode_t finalMode(const std::string& path)
{
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    // With umask 022 this is 0644.
    return 0666 & ~currentUmask();
}

void takeOverOwner(int fd, const std::string& finalPath)
{
    struct stat old, now;
    if (::stat(finalPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || ::fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid)
        (void)::fchown(fd, old.st_uid, old.st_gid);
}

int createTemporary(const std::string& path, mode_t mode, const std::string& ownerOf)
{
    // O_EXCL refuses a name that already exists, even as a dangling link, so the file is surely
    // new.
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode & 0700);
    if (fd < 0)
        return -1;
    // The owner changes before the mode widens: with 0640, the group bits would otherwise first
    // admit the process's own group. `fchmod` is not subject to the umask, so `mode` is applied in
    // full.
    takeOverOwner(fd, ownerOf);
    (void)::fchmod(fd, mode);
    return fd;
}

bool copyFile(const std::string& from, const std::string& to)
{
    const int in = openRetrying(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const FileDescriptor inHolder(in);
    const int out = createTemporary(to, finalMode(from), from);
    // Nothing is unlinked here: `to` may be a file that existed before.
    if (out < 0)
        return false;
    const FileDescriptor outHolder(out);
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error leaves the loop for the unlink at the end, so no partial copy stays under
        // the new name; only end of file returns true.
        if (got < 0)
            break;
        if (got == 0)
            return true;
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
            {
                (void)::unlink(to.c_str());
                return false;
            }
            done += put;
        }
    }
    (void)::unlink(to.c_str());
    return false;
}

} // namespace vexa::detail
