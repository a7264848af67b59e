#pragma once
// The framework's entry points: open, read and write views through the plug-ins.
// A format is chosen by name or, when none is given (or the name is empty), by the file extension
// of the path, or of the stream's path. Options reach the plug-in through GeneralOptions::select
// with the format and the plug-in's name. Failures are vexa::Error or a subclass: an exception of
// another kind raised inside a plug-in arrives as vexa::Error with the same text.
#include "plexo/Options.h"
#include "plexo/Plugin.h"

#include <vexa/DataAccess.h>
#include <vexa/Uri.h>
#include <vexa/View.h>
#include <vexa/Writer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plexo {

// Loads the plug-ins (once); true when at least one format is available.
bool init();

// Folders searched for plug-in libraries: PLEXO_PLUGIN_PATH (colon-separated), then the default
// unless PLEXO_NO_DEFAULT_PLUGIN_FOLDER is switched on (1, true, yes, on).
std::vector<std::string> pluginSearchPath();
// The folder "plexo/plugins" beside the framework library (in a Python wheel: "plugins" beside
// it, inside the plexo package).
std::string defaultPluginFolder();
// Names of the plug-ins loaded, in loading order.
std::vector<std::string> loadedPlugins();
const ExtractorPlugin& extractorPlugin(const std::string& format);
const WriterPlugin& writerPlugin(const std::string& format);
// Every format and extension known, for listing.
std::vector<std::string> supportedFormats();
// File extension (without dot) -> format name, merged over every plug-in (the first one wins).
std::map<std::string, std::string> supportedExtensions();

// Format name for a file extension ("orvek" or ".orvek"); unknown extensions are UnsupportedFormat.
std::string formatFromExtension(const std::string& extension);
// Format of a path from its extension.
std::string formatFromPath(const std::string& path);

// The images a header describes and the data files they need, read from the header alone by
// its format's HeaderReader (UnsupportedFormat when the format has none): no data file is
// opened. `location` is a path, a file: URI or a URI of a registered scheme; the header is read
// as the readers read one (a regular file, within the header limit).
// The data files (named as the header will name them, relative to its folder) that writing `view`
// with its header at `headerPath` makes, told by the format's plug-in before anything is written
// (`format` "" for the one the path's extension names).
std::vector<std::string> plannedDataNames(std::shared_ptr<vexa::View> view, const std::string& headerPath,
                                          const std::string& format = std::string());
HeaderDescription describeHeader(const std::string& location, const std::string& format = std::string(),
                                 const GeneralOptions& options = GeneralOptions());
HeaderDescription describeHeader(std::shared_ptr<vexa::StreamAccess> header, const std::string& format,
                                 const GeneralOptions& options);

// Credentials, kept in memory only and never shown. For http and https they belong to one
// server, named "scheme://host[:port]" (the scheme's default port if none), and are sent to no
// other: the scheme alone is a vexa::InvalidArgument. Other schemes take the scheme alone ("s3").
void addCredentials(const std::string& scheme, const std::string& user, const std::string& secret);
bool hasCredentials(const std::string& scheme);

std::shared_ptr<vexa::View> openView(const std::string& path);
std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format);
std::shared_ptr<vexa::View> openView(const vexa::Uri& uri);
std::shared_ptr<vexa::View> openView(const vexa::Uri& uri, const std::string& format);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::DataAccess> access, const std::string& format);
std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format, const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(const std::string& path, const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                     const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                     const GeneralOptions& options);

std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const GeneralOptions& options);
std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const std::string& format,
                                            const GeneralOptions& options);

// Opens and returns the image (a multi-image's first frame is not chosen for you: an error).
std::shared_ptr<vexa::ImageView> readImage(const std::string& path);
std::shared_ptr<vexa::ImageView> readImage(const std::string& path, const GeneralOptions& options);
std::shared_ptr<vexa::ImageView> readImageFromUri(const std::string& uri, const GeneralOptions& options);

void writeView(std::shared_ptr<vexa::View> view, const std::string& path);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access, const std::string& format);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format,
               const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
               const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format);

void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const GeneralOptions& options);
void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const std::string& format,
                    const GeneralOptions& options);

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format);
// `storageName`: when not empty, the name under which the access's storage holds the output.
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format, const std::string& storageName);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const std::string& format, const GeneralOptions& options);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const GeneralOptions& options);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream,
                                         const std::string& format, const GeneralOptions& options);

} // namespace plexo
