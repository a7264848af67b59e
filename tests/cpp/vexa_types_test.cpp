// DataType ids and names, Indexer layout and overflow, URIs.
#include "vexa/vexa.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include <unistd.h>

using namespace vexa;

// Ids are checked as literal numbers rather than against the enumerators alone, so renumbering an
// enumerator fails here even when the code stays consistent with itself.
TEST(VexaDataType, IdsAndElementSizes)
{
    // Named ids convert implicitly to DataType, so a row can hold either an enumerator or a raw
    // number that has no name.
    struct Row
    {
        DataType type;
        uint64_t id;
        size_t elementSize;
    };
    // The rows fix how an id is packed: bits per component in the low byte, component count in the
    // next, kind above them. RGB_UINT8 is 0x10308, so 3 components of 8 bits take 3 bytes. Sizes
    // round up to whole bytes and are at least 1: 0x10309 is 3 x 9 = 27 bits, hence 4 bytes, and
    // id 0 still gives 1. BOOLEAN's 65800 equals 0x10108, the id of UINT8.
    const std::vector<Row> table = {
        {DataTypeId::UINT8, 0x10108, 1},         {DataTypeId::UINT16, 0x10110, 2},
        {DataTypeId::UINT32, 0x10120, 4},        {DataTypeId::UINT64, 0x10140, 8},
        {DataTypeId::INT8, 0x20108, 1},          {DataTypeId::INT64, 0x20140, 8},
        {DataTypeId::FLOAT16, 0x30110, 2},       {DataTypeId::FLOAT, 0x30120, 4},
        {DataTypeId::DOUBLE, 0x30140, 8},        {DataTypeId::RGB_UINT8, 0x10308, 3},
        {DataTypeId::RGBA_UINT8, 0x10408, 4},    {DataTypeId::COMPLEX_DOUBLE, 0x30240, 16},
        {DataTypeId::STRING, 0x40108, 1},        {DataTypeId::BOOLEAN, 65800, 1},
        {DataType(0x10101), 0x10101, 1},         {DataType(0), 0, 1},
        {DataType(0x10309), 0x10309, 4},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.type.id(), row.id);
        EXPECT_EQ(row.type.elementSize(), row.elementSize);
    }
    // The same ids in decimal, for example 0x20140 = 131072 + 256 + 64 = 131392.
    EXPECT_EQ(DataType(DataTypeId::INT64).id(), 131392u);
    EXPECT_EQ(DataType(DataTypeId::DOUBLE).id(), 196928u);
    EXPECT_EQ(DataType(DataTypeId::STRING).id(), 262408u);
    EXPECT_EQ(DataType(DataTypeId::RGB_UINT16).kind(), DataTypeKind::UNSIGNED);
    EXPECT_EQ(DataType(DataTypeId::RGB_UINT16).componentCount(), 3u);
    EXPECT_EQ(DataType(DataTypeId::RGB_UINT16).bitsPerComponent(), 16u);
}

TEST(VexaDataType, Names)
{
    // One component gives the bare name and more give a "3x" style prefix. An id with an
    // unsupported kind and width pair, zero components or multi-component text falls back to its
    // hex id. BOOLEAN prints as UINT8 because the two share one id. The last row differs from
    // UINT8 only above the low 32 bits, so a lookup that truncated the id would wrongly name it.
    const std::vector<std::pair<DataType, std::string>> table = {
        {DataTypeId::UINT8, "UINT8"},
        {DataTypeId::UINT16, "UINT16"},
        {DataTypeId::UINT32, "UINT32"},
        {DataTypeId::UINT64, "UINT64"},
        {DataTypeId::INT8, "INT8"},
        {DataTypeId::INT16, "INT16"},
        {DataTypeId::INT32, "INT32"},
        {DataTypeId::INT64, "INT64"},
        {DataTypeId::FLOAT16, "FLOAT16"},
        {DataTypeId::FLOAT, "FLOAT"},
        {DataTypeId::DOUBLE, "DOUBLE"},
        {DataTypeId::STRING, "STRING"},
        {DataTypeId::BOOLEAN, "UINT8"},
        {DataTypeId::RGB_UINT8, "3xUINT8"},
        {DataTypeId::RGBA_UINT8, "4xUINT8"},
        {DataTypeId::RGB_UINT16, "3xUINT16"},
        {DataTypeId::VEC3_FLOAT, "3xFLOAT"},
        {DataTypeId::COMPLEX_FLOAT, "2xFLOAT"},
        {DataTypeId::COMPLEX_DOUBLE, "2xDOUBLE"},
        {DataType(0), "DataType(0x0)"},
        {DataType(0x10101), "DataType(0x10101)"},
        {DataType(0x10118), "DataType(0x10118)"},
        {DataType(0x30108), "DataType(0x30108)"},
        {DataType(0x50108), "DataType(0x50108)"},
        {DataType(0x10008), "DataType(0x10008)"},
        {DataType(0x40208), "DataType(0x40208)"},
        {DataType(0x100010108ULL), "DataType(0x100010108)"},
    };
    for (const auto& [type, name] : table)
        EXPECT_EQ(type.toString(), name) << std::hex << type.id();
}

// The C++ type a data type's components are visited as: chosen by kind and bits alone, and the
// way back from each C++ type to its one-component data type.
TEST(VexaDataType, VisitElementType)
{
    // The visited type as text, so that a wrong type shows in the failure.
    auto visited = [](DataType type) {
        // The visitor gets an empty-handed tag whose nested type is the C++ type, with void
        // standing for a data type that has none.
        return visitElementType(type, [](auto tag) -> std::string {
            using T = typename decltype(tag)::type;
            // The void, text and Float16 cases must precede the general ones: sizeof(void) does
            // not compile, and a pointer would otherwise be reported as an unsigned integer.
            if constexpr (std::is_void_v<T>)
                return "none";
            else if constexpr (std::is_same_v<T, const char*>)
                return "text";
            else if constexpr (std::is_same_v<T, Float16>)
                return "half";
            else if constexpr (std::is_floating_point_v<T>)
                return "f" + std::to_string(sizeof(T) * 8);
            else
                return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
        });
    };
    // Visiting is looser than naming: 0x40208 and 0x10008 have no name in the test above, yet
    // their kind and bits still select a type here. A width the kind lacks, such as 24-bit
    // unsigned or 8-bit float, gives none.
    const std::vector<std::pair<DataType, std::string>> table = {
        {DataTypeId::UINT8, "u8"},        {DataTypeId::UINT16, "u16"},     {DataTypeId::UINT32, "u32"},
        {DataTypeId::UINT64, "u64"},      {DataTypeId::INT8, "i8"},        {DataTypeId::INT16, "i16"},
        {DataTypeId::INT32, "i32"},       {DataTypeId::INT64, "i64"},      {DataTypeId::FLOAT16, "half"},
        {DataTypeId::FLOAT, "f32"},       {DataTypeId::DOUBLE, "f64"},     {DataTypeId::STRING, "text"},
        {DataTypeId::RGB_UINT16, "u16"},  {DataTypeId::COMPLEX_DOUBLE, "f64"}, // components are not consulted
        {DataType(0x40208), "text"},      {DataType(0x10008), "u8"},
        {DataType(0), "none"},            {DataType(0x10118), "none"},     {DataType(0x30108), "none"},
        {DataType(0x40110), "none"},      {DataType(0x50108), "none"},     {DataType(0x10101), "none"},
    };
    for (const auto& [type, expected] : table)
        EXPECT_EQ(visited(type), expected) << std::hex << type.id();

    // bool maps to UNKNOWN although a BOOLEAN id exists, since that id is visited as uint8_t.
    // Plain char is a type distinct from both int8_t and uint8_t, so it has no id either.
    static_assert(elementTypeIdOf<uint8_t> == DataTypeId::UINT8 && elementTypeIdOf<int64_t> == DataTypeId::INT64 &&
                  elementTypeIdOf<float> == DataTypeId::FLOAT && elementTypeIdOf<const char*> == DataTypeId::STRING &&
                  elementTypeIdOf<Float16> == DataTypeId::FLOAT16 && elementTypeIdOf<bool> == DataTypeId::UNKNOWN &&
                  elementTypeIdOf<char> == DataTypeId::UNKNOWN);
    static_assert(isNumericElement<double> && !isNumericElement<Float16> && !isNumericElement<const char*> &&
                  !isNumericElement<bool>);
    // Every data type the visitor names leads back to itself.
    for (const auto& [type, expected] : table)
        visitElementType(type, [&, &expected = expected](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (!std::is_void_v<T>)
            {
                // The comparison is on the visited type, not the id, because the component count
                // is lost on the way: RGB_UINT16 visits uint16_t, which leads back to plain
                // UINT16, and both read "u16".
                EXPECT_EQ(visited(elementTypeIdOf<T>), expected);
            }
        });
}

TEST(VexaIndexer, DenseLayoutDimensionZeroFastest)
{
    // Each stride is the previous stride times the previous extent, starting from the element
    // size: 2, 2 x 3 = 6, 6 x 4 = 24.
    const Indexer indexer(VectorXu64{3, 4, 5}, DataTypeId::UINT16);
    EXPECT_EQ(indexer.elementCount(), 60u);
    EXPECT_EQ(indexer.byteSize(), 120u);
    EXPECT_EQ(indexer.elementSize(), 2u);
    EXPECT_EQ(indexer.byteStrides(), (VectorXu64{2, 6, 24}));
    EXPECT_EQ(indexer.offset(VectorXu64{0, 0, 0}), 0u);
    // The last element starts at 2 x 2 + 3 x 6 + 4 x 24 = 118, which is the byte size of 120 less
    // one element.
    EXPECT_EQ(indexer.offset(VectorXu64{2, 3, 4}), 2u * (2 + 3 * (3 + 4 * 4)));

    // A shape without dimensions is an empty product, so it holds one element; a zero extent,
    // below, holds none.
    const Indexer scalar(VectorXu64{}, DataTypeId::DOUBLE);
    EXPECT_EQ(scalar.elementCount(), 1u);
    EXPECT_EQ(scalar.byteSize(), 8u);

    const Indexer empty(VectorXu64{0, 7}, DataTypeId::UINT8);
    EXPECT_EQ(empty.elementCount(), 0u);
    EXPECT_EQ(empty.byteSize(), 0u);
}

TEST(VexaIndexer, Contains)
{
    const Indexer indexer(VectorXu64{7, 5}, DataTypeId::UINT8);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // A region may touch the end, so an empty one at {7, 5} is inside, but an origin past an
    // extent is outside even when the size is zero. The rows with max catch a wrapping sum: max +
    // 2 and 2 + max both come out as 1 and would pass a plain origin + size <= extent check. A
    // rank that differs from the shape's, in origin or size, gives false rather than an error.
    const std::vector<std::pair<RegionXu64, bool>> table = {
        {RegionXu64(VectorXu64{0, 0}, VectorXu64{7, 5}), true},
        {RegionXu64(VectorXu64{6, 4}, VectorXu64{1, 1}), true},
        {RegionXu64(VectorXu64{7, 5}, VectorXu64{0, 0}), true},
        {RegionXu64(VectorXu64{6, 4}, VectorXu64{2, 1}), false},
        {RegionXu64(VectorXu64{8, 0}, VectorXu64{0, 0}), false},
        {RegionXu64(VectorXu64{max, 0}, VectorXu64{2, 1}), false},
        {RegionXu64(VectorXu64{2, 0}, VectorXu64{max, 1}), false},
        {RegionXu64(VectorXu64{0}, VectorXu64{1}), false},
        {RegionXu64(VectorXu64{0, 0}, VectorXu64{1}), false},
    };
    for (const auto& [region, inside] : table)
        EXPECT_EQ(indexer.contains(region), inside) << region.toString();
}

TEST(VexaIndexer, OverflowIsAnErrorNamingTheShape)
{
    // 2^32 x 2^32 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would look like an
    // empty image.
    const uint64_t big = uint64_t(1) << 32;
    try
    {
        Indexer(VectorXu64{big, big}, DataTypeId::UINT8);
        FAIL() << "accepted 2^64 elements";
    }
    catch (const Error& e)
    {
        EXPECT_NE(std::string(e.what()).find("[4294967296, 4294967296]"), std::string::npos) << e.what();
    }
    try
    {
        // The element count alone fits in 64 bits here, so this reaches the separate check on the
        // multiplication by the element size.
        Indexer(VectorXu64{big, big / 2}, DataTypeId::DOUBLE); // 2^63 elements, 2^66 bytes
        FAIL() << "accepted 2^66 bytes";
    }
    catch (const Error& e)
    {
        EXPECT_NE(std::string(e.what()).find("[4294967296, 2147483648]"), std::string::npos) << e.what();
    }
    // The view's factory has to refuse the shape as well: 2^96 also wraps to 0, which would
    // otherwise pass for a tiny buffer.
    EXPECT_THROW(MemoryImageView::create(VectorXu64{big, big, big}, DataTypeId::UINT8), Error);
    // The largest byte size that fits is accepted, and an empty shape with huge extents too.
    EXPECT_NO_THROW(Indexer(VectorXu64{big, big / 2 - 1}, DataTypeId::UINT16));
    // The zero comes last, after the other two extents have already multiplied to 2^64, so
    // overflow cannot be judged from a running product alone.
    EXPECT_NO_THROW(Indexer(VectorXu64{big, big, 0}, DataTypeId::UINT8));
}

TEST(VexaUri, ParsingTable)
{
    struct Row
    {
        std::string text, scheme, authority, path, query;
    };
    // The scheme is lowercased while the authority keeps its case. Only the path is decoded, so
    // %2F becomes an ordinary slash there and can no longer be told from a separator. The fragment
    // is kept out of both path and query.
    const std::vector<Row> table = {
        {"file:///data/scan.orvek", "file", "", "/data/scan.orvek", ""},
        {"file://host/a%20b.orvek?x=1", "file", "host", "/a b.orvek", "x=1"},
        {"s3://bucket/key/with%2Fslash", "s3", "bucket", "/key/with/slash", ""},
        {"mailto:someone@example.com", "mailto", "", "someone@example.com", ""},
        {"HTTP://Example.com", "http", "Example.com", "", ""},
        {"http://h:8080/p/q.orvek?a=b&c=d#frag", "http", "h:8080", "/p/q.orvek", "a=b&c=d"},
        {"file:relative/x%C3%A9.orvek", "file", "", "relative/x\xC3\xA9.orvek", ""},
        {"x-y.z+w:", "x-y.z+w", "", "", ""},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.text);
        const Uri uri(row.text);
        EXPECT_EQ(uri.scheme(), row.scheme);
        EXPECT_EQ(uri.authority(), row.authority);
        EXPECT_EQ(uri.path(), row.path);
        EXPECT_EQ(uri.query(), row.query);
        // The original text comes back unchanged, with its escapes, upper-case scheme and
        // fragment, none of which could be rebuilt from the parsed parts.
        EXPECT_EQ(uri.toString(), row.text);
        EXPECT_EQ(uri.isFile(), row.scheme == "file");
    }
    // A scheme must be present and start with a letter, and each percent sign needs two hex digits
    // after it, also at the very end of the text.
    for (const std::string bad : {"", "no-scheme", "/abs/path:x", "1abc:x", ":x", "file:///bad%zz", "file:///trail%2",
                                  "file:///trail%"})
        EXPECT_THROW(Uri{bad}, InvalidArgument) << bad;
}

TEST(VexaUri, FromPath)
{
    // The literal percent sign must itself be encoded, as %25, or "%d\xC3" would be read back as
    // an escape. Non-ASCII characters are encoded byte by byte.
    const Uri uri = Uri::fromPath("/tmp/a b#c%d\xC3\xA9.orvek");
    EXPECT_EQ(uri.toString(), "file:///tmp/a%20b%23c%25d%C3%A9.orvek");
    EXPECT_EQ(uri.path(), "/tmp/a b#c%d\xC3\xA9.orvek");
    EXPECT_TRUE(uri.isFile());
    // Dot segments and doubled slashes are dropped, so these spellings of one path give the same
    // URI.
    EXPECT_EQ(Uri::fromPath("/data/./x//y.orvek").path(), "/data/x/y.orvek");

    char cwd[4096];
    // Stops the test if the folder cannot be read, since cwd would then hold no usable text for
    // the comparisons below.
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    EXPECT_EQ(Uri::fromPath("scan.orvek").path(), std::string(cwd) + "/scan.orvek");
    EXPECT_EQ(Uri::fromPath("./d/scan.orvek").path(), std::string(cwd) + "/d/scan.orvek");
    // An empty path is an error; it does not stand for the current folder.
    EXPECT_THROW(Uri::fromPath(""), InvalidArgument);

    // Decoding takes hex digits in either case. Encoding leaves slashes as separators but escapes
    // the question mark, which would otherwise start a query.
    EXPECT_EQ(Uri::percentDecode("a%2fb%2Fc"), "a/b/c");
    EXPECT_EQ(Uri::percentEncodePath("/a b/c?d"), "/a%20b/c%3Fd");
}
