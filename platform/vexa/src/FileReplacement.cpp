// FileReplacement: files written aside and moved into place together; ReplacingWriter.
#include "vexa/FileReplacement.h"

#include "DataAccessImpl.h"

#include "vexa/Error.h"
#include "vexa/Text.h"

#include <algorithm>
#include <cctype>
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

constexpr const char* kMarker = ".plexo-";
constexpr size_t kMaxNameKept = 160; // of the final name inside a temporary one (NAME_MAX is 255)
constexpr uint64_t kRemoveLaterBytes = uint64_t{64} << 20;
constexpr const char* kLockRole = "lock"; // the role of a writer's lock file (see markAlive)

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

int flockRetrying(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// How long a write waits for the lock of its folder: PLEXO_LOCK_TIMEOUT seconds, 30 by default.
uint64_t lockTimeoutSeconds()
{
    return std::min<uint64_t>(environmentCount("PLEXO_LOCK_TIMEOUT", 30), uint64_t{365} * 24 * 3600);
}

// Holds the folder's flock while a replacement moves its files, so that two writers of one
// path commit one after the other. It waits a bounded time: a writer stopped in a debugger, or
// hung on a dead network share, must not hold every other writer of the folder for good.
class FolderLock
{
public:
    // A folder that cannot be read, or a file system without flock (some network ones), gives no
    // lock: the replacement still works, only two writers of one path are no longer serialised.
    explicit FolderLock(const std::string& folder)
        : m_fd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lockTimeoutSeconds());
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
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True when another writer kept the lock for the whole time allowed.
    bool timedOut() const { return m_timedOut; }

private:
    int m_fd;
    bool m_timedOut = false;
};

// ---- freeing old files off the caller's path ----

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

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool missing(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The lock of a writer's lock file, taken: its writer is gone, as a live one holds it until its
// files are settled. A process number would not tell (it is reused, and means nothing on another
// machine sharing the folder). -1 while the lock is held, or where it cannot be taken at all.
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

// Cleans up after replacements whose writer is gone. One that died during its renames (its old
// main file is aside and no main file is in place) is rolled back, or finished where it cannot be.
void recoverLeftovers(const std::string& folder, const std::string& mainTarget)
{
    FolderScans& scans = FolderScans::instance();
    if (!scans.needsScan(folder, mainTarget))
        return;
    recoverLeftoversNow(folder);
    scans.remember(folder);
}

// Puts back the old files of a writer that died during its renames with its old main file aside
// as "h": every old file it replaced has a second name, so the old image comes back whole.
void rollBackRenames(const std::string& folder, const std::vector<Leftover>& files, const Leftover& aside)
{
    for (const Leftover& l : files)
        if (l.old && isNumber(l.role) && l.name.size() < kMaxNameKept)
            (void)::rename(inFolder(folder, l.file).c_str(), inFolder(folder, l.name).c_str());
    (void)::rename(inFolder(folder, aside.file).c_str(), inFolder(folder, aside.name).c_str());
}

// Completes the renames of a writer that died with its old main file aside as "x": an old file it
// replaced had no second name, so the old image cannot come back whole. Its new files were all
// whole before its first rename. Nothing moves unless the place of every new file is known.
void finishRenames(const std::string& folder, const std::vector<Leftover>& files, const Leftover& aside)
{
    const Leftover* header = nullptr;
    std::vector<const Leftover*> data;
    for (const Leftover& l : files)
    {
        if (l.old || l.role == kLockRole)
            continue;
        if (!isNumber(l.role) || l.name.size() >= kMaxNameKept)
            return; // a temporary whose final name is not in its own name
        if (l.name == aside.name)
            header = &l;
        else
            data.push_back(&l);
    }
    if (!header)
        return;
    for (const Leftover* l : data)
        if (::rename(inFolder(folder, l->file).c_str(), inFolder(folder, l->name).c_str()) != 0)
            return;
    (void)::rename(inFolder(folder, header->file).c_str(), inFolder(folder, aside.name).c_str());
}

// Settles what a writer that is gone left in `folder` and removes its files, its lock file last
// (a recovery killed half-way leaves it for the next one). While its old main file is aside and
// no main file is in place, nothing is removed: that file may be the last copy of the header.
void settleGoneWriter(const std::string& folder, const std::vector<Leftover>& files)
{
    auto aside = std::find_if(files.begin(), files.end(),
                              [](const Leftover& l) { return l.old && (l.role == "h" || l.role == "x"); });
    if (aside != files.end())
    {
        if (aside->name.size() >= kMaxNameKept)
            return; // its name is cut short: where it belongs is unknown
        const std::string main = inFolder(folder, aside->name);
        if (missing(main))
        {
            if (aside->role == "h")
                rollBackRenames(folder, files, *aside);
            else
                finishRenames(folder, files, *aside);
            // Where rolling back did not put everything back, the old header at least returns:
            // every old file it names still has its old content under one of its names. An "x"
            // writer that cannot be finished keeps its old header aside instead: data files it
            // names may already hold the new pixels, and the image must read as missing, never as
            // other pixels.
            if (missing(main) && aside->role == "h")
                (void)::rename(inFolder(folder, aside->file).c_str(), main.c_str());
            if (missing(main))
                return;
        }
    }
    for (const Leftover& l : files)
        if (l.role != kLockRole)
            (void)::unlink(inFolder(folder, l.file).c_str());
    for (const Leftover& l : files)
        if (l.role == kLockRole)
            (void)::unlink(inFolder(folder, l.file).c_str());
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
        if (parseLeftover(entry->d_name, leftover))
            byToken[leftover.token].push_back(leftover);
    }
    ::closedir(dir);
    // The writers that are gone, with their locks kept taken until they are settled. A writer
    // without a lock file here is never taken for gone.
    std::vector<std::pair<const std::vector<Leftover>*, std::shared_ptr<FileDescriptor>>> gone;
    for (const auto& writer : byToken)
        for (const Leftover& l : writer.second)
            if (l.role == kLockRole && !l.old)
            {
                const int fd = takeLockOfGoneWriter(inFolder(folder, l.file));
                if (fd >= 0)
                    gone.emplace_back(&writer.second, std::make_shared<FileDescriptor>(fd));
                break;
            }
    if (gone.empty())
        return;
    const FolderLock folderLock(folder); // no live commit moves files meanwhile
    if (folderLock.timedOut())
        return; // a later write settles them
    for (const auto& writer : gone)
        settleGoneWriter(folder, *writer.first);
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
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
                break;
            }
        std::fclose(status);
    }
    return mask;
}

// The mode of a new file in place of `path`: that of the file it replaces without the setuid,
// setgid and sticky bits (a file this process wrote is no program to run as its owner), or 0666
// less the umask, as open gives a new file.
mode_t finalMode(const std::string& path)
{
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    return 0666 & ~currentUmask();
}

// Gives a new file the owner of the file it replaces, where the process may do that.
void takeOverOwner(int fd, const std::string& finalPath)
{
    struct stat old, now;
    if (::stat(finalPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || ::fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid)
        (void)::fchown(fd, old.st_uid, old.st_gid);
}

// A new file at `path` that is never more open than `mode`, which it has before its first byte:
// it is created with the owner's bits alone, takes the owner of `ownerOf` (when that file exists),
// then `mode`. A reader who opened it earlier would keep reading it whatever mode came later.
int createTemporary(const std::string& path, mode_t mode, const std::string& ownerOf)
{
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode & 0700);
    if (fd < 0)
        return -1;
    takeOverOwner(fd, ownerOf);
    (void)::fchmod(fd, mode);
    return fd;
}

// The resolved folder `path` lies in; empty when it cannot be resolved.
std::string realFolderOf(const std::string& path)
{
    char* real = ::realpath(folderOf(path).c_str(), nullptr);
    if (!real)
        return std::string();
    std::string folder(real);
    std::free(real);
    return folder;
}

// Whether a write of `path`, which lands at `target` (targetOf(path)), stays beneath the resolved
// `folder`: a link with a target lands there, anything else at its name in its resolved folder.
bool landsBeneath(const std::string& folder, const std::string& path, const std::string& target)
{
    const std::string landing = target != path ? target : inFolder(realFolderOf(path), nameOf(path));
    return !folder.empty() && (folder == "/" || landing.compare(0, folder.size() + 1, folder + "/") == 0);
}

// A copy of a small file under a new name: an old header put back is a new file, so that a
// reader who opened it before sees that it changed.
bool copyFile(const std::string& from, const std::string& to)
{
    const int in = openRetrying(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const FileDescriptor inHolder(in);
    const int out = createTemporary(to, finalMode(from), from);
    if (out < 0)
        return false;
    const FileDescriptor outHolder(out);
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
    : m_mainPath(std::move(mainPath)), m_mainTarget(targetOf(m_mainPath)), m_durable(durable),
      m_confined(!environmentFlag("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER")), m_token(newToken())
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
    releaseMarks(true);
    ::close(m_folder);
}

void FileReplacement::setConfined(bool confined)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_confined = confined;
}

bool FileReplacement::markAlive(const std::string& folder)
{
    for (const auto& mark : m_marks)
        if (folderOf(mark.first) == folder)
            return true;
    const std::string path = hiddenBeside(inFolder(folder, nameOf(m_mainTarget)), m_token + "-" + kLockRole, ".tmp");
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        // Readable by all (it holds nothing): another user's recovery must be able to open it to
        // take its lock once this writer is gone.
        const int fd = openRetrying(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0444);
        if (fd < 0)
            return false;
        // Without flock here (some network file systems) the file still marks the writer alive:
        // no recovery can take its lock either.
        struct stat info;
        if (flockRetrying(fd, LOCK_EX) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink > 0)
        {
            m_marks.emplace_back(path, fd);
            return true;
        }
        // A recovery took the lock between the creation and our flock, and removed the file.
        ::close(fd);
    }
    errno = EAGAIN;
    return false;
}

void FileReplacement::releaseMarks(bool remove)
{
    for (const auto& mark : m_marks)
    {
        if (remove)
            removeTemporary(mark.first);
        ::close(mark.second);
    }
    m_marks.clear();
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
    // A link planted beside the main file must not make the write replace a file elsewhere (a
    // link "scan.bin -> ../home/.ssh/authorized_keys" would otherwise be rewritten where it points).
    if (finalPath != m_mainPath && m_confined && !landsBeneath(realFolderOf(m_mainPath), finalPath, staged->targetPath))
        throw Error("cannot write file '" + finalPath + "': it leads outside the folder '" + folderOf(m_mainPath) +
                    "' of '" + m_mainPath + "' (through a symbolic link). Files written beside '" + m_mainPath +
                    "' must lie beneath its folder; to allow them elsewhere, set PLEXO_ALLOW_DATA_OUTSIDE_FOLDER=1 "
                    "or the write option \"allow_data_outside_folder\"");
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
    const int fd = markAlive(folderOf(staged.targetPath))
                       ? createTemporary(staged.temporaryPath, finalMode(staged.targetPath), staged.targetPath)
                       : -1;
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
    const std::string path = hiddenBeside(m_mainTarget, m_token + "-u" + std::to_string(++m_made), ".tmp");
    // Private until it is bound: only then is the mode of the file it replaces known.
    const int fd = markAlive(folderOf(m_mainTarget)) ? createTemporary(path, 0600, std::string()) : -1;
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
    Staged& staged = stagedFile(finalPath); // may refuse the path, leaving the temporary unbound
    m_unbound.erase(found);
    // From now on it is named as a staged file of its target, so that a recovery after a crash
    // during the renames knows where it belongs (and can finish them).
    const std::string numbered = hiddenBeside(staged.targetPath, m_token + "-" + std::to_string(++m_made), ".tmp");
    staged.temporaryPath = ::rename(temporaryPath.c_str(), numbered.c_str()) == 0 ? numbered : temporaryPath;
    const int fd = openRetrying(staged.temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        takeOverOwner(fd, staged.targetPath);
        (void)::fchmod(fd, finalMode(staged.targetPath));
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
    releaseMarks(true);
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
        if (folderLock.timedOut())
        {
            lock.unlock();
            discard();
            throw Error("cannot replace '" + m_mainPath + "': another process holds the lock of its folder '" +
                        folders.front() + "' and kept it for " + std::to_string(lockTimeoutSeconds()) +
                        " s; try again once that write has finished, or set PLEXO_LOCK_TIMEOUT to the seconds to wait");
        }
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
            // Where the old header could not come back, the new files stay for the next write in
            // the folder to finish these renames with (it settles what is left aside once it can
            // take this writer's lock: the lock files stay, let go).
            if (restored)
                for (const auto& staged : m_staged)
                    removeTemporary(staged->temporaryPath);
            m_staged.clear();
            if (!restored)
                releaseMarks(false);
            throw Error("cannot replace '" + what + "': " + systemError(error) +
                        (restored ? std::string("; the previous files are back in place")
                                  : "; '" + m_mainPath + "' is left without its old content (kept aside as '" + aside +
                                        "'; the next write in that folder finishes or undoes this one)"));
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
    // Once commit returns, the folder holds the image's files and nothing else: every old name
    // goes now. A large old file is held open meanwhile, so that the remover thread, closing it,
    // frees its blocks instead of this unlink.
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
    releaseMarks(true);
    lock.unlock();
    FolderScans::instance().remember(folders.front());
    Remover::instance().closeLater(std::move(large));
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

ReplacingWriter::ReplacingWriter(std::shared_ptr<Writer> inner, std::shared_ptr<StagedOutput> output)
    : m_inner(std::move(inner)), m_replacement(std::move(output))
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
