#include "OrvekWriterPlugin.h"

#include "InternalPluginLogger.h"
#include "OrvekIdentity.h"
#include "OrvekImageWriter.h"
#include "OrvekMultiImageWriter.h"
#include "OrvekPaths.h"

#include <vexa/FileReplacement.h>

#include <fmt/format.h>

const std::string OrvekWriterPlugin::s_name = kOrvekPluginName;
const plexo::PluginVersion OrvekWriterPlugin::s_version(kOrvekPluginVersion);
const std::unordered_set<std::string> OrvekWriterPlugin::s_supportedFormats{kOrvekFormat};
const std::unordered_map<std::string, std::string> OrvekWriterPlugin::s_extensionMapping{{kOrvekExtension, kOrvekFormat}};

extern "C" {
OrvekWriterPlugin plexo_writer_plugin;
}

namespace {

void checkFormat(const std::string& format)
{
    if (OrvekWriterPlugin::s_supportedFormats.count(format) == 0)
        throw plexo::UnsupportedFormat(
            fmt::format("Format {0} not supported by the plugin {1}", format, OrvekWriterPlugin::s_name));
}

void checkViewType(const std::shared_ptr<vexa::View>& view)
{
    if (!std::dynamic_pointer_cast<vexa::ImageView>(view) && !std::dynamic_pointer_cast<vexa::MultiImageView>(view))
        throw vexa::Error("Unsupported view type");
}

} // namespace

void OrvekWriterPlugin::initLog(vexa::LogLevel level)
{
    InternalPluginLogger::init(s_name, level);
}

std::shared_ptr<vexa::Writer> OrvekWriterPlugin::open(std::shared_ptr<vexa::View> view, const std::string& path,
                                                      const std::string& format, const plexo::OptionMap& options)
{
    // The format and the view are checked before the file is created, so that a refused
    // call leaves an existing file at `path` untouched.
    checkFormat(format);
    checkViewType(view);
    if (std::dynamic_pointer_cast<vexa::ImageView>(view))
        orvekImageDataPath(path);
    // Written aside and moved into place when the writer finishes: an existing image at `path`
    // stays whole until then, and stays as it was when the write fails.
    auto replacement = vexa::FileReplacement::create(path);
    return std::make_shared<vexa::ReplacingWriter>(open(view, replacement->mainStream(), format, options), replacement);
}

std::shared_ptr<vexa::Writer> OrvekWriterPlugin::open(std::shared_ptr<vexa::View> view,
                                                      std::shared_ptr<vexa::StreamAccess> stream,
                                                      const std::string& format, const plexo::OptionMap& options)
{
    checkFormat(format);
    // Data files written through a replacement are held beneath the header's folder, as the
    // reader holds them, and the same switch lets them out.
    if (auto replacement = std::dynamic_pointer_cast<vexa::FileReplacement>(stream ? stream->storage() : nullptr))
        replacement->setConfined(!plexo::dataOutsideFolderAllowed(options));
    if (std::dynamic_pointer_cast<vexa::ImageView>(view))
        return std::make_shared<OrvekImageWriter>(view, stream);
    if (std::dynamic_pointer_cast<vexa::MultiImageView>(view))
        return std::make_shared<OrvekMultiImageWriter>(view, stream);
    throw vexa::Error("Unsupported view type");
}
