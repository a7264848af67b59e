// Writers' lock files: a live writer holds the lock of its own; whoever can take it knows that
// writer is gone.
#include "WriterLock.h"

#include "PosixFiles.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::detail {

int holdWriterLock(const std::string& path)
{
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        // Readable by all (it holds nothing): another user's recovery must be able to open it to
        // take its lock once this writer is gone.
        const int fd = openRetrying(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0444);
        if (fd < 0)
            return -1;
        // Without flock here (some network file systems) the file still marks the writer alive:
        // no recovery can take its lock either.
        struct stat info;
        if (flockRetrying(fd, LOCK_EX) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink > 0)
            return fd;
        // A recovery took the lock between the creation and our flock, and removed the file.
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

int takeLockOfGoneWriter(const std::string& lockFile)
{
    const int fd = openRetrying(lockFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace vexa::detail
