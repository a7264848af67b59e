// The local file system: FileStorage, file streams and pread/pwrite random access.
#include "DataAccessImpl.h"

#include "Confinement.h"
#include "MappedWrites.h"
#include "ParallelTransfers.h"
#include "PosixFiles.h"

#include "vexa/Error.h"

#include <cerrno>
#include <algorithm>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

using namespace detail;

namespace {

// Takes the error number by value, so the string building below cannot change it. It does not
// return, so callers need no branch after it.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw Error(what + " '" + path + "': " + systemError(error));
}

// Refuses anything but a regular file, then lets reads block again as usual.
void requireRegularFile(int fd, const std::string& path)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        fail("cannot query file", path, errno);
    if (!S_ISREG(info.st_mode))
        throw Error("cannot open file '" + path + "' for reading: it is not a regular file (" +
                    (S_ISFIFO(info.st_mode)   ? "a FIFO"
                     : S_ISCHR(info.st_mode)  ? "a character device"
                     : S_ISBLK(info.st_mode)  ? "a block device"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                     : S_ISDIR(info.st_mode)  ? "a folder"
                                              : "a special file") +
                    ")");
    // Takes O_NONBLOCK off and leaves the other status flags as they were. A descriptor opened
    // without it is not touched, and a failing fcntl is ignored.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

const char* modeText(bool read, bool write)
{
    return read && write ? "reading and writing" : write ? "writing" : "reading";
}

// Opens `path` for reading, writing (create and truncate) or both (create, keep the content).
// Reading alone takes regular files only, opened without blocking: a FIFO would otherwise hold
// the caller until a writer comes, and a device or /proc file is no image.
std::shared_ptr<FileDescriptor> openFile(const std::string& path, bool read, bool write, const char* caller)
{
    // Must come before the flags are chosen: with neither bit set, the last branch below would
    // quietly open the file for reading.
    if (!read && !write)
        throw InvalidArgument(std::string(caller) + ": open of '" + path + "' asks for neither READ nor WRITE");
    int flags = O_CLOEXEC | O_NOCTTY;
    if (read && write)
        flags |= O_RDWR | O_CREAT;
    else if (write)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags |= O_RDONLY | O_NONBLOCK;
    int fd;
    // A signal can interrupt open before it has a descriptor; such a call is repeated instead of
    // being reported as a failure.
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error("cannot open file '" + path + "' for " + modeText(read, write) + ": " + systemError(errno));
    // The holder takes the descriptor before the checks, so a throw from either of them closes it.
    auto holder = std::make_shared<FileDescriptor>(fd);
    struct stat info;
    // Opening a folder read-only succeeds, so open alone does not report it. This check turns it
    // into the usual "is a directory" error, ahead of the more general refusal in
    // requireRegularFile.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        throw Error("cannot open file '" + path + "' for " + modeText(read, write) + ": " + systemError(EISDIR));
    if (!write)
        requireRegularFile(fd, path);
    return holder;
}

uint64_t fileSize(int fd, const std::string& path)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        fail("cannot query the size of file", path, errno);
    return static_cast<uint64_t>(info.st_size);
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Turns an origin and an offset into an absolute position without touching the file. From current
// = 100, an offset of -30 gives 70, while -101 gives -1 and throws. A target past the end is
// accepted. `end` matters for SeekOrigin::END alone, so callers may pass 0 otherwise.
int64_t resolveSeek(const std::string& path, int64_t current, int64_t end, int64_t offset, SeekOrigin origin)
{
    int64_t base;
    switch (origin)
    {
    case SeekOrigin::BEGIN:
        base = 0;
        break;
    case SeekOrigin::CURRENT:
        base = current;
        break;
    case SeekOrigin::END:
        base = end;
        break;
    default:
        throw InvalidArgument("seek in '" + path + "': unknown origin " + std::to_string(static_cast<int>(origin)) +
                              " (1 = begin, 2 = current, 3 = end)");
    }
    int64_t target;
    // The builtin detects a sum that does not fit in int64_t, where a plain addition would be
    // undefined behaviour. The sign is tested after that, on a valid result.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw Error("seek in '" + path + "' to offset " + std::to_string(offset) + " from " + std::to_string(base) +
                    " gives a position before the beginning");
    return target;
}

// ---------------------------------------------------------------------------------------------
// FileStorage

std::shared_ptr<FileStorage> FileStorage::instance()
{
    // Built on the first call, once even when threads race for it. It has to be held by a
    // shared_ptr because the open methods call shared_from_this().
    static const std::shared_ptr<FileStorage> s_instance = std::make_shared<FileStorage>(true);
    return s_instance;
}

// A separate object from instance(), built with the opposite flag, so both kinds can be in use at
// the same time.
std::shared_ptr<FileStorage> FileStorage::unconfined()
{
    static const std::shared_ptr<FileStorage> s_instance = std::make_shared<FileStorage>(false);
    return s_instance;
}

std::shared_ptr<StreamAccess> FileStorage::openStream(const std::string& path, StreamAccessCapabilitySet capabilities)
{
    const bool read = capabilities.has(StreamAccessCapability::READ);
    const bool write = capabilities.has(StreamAccessCapability::WRITE);
    std::shared_ptr<FileDescriptor> fd = openFile(path, read, write, "FileStorage::openStream");
    // The set is built from what was opened rather than copied from the request: SEEK is granted
    // even when it was not asked for, and READ and WRITE follow the two bits given to openFile.
    StreamAccessCapabilitySet caps(StreamAccessCapability::SEEK);
    if (read)
        caps.set(StreamAccessCapability::READ);
    if (write)
        caps.set(StreamAccessCapability::WRITE);
    return std::make_shared<FileStream>(std::move(fd), path, caps, shared_from_this());
}

std::shared_ptr<RandomAccess> FileStorage::openRandomAccess(const std::string& path,
                                                            RandomAccessCapabilitySet capabilities)
{
    const bool read = capabilities.has(RandomAccessCapability::READ);
    const bool write = capabilities.has(RandomAccessCapability::WRITE);
    std::shared_ptr<FileDescriptor> fd = openFile(path, read, write, "FileStorage::openRandomAccess");
    RandomAccessCapabilitySet caps;
    if (read)
        caps.set(RandomAccessCapability::READ);
    if (write)
        caps.set(RandomAccessCapability::WRITE);
    return std::make_shared<FileRandomAccess>(std::move(fd), path, caps, shared_from_this());
}

std::shared_ptr<RandomAccess> FileStorage::openForUpdate(const std::string& path, const std::vector<uint64_t>& identity)
{
    int fd;
    // Without O_CREAT and O_TRUNC the file must already exist and keeps its content. When an
    // identity is given, O_NOFOLLOW makes open fail if the last part of the path is a symbolic
    // link. requireRegularFile clears O_NONBLOCK again afterwards.
    do
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (identity.empty() ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error("cannot open file '" + path + "' for writing in place: " + systemError(errno));
    auto holder = std::make_shared<FileDescriptor>(fd);
    requireRegularFile(fd, path);
    struct stat info;
    // The identity holds the device number, then the inode number. It is compared with the
    // descriptor and not with the path, so a file swapped in after open makes no difference. With
    // a recorded inode of 77 and an opened file of inode 78, this throws before anything is
    // written.
    if (identity.size() == 2 && (::fstat(fd, &info) != 0 || info.st_dev != identity[0] || info.st_ino != identity[1]))
        throw Error("cannot write into '" + path + "': it is no longer the file the writer made (another file was "
                    "put in its place: someone else writes in its folder)");
    return std::make_shared<FileRandomAccess>(std::move(holder), path,
                                              RandomAccessCapabilitySet{RandomAccessCapability::READ,
                                                                        RandomAccessCapability::WRITE},
                                              shared_from_this());
}

std::shared_ptr<StreamAccess> FileStorage::openStreamBeneath(const std::string& folder, const std::string& name,
                                                             StreamAccessCapabilitySet capabilities)
{
    const std::string joined = joinBeneath(folder, name);
    // The confined route below handles reading alone. An unconfined storage and any request to
    // write use the ordinary open, as does a request without READ, which openFile rejects if it
    // lacks WRITE too.
    if (!m_confined || capabilities.has(StreamAccessCapability::WRITE) || !capabilities.has(StreamAccessCapability::READ))
        return openStream(joined, capabilities);
    // Strips leading slashes so that the name is resolved from the folder: "/a.raw" becomes
    // "a.raw". For "//" the search finds nothing and returns npos, which min cuts to the length 2,
    // leaving an empty string.
    std::string relative = name.substr(std::min(name.size(), name.find_first_not_of('/')));
    if (relative.empty())
        relative = "."; // the folder itself: refused below as not a regular file
    const std::string where = folder.empty() ? "." : folder;
    int dir;
    // O_PATH gives a descriptor that only marks the place to resolve from. It needs no read
    // permission on the folder, and O_DIRECTORY rejects anything else.
    do
        dir = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        throw Error("cannot open file '" + joined + "' for reading: its folder '" + where + "' cannot be opened: " +
                    systemError(errno));
    // Closes the folder's descriptor on every way out, including the throws below. The opened file
    // does not depend on it.
    const FileDescriptor folderHolder(dir);
    const int fd = openBeneath(dir, where, relative);
    if (fd < 0)
    {
        if (errno == EXDEV || errno == ELOOP)
            throw Error("cannot open file '" + joined + "' for reading: it leads outside the folder '" + where +
                        "' (through a symbolic link or an absolute path). Data files must lie beneath the header's "
                        "folder; to allow data elsewhere, set PLEXO_ALLOW_DATA_OUTSIDE_FOLDER=1 or the open option "
                        "\"allow_data_outside_folder\"");
        throw Error("cannot open file '" + joined + "' for reading: " + systemError(errno));
    }
    auto holder = std::make_shared<FileDescriptor>(fd);
    requireRegularFile(fd, joined);
    return std::make_shared<FileStream>(std::move(holder), joined,
                                        StreamAccessCapabilitySet{StreamAccessCapability::READ, StreamAccessCapability::SEEK},
                                        shared_from_this());
}

// Follows links, so a dangling link counts as missing, and so does a path that cannot be queried
// for another reason, such as a folder without search permission. A folder counts as existing.
bool FileStorage::exists(const std::string& path) const
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Compares device and inode, not content or time: a file renamed over the path makes the open one
// stale, while a rewrite in place does not. A path that is gone or cannot be queried also counts
// as stale.
bool fileIsStale(int fd, const std::string& path)
{
    struct stat open, named;
    if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0)
        return true;
    return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

// ---------------------------------------------------------------------------------------------
// FileStream

FileStream::FileStream(std::shared_ptr<FileDescriptor> fd, std::string path, StreamAccessCapabilitySet capabilities,
                       std::shared_ptr<DataStorage> storage)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_capabilities(capabilities), m_storage(std::move(storage))
{
}

FileStream::~FileStream()
{
    try
    {
        flush();
    }
    catch (...)
    {
        // A destructor cannot report; callers who care call flush() themselves.
    }
}

std::shared_ptr<DataStorage> FileStream::storage() const
{
    return m_storage ? m_storage : FileStorage::instance();
}

bool FileStream::isStale() const
{
    return fileIsStale(m_fd->get(), m_path);
}

size_t FileStream::read(size_t size, void* destination)
{
    if (!m_capabilities.has(StreamAccessCapability::READ))
        throw Error("cannot read from file '" + m_path + "': the stream was not opened for reading");
    // Buffered bytes belong at the current position, so they must reach the file before the read
    // moves it. If that write fails, the read throws.
    flush();
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        // The result comes back as ssize_t, so no single request may exceed its maximum. A shorter
        // result is normal and the loop asks for the rest.
        const size_t chunk = std::min<size_t>(size - done, std::numeric_limits<ssize_t>::max());
        const ssize_t got = ::read(m_fd->get(), out + done, chunk);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            fail("cannot read file", m_path, errno);
        }
        // End of file is not an error: asking for 100 bytes when 30 are left returns 30, and
        // callers must check the count.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
        m_position += got;
    }
    return done;
}

// 1 << 30 bytes is 1 GiB. FileRandomAccess::write uses the same value for its mapped copies.
size_t FileStream::mappedWindow = size_t{1} << 30;

// Finds a descriptor fit for a shared writable mapping, or returns -1. Either answer is
// remembered. The refusal is noted before the attempts, so each early return below leaves it
// standing and later writes skip the checks; success clears it.
int FileStream::mappableDescriptor()
{
    if (m_mapDescriptor)
        return m_mapDescriptor->get();
    if (m_mapRefused)
        return -1;
    m_mapRefused = true;
    const int own = m_fd->get();
    if (!mappedWritesSafe(own))
        return -1;
    // A shared writable mapping needs a descriptor open for reading as well. A stream opened with
    // WRITE alone is O_WRONLY, so it reopens its own file through /proc, which reaches the same
    // file even after a rename.
    const int flags = ::fcntl(own, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        m_mapDescriptor = m_fd;
    else
    {
        // Opened once and kept as long as the stream: closing any descriptor of a file would
        // release the process's record locks on it.
        const int fd = ::open(("/proc/self/fd/" + std::to_string(own)).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return -1;
        m_mapDescriptor = std::make_shared<FileDescriptor>(fd);
    }
    m_mapRefused = false;
    return m_mapDescriptor->get();
}

// Returns false when mapping does not suit this write; the position is then unchanged and writeOut
// goes on with ordinary writes. Once copying has begun there is no such fallback: a failure is
// thrown.
bool FileStream::writeMapped(const uint8_t* data, size_t size)
{
    const size_t parts = pieceCount(size);
    if (parts < 2)
        return false;
    const int fd = mappableDescriptor();
    const off_t at = m_position;
    struct stat info;
    // The subtraction keeps the test itself from overflowing, given that writeOut lets no negative
    // position through. The fstat result is the old size, so it has to be taken before fallocate
    // extends the file.
    if (fd < 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max() - at) || ::fstat(fd, &info) != 0)
        return false;
    // The file is extended over the range with its blocks allocated before anything is copied:
    // a mapping may only be touched inside the file, and allocated blocks cannot run out.
    if (::fallocate(fd, 0, at, static_cast<off_t>(size)) != 0)
        return false;
    try
    {
        // If this throws with a 10 MiB file and 100 MiB going in at 4 MiB, the range ends at 104
        // MiB and the file is cut back to 10 MiB. A range inside the old size needs no cut. Old
        // bytes already overwritten are not restored.
        copyMapped(fd, at, data, size);
    }
    catch (...)
    {
        // A failed write leaves the file no longer than it was.
        if (at + static_cast<off_t>(size) > info.st_size)
            (void)::ftruncate(fd, info.st_size);
        throw;
    }
    // Copying through a mapping does not move the descriptor's file offset. It is moved by hand so
    // that the next read or write on the stream's own descriptor agrees with m_position.
    if (::lseek(m_fd->get(), at + static_cast<off_t>(size), SEEK_SET) < 0)
        fail("cannot write file", m_path, errno);
    m_position += static_cast<int64_t>(size);
    return true;
}

void FileStream::copyMapped(int fd, off_t at, const uint8_t* data, size_t size)
{
    copyThroughMapping(fd, m_fd->get(), m_path, at, data, size, mappedWindow);
}

void FileStream::writeOut(const uint8_t* data, size_t size)
{
    if (size >= RESERVE_SIZE && m_position >= 0)
    {
        if (writeMapped(data, size))
            return;
        // Reserving the blocks of a large write first lets the file system allocate them in one
        // piece instead of page by page during the copy. A hint only: where it fails (no room,
        // a file system without it) the write itself reports what is wrong.
        (void)::fallocate(m_fd->get(), FALLOC_FL_KEEP_SIZE, m_position, static_cast<off_t>(size));
    }
    size_t done = 0;
    // The system may accept part of a piece. Both counters advance by what was really written, so
    // after a failure m_position still matches the file offset.
    while (done < size)
    {
        // Pieces of at most 1 GiB keep every piece aligned as the first one was (the system
        // cuts a single write below 2 GiB at an unaligned length).
        const size_t chunk = std::min<size_t>(size - done, MAX_WRITE);
        const ssize_t put = ::write(m_fd->get(), data + done, chunk);
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            fail("cannot write file", m_path, errno);
        }
        // A write that accepts nothing would repeat this loop forever, so it is reported as a full
        // device.
        if (put == 0)
            fail("cannot write file", m_path, ENOSPC);
        done += static_cast<size_t>(put);
        m_position += put;
    }
}

// Returns the full size or throws. A small write is only buffered, so its failure can surface
// later, in flush(), seek(), read() or a later write; the destructor swallows it. Callers who need
// to know must call flush().
size_t FileStream::write(size_t size, const void* source)
{
    if (!m_capabilities.has(StreamAccessCapability::WRITE))
        throw Error("cannot write to file '" + m_path + "': the stream was not opened for writing");
    const uint8_t* in = static_cast<const uint8_t*>(source);
    if (size >= BUFFER_SIZE)
    {
        // Large writes go straight from the caller's buffer.
        flush();
        writeOut(in, size);
        return size;
    }
    // Keeps the buffer from growing past BUFFER_SIZE: when it is three quarters full, another half
    // buffer first sends out the old bytes. An exact fit stays buffered.
    if (m_pending.size() + size > BUFFER_SIZE)
        flush();
    if (m_pending.capacity() < BUFFER_SIZE)
        m_pending.reserve(BUFFER_SIZE);
    m_pending.insert(m_pending.end(), in, in + size);
    return size;
}

void FileStream::flush()
{
    if (m_pending.empty())
        return;
    std::vector<uint8_t> pending;
    pending.swap(m_pending); // on failure the bytes are reported once, not retried
    writeOut(pending.data(), pending.size());
    pending.clear();
    m_pending.swap(pending); // keep the allocation
}

// Counts the buffered bytes as written: with 4096 bytes in the file and 100 pending, a stream that
// started at 0 reports 4196.
int64_t FileStream::tell()
{
    return m_position + static_cast<int64_t>(m_pending.size());
}

void FileStream::seek(int64_t offset, SeekOrigin origin)
{
    // Comes before both computations below: CURRENT needs m_position to include the buffered
    // bytes, and END needs the file to have its final size.
    flush();
    const int64_t end = origin == SeekOrigin::END ? static_cast<int64_t>(fileSize(m_fd->get(), m_path)) : 0;
    const int64_t target = resolveSeek(m_path, m_position, end, offset, origin);
    // m_position changes after lseek has succeeded, so a failed seek leaves the two in agreement.
    if (::lseek(m_fd->get(), target, SEEK_SET) < 0)
        fail("cannot seek in file", m_path, errno);
    m_position = target;
}

// ---------------------------------------------------------------------------------------------
// FileRandomAccess

FileRandomAccess::FileRandomAccess(std::shared_ptr<FileDescriptor> fd, std::string path,
                                   RandomAccessCapabilitySet capabilities, std::shared_ptr<DataStorage> storage)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_capabilities(capabilities), m_storage(std::move(storage))
{
}

// Pointers handed out by mappedBytes() end here, so their users must keep this object alive.
FileRandomAccess::~FileRandomAccess()
{
    if (m_map)
        ::munmap(const_cast<uint8_t*>(m_map), static_cast<size_t>(m_mapSize));
}

std::shared_ptr<DataStorage> FileRandomAccess::storage() const
{
    return m_storage ? m_storage : FileStorage::instance();
}

bool FileRandomAccess::isStale() const
{
    return fileIsStale(m_fd->get(), m_path);
}

// Returns the start of the whole mapped file, not of a range, or null when the caller must use
// read(). Access that includes writing is not mapped. The attempt is made once: a failure is
// remembered, and a file that grows later keeps its first mapped length.
const uint8_t* FileRandomAccess::mappedBytes(uint64_t end)
{
    if (m_capabilities != RandomAccessCapabilitySet(RandomAccessCapability::READ))
        return nullptr;
    std::call_once(m_mapOnce, [this] {
        struct stat info;
        // An empty file is left out because mmap rejects a length of zero.
        if (::fstat(m_fd->get(), &info) != 0 || info.st_size <= 0 ||
            static_cast<uint64_t>(info.st_size) > std::numeric_limits<size_t>::max())
            return;
        const size_t length = static_cast<size_t>(info.st_size);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd->get(), 0);
        if (map == MAP_FAILED)
            return; // callers fall back to positioned reads
        m_map = static_cast<const uint8_t*>(map);
        m_mapSize = length;
    });
    // `end` is exclusive: for a mapped file of 1000 bytes, 1000 is accepted and 1001 gives null.
    return m_map && end <= m_mapSize ? m_map : nullptr;
}

void FileRandomAccess::mappedBytesRead(uint64_t bytes)
{
    // Dropping the pages costs only the faults that bring them back from the page cache.
    constexpr uint64_t kResidentBudget = uint64_t{64} << 20;
    // fetch_add returns the old total, hence the second addition. The budget is 64 MiB: reports of
    // 40 and then 30 MiB reach 70, so the count restarts at 0 and the pages are dropped.
    if (!m_map || m_mappedRead.fetch_add(bytes) + bytes < kResidentBudget)
        return;
    m_mappedRead = 0;
    ::madvise(const_cast<uint8_t*>(m_map), static_cast<size_t>(m_mapSize), MADV_DONTNEED);
}

// pread leaves the shared file offset alone, which lets several threads run this on one
// descriptor. The count is short when the file ends inside the range.
size_t FileRandomAccess::readRange(uint64_t offset, size_t size, uint8_t* out) const
{
    size_t done = 0;
    while (done < size)
    {
        const uint64_t at = offset + done;
        // A position beyond off_t would turn negative in the cast below; it is treated as lying
        // past the end of the file.
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            break;
        const size_t chunk = std::min<size_t>(size - done, std::numeric_limits<ssize_t>::max());
        const ssize_t got = ::pread(m_fd->get(), out + done, chunk, static_cast<off_t>(at));
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw Error("cannot read file '" + m_path + "' at byte " + std::to_string(at) + ": " + systemError(errno));
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t FileRandomAccess::read(uint64_t offset, size_t size, void* destination)
{
    if (!m_capabilities.has(RandomAccessCapability::READ))
        throw Error("cannot read from file '" + m_path + "': it was not opened for reading");
    uint8_t* out = static_cast<uint8_t*>(destination);
    const size_t parts = pieceCount(size);
    if (parts < 2)
        return readRange(offset, size, out);
    // Every piece uses the same shift in file and memory: with offset 1000, the piece beginning at
    // 4096 reads from byte 5096 into out + 4096, so the pieces do not overlap.
    return inPieces(size, parts,
                    [&](size_t begin, size_t length) { return readRange(offset + begin, length, out + begin); });
}

size_t FileRandomAccess::write(uint64_t offset, size_t size, const void* source)
{
    if (!m_capabilities.has(RandomAccessCapability::WRITE))
        throw Error("cannot write to file '" + m_path + "': it was not opened for writing");
    const uint8_t* in = static_cast<const uint8_t*>(source);
    const size_t parts = pieceCount(size);
    if (parts < 2)
    {
        writeAt(m_fd->get(), m_path, offset, size, in);
        return size;
    }
    // A large write inside the file (a region of an image whose file has its full size) goes
    // through a shared mapping with huge pages, as a large stream write does; elsewhere it is
    // shared among threads as pwrite calls.
    const int fd = m_fd->get();
    // The access mode decides the route: a file from openForUpdate is O_RDWR and can be mapped,
    // while one opened with WRITE alone is O_WRONLY and goes to the threads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR && offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
        offset + size <= fileSize(fd, m_path) && mappedWritesSafe(fd))
    {
        copyThroughMapping(fd, fd, m_path, static_cast<off_t>(offset), in, size, FileStream::mappedWindow);
        return size;
    }
    inPieces(size, parts, [&](size_t begin, size_t length) {
        writeAt(fd, m_path, offset + begin, length, in + begin);
        return length;
    });
    return size;
}

// Asks the system on each call, so growth of the file is seen here, unlike in the length that
// mappedBytes() fixed.
uint64_t FileRandomAccess::size()
{
    return fileSize(m_fd->get(), m_path);
}

} // namespace vexa
