// How remote objects are fetched: each setting from a GeneralOptions entry, else from its
// environment variable, else its default, held within bounds.
#include "HttpCall.h"
#include "plexo/HttpStorage.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Text.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace plexo {
namespace {

// A number setting: finite and not negative, or with `positive` above zero (not a nan, an
// infinity or a huge number either).
double settingNumber(const OptionMap& options, const char* key, const char* variable, double fallback,
                     bool positive = false)
{
    // The finite test comes first because every comparison with a nan is false, so the range
    // checks alone would let one through.
    const auto refused = [positive](double value) {
        return !std::isfinite(value) || value < 0 || (positive && value <= 0) || value > 1e15;
    };
    const char* const wanted = positive ? "a positive number" : "a non-negative number";
    // An option that is present settles the matter: a bad value throws here and does not fall
    // through to the environment or the default.
    if (options.has(key))
    {
        // Integer options are widened, so 30 and 30.0 give the same setting.
        const double value = options.dtype(key) == vexa::DataType(vexa::DataTypeId::DOUBLE)
                                 ? options.getFloat(key)
                                 : static_cast<double>(options.getInt(key));
        if (refused(value))
            throw vexa::InvalidArgument(fmt::format("The option \"{0}\" must be {1}, not {2}", key, wanted, value));
        return value;
    }
    const char* text = std::getenv(variable);
    // A variable set to nothing counts as unset.
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must parse: "abc" stops at its start and "30s" at the "s", and both throw.
    // strtod also reads "inf" and "nan", which the range check turns away.
    if (end == text || *end != '\0' || refused(value))
        throw vexa::InvalidArgument(fmt::format("{0} must be {1}, not '{2}'", variable, wanted, text));
    return value;
}

// The first variable with a non-empty value, in the order listed; an empty string when there is
// none.
std::string firstEnvironment(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return std::string();
}

} // namespace

HttpSettings HttpSettings::from(const OptionMap& options)
{
    // The member initialisers supply the fallbacks passed below.
    HttpSettings settings;
    settings.timeoutSeconds =
        settingNumber(options, "http_timeout", "PLEXO_HTTP_TIMEOUT", settings.timeoutSeconds, true);
    settings.connectTimeoutSeconds = settingNumber(options, "http_connect_timeout", "PLEXO_HTTP_CONNECT_TIMEOUT",
                                                   settings.connectTimeoutSeconds, true);
    settings.retries = static_cast<int>(settingNumber(options, "http_retries", "PLEXO_HTTP_RETRIES", settings.retries));
    // Zero and fractions pass the number check, so 0.5 truncates to 0 and is raised to 1 here.
    settings.maxRequests =
        std::max(1, static_cast<int>(settingNumber(options, "http_max_requests", "PLEXO_HTTP_MAX_REQUESTS",
                                                   settings.maxRequests)));
    settings.mergeGap = static_cast<uint64_t>(
        settingNumber(options, "http_merge_gap", "PLEXO_HTTP_MERGE_GAP", static_cast<double>(settings.mergeGap)));
    // The transport truncates these to whole milliseconds, and libcurl reads 0 as no limit of the
    // caller's; 0.001 still gives 1 ms.
    settings.timeoutSeconds = std::clamp(settings.timeoutSeconds, 0.001, 1e6);
    settings.connectTimeoutSeconds = std::clamp(settings.connectTimeoutSeconds, 0.001, 1e6);
    settings.retries = std::clamp(settings.retries, 0, 100);
    settings.maxRequests = std::min(settings.maxRequests, 64);
    if (options.has("http_verify_tls"))
        settings.verifyTls = options.getFlag("http_verify_tls");
    else
        settings.verifyTls = vexa::environmentFlag("PLEXO_HTTP_VERIFY_TLS", settings.verifyTls);
    if (options.has("http_ca_file"))
        settings.caFile = options.getString("http_ca_file");
    else if (const char* text = std::getenv("PLEXO_HTTP_CA_FILE"))
        settings.caFile = text;
    // An "s3_region" option that is present but empty skips the environment variables and goes on
    // to the profile.
    settings.s3Region = options.has("s3_region") ? options.getString("s3_region")
                                                 : firstEnvironment({"AWS_REGION", "AWS_DEFAULT_REGION"});
    if (settings.s3Region.empty())
        settings.s3Region = detail::s3ProfileRegion();
    if (settings.s3Region.empty())
        settings.s3Region = "us-east-1";
    settings.s3Endpoint = options.has("s3_endpoint") ? options.getString("s3_endpoint")
                                                     : firstEnvironment({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
    // An endpoint made only of slashes ends up empty and so counts as not given.
    while (!settings.s3Endpoint.empty() && settings.s3Endpoint.back() == '/')
        settings.s3Endpoint.pop_back();
    // This has to run before the AWS endpoint is filled in below, while an empty endpoint still
    // shows that none was given.
    if (options.has("s3_path_style"))
        settings.s3PathStyle = options.getFlag("s3_path_style");
    else
        settings.s3PathStyle = vexa::environmentFlag("PLEXO_S3_PATH_STYLE", !settings.s3Endpoint.empty());
    if (settings.s3Endpoint.empty())
        settings.s3Endpoint = "https://s3." + settings.s3Region + ".amazonaws.com";
    return settings;
}

} // namespace plexo
