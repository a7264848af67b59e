// Freeing old files off the caller's path: their names go at once, large ones are closed later.
#include "Remover.h"

#include "PosixFiles.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::detail {

namespace {

constexpr uint64_t kRemoveLaterBytes = uint64_t{64} << 20;

// Freeing a large file's blocks takes the kernel up to a second per GiB. The names of old files
// go at once; a large one is held open meanwhile, and its last descriptor is closed, which frees
// the blocks, on a thread of its own. The process waits for that at exit (a bounded time).
struct Remover
{
    std::mutex mutex;
    std::condition_variable idle;
    size_t pending = 0;

    static Remover& instance()
    {
        static Remover* remover = [] {
            auto* r = new Remover; // never destroyed: threads may still report after static teardown
            std::atexit([] { Remover::instance().waitIdle(std::chrono::seconds(30)); });
            // A child has none of the parent's threads, and its copy of the lock may be held by
            // one of them: it starts afresh.
            pthread_atfork(nullptr, nullptr, [] {
                Remover& self = Remover::instance();
                new (&self.mutex) std::mutex;
                new (&self.idle) std::condition_variable;
                self.pending = 0;
            });
            return r;
        }();
        return *remover;
    }

    void closeLater(std::vector<int> descriptors)
    {
        if (descriptors.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pending;
        }
        auto work = [this, descriptors] {
            for (const int fd : descriptors)
                (void)::close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            if (--pending == 0)
                idle.notify_all();
        };
        try
        {
            std::thread(work).detach();
        }
        catch (...)
        {
            work(); // no thread to be had: free them here
        }
    }

    void waitIdle(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait_for(lock, limit, [this] { return pending == 0; });
    }
};

} // namespace

std::vector<int> unlinkKeepingLarge(const std::vector<std::string>& oldFiles)
{
    std::vector<int> large;
    for (const std::string& path : oldFiles)
    {
        const int fd = openRetrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        (void)::unlink(path.c_str());
        struct stat info;
        if (fd >= 0 && ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kRemoveLaterBytes)
            large.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
    }
    return large;
}

void closeLater(std::vector<int> descriptors)
{
    Remover::instance().closeLater(std::move(descriptors));
}

} // namespace vexa::detail
