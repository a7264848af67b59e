// The storage conformance suite over the remote storages: web objects served by nginx on
// loopback (plexo::HttpStorage with http:// URLs) and S3 objects of a real S3 server on loopback
// that checks every request's signature (plexo::HttpStorage with s3:// URIs). Both are read-only
// storages: their writes are staged uploads, tested with the writers.
//
// tools/with_loopback_servers.py starts the servers and names them in the environment:
// PLEXO_CONFORMANCE_WEB_ROOT (the folder nginx serves), PLEXO_CONFORMANCE_WEB_URL (its URL),
// PLEXO_CONFORMANCE_S3_BUCKET and the AWS_* settings of the S3 server.
#include "storage_conformance.h"

#include <plexo/HttpStorage.h>
#include <plexo/Options.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace storageconformance {
namespace {

std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run this program through "
                                 "tools/with_loopback_servers.py, which starts the servers it tests");
    return value;
}

// A name no other fixture of this run uses.
std::string freshName(const char* kind)
{
    static int made = 0;
    return std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
}

void writeFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

// Files in a folder of their own beneath the web server's root; objects are their URLs.
class WebStorageFixture
{
public:
    static constexpr const char* name = "HttpStorage";
    static constexpr bool writable = false;

    WebStorageFixture() : m_folder(freshName("web")), m_root(setting("PLEXO_CONFORMANCE_WEB_ROOT")) {}
    ~WebStorageFixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(m_root) / m_folder, ignored);
    }
    WebStorageFixture(const WebStorageFixture&) = delete;
    WebStorageFixture& operator=(const WebStorageFixture&) = delete;

    std::shared_ptr<vexa::DataStorage> storage() const { return m_storage; }
    std::string path(const std::string& relative) const
    {
        return setting("PLEXO_CONFORMANCE_WEB_URL") + "/" + m_folder + "/" + relative;
    }
    void put(const std::string& relative, const std::vector<uint8_t>& bytes)
    {
        writeFile(std::filesystem::path(m_root) / m_folder / relative, bytes);
    }

private:
    std::string m_folder, m_root;
    std::shared_ptr<plexo::HttpStorage> m_storage = std::make_shared<plexo::HttpStorage>();
};

// Objects under a prefix of their own in the bucket; they are put by curl, signed with the
// server's keys, as another S3 client puts them.
class S3StorageFixture
{
public:
    static constexpr const char* name = "S3Storage";
    static constexpr bool writable = false;

    S3StorageFixture() : m_prefix(freshName("s3")) {}

    std::shared_ptr<vexa::DataStorage> storage() const { return m_storage; }
    std::string path(const std::string& relative) const
    {
        return "s3://" + setting("PLEXO_CONFORMANCE_S3_BUCKET") + "/" + m_prefix + "/" + relative;
    }
    void put(const std::string& relative, const std::vector<uint8_t>& bytes)
    {
        const std::filesystem::path body = std::filesystem::temp_directory_path() / (freshName("s3-body") + ".bin");
        writeFile(body, bytes);
        // The keys go in a config file, never on a command line others can read.
        const std::filesystem::path config = body.string() + ".curlrc";
        {
            std::ofstream out(config);
            out << "user = \"" << setting("AWS_ACCESS_KEY_ID") << ":" << setting("AWS_SECRET_ACCESS_KEY") << "\"\n";
        }
        std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::string url = setting("AWS_ENDPOINT_URL") + "/" + setting("PLEXO_CONFORMANCE_S3_BUCKET") + "/" +
                                m_prefix + "/" + relative;
        const std::string sigv4 = "aws:amz:" + setting("AWS_REGION") + ":s3";
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::execlp("curl", "curl", "-sSf", "-o", "/dev/null", "-K", config.c_str(), "--aws-sigv4", sigv4.c_str(),
                     "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", body.c_str(), url.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        const bool done = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
        std::error_code ignored;
        std::filesystem::remove(body, ignored);
        std::filesystem::remove(config, ignored);
        if (!done)
            throw std::runtime_error("cannot put the S3 object " + url);
    }

private:
    std::string m_prefix;
    std::shared_ptr<plexo::HttpStorage> m_storage =
        std::make_shared<plexo::HttpStorage>(plexo::HttpSettings::from(plexo::OptionMap()));
};

using RemoteStorages = testing::Types<WebStorageFixture, S3StorageFixture>;

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Remote, StorageConformance, RemoteStorages, FixtureNames);

} // namespace storageconformance
