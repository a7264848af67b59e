#include "InternalPluginLogger.h"

#include <vexa/Error.h>

#include <spdlog/sinks/stdout_color_sinks.h>

std::shared_ptr<InternalPluginLogger> InternalPluginLogger::s_instance;
std::once_flag InternalPluginLogger::s_initFlag;

InternalPluginLogger::InternalPluginLogger(const std::string& name, vexa::LogLevel level) : m_level(level)
{
    // The level is checked first, so that a refused level leaves no logger behind that
    // would make the next attempt fail; a logger already registered under the name (a second
    // copy of the plug-in in the process) is shared instead of refused.
    const spdlog::level::level_enum spdLevel = convertLogLevel(level);
    m_logger = spdlog::get(name);
    if (!m_logger)
        m_logger = spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
    m_logger->set_level(spdLevel);
}

void InternalPluginLogger::init(const std::string& name, vexa::LogLevel level)
{
    std::call_once(s_initFlag, [&] { initialize(name, level); });
}

void InternalPluginLogger::initialize(const std::string& name, vexa::LogLevel level)
{
    s_instance = std::make_shared<InternalPluginLogger>(name, level);
}

std::shared_ptr<InternalPluginLogger> InternalPluginLogger::instance()
{
    return s_instance;
}

std::shared_ptr<spdlog::logger> InternalPluginLogger::recordLogger()
{
    auto current = instance();
    return current ? current->logger() : nullptr;
}

spdlog::level::level_enum InternalPluginLogger::convertLogLevel(vexa::LogLevel level)
{
    const auto value = static_cast<uint32_t>(level);
    if (value > 6)
        throw vexa::Error("unsupported log level");
    return static_cast<spdlog::level::level_enum>(6 - value);
}
