#pragma once
// The read-only image view of an ORVEK image: the header decoded once, regions read
// straight from the data file.
#include "ExtensionRegister.h"

#include <vexa/DataAccess.h>
#include <vexa/View.h>

#include <nlohmann/json.hpp>

#include <memory>

// The shape and data type an image header describes: its required members, decoded and checked
// as the extractor decodes them (the header reader reads them the same way).
// The most dimensions a header may give an image (numpy's own limit).
inline constexpr size_t kMaxDimensions = 64;
struct OrvekImageLayout
{
    vexa::VectorXu64 shape;
    vexa::DataType dataType;
};
OrvekImageLayout decodeImageLayout(const nlohmann::json& header);
// The calibration and image information of an image header (null when it has none), and the
// metadata tree of an image or multi-image header (null when none): decoded once, here, for the
// extractors and the header reader.
std::shared_ptr<vexa::ImageProperties> decodeImageProperties(const nlohmann::json& header);
std::shared_ptr<vexa::MetadataNode> decodeMetadata(const nlohmann::json& header);

// Holds the decoded description of an image and answers the descriptive queries.
class AbstractExtractor : public vexa::ImageView
{
public:
    std::shared_ptr<vexa::Extension> extension(uint64_t id) override;
    vexa::ImageCapabilitySet capabilities() const override { return m_capabilities; }
    const vexa::VectorXu64& shape() const override { return m_shape; }
    vexa::DataType dataType() const override { return m_dataType; }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return m_properties; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return m_metadata; }

protected:
    vexa::VectorXu64 m_shape;
    vexa::DataType m_dataType;
    std::shared_ptr<vexa::ImageProperties> m_properties;
    std::shared_ptr<vexa::MetadataNode> m_metadata;
    vexa::ImageCapabilitySet m_capabilities;
    ExtensionRegister m_extensions;
};

class OrvekImageExtractor : public AbstractExtractor
{
public:
    // `header` is one image header document; `stream` is the header file, used to find the data file.
    OrvekImageExtractor(const nlohmann::json& header, std::shared_ptr<vexa::StreamAccess> stream);

    void readRegion(const vexa::RegionXu64& region, void* destination) override;

    bool readsAreRemote() const override { return m_dataAccess && m_dataAccess->readsInBatches(); }

private:
    vexa::Indexer m_indexer;
    std::shared_ptr<vexa::RandomAccess> m_dataAccess;
};
