// The base behaviour of views: what a view does not override raises vexa::NotImplemented.
#include "vexa/View.h"

namespace vexa {

namespace {

// Being noreturn, it lets methods with a result, such as MultiImageView::frame, end in this call
// without a return statement.
[[noreturn]] void notSupported(const char* operation)
{
    throw NotImplemented(std::string(operation) + " is not supported by this view");
}

} // namespace

std::shared_ptr<Extension> View::extension(uint64_t id)
{
    // Raises a plain Error with the same text as ExtensionRegister::extensionFromId, not
    // NotImplemented.
    throw Error("Extension " + std::to_string(id) + " not found");
}

void ImageView::read(const VectorXu64& index, void* destination)
{
    // One element is a region of extent 1 in each dimension: index (3, 5) reads the region at (3,
    // 5) of size (1, 1). A view that overrides readRegion thus gets this method too.
    readRegion(RegionXu64(index, VectorXu64(index.size(), 1)), destination);
}

void ImageView::readRegion(const RegionXu64&, void*)
{
    notSupported("ImageView::readRegion");
}

void ImageView::setProperties(std::shared_ptr<ImageProperties>)
{
    notSupported("ImageView::setProperties");
}

void ImageView::setMetadata(std::shared_ptr<MetadataNode>)
{
    notSupported("ImageView::setMetadata");
}

void ImageView::write(const VectorXu64& index, const void* source)
{
    // The counterpart of read: overriding writeRegion is enough to make single elements writable.
    writeRegion(RegionXu64(index, VectorXu64(index.size(), 1)), source);
}

void ImageView::writeRegion(const RegionXu64&, const void*)
{
    notSupported("ImageView::writeRegion");
}

void ImageView::reshape(const VectorXu64&, DataType)
{
    notSupported("ImageView::reshape");
}

Indexer ImageView::indexer() const
{
    // Built anew on each call from the current shape and element type, so an indexer fetched
    // earlier does not follow a reshape.
    return Indexer(shape(), dataType());
}

void* ImageView::buffer()
{
    // Null, together with a bufferSize of 0, is the default answer instead of an exception, so
    // callers have to test the pointer before using it.
    return nullptr;
}

const void* ImageView::bufferReadOnly() const
{
    return nullptr;
}

size_t ImageView::bufferSize() const
{
    return 0;
}

uint64_t MultiImageView::frameCount() const
{
    // Without an override there are no frames to go through, and frame raises for whatever index
    // it is given.
    return 0;
}

std::shared_ptr<ImageView> MultiImageView::frame(uint64_t)
{
    notSupported("MultiImageView::frame");
}

void MultiImageView::addFrame(std::shared_ptr<ImageView>)
{
    notSupported("MultiImageView::addFrame");
}

void MultiImageView::setFrame(uint64_t, std::shared_ptr<ImageView>)
{
    notSupported("MultiImageView::setFrame");
}

void MultiImageView::removeFrame(uint64_t)
{
    notSupported("MultiImageView::removeFrame");
}

void MultiImageView::setMetadata(std::shared_ptr<MetadataNode>)
{
    notSupported("MultiImageView::setMetadata");
}

} // namespace vexa
