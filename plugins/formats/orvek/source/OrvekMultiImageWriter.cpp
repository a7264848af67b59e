/*
 * Stores a multi-image view as one header listing all frames, plus a data file for each frame that
 * has dimensions. The header is written first, then the data, and each pass asks the view for its
 * frames anew. The passes are tied together by the frame index alone, through frameDataName, so an
 * index must mean the same frame in both. The header text is written by the function the
 * single-image writer uses.
 */
#include "OrvekMultiImageWriter.h"

#include "InternalPluginLogger.h"
#include "JsonConvert.h"
#include "OrvekCodec.h"
#include "OrvekIdentity.h"
#include "OrvekImageWriter.h"
#include "OrvekPaths.h"

#include <plexo/Plugin.h>
#include <vexa/Error.h>

OrvekMultiImageWriter::OrvekMultiImageWriter(std::shared_ptr<vexa::View> view,
                                             std::shared_ptr<vexa::StreamAccess> stream)
    : m_stream(std::move(stream))
{
    // A null view also fails this cast, so it is refused together with views of other kinds.
    m_images = std::dynamic_pointer_cast<vexa::MultiImageView>(view);
    if (!m_images)
        throw vexa::InvalidArgument("Input view must be a MultiImageView");
    if (!m_stream)
        throw plexo::UnsupportedFormat("output storage does not have writing capabilities");
}

void OrvekMultiImageWriter::writeAll()
{
    writeInit();
    writeData();
    writeFinish();
}

void OrvekMultiImageWriter::writeInit()
{
    const std::string headerPath = m_stream->path();
    ORVEK_LOG_INFO("Write header for {0}", headerPath);
    nlohmann::json header;
    header["view_type"] = "MultiImageView";
    // The first push_back turns the null member into an array. A view with no frames therefore
    // gets no "frames" member, which the extractor reads as a count of 0.
    for (uint64_t i = 0; i < m_images->frameCount(); ++i)
        header["frames"].push_back(
            OrvekCodec::encodeImageHeader(m_images->frame(i), OrvekPaths::frameDataName(headerPath, i)));
    auto metadata = m_images->metadata();
    if (!metadata)
        ORVEK_LOG_INFO("Discard metadata as view has none");
    else
    {
        // Converted into a document of its own and then moved, so the metadata tree is not copied
        // into the header.
        nlohmann::json form;
        vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(metadata));
        header["metadata"] = std::move(form);
    }
    writeOrvekHeader(*m_stream, header);
}

void OrvekMultiImageWriter::writeData()
{
    const std::string headerPath = m_stream->path();
    for (uint64_t i = 0; i < m_images->frameCount(); ++i)
    {
        auto frame = m_images->frame(i);
        // A frame without dimensions has no "data" in the header, so it gets no file.
        if (frame->shape().size() == 0)
            continue;
        // Frame 2 of "out/scan.orvek" goes to "out/scan_frame2.bin". The number is the index in
        // the view, so a skipped frame leaves a gap and later names still match the header.
        const std::string dataPath = OrvekPaths::resolveDataPath(headerPath, OrvekPaths::frameDataName(headerPath, i));
        auto dataStream = m_stream->storage()->openStream(
            dataPath, vexa::StreamAccessCapabilitySet(vexa::StreamAccessCapability::WRITE));
        OrvekCodec::encodeImageData(frame, dataStream);
    }
}

void OrvekMultiImageWriter::writeFinish()
{
}

std::string OrvekMultiImageWriter::name() const
{
    return kOrvekPluginName;
}

std::string OrvekMultiImageWriter::version() const
{
    return kOrvekPluginVersion;
}

void OrvekMultiImageWriter::setOption(const std::string&, std::shared_ptr<vexa::VariantDataValue>)
{
    throw vexa::Error("impossible to set options");
}
