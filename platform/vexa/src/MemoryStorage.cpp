// Named byte buffers in memory, with streams and random access over them.
#include "DataAccessImpl.h"

#include "vexa/Error.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vexa {

// ---------------------------------------------------------------------------------------------
// Buffer bookkeeping. Lock order: a buffer's lock may be held while taking the storage's lock,
// never the other way round.

void MemoryStream::detach(MemoryStorage& storage, const std::shared_ptr<MemoryStorage::Buffer>& buffer)
{
    // A null buffer means the name was new, so there is no earlier content to take off the count.
    if (!buffer)
        return;
    // Taken exclusively so that no write can grow the buffer between reading its size and marking
    // it detached. The storage's lock comes second, as the lock order asks.
    std::unique_lock<std::shared_mutex> lock(buffer->mutex);
    if (!buffer->attached)
        return;
    // Once cleared, a second detach returns early and the same bytes are not subtracted twice.
    // Streams still holding the buffer can go on using it, but writeAt no longer counts its
    // growth.
    buffer->attached = false;
    // The subtraction is capped at the current use, so the unsigned counter stops at 0 instead of
    // wrapping round.
    std::lock_guard<std::mutex> guard(storage.m_mutex);
    *storage.m_used -= std::min<uint64_t>(*storage.m_used, buffer->bytes.size());
}

// Reading alone needs an existing buffer. Reading and writing together reuse an existing buffer
// with its bytes, or create an empty one. Writing alone puts a fresh empty buffer under the name,
// which truncates it for later opens while streams on the old buffer keep the old bytes.
std::shared_ptr<MemoryStorage::Buffer> MemoryStream::openBuffer(MemoryStorage& storage, const std::string& path,
                                                                bool read, bool write)
{
    // Declared outside the locked block so that the old buffer outlives the storage's lock and can
    // be detached after it.
    std::shared_ptr<MemoryStorage::Buffer> replaced;
    std::shared_ptr<MemoryStorage::Buffer> result;
    {
        std::lock_guard<std::mutex> guard(storage.m_mutex);
        auto it = storage.m_buffers.find(path);
        if (!write)
        {
            if (it == storage.m_buffers.end())
                throw Error("MemoryStorage: cannot open '" + path + "' for reading: no such buffer");
            return it->second;
        }
        if (read && it != storage.m_buffers.end())
            return it->second;
        result = std::make_shared<MemoryStorage::Buffer>();
        if (it == storage.m_buffers.end())
        {
            storage.m_order.push_back(path);
            storage.m_buffers.emplace(path, result);
        }
        else
        {
            // The name keeps its place in m_order; only the buffer behind it changes.
            replaced = it->second;
            it->second = result;
        }
    }
    // Runs after the storage's lock is released, because detach takes the buffer's lock first and
    // then the storage's. Calling it inside the block would lock the non-recursive storage mutex
    // twice.
    detach(storage, replaced);
    return result;
}

// Copies what lies between `offset` and the end, and returns how much that was. With 10 bytes
// held, a read of 5 at offset 8 copies 2, and a read at offset 10 or beyond returns 0. The lock is
// shared, so readers of one buffer don't wait for each other.
size_t MemoryStream::readAt(const MemoryStorage::Buffer& buffer, uint64_t offset, size_t size, void* destination)
{
    std::shared_lock<std::shared_mutex> lock(buffer.mutex);
    const uint64_t length = buffer.bytes.size();
    if (offset >= length || size == 0)
        return 0;
    // The check above guarantees offset < length, so the subtraction cannot wrap.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
    std::memcpy(destination, buffer.bytes.data() + offset, count);
    return count;
}

// Either the whole range is written or an error is thrown with the buffer's bytes and the
// storage's count as they were. A write beyond the end grows the buffer first, and any gap reads
// as zeros: with 10 bytes held, 4 bytes at offset 12 give a size of 16, with bytes 10 and 11 zero.
void MemoryStream::writeAt(MemoryStorage& storage, MemoryStorage::Buffer& buffer, const std::string& path,
                           uint64_t offset, size_t size, const void* source)
{
    // An empty write never grows the buffer, even at an offset beyond its end.
    if (size == 0)
        return;
    uint64_t end;
    if (__builtin_add_overflow(offset, static_cast<uint64_t>(size), &end))
        throw Error("no space left in MemoryStorage for '" + path + "': a write of " + std::to_string(size) +
                    " bytes at byte " + std::to_string(offset) + " ends beyond 64 bits");
    // Exclusive, since growing may move the bytes to a new address while a reader is copying them.
    // It also keeps `attached` unchanged until the write is done, so a charge made here is still
    // this buffer's own when it has to be taken back.
    std::unique_lock<std::shared_mutex> lock(buffer.mutex);
    const uint64_t length = buffer.bytes.size();
    if (end > length)
    {
        // Only the bytes beyond the current end are charged; overwriting existing ones costs
        // nothing. In the example above that is 6, the gap included.
        const uint64_t growth = end - length;
        if (end > buffer.bytes.max_size())
            throw Error("no space left in MemoryStorage for '" + path + "': a buffer of " + std::to_string(end) +
                        " bytes is too large");
        bool counted = false;
        if (buffer.attached)
        {
            std::lock_guard<std::mutex> guard(storage.m_mutex);
            const uint64_t quota = *storage.m_quota;
            const uint64_t used = *storage.m_used;
            // A quota of 0 means no limit. Use can already exceed the quota after put or a lowered
            // quota, so that is tested first; otherwise quota - used would wrap to a huge number.
            // With a quota of 100 and 90 used, a growth of 10 passes and 11 is refused.
            if (quota != 0 && (used > quota || growth > quota - used))
                throw Error("no space left in MemoryStorage for '" + path + "': writing " + std::to_string(size) +
                            " bytes at byte " + std::to_string(offset) + " needs " + std::to_string(growth) +
                            " more bytes, " + std::to_string(used) + " of the quota of " + std::to_string(quota) +
                            " bytes are used");
            *storage.m_used += growth;
            // Remembers that the charge was made, so that a failed allocation takes back only what
            // was added. Growth of a detached buffer was never charged.
            counted = true;
        }
        // The bytes are charged before they are allocated, so that writers to other buffers cannot
        // claim the same room while the storage's lock is free. A failed resize leaves the old
        // contents intact, and only the charge has to be undone.
        try
        {
            buffer.bytes.resize(static_cast<size_t>(end));
        }
        catch (const std::bad_alloc&)
        {
            if (counted)
            {
                std::lock_guard<std::mutex> guard(storage.m_mutex);
                *storage.m_used -= growth;
            }
            throw Error("no space left in MemoryStorage for '" + path + "': cannot allocate " + std::to_string(end) +
                        " bytes");
        }
    }
    std::memcpy(buffer.bytes.data() + offset, source, size);
}

// ---------------------------------------------------------------------------------------------
// MemoryStorage

std::shared_ptr<MemoryStorage> MemoryStorage::create()
{
    // Streams and random accesses get the storage through shared_from_this(), which works only
    // when a shared_ptr already owns it.
    return std::shared_ptr<MemoryStorage>(new MemoryStorage());
}

std::shared_ptr<MemoryStorage::Buffer> MemoryStorage::buffer(const std::string& path, bool create)
{
    // With `create` set this is a write-only open, so an existing buffer is replaced by an empty
    // one. Without it the buffer must exist, or openBuffer throws.
    return MemoryStream::openBuffer(*this, path, !create, create);
}

std::shared_ptr<StreamAccess> MemoryStorage::openStream(const std::string& path, StreamAccessCapabilitySet capabilities)
{
    const bool read = capabilities.has(StreamAccessCapability::READ);
    const bool write = capabilities.has(StreamAccessCapability::WRITE);
    // Checked before openBuffer, which would take a request for neither as a read.
    if (!read && !write)
        throw InvalidArgument("MemoryStorage::openStream: open of '" + path + "' asks for neither READ nor WRITE");
    auto buffer = MemoryStream::openBuffer(*this, path, read, write);
    // Built from scratch, so the stream reports only seeking and the requested READ and WRITE;
    // anything else asked for is dropped.
    StreamAccessCapabilitySet caps(StreamAccessCapability::SEEK);
    if (read)
        caps.set(StreamAccessCapability::READ);
    if (write)
        caps.set(StreamAccessCapability::WRITE);
    // The stream shares ownership of both the storage and its buffer, so it keeps working after
    // the name is removed or replaced.
    return std::make_shared<MemoryStream>(shared_from_this(), std::move(buffer), path, caps);
}

std::shared_ptr<RandomAccess> MemoryStorage::openRandomAccess(const std::string& path,
                                                              RandomAccessCapabilitySet capabilities)
{
    const bool read = capabilities.has(RandomAccessCapability::READ);
    const bool write = capabilities.has(RandomAccessCapability::WRITE);
    if (!read && !write)
        throw InvalidArgument("MemoryStorage::openRandomAccess: open of '" + path + "' asks for neither READ nor WRITE");
    // Same open rules as for streams: WRITE without READ starts from an empty buffer.
    auto buffer = MemoryStream::openBuffer(*this, path, read, write);
    RandomAccessCapabilitySet caps;
    if (read)
        caps.set(RandomAccessCapability::READ);
    if (write)
        caps.set(RandomAccessCapability::WRITE);
    return std::make_shared<MemoryRandomAccess>(shared_from_this(), std::move(buffer), path, caps);
}

bool MemoryStorage::exists(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_buffers.count(path) != 0;
}

std::vector<std::string> MemoryStorage::names() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A copy made under the lock, so the caller can walk it while other threads open buffers.
    return m_order;
}

std::vector<uint8_t> MemoryStorage::contents(const std::string& path) const
{
    std::shared_ptr<Buffer> found;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_buffers.find(path);
        if (it == m_buffers.end())
            throw Error("MemoryStorage: no buffer named '" + path + "'");
        // Sharing ownership keeps the buffer alive if it is removed once the storage's lock is
        // released. The buffer's own lock must wait until then, because of the lock order.
        found = it->second;
    }
    std::shared_lock<std::shared_mutex> lock(found->mutex);
    return found->bytes;
}

void MemoryStorage::put(const std::string& path, std::vector<uint8_t> bytes)
{
    // Placed by the storage's owner: counted in the quota's use but never refused by it.
    auto fresh = std::make_shared<Buffer>();
    // Read before the move below, which takes the bytes away.
    const uint64_t size = bytes.size();
    fresh->bytes = std::move(bytes);
    std::shared_ptr<Buffer> replaced;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_buffers.find(path);
        if (it == m_buffers.end())
        {
            m_order.push_back(path);
            m_buffers.emplace(path, fresh);
        }
        else
        {
            // Detached only after the block, for the same lock order reason as in openBuffer.
            // Until then the old and the new bytes are both counted.
            replaced = it->second;
            it->second = fresh;
        }
        *m_used += size;
    }
    MemoryStream::detach(*this, replaced);
}

void MemoryStorage::remove(const std::string& path)
{
    std::shared_ptr<Buffer> removed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_buffers.find(path);
        // Removing an unknown name does nothing.
        if (it == m_buffers.end())
            return;
        removed = it->second;
        m_buffers.erase(it);
    }
    MemoryStream::detach(*this, removed);
}

void MemoryStorage::setQuota(uint64_t bytes)
{
    // Nothing is freed when the new quota is below the current use; further growth is refused
    // until enough is released. A quota of 0 lifts the limit.
    std::lock_guard<std::mutex> guard(m_mutex);
    *m_quota = bytes;
}

// ---------------------------------------------------------------------------------------------
// MemoryStream

MemoryStream::MemoryStream(std::shared_ptr<MemoryStorage> storage, std::shared_ptr<MemoryStorage::Buffer> buffer,
                           std::string path, StreamAccessCapabilitySet capabilities)
    : m_storage(std::move(storage)), m_buffer(std::move(buffer)), m_path(std::move(path)), m_capabilities(capabilities)
{
}

size_t MemoryStream::read(size_t size, void* destination)
{
    if (!m_capabilities.has(StreamAccessCapability::READ))
        throw Error("cannot read from memory stream '" + m_path + "': it was not opened for reading");
    const size_t count = readAt(*m_buffer, static_cast<uint64_t>(m_position), size, destination);
    // Moves by the bytes actually copied, so a short read leaves the position at the end and the
    // next one returns 0. The position has no lock: threads need a stream each, though these may
    // share a buffer.
    m_position += static_cast<int64_t>(count);
    return count;
}

size_t MemoryStream::write(size_t size, const void* source)
{
    if (!m_capabilities.has(StreamAccessCapability::WRITE))
        throw Error("cannot write to memory stream '" + m_path + "': it was not opened for writing");
    // Throws when the bytes do not fit, before the position moves, so the same write can be tried
    // again.
    writeAt(*m_storage, *m_buffer, m_path, static_cast<uint64_t>(m_position), size, source);
    m_position += static_cast<int64_t>(size);
    return size;
}

void MemoryStream::seek(int64_t offset, SeekOrigin origin)
{
    int64_t end = 0;
    // The size is needed only for seeks from the end, so the others take no lock. The end is the
    // one at this moment; another stream may move it later.
    if (origin == SeekOrigin::END)
    {
        std::shared_lock<std::shared_mutex> lock(m_buffer->mutex);
        end = static_cast<int64_t>(m_buffer->bytes.size());
    }
    // Assigned only once resolveSeek has returned, so a seek that throws leaves the position where
    // it was.
    m_position = resolveSeek(m_path, m_position, end, offset, origin);
}

// ---------------------------------------------------------------------------------------------
// MemoryRandomAccess

MemoryRandomAccess::MemoryRandomAccess(std::shared_ptr<MemoryStorage> storage,
                                       std::shared_ptr<MemoryStorage::Buffer> buffer, std::string path,
                                       RandomAccessCapabilitySet capabilities)
    : m_storage(std::move(storage)), m_buffer(std::move(buffer)), m_path(std::move(path)), m_capabilities(capabilities)
{
}

size_t MemoryRandomAccess::read(uint64_t offset, size_t size, void* destination)
{
    if (!m_capabilities.has(RandomAccessCapability::READ))
        throw Error("cannot read from memory buffer '" + m_path + "': it was not opened for reading");
    // No position is kept here, so threads can read through one object at the same time. The
    // result is short at the end of the buffer.
    return MemoryStream::readAt(*m_buffer, offset, size, destination);
}

size_t MemoryRandomAccess::write(uint64_t offset, size_t size, const void* source)
{
    if (!m_capabilities.has(RandomAccessCapability::WRITE))
        throw Error("cannot write to memory buffer '" + m_path + "': it was not opened for writing");
    MemoryStream::writeAt(*m_storage, *m_buffer, m_path, offset, size, source);
    return size;
}

uint64_t MemoryRandomAccess::size()
{
    // The lock guards against a resize in progress; the size may already have grown when the
    // caller uses it.
    std::shared_lock<std::shared_mutex> lock(m_buffer->mutex);
    return m_buffer->bytes.size();
}

} // namespace vexa
