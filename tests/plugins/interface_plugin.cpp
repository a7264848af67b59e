// A plug-in library for the handshake tests, built with the interface number PLUGIN_INTERFACE or,
// without it, with no interface symbol at all. Its plug-in object ends the process on any call,
// so a framework that touches it before reading the interface number shows.
#include <plexo/Plugin.h>

#include <cstdlib>

namespace interfacetest {

[[noreturn]] inline void touched()
{
    std::abort();
}

class Extractor : public plexo::ExtractorPlugin
{
public:
    constexpr Extractor() = default;
    int api() const override { touched(); }
    const std::string& name() const override { touched(); }
    const plexo::PluginVersion& version() const override { touched(); }
    void initLog(vexa::LogLevel) override { touched(); }
    const std::unordered_set<std::string>& supportedFormats() const override { touched(); }
    const std::unordered_map<std::string, std::string>& extensionMap() const override { touched(); }
    std::shared_ptr<vexa::View> open(const std::string&, const std::string&, const plexo::OptionMap&) override
    {
        touched();
    }
    std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::StreamAccess>, const std::string&,
                                     const plexo::OptionMap&) override
    {
        touched();
    }
    std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::RandomAccess>, const std::string&,
                                     const plexo::OptionMap&) override
    {
        touched();
    }
};

} // namespace interfacetest

extern "C" {
interfacetest::Extractor plexo_extractor_plugin;
}

#ifdef PLUGIN_INTERFACE
extern "C" __attribute__((visibility("default"))) const int plexo_plugin_interface = PLUGIN_INTERFACE;
#endif
