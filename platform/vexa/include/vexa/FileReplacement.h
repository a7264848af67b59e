#pragma once
// Replacing a file and the files written beside it as one, so that an existing image is never
// truncated in place: a write that fails or is killed leaves the old files as they were, and
// readers that hold the old files keep reading them.
#include "vexa/DataAccess.h"
#include "vexa/StagedOutput.h"
#include "vexa/Writer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

// A storage in which every file opened for writing (WRITE without READ) is created under a
// hidden temporary name in its destination folder. `commit` then moves them into place in an
// order that never shows a mix of old and new: the old main file (the header) leaves its path
// first, then the other files are renamed over theirs, and the new main file arrives last.
// A process killed in between leaves "no main file" for the short time of the renames, never
// an old main file over new companions. Commits into one folder are serialised (flock on the
// folder), so two writers of one path leave one writer's files, whole. A commit waits for that
// lock PLEXO_LOCK_TIMEOUT seconds at most (30 by default), then fails and changes nothing.
//
// Temporary names are ".<name>.plexo-<pid>-<host>-<random>-<n>.tmp"; the old files moved aside
// end in ".old". Each writer holds a lock file ("…-lock.tmp") in every folder where it makes
// files until they are gone there. The next replacement in that folder removes what a writer
// whose lock it can take (a killed one) left, and first puts the old files back where it died
// during its renames, or finishes them where the old files cannot all come back; it never
// removes an old main file while no main file is in place. Once commit returns, the folder holds
// only the new files: old names go at once, and a large old file's blocks are freed off the
// caller's path (that takes the kernel a while).
//
// In a folder that others may write, every staged file is written through the descriptor this
// replacement made (openTemporary for writers outside C++) and is checked to be that same file
// before it is bound and again before the renames: a file swapped in under a staged name is
// refused, never written, re-moded or moved into place. When the old main file names companion
// files (see setCompanionNamer) that the new one does not, they are removed once the new files
// are in place.
//
// New files take the owner and the permission bits of the files they replace, without setuid,
// setgid or sticky bits (0666 less the umask when new), from their creation on. A main path that
// is a symbolic link is replaced where the link points. Other files are confined (see setConfined).
//
// With `durable`, every new file is synced before the renames and the folder after them, so
// that the new files survive a power loss once `commit` returns.
class FileReplacement : public DataStorage,
                        public StagedOutput,
                        public std::enable_shared_from_this<FileReplacement>
{
public:
    static std::shared_ptr<FileReplacement> create(const std::string& mainPath, bool durable = false);

    // Names the files beside it that an existing main file refers to (relative to its folder),
    // read from `headerFile` (the main file's content, wherever it lies now) for the main path
    // `mainPath` (whose extension tells its format); throws when it cannot tell. The framework
    // sets it once its format plug-ins are loaded: commits then remove the old image's files that
    // the new one no longer has, and recovery moves back only files an old header names.
    using CompanionNamer = std::function<std::vector<std::string>(const std::string& mainPath,
                                                                   const std::string& headerFile)>;
    static void setCompanionNamer(CompanionNamer namer);
    ~FileReplacement() override;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    const std::string& mainPath() const override { return m_mainPath; }
    bool durable() const { return m_durable; }

    // Confined (the default, unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER is set), a file other than the
    // main one is refused (vexa::Error) when its path leads out of the main path's folder through
    // a symbolic link: readers refuse such data files too, and a planted link must not make a
    // write replace a file elsewhere.
    void setConfined(bool confined);

    // The stream of the new main file: its path() is the final path (a link's target where the
    // main path is a link) and its storage() this replacement, so that files opened beside it are
    // staged too.
    std::shared_ptr<StreamAccess> mainStream() override;

    // Writing opens (WRITE without READ) are staged; other opens reach the file system, a staged
    // name giving its staged file.
    std::shared_ptr<StreamAccess> openStream(const std::string& path, StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<RandomAccess> openRandomAccess(const std::string& path,
                                                   RandomAccessCapabilitySet capabilities) override;
    bool exists(const std::string& path) const override;
    std::string toString() const override { return "FileReplacement(" + m_mainPath + ")"; }

    // For writers outside C++: a new empty temporary file beside the main file, removed unless it
    // is bound to a final path before the commit.
    std::string temporary() override;
    // A new descriptor (the caller's to close) of the temporary file `temporaryPath` made by
    // temporary(), to write it through: never opened again by its name, which others may swap.
    int openTemporary(const std::string& temporaryPath) override;
    // The temporary file `temporaryPath` (from temporary()) becomes the new content of `finalPath`.
    void bind(const std::string& temporaryPath, const std::string& finalPath) override;
    // The temporary file that holds the new content of `finalPath`; empty when none is staged.
    std::string stagedPath(const std::string& finalPath) const override;

    // Moves the staged files into place (see above). Without a staged main file nothing changes.
    // A failed commit puts back what it had moved where it can, and removes the staged files.
    void commit() override;
    // Removes every staged file; the destination is left as it was.
    void discard() override;
    bool committed() const override { return m_committed; }

    // True while a replacement of `mainPath` is moving files (its old main file is aside): a
    // reader that finds no main file then tries again a moment later.
    static bool inProgress(const std::string& mainPath);

    struct Staged;

private:
    FileReplacement(std::string mainPath, bool durable);
    std::shared_ptr<StreamAccess> stage(const std::string& finalPath, bool randomAccess,
                                        std::shared_ptr<RandomAccess>* random);
    Staged& stagedFile(const std::string& finalPath);
    // Where `finalPath` lands, and the real folder the image's files must lie beneath.
    std::string targetFor(const std::string& finalPath) const;
    std::string mainFolder() const;
    void removeTemporary(const std::string& path) const;
    // Holds this writer's lock file in `folder` (made at the first call for it); false with errno
    // set when it cannot be made.
    bool markAlive(const std::string& folder);
    // Lets go of the lock files, removing them unless the next write in their folder is to settle
    // what this writer leaves there.
    void releaseMarks(bool remove);
    // The steps of commit(), run with m_mutex held: the staged files made ready, the renames
    // (moveIntoPlace and moveStaged), and putting back what they moved when one fails.
    struct Renames;
    std::vector<std::string> readyStaged();
    std::vector<std::string> moveIntoPlace(std::unique_lock<std::mutex>& lock, const std::string& folder);
    void moveStaged(Renames& renames);
    void undoRenames(const Renames& renames, int error, std::string what);

    std::string m_mainPath;
    std::string m_mainTarget; // where the main file lands: a link's target
    bool m_durable;
    bool m_confined;
    std::string m_token;
    int m_folder = -1; // the main file's folder, where temporary files are removed even once it has moved
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Staged>> m_staged; // the main file first once it is staged
    struct Unbound
    {
        std::string path;
        int fd; // kept open until it is bound or removed
    };
    std::vector<Unbound> m_unbound; // temporaries not bound yet
    void closeUnbound(bool remove);
    // Old files named by the old main file `oldHeader` and not by the new image, to remove.
    std::vector<std::string> obsoleteCompanions(const std::string& oldHeader) const;
    size_t m_made = 0; // temporary files made, for their names
    std::vector<std::pair<std::string, int>> m_marks; // lock files held (path, descriptor)
    bool m_committed = false;
};

// A writer whose files go to a staged output (a FileReplacement, an upload): the inner writer
// writes them, and writeAll or writeFinish commits. A writer dropped or failing before that leaves the destination unchanged.
class ReplacingWriter : public Writer
{
public:
    ReplacingWriter(std::shared_ptr<Writer> inner, std::shared_ptr<StagedOutput> output);
    ~ReplacingWriter() override;

    void writeAll() override;
    void writeInit() override;
    void writeData() override;
    void writeFinish() override;
    std::string name() const override;
    std::string version() const override;
    void setOption(const std::string& key, std::shared_ptr<VariantDataValue> value) override;

    const std::shared_ptr<Writer>& inner() const { return m_inner; }

private:
    template <typename Step>
    void guarded(Step&& step);

    std::shared_ptr<Writer> m_inner;
    std::shared_ptr<StagedOutput> m_replacement;
};

} // namespace vexa
