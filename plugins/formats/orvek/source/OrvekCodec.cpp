#include "OrvekCodec.h"

#include "InternalPluginLogger.h"
#include "JsonConvert.h"

#include <vexa/Error.h>

#include <algorithm>
#include <cmath>

using nlohmann::json;

namespace {

// JSON has no NaN or infinity (they would be written as null, and the header could not be read
// back), so a calibration that holds one is refused before anything is written.
template <size_t N>
void encodeFinite(json& j, const vexa::Vector<double, N>& v, const char* what)
{
    for (size_t i = 0; i < N; ++i)
        if (!std::isfinite(v[i]))
            throw vexa::Error(fmt::format("Impossible to encode: the {0} {1} holds a value that is not a finite "
                                          "number; an ORVEK header holds finite numbers only",
                                          what, v.toString()));
    vexa::to_json(j, v);
}

constexpr uint64_t kStripeBytes = 1048575; // one less than 1 MiB

// The shape as the stripe arithmetic sees it: a one-dimensional image is one row.
vexa::VectorXu64 planeShape(const vexa::VectorXu64& shape)
{
    if (shape.size() == 1)
        return vexa::VectorXu64{shape[0], 1};
    return shape;
}

// The image's pixels when the view holds them densely in memory (the data file's exact bytes),
// else null.
const uint8_t* denseMemory(vexa::ImageView& image, const vexa::Indexer& layout)
{
    const auto* memory = static_cast<const uint8_t*>(image.bufferReadOnly());
    return memory && image.bufferSize() == layout.byteSize() ? memory : nullptr;
}

// Where each stripe's bytes come from.
enum class StripeSource
{
    View,    // read from the view into the stripe buffer, then written
    Memory,  // written straight from the view's memory
    Written, // already written as a whole: the stripe is only logged
};

void stripes(vexa::ImageView& image, std::vector<uint8_t>& buffer, vexa::StreamAccess& stream,
             const vexa::Indexer& layout, StripeSource source, size_t rowsPerStripe, vexa::VectorXu64 origin,
             size_t dimension)
{
    const vexa::VectorXu64& shape = layout.shape();
    if (dimension >= 2)
    {
        for (uint64_t i = 0; i < shape[dimension]; ++i)
        {
            origin[dimension] = i;
            stripes(image, buffer, stream, layout, source, rowsPerStripe, origin, dimension - 1);
        }
        stream.flush();
        return;
    }
    const bool oneRow = shape.size() == 1;
    const uint64_t rows = oneRow ? 1 : shape[1];
    const uint64_t stripeCount = (rows - 1) / rowsPerStripe + 1;
    const auto* memory = source == StripeSource::Memory ? denseMemory(image, layout) : nullptr;
    for (uint64_t k = 0; k < stripeCount; ++k)
    {
        // The record names the codec's stripe writer, whichever helper of it writes the stripe.
        ORVEK_LOG_FROM("writeStripes", spdlog::level::info, "Writing stripe {0}/{1} from plane with origin {2}", k + 1,
                       stripeCount, origin.toString());
        if (source == StripeSource::Written)
            continue;
        vexa::VectorXu64 regionOrigin = origin;
        auto regionSize = vexa::VectorXu64::createUniform(shape.size(), 1);
        regionOrigin[0] = 0;
        regionSize[0] = shape[0];
        if (!oneRow)
        {
            regionOrigin[1] = k * rowsPerStripe;
            regionSize[1] = std::min<uint64_t>(rowsPerStripe, rows - k * rowsPerStripe);
        }
        const vexa::RegionXu64 region(regionOrigin, regionSize);
        const size_t stripeBytes = static_cast<size_t>(region.elementCount() * layout.elementSize());
        if (memory)
        {
            stream.write(stripeBytes, memory + layout.offset(regionOrigin));
            continue;
        }
        image.readRegion(region, buffer.data());
        stream.write(stripeBytes, buffer.data());
    }
    stream.flush();
}

} // namespace

namespace OrvekCodec {

json encodeImageHeader(std::shared_ptr<vexa::ImageView> image, const std::string& dataName)
{
    json header;
    const vexa::VectorXu64 shape = image->shape();
    header["view_type"] = "ImageView";
    json shapeForm;
    vexa::to_json(shapeForm, shape);
    header["shape"] = std::move(shapeForm);

    const vexa::DataType type = image->dataType();
    header["dtype"] = static_cast<uint64_t>(type.id());
    header["dtype_description"] = type.toString();

    if (shape.size() != 0)
        header["data"] = dataName;
    else
        ORVEK_LOG_INFO("Discard image data has view has none");

    auto properties = image->properties();
    if (!properties)
        ORVEK_LOG_INFO("Discard properties has view has none");
    else
    {
        const vexa::SpatialCalibrationProperty c = properties->calibration();
        json& calibration = header["properties"]["calibration"];
        encodeFinite(calibration["origin"], c.origin(), "origin");
        encodeFinite(calibration["spacing"], c.spacing(), "spacing");
        const vexa::SpatialDirections d = c.directions();
        for (const vexa::Vector3d& direction : d)
        {
            json form;
            encodeFinite(form, direction, "direction");
            calibration["directions"].push_back(std::move(form));
        }
        if (!c.unit().empty())
            calibration["unit"] = c.unit();

        const vexa::ImageInfoProperty i = properties->imageInfo();
        json& info = header["properties"]["image_info"];
        info["axes_interpretation"] = static_cast<uint64_t>(i.axesInterpretation());
        info["interpretation"] = static_cast<int64_t>(static_cast<int32_t>(i.interpretation()));
        info["alpha"] = i.hasAlpha();
        info["bit_depth"] = static_cast<uint64_t>(i.bitDepth());
        encodeFinite(info["value_range"], i.valueRange(), "value range");
    }

    auto metadata = image->metadata();
    if (!metadata)
        ORVEK_LOG_INFO("Discard metadata has view has none");
    else
    {
        json form;
        vexa::to_json(form, std::shared_ptr<const vexa::MetadataNode>(metadata));
        header["metadata"] = std::move(form);
    }
    return header;
}

void encodeImageData(std::shared_ptr<vexa::ImageView> image, std::shared_ptr<vexa::StreamAccess> stream)
{
    const vexa::VectorXu64 shape = image->shape();
    const vexa::DataType type = image->dataType();
    if (shape.size() == 0)
        return; // an image without dimensions has no data file content
    // Refuses a shape whose byte size does not fit in 64 bits before anything is allocated.
    const vexa::Indexer layout(shape, type);
    if (layout.elementCount() == 0)
    {
        stream->flush();
        return;
    }
    const vexa::VectorXu64 plane = planeShape(shape);
    const uint64_t rowSize = type.elementSize() * plane[0];
    const uint64_t rowsPerStripe = std::min<uint64_t>(plane[1], kStripeBytes / rowSize + 1);
    const auto origin = vexa::VectorX<uint64_t>::createUniform(shape.size(), 0);
    std::vector<uint8_t> buffer;
    if (const uint8_t* memory = denseMemory(*image, layout))
    {
        // The view's memory is the data file: one write hands it all to the stream, which then
        // stores it in the largest pieces it can (a file gets its blocks and page-cache pages in
        // big runs, which later region reads through a mapping also gain from). The stripes are
        // logged and the planes flushed as when writing stripe by stripe.
        stream->write(static_cast<size_t>(layout.byteSize()), memory);
        stripes(*image, buffer, *stream, layout, StripeSource::Written, static_cast<size_t>(rowsPerStripe), origin,
                shape.size() - 1);
        return;
    }
    buffer.assign(static_cast<size_t>(rowSize * rowsPerStripe), 0);
    writeStripes(image, buffer, stream, static_cast<size_t>(rowsPerStripe), origin, shape.size() - 1);
}

void writeStripes(std::shared_ptr<vexa::ImageView> image, std::vector<uint8_t>& buffer,
                  std::shared_ptr<vexa::StreamAccess> stream, size_t rowsPerStripe, vexa::VectorX<uint64_t> origin,
                  size_t dimension)
{
    const vexa::Indexer layout(image->shape(), image->dataType());
    // A view that holds its pixels densely in memory is written straight from there: the same
    // bytes in the same stripes, without the copy into the stripe buffer.
    const StripeSource source = denseMemory(*image, layout) ? StripeSource::Memory : StripeSource::View;
    stripes(*image, buffer, *stream, layout, source, rowsPerStripe, std::move(origin), dimension);
}

} // namespace OrvekCodec
