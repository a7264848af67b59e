#pragma once
// The interface that format plug-ins implement. A plug-in library exports two objects,
// `plexo_extractor_plugin` (an ExtractorPlugin) and `plexo_writer_plugin` (a WriterPlugin), and the
// int `plexo_plugin_interface` (PLEXO_EXPORT_PLUGIN_INTERFACE()).
#include "plexo/Options.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/Uri.h>
#include <vexa/View.h>
#include <vexa/Writer.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace plexo {

// The interface number that plug-ins of this framework answer with api().
constexpr int PLUGIN_API = 2;

// The C symbol, holding an int, through which a plug-in library tells the interface number it was
// built against. The framework reads it before it touches the plug-in objects, and skips a
// library that lacks it or holds another number.
#define PLEXO_PLUGIN_INTERFACE_SYMBOL "plexo_plugin_interface"

// A refused stream, format or storage.
class UnsupportedFormat : public vexa::Error
{
public:
    using vexa::Error::Error;
    ~UnsupportedFormat() override; // defined in the library: one type identity across modules
};

// "major.minor.patch"; anything else is a vexa::InvalidArgument.
class PluginVersion
{
public:
    explicit PluginVersion(const std::string& text);
    int major() const { return m_major; }
    int minor() const { return m_minor; }
    int patch() const { return m_patch; }
    std::string toString() const;
    bool operator==(const PluginVersion& o) const { return m_major == o.m_major && m_minor == o.m_minor && m_patch == o.m_patch; }

private:
    int m_major = 0;
    int m_minor = 0;
    int m_patch = 0;
};

class Plugin
{
public:
    constexpr Plugin() = default;
    virtual ~Plugin() = default;
    virtual int api() const { return PLUGIN_API; }
    virtual const std::string& name() const = 0;
    virtual const PluginVersion& version() const = 0;
    virtual void initLog(vexa::LogLevel level) = 0;
};

class FormatPlugin : public Plugin
{
public:
    constexpr FormatPlugin() = default;
    virtual const std::unordered_set<std::string>& supportedFormats() const = 0;
    // File extension without dot -> format name.
    virtual const std::unordered_map<std::string, std::string>& extensionMap() const = 0;
};

class ExtractorPlugin : public FormatPlugin
{
public:
    constexpr ExtractorPlugin() = default;
    virtual std::shared_ptr<vexa::View> open(const std::string& path, const std::string& format,
                                             const OptionMap& options) = 0;
    virtual std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                             const OptionMap& options) = 0;
    virtual std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                             const OptionMap& options) = 0;
};

class WriterPlugin : public FormatPlugin
{
public:
    constexpr WriterPlugin() = default;
    virtual std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view, const std::string& path,
                                               const std::string& format, const OptionMap& options) = 0;
    virtual std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view,
                                               std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                               const OptionMap& options) = 0;
};

} // namespace plexo

// Exports the interface number of the framework a plug-in library is built against; written once,
// at namespace scope, in one source of each plug-in library.
#define PLEXO_EXPORT_PLUGIN_INTERFACE()                                                                                \
    extern "C" __attribute__((visibility("default"))) const int plexo_plugin_interface = plexo::PLUGIN_API
