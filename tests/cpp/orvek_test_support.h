#pragma once
// Small helpers shared by the ORVEK tests: in-memory images and storages.
#include <vexa/DataAccess.h>
#include <vexa/View.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace orvektest {

inline vexa::StreamAccessCapabilitySet caps(uint32_t bits)
{
    return vexa::StreamAccessCapabilitySet(bits);
}

// An image whose byte i holds (i * 7 + seed) mod 251: every byte differs from its neighbours.
inline std::shared_ptr<vexa::MemoryImageView> patternImage(const vexa::VectorXu64& shape, vexa::DataType type,
                                                           unsigned seed = 1)
{
    auto image = vexa::MemoryImageView::create(shape, type);
    auto* bytes = static_cast<uint8_t*>(image->buffer());
    for (size_t i = 0; i < image->bufferSize(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return image;
}

inline std::vector<uint8_t> imageBytes(vexa::ImageView& image)
{
    const vexa::Indexer layout(image.shape(), image.dataType());
    std::vector<uint8_t> bytes(layout.byteSize());
    if (!bytes.empty())
        image.readRegion(vexa::RegionXu64(vexa::VectorXu64::createUniform(image.shape().size(), 0), image.shape()),
                         bytes.data());
    return bytes;
}

inline std::string text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline std::shared_ptr<vexa::StreamAccess> memoryStream(const std::shared_ptr<vexa::MemoryStorage>& storage,
                                                        const std::string& name, const std::string& content)
{
    storage->put(name, std::vector<uint8_t>(content.begin(), content.end()));
    return storage->openStream(name, caps(5));
}

// The message of the exception `call` throws, or "no error".
inline std::string errorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

} // namespace orvektest
