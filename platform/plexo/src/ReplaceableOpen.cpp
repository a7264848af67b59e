// The per-file guarantees of opening and writing by path, alike for every format: the header
// opened while a writer may be replacing it, its size bounded, and writes staged and replaced as one.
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
    const std::string& path, const std::string& format, const OptionMap& options,
    const std::function<std::shared_ptr<vexa::View>(std::shared_ptr<vexa::StreamAccess>)>& open)
{
    // Data files must lie beneath the header's folder unless the caller allows otherwise.
    const auto storage = dataOutsideFolderAllowed(options) ? vexa::FileStorage::unconfined()
                                                           : vexa::FileStorage::instance();
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    int waits = 0, reopens = 0, present = 0;
    for (;;)
    {
        std::shared_ptr<vexa::StreamAccess> stream;
        try
        {
            stream = storage->openStream(headerLocation(path, *storage, readAndSeek), readAndSeek);
        }
        catch (const vexa::Error&)
        {
            // No header for the moment of a rewrite's renames: the new one arrives in a moment (it
            // may be back already, once the rewrite has finished since the failed open). A header
            // that is there and still fails to open (no right to read it, not a regular file) is
            // no rewrite: it is tried once more, then its error stands.
            const bool moving = vexa::FileReplacement::inProgress(path);
            if (++waits >= 2000 || !(moving || storage->exists(path)) || (!moving && ++present >= 2))
                throw;
            std::this_thread::sleep_for(std::chrono::microseconds(waits < 50 ? 100 : 1000));
            continue;
        }
        checkHeaderSize(*stream, format, options);
        std::shared_ptr<vexa::View> view;
        try
        {
            view = open(stream);
        }
        catch (const vexa::Error&)
        {
            if (++reopens >= 5 || !stream->isStale())
                throw;
            continue;
        }
        // A header replaced while its data files were being opened may not belong to them.
        if (!stream->isStale())
            return view;
        if (++reopens >= 5)
            throw vexa::Error("The " + format + " file '" + stream->path() +
                              "' was replaced while it was being opened: open it again");
    }
}

void checkHeaderSize(vexa::StreamAccess& header, const std::string& format, const OptionMap& options)
{
    header.seek(0, vexa::SeekOrigin::END);
    const int64_t size = header.tell();
    header.seek(0, vexa::SeekOrigin::BEGIN);
    const uint64_t limit = maxHeaderBytes(options);
    if (size > 0 && static_cast<uint64_t>(size) > limit)
        throw vexa::Error("The " + format + " header '" + header.path() + "' is " + std::to_string(size) +
                          " bytes long, more than the limit of " + std::to_string(limit) + " bytes: it is not an " +
                          format + " header, or raise the limit with the option \"max_header_bytes\" or "
                          "PLEXO_MAX_HEADER_BYTES");
}

std::shared_ptr<vexa::Writer> openReplacing(
    const std::string& path, const OptionMap& options,
    const std::function<std::shared_ptr<vexa::Writer>(std::shared_ptr<vexa::StreamAccess>)>& open)
{
    auto replacement = vexa::FileReplacement::create(path, options.getFlag("durable"));
    replacement->setConfined(!dataOutsideFolderAllowed(options));
    auto writer = open(replacement->mainStream());
    if (!writer)
        return writer;
    return std::make_shared<vexa::ReplacingWriter>(std::move(writer), std::move(replacement));
}

// The forms of a plug-in's open that are the framework's.

std::shared_ptr<vexa::View> ExtractorPlugin::open(const std::string& path, const std::string& format,
                                                  const OptionMap& options)
{
    return openReplaceable(path, format, options,
                           [&](std::shared_ptr<vexa::StreamAccess> stream) { return open(std::move(stream), format, options); });
}

std::shared_ptr<vexa::View> ExtractorPlugin::open(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                                  const OptionMap& options)
{
    return open(vexa::StreamAccessFactory::fromRandomAccess(std::move(access)), format, options);
}

std::vector<std::string> WriterPlugin::dataNames(const std::shared_ptr<vexa::View>& /*view*/, const std::string& /*headerPath*/,
                                                 const std::string& format) const
{
    throw UnsupportedFormat("The plug-in " + name() + " does not tell which data files a " + format +
                            " image gets before it is written");
}

std::shared_ptr<vexa::Writer> WriterPlugin::open(std::shared_ptr<vexa::View> view, const std::string& path,
                                                 const std::string& format, const OptionMap& options)
{
    return openReplacing(path, options, [&](std::shared_ptr<vexa::StreamAccess> stream) {
        return open(view, std::move(stream), format, options);
    });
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
