/*
 * Declares a plug-in class that adds no data members of its own: its queries answer from static
 * tables, and open() builds a new view per call.
 */
#pragma once
// Opens ORVEK headers for reading: the plug-in object `plexo_extractor_plugin`.
#include <plexo/Plugin.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

class OrvekExtractorPlugin : public plexo::ExtractorPlugin
{
public:
    // Being constexpr, it lets the global plexo_extractor_plugin be constant-initialised, ahead of
    // the static containers below, which are built while the library loads. supportedFormats() and
    // extensionMap() return references to those containers, so they must not be used earlier.
    constexpr OrvekExtractorPlugin() = default;
    ~OrvekExtractorPlugin() override {}

    const std::string& name() const override { return s_name; }
    const plexo::PluginVersion& version() const override { return s_version; }
    void initLog(vexa::LogLevel level) override;
    const std::unordered_set<std::string>& supportedFormats() const override { return s_supportedFormats; }
    const std::unordered_map<std::string, std::string>& extensionMap() const override { return s_extensionMapping; }

    // By path and by random access as the framework opens them (plexo::ExtractorPlugin).
    using plexo::ExtractorPlugin::open;
    std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                     const plexo::OptionMap& options) override;

    // Public because OrvekHeaderReader reads the name and the format set from here.
    static const std::string s_name;
    static const plexo::PluginVersion s_version;
    static const std::unordered_set<std::string> s_supportedFormats;
    static const std::unordered_map<std::string, std::string> s_extensionMapping;
};

extern "C" {
extern OrvekExtractorPlugin plexo_extractor_plugin;
}
