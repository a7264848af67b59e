/*
 * Chooses the writer for a view and foretells the data files it will create. open() and
 * dataNames() both start with checkFormat() and then tell image views from multi-image views by
 * dynamic cast. dataNames() must stay in step with the writers' own naming, since it works the
 * names out from the view and the header path without writing anything.
 */
#include "OrvekWriterPlugin.h"

#include "InternalPluginLogger.h"
#include "OrvekIdentity.h"
#include "OrvekImageWriter.h"
#include "OrvekMultiImageWriter.h"
#include "OrvekPaths.h"
#include <fmt/format.h>

const std::string OrvekWriterPlugin::s_name = kOrvekPluginName;
const plexo::PluginVersion OrvekWriterPlugin::s_version(kOrvekPluginVersion);
const std::unordered_set<std::string> OrvekWriterPlugin::s_supportedFormats{kOrvekFormat};
const std::unordered_map<std::string, std::string> OrvekWriterPlugin::s_extensionMapping{{kOrvekExtension, kOrvekFormat}};

extern "C" {
OrvekWriterPlugin plexo_writer_plugin;
}

namespace {

// The comparison is exact: "ORVEK" passes, while the lower-case extension "orvek" is refused.
void checkFormat(const std::string& format)
{
    if (OrvekWriterPlugin::s_supportedFormats.count(format) == 0)
        throw plexo::UnsupportedFormat(
            fmt::format("Format {0} not supported by the plugin {1}", format, OrvekWriterPlugin::s_name));
}

} // namespace

void OrvekWriterPlugin::initLog(vexa::LogLevel level)
{
    InternalPluginLogger::init(s_name, level);
}

std::shared_ptr<vexa::Writer> OrvekWriterPlugin::open(std::shared_ptr<vexa::View> view,
                                                      std::shared_ptr<vexa::StreamAccess> stream,
                                                      const std::string& format, const plexo::OptionMap& /*options*/)
{
    checkFormat(format);
    // A null view fails both casts and ends in the "Unsupported view type" error.
    if (std::dynamic_pointer_cast<vexa::ImageView>(view))
        return std::make_shared<OrvekImageWriter>(view, stream);
    if (std::dynamic_pointer_cast<vexa::MultiImageView>(view))
        return std::make_shared<OrvekMultiImageWriter>(view, stream);
    throw vexa::Error("Unsupported view type");
}

std::vector<std::string> OrvekWriterPlugin::dataNames(const std::shared_ptr<vexa::View>& view, const std::string& headerPath,
                                                      const std::string& format) const
{
    checkFormat(format);
    // The names the writers give (OrvekImageWriter::writeInit, OrvekMultiImageWriter::writeInit).
    std::vector<std::string> names;
    if (const auto image = std::dynamic_pointer_cast<vexa::ImageView>(view))
    {
        // Called for its refusal alone, the result being dropped: a header named like its own data
        // file, such as "scan.bin", throws here, even for an image without dimensions.
        orvekImageDataPath(headerPath);
        // An image whose shape has no dimensions gets no data file, so the list stays empty.
        if (image->shape().size() > 0)
            names.push_back(OrvekPaths::imageDataName(headerPath));
        return names;
    }
    const auto images = std::dynamic_pointer_cast<vexa::MultiImageView>(view);
    if (!images)
        throw vexa::Error("Unsupported view type");
    // Names keep the frame's own index, leaving gaps for frames without dimensions: if frame 1 of
    // three has none, "scan.orvek" gives "scan_frame0.bin" and "scan_frame2.bin".
    for (uint64_t i = 0; i < images->frameCount(); ++i)
        if (images->frame(i)->shape().size() > 0)
            names.push_back(OrvekPaths::frameDataName(headerPath, i));
    return names;
}
