// Mapped writes: a window of the file at a time, populated and copied into from several threads.
#include "MappedWrites.h"

#include "ParallelTransfers.h"
#include "PosixFiles.h"

#include <algorithm>
#include <cstring>

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vexa::detail {

namespace {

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

} // namespace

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

} // namespace vexa::detail
