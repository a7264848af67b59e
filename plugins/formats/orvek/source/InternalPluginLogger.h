#pragma once
// The plug-in's one console logger, created by the first initLog of either plug-in object.
#include <vexa/Uri.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

class InternalPluginLogger
{
public:
    InternalPluginLogger(const std::string& name, vexa::LogLevel level);

    // Creates the instance once per process; later calls change nothing.
    static void init(const std::string& name, vexa::LogLevel level);
    static void initialize(const std::string& name, vexa::LogLevel level);
    static std::shared_ptr<InternalPluginLogger> instance();
    static spdlog::level::level_enum convertLogLevel(vexa::LogLevel level);

    // The logger that records go to, or null before the host set logging up (records are dropped).
    static std::shared_ptr<spdlog::logger> recordLogger();

    std::shared_ptr<spdlog::logger> logger() { return m_logger; }
    vexa::LogLevel logLevel() { return m_level; }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    vexa::LogLevel m_level;

    static std::shared_ptr<InternalPluginLogger> s_instance;
    static std::once_flag s_initFlag;
};

// Records with their source location, the function named by `function`; when the level filters a
// record out, neither its text nor its arguments are computed.
#define ORVEK_LOG_FROM(function, level, ...)                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        auto orvekLogger_ = InternalPluginLogger::recordLogger();                                                      \
        if (orvekLogger_ && orvekLogger_->should_log(level))                                                           \
            orvekLogger_->log(spdlog::source_loc{__FILE__, __LINE__, function}, level, __VA_ARGS__);                   \
    } while (false)
// Records with the function they are written in.
#define ORVEK_LOG(level, ...) ORVEK_LOG_FROM(SPDLOG_FUNCTION, level, __VA_ARGS__)
#define ORVEK_LOG_INFO(...) ORVEK_LOG(spdlog::level::info, __VA_ARGS__)
#define ORVEK_LOG_WARN(...) ORVEK_LOG(spdlog::level::warn, __VA_ARGS__)
