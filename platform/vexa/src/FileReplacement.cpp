// FileReplacement: files written aside and moved into place together.
#include "vexa/FileReplacement.h"

#include "Confinement.h"
#include "DataAccessImpl.h"
#include "FolderLock.h"
#include "LeftoverRecovery.h"
#include "PosixFiles.h"
#include "Remover.h"
#include "ReplacementNames.h"
#include "WriterLock.h"

#include "vexa/Error.h"
#include "vexa/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

using namespace detail;

namespace {

// Syncs the folders of a replacement already in place, for `durable`: a failure no longer undoes it.
void syncFolders(const std::string& mainPath, const std::vector<std::string>& folders)
{
    try
    {
        for (const std::string& folder : folders)
            syncPath(folder, true);
    }
    catch (const Error& e)
    {
        throw Error("'" + mainPath + "' was replaced, but not made durable: " + e.message());
    }
}

// The file a descriptor has open, to tell it from another one swapped in under its name.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

FileIdentity identityOf(int fd)
{
    struct stat info;
    FileIdentity id;
    if (::fstat(fd, &info) == 0)
        id = FileIdentity{info.st_dev, info.st_ino, true};
    return id;
}

// Whether `path` names that very file itself (a link to it does not).
bool stillNames(const std::string& path, const FileIdentity& id)
{
    struct stat info;
    return id.known && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == id.device &&
           info.st_ino == id.inode;
}

std::mutex& namerMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

FileReplacement::CompanionNamer& companionNamer()
{
    static auto* namer = new FileReplacement::CompanionNamer;
    return *namer;
}

} // namespace

struct FileReplacement::Staged
{
    std::string finalPath;     // as asked for
    std::string targetPath;    // where it lands (a link's target)
    std::string temporaryPath; // beside the target
    FileIdentity identity;     // of the file made at temporaryPath
    std::weak_ptr<FileStream> stream; // flushed before the commit while it lives
};

void FileReplacement::setCompanionNamer(CompanionNamer namer)
{
    std::lock_guard<std::mutex> lock(namerMutex());
    companionNamer() = std::move(namer);
}

std::vector<std::string> detail::companionNamesOf(const std::string& mainPath, const std::string& headerFile, bool& known)
{
    FileReplacement::CompanionNamer namer;
    {
        std::lock_guard<std::mutex> lock(namerMutex());
        namer = companionNamer();
    }
    known = false;
    if (!namer)
        return {};
    try
    {
        std::vector<std::string> names = namer(mainPath, headerFile);
        known = true;
        return names;
    }
    catch (...)
    {
        return {}; // not a header its format reads: it names nothing that may be touched
    }
}

// What the renames of a commit have moved so far, for putting it back when one fails.
struct FileReplacement::Renames
{
    struct Moved
    {
        std::string targetPath;
        std::string kept;  // the old file's second name; empty when it had none
        bool existed;      // false: there was no old file, undoing removes the new one
    };
    // The old main file aside: role "h" while every old file it names can be put back, "x" once
    // one cannot (no second name could be made for it), so that no one puts it back over new data.
    std::string aside;
    bool hadMain = false;
    std::vector<Moved> moved;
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
      m_confined(!dataOutsideFolderAllowed()), m_token(newToken())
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
    const int fd = holdWriterLock(path);
    if (fd < 0)
        return false;
    m_marks.emplace_back(path, fd);
    return true;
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
    std::string target;
    try
    {
        target = targetOf(mainPath);
    }
    catch (const Error&)
    {
        return false; // a link this process may not follow: no replacement of it to wait for
    }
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

std::string FileReplacement::mainFolder() const
{
    return m_mainTarget != m_mainPath ? folderOf(m_mainTarget) : realFolderOf(m_mainPath);
}

std::string FileReplacement::targetFor(const std::string& finalPath) const
{
    if (finalPath == m_mainPath)
        return m_mainTarget;
    // A main file that is a link into another folder takes its companions along: every file of the
    // image lands in the folder of the header that readers of either path open.
    if (m_mainTarget != m_mainPath)
    {
        const size_t slash = m_mainPath.rfind('/');
        const std::string linkFolder = slash == std::string::npos ? std::string() : m_mainPath.substr(0, slash + 1);
        std::string rest = finalPath;
        if (linkFolder.empty() || finalPath.compare(0, linkFolder.size(), linkFolder) == 0)
        {
            rest = finalPath.substr(linkFolder.size());
            while (rest.compare(0, 2, "./") == 0)
                rest.erase(0, 2);
            if (!rest.empty() && rest.front() != '/')
                return targetOf(inFolder(folderOf(m_mainTarget), rest));
        }
    }
    return targetOf(finalPath);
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
    staged->targetPath = targetFor(finalPath);
    // A link planted beside the main file must not make the write replace a file elsewhere (a
    // link "scan.bin -> ../home/.ssh/authorized_keys" would otherwise be rewritten where it points).
    if (finalPath != m_mainPath && m_confined && !landsBeneath(mainFolder(), finalPath, staged->targetPath))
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
    staged.identity = identityOf(fd);
    auto holder = std::make_shared<FileDescriptor>(fd);
    // A main file that is a link is written as the file it points to: the names a writer derives
    // from it (its data files) are those of the target, beside it, never the link's.
    const std::string& named = finalPath == m_mainPath ? m_mainTarget : finalPath;
    if (randomAccess)
    {
        *random = std::make_shared<FileRandomAccess>(holder, named, RandomAccessCapability::WRITE, shared_from_this());
        return nullptr;
    }
    auto stream = std::make_shared<FileStream>(
        holder, named, StreamAccessCapabilitySet{StreamAccessCapability::WRITE, StreamAccessCapability::SEEK},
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
    m_unbound.push_back(Unbound{path, fd});
    return path;
}

int FileReplacement::openTemporary(const std::string& temporaryPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Unbound& unbound : m_unbound)
        if (unbound.path == temporaryPath)
        {
            const int fd = ::fcntl(unbound.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                throw Error("cannot open the temporary file of '" + m_mainPath + "': " + systemError(errno));
            return fd;
        }
    throw InvalidArgument("'" + temporaryPath + "' is not an unbound temporary file of the replacement of '" +
                          m_mainPath + "'");
}

void FileReplacement::closeUnbound(bool remove)
{
    for (const Unbound& unbound : m_unbound)
    {
        if (remove)
            removeTemporary(unbound.path);
        ::close(unbound.fd);
    }
    m_unbound.clear();
}

void FileReplacement::bind(const std::string& temporaryPath, const std::string& finalPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = std::find_if(m_unbound.begin(), m_unbound.end(),
                              [&](const Unbound& u) { return u.path == temporaryPath; });
    if (found == m_unbound.end())
        throw InvalidArgument("'" + temporaryPath + "' is not a temporary file of the replacement of '" + m_mainPath + "'");
    if (folderOf(temporaryPath) != folderOf(targetFor(finalPath)))
        throw InvalidArgument("'" + finalPath + "' lies in another folder than '" + m_mainPath +
                              "': a temporary file can only replace a file beside it");
    const FileIdentity identity = identityOf(found->fd);
    if (!stillNames(temporaryPath, identity))
        throw Error("cannot write file '" + finalPath + "': its temporary file '" + temporaryPath +
                    "' was replaced by another file during the write (someone else writes in its folder)");
    Staged& staged = stagedFile(finalPath); // may refuse the path, leaving the temporary unbound
    const int fd = found->fd;
    m_unbound.erase(found);
    staged.identity = identity;
    // From now on it is named as a staged file of its target, so that a recovery after a crash
    // during the renames knows where it belongs (and can finish them).
    const std::string numbered = hiddenBeside(staged.targetPath, m_token + "-" + std::to_string(++m_made), ".tmp");
    staged.temporaryPath = ::rename(temporaryPath.c_str(), numbered.c_str()) == 0 ? numbered : temporaryPath;
    // Owner and mode through the descriptor: the name may already name another file.
    takeOverOwner(fd, staged.targetPath);
    (void)::fchmod(fd, finalMode(staged.targetPath));
    ::close(fd);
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
    closeUnbound(true);
    m_staged.clear();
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
    std::vector<std::string> folders;
    try
    {
        folders = readyStaged();
    }
    catch (...)
    {
        lock.unlock();
        discard();
        throw;
    }
    const std::vector<std::string> oldFiles = moveIntoPlace(lock, folders.front());
    // Once commit returns, the folder holds the image's files and nothing else: every old name
    // goes now. A large old file is held open meanwhile, so that the remover thread, closing it,
    // frees its blocks instead of this unlink.
    std::vector<int> large = unlinkKeepingLarge(oldFiles);
    releaseMarks(true);
    lock.unlock();
    rememberFolder(folders.front());
    closeLater(std::move(large));
    if (m_durable)
        syncFolders(m_mainPath, folders);
}

// Flushes the staged files (and syncs them when durable); the folders they land in, the main
// file's first.
std::vector<std::string> FileReplacement::readyStaged()
{
    std::vector<std::string> folders{folderOf(m_mainTarget)};
    // A folder moved or removed during the write: the files would land nowhere the caller
    // looks, so that is an error rather than a silent success.
    struct stat opened, named;
    if (::fstat(m_folder, &opened) != 0 || ::stat(folders.front().c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        throw Error("cannot replace '" + m_mainPath + "': its folder was moved or removed during the write");
    for (const auto& staged : m_staged)
    {
        if (!stillNames(staged->temporaryPath, staged->identity))
            throw Error("cannot write file '" + staged->finalPath + "': its temporary file '" + staged->temporaryPath +
                        "' was replaced by another file during the write (someone else writes in its folder)");
        if (auto stream = staged->stream.lock())
            stream->flush();
        if (m_durable)
            syncPath(staged->temporaryPath, false);
        const std::string folder = folderOf(staged->targetPath);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

// The renames, under the lock of the main file's `folder`: the old main file aside, then the
// staged files. Returns the names of the old files, to be removed. Before anything has moved, a
// failure drops `lock` to discard the staged files.
std::vector<std::string> FileReplacement::moveIntoPlace(std::unique_lock<std::mutex>& lock, const std::string& folder)
{
    FolderLock folderLock(folder);
    if (folderLock.timedOut())
    {
        lock.unlock();
        discard();
        throw Error("cannot replace '" + m_mainPath + "': another process holds the lock of its folder '" +
                    folder + "' and kept it for " + std::to_string(lockTimeoutSeconds()) +
                    " s; try again once that write has finished, or set PLEXO_LOCK_TIMEOUT to the seconds to wait");
    }
    Renames renames;
    renames.aside = hiddenBeside(m_mainTarget, m_token + "-h", ".old");
    renames.hadMain = ::rename(m_mainTarget.c_str(), renames.aside.c_str()) == 0;
    if (!renames.hadMain && errno != ENOENT)
    {
        const int error = errno;
        lock.unlock();
        discard();
        throw Error("cannot replace '" + m_mainPath + "': " + systemError(error));
    }
    std::vector<std::string> oldFiles = renames.hadMain ? obsoleteCompanions(renames.aside) : std::vector<std::string>();
    moveStaged(renames);
    m_committed = true;
    if (renames.hadMain)
        oldFiles.push_back(renames.aside);
    for (const Renames::Moved& m : renames.moved)
        if (!m.kept.empty())
            oldFiles.push_back(m.kept);
    closeUnbound(true);
    m_staged.clear();
    return oldFiles;
}

// The files that the old main file (now at `oldHeader`) names beside it and the new image does
// not have: regular files beneath the main file's folder, of the old header's owner (a header
// someone else planted names none of this writer's files), not links.
std::vector<std::string> FileReplacement::obsoleteCompanions(const std::string& oldHeader) const
{
    bool known = false;
    const std::vector<std::string> names = companionNamesOf(m_mainPath, oldHeader, known);
    struct stat header;
    if (names.empty() || ::lstat(oldHeader.c_str(), &header) != 0)
        return {};
    const std::string folder = folderOf(m_mainTarget);
    const std::string real = mainFolder();
    std::vector<std::string> obsolete;
    for (const std::string& name : names)
    {
        if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
            continue;
        const std::string path = inFolder(folder, name);
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != header.st_uid ||
            !landsBeneath(real, path, path))
            continue;
        // The same file as one the new image replaces, however the two names are spelled.
        const bool kept = std::any_of(m_staged.begin(), m_staged.end(), [&](const auto& staged) {
            struct stat other;
            return ::lstat(staged->targetPath.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
                   other.st_ino == info.st_ino;
        });
        if (kept)
            continue;
        if (std::find(obsolete.begin(), obsolete.end(), path) == obsolete.end())
            obsolete.push_back(path);
    }
    return obsolete;
}

// The other files over theirs, then the new main file over its path; a rename that fails puts
// back what was moved (undoRenames).
void FileReplacement::moveStaged(Renames& renames)
{
    std::string& aside = renames.aside;
    const bool hadMain = renames.hadMain;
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
            undoRenames(renames, error, staged.finalPath);
        }
        renames.moved.push_back(Renames::Moved{staged.targetPath, kept, existed});
    }
    const Staged& main = *m_staged.front();
    if (::rename(main.temporaryPath.c_str(), m_mainTarget.c_str()) != 0)
        undoRenames(renames, errno, m_mainPath);
}

// Puts back what was moved when a rename fails, then throws. The old main file returns (as a new
// copy, so that readers who opened it notice) only when every file it names is its old self.
// `what` is a copy: the staged file whose name it may be goes on the way.
void FileReplacement::undoRenames(const Renames& renames, int error, std::string what)
{
    const std::vector<Renames::Moved>& moved = renames.moved;
    const std::string& aside = renames.aside;
    const bool hadMain = renames.hadMain;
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
    // Where the old header could not come back, the new files stay for the next write in the
    // folder to finish these renames with (it settles what is left aside once it can take this
    // writer's lock: the lock files stay, let go).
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
}

} // namespace vexa
