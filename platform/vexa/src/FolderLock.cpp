// The folder lock: flock on the folder, waited for a bounded time.
#include "FolderLock.h"

#include "PosixFiles.h"

#include "vexa/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vexa::detail {

uint64_t lockTimeoutSeconds()
{
    return std::min<uint64_t>(environmentCount("PLEXO_LOCK_TIMEOUT", 30), uint64_t{365} * 24 * 3600);
}

FolderLock::FolderLock(const std::string& folder)
{
    // The setting first: it may refuse, and nothing is open yet then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lockTimeoutSeconds());
    m_fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto pause = std::chrono::milliseconds(1);
    while (m_fd >= 0 && flockRetrying(m_fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
            return; // no flock on this file system
        if (std::chrono::steady_clock::now() >= deadline)
        {
            m_timedOut = true;
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
    }
}

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing releases the lock
}

} // namespace vexa::detail
