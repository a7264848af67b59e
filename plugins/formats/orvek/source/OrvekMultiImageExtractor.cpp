#include "OrvekMultiImageExtractor.h"

#include "JsonConvert.h"
#include "OrvekImageExtractor.h"

#include <vexa/Error.h>

#include <fmt/format.h>

using nlohmann::json;

std::shared_ptr<vexa::Extension> AbstractExtractorMulti::extension(uint64_t id)
{
    return m_extensions.extensionFromId(id);
}

OrvekMultiImageExtractor::OrvekMultiImageExtractor(const json& header, std::shared_ptr<vexa::StreamAccess> stream)
    : m_header((checkJsonDepth(header), header)), m_stream(std::move(stream))
{
    if (m_header.is_object())
    {
        auto frames = m_header.find("frames");
        if (frames != m_header.end() && frames->is_array())
            m_frameCount = frames->size();
        m_metadata = decodeMetadata(m_header);
    }
}

std::shared_ptr<vexa::ImageView> OrvekMultiImageExtractor::frame(uint64_t index)
{
    static const json missing;
    const json& header = m_header; // read only: concurrent calls share it
    if (!header.is_object())
        (void)header["frames"]; // the library's type_error 305
    const auto frames = header.find("frames");
    const json& document = (frames == header.end() ? missing : *frames).at(index);
    auto image = std::make_shared<OrvekImageExtractor>(document, m_stream);
    // Frame files are opened when asked for: once the header has been replaced they belong to
    // another image, and reading them under this header could mix two images.
    if (m_stream && m_stream->isStale())
        throw vexa::Error(fmt::format("The ORVEK file '{0}' was replaced or removed since it was opened: open it "
                                      "again to read its frames",
                                      m_stream->path()));
    return image;
}
