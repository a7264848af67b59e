// Writes a calibrated 3-D image with metadata as ORVEK through the framework, reads it back
// whole and as a sub-region, checks both, and prints what the framework and the file say.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Takes an optional output folder as its first argument. Returns 0 only when both the whole image
// and the sub-region match; a mismatch, a missing plug-in or an exception gives 1.
int main(int argc, char** argv)
{
    try
    {
        // Comes before the other framework calls, which rely on the plug-ins it loads.
        if (!plexo::init())
        {
            std::cerr << "No plug-in found: install the project (make) or set PLEXO_PLUGIN_PATH\n";
            return 1;
        }
        std::cout << "Plug-ins loaded:";
        for (const auto& name : plexo::loadedPlugins())
            std::cout << ' ' << name;
        const auto& plugin = plexo::extractorPlugin("ORVEK");
        std::cout << "\nORVEK served by " << plugin.name() << ' ' << plugin.version().toString() << ", formats:";
        for (const auto& format : plugin.supportedFormats())
            std::cout << ' ' << format;
        std::cout << ", extensions:";
        for (const auto& [extension, format] : plugin.extensionMap())
            std::cout << ' ' << extension << " -> " << format;
        std::cout << "\n\n";

        const std::string folder = argc > 1 ? argv[1] : "/tmp/orvek-demo";
        std::system(("mkdir -p '" + folder + "'").c_str());
        const std::string path = folder + "/volume.orvek";

        // A 256 x 256 x 64 uint16 volume: value = x + 3y + 5z (mod 65536).
        const vexa::VectorXu64 shape{256, 256, 64};
        auto volume = vexa::MemoryImageView::create(shape, vexa::DataTypeId::UINT16);
        // Points into the volume's own buffer and serves again as the reference for the whole
        // read, so volume must outlive that comparison.
        auto* voxels = static_cast<uint16_t*>(volume->buffer());
        // Dimension 0 varies fastest. Voxel (100, 50, 10) sits at index 100 + 256 * (50 + 256 *
        // 10) = 668260 and holds 100 + 150 + 50 = 300. The largest value is 255 + 765 + 315 =
        // 1335, so nothing wraps at this size.
        for (uint64_t z = 0; z < shape[2]; ++z)
            for (uint64_t y = 0; y < shape[1]; ++y)
                for (uint64_t x = 0; x < shape[0]; ++x)
                    voxels[x + shape[0] * (y + shape[1] * z)] = static_cast<uint16_t>(x + 3 * y + 5 * z);
        vexa::SpatialCalibrationProperty calibration;
        calibration.setSpacing({0.65, 0.65, 2.0});
        calibration.setOrigin({10, 20, 0});
        calibration.setUnit("µm");
        // Properties and metadata are attached before writeView, which receives nothing but the
        // view and the path.
        volume->setProperties(std::make_shared<vexa::ImageProperties>(
            calibration, vexa::ImageInfoProperty(vexa::ImageType::VOLUME, vexa::ImageInterpretation::GRAYSCALE, false,
                                                 16, vexa::Vector2d{0, 65535})));
        auto metadata = std::make_shared<vexa::MetadataNode>("root");
        metadata->addChild(std::make_shared<vexa::MetadataNode>(
            "microscope", vexa::VariantDataValueFactory::create(std::string("confocal, 63x oil"))));
        const double wavelengths[] = {488, 561};
        // The count is passed separately because the array arrives as a pointer; it must match the
        // number of wavelengths.
        metadata->addChild(
            std::make_shared<vexa::MetadataNode>("wavelengths_nm", vexa::VariantDataValueFactory::create(wavelengths, 2)));
        volume->setMetadata(metadata);

        auto start = std::chrono::steady_clock::now();
        plexo::writeView(volume, path);
        // The buffer holds 256 * 256 * 64 * 2 bytes, printed as 8.0 MiB.
        std::printf("wrote %s (%.1f MiB) in %.3f s\n", path.c_str(), volume->bufferSize() / 1048576.0, secondsSince(start));

        start = std::chrono::steady_clock::now();
        auto image = plexo::readImage(path);
        // The size is in elements, hence the division by the two bytes of a uint16.
        std::vector<uint16_t> whole(volume->bufferSize() / 2);
        image->readRegion(vexa::RegionXu64({0, 0, 0}, shape), whole.data());
        const bool wholeOk = std::equal(whole.begin(), whole.end(), voxels);
        // The clock is read here, so the time covers opening, reading and comparing.
        std::printf("read it whole in %.3f s: %s\n", secondsSince(start), wholeOk ? "identical" : "DIFFERENT");

        // Origin, then size: 32 * 16 * 8 = 4096 elements, ending before x = 132, y = 66 and z =
        // 18. The loops below repeat these bounds and must change with them.
        const vexa::RegionXu64 box({100, 50, 10}, {32, 16, 8});
        std::vector<uint16_t> part(box.elementCount());
        image->readRegion(box, part.data());
        bool partOk = true;
        size_t i = 0;
        // Walks the box in the order readRegion fills it, x fastest, and checks against the
        // formula instead of the volume: the first element must be 300, the last 131 + 195 + 85 =
        // 411. After a mismatch the && stops i from advancing, which is harmless because partOk
        // stays false.
        for (uint64_t z = 10; z < 18; ++z)
            for (uint64_t y = 50; y < 66; ++y)
                for (uint64_t x = 100; x < 132; ++x)
                    partOk = partOk && part[i++] == static_cast<uint16_t>(x + 3 * y + 5 * z);
        std::printf("read region %s: %s\n", box.toString().c_str(), partOk ? "identical" : "DIFFERENT");
        // Printed for the reader to compare; the calibration does not affect the exit code.
        std::printf("calibration read back: spacing %s, unit %s\n\n",
                    image->properties()->calibration().spacing().toString().c_str(),
                    image->properties()->calibration().unit().c_str());

        std::ifstream header(path);
        // Stream-buffer iterators copy every character, whitespace included, so the header appears
        // exactly as stored.
        std::cout << "Header " << path << ":\n" << std::string(std::istreambuf_iterator<char>(header), {}) << "\n";
        return wholeOk && partOk ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
}
