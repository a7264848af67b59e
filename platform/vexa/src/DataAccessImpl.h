#pragma once
// Private to libvexa: the concrete streams and random accesses, so that the factories can
// recognise them (a file stream becomes a pread access on the same file, and so on).
#include "vexa/DataAccess.h"

#include <atomic>
#include <shared_mutex>

#include <sys/types.h>

namespace vexa {

// An open file descriptor, closed when the last owner lets go.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A file opened with open(2); reads and writes loop until complete. Small writes are gathered
// in a buffer that flush() (and any read, seek or tell) hands to the operating system.
class FileStream : public StreamAccess
{
public:
    // `storage` is what storage() reports; null means the confined file storage.
    FileStream(std::shared_ptr<FileDescriptor> fd, std::string path, StreamAccessCapabilitySet capabilities,
               std::shared_ptr<DataStorage> storage = nullptr);
    ~FileStream() override;

    std::shared_ptr<DataStorage> storage() const override;
    std::string path() const override { return m_path; }
    bool isStale() const override;
    StreamAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(size_t size, void* destination) override;
    size_t write(size_t size, const void* source) override;
    void flush() override;
    int64_t tell() override;
    void seek(int64_t offset, SeekOrigin origin) override;
    using StreamAccess::seek;

    const std::shared_ptr<FileDescriptor>& descriptor() const { return m_fd; }

    static constexpr size_t BUFFER_SIZE = 64 * 1024;
    // Writes from this size on reserve their disk space before copying.
    static constexpr size_t RESERVE_SIZE = 8 * 1024 * 1024;
    static constexpr size_t MAX_WRITE = size_t{1} << 30;
    // Bytes of the file mapped at a time by a large write (rounded down to 2 MiB); smaller
    // windows cost speed (a few ms each, as measured on 1 GiB writes). Tests lower it.
    static size_t mappedWindow;

private:
    void writeOut(const uint8_t* data, size_t size);
    // Copies a large write into the file through a shared mapping, from several threads; false
    // (nothing written) where the file or the system does not allow it.
    bool writeMapped(const uint8_t* data, size_t size);
    void copyMapped(int fd, off_t at, const uint8_t* data, size_t size);
    // A descriptor of the file that can read and write, for mapping; -1 when writes cannot be
    // mapped here (not a regular file, another file system, no way to reopen).
    int mappableDescriptor();

    std::shared_ptr<FileDescriptor> m_fd;
    std::string m_path;
    StreamAccessCapabilitySet m_capabilities;
    std::shared_ptr<DataStorage> m_storage;
    int64_t m_position = 0; // position of the descriptor, pending bytes not included
    std::vector<uint8_t> m_pending;
    std::shared_ptr<FileDescriptor> m_mapDescriptor;
    bool m_mapRefused = false;
};

// Positioned reads and writes (pread/pwrite) on a file: no shared position, thread safe.
class FileRandomAccess : public RandomAccess
{
public:
    FileRandomAccess(std::shared_ptr<FileDescriptor> fd, std::string path, RandomAccessCapabilitySet capabilities,
                     std::shared_ptr<DataStorage> storage = nullptr);
    ~FileRandomAccess() override;

    std::shared_ptr<DataStorage> storage() const override;
    std::string path() const override { return m_path; }
    bool isStale() const override;
    RandomAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(uint64_t offset, size_t size, void* destination) override;
    size_t write(uint64_t offset, size_t size, const void* source) override;
    uint64_t size() override;
    void flush() override {}

    // The file's bytes [0, end) in memory, for copying many small pieces without a system call
    // each; null when they are not available (access opened for writing, end beyond the file's
    // size when first mapped, or mapping refused). The read-only mapping of the whole file is
    // made on first use and kept until the access goes. A file that another process truncates
    // while it is being read this way is undefined behaviour (the system raises SIGBUS), as for
    // any memory-mapped file.
    const uint8_t* mappedBytes(uint64_t end);
    // Tells that about `bytes` of the mapping were just read: once more than a budget has been
    // read, the mapped pages leave this process's memory (they stay in the page cache), so that a
    // process reading a large file piece by piece does not hold all of it as resident memory.
    void mappedBytesRead(uint64_t bytes);

private:
    size_t readRange(uint64_t offset, size_t size, uint8_t* out) const;

    std::shared_ptr<FileDescriptor> m_fd;
    std::string m_path;
    RandomAccessCapabilitySet m_capabilities;
    std::shared_ptr<DataStorage> m_storage;
    std::once_flag m_mapOnce;
    const uint8_t* m_map = nullptr;
    uint64_t m_mapSize = 0;
    std::atomic<uint64_t> m_mappedRead{0};
};

// One named buffer of a MemoryStorage. Readers share the lock, writers take it alone.
struct MemoryStorage::Buffer
{
    std::vector<uint8_t> bytes;
    mutable std::shared_mutex mutex;
    bool attached = true; // counted against the storage's quota while it is in the storage
};

class MemoryStream : public StreamAccess
{
public:
    MemoryStream(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<MemoryStorage::Buffer> buffer,
                 std::string path, StreamAccessCapabilitySet capabilities);

    std::shared_ptr<DataStorage> storage() const override { return m_storage; }
    std::string path() const override { return m_path; }
    StreamAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(size_t size, void* destination) override;
    size_t write(size_t size, const void* source) override;
    void flush() override {}
    int64_t tell() override { return m_position; }
    void seek(int64_t offset, SeekOrigin origin) override;
    using StreamAccess::seek;

    const std::shared_ptr<MemoryStorage::Buffer>& buffer() const { return m_buffer; }
    const std::shared_ptr<MemoryStorage>& memoryStorage() const { return m_storage; }

    // Shared by the memory stream and the memory random access.
    static size_t readAt(const MemoryStorage::Buffer& buffer, uint64_t offset, size_t size, void* destination);
    static void writeAt(MemoryStorage& storage, MemoryStorage::Buffer& buffer, const std::string& path,
                        uint64_t offset, size_t size, const void* source);
    // The buffer that an open with these capabilities uses: READ needs it to exist, WRITE alone
    // replaces it with an empty one, READ and WRITE keep it or create it.
    static std::shared_ptr<MemoryStorage::Buffer> openBuffer(MemoryStorage& storage, const std::string& path,
                                                             bool read, bool write);
    static void detach(MemoryStorage& storage, const std::shared_ptr<MemoryStorage::Buffer>& buffer);

private:
    std::shared_ptr<MemoryStorage> m_storage;
    std::shared_ptr<MemoryStorage::Buffer> m_buffer;
    std::string m_path;
    StreamAccessCapabilitySet m_capabilities;
    int64_t m_position = 0;
};

class MemoryRandomAccess : public RandomAccess
{
public:
    MemoryRandomAccess(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<MemoryStorage::Buffer> buffer,
                       std::string path, RandomAccessCapabilitySet capabilities);

    std::shared_ptr<DataStorage> storage() const override { return m_storage; }
    std::string path() const override { return m_path; }
    RandomAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(uint64_t offset, size_t size, void* destination) override;
    size_t write(uint64_t offset, size_t size, const void* source) override;
    uint64_t size() override;
    void flush() override {}

private:
    std::shared_ptr<MemoryStorage> m_storage;
    std::shared_ptr<MemoryStorage::Buffer> m_buffer;
    std::string m_path;
    RandomAccessCapabilitySet m_capabilities;
};

// A stream with its own position over a random access.
class RandomAccessStream : public StreamAccess
{
public:
    explicit RandomAccessStream(std::shared_ptr<RandomAccess> access);

    std::shared_ptr<DataStorage> storage() const override { return m_access->storage(); }
    std::string path() const override { return m_access->path(); }
    bool isStale() const override { return m_access->isStale(); }
    StreamAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(size_t size, void* destination) override;
    size_t write(size_t size, const void* source) override;
    void flush() override { m_access->flush(); }
    int64_t tell() override { return m_position; }
    void seek(int64_t offset, SeekOrigin origin) override;
    using StreamAccess::seek;

    const std::shared_ptr<RandomAccess>& access() const { return m_access; }

private:
    std::shared_ptr<RandomAccess> m_access;
    StreamAccessCapabilitySet m_capabilities;
    int64_t m_position = 0;
};

// Positioned access over any seekable stream: each operation seeks and reads under a lock.
class LockedStreamRandomAccess : public RandomAccess
{
public:
    explicit LockedStreamRandomAccess(std::shared_ptr<StreamAccess> stream);

    std::shared_ptr<DataStorage> storage() const override { return m_stream->storage(); }
    std::string path() const override { return m_stream->path(); }
    bool isStale() const override { return m_stream->isStale(); }
    RandomAccessCapabilitySet capabilities() const override { return m_capabilities; }
    size_t read(uint64_t offset, size_t size, void* destination) override;
    size_t write(uint64_t offset, size_t size, const void* source) override;
    uint64_t size() override;
    void flush() override;

private:
    std::shared_ptr<StreamAccess> m_stream;
    RandomAccessCapabilitySet m_capabilities;
    std::mutex m_mutex;
};

// True when `path` no longer names the file open as `fd` (replaced or removed).
bool fileIsStale(int fd, const std::string& path);

// The position that `offset` from `origin` names; refuses a negative or overflowing one.
int64_t resolveSeek(const std::string& path, int64_t current, int64_t end, int64_t offset, SeekOrigin origin);

} // namespace vexa
