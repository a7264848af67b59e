#pragma once
// Byte sources and sinks: sequential streams, positioned random access, and the
// storages that open them by name.
#include "vexa/FlagSet.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class DataStorage;
class StreamAccess;
class RandomAccess;

// Common base: where the bytes live and under which name.
class DataAccess
{
public:
    virtual ~DataAccess() = default;
    // The storage that holds this access; it opens siblings by name.
    virtual std::shared_ptr<DataStorage> storage() const = 0;
    // The path text this access was opened with.
    virtual std::string path() const = 0;
    // True when the path no longer names what this access reads: the file was replaced or
    // removed since it was opened. Accesses without such a notion are never stale.
    virtual bool isStale() const { return false; }
};

enum class SeekOrigin : int
{
    BEGIN = 1,
    CURRENT = 2,
    END = 3,
};

// A sequential stream with a position.
class StreamAccess : public DataAccess
{
public:
    virtual StreamAccessCapabilitySet capabilities() const = 0;
    // Reads up to `size` bytes into `destination`; returns the count read (0 at the end).
    virtual size_t read(size_t size, void* destination) = 0;
    // Writes `size` bytes; a short write is an error.
    virtual size_t write(size_t size, const void* source) = 0;
    // Hands buffered data to the operating system.
    virtual void flush() = 0;
    virtual int64_t tell() = 0;
    virtual void seek(int64_t offset, SeekOrigin origin) = 0;
    void seek(int64_t offset, int origin) { seek(offset, static_cast<SeekOrigin>(origin)); }
};

// Positioned access without a shared position: safe to read from several threads at once.
class RandomAccess : public DataAccess
{
public:
    virtual RandomAccessCapabilitySet capabilities() const = 0;
    // Reads up to `size` bytes at `offset`; returns the count read (short at the end).
    virtual size_t read(uint64_t offset, size_t size, void* destination) = 0;
    virtual size_t write(uint64_t offset, size_t size, const void* source) = 0;
    virtual uint64_t size() = 0;
    virtual void flush() = 0;

    // One piece of a batch: `size` bytes at `offset` into `destination`.
    struct Piece
    {
        uint64_t offset;
        size_t size;
        void* destination;
    };
    // Whether each read costs a request (a remote object): readers of many pieces then hand
    // them over at once, to readBatch.
    virtual bool readsInBatches() const { return false; }
    // Reads every piece in full; a piece that reaches past the end is a vexa::Error. This one
    // reads them one by one; remote accesses merge nearby pieces into one request and keep
    // several requests in flight.
    virtual void readBatch(const std::vector<Piece>& pieces);
};

// Opens streams by name.
class DataStorage
{
public:
    virtual ~DataStorage() = default;
    virtual std::shared_ptr<StreamAccess> openStream(const std::string& path, StreamAccessCapabilitySet capabilities) = 0;
    virtual std::shared_ptr<RandomAccess> openRandomAccess(const std::string& path, RandomAccessCapabilitySet capabilities) = 0;
    virtual bool exists(const std::string& path) const = 0;
    virtual std::string toString() const = 0;
    // Opens `name`, relative to `folder` ("" for the current one), only where it lies beneath that
    // folder: a name that climbs out ("..") is a vexa::Error. Storages with real folders also
    // refuse symbolic links that lead out, and anything but a regular file.
    virtual std::shared_ptr<StreamAccess> openStreamBeneath(const std::string& folder, const std::string& name,
                                                            StreamAccessCapabilitySet capabilities);
};

// Whether the "/"-separated `name` climbs above the folder it is relative to through ".." parts
// ("a/../../b" does, "a/../b" does not).
bool leavesFolder(const std::string& name);

// `name` joined to `folder` with one "/" ("" stays `name`); a leading "/" of `name` is dropped,
// so the result always lies in `folder`. Refuses (vexa::Error) a name that climbs out with "..".
std::string joinBeneath(const std::string& folder, const std::string& name);

// The local file system; names are paths as the operating system takes them (relative ones
// from the current directory). Opening for READ needs the file; WRITE alone creates or truncates
// it; READ and WRITE together create it when missing and keep its content. Streams get SEEK too.
// Opening for READ alone takes regular files only and never blocks (a FIFO or a device is
// refused). File streams gather small writes in a buffer that flush() hands to the operating
// system (it does not force them to disk); failures are vexa::Error naming the path and the
// system's reason.
//
// openStreamBeneath of the confined storage (instance()) follows no symbolic link that leads out
// of the folder; the unconfined one (unconfined()) follows every link, for data kept on linked
// volumes. Streams report the storage that opened them.
class FileStorage : public DataStorage, public std::enable_shared_from_this<FileStorage>
{
public:
    explicit FileStorage(bool confined = true) : m_confined(confined) {}
    static std::shared_ptr<FileStorage> instance();
    static std::shared_ptr<FileStorage> unconfined();
    bool confined() const { return m_confined; }

    std::shared_ptr<StreamAccess> openStream(const std::string& path, StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<RandomAccess> openRandomAccess(const std::string& path, RandomAccessCapabilitySet capabilities) override;
    // Opens an existing regular file for reading and writing in place: it is never created,
    // truncated or grown by opening, so a region written into a file that was meanwhile removed
    // fails instead of leaving a new file behind. With `identity` (device, inode: the file a
    // writer made), a link, or any other file swapped in under that name, is refused.
    std::shared_ptr<RandomAccess> openForUpdate(const std::string& path,
                                                const std::vector<uint64_t>& identity = std::vector<uint64_t>());
    bool exists(const std::string& path) const override;
    std::string toString() const override { return m_confined ? "FileStorage" : "FileStorage(unconfined)"; }
    std::shared_ptr<StreamAccess> openStreamBeneath(const std::string& folder, const std::string& name,
                                                    StreamAccessCapabilitySet capabilities) override;

private:
    bool m_confined;
};

// Named byte buffers in memory. Opening a name for WRITE creates it empty (or truncates it);
// opening for READ needs it to exist; READ and WRITE together keep it or create it.
// An optional quota bounds the total bytes held. Random accesses over a buffer read it
// concurrently; streams and random accesses opened on one name share its bytes.
class MemoryStorage : public DataStorage, public std::enable_shared_from_this<MemoryStorage>
{
public:
    static std::shared_ptr<MemoryStorage> create();

    std::shared_ptr<StreamAccess> openStream(const std::string& path, StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<RandomAccess> openRandomAccess(const std::string& path, RandomAccessCapabilitySet capabilities) override;
    bool exists(const std::string& path) const override;
    std::string toString() const override { return "MemoryStorage"; }

    // Every name ever opened for writing, in the order of first opening.
    std::vector<std::string> names() const;
    std::vector<uint8_t> contents(const std::string& path) const;
    void put(const std::string& path, std::vector<uint8_t> bytes);
    void remove(const std::string& path);
    // Total bytes all buffers may hold; 0 means no limit. A write past it fails.
    void setQuota(uint64_t bytes);

    struct Buffer;

private:
    MemoryStorage() = default;
    std::shared_ptr<Buffer> buffer(const std::string& path, bool create);

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Buffer>> m_buffers;
    std::vector<std::string> m_order;
    std::shared_ptr<uint64_t> m_quota = std::make_shared<uint64_t>(0);
    std::shared_ptr<uint64_t> m_used = std::make_shared<uint64_t>(0);
    friend class MemoryStream;
};

class StreamAccessFactory
{
public:
    static std::shared_ptr<StreamAccess> openFileRead(const std::string& path);
    // Creates or truncates the file.
    static std::shared_ptr<StreamAccess> openFileWrite(const std::string& path);
    // A stream (READ, SEEK and WRITE as the access allows) with its own position over `access`.
    static std::shared_ptr<StreamAccess> fromRandomAccess(std::shared_ptr<RandomAccess> access);
};

class RandomAccessFactory
{
public:
    static std::shared_ptr<RandomAccess> openFileRead(const std::string& path);
    // Positioned access over the same bytes as `stream`: file and memory streams share their
    // source without a position; other streams are serialised behind a lock.
    static std::shared_ptr<RandomAccess> fromStream(std::shared_ptr<StreamAccess> stream);
};

} // namespace vexa
