// Leftover recovery: the files of writers that are gone are put back, finished or removed.
#include "LeftoverRecovery.h"

#include "DataAccessImpl.h"
#include "FolderLock.h"
#include "PosixFiles.h"
#include "ReplacementNames.h"
#include "WriterLock.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::detail {

namespace {

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool missing(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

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

// Moves a leftover of a writer whose lock file `lockOwner` owns to the name it stands for. Only
// what that writer could have made moves, and never over another user's file: its own files
// (any owner's for a writer running as root, which gives new files the owner of those they
// replace) onto a missing name or one of that owner; an old file of another user that it kept
// aside (a rewrite of someone else's image in a shared folder) back onto a missing name or one
// of the writer's own new files. A file planted under a leftover's name takes no one's place.
bool moveBack(const std::string& folder, const Leftover& leftover, const std::string& name, uid_t lockOwner)
{
    struct stat from, to;
    const std::string source = inFolder(folder, leftover.file), target = inFolder(folder, name);
    if (::lstat(source.c_str(), &from) != 0 || !S_ISREG(from.st_mode))
        return false;
    const bool exists = ::lstat(target.c_str(), &to) == 0;
    const bool writers = from.st_uid == lockOwner || lockOwner == 0;
    const bool allowed = writers ? (!exists || to.st_uid == from.st_uid || to.st_uid == lockOwner)
                                 : (leftover.old && (!exists || to.st_uid == lockOwner));
    return allowed && ::rename(source.c_str(), target.c_str()) == 0;
}

// Whether `name` may be among the files that the header `headerFile` (standing for `mainName`)
// names: it is, or no reader of that format can tell (a format without a header reader).
bool namedBy(const std::string& folder, const std::string& mainName, const std::string& headerFile,
             const std::string& name)
{
    bool known = false;
    const auto names = companionNamesOf(inFolder(folder, mainName), inFolder(folder, headerFile), known);
    return !known || std::any_of(names.begin(), names.end(), [&](const std::string& named) {
               std::string plain = named;
               while (plain.compare(0, 2, "./") == 0)
                   plain.erase(0, 2);
               return plain == name;
           });
}

// Puts back the old files of a writer that died during its renames with its old main file aside
// as "h": every old file it replaced has a second name, so the old image comes back whole. Only
// the files that old header names move; where one may not move back, the old header stays
// aside (false), so that it is never put back over new data.
bool rollBackRenames(const std::string& folder, const std::vector<Leftover>& files, const Leftover& aside,
                     uid_t lockOwner)
{
    bool whole = true;
    for (const Leftover& l : files)
        if (l.old && isNumber(l.role) && l.name.size() < kMaxNameKept && namedBy(folder, aside.name, aside.file, l.name))
            whole = moveBack(folder, l, l.name, lockOwner) && whole;
    if (whole)
        (void)moveBack(folder, aside, aside.name, lockOwner);
    return whole;
}

// Completes the renames of a writer that died with its old main file aside as "x": an old file it
// replaced had no second name, so the old image cannot come back whole. Its new files were all
// whole before its first rename. Nothing moves unless the place of every new file is known.
void finishRenames(const std::string& folder, const std::vector<Leftover>& files, const Leftover& aside,
                   uid_t lockOwner)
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
        if (!namedBy(folder, aside.name, header->file, l->name) || !moveBack(folder, *l, l->name, lockOwner))
            return;
    (void)moveBack(folder, *header, aside.name, lockOwner);
}

// Settles what a writer that is gone left in `folder` and removes its files, its lock file last
// (a recovery killed half-way leaves it for the next one). While its old main file is aside and
// no main file is in place, nothing is removed: that file may be the last copy of the header.
void settleGoneWriter(const std::string& folder, const std::vector<Leftover>& files, uid_t lockOwner)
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
            bool whole = true;
            if (aside->role == "h")
                whole = rollBackRenames(folder, files, *aside, lockOwner);
            else
                finishRenames(folder, files, *aside, lockOwner);
            // Where rolling back did not put everything back, the old header at least returns:
            // every old file it names still has its old content under one of its names. An "x"
            // writer that cannot be finished keeps its old header aside instead: data files it
            // names may already hold the new pixels, and the image must read as missing, never as
            // other pixels.
            if (missing(main) && aside->role == "h" && whole)
                (void)moveBack(folder, *aside, aside->name, lockOwner);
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
    // Each with its lock file's owner: what it may move back is judged by it (moveBack).
    std::vector<std::tuple<const std::vector<Leftover>*, uid_t, std::shared_ptr<FileDescriptor>>> gone;
    for (const auto& writer : byToken)
        for (const Leftover& l : writer.second)
            if (l.role == kLockRole && !l.old)
            {
                const int fd = takeLockOfGoneWriter(inFolder(folder, l.file));
                struct stat lock;
                if (fd >= 0 && (::fstat(fd, &lock) != 0 || !S_ISREG(lock.st_mode)))
                {
                    ::close(fd);
                    break;
                }
                if (fd >= 0)
                    gone.emplace_back(&writer.second, lock.st_uid, std::make_shared<FileDescriptor>(fd));
                break;
            }
    if (gone.empty())
        return;
    const FolderLock folderLock(folder); // no live commit moves files meanwhile
    if (folderLock.timedOut())
        return; // a later write settles them
    for (const auto& [files, owner, lock] : gone)
        settleGoneWriter(folder, *files, owner);
}

} // namespace

void recoverLeftovers(const std::string& folder, const std::string& mainTarget)
{
    FolderScans& scans = FolderScans::instance();
    if (!scans.needsScan(folder, mainTarget))
        return;
    recoverLeftoversNow(folder);
    scans.remember(folder);
}

void rememberFolder(const std::string& folder)
{
    FolderScans::instance().remember(folder);
}

} // namespace vexa::detail
