/*
 * Stores one image view as a JSON header and a data file beside it. writeAll writes the header
 * first and the data second, and both steps work the data path out again from the stream's path,
 * so neither hands the other any state. The data file is opened through the header stream's own
 * storage, so both files go where that storage puts them. The free functions here are shared: the
 * multi-image writer uses the header writing, and the writer plugin uses the path check before it
 * creates a file.
 */
#include "OrvekImageWriter.h"

#include "InternalPluginLogger.h"
#include "OrvekCodec.h"
#include "OrvekIdentity.h"
#include "OrvekPaths.h"

#include <vexa/Error.h>

#include <boost/filesystem/path.hpp>

std::string orvekHeaderText(const nlohmann::json& header)
{
    // With the library's default strict handler, one string holding invalid UTF-8 would throw here
    // and no header would be written.
    return header.dump(4, ' ', false, nlohmann::json::error_handler_t::ignore);
}

void writeOrvekHeader(vexa::StreamAccess& stream, const nlohmann::json& header)
{
    const std::string text = orvekHeaderText(header);
    stream.write(text.size(), text.data());
    stream.flush();
}

OrvekImageWriter::OrvekImageWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream)
    : m_stream(std::move(stream))
{
    // The cast gives null for a null view as well as for a view of another kind, so both are
    // refused below.
    m_image = std::dynamic_pointer_cast<vexa::ImageView>(view);
    if (!m_image)
        throw vexa::InvalidArgument("Input view must be an ImageView");
    if (!m_stream || !m_stream->capabilities().has(vexa::StreamAccessCapability::WRITE))
        throw vexa::InvalidArgument("output stream must support WRITE capability");
}

void OrvekImageWriter::writeAll()
{
    writeInit();
    writeData();
    writeFinish();
}

std::string orvekImageDataPath(const std::string& headerPath)
{
    // For "out/scan.bin" the data name is "scan.bin", which resolves to "out/scan.bin", the header
    // itself. Both sides are compared in generic form so that separators cannot hide the match.
    const std::string dataPath = OrvekPaths::resolveDataPath(headerPath, OrvekPaths::imageDataName(headerPath));
    if (dataPath == boost::filesystem::path(headerPath).generic_string())
        throw vexa::Error("The ORVEK header '" + headerPath +
                          "' would be overwritten by its own data file: give the header another extension, such as .orvek");
    return dataPath;
}

void OrvekImageWriter::writeInit()
{
    const std::string headerPath = m_stream->path();
    // Called for its refusal alone, and before the header is written, so a refused name leaves the
    // stream unwritten.
    orvekImageDataPath(headerPath);
    const std::string dataName = OrvekPaths::imageDataName(headerPath);
    ORVEK_LOG_INFO("Write header for {0}", headerPath);
    writeOrvekHeader(*m_stream, OrvekCodec::encodeImageHeader(m_image, dataName));
}

void OrvekImageWriter::writeData()
{
    // A shape without dimensions is not an error: the header stands alone and no data file is
    // opened.
    if (m_image->shape().size() == 0)
    {
        ORVEK_LOG_WARN("no data");
        return;
    }
    const std::string headerPath = m_stream->path();
    const std::string dataPath = orvekImageDataPath(headerPath);
    auto dataStream = m_stream->storage()->openStream(
        dataPath, vexa::StreamAccessCapabilitySet(vexa::StreamAccessCapability::WRITE));
    ORVEK_LOG_INFO("Write data for {0}", dataPath);
    OrvekCodec::encodeImageData(m_image, dataStream);
    dataStream->flush();
}

// Nothing is left to do: the header and data steps each flush their own stream.
void OrvekImageWriter::writeFinish()
{
}

std::string OrvekImageWriter::name() const
{
    return kOrvekPluginName;
}

std::string OrvekImageWriter::version() const
{
    return kOrvekPluginVersion;
}

void OrvekImageWriter::setOption(const std::string&, std::shared_ptr<vexa::VariantDataValue>)
{
    throw vexa::Error("impossible to set options");
}
