// Image stacks written to series of files, one file per slice or frame.
#include "plexo/Stack.h"

#include "Internal.h"
#include "plexo/Framework.h"
#include "plexo/StackViews.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace plexo {
namespace {

// One slice of an image along its last dimension, read through the image without a copy.
class SliceImageView : public vexa::ImageView
{
public:
    // The image needs at least one dimension and the index must lie within the last one; sliceOf
    // checks both. The data type is read through m_image, which is declared first and so already
    // set, because the parameter has been moved from.
    SliceImageView(std::shared_ptr<vexa::ImageView> image, uint64_t index)
        : m_image(std::move(image)), m_index(index), m_dataType(m_image->dataType())
    {
        std::vector<uint64_t> shape = m_image->shape().values();
        shape.pop_back();
        m_shape = vexa::VectorXu64(std::move(shape));
        // After the pop, m_shape.size() is the index of the dropped dimension: 2 for a volume of
        // three dimensions, which is the stacking axis.
        m_properties = slicePosition(m_image->properties(), m_shape.size(), index);
    }

    vexa::ImageCapabilitySet capabilities() const override { return vexa::ImageCapability::READ; }
    const vexa::VectorXu64& shape() const override { return m_shape; }
    vexa::DataType dataType() const override { return m_dataType; }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return m_properties; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return m_image->metadata(); }
    vexa::Indexer indexer() const override { return vexa::Indexer(m_shape, m_dataType); }

    // The last dimension is the slowest, so the slice's region is one region of the image.
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        if (!vexa::Indexer(m_shape, m_dataType).contains(region))
            throw vexa::InvalidArgument("The region " + region.toString() + " lies outside the slice of shape " +
                                        m_shape.toString() + ": give one origin and size per dimension within the shape");
        // Appends the fixed index as an extra dimension of size 1. For slice 7, origin (10, 20)
        // and size (64, 32) become origin (10, 20, 7) and size (64, 32, 1). The element count and
        // order stay the same, so the image can write straight to the destination.
        std::vector<uint64_t> origin = region.origin().values(), size = region.size().values();
        origin.push_back(m_index);
        size.push_back(1);
        m_image->readRegion(vexa::RegionXu64(vexa::VectorXu64(origin), vexa::VectorXu64(size)), destination);
    }

private:
    // The volume's properties with the origin moved to slice `index`: along the stacking axis
    // (dimension `axis`), by `index` times its spacing in its direction. Axes past the three
    // the calibration holds keep the volume's origin.
    static std::shared_ptr<vexa::ImageProperties> slicePosition(const std::shared_ptr<vexa::ImageProperties>& volume,
                                                                size_t axis, uint64_t index)
    {
        // Slice 0 already sits at the volume's origin, so it shares the volume's properties object
        // instead of getting a new one.
        if (!volume || axis >= 3 || index == 0)
            return volume;
        // Works on a copy, so the volume's own calibration stays as it is. Example: with spacing
        // 2.5 along direction (0, 0, 1) and origin (10, 20, 30), slice 4 is moved by 10 to (10,
        // 20, 40).
        vexa::SpatialCalibrationProperty calibration = volume->calibration();
        const vexa::Vector3d& direction = calibration.directions()[axis];
        const double distance = static_cast<double>(index) * calibration.spacing()[axis];
        vexa::Vector3d origin = calibration.origin();
        for (size_t i = 0; i < 3; ++i)
            origin[i] += distance * direction[i];
        calibration.setOrigin(origin);
        return std::make_shared<vexa::ImageProperties>(calibration, volume->imageInfo());
    }

    std::shared_ptr<vexa::ImageView> m_image;
    uint64_t m_index;
    vexa::VectorXu64 m_shape;
    vexa::DataType m_dataType;
    std::shared_ptr<vexa::ImageProperties> m_properties;
};

// Creates the folder the pattern's files go to, with its parents, so that a pattern such as
// "slices/slice_%04d.orvek" works without a step of its own.
void createFolderOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has no folder part and goes to the working directory, so there is nothing
    // to create.
    if (folder.empty())
        return;
    std::error_code error;
    // A folder that already exists is no error, so writing into it again works.
    std::filesystem::create_directories(folder, error);
    if (error)
        throw vexa::Error(fmt::format("cannot create the folder '{}' of the stack '{}': {}", folder.string(), path,
                                      error.message()));
}

// Writing needs a counter, unlike reading: without one, format() returns the same name for every
// index and all slices would go to a single file.
detail::CounterPattern outputPattern(const std::string& pattern)
{
    detail::CounterPattern counter = detail::parseCounterPattern(pattern);
    if (!counter.hasCounter)
        throw vexa::InvalidArgument("The pattern '" + pattern +
                                    "' has no counter: add %d or %04d where the slice number goes, e.g. slice_%04d.orvek");
    return counter;
}

// The view, the pattern and the rank are checked before anything is created, so a bad argument
// leaves no folder behind. If a write throws later, the files written before it stay.
void writeSlices(const std::shared_ptr<vexa::ImageView>& image, const std::string& pattern, const GeneralOptions& options)
{
    if (!image)
        throw vexa::InvalidArgument("no view given");
    const detail::CounterPattern counter = outputPattern(pattern);
    if (image->shape().empty())
        throw vexa::InvalidArgument("A 0-D image has no slices to write: give an image of one dimension or more");
    const uint64_t count = image->shape()[image->shape().size() - 1];
    // An image whose last dimension is 0 creates neither folder nor files.
    if (count > 0)
        createFolderOf(counter.format(0));
    // Numbering starts at 0: three slices with "slice_%04d.orvek" give slice_0000 to slice_0002.
    // StackReader::expandPattern tries 0 first, so the same pattern finds them again.
    for (uint64_t i = 0; i < count; ++i)
        writeView(sliceOf(image, i), counter.format(i), std::string(), options);
}

// Works like writeSlices, but frames are separate images and their layouts are not compared.
void writeFrames(const std::shared_ptr<vexa::MultiImageView>& images, const std::string& pattern,
                 const GeneralOptions& options)
{
    if (!images)
        throw vexa::InvalidArgument("no view given");
    const detail::CounterPattern counter = outputPattern(pattern);
    const uint64_t count = images->frameCount();
    if (count > 0)
        createFolderOf(counter.format(0));
    for (uint64_t i = 0; i < count; ++i)
    {
        // Frames are fetched one at a time, just before writing. An empty frame 3 is therefore
        // noticed only after files 0 to 2 have been written.
        auto frame = images->frame(i);
        if (!frame)
            throw vexa::Error(fmt::format("Frame {} of the multi-image is empty: there is nothing to write for it", i));
        writeView(frame, counter.format(i), std::string(), options);
    }
}

} // namespace

std::shared_ptr<vexa::ImageView> sliceOf(std::shared_ptr<vexa::ImageView> image, uint64_t index)
{
    if (!image)
        throw vexa::InvalidArgument("no view given");
    const auto& shape = image->shape();
    // The test for an empty shape comes first, since a 0-D image has no last dimension to look up.
    // An image whose last dimension is 0 refuses every index.
    if (shape.empty() || index >= shape[shape.size() - 1])
        throw vexa::InvalidArgument(fmt::format("Slice {} is outside the image of shape {}: slices run along the last "
                                                "dimension from 0",
                                                index, shape.toString()));
    return std::make_shared<SliceImageView>(std::move(image), index);
}

void StackWriter::writeFromPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern)
{
    writeSlices(image, pattern, GeneralOptions());
}

void StackWriter::writeFromPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern)
{
    writeFrames(images, pattern, GeneralOptions());
}

void StackWriter::writeFromUriPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern,
                                      const GeneralOptions& options)
{
    // writeSlices checks this too, but its arguments are evaluated first. Checking here reports a
    // missing image before any error in the URI pattern.
    if (!image)
        throw vexa::InvalidArgument("no view given");
    writeSlices(image, detail::pathPatternFromUriPattern(pattern), options);
}

void StackWriter::writeFromUriPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern,
                                      const GeneralOptions& options)
{
    if (!images)
        throw vexa::InvalidArgument("no view given");
    // The converted pattern keeps its counter and has literal '%' characters doubled, which is the
    // form outputPattern parses.
    writeFrames(images, detail::pathPatternFromUriPattern(pattern), options);
}

} // namespace plexo
