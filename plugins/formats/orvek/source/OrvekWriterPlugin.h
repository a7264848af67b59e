#pragma once
// Opens writers that produce ORVEK data: the plug-in object `plexo_writer_plugin`.
#include <plexo/Plugin.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class OrvekWriterPlugin : public plexo::WriterPlugin
{
public:
    constexpr OrvekWriterPlugin() = default;
    ~OrvekWriterPlugin() override {}

    const std::string& name() const override { return s_name; }
    const plexo::PluginVersion& version() const override { return s_version; }
    void initLog(vexa::LogLevel level) override;
    const std::unordered_set<std::string>& supportedFormats() const override { return s_supportedFormats; }
    const std::unordered_map<std::string, std::string>& extensionMap() const override { return s_extensionMapping; }

    // By path as the framework writes it (plexo::WriterPlugin).
    using plexo::WriterPlugin::open;
    // "scan.bin" for an image of scan.orvek, "scan_frame<i>.bin" for frame i of a multi-image;
    // none for an image (or frame) without dimensions.
    std::vector<std::string> dataNames(const std::shared_ptr<vexa::View>& view, const std::string& headerPath,
                                       const std::string& format) const override;
    std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream,
                                       const std::string& format, const plexo::OptionMap& options) override;

    static const std::string s_name;
    static const plexo::PluginVersion s_version;
    static const std::unordered_set<std::string> s_supportedFormats;
    static const std::unordered_map<std::string, std::string> s_extensionMapping;
};

extern "C" {
extern OrvekWriterPlugin plexo_writer_plugin;
}
