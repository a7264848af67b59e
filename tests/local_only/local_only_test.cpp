// A program that links the framework alone: local files never load the remote storage (nor
// libcurl); the first http:// URI loads it from beside the framework, and the framework then
// opens it through the storage registered for the scheme.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

bool mapped(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

TEST(LocalOnly, TheRemoteStorageIsLoadedOnlyForItsSchemes)
{
    const auto folder = std::filesystem::temp_directory_path() / ("plexo-local-only-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto image = vexa::MemoryImageView::create({3, 2}, vexa::DataTypeId::UINT8);
    plexo::writeView(image, (folder / "a.orvek").string());
    EXPECT_TRUE(plexo::readImage((folder / "a.orvek").string()));
    plexo::writeViewToUri(image, "file://" + (folder / "b.orvek").string(), plexo::GeneralOptions());
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(mapped("libplexo-remote"));
    EXPECT_FALSE(mapped("libcurl"));

    plexo::GeneralOptions options;
    options.setInt("http_retries", 0);
    // Port 9 on loopback: refused at once, after the scheme's storage has taken the URI.
    EXPECT_THROW(plexo::openViewFromUri("http://127.0.0.1:9/x.orvek", options), vexa::Error);
    EXPECT_TRUE(mapped("libplexo-remote"));
    const auto schemes = plexo::registeredSchemes();
    EXPECT_EQ(schemes, (std::vector<std::string>{"http", "https", "s3"}));
}

} // namespace
