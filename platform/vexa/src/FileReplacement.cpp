// FileReplacement: files written aside and moved into place together; ReplacingWriter.
#include "vexa/FileReplacement.h"

#include "DataAccessImpl.h"

#include "vexa/Error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

constexpr const char* kMarker = ".plexo-";
constexpr size_t kMaxNameKept = 160; // of the final name inside a temporary one (NAME_MAX is 255)
constexpr uint64_t kRemoveLaterBytes = uint64_t{64} << 20;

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

// ".<name>.plexo-<token><suffix>" beside `path`.
std::string hiddenBeside(const std::string& path, const std::string& token, const char* suffix)
{
    const std::string folder = folderOf(path);
    const std::string name = nameOf(path).substr(0, kMaxNameKept);
    return (folder == "/" ? "/" : folder + "/") + "." + name + kMarker + token + suffix;
}

std::string systemError(int error)
{
    return std::strerror(error);
}

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void syncPath(const std::string& path, bool folder)
{
    const int fd = openRetrying(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        throw Error("cannot sync '" + path + "' to disk: " + systemError(errno));
    const FileDescriptor holder(fd);
    if (::fsync(fd) != 0)
        throw Error("cannot sync '" + path + "' to disk: " + systemError(errno));
}

// Holds the folder's flock while a replacement moves its files, so that two writers of one
// path commit one after the other.
class FolderLock
{
public:
    explicit FolderLock(const std::string& folder) : m_fd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd < 0)
            throw Error("cannot open the folder '" + folder + "' to replace files in it: " + systemError(errno));
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~FolderLock() { ::close(m_fd); } // closing releases the lock
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

// ---- removal of old files off the caller's path ----

// Freeing a large file's blocks takes the kernel up to a second per GiB, so old files are
// unlinked on a thread of their own. The process waits for them at exit (a bounded time), and
// a leftover is removed by the next replacement in its folder.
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
            pthread_atfork(nullptr, nullptr, [] { Remover::instance().pending = 0; });
            return r;
        }();
        return *remover;
    }

    void remove(std::vector<std::string> paths)
    {
        if (paths.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pending;
        }
        auto work = [this, paths] {
            for (const std::string& path : paths)
                (void)::unlink(path.c_str());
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
            work(); // no thread to be had: remove them here
        }
    }

    void waitIdle(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait_for(lock, limit, [this] { return pending == 0; });
    }
};

bool processIsGone(const std::string& pidText)
{
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (end == pidText.c_str() || pid <= 0 || pid == static_cast<long>(::getpid()))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes, once per folder and process, what replacements of processes that no longer run left
// behind: ".<name>.plexo-<pid>-<random>.tmp" and ".old".
void removeLeftovers(const std::string& folder)
{
    static std::mutex mutex;
    static std::set<std::string> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done.insert(folder).second)
            return;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        const size_t marker = name.rfind(kMarker);
        if (name.empty() || name[0] != '.' || marker == std::string::npos || name.size() < 4)
            continue;
        const std::string tail = name.substr(name.size() - 4);
        if (tail != ".tmp" && tail != ".old")
            continue;
        const std::string token = name.substr(marker + std::strlen(kMarker));
        if (processIsGone(token.substr(0, token.find('-'))))
            gone.push_back((folder == "/" ? "/" : folder + "/") + name);
    }
    ::closedir(dir);
    for (const std::string& path : gone)
        (void)::unlink(path.c_str());
}

std::string newToken()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32};
    uint64_t value;
    {
        std::lock_guard<std::mutex> lock(mutex);
        value = generator();
    }
    char text[48];
    std::snprintf(text, sizeof text, "%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(value));
    return text;
}

} // namespace

struct FileReplacement::Staged
{
    std::string finalPath;
    std::string temporaryPath;
    std::weak_ptr<FileStream> stream; // flushed before the commit while it lives
};

std::shared_ptr<FileReplacement> FileReplacement::create(const std::string& mainPath, bool durable)
{
    if (mainPath.empty())
        throw InvalidArgument("FileReplacement: no path given");
    struct stat info;
    if (::stat(mainPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw Error("cannot write file '" + mainPath + "': " + systemError(EISDIR));
    removeLeftovers(folderOf(mainPath));
    return std::shared_ptr<FileReplacement>(new FileReplacement(mainPath, durable));
}

FileReplacement::FileReplacement(std::string mainPath, bool durable)
    : m_mainPath(std::move(mainPath)), m_durable(durable), m_token(newToken()),
      m_folder(openRetrying(folderOf(m_mainPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (m_folder < 0)
        throw Error("cannot write file '" + m_mainPath + "': its folder cannot be opened: " + systemError(errno));
}

FileReplacement::~FileReplacement()
{
    try
    {
        if (!m_committed)
            discard();
    }
    catch (...)
    {
        // A destructor cannot report; the leftovers carry the marker and are removed later.
    }
    ::close(m_folder);
}

void FileReplacement::removeTemporary(const std::string& path) const
{
    // Through the folder's descriptor when the file lies in it: the folder may have been moved.
    if (folderOf(path) == folderOf(m_mainPath))
        (void)::unlinkat(m_folder, nameOf(path).c_str(), 0);
    else
        (void)::unlink(path.c_str());
}

FileReplacement::Staged& FileReplacement::stagedFile(const std::string& finalPath)
{
    for (auto& staged : m_staged)
        if (staged->finalPath == finalPath)
        {
            // Written again: the earlier content goes.
            removeTemporary(staged->temporaryPath);
            return *staged;
        }
    auto staged = std::make_shared<Staged>();
    staged->finalPath = finalPath;
    if (finalPath == m_mainPath)
        m_staged.insert(m_staged.begin(), staged);
    else
        m_staged.push_back(staged);
    return *staged;
}

std::shared_ptr<StreamAccess> FileReplacement::stage(const std::string& finalPath, bool randomAccess,
                                                     std::shared_ptr<RandomAccess>* random)
{
    if (m_committed)
        throw Error("cannot write '" + finalPath + "': the replacement of '" + m_mainPath + "' is already committed");
    struct stat info;
    if (::stat(finalPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw Error("cannot open file '" + finalPath + "' for writing: " + systemError(EISDIR));
    std::lock_guard<std::mutex> lock(m_mutex);
    Staged& staged = stagedFile(finalPath);
    staged.temporaryPath = hiddenBeside(finalPath, m_token + "-" + std::to_string(m_staged.size()), ".tmp");
    const int fd = openRetrying(staged.temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
    {
        const int error = errno;
        m_staged.erase(std::find_if(m_staged.begin(), m_staged.end(),
                                    [&](const auto& s) { return s->finalPath == finalPath; }));
        throw Error("cannot open file '" + finalPath + "' for writing: " + systemError(error));
    }
    auto holder = std::make_shared<FileDescriptor>(fd);
    if (randomAccess)
    {
        *random = std::make_shared<FileRandomAccess>(holder, finalPath, RandomAccessCapability::WRITE, shared_from_this());
        return nullptr;
    }
    auto stream = std::make_shared<FileStream>(
        holder, finalPath, StreamAccessCapabilitySet{StreamAccessCapability::WRITE, StreamAccessCapability::SEEK},
        shared_from_this());
    staged.stream = stream;
    return stream;
}

std::shared_ptr<StreamAccess> FileReplacement::mainStream()
{
    return stage(m_mainPath, false, nullptr);
}

std::shared_ptr<StreamAccess> FileReplacement::openStream(const std::string& path, StreamAccessCapabilitySet capabilities)
{
    if (capabilities.has(StreamAccessCapability::WRITE) && !capabilities.has(StreamAccessCapability::READ))
        return stage(path, false, nullptr);
    const std::string staged = stagedPath(path);
    return FileStorage::instance()->openStream(staged.empty() ? path : staged, capabilities);
}

std::shared_ptr<RandomAccess> FileReplacement::openRandomAccess(const std::string& path,
                                                                RandomAccessCapabilitySet capabilities)
{
    if (capabilities.has(RandomAccessCapability::WRITE) && !capabilities.has(RandomAccessCapability::READ))
    {
        std::shared_ptr<RandomAccess> random;
        stage(path, true, &random);
        return random;
    }
    const std::string staged = stagedPath(path);
    return FileStorage::instance()->openRandomAccess(staged.empty() ? path : staged, capabilities);
}

bool FileReplacement::exists(const std::string& path) const
{
    return !stagedPath(path).empty() || FileStorage::instance()->exists(path);
}

std::string FileReplacement::temporary()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path =
        hiddenBeside(m_mainPath, m_token + "-u" + std::to_string(m_unbound.size()), ".tmp");
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        throw Error("cannot create a temporary file beside '" + m_mainPath + "': " + systemError(errno));
    ::close(fd);
    m_unbound.push_back(path);
    return path;
}

void FileReplacement::bind(const std::string& temporaryPath, const std::string& finalPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = std::find(m_unbound.begin(), m_unbound.end(), temporaryPath);
    if (found == m_unbound.end())
        throw InvalidArgument("'" + temporaryPath + "' is not a temporary file of the replacement of '" + m_mainPath + "'");
    if (folderOf(temporaryPath) != folderOf(finalPath))
        throw InvalidArgument("'" + finalPath + "' lies in another folder than '" + m_mainPath +
                              "': a temporary file can only replace a file beside it");
    m_unbound.erase(found);
    Staged& staged = stagedFile(finalPath);
    staged.temporaryPath = temporaryPath;
}

std::string FileReplacement::stagedPath(const std::string& finalPath) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& staged : m_staged)
        if (staged->finalPath == finalPath)
            return staged->temporaryPath;
    return std::string();
}

void FileReplacement::discard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& staged : m_staged)
        removeTemporary(staged->temporaryPath);
    for (const std::string& path : m_unbound)
        removeTemporary(path);
    m_staged.clear();
    m_unbound.clear();
}

void FileReplacement::commit()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_committed)
        return;
    if (m_staged.empty() || m_staged.front()->finalPath != m_mainPath)
    {
        lock.unlock();
        discard();
        return;
    }
    std::vector<std::string> folders{folderOf(m_mainPath)};
    try
    {
        // A folder moved or removed during the write: the files would land nowhere the caller
        // looks, so that is an error rather than a silent success.
        struct stat open, named;
        if (::fstat(m_folder, &open) != 0 || ::stat(folders.front().c_str(), &named) != 0 ||
            open.st_dev != named.st_dev || open.st_ino != named.st_ino)
            throw Error("cannot replace '" + m_mainPath + "': its folder was moved or removed during the write");
        for (const auto& staged : m_staged)
        {
            if (auto stream = staged->stream.lock())
                stream->flush();
            if (m_durable)
                syncPath(staged->temporaryPath, false);
            const std::string folder = folderOf(staged->finalPath);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
    }
    catch (...)
    {
        lock.unlock();
        discard();
        throw;
    }

    const Staged& main = *m_staged.front();
    const std::string aside = hiddenBeside(m_mainPath, m_token + "-h", ".old");
    struct Moved
    {
        std::string finalPath;
        std::string kept; // the old file's second name, empty when there was none or no link
    };
    std::vector<Moved> moved;
    std::vector<std::string> oldFiles;
    {
        FolderLock folderLock(folders.front());
        // Puts back what was moved when a rename fails; the old main file returns only when every
        // companion it names is its old self again.
        auto rollBack = [&](int error, std::string what) {
            bool whole = true;
            for (auto it = moved.rbegin(); it != moved.rend(); ++it)
                if (it->kept.empty() || ::rename(it->kept.c_str(), it->finalPath.c_str()) != 0)
                    whole = false;
            bool restored = false;
            if (whole)
                restored = ::rename(aside.c_str(), m_mainPath.c_str()) == 0;
            for (const auto& staged : m_staged)
                removeTemporary(staged->temporaryPath);
            m_staged.clear();
            throw Error("cannot replace '" + what + "': " + systemError(error) +
                        (restored ? std::string("; the previous files are back in place")
                                  : "; '" + m_mainPath + "' is left without its old content (kept aside as '" + aside + "')"));
        };
        const bool hadMain = ::rename(m_mainPath.c_str(), aside.c_str()) == 0;
        if (!hadMain && errno != ENOENT)
        {
            const int error = errno;
            lock.unlock();
            discard();
            throw Error("cannot replace '" + m_mainPath + "': " + systemError(error));
        }
        for (size_t i = 1; i < m_staged.size(); ++i)
        {
            const Staged& staged = *m_staged[i];
            std::string kept = hiddenBeside(staged.finalPath, m_token + "-" + std::to_string(i), ".old");
            // A second name keeps the old file's blocks out of the rename: they are freed later,
            // off the caller's path, and the rename can be undone.
            if (::link(staged.finalPath.c_str(), kept.c_str()) != 0)
                kept.clear();
            if (::rename(staged.temporaryPath.c_str(), staged.finalPath.c_str()) != 0)
            {
                const int error = errno;
                if (!kept.empty())
                    (void)::unlink(kept.c_str());
                rollBack(error, staged.finalPath);
            }
            moved.push_back(Moved{staged.finalPath, kept});
        }
        if (::rename(main.temporaryPath.c_str(), m_mainPath.c_str()) != 0)
            rollBack(errno, m_mainPath);
        if (m_durable)
            for (const std::string& folder : folders)
                syncPath(folder, true);
        if (hadMain)
            oldFiles.push_back(aside);
        for (const Moved& m : moved)
            if (!m.kept.empty())
                oldFiles.push_back(m.kept);
    }
    m_committed = true;
    m_staged.clear();
    lock.unlock();
    // Small old files go at once; only large ones, whose blocks take a while to free, are left
    // to the remover thread for a moment.
    std::vector<std::string> large;
    for (const std::string& path : oldFiles)
    {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) >= kRemoveLaterBytes)
            large.push_back(path);
        else
            (void)::unlink(path.c_str());
    }
    Remover::instance().remove(std::move(large));
}

// ---------------------------------------------------------------------------------------------
// ReplacingWriter

ReplacingWriter::ReplacingWriter(std::shared_ptr<Writer> inner, std::shared_ptr<FileReplacement> replacement)
    : m_inner(std::move(inner)), m_replacement(std::move(replacement))
{
    if (!m_inner || !m_replacement)
        throw InvalidArgument("ReplacingWriter needs a writer and a replacement");
}

ReplacingWriter::~ReplacingWriter()
{
    try
    {
        if (!m_replacement->committed())
            m_replacement->discard();
    }
    catch (...)
    {
    }
}

template <typename Step>
void ReplacingWriter::guarded(Step&& step)
{
    try
    {
        step();
    }
    catch (...)
    {
        m_replacement->discard();
        throw;
    }
}

void ReplacingWriter::writeAll()
{
    guarded([this] {
        m_inner->writeAll();
        m_replacement->commit();
    });
}

void ReplacingWriter::writeInit()
{
    guarded([this] { m_inner->writeInit(); });
}

void ReplacingWriter::writeData()
{
    guarded([this] { m_inner->writeData(); });
}

void ReplacingWriter::writeFinish()
{
    guarded([this] {
        m_inner->writeFinish();
        m_replacement->commit();
    });
}

std::string ReplacingWriter::name() const
{
    return m_inner->name();
}

std::string ReplacingWriter::version() const
{
    return m_inner->version();
}

void ReplacingWriter::setOption(const std::string& key, std::shared_ptr<VariantDataValue> value)
{
    m_inner->setOption(key, std::move(value));
}

} // namespace vexa
