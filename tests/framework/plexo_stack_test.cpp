// Image stacks: naming slice files (counters, wildcards, list files), the lazy stacked view and
// slice views, and stacks written and read back through the PLAIN test plug-in.
#include <plexo/plexo.h>
#include <vexa/vexa.h>

#include <gtest/gtest.h>

#include "plexo_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using plexotest::rampImage;
using plexotest::TempDir;

namespace {

// Run directly (not through ctest), the tests still find the PLAIN plug-in built for them, and it
// alone: the default plug-in folder holds this build's ORVEK plug-in.
const int g_pluginPathSet =
    setenv("PLEXO_PLUGIN_PATH", PLEXO_TEST_PLUGIN_DIR, 0) | setenv("PLEXO_NO_DEFAULT_PLUGIN_FOLDER", "1", 0);

// The buffer is sized exactly for the region, with its elements packed without gaps. An empty
// region gives an empty vector, so readRegion is then called with a pointer that must not be
// written to.
std::vector<uint8_t> readBytes(vexa::ImageView& image, const vexa::RegionXu64& region)
{
    std::vector<uint8_t> out(region.elementCount() * image.dataType().elementSize());
    image.readRegion(region, out.data());
    return out;
}

// The origin gets as many zeros as the shape has dimensions, so the same helper serves rows,
// planes and volumes.
vexa::RegionXu64 whole(const vexa::VectorXu64& shape)
{
    return vexa::RegionXu64(vexa::VectorXu64(shape.size(), 0), shape);
}

// The region of a stack computed element by element from the slices' buffers.
std::vector<uint8_t> referenceStackRegion(const std::vector<std::shared_ptr<vexa::MemoryImageView>>& slices, size_t axis,
                                          const vexa::RegionXu64& region)
{
    // Element size and layout come from the first slice and are applied to all of them, so callers
    // must pass a non-empty list of slices with equal shape and type.
    const size_t es = slices[0]->dataType().elementSize();
    const vexa::Indexer sliceLayout(slices[0]->shape(), slices[0]->dataType());
    std::vector<uint8_t> out;
    const size_t dims = region.dimension();
    std::vector<uint64_t> index(dims, 0);
    for (uint64_t n = 0; n < region.elementCount(); ++n)
    {
        // index: position within the region, dimension 0 fastest
        uint64_t rest = n;
        // Splits the running number into one coordinate per dimension. With a region size of {3,
        // 2}, n = 4 gives 4 % 3 = 1 and then 4 / 3 = 1, so the position is (1, 1) before the
        // origin is added. An empty region never gets here, so there is no division by zero.
        for (size_t d = 0; d < dims; ++d)
        {
            index[d] = region.origin()[d] + rest % region.size()[d];
            rest /= region.size()[d];
        }
        // Taking the stack coordinate out leaves the position inside the slice. With axis 1, stack
        // element (2, 4, 1) is element (2, 1) of slice 4.
        std::vector<uint64_t> inSlice = index;
        const uint64_t k = inSlice[axis];
        inSlice.erase(inSlice.begin() + static_cast<std::ptrdiff_t>(axis));
        // The offset is added to a byte pointer, so it counts bytes rather than elements. Nothing
        // checks k or the position here: the region has to lie inside the stack.
        const auto* src = static_cast<const uint8_t*>(slices[k]->bufferReadOnly()) +
                          sliceLayout.offset(vexa::VectorXu64(inSlice));
        out.insert(out.end(), src, src + es);
    }
    return out;
}

// ---- naming the slice files ----

std::vector<std::string> names(const std::vector<std::string>& paths)
{
    // Dropping the folder lets the expected lists be written without the temporary path. The order
    // is kept, because the tests compare it too.
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(fs::path(p).filename().string());
    return out;
}

TEST(PlexoStackPattern, CounterPatternsListFilesWhileTheyExist)
{
    TempDir dir;
    for (const char* name : {"s_000.x", "s_001.x", "s_002.x", "s_010.x", // 3-9 missing: the series stops at 2
                             "from1_1.x", "from1_2.x", "from1_3.x",         // no index 0: starts at 1
                             "w  7.x", "w  8.x",                            // space padding with %3d: absent 0/1
                             "p%_0.x", "p%_1.x", "big_9.x", "big_10.x"})
        dir.touch(name);
    // Gives the %3d pattern an index 1 to start from. Files 7 and 8 are still not reached, because
    // the series ends at the missing 2.
    dir.touch("w  1.x");
    struct Case
    {
        std::string pattern;
        std::vector<std::string> expected;
    };
    // A series starts at 0, or at 1 if there is no 0, and ends at the first gap. That is why
    // big_9.x and big_10.x are not found although both exist. A doubled percent sign stands for a
    // plain one in the file name.
    const Case cases[] = {
        {"s_%03d.x", {"s_000.x", "s_001.x", "s_002.x"}},
        {"from1_%d.x", {"from1_1.x", "from1_2.x", "from1_3.x"}},
        {"w%3d.x", {"w  1.x"}},
        {"p%%_%d.x", {"p%_0.x", "p%_1.x"}},
        {"big_%d.x", {}}, // neither 0 nor 1 exists
        {"none_%04d.x", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        const auto files = plexo::StackReader::expandPattern(dir / c.pattern);
        EXPECT_EQ(names(files), c.expected);
        // The results keep the folder of the pattern, so they can be opened from any working
        // directory.
        for (const auto& f : files)
            EXPECT_EQ(fs::path(f).parent_path(), dir.path());
    }
    // With two counters it would be unclear which one numbers the slices, so the pattern is
    // refused rather than giving an empty list.
    EXPECT_THROW(plexo::StackReader::expandPattern(dir / "s_%03d_%d.x"), vexa::InvalidArgument);
}

TEST(PlexoStackPattern, WildcardsMatchFileNamesInNaturalOrder)
{
    TempDir dir;
    for (const char* name : {"slice10.x", "slice2.x", "slice1.x", "slice002b.x", "slice02.x", "slice100.x", ".slice3.x",
                             "other.x", "slice5.y", "a1b10.x", "a1b9.x", "a10b1.x"})
        dir.touch(name);
    fs::create_directory(dir.path() / "slice7.x"); // folders are not slices
    struct Case
    {
        const char* pattern;
        std::vector<std::string> expected;
    };
    // Runs of digits compare as numbers, so 2 comes before 10 and 10 before 100. slice02.x and
    // slice2.x are equal in number, and the one with the leading zero goes first. slice002b.x also
    // counts as 2 but follows both, since "b" sorts after the dot. A question mark stands for
    // exactly one character, which keeps slice02.x out of "slice?.x".
    const Case cases[] = {
        {"slice*.x", {"slice1.x", "slice02.x", "slice2.x", "slice002b.x", "slice10.x", "slice100.x"}},
        {"slice?.x", {"slice1.x", "slice2.x"}},
        {"slice??.x", {"slice02.x", "slice10.x"}},
        {"a*b*.x", {"a1b9.x", "a1b10.x", "a10b1.x"}},
        {"*.y", {"slice5.y"}},
        {".slice*", {".slice3.x"}}, // hidden files only when the pattern starts with a dot
        {"nothing*", {}},
        {"other.x", {"other.x"}}, // a plain name is a stack of one
        {"missing.x", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        // A pattern without matches gives an empty list here; turning that into an error is left
        // to the functions that open a stack.
        EXPECT_EQ(names(plexo::StackReader::expandPattern(dir / c.pattern)), c.expected);
    }
}

TEST(PlexoStackPattern, ListFilesResolveRelativePathsAndSkipCommentsAndBlankLines)
{
    TempDir dir;
    fs::create_directories(dir.path() / "lists");
    {
        // The stream lives in its own block so that it is closed, and its text is on disk, before
        // the list is read.
        std::ofstream list(dir.path() / "lists" / "stack.txt");
        list << "# slices of the scan\n"
             << "a.orvek\n"
             << "\n"
             << "   \t\n"
             << "  sub/b.orvek  \r\n"
             << "   # indented comment\n"
             << "/abs/c.orvek\n"
             << "../up.orvek\n"
             << "file:///data/with%20space.orvek\n"
             << "name # with hash.orvek";
    }
    const fs::path folder = dir.path() / "lists";
    // Relative entries are joined to the folder of the list file, not to the working directory,
    // and "../up.orvek" is joined without being simplified. Blanks and the carriage return around
    // an entry are dropped, and a file URI is percent-decoded. A # starts a comment only as the
    // first visible character of a line, so the last entry keeps its own. That entry also shows
    // that the final newline may be missing.
    const std::vector<std::string> expected = {
        (folder / "a.orvek").string(),  (folder / "sub/b.orvek").string(), "/abs/c.orvek",
        (folder / "../up.orvek").string(), "/data/with space.orvek",      (folder / "name # with hash.orvek").string(),
    };
    EXPECT_EQ(plexo::StackReader::readListFile((folder / "stack.txt").string()), expected);

    try
    {
        plexo::StackReader::readListFile(dir / "missing.txt");
        ADD_FAILURE() << "no error for a missing list file";
    }
    catch (const vexa::Error& e)
    {
        EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos) << e.what();
    }
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the next line reads it.
    std::ofstream(dir.path() / "empty.txt") << "# nothing\n\n";
    EXPECT_TRUE(plexo::StackReader::readListFile(dir / "empty.txt").empty());
    // A list without entries is fine to read, but a stack needs at least one slice.
    EXPECT_THROW(plexo::StackReader::openImageFromListFile(dir / "empty.txt"), vexa::Error);
}

TEST(PlexoStackPattern, PatternsThatMatchNothingShowThePattern)
{
    TempDir dir;
    const plexo::GeneralOptions none;
    const std::string pattern = dir / "slice_%04d.orvek";
    const std::pair<std::string, std::function<void()>> calls[] = {
        {pattern, [&] { plexo::StackReader::openImageFromPattern(pattern); }},
        {dir / "s*.orvek", [&] { plexo::StackReader::readImageFromPattern(dir / "s*.orvek", vexa::ImageDimension::Z); }},
        {"file://" + pattern, [&] { plexo::StackReader::openImageFromUriPattern("file://" + pattern, none); }},
    };
    for (const auto& [shown, call] : calls)
    {
        SCOPED_TRACE(shown);
        try
        {
            call();
            ADD_FAILURE() << "no error";
        }
        catch (const vexa::Error& e)
        {
            EXPECT_NE(std::string(e.what()).find("'" + shown + "'"), std::string::npos) << e.what();
        }
    }
    // The scheme is refused with its own error type, unlike a local pattern that merely finds no
    // files.
    EXPECT_THROW(plexo::StackReader::openImageFromUriPattern("http://host/s_%d.orvek", none), plexo::UnsupportedFormat);
    EXPECT_THROW(plexo::StackReader::openImageFromUriList(nullptr, 0, none), vexa::InvalidArgument);
}

// A URI pattern's scheme and host decide before any file is looked for; letters of the scheme
// are compared without case, and "localhost" is this machine.
TEST(PlexoStackPattern, UriPatternSchemesAndHosts)
{
    const plexo::GeneralOptions none;
    struct Case
    {
        std::string pattern;
        const char* kind; // "unsupported", "invalid", or "local" (accepted, then nothing matches)
        std::string message;
    };
    // A scheme is whatever stands before a colon when no slash comes earlier. So "1x:" is reported
    // as an unsupported scheme, while in "/a:b/" the colon belongs to the path and the text is no
    // URI at all. A foreign host is refused even when no path follows it.
    const Case cases[] = {
        {"http://host/s_%d.orvek", "unsupported", "Unsupported URI scheme 'http': only file: URIs can be opened"},
        {"1x:/s_%d.orvek", "unsupported", "Unsupported URI scheme '1x': only file: URIs can be opened"},
        {"file://far/s_%d.orvek", "unsupported",
         "The file URI pattern 'file://far/s_%d.orvek' names the host 'far': only local files (file:///path) can be used"},
        {"file://far", "unsupported",
         "The file URI pattern 'file://far' names the host 'far': only local files (file:///path) can be used"},
        {"s_%d.orvek", "invalid", "'s_%d.orvek' is not a URI pattern: write it as file:///folder/slice_%03d.orvek"},
        {"/a:b/s_%d.orvek", "invalid",
         "'/a:b/s_%d.orvek' is not a URI pattern: write it as file:///folder/slice_%03d.orvek"},
        {"FILE://localhost/nonexistent-plexo/s_%d.orvek", "local", ""},
        {"File:/nonexistent-plexo/s%20_%d.orvek", "local", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        // The handlers go from the special types to the general one. vexa::Error has to stay last,
        // or it would also take any of the others that derive from it and the wrong kind would be
        // compared.
        try
        {
            plexo::StackReader::openImageFromUriPattern(c.pattern, none);
            ADD_FAILURE() << "no error";
        }
        catch (const plexo::UnsupportedFormat& e)
        {
            EXPECT_STREQ(c.kind, "unsupported");
            EXPECT_EQ(e.message(), c.message);
        }
        catch (const vexa::InvalidArgument& e)
        {
            EXPECT_STREQ(c.kind, "invalid");
            EXPECT_EQ(e.message(), c.message);
        }
        catch (const vexa::Error& e)
        {
            EXPECT_STREQ(c.kind, "local") << e.what();
            // The accepted patterns point at a folder that is not there, so they fail only at the
            // search for files. Checking for the folder name shows that the error comes from that
            // step.
            EXPECT_NE(e.message().find("nonexistent-plexo"), std::string::npos) << e.what();
        }
    }
}

// ---- the stacked view over open images ----

TEST(PlexoStackView, RegionsMatchAnElementWiseStackForEveryAxis)
{
    struct Case
    {
        vexa::VectorXu64 sliceShape;
        uint64_t count;
        // Position of the new axis in the stack, with -1 meaning after the slices' own axes.
        int dimension;
        vexa::DataType type;
    };
    const Case cases[] = {
        {{4, 3}, 5, -1, vexa::DataTypeId::UINT16}, // new axis last: [4, 3, 5]
        {{4, 3}, 5, 2, vexa::DataTypeId::UINT8},
        {{4, 3}, 5, 0, vexa::DataTypeId::FLOAT},   // [5, 4, 3]
        {{4, 3}, 5, 1, vexa::DataTypeId::RGB_UINT8}, // [4, 5, 3]
        {{7}, 3, 0, vexa::DataTypeId::DOUBLE},
        {{3, 2, 2}, 4, 1, vexa::DataTypeId::INT32},
        {{3, 2, 2}, 1, 3, vexa::DataTypeId::INT16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("slices " + c.sliceShape.toString() + " x" + std::to_string(c.count) + " at " +
                     std::to_string(c.dimension));
        // Both vectors hold the same images in the same order. The first keeps the memory type,
        // whose buffers the reference reads directly; the second has the element type that
        // stackImages takes.
        std::vector<std::shared_ptr<vexa::MemoryImageView>> slices;
        std::vector<std::shared_ptr<vexa::ImageView>> views;
        for (uint64_t k = 0; k < c.count; ++k)
        {
            slices.push_back(rampImage(c.sliceShape, c.type, static_cast<int>(k)));
            views.push_back(slices.back());
        }
        auto stack = plexo::stackImages(views, static_cast<vexa::ImageDimension>(c.dimension));
        // The same rule worked out by hand: for {4, 3} and -1 the axis is 2, and inserting the
        // count there gives [4, 3, 5].
        const size_t axis = c.dimension < 0 ? c.sliceShape.size() : static_cast<size_t>(c.dimension);
        std::vector<uint64_t> shape = c.sliceShape.values();
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), c.count);
        // Fatal on purpose, since the regions below are built from this shape and would not fit a
        // stack of another one.
        ASSERT_EQ(stack->shape(), vexa::VectorXu64(shape));
        EXPECT_EQ(stack->dataType(), c.type);

        // The whole stack, an inner block, a single element, and an empty region.
        std::vector<vexa::RegionXu64> regions = {whole(stack->shape())};
        std::vector<uint64_t> origin(shape.size()), size(shape.size());
        // Picks a block that leaves out the first and last element wherever there is room. A
        // length of 5 gives origin 1 and size 3, a length of 2 gives origin 1 and size 1, and a
        // length of 1 gives origin 0 and size 1, so the size is never 0.
        for (size_t d = 0; d < shape.size(); ++d)
        {
            origin[d] = shape[d] > 1 ? 1 : 0;
            size[d] = shape[d] - origin[d] > 1 ? shape[d] - origin[d] - 1 : shape[d] - origin[d];
        }
        regions.emplace_back(vexa::VectorXu64(origin), vexa::VectorXu64(size));
        regions.emplace_back(vexa::VectorXu64(origin), vexa::VectorXu64(shape.size(), 1));
        std::vector<uint64_t> empty = size;
        // One zero length makes the element count 0. The read must then succeed and yield no
        // bytes, not throw.
        empty[0] = 0;
        regions.emplace_back(vexa::VectorXu64(origin), vexa::VectorXu64(empty));
        for (const auto& region : regions)
        {
            SCOPED_TRACE(region.toString());
            EXPECT_EQ(readBytes(*stack, region), referenceStackRegion(slices, axis, region));
        }
    }
}

TEST(PlexoStackView, RefusesBadDimensionsMismatchesAndOutsideRegions)
{
    auto a = rampImage({4, 3}, vexa::DataTypeId::UINT8);
    auto b = rampImage({4, 3}, vexa::DataTypeId::UINT8, 1);
    // Slices with two dimensions allow positions 0 to 2, or -1 to append. 3 and -2 are the first
    // values outside on either side.
    for (int dimension : {3, 4, -2, -100})
    {
        SCOPED_TRACE(dimension);
        EXPECT_THROW(plexo::stackImages({a, b}, static_cast<vexa::ImageDimension>(dimension)), vexa::InvalidArgument);
    }
    EXPECT_THROW(plexo::stackImages({}, vexa::ImageDimension::NEXT), vexa::InvalidArgument);
    EXPECT_THROW(plexo::stackImages({a, nullptr}, vexa::ImageDimension::NEXT), vexa::InvalidArgument);

    struct Case
    {
        std::shared_ptr<vexa::ImageView> other;
        const char* part;
    };
    // The first and last cases have as many elements as the 4 x 3 slices, so comparing sizes in
    // bytes would not catch them: the shapes themselves have to be compared.
    const Case mismatches[] = {
        {rampImage({3, 4}, vexa::DataTypeId::UINT8), "[3, 4]"},
        {rampImage({4, 3}, vexa::DataTypeId::UINT16), "UINT16"},
        {rampImage({4, 3, 1}, vexa::DataTypeId::UINT8), "[4, 3, 1]"},
    };
    for (const Case& c : mismatches)
    {
        SCOPED_TRACE(c.part);
        try
        {
            // Names belong to slices by position. The third slice is the odd one and is reported
            // against the first. The fourth fits, so it must not show up in the message.
            plexo::stackImages({a, b, c.other, a}, vexa::ImageDimension::NEXT, {"first.x", "second.x", "third.x", "fourth.x"});
            ADD_FAILURE() << "no error";
        }
        catch (const vexa::Error& e)
        {
            const std::string text = e.what();
            EXPECT_NE(text.find("'third.x'"), std::string::npos) << text;
            EXPECT_NE(text.find("'first.x'"), std::string::npos) << text;
            EXPECT_NE(text.find(c.part), std::string::npos) << text;
            EXPECT_EQ(text.find("fourth"), std::string::npos) << text;
        }
    }

    auto stack = plexo::stackImages({a, b}, vexa::ImageDimension::NEXT);
    // Larger than any of the regions below, the biggest being 4 * 3 * 2 = 24 bytes, so a read that
    // is wrongly let through fails the test without writing past the buffer.
    std::vector<uint8_t> sink(64);
    // The last region starts at 3 and is 2 long, which ends at 5 in a dimension of length 4.
    // Starting inside the image is not enough.
    const vexa::RegionXu64 outside[] = {
        {{0, 0, 1}, {4, 3, 2}}, // past the stack axis
        {{0, 0}, {4, 3}},       // too few dimensions
        {{3, 0, 0}, {2, 1, 1}},
    };
    for (const auto& region : outside)
        EXPECT_THROW(stack->readRegion(region, sink.data()), vexa::Error) << region.toString();
}

TEST(PlexoStackView, CarriesTheFirstSlicesPropertiesAndMetadata)
{
    auto a = rampImage({2, 2}, vexa::DataTypeId::UINT8);
    auto b = rampImage({2, 2}, vexa::DataTypeId::UINT8);
    vexa::SpatialCalibrationProperty calibration;
    // The third value has no axis in a 2-D slice. The comparison below expects it to reach the
    // stack unchanged.
    calibration.setSpacing({0.5, 0.25, 2.0});
    calibration.setUnit("mm");
    a->setProperties(std::make_shared<vexa::ImageProperties>(calibration, vexa::ImageInfoProperty()));
    a->setMetadata(std::make_shared<vexa::MetadataNode>("root"));
    auto stack = plexo::stackImages({a, b}, vexa::ImageDimension::Z);
    // Fatal so that the next line does not go through a null pointer.
    ASSERT_TRUE(stack->properties());
    EXPECT_EQ(stack->properties()->calibration(), calibration);
    ASSERT_TRUE(stack->metadata());
    EXPECT_EQ(stack->metadata()->key(), "root");
}

TEST(PlexoSliceView, ReadsOneSliceAlongTheLastDimension)
{
    auto volume = rampImage({5, 4, 3}, vexa::DataTypeId::UINT16);
    const vexa::Indexer layout(volume->shape(), volume->dataType());
    for (uint64_t k = 0; k < 3; ++k)
    {
        auto slice = plexo::sliceOf(volume, k);
        ASSERT_EQ(slice->shape(), (vexa::VectorXu64{5, 4}));
        // Covers x from 1 to 3 and y from 1 to 2, the same elements as the loops below. x is the
        // inner loop there because dimension 0 runs fastest in the packed result.
        const vexa::RegionXu64 region({1, 1}, {3, 2});
        std::vector<uint8_t> expected;
        for (uint64_t y = 1; y < 3; ++y)
            for (uint64_t x = 1; x < 4; ++x)
            {
                const auto* p = static_cast<const uint8_t*>(volume->bufferReadOnly()) + layout.offset({x, y, k});
                // Each UINT16 element is two bytes.
                expected.insert(expected.end(), p, p + 2);
            }
        EXPECT_EQ(readBytes(*slice, region), expected);
        std::vector<uint8_t> sink(64);
        // Six elements are asked for in a row of five. The check has to use the slice's own shape.
        EXPECT_THROW(slice->readRegion(vexa::RegionXu64({0, 0}, {6, 1}), sink.data()), vexa::Error);
    }
    // The volume has slices 0 to 2, so 3 is the first index past the end.
    EXPECT_THROW(plexo::sliceOf(volume, 3), vexa::InvalidArgument);
    EXPECT_THROW(plexo::sliceOf(nullptr, 0), vexa::InvalidArgument);
}

// ---- stacks on disk through the PLAIN plug-in ----

TEST(PlexoStackFiles, WrittenSlicesReadBackFromEverySourceKind)
{
    // setenv returns 0 on success, and the two results are combined with |, so 0 means that both
    // calls worked. They run while the program's globals are set up, ahead of the tests, and leave
    // values that are already in the environment as they are.
    ASSERT_EQ(g_pluginPathSet, 0);
    REQUIRE_FORMAT("plain");
    TempDir dir;
    // The space in the folder name makes the URI forms depend on percent-encoding and decoding.
    fs::create_directories(dir.path() / "my scans");
    const fs::path folder = dir.path() / "my scans";
    auto volume = rampImage({6, 5, 4}, vexa::DataTypeId::UINT16);
    const auto expected = readBytes(*volume, whole(volume->shape()));
    const plexo::GeneralOptions none;

    // The volume is cut along its last dimension, of length 4, into files numbered 00 to 03.
    plexo::StackWriter::writeFromPattern(volume, (folder / "slice_%02d.plain").string());
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(fs::exists(folder / ("slice_0" + std::to_string(k) + ".plain"))) << k;
    EXPECT_FALSE(fs::exists(folder / "slice_04.plain"));

    std::vector<std::string> uris;
    for (int k = 0; k < 4; ++k)
        uris.push_back("file://" + vexa::Uri::percentEncodePath((folder / ("slice_0" + std::to_string(k) + ".plain")).string()));
    {
        std::ofstream list(folder / "list.txt");
        list << "# the four slices\n";
        for (int k = 0; k < 4; ++k)
            list << "slice_0" << k << ".plain\n";
    }
    // Only the folder is encoded. The file name is added afterwards so that the percent sign of
    // its counter still reaches the reader as a counter.
    const std::string uriPattern = "file://" + vexa::Uri::percentEncodePath(folder.string()) + "/slice_%02d.plain";
    EXPECT_NE(uriPattern.find("my%20scans"), std::string::npos);

    // The calls are wrapped in functions so that each one runs inside the loop, under its own
    // trace. Opening and reading must give the same shape, type and bytes for every kind of
    // source.
    const std::pair<const char*, std::function<std::shared_ptr<vexa::ImageView>()>> sources[] = {
        {"printf pattern", [&] { return plexo::StackReader::openImageFromPattern((folder / "slice_%02d.plain").string()); }},
        {"glob", [&] { return plexo::StackReader::readImageFromPattern((folder / "slice_*.plain").string()); }},
        {"list file", [&] { return plexo::StackReader::openImageFromListFile((folder / "list.txt").string()); }},
        {"list file, read", [&] { return plexo::StackReader::readImageFromListFile((folder / "list.txt").string()); }},
        {"URI pattern", [&] { return plexo::StackReader::openImageFromUriPattern(uriPattern, none); }},
        {"URI pattern, read", [&] { return plexo::StackReader::readImageFromUriPattern(uriPattern, none); }},
        {"URI list", [&] { return plexo::StackReader::openImageFromUriList(uris.data(), uris.size(), none); }},
        {"URI list, read", [&] { return plexo::StackReader::readImageFromUriList(uris.data(), uris.size(), none); }},
    };
    for (const auto& [what, open] : sources)
    {
        SCOPED_TRACE(what);
        auto stack = open();
        ASSERT_EQ(stack->shape(), volume->shape());
        EXPECT_EQ(stack->dataType(), volume->dataType());
        EXPECT_EQ(readBytes(*stack, whole(stack->shape())), expected);
        // Takes two neighbouring slices, 1 and 2, and only part of each, so the read has to put
        // together pieces of more than one file.
        const vexa::RegionXu64 part({1, 2, 1}, {4, 2, 2});
        EXPECT_EQ(readBytes(*stack, part), readBytes(*volume, part));
    }

    // Stacked along X instead: element (k, x, y) of the stack is (x, y, k) of the volume.
    auto alongX = plexo::StackReader::readImageFromPattern((folder / "slice_%02d.plain").string(), vexa::ImageDimension::X);
    ASSERT_EQ(alongX->shape(), (vexa::VectorXu64{4, 6, 5}));
    uint16_t a = 0, b = 0;
    // Index (3, 2, 4) means slice 3 at x = 2, y = 4, which is (2, 4, 3) in the volume.
    alongX->read({3, 2, 4}, &a);
    volume->read({2, 4, 3}, &b);
    EXPECT_EQ(a, b);
    // A stack of 2-D slices has just three axes, and T lies beyond them.
    EXPECT_THROW(plexo::StackReader::openImageFromPattern((folder / "slice_%02d.plain").string(), vexa::ImageDimension::T),
                 vexa::InvalidArgument);
}

TEST(PlexoStackFiles, MultiImageFramesAndUriPatternsWriteOneFileEach)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    // Each frame becomes one file, and its index in this list becomes the counter value.
    auto frames = vexa::MemoryMultiImageView::create({rampImage({3, 2}, vexa::DataTypeId::INT8, 0),
                                                      rampImage({3, 2}, vexa::DataTypeId::INT8, 1),
                                                      rampImage({3, 2}, vexa::DataTypeId::INT8, 2)});
    plexo::StackWriter::writeFromPattern(frames, dir / "frame%d.plain");
    auto stack = plexo::StackReader::readImageFromPattern(dir / "frame*.plain");
    ASSERT_EQ(stack->shape(), (vexa::VectorXu64{3, 2, 3}));
    // The files come back in counter order, so slice k of the stack must equal frame k.
    for (uint64_t k = 0; k < 3; ++k)
        EXPECT_EQ(readBytes(*stack, vexa::RegionXu64({0, 0, k}, {3, 2, 1})), readBytes(*frames->frame(k), whole({3, 2})));

    // A 2-D image is cut along its last dimension as well: 4 x 3 becomes three files, each holding
    // a 1-D row of 4 elements.
    auto plane = rampImage({4, 3}, vexa::DataTypeId::FLOAT);
    plexo::StackWriter::writeFromUriPattern(plane, "file://" + dir.path().string() + "/row_%03d.plain", plexo::GeneralOptions());
    EXPECT_TRUE(fs::exists(dir.path() / "row_000.plain"));
    EXPECT_TRUE(fs::exists(dir.path() / "row_002.plain"));
    auto row = plexo::readImage(dir / "row_001.plain");
    EXPECT_EQ(row->shape(), (vexa::VectorXu64{4}));
    // File 001 is the row at y = 1, read here from the plane as a region one element high.
    EXPECT_EQ(readBytes(*row, whole({4})), readBytes(*plane, vexa::RegionXu64({0, 1}, {4, 1})));
}

TEST(PlexoStackFiles, WriterErrors)
{
    TempDir dir;
    auto plane = rampImage({4, 3}, vexa::DataTypeId::UINT8);
    EXPECT_THROW(plexo::StackWriter::writeFromPattern(plane, dir / "no_counter.plain"), vexa::InvalidArgument);
    EXPECT_THROW(plexo::StackWriter::writeFromPattern(plane, dir / "two_%d_%d.plain"), vexa::InvalidArgument);
    // The typed null pointer says which overload is meant; a bare nullptr would fit both the image
    // and the multi-image version.
    EXPECT_THROW(plexo::StackWriter::writeFromPattern(std::shared_ptr<vexa::ImageView>(), dir / "s%d.plain"),
                 vexa::InvalidArgument);
    EXPECT_THROW(plexo::StackWriter::writeFromUriPattern(std::shared_ptr<vexa::MultiImageView>(), "file:///tmp/s%d.plain",
                                                         plexo::GeneralOptions()),
                 vexa::InvalidArgument);
    EXPECT_THROW(plexo::StackWriter::writeFromUriPattern(plane, "http://host/s%d.plain", plexo::GeneralOptions()),
                 plexo::UnsupportedFormat);
    // The arguments are checked before any output is made, so a refused call leaves no files
    // behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PlexoStackFiles, MismatchingSliceNamesTheFile)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    // Slice 2 is 5 wide and the others are 4, so the series is complete by name and fails on its
    // shapes alone.
    for (int k = 0; k < 4; ++k)
        plexo::writeView(rampImage(k == 2 ? vexa::VectorXu64{5, 3} : vexa::VectorXu64{4, 3}, vexa::DataTypeId::UINT8),
                         dir / ("s" + std::to_string(k) + ".plain"));
    try
    {
        // The error has to come from opening the stack, before any pixels are requested.
        plexo::StackReader::openImageFromPattern(dir / "s%d.plain");
        ADD_FAILURE() << "no error";
    }
    catch (const vexa::Error& e)
    {
        const std::string text = e.what();
        EXPECT_NE(text.find("s2.plain"), std::string::npos) << text;
        EXPECT_NE(text.find("s0.plain"), std::string::npos) << text;
        EXPECT_NE(text.find("[5, 3]"), std::string::npos) << text;
        // Slice 3 agrees with slice 0, so naming it would point the user to the wrong file.
        EXPECT_EQ(text.find("s3.plain"), std::string::npos) << text;
    }
}

TEST(PlexoStackFiles, LongStacksReopenSlicesAndServeConcurrentReads)
{
    REQUIRE_FORMAT("plain");
    TempDir dir;
    // More slices than the stack keeps open at once.
    auto volume = rampImage({3, 2, 300}, vexa::DataTypeId::UINT16);
    // Three digits are enough for the counters 000 to 299.
    plexo::StackWriter::writeFromPattern(volume, dir / "t%03d.plain");
    auto stack = plexo::StackReader::openImageFromPattern(dir / "t%03d.plain", vexa::ImageDimension::Z);
    ASSERT_EQ(stack->shape(), volume->shape());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. The stack
    // and the volume are captured by reference, which holds because the threads are joined before
    // either goes away.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Every thread reads ten slices at a time and then moves on by 37. Thread 0 starts
            // with slices 0 to 9 and thread 1 with 1 to 10, so the threads ask for many of the
            // same slices, and each makes eight reads across the whole length.
            for (uint64_t z = static_cast<uint64_t>(t); z + 10 <= 300; z += 37)
            {
                const vexa::RegionXu64 region({0, 1, z}, {3, 1, 10});
                // Each call to readBytes has its own buffer, so the threads share just the two
                // images and the atomic counter.
                if (readBytes(*stack, region) != readBytes(*volume, region))
                    ++mismatches;
            }
        });
    // Joining comes before the counter is checked, and a std::thread that is destroyed while still
    // joinable ends the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // One more pass over all 300 slices from a single thread shows that the stack still gives
    // correct data after the concurrent reads.
    EXPECT_EQ(readBytes(*stack, whole(stack->shape())), readBytes(*volume, whole(volume->shape())));
}

} // namespace
