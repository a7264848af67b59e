#include "OrvekCodec.h"

#include "InternalPluginLogger.h"
#include "JsonConvert.h"

#include <vexa/Error.h>

#include <algorithm>

using nlohmann::json;

namespace {

constexpr uint64_t kStripeBytes = 1048575; // one less than 1 MiB

size_t bytesPerElement(vexa::DataType type)
{
    const uint32_t bits = static_cast<uint32_t>(type.id() & 0xFF) * static_cast<uint32_t>((type.id() >> 8) & 0xFF);
    return bits == 0 ? 1 : (bits - 1) / 8 + 1;
}

// The shape as the stripe arithmetic sees it: a one-dimensional image is one row.
vexa::VectorXu64 planeShape(const vexa::VectorXu64& shape)
{
    if (shape.size() == 1)
        return vexa::VectorXu64{shape[0], 1};
    return shape;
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
        vexa::to_json(calibration["origin"], c.origin());
        vexa::to_json(calibration["spacing"], c.spacing());
        const vexa::SpatialDirections d = c.directions();
        for (const vexa::Vector3d& direction : d)
        {
            json form;
            vexa::to_json(form, direction);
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
        vexa::to_json(info["value_range"], i.valueRange());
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
    const uint64_t rowSize = bytesPerElement(type) * plane[0];
    const uint64_t rowsPerStripe = std::min<uint64_t>(plane[1], kStripeBytes / rowSize + 1);
    // The stripe buffer is needed only when the view does not expose its pixels in memory.
    std::vector<uint8_t> buffer;
    if (!image->bufferReadOnly() || image->bufferSize() != layout.byteSize())
        buffer.assign(static_cast<size_t>(rowSize * rowsPerStripe), 0);
    const auto origin = vexa::VectorX<uint64_t>::createUniform(shape.size(), 0);
    writeStripes(image, buffer, stream, static_cast<size_t>(rowsPerStripe), origin, shape.size() - 1);
}

void writeStripes(std::shared_ptr<vexa::ImageView> image, std::vector<uint8_t>& buffer,
                  std::shared_ptr<vexa::StreamAccess> stream, size_t rowsPerStripe, vexa::VectorX<uint64_t> origin,
                  size_t dimension)
{
    const vexa::VectorXu64 shape = image->shape();
    const vexa::DataType type = image->dataType();
    if (dimension >= 2)
    {
        for (uint64_t i = 0; i < shape[dimension]; ++i)
        {
            origin[dimension] = i;
            writeStripes(image, buffer, stream, rowsPerStripe, origin, dimension - 1);
        }
    }
    else
    {
        const bool oneRow = shape.size() == 1;
        const uint64_t rows = oneRow ? 1 : shape[1];
        const uint64_t stripeCount = (rows - 1) / rowsPerStripe + 1;
        const size_t elementBytes = bytesPerElement(type);
        // A view that holds its pixels densely in memory is written straight from there:
        // the same bytes in the same stripes, without the copy into the stripe buffer.
        const vexa::Indexer layout(shape, type);
        const auto* memory = static_cast<const uint8_t*>(image->bufferReadOnly());
        if (image->bufferSize() != layout.byteSize())
            memory = nullptr;
        for (uint64_t k = 0; k < stripeCount; ++k)
        {
            ORVEK_LOG_INFO("Writing stripe {0}/{1} from plane with origin {2}", k + 1, stripeCount, origin.toString());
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
            const size_t stripeBytes = static_cast<size_t>(region.elementCount() * elementBytes);
            if (memory)
            {
                stream->write(stripeBytes, memory + layout.offset(regionOrigin));
                continue;
            }
            image->readRegion(region, buffer.data());
            stream->write(stripeBytes, buffer.data());
        }
    }
    stream->flush();
}

} // namespace OrvekCodec
