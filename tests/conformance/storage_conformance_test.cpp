// The storage conformance suite over the storages of libvexa: files on disk (the confined storage
// and the unconfined one) and named buffers in memory. A new storage adds its fixture here (or
// instantiates the suite beside its own tests) and one entry in EveryStorage.
#include "storage_conformance.h"

#include <vexa/DataAccess.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace storageconformance {
namespace {

// Files in a folder of their own under the system's temporary folder; object names are paths in it.
template <bool Confined>
class FileStorageFixture
{
public:
    static constexpr const char* name = Confined ? "FileStorage" : "UnconfinedFileStorage";
    static constexpr bool writable = true;

    FileStorageFixture()
    {
        std::string folder = (std::filesystem::temp_directory_path() / "storage-conformance-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            throw std::runtime_error("cannot make a temporary folder from " + folder);
        m_root = folder;
    }
    ~FileStorageFixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    FileStorageFixture(const FileStorageFixture&) = delete;
    FileStorageFixture& operator=(const FileStorageFixture&) = delete;

    std::shared_ptr<vexa::DataStorage> storage() const
    {
        return Confined ? vexa::FileStorage::instance() : vexa::FileStorage::unconfined();
    }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    void put(const std::string& relative, const std::vector<uint8_t>& bytes)
    {
        const std::filesystem::path file = path(relative);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write " + file.string());
    }

private:
    std::string m_root;
};

// Buffers of one MemoryStorage; object names are the buffers' names, placed with put().
class MemoryStorageFixture
{
public:
    static constexpr const char* name = "MemoryStorage";
    static constexpr bool writable = true;

    std::shared_ptr<vexa::DataStorage> storage() const { return m_storage; }
    std::string path(const std::string& relative) const { return relative; }
    void put(const std::string& relative, const std::vector<uint8_t>& bytes) { m_storage->put(relative, bytes); }

private:
    std::shared_ptr<vexa::MemoryStorage> m_storage = vexa::MemoryStorage::create();
};

using EveryStorage = testing::Types<FileStorageFixture<true>, FileStorageFixture<false>, MemoryStorageFixture>;

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Storages, StorageConformance, EveryStorage, FixtureNames);

} // namespace storageconformance
