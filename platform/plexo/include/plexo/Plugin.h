#pragma once
// The interface that format plug-ins implement. A plug-in library exports two objects,
// `plexo_extractor_plugin` (an ExtractorPlugin) and `plexo_writer_plugin` (a WriterPlugin), and the
// int `plexo_plugin_interface` (PLEXO_EXPORT_PLUGIN_INTERFACE()); it may export a HeaderReader
// as `plexo_header_reader_v2`.
#include "plexo/Options.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/Uri.h>
#include <vexa/View.h>
#include <vexa/Writer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace plexo {

// The interface number that plug-ins of this framework answer with api().
constexpr int PLUGIN_API = 3;

// The C symbol, holding an int, through which a plug-in library tells the interface number it was
// built against. The framework reads it before it touches the plug-in objects, and skips a
// library that lacks it or holds another number.
#define PLEXO_PLUGIN_INTERFACE_SYMBOL "plexo_plugin_interface"

// A refused stream, format or storage.
class UnsupportedFormat : public vexa::Error
{
public:
    using vexa::Error::Error;
    ~UnsupportedFormat() override; // defined in the library: one type identity across modules
};

// "major.minor.patch"; anything else is a vexa::InvalidArgument.
class PluginVersion
{
public:
    explicit PluginVersion(const std::string& text);
    int major() const { return m_major; }
    int minor() const { return m_minor; }
    int patch() const { return m_patch; }
    std::string toString() const;
    bool operator==(const PluginVersion& o) const { return m_major == o.m_major && m_minor == o.m_minor && m_patch == o.m_patch; }

private:
    int m_major = 0;
    int m_minor = 0;
    int m_patch = 0;
};

class Plugin
{
public:
    constexpr Plugin() = default;
    virtual ~Plugin() = default;
    virtual int api() const { return PLUGIN_API; }
    virtual const std::string& name() const = 0;
    virtual const PluginVersion& version() const = 0;
    virtual void initLog(vexa::LogLevel level) = 0;
};

class FormatPlugin : public Plugin
{
public:
    constexpr FormatPlugin() = default;
    virtual const std::unordered_set<std::string>& supportedFormats() const = 0;
    // File extension without dot -> format name.
    virtual const std::unordered_map<std::string, std::string>& extensionMap() const = 0;
};

// A format plug-in gives format semantics only: it reads a view from a header stream and writes
// a view into one, opening its data files through that stream's storage. The per-file guarantees
// (a header that is a regular file within the size limit, data files confined beneath its folder,
// the retries around a replacement, the staged and atomic replacement of every file written) are
// the framework's: the forms by path and by random access are given here, on top of the stream
// forms, and a plug-in does not override them.
class ExtractorPlugin : public FormatPlugin
{
public:
    constexpr ExtractorPlugin() = default;
    // The header at `path` opened by openReplaceable and handed to the stream form.
    virtual std::shared_ptr<vexa::View> open(const std::string& path, const std::string& format,
                                             const OptionMap& options);
    virtual std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                             const OptionMap& options) = 0;
    // The random access read as a stream.
    virtual std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                             const OptionMap& options);
};

class WriterPlugin : public FormatPlugin
{
public:
    constexpr WriterPlugin() = default;
    // The stream form writing into a replacement of `path` (openReplacing), put in place when the
    // writer finishes.
    virtual std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view, const std::string& path,
                                               const std::string& format, const OptionMap& options);
    virtual std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view,
                                               std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                               const OptionMap& options) = 0;
    // The data files that writing `view` with its header at `headerPath` makes, named as the
    // header will name them (relative to its folder), known before anything is written: writers
    // that fill the data files themselves (Python's, an upload) and tools that clean up after a
    // write ask this instead of knowing the format's names. The default: the plug-in cannot tell
    // (UnsupportedFormat).
    virtual std::vector<std::string> dataNames(const std::shared_ptr<vexa::View>& view, const std::string& headerPath,
                                               const std::string& format) const;
};

// How the framework opens an image by path, alike for every format: the header (a regular file,
// within maxHeaderBytes(options)) through the file storage that confines its data files as
// `options` say (dataOutsideFolderAllowed), handed to `open`. A writer replacing the image moves
// the old header away before it replaces any data file, so a header still at its path once
// `open` has opened the data files names them; a header missing for the moment of a rewrite's
// renames is waited for (a short while), and an image replaced while it was being opened (the
// header stream is stale once `open` returns or fails) is opened again, a few times at most.
// Errors name the header as a `format` header.
std::shared_ptr<vexa::View> openReplaceable(
    const std::string& path, const std::string& format, const OptionMap& options,
    const std::function<std::shared_ptr<vexa::View>(std::shared_ptr<vexa::StreamAccess>)>& open);

// Refuses (vexa::Error, naming the header as a `format` header) a header stream longer than
// maxHeaderBytes(options): every header is read whole, so its size is bounded before a plug-in
// allocates anything for it.
void checkHeaderSize(vexa::StreamAccess& header, const std::string& format, const OptionMap& options);

// How the framework writes an image by path, alike for every format: every file goes into a
// replacement of `path` (durable when `options` say "durable"; data files confined as
// dataOutsideFolderAllowed(options) says), the header into its main stream through `open`, and
// the returned writer puts them in place once it has finished; a write that fails or is
// dropped leaves the old image.
std::shared_ptr<vexa::Writer> openReplacing(
    const std::string& path, const OptionMap& options,
    const std::function<std::shared_ptr<vexa::Writer>(std::shared_ptr<vexa::StreamAccess>)>& open);

// One image as its header describes it, read from the header alone.
struct HeaderImage
{
    std::string label;           // "" for a single image, "frame 3" for a frame of a multi-image
    vexa::VectorXu64 shape;      // in file order
    vexa::DataType dataType;
    bool hasData = false;        // whether the header names a data file
    std::string dataName;        // the data file as the header names it (relative to its folder)
    uint64_t dataBytes = 0;      // the bytes the data file needs
    // The calibration and image information, and the metadata, as the reader gives them (null
    // where the header has none).
    std::shared_ptr<vexa::ImageProperties> properties;
    std::shared_ptr<vexa::MetadataNode> metadata;
    // Why the properties or the metadata could not be read ("" when they could): the shape, type
    // and data file are described all the same, so that a tool can still check the data files.
    std::string unreadable;
};

// What a header holds: one image, or the frames of a multi-image with its own metadata.
struct HeaderDescription
{
    bool multiImage = false;
    std::vector<HeaderImage> images;              // the image, or the frames in order
    std::shared_ptr<vexa::MetadataNode> metadata; // a multi-image's own (null when none)
    std::string unreadable;                       // why that metadata could not be read
};

// The C symbol of a plug-in library's optional HeaderReader object. The name carries the version
// of HeaderReader and HeaderDescription: a library built against another layout of them exports
// another name, which the framework does not look up (so it never calls into a mismatched object).
#define PLEXO_HEADER_READER_SYMBOL "plexo_header_reader_v2"

// Reads a format's headers on their own: which images they describe and which data files those
// need, how many bytes each, without opening any data file. Tools that check, copy or upload an
// image's files use it (the command line's info and verify, the S3 upload), so they work when
// the data files are missing or broken and never parse a format's header themselves.
class HeaderReader
{
public:
    constexpr HeaderReader() = default;
    virtual ~HeaderReader() = default;
    virtual const std::unordered_set<std::string>& supportedFormats() const = 0;
    // `header` is the header's stream (READ and SEEK); errors name it.
    virtual HeaderDescription describe(std::shared_ptr<vexa::StreamAccess> header, const std::string& format,
                                       const OptionMap& options) const = 0;
};

} // namespace plexo

// Exports the interface number of the framework a plug-in library is built against; written once,
// at namespace scope, in one source of each plug-in library.
#define PLEXO_EXPORT_PLUGIN_INTERFACE()                                                                                \
    extern "C" __attribute__((visibility("default"))) const int plexo_plugin_interface = plexo::PLUGIN_API
