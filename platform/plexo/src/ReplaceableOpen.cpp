// Opening an image by path while a writer may be replacing it.
#include "plexo/Plugin.h"

#include <vexa/FileReplacement.h>

#include <chrono>
#include <thread>

namespace plexo {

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
            stream = storage->openStream(path, readAndSeek);
        }
        catch (const vexa::Error&)
        {
            // No header for the moment of a rewrite's renames: the new one arrives in a moment.
            if (attempt >= 200 || storage->exists(path) || !vexa::FileReplacement::inProgress(path))
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

} // namespace plexo
