#pragma once
// Private to libvexa: the lock that serialises the replacements in one folder.
#include <cstdint>
#include <string>

namespace vexa::detail {

// How long a write waits for the lock of its folder: PLEXO_LOCK_TIMEOUT seconds, 30 by default.
uint64_t lockTimeoutSeconds();

// Holds the folder's flock while a replacement moves its files, so that two writers of one
// path commit one after the other. It waits a bounded time: a writer stopped in a debugger, or
// hung on a dead network share, must not hold every other writer of the folder for good.
class FolderLock
{
public:
    // A folder that cannot be read, or a file system without flock (some network ones), gives no
    // lock: the replacement still works, only two writers of one path are no longer serialised.
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True when another writer kept the lock for the whole time allowed.
    bool timedOut() const { return m_timedOut; }

private:
    int m_fd = -1;
    bool m_timedOut = false;
};

} // namespace vexa::detail
