// Fuzzes the ORVEK read path: a header and a data file in an in-memory storage, opened through
// the plug-in object, then frame views and small region reads.
//
// Input: the header text, a NUL byte, then the data file's bytes. Without a NUL the whole input
// is the header and no data file exists. The header is h.orvek; the data bytes are stored under
// every name the seeds use: h.bin for an image, h_frame0.bin to h_frame3.bin for the frames of a
// multi-image. The expected pixels come from the file that the header's "data" names.
//
// Besides sanitizer reports, a run fails (abort) when
// - an exception other than vexa::Error or the JSON library's escapes,
// - a region read succeeds although the data file is too short for it, or fails although the
//   file holds every byte it needs,
// - a successful read delivers other bytes than the data file holds at the element positions
//   (dimension 0 fastest), or a read outside the shape succeeds,
// - a frame index past the end gives a view.
#include "JsonConvert.h"
#include "OrvekExtractorPlugin.h"
#include "OrvekPaths.h"

#include <plexo/Options.h>
#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/View.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes a single region read may ask for: the shape may promise far more than the data file holds.
constexpr uint64_t kMaxReadBytes = 64 * 1024;
constexpr uint64_t kMaxFrames = 4;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "orvek_read fuzzer: %s\n", what);
    std::abort();
}

// The element size for reading: the view's own data type decides it, as it does the layout.
struct Layout
{
    vexa::VectorXu64 shape;
    uint64_t elementSize;
};

// Expected bytes of `region` straight from the data file, computed element by element;
// false when some element lies beyond the end of the file.
bool expectedBytes(const Layout& layout, const vexa::RegionXu64& region, const std::vector<uint8_t>& file,
                   std::vector<uint8_t>& out)
{
    const size_t dims = layout.shape.size();
    const uint64_t count = region.elementCount();
    out.assign(static_cast<size_t>(count * layout.elementSize), 0);
    std::vector<uint64_t> index(dims, 0);
    for (uint64_t n = 0; n < count; ++n)
    {
        // position = i0 + s0 * (i1 + s1 * (...)), with i = origin + the n-th index of the region.
        uint64_t rest = n, position = 0, stride = 1;
        for (size_t d = 0; d < dims; ++d)
        {
            index[d] = region.origin()[d] + rest % region.size()[d];
            rest /= region.size()[d];
            position += index[d] * stride;
            stride *= layout.shape[d];
        }
        const uint64_t begin = position * layout.elementSize;
        if (begin + layout.elementSize > file.size())
            return false;
        std::memcpy(out.data() + n * layout.elementSize, file.data() + begin, layout.elementSize);
    }
    return true;
}

// `file` is the image's data file, null when its header names none (every read then fails).
void checkRead(vexa::ImageView& image, const Layout& layout, const vexa::RegionXu64& region,
               const std::vector<uint8_t>* file)
{
    std::vector<uint8_t> expected;
    const std::vector<uint8_t> none;
    const bool available = expectedBytes(layout, region, file ? *file : none, expected) && file;
    std::vector<uint8_t> got(expected.size(), 0xA5);
    try
    {
        image.readRegion(region, got.data());
    }
    catch (const vexa::Error&)
    {
        if (available && !expected.empty())
            fail("a region inside the data file could not be read");
        return;
    }
    if (!available)
        fail("a region past the end of the data file was read without an error");
    if (got != expected)
        fail("a region read delivered other bytes than the data file holds");
}

void exerciseImage(vexa::ImageView& image, const std::vector<uint8_t>* file)
{
    const vexa::VectorXu64 shape = image.shape();
    const vexa::DataType type = image.dataType();
    if (auto metadata = image.metadata())
    {
        nlohmann::json form;
        vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(metadata));
        (void)form.dump(4, ' ', false, nlohmann::json::error_handler_t::ignore);
    }
    if (auto properties = image.properties())
        (void)properties->calibration().directions();

    const Layout layout{shape, type.elementSize()};
    const size_t dims = shape.size();
    if (dims == 0)
        return;

    // A region at the origin as large as the budget allows, dimension 0 first, then the same
    // size at the far corner.
    uint64_t budget = kMaxReadBytes / layout.elementSize;
    if (budget == 0)
        return;
    vexa::VectorXu64 size(dims, 1);
    for (size_t d = 0; d < dims; ++d)
    {
        size[d] = shape[d] < budget ? shape[d] : budget;
        if (size[d] != 0)
            budget /= size[d];
        if (budget == 0)
            budget = 1;
    }
    vexa::VectorXu64 far(dims, 0);
    for (size_t d = 0; d < dims; ++d)
        far[d] = shape[d] - size[d];
    checkRead(image, layout, vexa::RegionXu64(vexa::VectorXu64(dims, 0), size), file);
    checkRead(image, layout, vexa::RegionXu64(far, size), file);

    // One element just past the end of dimension 0 lies outside the image.
    vexa::VectorXu64 outside(dims, 0);
    outside[0] = shape[0];
    std::vector<uint8_t> scratch(static_cast<size_t>(layout.elementSize));
    bool refused = false;
    try
    {
        image.readRegion(vexa::RegionXu64(outside, vexa::VectorXu64(dims, 1)), scratch.data());
    }
    catch (const vexa::Error&)
    {
        refused = true;
    }
    if (!refused)
        fail("a region outside the shape was read");
}

// The bytes of the data file that an image document names, as the storage holds them; false
// when it names none.
bool dataFileOf(vexa::MemoryStorage& storage, const nlohmann::json& document, std::vector<uint8_t>& bytes)
{
    if (!document.is_object() || !document.contains("data") || !document["data"].is_string())
        return false;
    bytes = storage.contents(OrvekPaths::resolveDataPath("h.orvek", document["data"].get<std::string>()));
    return true;
}

void exercise(const std::shared_ptr<vexa::View>& view, vexa::MemoryStorage& storage, const nlohmann::json& header)
{
    std::vector<uint8_t> file;
    if (auto image = std::dynamic_pointer_cast<vexa::ImageView>(view))
    {
        exerciseImage(*image, dataFileOf(storage, header, file) ? &file : nullptr);
        return;
    }
    auto multi = std::dynamic_pointer_cast<vexa::MultiImageView>(view);
    if (!multi)
        fail("open returned neither an image nor a multi-image view");
    if (auto metadata = multi->metadata())
    {
        nlohmann::json form;
        vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(metadata));
    }
    const uint64_t count = multi->frameCount();
    for (uint64_t i = 0; i < count && i < kMaxFrames; ++i)
    {
        try
        {
            auto frame = multi->frame(i);
            if (!frame)
                fail("a frame view is null");
            exerciseImage(*frame, dataFileOf(storage, header["frames"][i], file) ? &file : nullptr);
        }
        catch (const vexa::Error&)
        {
        }
        catch (const nlohmann::json::exception&)
        {
        }
    }
    bool refused = false;
    try
    {
        (void)multi->frame(count);
    }
    catch (const vexa::Error&)
    {
        refused = true;
    }
    catch (const nlohmann::json::exception&)
    {
        refused = true;
    }
    if (!refused)
        fail("a frame past the end gave a view");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* separator = static_cast<const uint8_t*>(size ? std::memchr(data, 0, size) : nullptr);
    const uint8_t* headerEnd = separator ? separator : data + size;
    std::vector<uint8_t> header(data, headerEnd);
    std::vector<uint8_t> file;
    if (separator)
        file.assign(separator + 1, data + size);

    auto storage = vexa::MemoryStorage::create();
    storage->put("h.orvek", header);
    if (separator)
    {
        for (const char* name : {"h.bin", "h_frame0.bin", "h_frame1.bin", "h_frame2.bin", "h_frame3.bin"})
            storage->put(name, file);
    }
    auto stream = storage->openStream("h.orvek", vexa::StreamAccessCapabilitySet(vexa::StreamAccessCapability::READ));

    std::shared_ptr<vexa::View> view;
    try
    {
        view = plexo_extractor_plugin.open(stream, "ORVEK", plexo::OptionMap());
    }
    catch (const vexa::Error&)
    {
        return 0;
    }
    catch (const nlohmann::json::exception&)
    {
        return 0;
    }
    if (!view)
        fail("open returned no view");
    // The text opened, so it parses; the fuzzer reads the data names from it independently.
    const nlohmann::json document = nlohmann::json::parse(header.begin(), header.end(), nullptr, false);
    exercise(view, *storage, document);
    return 0;
}
