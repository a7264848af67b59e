// Views held in memory: MemoryImageView and MemoryMultiImageView.
#include "vexa/RegionCopier.h"
#include "vexa/View.h"

#include <cstdlib>
#include <cstring>

namespace vexa {

namespace {

// A zero-filled buffer of `bytes` (at least 1, so that the pointer is never null).
std::shared_ptr<void> allocateZeroed(uint64_t bytes, const VectorXu64& shape, DataType dataType)
{
    const uint64_t size = bytes == 0 ? 1 : bytes;
    // A size beyond size_t, possible where that is 32 bits wide, takes the same error path as a
    // failed allocation instead of being cut to a smaller block.
    void* data = size > SIZE_MAX ? nullptr : std::calloc(static_cast<size_t>(size), 1);
    if (!data)
        throw Error("MemoryImageView: cannot allocate " + std::to_string(bytes) + " bytes for an image of shape " +
                    shape.toString() + " (" + dataType.toString() + ")");
    // The deleter has to be free, as the block comes from calloc.
    return std::shared_ptr<void>(data, std::free);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MemoryImageView

MemoryImageView::MemoryImageView(const VectorXu64& shape, DataType dataType, void* data, std::shared_ptr<void> owner,
                                 bool readOnly)
    : m_indexer(shape, dataType), m_data(data), m_owner(std::move(owner)), m_readOnly(readOnly)
{
    // Null is accepted only for an image without bytes, where there is nothing to read or write.
    if (!m_data && m_indexer.byteSize() != 0)
        throw InvalidArgument("MemoryImageView: null buffer for an image of shape " + shape.toString() + " (" +
                              dataType.toString() + ", " + std::to_string(m_indexer.byteSize()) + " bytes)");
}

std::shared_ptr<MemoryImageView> MemoryImageView::create(const VectorXu64& shape, DataType dataType)
{
    // Needed here only for the byte size; the view's constructor builds its own indexer.
    const Indexer layout(shape, dataType);
    std::shared_ptr<void> memory = allocateZeroed(layout.byteSize(), shape, dataType);
    void* data = memory.get();
    auto view = std::make_shared<MemoryImageView>(shape, dataType, data, std::move(memory), false);
    // Marks the buffer as one the view may clear or replace, which is what allows reshape. A view
    // made by wrap does not get this mark.
    view->m_ownsBuffer = true;
    return view;
}

// The view uses `data` in place, without copying. `owner` is held as long as the view lives; if it
// is empty, the caller must keep the memory alive for that time.
std::shared_ptr<MemoryImageView> MemoryImageView::wrap(const VectorXu64& shape, DataType dataType, void* data,
                                                       std::shared_ptr<void> owner, bool readOnly)
{
    return std::make_shared<MemoryImageView>(shape, dataType, data, std::move(owner), readOnly);
}

ImageCapabilitySet MemoryImageView::capabilities() const
{
    ImageCapabilitySet caps(ImageCapability::READ);
    if (!m_readOnly)
        caps.set(ImageCapability::WRITE);
    // Follows the checks in writeRegion and reshape, so a capability is reported exactly where the
    // call is not refused outright.
    if (m_ownsBuffer)
        caps.set(ImageCapability::RESHAPE);
    return caps;
}

void MemoryImageView::readRegion(const RegionXu64& region, void* destination)
{
    // The view's own data type is passed for the caller's side too, so `destination` receives
    // elements of the type the image is stored in.
    RegionCopier(m_indexer, region, m_indexer.dataType()).copyFromBuffer(m_data, destination);
}

void MemoryImageView::writeRegion(const RegionXu64& region, const void* source)
{
    if (m_readOnly)
        throw NotImplemented("MemoryImageView::writeRegion is not supported by this view: its buffer is read-only");
    RegionCopier(m_indexer, region, m_indexer.dataType()).copyToBuffer(source, m_data);
}

void MemoryImageView::reshape(const VectorXu64& shape, DataType dataType)
{
    if (!m_ownsBuffer)
        throw NotImplemented("MemoryImageView::reshape is not supported by this view: it wraps a caller's buffer");
    // Built as a local first, so that the view keeps its old shape, type and pixels if a later
    // step throws.
    Indexer layout(shape, dataType);
    // An equal byte size keeps the block and its address, even for another shape or type: 4 x 6
    // elements of 1 byte and 2 x 3 of 4 bytes both take 24. The pixels are cleared in either
    // branch, so a reshaped image starts as zeros.
    if (layout.byteSize() == m_indexer.byteSize())
    {
        std::memset(m_data, 0, static_cast<size_t>(layout.byteSize()));
    }
    else
    {
        // Allocated before the old block is let go, which for a moment needs memory for both but
        // loses nothing on failure. Pointers obtained from buffer() earlier must not be used after
        // this branch.
        std::shared_ptr<void> memory = allocateZeroed(layout.byteSize(), shape, dataType);
        // Taken before the move, which leaves `memory` empty.
        m_data = memory.get();
        m_owner = std::move(memory);
    }
    m_indexer = std::move(layout);
}

void* MemoryImageView::buffer()
{
    // Callers must check for null: a read-only view does not give out a pointer that could be
    // written through.
    return m_readOnly ? nullptr : m_data;
}

// ---------------------------------------------------------------------------------------------
// MemoryMultiImageView

std::shared_ptr<MemoryMultiImageView> MemoryMultiImageView::create(std::vector<std::shared_ptr<ImageView>> frames)
{
    // Checked before the list is moved into the view, so the other methods can rely on stored
    // frames being non-null.
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (!frames[i])
            throw InvalidArgument("MemoryMultiImageView::create: frame " + std::to_string(i) + " is null");
    }
    auto view = std::make_shared<MemoryMultiImageView>();
    view->m_frames = std::move(frames);
    return view;
}

MultiImageCapabilitySet MemoryMultiImageView::capabilities() const
{
    return {MultiImageCapability::ADD_FRAME, MultiImageCapability::SET_FRAME, MultiImageCapability::REMOVE_FRAME};
}

namespace {

void checkIndex(const char* operation, uint64_t index, size_t count)
{
    // Compared in 64 bits before the callers narrow the index to size_t, so a huge index cannot
    // turn into a valid one. With no frames, any index is refused.
    if (index >= count)
        throw InvalidArgument(std::string("MemoryMultiImageView::") + operation + ": frame index " +
                              std::to_string(index) + " out of range (" + std::to_string(count) + " frames)");
}

} // namespace

std::shared_ptr<ImageView> MemoryMultiImageView::frame(uint64_t index)
{
    checkIndex("frame", index, m_frames.size());
    // Shares the stored view rather than copying it: writes through the result change the frame
    // held here.
    return m_frames[static_cast<size_t>(index)];
}

void MemoryMultiImageView::addFrame(std::shared_ptr<ImageView> frame)
{
    if (!frame)
        throw InvalidArgument("MemoryMultiImageView::addFrame: the frame is null");
    // The new frame's index is the count before the call.
    m_frames.push_back(std::move(frame));
}

void MemoryMultiImageView::setFrame(uint64_t index, std::shared_ptr<ImageView> frame)
{
    checkIndex("setFrame", index, m_frames.size());
    if (!frame)
        throw InvalidArgument("MemoryMultiImageView::setFrame: the frame is null");
    // The view lets go of the old frame, which lives on for callers that still hold it.
    m_frames[static_cast<size_t>(index)] = std::move(frame);
}

void MemoryMultiImageView::removeFrame(uint64_t index)
{
    checkIndex("removeFrame", index, m_frames.size());
    // Later frames move down by one: after removing index 1 of three frames, the former frame 2 is
    // frame 1.
    m_frames.erase(m_frames.begin() + static_cast<std::ptrdiff_t>(index));
}

} // namespace vexa
