#pragma once
// The read-only multi-image view of an ORVEK multi-image: a new image view per frame request.
#include "ExtensionRegister.h"

#include <vexa/DataAccess.h>
#include <vexa/View.h>

#include <nlohmann/json.hpp>

#include <memory>

class AbstractExtractorMulti : public vexa::MultiImageView
{
public:
    std::shared_ptr<vexa::Extension> extension(uint64_t id) override;
    vexa::MultiImageCapabilitySet capabilities() const override { return m_capabilities; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return m_metadata; }

protected:
    std::shared_ptr<vexa::MetadataNode> m_metadata;
    vexa::MultiImageCapabilitySet m_capabilities;
    ExtensionRegister m_extensions;
};

class OrvekMultiImageExtractor : public AbstractExtractorMulti
{
public:
    OrvekMultiImageExtractor(const nlohmann::json& header, std::shared_ptr<vexa::StreamAccess> stream);

    uint64_t frameCount() const override { return m_frameCount; }
    // A new view of frame `index`, decoded and opened anew at every call.
    std::shared_ptr<vexa::ImageView> frame(uint64_t index) override;

private:
    nlohmann::json m_header;
    uint64_t m_frameCount = 0;
    std::shared_ptr<vexa::StreamAccess> m_stream;
};
