/*
 * Opens an ORVEK header stream as a view. open() checks the stream's capabilities and the format
 * name, has OrvekHeader::read parse the document, and lets view_type choose between the
 * single-image and the multi-image extractor. The stream is handed on to the extractor, which
 * finds the data files through it. The static tables defined here also give the header reader its
 * format set and plug-in name.
 */
#include "OrvekExtractorPlugin.h"

#include "InternalPluginLogger.h"
#include "OrvekIdentity.h"
#include "JsonConvert.h"
#include "OrvekImageExtractor.h"
#include "OrvekHeaderReader.h"
#include "OrvekMultiImageExtractor.h"
#include "OrvekPaths.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vexa/Text.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using nlohmann::json;

const std::string OrvekExtractorPlugin::s_name = kOrvekPluginName;
const plexo::PluginVersion OrvekExtractorPlugin::s_version(kOrvekPluginVersion);
const std::unordered_set<std::string> OrvekExtractorPlugin::s_supportedFormats{kOrvekFormat};
// The key has no leading dot: "orvek" leads to "ORVEK".
const std::unordered_map<std::string, std::string> OrvekExtractorPlugin::s_extensionMapping{{kOrvekExtension, kOrvekFormat}};

extern "C" {
OrvekExtractorPlugin plexo_extractor_plugin;
}

PLEXO_EXPORT_PLUGIN_INTERFACE();


void OrvekExtractorPlugin::initLog(vexa::LogLevel level)
{
    InternalPluginLogger::init(s_name, level);
}

namespace {

} // namespace

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(std::shared_ptr<vexa::StreamAccess> stream,
                                                       const std::string& format, const plexo::OptionMap& /*options*/)
{
    const vexa::StreamAccessCapabilitySet readAndSeek(5);
    if (!stream || !stream->capabilities().hasAll(readAndSeek))
        throw plexo::UnsupportedFormat("input does not support the READ and SEEK capabilities");
    if (s_supportedFormats.count(format) == 0)
        throw plexo::UnsupportedFormat(fmt::format("Format {0} not supported by the plugin {1}", format, s_name));

    json document = OrvekHeader::read(*stream);

    // The document is not const, so a missing view_type is inserted as null and get<std::string>()
    // throws the library's type error; the last throw is reached by strings that name another kind
    // of view.
    if (document["view_type"].get<std::string>() == "ImageView")
        return std::make_shared<OrvekImageExtractor>(document, stream);
    if (document["view_type"].get<std::string>() == "MultiImageView")
        return std::make_shared<OrvekMultiImageExtractor>(document, stream);
    throw vexa::Error("Unsupported view type");
}
