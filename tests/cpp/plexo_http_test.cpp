// The parts of web-server access that need no server: what URLs are shown as, which URIs are
// remote, how settings are chosen and which data names are refused before any request.
// Requests themselves are tested against nginx by the Python suite (test_remote.py).
#include "plexo/HttpStorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PlexoHttp, ShownUrlsCarryNoUserInformationOrQuery)
{
    struct Case
    {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://example.org/data/scan.orvek", "http://example.org/data/scan.orvek"},
        {"https://user:secret@example.org:8443/scan.orvek", "https://example.org:8443/scan.orvek"},
        {"https://token@example.org/a@b/scan.orvek", "https://example.org/a@b/scan.orvek"},
        {"https://example.org/scan.orvek?X-Signature=abc#part", "https://example.org/scan.orvek"},
        {"http://u:p@h", "http://h"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plexo::shownUrl(c.url), c.shown) << c.url;
}

TEST(PlexoHttp, HttpAndHttpsUrisAreRemoteOthersAreNot)
{
    for (const char* uri : {"http://h/a.orvek", "HTTPS://h/a.orvek", "https://h"})
        EXPECT_TRUE(plexo::isHttpUri(uri)) << uri;
    for (const char* uri : {"file:///a.orvek", "s3://bucket/a.orvek", "/data/http://x", "httpx://h", "http:/h"})
        EXPECT_FALSE(plexo::isHttpUri(uri)) << uri;
}

TEST(PlexoHttp, OptionsWinOverTheEnvironmentWhichWinsOverDefaults)
{
    const plexo::HttpSettings defaults;
    setenv("PLEXO_HTTP_TIMEOUT", "5", 1);
    setenv("PLEXO_HTTP_VERIFY_TLS", "0", 1);
    plexo::GeneralOptions options;
    options.setFloat("http_timeout", 2.5);
    options.setInt("http_retries", 7);
    const plexo::HttpSettings fromOptions = plexo::HttpSettings::from(options);
    const plexo::HttpSettings fromEnvironment = plexo::HttpSettings::from(plexo::GeneralOptions());
    setenv("PLEXO_HTTP_TIMEOUT", "soon", 1);
    EXPECT_THROW(plexo::HttpSettings::from(plexo::GeneralOptions()), vexa::InvalidArgument);
    unsetenv("PLEXO_HTTP_TIMEOUT");
    unsetenv("PLEXO_HTTP_VERIFY_TLS");
    EXPECT_EQ(fromOptions.timeoutSeconds, 2.5);
    EXPECT_EQ(fromOptions.retries, 7);
    EXPECT_EQ(fromEnvironment.timeoutSeconds, 5.0);
    EXPECT_EQ(fromEnvironment.retries, defaults.retries);
    EXPECT_FALSE(fromEnvironment.verifyTls);
    EXPECT_TRUE(defaults.verifyTls);
}

TEST(PlexoHttp, DataNamesThatLeaveTheFolderOrNameAnotherServerAreRefused)
{
    auto storage = std::make_shared<plexo::HttpStorage>();
    const vexa::StreamAccessCapabilitySet read{vexa::StreamAccessCapability::READ};
    for (const char* name : {"../secret.bin", "a/../../secret.bin", "http://elsewhere/x.bin", "x.bin?sig=1"})
        EXPECT_THROW(storage->openStreamBeneath("http://127.0.0.1:9/data", name, read), vexa::Error) << name;
    EXPECT_THROW(storage->openStream("http://127.0.0.1:9/a.bin", {vexa::StreamAccessCapability::WRITE}), vexa::Error);
}

} // namespace

namespace {

TEST(PlexoHttp, S3UrisMapOntoTheirEndpointPathOrVirtualHostStyle)
{
    struct Case
    {
        const char* endpoint;
        bool pathStyle;
        const char* uri;
        const char* url;
    } cases[] = {
        {"http://127.0.0.1:9000", true, "s3://data/run%207/scan.orvek", "http://127.0.0.1:9000/data/run%207/scan.orvek"},
        {"https://s3.eu-west-1.amazonaws.com", false, "s3://data/scan.orvek",
         "https://data.s3.eu-west-1.amazonaws.com/scan.orvek"},
        {"http://h", false, "http://h/x.orvek", "http://h/x.orvek"},
    };
    for (const Case& c : cases)
    {
        plexo::HttpSettings settings;
        settings.s3Endpoint = c.endpoint;
        settings.s3PathStyle = c.pathStyle;
        EXPECT_EQ(plexo::HttpStorage(settings).requestUrl(c.uri), c.url) << c.uri;
    }
    for (const char* uri : {"s3://bucket-only", "s3://bucket/", "s3:///key"})
        EXPECT_THROW(plexo::HttpStorage().requestUrl(uri), vexa::InvalidArgument) << uri;
    plexo::GeneralOptions options;
    options.setString("s3_region", "eu-central-1");
    const plexo::HttpSettings aws = plexo::HttpSettings::from(options);
    EXPECT_EQ(aws.s3Endpoint, "https://s3.eu-central-1.amazonaws.com");
    EXPECT_FALSE(aws.s3PathStyle);
    options.setString("s3_endpoint", "http://127.0.0.1:9000/");
    const plexo::HttpSettings local = plexo::HttpSettings::from(options);
    EXPECT_EQ(local.s3Endpoint, "http://127.0.0.1:9000");
    EXPECT_TRUE(local.s3PathStyle);
}

} // namespace
