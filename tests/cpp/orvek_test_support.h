#pragma once
// Small helpers shared by the ORVEK tests: in-memory images and storages.
#include <plexo/plexo.h>
#include <vexa/DataAccess.h>
#include <vexa/View.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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

// A file's whole content (empty when it cannot be read).
inline std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Loads the framework's plug-ins, from the folder this build made unless PLEXO_PLUGIN_PATH names
// another (so that the tests find the plug-in when run directly, not through ctest); false when
// none can be loaded.
inline bool initPluginsOfThisBuild()
{
    static const int pathSet = ::setenv("PLEXO_PLUGIN_PATH", PLEXO_TEST_PLUGIN_DIR, 0);
    (void)pathSet;
    return plexo::init();
}

// A view without memory of its own: the shape, type and pixels of another image, without its
// properties and metadata. Test views derive from it to watch or spoil the region reads.
class PixelsOnlyView : public vexa::ImageView
{
public:
    explicit PixelsOnlyView(std::shared_ptr<vexa::ImageView> pixels) : m_pixels(std::move(pixels)) {}
    vexa::ImageCapabilitySet capabilities() const override { return m_pixels->capabilities(); }
    const vexa::VectorXu64& shape() const override { return m_pixels->shape(); }
    vexa::DataType dataType() const override { return m_pixels->dataType(); }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return nullptr; }
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        m_pixels->readRegion(region, destination);
    }

private:
    std::shared_ptr<vexa::ImageView> m_pixels;
};

} // namespace orvektest
