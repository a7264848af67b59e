// Opening an image by path while a writer may be replacing it.
#include "Internal.h"
#include "plexo/Framework.h"
#include "plexo/Plugin.h"

#include <vexa/FileReplacement.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace plexo {

namespace {

// A header that is a symbolic link is read where it points, so that the data files it names are
// the ones beside it, where a write through the link puts them. Opened through the link first, so
// that the kernel's rules for following links apply as for any open.
std::string headerLocation(const std::string& path, vexa::DataStorage& storage,
                           vexa::StreamAccessCapabilitySet capabilities)
{
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error))
        return path;
    (void)storage.openStream(path, capabilities);
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

} // namespace

std::shared_ptr<vexa::View> openReplaceable(
    const std::string& path, const OptionMap& options,
    const std::function<std::shared_ptr<vexa::View>(std::shared_ptr<vexa::StreamAccess>)>& open)
{
    // Data files must lie beneath the header's folder unless the caller allows otherwise.
    const auto storage = dataOutsideFolderAllowed(options) ? vexa::FileStorage::unconfined()
                                                           : vexa::FileStorage::instance();
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    for (int attempt = 1;; ++attempt)
    {
        std::shared_ptr<vexa::StreamAccess> stream;
        try
        {
            stream = storage->openStream(headerLocation(path, *storage, readAndSeek), readAndSeek);
        }
        catch (const vexa::Error&)
        {
            // No header for the moment of a rewrite's renames: the new one arrives in a moment (it
            // may be back already, once the rewrite has finished since the failed open).
            if (attempt >= 2000 || !(vexa::FileReplacement::inProgress(path) || storage->exists(path)))
                throw;
            std::this_thread::sleep_for(std::chrono::microseconds(attempt < 50 ? 100 : 1000));
            continue;
        }
        try
        {
            return open(stream);
        }
        catch (const vexa::Error&)
        {
            if (attempt >= 5 || !stream->isStale())
                throw;
        }
    }
}

namespace detail {

std::vector<std::string> companionNames(const std::string& mainPath, const std::string& headerFile)
{
    const std::string format = formatFromPath(mainPath);
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    auto stream = vexa::FileStorage::unconfined()->openStream(headerFile, readAndSeek);
    std::vector<std::string> names;
    for (const HeaderImage& image : describeHeader(stream, format, GeneralOptions()).images)
        if (image.hasData)
            names.push_back(image.dataName);
    return names;
}

} // namespace detail

} // namespace plexo
