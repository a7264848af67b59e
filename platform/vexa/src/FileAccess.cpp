// The local file system: FileStorage, file streams and pread/pwrite random access.
#include "DataAccessImpl.h"

#include "vexa/Error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vexa {

namespace {

std::string systemError(int error)
{
    return std::strerror(error);
}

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
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error("cannot open file '" + path + "' for " + modeText(read, write) + ": " + systemError(errno));
    auto holder = std::make_shared<FileDescriptor>(fd);
    struct stat info;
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

// Moving bytes between memory and the page cache runs at one core's speed, so large transfers
// are shared among threads, in pieces of at least kParallelPiece bytes on 2 MiB boundaries (as
// huge pages lie).
constexpr size_t kParallelPiece = size_t{16} << 20;
constexpr size_t kMaxTransferThreads = 4;
constexpr size_t kPieceAlign = size_t{2} << 20;

size_t pieceCount(size_t size)
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({cores, kMaxTransferThreads, size / kParallelPiece});
}

// Runs work(begin, length) over consecutive pieces of [0, size), the first piece on the calling
// thread and the others on threads of their own (or here too, when no thread can be started).
// Returns the bytes done without a gap from the start, counting each piece's own result, as one
// transfer would; after every piece has ended, the first piece that failed rethrows.
size_t inPieces(size_t size, size_t parts, const std::function<size_t(size_t begin, size_t length)>& work)
{
    struct Piece
    {
        size_t begin, length, done;
        std::exception_ptr failure;
    };
    const size_t piece = (size / std::max<size_t>(1, parts) + kPieceAlign - 1) / kPieceAlign * kPieceAlign;
    std::vector<Piece> pieces;
    for (size_t begin = 0; begin < size; begin += piece)
        pieces.push_back(Piece{begin, std::min(piece, size - begin), 0, nullptr});
    auto run = [&work](Piece& p) {
        try
        {
            p.done = work(p.begin, p.length);
        }
        catch (...)
        {
            p.failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(pieces.size());
    for (size_t i = 1; i < pieces.size(); ++i)
    {
        try
        {
            threads.emplace_back(run, std::ref(pieces[i]));
        }
        catch (...)
        {
            run(pieces[i]);
        }
    }
    run(pieces[0]);
    for (std::thread& thread : threads)
        thread.join();
    size_t done = 0;
    for (const Piece& p : pieces)
    {
        if (p.failure)
            std::rethrow_exception(p.failure);
        done += p.done;
        if (p.done < p.length)
            break;
    }
    return done;
}

// pwrite until all of `size` bytes are at `offset`.
void writeAt(int fd, const std::string& path, uint64_t offset, size_t size, const uint8_t* in)
{
    size_t done = 0;
    while (done < size)
    {
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(EFBIG));
        const size_t chunk = std::min<size_t>(size - done, std::numeric_limits<ssize_t>::max());
        const ssize_t put = ::pwrite(fd, in + done, chunk, static_cast<off_t>(at));
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(errno));
        }
        if (put == 0)
            throw Error("cannot write file '" + path + "' at byte " + std::to_string(at) + ": " + systemError(ENOSPC));
        done += static_cast<size_t>(put);
    }
}

// A shared writable mapping, unmapped when it goes.
class WritableMapping
{
public:
    WritableMapping(int fd, off_t offset, size_t length)
        : m_length(length), m_data(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset))
    {
    }
    ~WritableMapping()
    {
        if (m_data != MAP_FAILED)
            ::munmap(m_data, m_length);
    }
    WritableMapping(const WritableMapping&) = delete;
    WritableMapping& operator=(const WritableMapping&) = delete;
    uint8_t* data() const { return m_data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m_data); }

private:
    size_t m_length;
    void* m_data;
};

// Whether large writes may go through a shared mapping of the regular file open as `fd`: only
// where fallocate is known to set the blocks aside for good. On copy-on-write and network file
// systems running out of space could wait until write-back, where no one hears of it.
bool mappedWritesSafe(int fd)
{
    struct stat info;
    struct statfs system;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fstatfs(fd, &system) != 0)
        return false;
    switch (static_cast<unsigned long>(system.f_type))
    {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// Copies `size` bytes to `at` of the file open read-write as `fd` through shared mappings of it,
// a window at a time, from several threads. The range must lie inside the file with its blocks
// allocated (or allocatable on a file system that mappedWritesSafe accepts). Pieces whose pages
// cannot be populated go through pwrite on `writeFd` instead.
void copyThroughMapping(int fd, int writeFd, const std::string& path, off_t at, const uint8_t* data, size_t size,
                        size_t mappedWindow)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t lead = static_cast<size_t>(at) % page;
    // A window of the file at a time, so that the mapped pages (counted in the process's
    // resident memory while mapped) stay bounded.
    const size_t window = std::max(kPieceAlign, mappedWindow / kPieceAlign * kPieceAlign);
    for (size_t windowBegin = 0; windowBegin < size; windowBegin += window)
    {
        const size_t windowSize = std::min(window, size - windowBegin);
        const uint64_t windowAt = static_cast<uint64_t>(at) + windowBegin;
        const uint8_t* in = data + windowBegin;
        WritableMapping mapping(fd, static_cast<off_t>(windowAt - lead), lead + windowSize);
        if (!mapping.data())
        {
            writeAt(writeFd, path, windowAt, windowSize, in);
            continue;
        }
        // Huge pages for the window: the file's pages are then made 2 MiB at a time, which
        // costs far fewer faults and, later, fewer for readers that map the file too.
        (void)::madvise(mapping.data(), lead + windowSize, MADV_HUGEPAGE);
        uint8_t* target = mapping.data() + lead;
        inPieces(windowSize, pieceCount(windowSize), [&](size_t begin, size_t length) {
            // Populating the pages first turns a failure into an error code instead of a signal;
            // a piece that cannot be populated is written with pwrite instead.
            uint8_t* to = target + begin;
            uint8_t* first = to - reinterpret_cast<uintptr_t>(to) % page;
            if (::madvise(first, static_cast<size_t>(to + length - first), MADV_POPULATE_WRITE) != 0)
                writeAt(writeFd, path, windowAt + begin, length, in + begin);
            else
                std::memcpy(to, in + begin, length);
            return length;
        });
    }
}

// Opens `relative` for reading beneath the folder open as `dir`, following symbolic links only
// while they stay beneath it; -1 with errno EXDEV (or ELOOP) when the name leads out. Where the
// system lacks openat2 (or a sandbox forbids it) the file is opened and then checked by where
// it really is.
int openBeneath(int dir, const std::string& folder, const std::string& relative)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        // EAGAIN: a rename in the folder raced with the lookup; the kernel asks to try again.
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    char* root = ::realpath(folder.c_str(), nullptr);
    if (!root)
        return -1;
    const std::string base = std::string(root) == "/" ? std::string("/") : std::string(root) + "/";
    std::free(root);
    do
        fd = ::openat(dir, relative.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length <= 0 || std::string(target, static_cast<size_t>(length)).compare(0, base.size(), base) != 0)
    {
        ::close(static_cast<int>(fd));
        errno = EXDEV;
        return -1;
    }
    return static_cast<int>(fd);
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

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
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw Error("seek in '" + path + "' to offset " + std::to_string(offset) + " from " + std::to_string(base) +
                    " gives a position before the beginning");
    return target;
}

// ---------------------------------------------------------------------------------------------
// FileStorage

std::shared_ptr<FileStorage> FileStorage::instance()
{
    static const std::shared_ptr<FileStorage> s_instance = std::make_shared<FileStorage>(true);
    return s_instance;
}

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

std::shared_ptr<RandomAccess> FileStorage::openForUpdate(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw Error("cannot open file '" + path + "' for writing in place: " + systemError(errno));
    auto holder = std::make_shared<FileDescriptor>(fd);
    requireRegularFile(fd, path);
    return std::make_shared<FileRandomAccess>(std::move(holder), path,
                                              RandomAccessCapabilitySet{RandomAccessCapability::READ,
                                                                        RandomAccessCapability::WRITE},
                                              shared_from_this());
}

std::shared_ptr<StreamAccess> FileStorage::openStreamBeneath(const std::string& folder, const std::string& name,
                                                             StreamAccessCapabilitySet capabilities)
{
    const std::string joined = joinBeneath(folder, name);
    if (!m_confined || capabilities.has(StreamAccessCapability::WRITE) || !capabilities.has(StreamAccessCapability::READ))
        return openStream(joined, capabilities);
    std::string relative = name.substr(std::min(name.size(), name.find_first_not_of('/')));
    if (relative.empty())
        relative = "."; // the folder itself: refused below as not a regular file
    const std::string where = folder.empty() ? "." : folder;
    int dir;
    do
        dir = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        throw Error("cannot open file '" + joined + "' for reading: its folder '" + where + "' cannot be opened: " +
                    systemError(errno));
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

bool FileStorage::exists(const std::string& path) const
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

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
    flush();
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        const size_t chunk = std::min<size_t>(size - done, std::numeric_limits<ssize_t>::max());
        const ssize_t got = ::read(m_fd->get(), out + done, chunk);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            fail("cannot read file", m_path, errno);
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
        m_position += got;
    }
    return done;
}

size_t FileStream::mappedWindow = size_t{1} << 30;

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

bool FileStream::writeMapped(const uint8_t* data, size_t size)
{
    const size_t parts = pieceCount(size);
    if (parts < 2)
        return false;
    const int fd = mappableDescriptor();
    const off_t at = m_position;
    struct stat info;
    if (fd < 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max() - at) || ::fstat(fd, &info) != 0)
        return false;
    // The file is extended over the range with its blocks allocated before anything is copied:
    // a mapping may only be touched inside the file, and allocated blocks cannot run out.
    if (::fallocate(fd, 0, at, static_cast<off_t>(size)) != 0)
        return false;
    try
    {
        copyMapped(fd, at, data, size);
    }
    catch (...)
    {
        // A failed write leaves the file no longer than it was.
        if (at + static_cast<off_t>(size) > info.st_size)
            (void)::ftruncate(fd, info.st_size);
        throw;
    }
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
        if (put == 0)
            fail("cannot write file", m_path, ENOSPC);
        done += static_cast<size_t>(put);
        m_position += put;
    }
}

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

int64_t FileStream::tell()
{
    return m_position + static_cast<int64_t>(m_pending.size());
}

void FileStream::seek(int64_t offset, SeekOrigin origin)
{
    flush();
    const int64_t end = origin == SeekOrigin::END ? static_cast<int64_t>(fileSize(m_fd->get(), m_path)) : 0;
    const int64_t target = resolveSeek(m_path, m_position, end, offset, origin);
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

const uint8_t* FileRandomAccess::mappedBytes(uint64_t end)
{
    if (m_capabilities != RandomAccessCapabilitySet(RandomAccessCapability::READ))
        return nullptr;
    std::call_once(m_mapOnce, [this] {
        struct stat info;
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
    return m_map && end <= m_mapSize ? m_map : nullptr;
}

size_t FileRandomAccess::readRange(uint64_t offset, size_t size, uint8_t* out) const
{
    size_t done = 0;
    while (done < size)
    {
        const uint64_t at = offset + done;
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

uint64_t FileRandomAccess::size()
{
    return fileSize(m_fd->get(), m_path);
}

} // namespace vexa
