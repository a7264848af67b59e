// The parts of web-server access that need no server: what URLs are shown as, which URIs are
// remote, how settings are chosen, which data names are refused before any request and what is
// taken from an answer's header lines. Requests themselves are tested against nginx by the
// Python suite (test_remote.py).
#include "../../platform/remote/src/HttpCall.h"
#include "../../platform/remote/src/S3StreamedObject.h"
#include "../../platform/remote/src/S3Upload.h"
#include "plexo/HttpStorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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

// Whether an object needs to be asked for a byte on opening: only an answer whose own header
// lines name the unit "bytes" in Accept-Ranges spares that request.
TEST(PlexoHttp, AnAnswerAcceptsRangesOfBytesOnlyWhenItsAcceptRangesNamesThem)
{
    struct Case
    {
        std::vector<std::string> lines;
        bool accepts;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "Accept-Ranges: bytes\r\n", "Content-Length: 10\r\n"}, true},
        {{"HTTP/2 200\r\n", "accept-ranges:BYTES\r\n"}, true},
        {{"HTTP/1.1 200 OK\r\n", "Accept-Ranges: other, bytes \r\n"}, true},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n"}, false}, // not said: asked on opening
        {{"HTTP/1.1 200 OK\r\n", "Accept-Ranges: none\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "Accept-Ranges: \r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "Accept-Ranges: bytesize\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "X-Accept-Ranges: bytes\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n", "X-Note: Accept-Ranges: bytes\r\n"}, false},
        // What an interim answer said is not the final answer's.
        {{"HTTP/1.1 100 Continue\r\n", "Accept-Ranges: bytes\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, false},
    };
    for (const Case& c : cases)
    {
        plexo::detail::Response response;
        std::string shown;
        for (const std::string& line : c.lines)
        {
            plexo::detail::takeHeaderLine(response, line);
            shown += line;
        }
        EXPECT_EQ(response.acceptsByteRanges, c.accepts) << shown;
    }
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

// The path a request goes to is the one its signature covers: the key decoded once from the
// URI, then each segment encoded with only A-Z a-z 0-9 - . _ ~ kept, so that a key is sent the
// same way whether it was written or read, and whichever way the URI spelt it.
TEST(PlexoHttp, S3KeysAreEncodedOnceAndTheSameWhicheverWayTheUriSpellsThem)
{
    plexo::HttpSettings settings;
    settings.s3Endpoint = "http://127.0.0.1:9000";
    settings.s3PathStyle = true;
    const plexo::HttpStorage storage(settings);
    struct Case
    {
        const char* uri;
        const char* path;
    } cases[] = {
        {"s3://images/a b.orvek", "/images/a%20b.orvek"},
        {"s3://images/a%20b.orvek", "/images/a%20b.orvek"},
        {"s3://images/x+y.orvek", "/images/x%2By.orvek"},
        {"s3://images/x%2By.orvek", "/images/x%2By.orvek"},
        {"s3://images/100%25.orvek", "/images/100%25.orvek"},
        {"s3://images/run 7/(1)!=&~.bin", "/images/run%207/%281%29%21%3D%26~.bin"},
        {"s3://images/donn\303\251es.orvek", "/images/donn%C3%A9es.orvek"},
        {"s3://images/a//b.orvek", "/images/a//b.orvek"},
        {"s3://images/a/./../b.orvek", "/images/a/./../b.orvek"}, // S3 keys are not tidied
        {"s3://images/q?x=1#f", "/images/q%3Fx%3D1%23f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage.requestUrl(c.uri), std::string("http://127.0.0.1:9000") + c.path) << c.uri;
    // A '%' not followed by two hexadecimal digits is no encoding the URI may carry.
    EXPECT_THROW(storage.requestUrl("s3://images/100%.orvek"), vexa::InvalidArgument);
}

TEST(PlexoHttp, BucketNamesThatS3RefusesAreRefusedBeforeAnyRequest)
{
    plexo::HttpSettings settings;
    settings.s3Endpoint = "http://127.0.0.1:9";
    settings.s3PathStyle = true;
    const plexo::HttpStorage storage(settings);
    for (const char* bucket : {"abc", "images", "my-bucket.v2", "0ab", "a-1", "192.168.5.4x",
                               "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0"})
        EXPECT_NO_THROW(storage.requestUrl(std::string("s3://") + bucket + "/k")) << bucket;
    for (const char* bucket : {"ab", "Images", "my_bucket", "-abc", "abc-", ".abc", "abc.", "a..b", "192.168.5.4",
                               "abc def", "ab%63", "b\303\251b",
                               "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01"})
        EXPECT_THROW(storage.requestUrl(std::string("s3://") + bucket + "/k"), vexa::InvalidArgument) << bucket;
    auto reader = std::make_shared<plexo::HttpStorage>(settings);
    EXPECT_THROW(reader->exists("s3://Bad_Bucket/k"), vexa::InvalidArgument); // port 9: no request made
}

TEST(PlexoHttp, TimeoutsMustBeFiniteAndPositive)
{
    for (const char* variable : {"PLEXO_HTTP_TIMEOUT", "PLEXO_HTTP_CONNECT_TIMEOUT"})
    {
        for (const char* text : {"nan", "NAN", "inf", "-inf", "1e999", "0", "-1", "0x0", "-0"})
        {
            setenv(variable, text, 1);
            EXPECT_THROW(plexo::HttpSettings::from(plexo::GeneralOptions()), vexa::InvalidArgument)
                << variable << "=" << text;
        }
        setenv(variable, "0.25", 1);
        EXPECT_NO_THROW(plexo::HttpSettings::from(plexo::GeneralOptions())) << variable;
        unsetenv(variable);
    }
    for (const char* key : {"http_timeout", "http_connect_timeout"})
        for (const double value : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()})
        {
            plexo::GeneralOptions options;
            options.setFloat(key, value);
            EXPECT_THROW(plexo::HttpSettings::from(options), vexa::InvalidArgument) << key << "=" << value;
        }
    setenv("PLEXO_HTTP_RETRIES", "nan", 1);
    EXPECT_THROW(plexo::HttpSettings::from(plexo::GeneralOptions()), vexa::InvalidArgument);
    unsetenv("PLEXO_HTTP_RETRIES");
}

} // namespace

// The parts of an S3 upload: every connection gets some, within S3's limits.
struct PartSizeCase
{
    uint64_t objectBytes;
    size_t connections;
    uint64_t partBytes;
};

class S3PartSize : public ::testing::TestWithParam<PartSizeCase>
{
};

TEST_P(S3PartSize, FitsTheConnectionsAndTheLimits)
{
    const PartSizeCase& c = GetParam();
    using plexo::detail::S3Upload;
    const uint64_t part = S3Upload::partBytesFor(c.objectBytes, c.connections);
    EXPECT_EQ(part, c.partBytes);
    EXPECT_GE(part, S3Upload::kSmallestPart);
    EXPECT_LE(part, S3Upload::kLargestPart);
    EXPECT_LE((c.objectBytes + part - 1) / part, S3Upload::kMostParts);
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
INSTANTIATE_TEST_SUITE_P(Sizes, S3PartSize,
                         ::testing::Values(PartSizeCase{17 * kMiB, 16, 5 * kMiB},   // the least S3 takes
                                           PartSizeCase{64 * kMiB, 4, 8 * kMiB},    // two parts a connection
                                           PartSizeCase{1 * kGiB, 16, 16 * kMiB},   // at most 16 MiB
                                           PartSizeCase{200 * kGiB, 16, 21 * kMiB}, // 10,000 parts hold it
                                           PartSizeCase{5000 * kGiB, 16, 513 * kMiB}));

// A data object sent as it is written has no size known in advance: its parts grow so that
// 10,000 of them hold any object S3 takes (5 TiB), each within S3's limits.
class S3StreamedPartSize : public ::testing::TestWithParam<uint64_t>
{
};

TEST_P(S3StreamedPartSize, TenThousandPartsHoldTheObject)
{
    using plexo::detail::S3StreamedObject;
    const uint64_t objectBytes = GetParam();
    uint64_t sent = 0, number = 1;
    for (; sent < objectBytes; ++number)
    {
        const uint64_t part = S3StreamedObject::partBytesAt(number);
        ASSERT_GE(part, plexo::detail::S3Upload::kSmallestPart);
        ASSERT_LE(part, plexo::detail::S3Upload::kLargestPart);
        ASSERT_GE(part, number > 1 ? S3StreamedObject::partBytesAt(number - 1) : part); // never shrinking
        sent += part;
    }
    EXPECT_LE(number - 1, plexo::detail::S3Upload::kMostParts);
}

INSTANTIATE_TEST_SUITE_P(Sizes, S3StreamedPartSize,
                         ::testing::Values(16 * kMiB, 1 * kGiB, 160 * kGiB, 1024 * kGiB, 5 * 1024 * kGiB));
