#include "OrvekExtractorPlugin.h"

#include "InternalPluginLogger.h"
#include "OrvekIdentity.h"
#include "JsonConvert.h"
#include "OrvekImageExtractor.h"
#include "OrvekHeaderInspector.h"
#include "OrvekMultiImageExtractor.h"
#include "OrvekPaths.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vexa/FileReplacement.h>
#include <vexa/Text.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using nlohmann::json;

const std::string OrvekExtractorPlugin::s_name = kOrvekPluginName;
const plexo::PluginVersion OrvekExtractorPlugin::s_version(kOrvekPluginVersion);
const std::unordered_set<std::string> OrvekExtractorPlugin::s_supportedFormats{kOrvekFormat};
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

// Data files must lie beneath the header's folder unless the caller allows otherwise.
std::shared_ptr<vexa::FileStorage> readStorage(const plexo::OptionMap& options)
{
    return OrvekPaths::dataOutsideAllowed(options) ? vexa::FileStorage::unconfined() : vexa::FileStorage::instance();
}

[[noreturn]] void replacedWhileOpening(const vexa::StreamAccess& stream)
{
    throw vexa::Error(fmt::format("The ORVEK file '{0}' was replaced while it was being opened: open it again",
                                  stream.path()));
}

} // namespace

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(const std::string& path, const std::string& format,
                                                       const plexo::OptionMap& options)
{
    // A rewrite moves the old header away before it replaces any data file, so a header that is
    // still at its path after the data files were opened is the one that names them. Otherwise
    // the image changed under the reader: open the new one.
    const auto storage = readStorage(options);
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    for (int attempt = 1;; ++attempt)
    {
        std::shared_ptr<vexa::StreamAccess> stream;
        try
        {
            stream = storage->openStream(path, readAndSeek);
        }
        catch (const vexa::Error&)
        {
            // No header for the moment of a rewrite's renames: the new one arrives in a moment.
            if (attempt >= 200 || storage->exists(path) || !vexa::FileReplacement::inProgress(path))
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        try
        {
            return open(stream, format, options);
        }
        catch (const vexa::Error&)
        {
            if (attempt >= 5 || !stream->isStale())
                throw;
        }
    }
}

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(std::shared_ptr<vexa::RandomAccess> access,
                                                       const std::string& format, const plexo::OptionMap& options)
{
    return open(vexa::StreamAccessFactory::fromRandomAccess(access), format, options);
}

std::shared_ptr<vexa::View> OrvekExtractorPlugin::open(std::shared_ptr<vexa::StreamAccess> stream,
                                                       const std::string& format, const plexo::OptionMap& options)
{
    const vexa::StreamAccessCapabilitySet readAndSeek(5);
    if (!stream || !stream->capabilities().hasAll(readAndSeek))
        throw plexo::UnsupportedFormat("input does not support the READ and SEEK capabilities");
    if (s_supportedFormats.count(format) == 0)
        throw plexo::UnsupportedFormat(fmt::format("Format {0} not supported by the plugin {1}", format, s_name));

    json document = OrvekHeader::read(*stream, options);

    if (document["view_type"].get<std::string>() == "ImageView")
    {
        auto image = std::make_shared<OrvekImageExtractor>(document, stream);
        if (stream->isStale())
            replacedWhileOpening(*stream);
        return image;
    }
    if (document["view_type"].get<std::string>() == "MultiImageView")
        return std::make_shared<OrvekMultiImageExtractor>(document, stream);
    throw vexa::Error("Unsupported view type");
}
