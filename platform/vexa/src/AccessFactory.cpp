// StreamAccessFactory, RandomAccessFactory and the adaptors between streams and random access.
#include "DataAccessImpl.h"

#include "vexa/Error.h"

#include <algorithm>
#include <limits>

namespace vexa {

// ---------------------------------------------------------------------------------------------
// RandomAccessStream

RandomAccessStream::RandomAccessStream(std::shared_ptr<RandomAccess> access) : m_access(std::move(access))
{
    // The access is used at once, so it must not be null; fromRandomAccess checks that first.
    // Capabilities are taken over once, here, and later calls test this copy.
    const RandomAccessCapabilitySet caps = m_access->capabilities();
    // Seeking is granted whatever the access allows, because the position is just a number kept in
    // this object.
    m_capabilities.set(StreamAccessCapability::SEEK);
    if (caps.has(RandomAccessCapability::READ))
        m_capabilities.set(StreamAccessCapability::READ);
    if (caps.has(RandomAccessCapability::WRITE))
        m_capabilities.set(StreamAccessCapability::WRITE);
}

// Repeats the positioned read until `size` bytes are there or the access returns 0, so a short
// result means the data ended. With 10 bytes asked and 6 left, it returns 6 and moves the position
// by 6.
size_t RandomAccessStream::read(size_t size, void* destination)
{
    if (!m_capabilities.has(StreamAccessCapability::READ))
        throw Error("cannot read from '" + m_access->path() + "': the access does not allow reading");
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        const size_t got = m_access->read(static_cast<uint64_t>(m_position), size - done, out + done);
        if (got == 0)
            break;
        // Caps a count larger than what was asked for; otherwise `done` could pass `size`, and
        // `size - done` would wrap around to a huge number.
        const size_t taken = got < size - done ? got : size - done;
        done += taken;
        m_position += static_cast<int64_t>(taken);
    }
    return done;
}

// Unlike read, this makes a single call and treats a short write as an error. The position then
// stays where it was, although some bytes may already be written.
size_t RandomAccessStream::write(size_t size, const void* source)
{
    if (!m_capabilities.has(StreamAccessCapability::WRITE))
        throw Error("cannot write to '" + m_access->path() + "': the access does not allow writing");
    const size_t put = m_access->write(static_cast<uint64_t>(m_position), size, source);
    if (put != size)
        throw Error("cannot write to '" + m_access->path() + "': " + std::to_string(put) + " of " +
                    std::to_string(size) + " bytes written at byte " + std::to_string(m_position));
    m_position += static_cast<int64_t>(size);
    return size;
}

void RandomAccessStream::seek(int64_t offset, SeekOrigin origin)
{
    // The size is asked for only when seeking from the end, since it can be costly:
    // LockedStreamRandomAccess takes its lock and seeks twice for it. If resolveSeek throws, the
    // old position is kept.
    int64_t end = 0;
    if (origin == SeekOrigin::END)
        end = static_cast<int64_t>(m_access->size());
    m_position = resolveSeek(m_access->path(), m_position, end, offset, origin);
}

// ---------------------------------------------------------------------------------------------
// LockedStreamRandomAccess

LockedStreamRandomAccess::LockedStreamRandomAccess(std::shared_ptr<StreamAccess> stream) : m_stream(std::move(stream))
{
    // SEEK is not tested here although every read and write depends on it; fromStream refuses
    // streams that lack it before it builds this adaptor.
    const StreamAccessCapabilitySet caps = m_stream->capabilities();
    if (caps.has(StreamAccessCapability::READ))
        m_capabilities.set(RandomAccessCapability::READ);
    if (caps.has(StreamAccessCapability::WRITE))
        m_capabilities.set(RandomAccessCapability::WRITE);
}

size_t LockedStreamRandomAccess::read(uint64_t offset, size_t size, void* destination)
{
    // Such an offset would turn negative in the cast to int64_t. For a read it counts as lying
    // past the end, hence 0 bytes; write throws instead.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    // The stream has one position for all callers, so the lock must span the seek and all the
    // reads after it. Otherwise another thread could move the position in between and the bytes
    // would come from the wrong place.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stream->seek(static_cast<int64_t>(offset), SeekOrigin::BEGIN);
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        const size_t got = m_stream->read(size - done, out + done);
        if (got == 0)
            break;
        done += got < size - done ? got : size - done;
    }
    return done;
}

size_t LockedStreamRandomAccess::write(uint64_t offset, size_t size, const void* source)
{
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error("cannot write to '" + m_stream->path() + "' at byte " + std::to_string(offset) +
                    ": beyond the largest stream position");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stream->seek(static_cast<int64_t>(offset), SeekOrigin::BEGIN);
    // The stream's own count is passed on; a caller has to compare it with `size`, as
    // RandomAccessStream::write does.
    return m_stream->write(size, source);
}

uint64_t LockedStreamRandomAccess::size()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The size is found by moving to the end, so the position is saved and put back. The read and
    // write here seek for themselves; the restoring matters to code that uses the same stream
    // directly.
    const int64_t position = m_stream->tell();
    m_stream->seek(0, SeekOrigin::END);
    const int64_t end = m_stream->tell();
    m_stream->seek(position, SeekOrigin::BEGIN);
    return static_cast<uint64_t>(end);
}

void LockedStreamRandomAccess::flush()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stream->flush();
}

// ---------------------------------------------------------------------------------------------
// Opening beneath a folder

bool leavesFolder(const std::string& name)
{
    // Folders entered so far, judged by the text of the name alone. It is tested at each "..", not
    // just at the end: "a/../../b" goes 1, 0, -1 and is refused, although "b" would bring it back
    // to 0.
    long depth = 0;
    // The `<=` lets an empty name or the empty part after a trailing '/' take one harmless pass;
    // `end + 1` then exceeds the size and ends the loop.
    for (size_t start = 0; start <= name.size();)
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        // The decrement runs only for "..", and the next test leaves ".." out so that it is not
        // counted again. Empty parts and "." leave the depth alone.
        if (part == ".." && --depth < 0)
            return true;
        if (!part.empty() && part != "." && part != "..")
            ++depth;
        start = end + 1;
    }
    return false;
}

// Leading slashes are dropped, so an absolute-looking name still lands in the folder: "data" and
// "/x.raw" give "data/x.raw". With an empty folder the result stays relative.
std::string joinBeneath(const std::string& folder, const std::string& name)
{
    if (leavesFolder(name))
        throw Error("The name '" + name + "' leads outside the folder '" + (folder.empty() ? "." : folder) +
                    "': only names beneath it can be opened");
    // For an empty name or one made of slashes, find_first_not_of gives npos; the min turns that
    // into the name's size, so substr returns "" instead of throwing.
    const std::string relative = name.substr(std::min(name.size(), name.find_first_not_of('/')));
    if (folder.empty())
        return relative;
    return folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

std::shared_ptr<StreamAccess> DataStorage::openStreamBeneath(const std::string& folder, const std::string& name,
                                                             StreamAccessCapabilitySet capabilities)
{
    // A name that leads outside throws in joinBeneath, before openStream is called.
    return openStream(joinBeneath(folder, name), capabilities);
}

// ---------------------------------------------------------------------------------------------
// Factories

std::shared_ptr<StreamAccess> StreamAccessFactory::openFileRead(const std::string& path)
{
    return FileStorage::instance()->openStream(path, {StreamAccessCapability::READ, StreamAccessCapability::SEEK});
}

std::shared_ptr<StreamAccess> StreamAccessFactory::openFileWrite(const std::string& path)
{
    return FileStorage::instance()->openStream(path, {StreamAccessCapability::WRITE, StreamAccessCapability::SEEK});
}

std::shared_ptr<StreamAccess> StreamAccessFactory::fromRandomAccess(std::shared_ptr<RandomAccess> access)
{
    if (!access)
        throw InvalidArgument("StreamAccessFactory::fromRandomAccess: the random access is null");
    return std::make_shared<RandomAccessStream>(std::move(access));
}

std::shared_ptr<RandomAccess> RandomAccessFactory::openFileRead(const std::string& path)
{
    return FileStorage::instance()->openRandomAccess(path, RandomAccessCapability::READ);
}

// Reads the pieces one after another and, unlike a plain read, takes early end of data as an
// error. A piece of 50 bytes at offset 100 in data that ends at 120 throws with "ended at byte
// 120, 150 bytes needed"; the pieces before it are already filled.
void RandomAccess::readBatch(const std::vector<Piece>& pieces)
{
    for (const Piece& piece : pieces)
    {
        uint8_t* out = static_cast<uint8_t*>(piece.destination);
        size_t done = 0;
        while (done < piece.size)
        {
            const size_t got = read(piece.offset + done, piece.size - done, out + done);
            if (got == 0)
                throw Error("'" + path() + "' ended at byte " + std::to_string(piece.offset + done) + ", " +
                            std::to_string(piece.offset + piece.size) + " bytes needed");
            done += std::min(got, piece.size - done);
        }
    }
}

// Picks the most direct access the stream's real type permits and falls back to the locking
// adaptor last.
std::shared_ptr<RandomAccess> RandomAccessFactory::fromStream(std::shared_ptr<StreamAccess> stream)
{
    if (!stream)
        throw InvalidArgument("RandomAccessFactory::fromStream: the stream is null");
    const StreamAccessCapabilitySet streamCaps = stream->capabilities();
    RandomAccessCapabilitySet caps;
    if (streamCaps.has(StreamAccessCapability::READ))
        caps.set(RandomAccessCapability::READ);
    if (streamCaps.has(StreamAccessCapability::WRITE))
        caps.set(RandomAccessCapability::WRITE);

    if (auto file = std::dynamic_pointer_cast<FileStream>(stream))
    {
        file->flush(); // what the stream gathered becomes visible to positioned reads
        return std::make_shared<FileRandomAccess>(file->descriptor(), file->path(), caps, file->storage());
    }
    // Built on the stream's own storage object and buffer, so it needs no seek on the stream.
    if (auto memory = std::dynamic_pointer_cast<MemoryStream>(stream))
        return std::make_shared<MemoryRandomAccess>(memory->memoryStorage(), memory->buffer(), memory->path(), caps);
    // Unwraps the adaptor instead of stacking a second one on it. The caller gets the original
    // access with its own capabilities; `caps` is not applied.
    if (auto adaptor = std::dynamic_pointer_cast<RandomAccessStream>(stream))
        return adaptor->access();
    // Tested only now because the cases above do without the stream's position, while the adaptor
    // below seeks before each read and write.
    if (!streamCaps.has(StreamAccessCapability::SEEK))
        throw Error("RandomAccessFactory::fromStream: stream '" + stream->path() +
                    "' cannot seek, so it gives no positioned access");
    return std::make_shared<LockedStreamRandomAccess>(std::move(stream));
}

} // namespace vexa
