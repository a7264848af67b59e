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
#include <map>
#include <new>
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

// `name` in `folder`.
std::string inFolder(const std::string& folder, const std::string& name)
{
    return (folder == "/" ? "/" : folder + "/") + name;
}

// ".<name>.plexo-<token><suffix>" beside `path`.
std::string hiddenBeside(const std::string& path, const std::string& token, const char* suffix)
{
    return inFolder(folderOf(path), "." + nameOf(path).substr(0, kMaxNameKept) + kMarker + token + suffix);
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
    // A folder that cannot be read, or a file system without flock (some network ones), gives no
    // lock: the replacement still works, only two writers of one path are no longer serialised.
    explicit FolderLock(const std::string& folder) : m_fd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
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

// This machine, in the names of temporary files: on a folder shared between machines, a process
// number says nothing about another machine's processes.
const std::string& hostTag()
{
    static const std::string tag = [] {
        char host[256] = {};
        (void)::gethostname(host, sizeof host - 1);
        uint32_t hash = 2166136261u; // FNV-1a
        for (const char* c = host; *c; ++c)
            hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
        char text[16];
        std::snprintf(text, sizeof text, "%08x", hash);
        return std::string(text);
    }();
    return tag;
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
    char text[64];
    std::snprintf(text, sizeof text, "%ld-%s-%016llx", static_cast<long>(::getpid()), hostTag().c_str(),
                  static_cast<unsigned long long>(value));
    return text;
}

// A file a replacement made: ".<name>.plexo-<pid>-<host>-<random>-<role>.tmp|.old", where the
// role is "h" for the old main file moved aside, a number for the other files and "u<n>" for
// temporaries not bound yet.
struct Leftover
{
    std::string file;  // its own name
    std::string name;  // the name of the file it stands for
    std::string token; // <pid>-<host>-<random>
    std::string role;
    bool old = false;  // ".old": an old file kept aside, else a new one not moved in
};

bool parseLeftover(const std::string& file, Leftover& out)
{
    const size_t marker = file.rfind(kMarker);
    if (file.size() < 5 || file[0] != '.' || marker == std::string::npos || marker < 2)
        return false;
    const std::string extension = file.substr(file.size() - 4);
    if (extension != ".tmp" && extension != ".old")
        return false;
    const std::string rest = file.substr(marker + std::strlen(kMarker), file.size() - 4 - marker - std::strlen(kMarker));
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

// True when the token's writer ran on this machine and no longer runs.
bool writerIsGone(const std::string& token)
{
    const size_t dash = token.find('-');
    if (dash == std::string::npos || token.compare(dash + 1, hostTag().size(), hostTag()) != 0)
        return false;
    char* end = nullptr;
    const long pid = std::strtol(token.c_str(), &end, 10);
    if (end == token.c_str() || pid <= 0 || pid == static_cast<long>(::getpid()))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void recoverLeftoversNow(const std::string& folder);

// When each folder was last looked through for leftovers (its modification time then, or after
// this process's own last commit there).
struct FolderScans
{
    std::mutex mutex;
    std::map<std::string, timespec> seen;

    static FolderScans& instance()
    {
        static FolderScans* scans = new FolderScans; // used by threads until the process ends
        return *scans;
    }
    static bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

    void remember(const std::string& folder)
    {
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        seen[folder] = info.st_mtim;
    }
    // The first write of the process into a folder looks for leftovers; later ones do again only
    // where the main file is missing (a writer may have died during its renames) and someone else
    // changed the folder since, so that writing many new files into one folder stays cheap.
    bool needsScan(const std::string& folder, const std::string& mainTarget)
    {
        struct stat info, main;
        if (::stat(folder.c_str(), &info) != 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        auto found = seen.find(folder);
        if (found == seen.end())
            return true;
        return ::lstat(mainTarget.c_str(), &main) != 0 && !sameTime(found->second, info.st_mtim);
    }
};

// Cleans up after replacements whose process died on this machine. One that died during its
// renames (its old main file is aside and no main file is in place) is rolled back first: the
// old files return to their names, so the old image reads again.
void recoverLeftovers(const std::string& folder, const std::string& mainTarget)
{
    FolderScans& scans = FolderScans::instance();
    if (!scans.needsScan(folder, mainTarget))
        return;
    recoverLeftoversNow(folder);
    scans.remember(folder);
}

void recoverLeftoversNow(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::map<std::string, std::vector<Leftover>> byToken;
    while (const dirent* entry = ::readdir(dir))
    {
        Leftover leftover;
        if (parseLeftover(entry->d_name, leftover) && writerIsGone(leftover.token))
            byToken[leftover.token].push_back(leftover);
    }
    ::closedir(dir);
    if (byToken.empty())
        return;
    const FolderLock folderLock(folder); // no live commit moves files meanwhile
    for (const auto& [token, files] : byToken)
    {
        (void)token;
        auto aside = std::find_if(files.begin(), files.end(), [](const Leftover& l) { return l.old && l.role == "h"; });
        struct stat info;
        const bool rollBack = aside != files.end() && aside->name.size() < kMaxNameKept &&
                              ::lstat(inFolder(folder, aside->name).c_str(), &info) != 0 && errno == ENOENT;
        if (rollBack)
        {
            for (const Leftover& l : files)
                if (l.old && l.role != "h" && l.name.size() < kMaxNameKept)
                    (void)::rename(inFolder(folder, l.file).c_str(), inFolder(folder, l.name).c_str());
            (void)::rename(inFolder(folder, aside->file).c_str(), inFolder(folder, aside->name).c_str());
        }
        for (const Leftover& l : files)
            (void)::unlink(inFolder(folder, l.file).c_str());
    }
}

// The file a path names in the end: a symbolic link is replaced where it points, as a write
// through it always did.
std::string targetOf(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string target(real);
    std::free(real);
    return target;
}

// Gives a new file the mode and owner of the file it replaces (a new file keeps 0666 less the
// umask, as open gives it). The owner changes only where the process may do that.
void takeOverMode(int fd, const std::string& finalPath)
{
    struct stat old;
    if (::stat(finalPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return;
    (void)::fchmod(fd, old.st_mode & 07777);
    struct stat now;
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
        (void)::fchown(fd, old.st_uid, old.st_gid);
}

int createTemporary(const std::string& path)
{
    return openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
}

// A copy of a small file under a new name: an old header put back is a new file, so that a
// reader who opened it before sees that it changed.
bool copyFile(const std::string& from, const std::string& to)
{
    const int in = openRetrying(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const FileDescriptor inHolder(in);
    const int out = createTemporary(to);
    if (out < 0)
        return false;
    const FileDescriptor outHolder(out);
    takeOverMode(out, from);
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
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

} // namespace

struct FileReplacement::Staged
{
    std::string finalPath;     // as asked for
    std::string targetPath;    // where it lands (a link's target)
    std::string temporaryPath; // beside the target
    std::weak_ptr<FileStream> stream; // flushed before the commit while it lives
};

std::shared_ptr<FileReplacement> FileReplacement::create(const std::string& mainPath, bool durable)
{
    if (mainPath.empty())
        throw InvalidArgument("FileReplacement: no path given");
    struct stat info;
    if (::stat(mainPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw Error("cannot write file '" + mainPath + "': " + systemError(EISDIR));
    return std::shared_ptr<FileReplacement>(new FileReplacement(mainPath, durable));
}

FileReplacement::FileReplacement(std::string mainPath, bool durable)
    : m_mainPath(std::move(mainPath)), m_mainTarget(targetOf(m_mainPath)), m_durable(durable), m_token(newToken())
{
    recoverLeftovers(folderOf(m_mainTarget), m_mainTarget);
    m_folder = openRetrying(folderOf(m_mainTarget).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

bool FileReplacement::inProgress(const std::string& mainPath)
{
    const std::string target = targetOf(mainPath);
    const std::string prefix = "." + nameOf(target).substr(0, kMaxNameKept) + kMarker;
    DIR* dir = ::opendir(folderOf(target).c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
    {
        Leftover leftover;
        const std::string file = entry->d_name;
        if (file.compare(0, prefix.size(), prefix) == 0 && parseLeftover(file, leftover) && leftover.old &&
            (leftover.role == "h" || leftover.role == "x"))
        {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void FileReplacement::removeTemporary(const std::string& path) const
{
    // Through the folder's descriptor when the file lies in it: the folder may have been moved.
    if (folderOf(path) == folderOf(m_mainTarget))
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
    staged->targetPath = finalPath == m_mainPath ? m_mainTarget : targetOf(finalPath);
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
    staged.temporaryPath = hiddenBeside(staged.targetPath, m_token + "-" + std::to_string(++m_made), ".tmp");
    const int fd = createTemporary(staged.temporaryPath);
    if (fd < 0)
    {
        const int error = errno;
        m_staged.erase(std::find_if(m_staged.begin(), m_staged.end(),
                                    [&](const auto& s) { return s->finalPath == finalPath; }));
        throw Error("cannot open file '" + finalPath + "' for writing: " + systemError(error));
    }
    auto holder = std::make_shared<FileDescriptor>(fd);
    takeOverMode(fd, staged.targetPath);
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
    const std::string path = hiddenBeside(m_mainTarget, m_token + "-u" + std::to_string(++m_made), ".tmp");
    const int fd = createTemporary(path);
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
    if (folderOf(temporaryPath) != folderOf(targetOf(finalPath)))
        throw InvalidArgument("'" + finalPath + "' lies in another folder than '" + m_mainPath +
                              "': a temporary file can only replace a file beside it");
    m_unbound.erase(found);
    Staged& staged = stagedFile(finalPath);
    staged.temporaryPath = temporaryPath;
    const int fd = openRetrying(temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        takeOverMode(fd, staged.targetPath);
        ::close(fd);
    }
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
    std::vector<std::string> folders{folderOf(m_mainTarget)};
    try
    {
        // A folder moved or removed during the write: the files would land nowhere the caller
        // looks, so that is an error rather than a silent success.
        struct stat opened, named;
        if (::fstat(m_folder, &opened) != 0 || ::stat(folders.front().c_str(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            throw Error("cannot replace '" + m_mainPath + "': its folder was moved or removed during the write");
        for (const auto& staged : m_staged)
        {
            if (auto stream = staged->stream.lock())
                stream->flush();
            if (m_durable)
                syncPath(staged->temporaryPath, false);
            const std::string folder = folderOf(staged->targetPath);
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
    // The old main file aside: role "h" while every old file it names can be put back, "x" once
    // one cannot (no second name could be made for it), so that no one puts it back over new data.
    std::string aside = hiddenBeside(m_mainTarget, m_token + "-h", ".old");
    struct Moved
    {
        std::string targetPath;
        std::string kept;  // the old file's second name; empty when it had none
        bool existed;      // false: there was no old file, undoing removes the new one
    };
    std::vector<Moved> moved;
    std::vector<std::string> oldFiles;
    bool hadMain = false;
    {
        FolderLock folderLock(folders.front());
        // Puts back what was moved when a rename fails. The old main file returns (as a new copy,
        // so that readers who opened it notice) only when every file it names is its old self.
        auto rollBack = [&](int error, std::string what) {
            bool whole = true;
            for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            {
                if (!it->existed)
                    whole = ::unlink(it->targetPath.c_str()) == 0 && whole;
                else if (it->kept.empty() || ::rename(it->kept.c_str(), it->targetPath.c_str()) != 0)
                    whole = false;
            }
            bool restored = !hadMain;
            if (hadMain && whole)
            {
                const std::string copy = hiddenBeside(m_mainTarget, m_token + "-r", ".tmp");
                restored = copyFile(aside, copy) && ::rename(copy.c_str(), m_mainTarget.c_str()) == 0;
                if (!restored)
                    restored = ::rename(aside.c_str(), m_mainTarget.c_str()) == 0;
                else
                    (void)::unlink(aside.c_str());
            }
            for (const auto& staged : m_staged)
                removeTemporary(staged->temporaryPath);
            m_staged.clear();
            throw Error("cannot replace '" + what + "': " + systemError(error) +
                        (restored ? std::string("; the previous files are back in place")
                                  : "; '" + m_mainPath + "' is left without its old content (kept aside as '" + aside +
                                        "', put back by the next write in that folder)"));
        };
        hadMain = ::rename(m_mainTarget.c_str(), aside.c_str()) == 0;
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
            std::string kept = hiddenBeside(staged.targetPath, m_token + "-" + std::to_string(i), ".old");
            // A second name keeps the old file's blocks out of the rename: they are freed later,
            // off the caller's path, and the rename can be undone.
            bool existed = true;
            if (::link(staged.targetPath.c_str(), kept.c_str()) != 0)
            {
                existed = errno != ENOENT;
                kept.clear();
                const std::string unsafe = hiddenBeside(m_mainTarget, m_token + "-x", ".old");
                if (existed && hadMain && aside != unsafe && ::rename(aside.c_str(), unsafe.c_str()) == 0)
                    aside = unsafe;
            }
            if (::rename(staged.temporaryPath.c_str(), staged.targetPath.c_str()) != 0)
            {
                const int error = errno;
                if (!kept.empty())
                    (void)::unlink(kept.c_str());
                rollBack(error, staged.finalPath);
            }
            moved.push_back(Moved{staged.targetPath, kept, existed});
        }
        if (::rename(main.temporaryPath.c_str(), m_mainTarget.c_str()) != 0)
            rollBack(errno, m_mainPath);
        m_committed = true;
        if (hadMain)
            oldFiles.push_back(aside);
        for (const Moved& m : moved)
            if (!m.kept.empty())
                oldFiles.push_back(m.kept);
        for (const std::string& path : m_unbound)
            removeTemporary(path);
        m_unbound.clear();
        m_staged.clear();
    }
    lock.unlock();
    FolderScans::instance().remember(folders.front());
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
    if (m_durable)
    {
        try
        {
            for (const std::string& folder : folders)
                syncPath(folder, true);
        }
        catch (const Error& e)
        {
            throw Error("'" + m_mainPath + "' was replaced, but not made durable: " + e.message());
        }
    }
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
