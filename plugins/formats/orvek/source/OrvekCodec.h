#pragma once
// Turns an image view into the two halves of an ORVEK image: the header document and the
// data file, written in stripes of rows of about 1 MiB.
#include <vexa/DataAccess.h>
#include <vexa/View.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrvekCodec {

nlohmann::json encodeImageHeader(std::shared_ptr<vexa::ImageView> image, const std::string& dataName);

// Writes every element of `image` to `stream`, dimension 0 fastest.
void encodeImageData(std::shared_ptr<vexa::ImageView> image, std::shared_ptr<vexa::StreamAccess> stream);

// Writes the planes below `dimension` at `origin`, one stripe of `rowsPerStripe` rows at a time.
void writeStripes(std::shared_ptr<vexa::ImageView> image, std::vector<uint8_t>& buffer,
                  std::shared_ptr<vexa::StreamAccess> stream, size_t rowsPerStripe, vexa::VectorX<uint64_t> origin,
                  size_t dimension);

} // namespace OrvekCodec
