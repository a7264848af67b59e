// PLAIN: the smallest real format plug-in, for the framework's own tests. An image is a header of
// one line of text, "x.plain":
//
//     PLAIN <data type id> <extent 0> <extent 1> ... <data file name>\n
//
// (decimal numbers, dimension 0 first), and its elements, packed densely with dimension 0 fastest,
// in the data file beside it, "x.plain.raw". Single images of one dimension or more and of any
// data type; no properties, no metadata, no multi-images.
//
// It gives format semantics only, as a format plug-in should: it reads the header stream the
// framework hands it (already a regular file within the header limit) and opens its data file
// through that stream's storage (openStreamBeneath: beneath the header's folder), and it writes
// into the stream it is given. Opening and writing by path, the retries around a replacement and
// the replacement itself are the framework's.
#include <plexo/Plugin.h>
#include <vexa/RegionCopier.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace plainformat {

const std::string kName = "PlainPlugin";
const plexo::PluginVersion kVersion("1.0.0");
const std::unordered_set<std::string> kFormats{"PLAIN"};
const std::unordered_map<std::string, std::string> kExtensions{{"plain", "PLAIN"}};

// What a header says.
struct Layout
{
    vexa::VectorXu64 shape;
    vexa::DataType dataType;
    std::string dataName;
};

// The folder part of a header's path, where its data file lies ("" when the path has none).
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The data file of the header at `path`: the header's file name with ".raw" added.
std::string dataNameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1) + ".raw";
}

void checkFormat(const std::string& format)
{
    if (kFormats.count(format) == 0)
        throw plexo::UnsupportedFormat("Format " + format + " not supported by the plugin " + kName);
}

void checkReadable(const std::shared_ptr<vexa::StreamAccess>& stream)
{
    const vexa::StreamAccessCapabilitySet readAndSeek{vexa::StreamAccessCapability::READ,
                                                      vexa::StreamAccessCapability::SEEK};
    if (!stream || !stream->capabilities().hasAll(readAndSeek))
        throw plexo::UnsupportedFormat("input does not support the READ and SEEK capabilities");
}

std::shared_ptr<vexa::ImageView> imageOf(const std::shared_ptr<vexa::View>& view)
{
    auto image = std::dynamic_pointer_cast<vexa::ImageView>(view);
    if (!image)
        throw vexa::Error("PLAIN writes single images only: the view is not an image view");
    return image;
}

// A number of the header. The exceptions of std::stoull itself (no digits, too large) are left to
// the framework, which hands them on as vexa::Error with their text: its tests rely on that.
uint64_t numberOf(const std::string& token, const std::string& path)
{
    size_t used = 0;
    const unsigned long long value = std::stoull(token, &used, 10);
    if (used != token.size() || !std::isdigit(static_cast<unsigned char>(token[0])))
        throw vexa::Error("The PLAIN header '" + path + "' holds '" + token + "' where a number belongs");
    return static_cast<uint64_t>(value);
}

// The header of `stream`, read whole (the framework has bounded its size).
Layout readHeader(vexa::StreamAccess& stream)
{
    const std::string path = stream.path();
    stream.seek(0, vexa::SeekOrigin::END);
    const int64_t size = stream.tell();
    stream.seek(0, vexa::SeekOrigin::BEGIN);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    size_t got = 0;
    while (got < text.size())
    {
        const size_t count = stream.read(text.size() - got, &text[got]);
        if (count == 0)
            break;
        got += count;
    }
    text.resize(got);

    std::istringstream line(text);
    std::vector<std::string> tokens;
    for (std::string token; line >> token;)
        tokens.push_back(token);
    if (text.empty() || text.find('\n') != text.size() - 1 || tokens.size() < 4 || tokens[0] != "PLAIN")
        throw vexa::Error("'" + path + "' is not a PLAIN header (one line: PLAIN <type id> <extents> <data file>)");
    Layout layout;
    layout.dataType = vexa::DataType(numberOf(tokens[1], path));
    std::vector<uint64_t> extents;
    for (size_t i = 2; i + 1 < tokens.size(); ++i)
        extents.push_back(numberOf(tokens[i], path));
    layout.shape = vexa::VectorXu64(std::move(extents));
    layout.dataName = tokens.back();
    return layout;
}

// A read-only image whose regions are read from its data file.
class PlainImage : public vexa::ImageView
{
public:
    // Opens the data file named by the header `header` through the header's storage, beneath the
    // header's folder.
    PlainImage(const Layout& layout, const vexa::StreamAccess& header) : m_indexer(layout.shape, layout.dataType)
    {
        const auto storage = header.storage();
        if (!storage)
            throw vexa::Error("The PLAIN header '" + header.path() + "' belongs to no storage: its data file cannot be opened");
        const auto data =
            storage->openStreamBeneath(folderOf(header.path()), layout.dataName, vexa::StreamAccessCapability::READ);
        m_data = vexa::RandomAccessFactory::fromStream(data);
        const uint64_t has = m_data->size();
        if (has < m_indexer.byteSize())
            throw vexa::Error("The data file '" + data->path() + "' holds " + std::to_string(has) +
                              " bytes, but the PLAIN header '" + header.path() + "' needs " +
                              std::to_string(m_indexer.byteSize()));
    }

    vexa::ImageCapabilitySet capabilities() const override { return vexa::ImageCapability::READ; }
    const vexa::VectorXu64& shape() const override { return m_indexer.shape(); }
    vexa::DataType dataType() const override { return m_indexer.dataType(); }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return nullptr; }
    bool readsAreRemote() const override { return m_data->readsInBatches(); }

    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        vexa::RegionCopier(m_indexer, region, m_indexer.dataType()).copy(m_data, destination);
    }

private:
    vexa::Indexer m_indexer;
    std::shared_ptr<vexa::RandomAccess> m_data;
};

// Writes the header to its stream and the data file beside it, in the header stream's storage.
class PlainImageWriter : public vexa::Writer
{
public:
    PlainImageWriter(std::shared_ptr<vexa::ImageView> image, std::shared_ptr<vexa::StreamAccess> header)
        : m_image(std::move(image)), m_header(std::move(header))
    {
        if (!m_header || !m_header->capabilities().has(vexa::StreamAccessCapability::WRITE) || !m_header->storage())
            throw vexa::InvalidArgument("The PLAIN writer needs an output stream that writes, in a storage");
        if (m_image->shape().size() == 0)
            throw vexa::Error("PLAIN stores images of one dimension or more");
        m_dataName = dataNameOf(m_header->path());
        if (m_dataName.find_first_of(" \t\n\v\f\r") != std::string::npos)
            throw vexa::Error("The PLAIN header '" + m_header->path() +
                              "' has white space in its name, so its one-line header cannot name its data file");
    }

    void writeAll() override
    {
        writeInit();
        writeData();
        writeFinish();
    }

    void writeInit() override
    {
        std::string text = "PLAIN " + std::to_string(m_image->dataType().id());
        for (const uint64_t extent : m_image->shape())
            text += " " + std::to_string(extent);
        text += " " + m_dataName + "\n";
        m_header->write(text.size(), text.data());
        m_header->flush();
    }

    // One slab of the last (slowest) dimension at a time: in the file's order, without the whole
    // image in memory.
    void writeData() override
    {
        const vexa::VectorXu64& shape = m_image->shape();
        const size_t last = shape.size() - 1;
        const vexa::Indexer layout(shape, m_image->dataType());
        const auto data = m_header->storage()->openStream(
            vexa::joinBeneath(folderOf(m_header->path()), m_dataName), vexa::StreamAccessCapability::WRITE);
        if (layout.elementCount() > 0)
        {
            vexa::VectorXu64 origin(shape.size(), 0);
            vexa::VectorXu64 size = shape;
            size[last] = 1;
            std::vector<uint8_t> slab(static_cast<size_t>(layout.byteSize() / shape[last]));
            for (uint64_t k = 0; k < shape[last]; ++k)
            {
                origin[last] = k;
                m_image->readRegion(vexa::RegionXu64(origin, size), slab.data());
                data->write(slab.size(), slab.data());
            }
        }
        data->flush();
    }

    void writeFinish() override {}
    std::string name() const override { return kName; }
    std::string version() const override { return kVersion.toString(); }
    void setOption(const std::string& key, std::shared_ptr<vexa::VariantDataValue>) override
    {
        throw vexa::Error("The PLAIN writer takes no options (\"" + key + "\" was given)");
    }

private:
    std::shared_ptr<vexa::ImageView> m_image;
    std::shared_ptr<vexa::StreamAccess> m_header;
    std::string m_dataName;
};

class PlainExtractor : public plexo::ExtractorPlugin
{
public:
    constexpr PlainExtractor() = default;
    const std::string& name() const override { return kName; }
    const plexo::PluginVersion& version() const override { return kVersion; }
    void initLog(vexa::LogLevel) override {} // PLAIN logs nothing
    const std::unordered_set<std::string>& supportedFormats() const override { return kFormats; }
    const std::unordered_map<std::string, std::string>& extensionMap() const override { return kExtensions; }

    using plexo::ExtractorPlugin::open;
    std::shared_ptr<vexa::View> open(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                     const plexo::OptionMap& /*options*/) override
    {
        checkReadable(stream);
        checkFormat(format);
        return std::make_shared<PlainImage>(readHeader(*stream), *stream);
    }
};

class PlainWriter : public plexo::WriterPlugin
{
public:
    constexpr PlainWriter() = default;
    const std::string& name() const override { return kName; }
    const plexo::PluginVersion& version() const override { return kVersion; }
    void initLog(vexa::LogLevel) override {}
    const std::unordered_set<std::string>& supportedFormats() const override { return kFormats; }
    const std::unordered_map<std::string, std::string>& extensionMap() const override { return kExtensions; }

    using plexo::WriterPlugin::open;
    std::shared_ptr<vexa::Writer> open(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream,
                                       const std::string& format, const plexo::OptionMap& /*options*/) override
    {
        checkFormat(format);
        return std::make_shared<PlainImageWriter>(imageOf(view), std::move(stream));
    }
};

// Reads a header on its own: the one image it describes and its data file, which is not opened.
class PlainHeaderReader : public plexo::HeaderReader
{
public:
    constexpr PlainHeaderReader() = default;
    const std::unordered_set<std::string>& supportedFormats() const override { return kFormats; }

    plexo::HeaderDescription describe(std::shared_ptr<vexa::StreamAccess> header, const std::string& format,
                                      const plexo::OptionMap& /*options*/) const override
    {
        checkReadable(header);
        checkFormat(format);
        Layout layout = readHeader(*header);
        plexo::HeaderImage image;
        image.dataBytes = vexa::Indexer(layout.shape, layout.dataType).byteSize();
        image.shape = std::move(layout.shape);
        image.dataType = layout.dataType;
        image.hasData = true;
        image.dataName = std::move(layout.dataName);
        plexo::HeaderDescription description;
        description.images.push_back(std::move(image));
        return description;
    }
};

} // namespace plainformat

// The objects the framework looks up by name; the header reader is declared extern first so that
// the constant gets external linkage.
extern "C" {
plainformat::PlainExtractor plexo_extractor_plugin;
plainformat::PlainWriter plexo_writer_plugin;
extern const plainformat::PlainHeaderReader plexo_header_reader_v2;
const plainformat::PlainHeaderReader plexo_header_reader_v2{};
}

PLEXO_EXPORT_PLUGIN_INTERFACE();
