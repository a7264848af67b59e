#include "OrvekExtractorPlugin.h"

#include "InternalPluginLogger.h"
#include "JsonConvert.h"
#include "OrvekImageExtractor.h"
#include "OrvekMultiImageExtractor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

using nlohmann::json;

const std::string OrvekExtractorPlugin::s_name = "OrvekPlugin";
const plexo::PluginVersion OrvekExtractorPlugin::s_version("3.0.0");
const std::unordered_set<std::string> OrvekExtractorPlugin::s_supportedFormats{"ORVEK"};
const std::unordered_map<std::string, std::string> OrvekExtractorPlugin::s_extensionMapping{{"orvek", "ORVEK"}};

extern "C" {
OrvekExtractorPlugin plexo_extractor_plugin;
}


void OrvekExtractorPlugin::initLog(vexa::LogLevel level)
{
    InternalPluginLogger::init(s_name, level);
}

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(const std::string& path, const std::string& format,
                                                       const plexo::OptionMap& options)
{
    return open(vexa::StreamAccessFactory::openFileRead(path), format, options);
}

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(std::shared_ptr<vexa::RandomAccess> access,
                                                       const std::string& format, const plexo::OptionMap& options)
{
    return open(vexa::StreamAccessFactory::fromRandomAccess(access), format, options);
}

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(std::shared_ptr<vexa::StreamAccess> stream,
                                                       const std::string& format, const plexo::OptionMap&)
{
    const vexa::StreamAccessCapabilitySet readAndSeek(5);
    if (!stream || !stream->capabilities().hasAll(readAndSeek))
        throw plexo::UnsupportedFormat("input does not support the READ and SEEK capabilities");
    if (s_supportedFormats.count(format) == 0)
        throw plexo::UnsupportedFormat(fmt::format("Format {0} not supported by the plugin {1}", format, s_name));

    stream->seek(0, vexa::SeekOrigin::END);
    const int64_t size = stream->tell();
    stream->seek(0, vexa::SeekOrigin::BEGIN);
    std::vector<char> text(static_cast<size_t>(size), 0);
    stream->read(text.size(), text.data());

    json document = json::parse(text.begin(), text.end(), nullptr, true, false);
    std::vector<char>().swap(text);
    checkJsonDepth(document);

    if (document["view_type"].get<std::string>() == "ImageView")
        return std::make_shared<OrvekImageExtractor>(document, stream);
    if (document["view_type"].get<std::string>() == "MultiImageView")
        return std::make_shared<OrvekMultiImageExtractor>(document, stream);
    throw vexa::Error("Unsupported view type");
}
