/*
 * Decodes an image header and reads pixel regions from the data file it names. The free decode
 * functions turn parts of the JSON into layout, properties and metadata, and serve the header
 * reader and the multi-image extractor too. The OrvekImageExtractor constructor runs them, builds
 * the indexer from shape and type, then opens the data file and compares its size with what the
 * indexer needs. readRegion() relies on that indexer and on the opened file, which stays null for
 * a header without data.
 */
#include "OrvekImageExtractor.h"

#include "JsonConvert.h"
#include "OrvekPaths.h"

#include <vexa/RegionCopier.h>

#include <fmt/format.h>

using nlohmann::json;

namespace {

// A member of the header: the library's error when the header is not an object, ours when
// a required member is missing.
const json& requiredMember(const json& header, const char* key)
{
    // The const operator[] needs the key to be present, so callers run requireMember() for the
    // same key first.
    const json& value = header[key]; // throws type_error 305 unless `header` is an object
    return value;
}

// False for a header that is not an object too, so optional parts count as absent there instead of
// raising an error.
bool hasMember(const json& header, const char* key)
{
    return header.is_object() && header.contains(key);
}

void requireMember(const json& header, const char* key)
{
    // The lookup is made for its exception alone: on a const value that is not an object it throws
    // the library's type_error 305.
    if (!header.is_object())
        (void)header[key];
    if (!header.contains(key))
        throw vexa::Error(fmt::format("The ORVEK image header has no \"{0}\" member: it cannot describe an image", key));
}

// Takes its JSON by value because the non-const operator[] inserts null for a missing key, and
// turns a null value into an object; the caller's header is left unchanged.
vexa::SpatialCalibrationProperty readCalibration(json c)
{
    vexa::SpatialCalibrationProperty calibration;
    vexa::Vector3d origin;
    vexa::from_json(c["origin"], origin);
    calibration.setOrigin(origin);
    vexa::Vector3d spacing;
    vexa::from_json(c["spacing"], spacing);
    calibration.setSpacing(spacing);
    // Entries 0 and 1 are used; further entries are ignored.
    json directions = c["directions"];
    vexa::Vector3d first;
    vexa::from_json(directions[0], first);
    vexa::Vector3d second;
    vexa::from_json(directions[1], second);
    calibration.setDirections(vexa::SpatialDirections(first, second));
    // The unit is optional: when absent, the property keeps the one it was constructed with.
    if (c.is_object() && c.contains("unit"))
        calibration.setUnit(c["unit"].get<std::string>());
    return calibration;
}

vexa::ImageInfoProperty readImageInfo(json i)
{
    // Numbers through the range-checked conversion: a floating value beyond the type is an error.
    const auto axes = _decodeInteger<uint64_t>(i["axes_interpretation"]);
    const auto interpretation = _decodeInteger<int32_t>(i["interpretation"]);
    const bool alpha = i["alpha"].get<bool>();
    const auto bitDepth = _decodeInteger<uint64_t>(i["bit_depth"]);
    vexa::Vector2d valueRange;
    vexa::from_json(i["value_range"], valueRange);
    return vexa::ImageInfoProperty(static_cast<vexa::ImageType>(axes),
                                   static_cast<vexa::ImageInterpretation>(interpretation), alpha, bitDepth, valueRange);
}

} // namespace

// Throws instead of returning a partial layout. Shape is handled before dtype, so a header lacking
// both is reported for its shape. With the limit of 64, a list of 64 entries passes and one of 65
// is refused; a shape that is no list goes on to from_json.
OrvekImageLayout decodeImageLayout(const json& header)
{
    OrvekImageLayout layout;
    requireMember(header, "shape");
    const json& shape = requiredMember(header, "shape");
    // Checked before the vector is made: a header of a few bytes per entry may claim any number.
    if (shape.is_array() && shape.size() > kMaxDimensions)
        throw vexa::Error(fmt::format("The ORVEK header gives a shape of {0} dimensions; an image has at most {1}",
                                      shape.size(), kMaxDimensions));
    vexa::from_json(shape, layout.shape);
    requireMember(header, "dtype");
    layout.dataType = vexa::DataType(_decodeInteger<uint64_t>(requiredMember(header, "dtype")));
    return layout;
}

// Null means the header has no properties member. Malformed properties throw: the extractor's
// constructor lets the error through, while the header reader turns it into a note.
std::shared_ptr<vexa::ImageProperties> decodeImageProperties(const json& header)
{
    if (!hasMember(header, "properties"))
        return nullptr;
    const json& properties = header["properties"];
    if (!properties.is_object())
        (void)properties["calibration"]; // the library's type_error 305
    // A missing part is passed on as null JSON, so the member lookups in the read functions yield
    // nulls for it.
    json calibration = properties.contains("calibration") ? properties["calibration"] : json();
    json imageInfo = properties.contains("image_info") ? properties["image_info"] : json();
    const auto cal = readCalibration(std::move(calibration));
    const auto info = readImageInfo(std::move(imageInfo));
    return std::make_shared<vexa::ImageProperties>(cal, info);
}

std::shared_ptr<vexa::MetadataNode> decodeMetadata(const json& header)
{
    if (!hasMember(header, "metadata"))
        return nullptr;
    // from_json fills this existing node from the metadata member; an absent member has already
    // returned null, so callers can tell the two apart.
    auto root = std::make_shared<vexa::MetadataNode>("root");
    vexa::from_json(header["metadata"], root);
    return root;
}

std::shared_ptr<vexa::Extension> AbstractExtractor::extension(uint64_t id)
{
    return m_extensions.extensionFromId(id);
}

OrvekImageExtractor::OrvekImageExtractor(const json& header, std::shared_ptr<vexa::StreamAccess> stream)
{
    OrvekImageLayout layout = decodeImageLayout(header);
    m_shape = std::move(layout.shape);
    m_dataType = layout.dataType;
    m_capabilities = vexa::ImageCapabilitySet(vexa::ImageCapability::READ);

    m_properties = decodeImageProperties(header);

    // Must follow the shape and type assignments: the size check below and readRegion() both
    // depend on it.
    m_indexer = vexa::Indexer(m_shape, m_dataType);

    // A header without data still gives a usable view of shape, properties and metadata, and needs
    // no stream; m_dataAccess then stays null.
    if (hasMember(header, "data"))
    {
        if (!stream)
            throw vexa::InvalidArgument("An ORVEK image with data needs the header stream to find its data file");
        // The data file comes from the same storage as the header. For "out/scan.orvek" naming
        // "scan.bin", the folder is "out" and "scan.bin" is opened beneath it.
        auto storage = stream->storage();
        const std::string headerPath = stream->path();
        const std::string dataName = header["data"].get<std::string>();
        // Runs before the storage is asked for anything, so a refused name opens no file.
        OrvekPaths::checkStaysInFolder(dataName);
        // Beneath the header's folder: the storage follows no link that leads out of it.
        auto dataStream = storage->openStreamBeneath(OrvekPaths::folderOf(headerPath), dataName,
                                                     vexa::StreamAccessCapabilitySet(vexa::StreamAccessCapability::READ));
        m_dataAccess = vexa::RandomAccessFactory::fromStream(dataStream);
        // A data file shorter than the header claims would give short reads, or a fault where it
        // is mapped; longer ones are accepted.
        const uint64_t has = m_dataAccess->size();
        // If the indexer needs 10000 bytes, a file of 9999 is refused, while 10000 or more pass.
        if (has < m_indexer.byteSize())
            throw vexa::Error(fmt::format("The data file '{0}' holds {1} bytes, but the header '{2}' needs {3} bytes "
                                          "(shape {4}, type {5}): the data file is truncated or belongs to another "
                                          "header",
                                          dataStream->path(), has, headerPath, m_indexer.byteSize(),
                                          m_shape.toString(), m_dataType.toString()));
    }

    m_metadata = decodeMetadata(header);
}

// The caller must supply a buffer that holds the whole region in the image's data type, as no size
// is passed along.
void OrvekImageExtractor::readRegion(const vexa::RegionXu64& region, void* destination)
{
    // m_dataAccess is null when the header had no data member; construction succeeds in that case,
    // so the error comes at the first read.
    if (!m_dataAccess)
        throw vexa::Error("The image has no data: its ORVEK header names no data file");
    vexa::RegionCopier copier(m_indexer, region, m_dataType);
    copier.copy(m_dataAccess, destination);
}
