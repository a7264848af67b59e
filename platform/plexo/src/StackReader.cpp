// Image stacks read from series of files: naming the files, checking that the slices agree,
// and the lazy (N+1)-D view that reads only the slices a region touches.
#include "plexo/Stack.h"

#include "Internal.h"
#include "plexo/Framework.h"
#include "plexo/StackViews.h"

#include <fmt/format.h>
#include <vexa/RegionCopier.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>

namespace fs = std::filesystem;

namespace plexo {
namespace {

// Where the slices come from: views held open, or files reopened on demand for long stacks.
class SliceSource
{
public:
    virtual ~SliceSource() = default;
    // The index counts slices along the stack axis from 0. Neither implementation checks it, so
    // the caller has to keep it below the slice count; StackImageView does so by checking the
    // region first. The returned pointer keeps the view alive for the caller, even after the
    // source has let go of it.
    virtual std::shared_ptr<vexa::ImageView> slice(uint64_t index) = 0;
};

// Shares ownership of the views for its whole life. The list does not change after construction,
// so a lookup needs no lock.
class HeldSlices : public SliceSource
{
public:
    explicit HeldSlices(std::vector<std::shared_ptr<vexa::ImageView>> views) : m_views(std::move(views)) {}
    std::shared_ptr<vexa::ImageView> slice(uint64_t index) override { return m_views[index]; }

private:
    std::vector<std::shared_ptr<vexa::ImageView>> m_views;
};

// Keeps the most recently used slices open, so that a stack of thousands of files does not hold
// thousands of open files.
class ReopenedSlices : public SliceSource
{
public:
    // Upper limit of the open slices kept between calls. Views still held by a running read come
    // on top of it.
    static constexpr size_t kCacheSize = 64;

    ReopenedSlices(std::vector<std::string> paths, GeneralOptions options)
        : m_paths(std::move(paths)), m_options(std::move(options))
    {
    }

    // Looks the slice up in the cache and opens its file on a miss. Both steps that touch the
    // cache run under the mutex, in two separate locked sections, so the cache can change between
    // them.
    std::shared_ptr<vexa::ImageView> slice(uint64_t index) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_cache.begin(); it != m_cache.end(); ++it)
                if (it->first == index)
                {
                    // Moves the hit to the front, which keeps the list ordered by last use.
                    // Splicing relinks the node without copying it, so `it` stays valid for the
                    // return below.
                    m_cache.splice(m_cache.begin(), m_cache, it);
                    return it->second;
                }
        }
        // Opening a file can be slow, and other threads can use the cache meanwhile. Two threads
        // that miss the same slice both open it and both insert an entry; the lookup then takes
        // the one nearer the front, and the other ages out at the back.
        auto view = readImage(m_paths[index], m_options); // opened outside the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cache.emplace_front(index, view);
        // Each call inserts at most one entry, so removing one is enough to stay within the limit:
        // with 64 entries held, the 65th pushes out the one unused for longest. A reader that
        // still holds the removed view can go on using it.
        if (m_cache.size() > kCacheSize)
            m_cache.pop_back();
        return view;
    }

private:
    std::vector<std::string> m_paths;
    GeneralOptions m_options;
    std::mutex m_mutex;
    // Pairs of slice index and open view, most recently used first, guarded by m_mutex. The search
    // is linear, which the small cache size keeps cheap.
    std::list<std::pair<uint64_t, std::shared_ptr<vexa::ImageView>>> m_cache;
};

// Above this many slices, the stack keeps only a cache of open slices.
constexpr size_t kHoldAllLimit = 256;

// Presents N-D slices as one (N+1)-D image and holds no pixels itself. Shape, data type,
// properties and metadata are fixed at construction from the first slice, so the callers check
// beforehand that the other slices have the same layout.
class StackImageView : public vexa::ImageView
{
public:
    StackImageView(std::shared_ptr<SliceSource> source, const std::shared_ptr<vexa::ImageView>& first, uint64_t count,
                   size_t axis)
        : m_source(std::move(source)), m_axis(axis), m_dataType(first->dataType())
    {
        std::vector<uint64_t> shape = first->shape().values();
        // Inserting at `axis` moves the later dimensions up by one. For 100 slices of shape (512,
        // 256), axis 2 gives (512, 256, 100) and axis 0 gives (100, 512, 256). The axis may equal
        // the slice rank, which appends.
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), count);
        m_shape = vexa::VectorXu64(std::move(shape));
        // The stack gets its own properties object, copied from the first slice if that has one,
        // while the metadata node below is shared with the first slice.
        if (auto props = first->properties())
            m_properties = std::make_shared<vexa::ImageProperties>(*props);
        m_metadata = first->metadata();
    }

    vexa::ImageCapabilitySet capabilities() const override { return vexa::ImageCapability::READ; }
    const vexa::VectorXu64& shape() const override { return m_shape; }
    vexa::DataType dataType() const override { return m_dataType; }
    std::shared_ptr<vexa::ImageProperties> properties() const override { return m_properties; }
    std::shared_ptr<vexa::MetadataNode> metadata() const override { return m_metadata; }
    vexa::Indexer indexer() const override { return vexa::Indexer(m_shape, m_dataType); }

    // Splits the region into one read per slice touched. Example: in a stack of shape (512, 512,
    // 100) with axis 2, the region with origin (10, 20, 5) and size (64, 32, 3) becomes three
    // reads, of slices 5, 6 and 7, each with origin (10, 20) and size (64, 32).
    void readRegion(const vexa::RegionXu64& region, void* destination) override
    {
        // This has to come first: the code below indexes and erases at m_axis, and the slice
        // sources do not check their index.
        if (!vexa::Indexer(m_shape, m_dataType).contains(region))
            throw vexa::InvalidArgument("The region " + region.toString() + " lies outside the stack of shape " +
                                        m_shape.toString() + ": give one origin and size per dimension within the shape");
        // An empty region opens no slice and leaves the destination untouched.
        if (region.elementCount() == 0)
            return;
        // The region of each slice: the stack axis removed.
        std::vector<uint64_t> origin = region.origin().values(), size = region.size().values();
        // Both values must be taken before the erase calls below remove them from the vectors.
        const uint64_t first = origin[m_axis], count = size[m_axis];
        origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(m_axis));
        size.erase(size.begin() + static_cast<std::ptrdiff_t>(m_axis));
        const vexa::RegionXu64 sub{vexa::VectorXu64(origin), vexa::VectorXu64(size)};
        auto* out = static_cast<uint8_t*>(destination);
        // Slice k fills the part of the region at k along the stack axis: through the region
        // copier's contiguous runs of that part, straight into the destination when the part is
        // one run (the stack axis outermost, or every axis above it of size 1).
        const vexa::Indexer layout(region.size(), m_dataType);
        // Declared outside the loop so that its memory is reused from slice to slice. It stays
        // empty when every part is a single run.
        std::vector<uint8_t> buffer;
        for (uint64_t k = 0; k < count; ++k)
        {
            auto partOrigin = vexa::VectorXu64::createUniform(m_shape.size(), 0);
            vexa::VectorXu64 partSize = region.size();
            // The part is placed relative to the region, not to the stack, because the destination
            // holds only the region. The slice index therefore adds `first`, and this origin does
            // not.
            partOrigin[m_axis] = k;
            partSize[m_axis] = 1;
            const vexa::RegionCopier part(layout, vexa::RegionXu64(partOrigin, partSize), m_dataType);
            // The local pointer keeps the slice open during the read, even if another thread
            // pushes it out of the cache.
            const std::shared_ptr<vexa::ImageView> slice = m_source->slice(first + k);
            if (part.runCount() == 1)
            {
                // The offset is added to a byte pointer. In the example of size (64, 32, 3), slice
                // k lands k * 2048 elements into the destination, right behind the slice before
                // it.
                slice->readRegion(sub, out + layout.offset(partOrigin));
                continue;
            }
            // With the stack axis further in, the elements of one slice are spread over the
            // destination. The slice is read densely into the buffer first, and the copier then
            // distributes its runs.
            buffer.resize(static_cast<size_t>(sub.elementCount() * m_dataType.elementSize()));
            slice->readRegion(sub, buffer.data());
            part.copyToBuffer(buffer.data(), out);
        }
    }

private:
    std::shared_ptr<SliceSource> m_source;
    size_t m_axis;
    vexa::VectorXu64 m_shape;
    vexa::DataType m_dataType;
    std::shared_ptr<vexa::ImageProperties> m_properties;
    std::shared_ptr<vexa::MetadataNode> m_metadata;
};

// Position of the new axis for slices of `rank` dimensions.
size_t stackAxis(vexa::ImageDimension dimension, size_t rank)
{
    const int value = static_cast<int>(dimension);
    // NEXT is handled before the range check, so its own numeric value does not matter. For slices
    // of rank 2, NEXT and 2 both give axis 2, 0 and 1 insert before an existing dimension, and 3
    // throws.
    if (value == static_cast<int>(vexa::ImageDimension::NEXT))
        return rank;
    if (value < 0 || static_cast<size_t>(value) > rank)
        throw vexa::InvalidArgument(fmt::format("The stack dimension {} does not fit slices of {} dimensions: give 0 to {}, "
                                                "or NEXT to stack after the last one",
                                                value, rank, rank));
    return static_cast<size_t>(value);
}

// Compares shape and data type only. Properties and metadata may differ between slices; the stack
// shows those of the first. The names serve the error message alone.
void checkSameLayout(const vexa::ImageView& first, const std::string& firstName, const vexa::ImageView& other,
                     const std::string& otherName)
{
    if (other.shape() == first.shape() && other.dataType() == first.dataType())
        return;
    throw vexa::Error(fmt::format("The slice '{}' has shape {} and type {}, but the first slice '{}' has shape {} and "
                                  "type {}: every slice of a stack needs the same shape and data type",
                                  otherName, other.shape().toString(), other.dataType().toString(), firstName,
                                  first.shape().toString(), first.dataType().toString()));
}

// Opens every file once to check it; long stacks reopen their slices on demand afterwards.
std::shared_ptr<vexa::ImageView> openFiles(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                                           vexa::ImageDimension dimension, const GeneralOptions& options)
{
    // Needed before paths[0] is read below. `names` runs parallel to `paths` and must be as long:
    // the paths are opened, the names appear in layout errors, so a URI list can report its URIs.
    if (paths.empty())
        throw vexa::InvalidArgument("no slices given: a stack needs at least one image");
    // A stack of 256 files keeps them all open; one of 257 goes through the cache of reopened
    // slices.
    const bool holdAll = paths.size() <= kHoldAllLimit;
    std::vector<std::shared_ptr<vexa::ImageView>> views;
    std::shared_ptr<vexa::ImageView> first = readImage(paths[0], options);
    // Worked out from the first slice alone, so a dimension that does not fit fails before the
    // other files are opened.
    const size_t axis = stackAxis(dimension, first->shape().size());
    views.push_back(first);
    for (size_t i = 1; i < paths.size(); ++i)
    {
        auto view = readImage(paths[i], options);
        checkSameLayout(*first, names[0], *view, names[i]);
        // For a long stack the view is dropped here at the end of each pass, so the check itself
        // does not pile up open files.
        if (holdAll)
            views.push_back(std::move(view));
    }
    std::shared_ptr<SliceSource> source;
    if (holdAll)
        source = std::make_shared<HeldSlices>(std::move(views));
    else
        source = std::make_shared<ReopenedSlices>(paths, options);
    // `first` only supplies the layout, properties and metadata. In a long stack, slice 0 is
    // opened again like the others when a region touches it.
    return std::make_shared<StackImageView>(source, first, paths.size(), axis);
}

// Turns an open... function into its read... counterpart: one region covering the whole shape is
// read into a new memory image, which then takes over the lazy view's properties and metadata.
std::shared_ptr<vexa::ImageView> loadAll(const std::shared_ptr<vexa::ImageView>& lazy)
{
    auto image = vexa::MemoryImageView::create(lazy->shape(), lazy->dataType());
    lazy->readRegion(vexa::RegionXu64(vexa::VectorXu64(lazy->shape().size(), 0), lazy->shape()), image->buffer());
    image->setProperties(lazy->properties());
    image->setMetadata(lazy->metadata());
    return image;
}

std::vector<std::string> patternFiles(const std::string& pattern)
{
    // An empty result is no error for expandPattern itself; it becomes one here, because a stack
    // cannot be built from nothing.
    std::vector<std::string> files = StackReader::expandPattern(pattern);
    if (files.empty())
        throw vexa::Error("No file matches the pattern '" + pattern +
                          "': check the folder and the counter (%d, %04d) or wildcards (*, ?)");
    return files;
}

std::vector<std::string> uriListPaths(const std::string* uris, size_t count)
{
    // A null array is accepted with a count of 0 and gives an empty list, which openFiles then
    // refuses.
    if (!uris && count)
        throw vexa::InvalidArgument("no URI array given for a list of " + std::to_string(count) + " URIs");
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i)
        paths.push_back(detail::pathFromFileUri(vexa::Uri(uris[i]), "file:"));
    return paths;
}

} // namespace

// Stacks images that are already open. The view shares ownership of them, so the caller may drop
// its own pointers afterwards.
std::shared_ptr<vexa::ImageView> stackImages(const std::vector<std::shared_ptr<vexa::ImageView>>& slices,
                                             vexa::ImageDimension dimension, const std::vector<std::string>& names)
{
    if (slices.empty())
        throw vexa::InvalidArgument("no slices given: a stack needs at least one image");
    if (!names.empty() && names.size() != slices.size())
        throw vexa::InvalidArgument(fmt::format("{} names given for {} slices: give one name per slice, or none",
                                                names.size(), slices.size()));
    // Without names, slices are reported by position, starting at "#0".
    auto nameOf = [&](size_t i) { return names.empty() ? fmt::format("#{}", i) : names[i]; };
    // All pointers are checked before the first one is dereferenced for its rank below.
    for (size_t i = 0; i < slices.size(); ++i)
        if (!slices[i])
            throw vexa::InvalidArgument("The slice " + nameOf(i) + " is empty: give an image for every slice");
    const size_t axis = stackAxis(dimension, slices[0]->shape().size());
    for (size_t i = 1; i < slices.size(); ++i)
        checkSameLayout(*slices[0], nameOf(0), *slices[i], nameOf(i));
    return std::make_shared<StackImageView>(std::make_shared<HeldSlices>(slices), slices[0], slices.size(), axis);
}

// Returns the matching files in stacking order, or an empty list. A counter takes precedence over
// wildcards: in a pattern with both, '*' and '?' are plain characters of the file name.
std::vector<std::string> StackReader::expandPattern(const std::string& pattern)
{
    std::vector<std::string> files;
    std::error_code ec;
    const detail::CounterPattern counter = detail::parseCounterPattern(pattern);
    if (counter.hasCounter)
    {
        // Numbering may start at 0 or 1 and ends at the first gap. With files 001, 002 and 004 for
        // "slice_%03d.orvek", the result is 001 and 002. An error while testing a file counts as
        // missing.
        uint64_t index = fs::exists(counter.format(0), ec) ? 0 : 1;
        for (; fs::exists(counter.format(index), ec); ++index)
            files.push_back(counter.format(index));
        return files;
    }
    if (!detail::hasWildcards(pattern))
    {
        // The parsed prefix is used instead of the raw pattern because its "%%" has already become
        // a single '%'.
        if (fs::exists(counter.prefix, ec))
            files.push_back(counter.prefix);
        return files;
    }
    const fs::path whole(counter.prefix);
    // Wildcards apply to the last path component only; the folder is taken literally.
    const std::string namePattern = whole.filename().string();
    const fs::path folder = whole.parent_path();
    std::vector<std::string> names;
    // A folder that cannot be listed sets `ec` and ends the loop without an exception, so it looks
    // like a folder without matches.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (name[0] == '.' && namePattern[0] != '.')
            continue; // hidden files only when asked for
        if (detail::wildcardMatch(namePattern, name) && !it->is_directory(ec))
            names.push_back(name);
    }
    // Directory iteration has no defined order, and the order here becomes the slice order.
    // Natural order puts slice_2 before slice_10.
    std::sort(names.begin(), names.end(), detail::naturalLess);
    for (const std::string& name : names)
        files.push_back(folder.empty() ? name : (folder / name).string());
    return files;
}

// Returns the entries in file order, unsorted and with duplicates kept, so the list decides the
// slice order. Blank lines and lines whose first visible character is '#' are skipped.
std::vector<std::string> StackReader::readListFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw vexa::Error("Cannot read the list file '" + path + "': check that it exists and is readable");
    const fs::path folder = fs::path(path).parent_path();
    std::vector<std::string> files;
    std::string line;
    while (std::getline(in, line))
    {
        // Trimming '\r' as well lets lists with Windows line endings work.
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#')
            continue;
        const size_t end = line.find_last_not_of(" \t\r");
        std::string entry = line.substr(begin, end - begin + 1);
        // Relative entries count from the list file's folder, not the working directory:
        // "slices/a.orvek" in "/data/list.txt" becomes "/data/slices/a.orvek". Absolute paths and
        // file: URIs do not depend on that folder.
        if (entry.compare(0, 5, "file:") == 0)
            entry = detail::pathFromFileUri(vexa::Uri(entry), "file:");
        else if (fs::path(entry).is_relative() && !folder.empty())
            entry = (folder / entry).string();
        files.push_back(entry);
    }
    return files;
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromPattern(const std::string& pattern)
{
    return openImageFromPattern(pattern, vexa::ImageDimension::NEXT);
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromPattern(const std::string& pattern,
                                                                   vexa::ImageDimension dimension)
{
    const auto files = patternFiles(pattern);
    // The paths double as the names shown in error messages.
    return openFiles(files, files, dimension, GeneralOptions());
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromPattern(const std::string& pattern)
{
    return loadAll(openImageFromPattern(pattern));
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromPattern(const std::string& pattern,
                                                                   vexa::ImageDimension dimension)
{
    return loadAll(openImageFromPattern(pattern, dimension));
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromListFile(const std::string& path)
{
    return openImageFromListFile(path, vexa::ImageDimension::NEXT);
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromListFile(const std::string& path,
                                                                    vexa::ImageDimension dimension)
{
    const auto files = readListFile(path);
    if (files.empty())
        throw vexa::Error("The list file '" + path + "' names no files: write one path per line");
    return openFiles(files, files, dimension, GeneralOptions());
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromListFile(const std::string& path)
{
    return loadAll(openImageFromListFile(path));
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromListFile(const std::string& path,
                                                                    vexa::ImageDimension dimension)
{
    return loadAll(openImageFromListFile(path, dimension));
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromUriPattern(const std::string& pattern,
                                                                      const GeneralOptions& options)
{
    return openImageFromUriPattern(pattern, vexa::ImageDimension::NEXT, options);
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromUriPattern(const std::string& pattern,
                                                                      vexa::ImageDimension dimension,
                                                                      const GeneralOptions& options)
{
    const auto files = expandPattern(detail::pathPatternFromUriPattern(pattern));
    if (files.empty())
        throw vexa::Error("No file matches the URI pattern '" + pattern +
                          "': check the folder and the counter (%d, %04d) or wildcards (*, ?)");
    return openFiles(files, files, dimension, options);
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromUriPattern(const std::string& pattern,
                                                                      const GeneralOptions& options)
{
    return loadAll(openImageFromUriPattern(pattern, options));
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromUriPattern(const std::string& pattern,
                                                                      vexa::ImageDimension dimension,
                                                                      const GeneralOptions& options)
{
    return loadAll(openImageFromUriPattern(pattern, dimension, options));
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromUriList(const std::string* uris, size_t count,
                                                                   const GeneralOptions& options)
{
    return openImageFromUriList(uris, count, vexa::ImageDimension::NEXT, options);
}

std::shared_ptr<vexa::ImageView> StackReader::openImageFromUriList(const std::string* uris, size_t count,
                                                                   vexa::ImageDimension dimension,
                                                                   const GeneralOptions& options)
{
    // This must run before the next line, since it refuses a null array with a nonzero count,
    // which the range constructor below would read from.
    const auto paths = uriListPaths(uris, count);
    return openFiles(paths, std::vector<std::string>(uris, uris + count), dimension, options);
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromUriList(const std::string* uris, size_t count,
                                                                   const GeneralOptions& options)
{
    return loadAll(openImageFromUriList(uris, count, options));
}

std::shared_ptr<vexa::ImageView> StackReader::readImageFromUriList(const std::string* uris, size_t count,
                                                                   vexa::ImageDimension dimension,
                                                                   const GeneralOptions& options)
{
    return loadAll(openImageFromUriList(uris, count, dimension, options));
}

} // namespace plexo
