/*
 * Describes the images of an ORVEK header without opening their data files. describe() has
 * OrvekHeader::read load and parse the stream, then turns the document, or the entries of its
 * frame list, into HeaderImage records through imageOf(). The decoding functions are the ones the
 * extractors use, so both read a header alike. Errors in shape, data type or data name end the
 * call, while errors in calibration or metadata are collected as text in the unreadable fields.
 */
#include "OrvekHeaderReader.h"

#include "JsonConvert.h"
#include "OrvekExtractorPlugin.h"
#include "OrvekImageExtractor.h"
#include "OrvekPaths.h"

#include <fmt/format.h>
#include <vexa/Text.h>

#include <cstring>
#include <new>

using nlohmann::json;

// The framework finds it by this name (PLEXO_HEADER_READER_SYMBOL); extern, so that the
// constant gets external linkage and lands in the library's symbol table.
extern "C" {
extern const OrvekHeaderReader plexo_header_reader_v2;
const OrvekHeaderReader plexo_header_reader_v2{};
}

namespace {

// Runs `decode`, adding why it failed, named by `what`, to `unreadable`: a header whose
// calibration or metadata the reader refuses still names its data files.
template <typename Decode>
void decodeOrNote(std::string& unreadable, const char* what, Decode&& decode)
{
    try
    {
        decode();
    }
    catch (const std::bad_alloc&)
    {
        // bad_alloc derives from std::exception, so without this earlier handler running out of
        // memory would be noted as an unreadable part of the header.
        throw;
    }
    catch (const std::exception& error)
    {
        // The separator is added once a note exists, so two failures read "properties: ...;
        // metadata: ...".
        unreadable += fmt::format("{0}{1}: {2}", unreadable.empty() ? "" : "; ", what, error.what());
    }
}

plexo::HeaderImage imageOf(json& header, std::string label)
{
    plexo::HeaderImage image;
    image.label = std::move(label);
    // Not wrapped in decodeOrNote: without shape and data type the byte count below cannot be
    // computed, so the error goes to the caller.
    OrvekImageLayout layout = decodeImageLayout(header);
    image.shape = std::move(layout.shape);
    image.dataType = layout.dataType;
    image.hasData = header.is_object() && header.contains("data");
    if (image.hasData)
    {
        image.dataName = header["data"].get<std::string>();
        OrvekPaths::checkFileName(image.dataName);
    }
    // Computed from shape and type even when hasData is false; it is the size the header calls
    // for, not the size of a file.
    image.dataBytes = vexa::Indexer(image.shape, image.dataType).byteSize();
    // Decoded apart from the metadata, so a failure in one still leaves the other filled in. When
    // the decoder throws, the assignment is not reached and the note tells why the field is unset.
    decodeOrNote(image.unreadable, "properties", [&] { image.properties = decodeImageProperties(header); });
    decodeOrNote(image.unreadable, "metadata", [&] { image.metadata = decodeMetadata(header); });
    return image;
}

} // namespace

json OrvekHeader::read(vexa::StreamAccess& stream)
{
    // The size comes from the position at the end of the stream; the seek back to the beginning
    // must come before the read.
    stream.seek(0, vexa::SeekOrigin::END);
    const int64_t size = stream.tell();
    stream.seek(0, vexa::SeekOrigin::BEGIN);
    std::vector<char> text(static_cast<size_t>(size), 0);
    stream.read(text.size(), text.data());
    // An empty text skips the search and is refused by the parser instead. The offset counts from
    // 0: a NUL right after an opening brace is reported at byte 1.
    if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size()))
        throw vexa::Error(fmt::format("The ORVEK header '{0}' holds a NUL byte at byte {1}: it is not a JSON text",
                                      stream.path(), static_cast<const char*>(nul) - text.data()));

    // No callback, exceptions on, comments not ignored: malformed text throws a parse error rather
    // than giving a discarded value.
    json document = json::parse(text.begin(), text.end(), nullptr, true, false);
    // Swapping with an empty vector gives the text's memory back now, where clear() would keep the
    // capacity.
    std::vector<char>().swap(text);
    checkJsonDepth(document);
    return document;
}

const std::unordered_set<std::string>& OrvekHeaderReader::supportedFormats() const
{
    return OrvekExtractorPlugin::s_supportedFormats;
}

plexo::HeaderDescription OrvekHeaderReader::describe(std::shared_ptr<vexa::StreamAccess> header,
                                                     const std::string& format, const plexo::OptionMap& /*options*/) const
{
    const vexa::StreamAccessCapabilitySet readAndSeek(5);
    if (!header || !header->capabilities().hasAll(readAndSeek))
        throw plexo::UnsupportedFormat("input does not support the READ and SEEK capabilities");
    if (supportedFormats().count(format) == 0)
        throw plexo::UnsupportedFormat(fmt::format("Format {0} not supported by the plugin {1}", format,
                                                   OrvekExtractorPlugin::s_name));
    json document = OrvekHeader::read(*header);
    if (!document.is_object())
        throw vexa::Error(fmt::format("The ORVEK header '{0}' is not a JSON object", header->path()));
    const std::string kind = document["view_type"].get<std::string>();
    plexo::HeaderDescription description;
    if (kind == "ImageView")
    {
        description.images.push_back(imageOf(document, std::string()));
        return description;
    }
    if (kind != "MultiImageView")
        throw vexa::Error("Unsupported view type");
    description.multiImage = true;
    decodeOrNote(description.unreadable, "metadata", [&] { description.metadata = decodeMetadata(document); });
    // A multi-image header without a frame list is accepted and described with no images.
    if (!document.contains("frames"))
        return description;
    json& frames = document["frames"];
    if (!frames.is_array())
        throw vexa::Error(fmt::format("The ORVEK header '{0}' gives its frames as something other than a list",
                                      header->path()));
    // Labels count from 0, as frame() does. One frame with an undecodable shape or type makes the
    // whole description fail.
    for (size_t index = 0; index < frames.size(); ++index)
        description.images.push_back(imageOf(frames[index], fmt::format("frame {0}", index)));
    return description;
}
