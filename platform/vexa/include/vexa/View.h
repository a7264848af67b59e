#pragma once
// Views: what the framework opens and writes. An image view serves rectangular regions;
// a multi-image view holds frames, each an image view.
#include "vexa/DataType.h"
#include "vexa/Error.h"
#include "vexa/Extension.h"
#include "vexa/FlagSet.h"
#include "vexa/Geometry.h"
#include "vexa/Metadata.h"
#include "vexa/Properties.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

class View
{
public:
    virtual ~View() = default;
    // The extension registered under `id`; an error when the view has none.
    virtual std::shared_ptr<Extension> extension(uint64_t id);
};

class ImageView : public View
{
public:
    virtual ImageCapabilitySet capabilities() const = 0;
    virtual const VectorXu64& shape() const = 0;
    virtual DataType dataType() const = 0;
    virtual std::shared_ptr<ImageProperties> properties() const = 0;
    virtual std::shared_ptr<MetadataNode> metadata() const = 0;

    // One element at `index` into `destination` (reads a region of size 1).
    virtual void read(const VectorXu64& index, void* destination);
    // The region's elements, densely packed with dimension 0 fastest.
    virtual void readRegion(const RegionXu64& region, void* destination);
    // Whether reads cost requests to a server (data on a web server): callers should not hold
    // a lock that others wait for while they read.
    virtual bool readsAreRemote() const { return false; }
    virtual void setProperties(std::shared_ptr<ImageProperties> properties);
    virtual void setMetadata(std::shared_ptr<MetadataNode> metadata);
    virtual void write(const VectorXu64& index, const void* source);
    virtual void writeRegion(const RegionXu64& region, const void* source);
    virtual void reshape(const VectorXu64& shape, DataType dataType);
    virtual Indexer indexer() const;
    // The whole image in memory, for views that hold one; null otherwise.
    virtual void* buffer();
    virtual const void* bufferReadOnly() const;
    virtual size_t bufferSize() const;
};

class MultiImageView : public View
{
public:
    virtual MultiImageCapabilitySet capabilities() const = 0;
    virtual uint64_t frameCount() const;
    virtual std::shared_ptr<ImageView> frame(uint64_t index);
    virtual std::shared_ptr<MetadataNode> metadata() const = 0;
    virtual void addFrame(std::shared_ptr<ImageView> frame);
    virtual void setFrame(uint64_t index, std::shared_ptr<ImageView> frame);
    virtual void removeFrame(uint64_t index);
    virtual void setMetadata(std::shared_ptr<MetadataNode> metadata);
};

// Kinds that other formats offer; known here so that all modules agree on them.
class LodImageView : public View
{
public:
    virtual uint64_t levelCount() const = 0;
    virtual std::shared_ptr<ImageView> level(uint64_t index) = 0;
};

class DataFrameView : public View
{
public:
    virtual uint64_t rowCount() const = 0;
    virtual uint64_t columnCount() const = 0;
};

// An image held in memory: a buffer it owns, or a caller's buffer kept alive by `owner`.
class MemoryImageView : public ImageView
{
public:
    // A zero-filled image.
    static std::shared_ptr<MemoryImageView> create(const VectorXu64& shape, DataType dataType);
    // Wraps `data` (byte size of the dense layout) without copying; `owner` keeps it alive.
    static std::shared_ptr<MemoryImageView> wrap(const VectorXu64& shape, DataType dataType, void* data,
                                                 std::shared_ptr<void> owner, bool readOnly = false);

    ImageCapabilitySet capabilities() const override;
    const VectorXu64& shape() const override { return m_indexer.shape(); }
    DataType dataType() const override { return m_indexer.dataType(); }
    std::shared_ptr<ImageProperties> properties() const override { return m_properties; }
    std::shared_ptr<MetadataNode> metadata() const override { return m_metadata; }

    void readRegion(const RegionXu64& region, void* destination) override;
    void setProperties(std::shared_ptr<ImageProperties> properties) override { m_properties = std::move(properties); }
    void setMetadata(std::shared_ptr<MetadataNode> metadata) override { m_metadata = std::move(metadata); }
    void writeRegion(const RegionXu64& region, const void* source) override;
    void reshape(const VectorXu64& shape, DataType dataType) override;
    Indexer indexer() const override { return m_indexer; }
    void* buffer() override;
    const void* bufferReadOnly() const override { return m_data; }
    size_t bufferSize() const override { return static_cast<size_t>(m_indexer.byteSize()); }

    MemoryImageView(const VectorXu64& shape, DataType dataType, void* data, std::shared_ptr<void> owner, bool readOnly);

private:
    Indexer m_indexer;
    void* m_data;
    std::shared_ptr<void> m_owner;
    bool m_readOnly;
    std::shared_ptr<ImageProperties> m_properties;
    std::shared_ptr<MetadataNode> m_metadata;
    bool m_ownsBuffer = false; // made by create(): reshape may reallocate it
};

// Frames held in a list.
class MemoryMultiImageView : public MultiImageView
{
public:
    static std::shared_ptr<MemoryMultiImageView> create(std::vector<std::shared_ptr<ImageView>> frames = {});

    MultiImageCapabilitySet capabilities() const override;
    uint64_t frameCount() const override { return m_frames.size(); }
    std::shared_ptr<ImageView> frame(uint64_t index) override;
    std::shared_ptr<MetadataNode> metadata() const override { return m_metadata; }
    void addFrame(std::shared_ptr<ImageView> frame) override;
    void setFrame(uint64_t index, std::shared_ptr<ImageView> frame) override;
    void removeFrame(uint64_t index) override;
    void setMetadata(std::shared_ptr<MetadataNode> metadata) override { m_metadata = std::move(metadata); }

private:
    std::vector<std::shared_ptr<ImageView>> m_frames;
    std::shared_ptr<MetadataNode> m_metadata;
};

} // namespace vexa
