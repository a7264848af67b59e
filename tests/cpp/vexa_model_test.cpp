// Properties, metadata values and trees, and views.
#include "vexa/vexa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <numeric>

using namespace vexa;

namespace {

// Checks the value types for properties and metadata, the default behaviour of the abstract views,
// and the in-memory views, with objects built afresh in each test. The stub views override little,
// so calls on them land in the base class, which either derives an answer from what the stub
// supplies or throws NotImplemented. The memory views are then written and read back at positions
// whose linear index can be worked out by hand. messageOf turns a thrown Error into its text and
// returns a marker when nothing is thrown, so a missing exception shows up as a failed string
// comparison; other exceptions pass through it.
std::string messageOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Error& e)
    {
        return e.what();
    }
    return "<no error>";
}

// An image view that overrides only what ImageView requires, and records readRegion calls.
class MinimalView : public ImageView
{
public:
    ImageCapabilitySet capabilities() const override { return ImageCapability::READ; }
    const VectorXu64& shape() const override { return m_shape; }
    DataType dataType() const override { return DataTypeId::UINT16; }
    std::shared_ptr<ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<MetadataNode> metadata() const override { return nullptr; }
    // Stands in for a real read: it keeps the region so a test can see what the base class asked
    // for, and ignores its size when writing.
    void readRegion(const RegionXu64& region, void* destination) override
    {
        last = region;
        // Two bytes are one UINT16 element, whatever region was asked for, so the destination must
        // hold at least two bytes and a larger region would be left mostly unfilled.
        std::memset(destination, 7, 2);
    }
    RegionXu64 last;

private:
    // With the UINT16 type above, this shape makes the layout 4 * 3 * 2 = 24 bytes, the number
    // BaseOperations expects from the indexer.
    VectorXu64 m_shape{4, 3};
};

// Leaves out readRegion as well, so that even reading reaches the base class and has to be refused
// there.
class BareView : public ImageView
{
public:
    ImageCapabilitySet capabilities() const override { return {}; }
    const VectorXu64& shape() const override { return m_shape; }
    DataType dataType() const override { return DataTypeId::UINT8; }
    std::shared_ptr<ImageProperties> properties() const override { return nullptr; }
    std::shared_ptr<MetadataNode> metadata() const override { return nullptr; }

private:
    VectorXu64 m_shape{2};
};

// Supplies no frame methods, so frameCount, frame and the editing calls are those of
// MultiImageView.
class BareMulti : public MultiImageView
{
public:
    MultiImageCapabilitySet capabilities() const override { return {}; }
    std::shared_ptr<MetadataNode> metadata() const override { return nullptr; }
};

} // namespace

TEST(VexaProperties, Defaults)
{
    const SpatialDirections identity;
    EXPECT_EQ(identity.first(), (Vector3d{1, 0, 0}));
    EXPECT_EQ(identity.second(), (Vector3d{0, 1, 0}));
    EXPECT_EQ(identity.third(), (Vector3d{0, 0, 1}));
    // Given two directions, the third is their cross product: (0, 1, 0) x (-1, 0, 0) = (0, 0, 1).
    const SpatialDirections rotated(Vector3d{0, 1, 0}, Vector3d{-1, 0, 0});
    EXPECT_EQ(rotated.third(), (Vector3d{0, 0, 1}));
    // Inputs that are neither unit length nor perpendicular show that the product is stored
    // without normalising: (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3).
    const SpatialDirections general(Vector3d{1, 2, 3}, Vector3d{4, 5, 6});
    EXPECT_EQ(general[2], (Vector3d{-3, 6, -3}));

    const SpatialCalibrationProperty calibration;
    EXPECT_EQ(calibration.origin(), (Vector3d{0, 0, 0}));
    EXPECT_EQ(calibration.spacing(), (Vector3d{1, 1, 1}));
    EXPECT_EQ(calibration.directions(), SpatialDirections());
    EXPECT_EQ(calibration.unit(), "");

    const ImageInfoProperty info;
    // Spells out every default of the info property, so changing one of them in the library fails
    // here.
    EXPECT_EQ(info, ImageInfoProperty(ImageType::IMAGE, ImageInterpretation::UNKNOWN, false, 0, Vector2d{0, 0}));
    const ImageInfoProperty rgb(ImageType::VOLUME, ImageInterpretation::RGB, true, 8, Vector2d{0, 255});
    EXPECT_EQ(rgb.axesInterpretation(), ImageType::VOLUME);
    EXPECT_EQ(rgb.interpretation(), ImageInterpretation::RGB);
    EXPECT_TRUE(rgb.hasAlpha());
    EXPECT_EQ(rgb.bitDepth(), 8u);
    EXPECT_EQ(rgb.valueRange()[1], 255.0);
    // Equality compares contents: both operands are separate temporaries built from default parts.
    EXPECT_TRUE(ImageProperties() == ImageProperties(calibration, info));
}

TEST(VexaMetadata, ValuesHoldCopies)
{
    std::vector<double> values = {1.5, -2.25};
    auto v = VariantDataValueFactory::create(values.data(), values.size());
    // Changing the source after creation must not show in the value, which is why element 0 is
    // still expected to be 1.5 below.
    values[0] = 99;
    EXPECT_EQ(v->dataType(), DataType(DataTypeId::DOUBLE));
    EXPECT_EQ(v->elementCount(), 2u);
    EXPECT_EQ(static_cast<const double*>(v->data())[0], 1.5);
    EXPECT_EQ(v->toString(), "[1.5, -2.25]");

    // The 8-bit types must print as numbers; streamed as characters, 200 and -5 would come out as
    // single bytes.
    EXPECT_EQ(VariantDataValueFactory::create(uint8_t(200))->toString(), "200");
    EXPECT_EQ(VariantDataValueFactory::create(int8_t(-5))->toString(), "-5");
    EXPECT_EQ(VariantDataValueFactory::create(int64_t(-42))->dataType(), DataType(DataTypeId::INT64));
    EXPECT_EQ(VariantDataValueFactory::create(uint64_t(42))->toString(), "42");
    // The text has to be produced at float precision. The same value widened to double and printed
    // in full would start 0.10000000149.
    EXPECT_EQ(VariantDataValueFactory::create(0.1f)->toString(), "0.1");
    EXPECT_EQ(VariantDataValueFactory::create(int16_t(3))->dataType(), DataType(DataTypeId::INT16));
    EXPECT_EQ(VariantDataValueFactory::create(uint32_t(3))->dataType(), DataType(DataTypeId::UINT32));
    // A null pointer is accepted when the count is 0 and gives an empty value that still has a
    // type; with a count of 2 it is refused.
    EXPECT_EQ(VariantDataValueFactory::create(static_cast<const int32_t*>(nullptr), 0)->elementCount(), 0u);
    EXPECT_EQ(VariantDataValueFactory::create(static_cast<const int32_t*>(nullptr), 0)->toString(), "[]");
    EXPECT_THROW(VariantDataValueFactory::create(static_cast<const int32_t*>(nullptr), 2), InvalidArgument);

    auto text = VariantDataValueFactory::create(std::string("hello"));
    EXPECT_EQ(text->dataType(), DataType(DataTypeId::STRING));
    EXPECT_EQ(text->elementCount(), 1u);
    // The data of a string value is an array of C string pointers, even for a single string, hence
    // the cast to a pointer to pointers.
    EXPECT_STREQ(static_cast<const char* const*>(text->data())[0], "hello");
    EXPECT_EQ(text->toString(), "\"hello\"");

    std::string a = "alpha", b = "beta";
    const char* strings[] = {a.c_str(), b.c_str()};
    auto texts = VariantDataValueFactory::create(strings, 2);
    // strings[0] points into a, so this alters the text the caller passed. The value must have
    // copied the characters and not just the pointers.
    a[0] = 'X';
    EXPECT_EQ(texts->elementCount(), 2u);
    EXPECT_STREQ(static_cast<const char* const*>(texts->data())[0], "alpha");
    EXPECT_STREQ(static_cast<const char* const*>(texts->data())[1], "beta");
    EXPECT_EQ(texts->toString(), "[\"alpha\", \"beta\"]");
    EXPECT_EQ(VariantDataValueFactory::create(static_cast<const char**>(nullptr), 0)->elementCount(), 0u);

    // A null entry inside the array is not reported as InvalidArgument: the std::logic_error
    // raised by building a std::string from null reaches the caller. The expected text is
    // libstdc++'s own wording, so this check is tied to that standard library.
    const char* withNull[] = {"ok", nullptr};
    try
    {
        VariantDataValueFactory::create(withNull, 2);
        FAIL() << "null string accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "basic_string::_M_construct null not valid");
    }

    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
    // The count is in elements, not bytes: two RGB_UINT8 elements cover all six bytes, and
    // toString groups them in threes.
    auto raw = VariantDataValueFactory::createRaw(DataTypeId::RGB_UINT8, rgb, 2);
    EXPECT_EQ(raw->elementCount(), 2u);
    EXPECT_EQ(std::memcmp(raw->data(), rgb, 6), 0);
    EXPECT_EQ(raw->toString(), "[[1, 2, 3], [4, 5, 6]]");
    // createRaw takes no STRING data; strings go through create, which copies the characters.
    EXPECT_THROW(VariantDataValueFactory::createRaw(DataTypeId::STRING, rgb, 1), InvalidArgument);
}

TEST(VexaMetadata, Trees)
{
    auto root = std::make_shared<MetadataNode>("root");
    root->addChild(std::make_shared<MetadataNode>("a", VariantDataValueFactory::create(int32_t(1))));
    root->addChild(std::make_shared<MetadataNode>("b"));
    root->addChild(std::make_shared<MetadataNode>("a", VariantDataValueFactory::create(int32_t(2))));
    EXPECT_EQ(root->childCount(), 3u);
    // Keys may repeat. Lookup by key returns the first match in insertion order, so the node
    // holding 2 can be reached by index or iteration but not by this call.
    EXPECT_EQ(root->child("a")->value()->toString(), "1");
    // An unknown key gives null, so callers must test the result before using it.
    EXPECT_EQ(root->child("missing"), nullptr);
    EXPECT_EQ(root->child(1)->key(), "b");
    std::vector<std::string> keys;
    for (std::shared_ptr<const MetadataNode> child : *root)
        keys.push_back(child->key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_THROW(root->addChild(nullptr), InvalidArgument);
}

TEST(VexaView, BaseOperations)
{
    MinimalView view;
    EXPECT_EQ(messageOf([&] { view.extension(7); }), "Extension 7 not found");
    uint16_t out = 0;
    // The base class turns a single-element read into readRegion with extent 1 in each dimension,
    // which the recorded region confirms.
    view.read(VectorXu64{2, 1}, &out);
    EXPECT_EQ(view.last, RegionXu64(VectorXu64{2, 1}, VectorXu64{1, 1}));
    // Both bytes are 7, so the value is the same on little-endian and big-endian machines.
    EXPECT_EQ(out, 0x0707);
    EXPECT_EQ(view.indexer().byteSize(), 24u);
    EXPECT_EQ(view.buffer(), nullptr);
    EXPECT_EQ(view.bufferReadOnly(), nullptr);
    EXPECT_EQ(view.bufferSize(), 0u);

    // Pairs the operation named in the message with the call that triggers it. The second entry
    // calls write but expects writeRegion, because write forwards to it and the refusal comes from
    // there.
    const std::vector<std::pair<std::string, std::function<void()>>> unsupported = {
        {"ImageView::writeRegion", [&] { view.writeRegion(RegionXu64(VectorXu64{0, 0}, VectorXu64{1, 1}), &out); }},
        {"ImageView::writeRegion", [&] { view.write(VectorXu64{0, 0}, &out); }},
        {"ImageView::reshape", [&] { view.reshape(VectorXu64{1}, DataTypeId::UINT8); }},
        {"ImageView::setProperties", [&] { view.setProperties(nullptr); }},
        {"ImageView::setMetadata", [&] { view.setMetadata(nullptr); }},
    };
    for (const auto& [name, action] : unsupported)
    {
        try
        {
            action();
            FAIL() << name << " did not throw";
        }
        catch (const NotImplemented& e)
        {
            EXPECT_EQ(std::string(e.what()), name + " is not supported by this view");
        }
    }
    BareView bare;
    // read itself is implemented in the base class; the exception comes from the readRegion it
    // forwards to.
    EXPECT_THROW(bare.read(VectorXu64{0}, &out), NotImplemented);
    EXPECT_EQ(messageOf([&] { bare.readRegion(RegionXu64(VectorXu64{0}, VectorXu64{1}), &out); }),
              "ImageView::readRegion is not supported by this view");

    BareMulti multi;
    // The frame count of a view that overrides nothing is 0 rather than an error, unlike the calls
    // that touch a frame.
    EXPECT_EQ(multi.frameCount(), 0u);
    EXPECT_EQ(messageOf([&] { multi.frame(0); }), "MultiImageView::frame is not supported by this view");
    EXPECT_EQ(messageOf([&] { multi.addFrame(nullptr); }), "MultiImageView::addFrame is not supported by this view");
    EXPECT_THROW(multi.setFrame(0, nullptr), NotImplemented);
    EXPECT_THROW(multi.removeFrame(0), NotImplemented);
    EXPECT_THROW(multi.setMetadata(nullptr), NotImplemented);
}

TEST(VexaMemoryImageView, CreateWriteReadReshape)
{
    auto image = MemoryImageView::create(VectorXu64{4, 3, 2}, DataTypeId::UINT16);
    EXPECT_EQ(image->capabilities(),
              ImageCapabilitySet({ImageCapability::READ, ImageCapability::WRITE, ImageCapability::RESHAPE}));
    // 4 * 3 * 2 elements of 2 bytes.
    EXPECT_EQ(image->bufferSize(), 48u);
    const uint8_t* bytes = static_cast<const uint8_t*>(image->bufferReadOnly());
    EXPECT_TRUE(std::all_of(bytes, bytes + 48, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(image->properties(), nullptr);
    EXPECT_EQ(image->metadata(), nullptr);

    std::vector<uint16_t> all(24);
    // Element i in memory order gets the value 100 + i, so any value read back tells which linear
    // index it came from.
    std::iota(all.begin(), all.end(), 100);
    image->writeRegion(RegionXu64(VectorXu64{0, 0, 0}, VectorXu64{4, 3, 2}), all.data());
    std::vector<uint16_t> box(2 * 2 * 2);
    image->readRegion(RegionXu64(VectorXu64{1, 1, 0}, VectorXu64{2, 2, 2}), box.data());
    // The linear index is x + 4 * (y + 3 * z). The origin (1, 1, 0) is index 5, hence 105; the
    // next row adds 4 and the next plane adds 12, giving 109 and 117.
    EXPECT_EQ(box, (std::vector<uint16_t>{105, 106, 109, 110, 117, 118, 121, 122}));
    uint16_t one = 0;
    // 3 + 4 * (2 + 3 * 1) = 23, the last element, hence 123.
    image->read(VectorXu64{3, 2, 1}, &one);
    EXPECT_EQ(one, 123);
    const uint16_t seven = 7;
    image->write(VectorXu64{0, 0, 1}, &seven);
    // (0, 0, 1) is one plane of 4 * 3 elements in, so the write must be visible at index 12 of the
    // raw buffer.
    EXPECT_EQ(static_cast<const uint16_t*>(image->buffer())[12], 7);
    // Origin 3 plus size 2 ends at 5, past the extent of 4 in dimension 0.
    EXPECT_THROW(image->readRegion(RegionXu64(VectorXu64{3, 0, 0}, VectorXu64{2, 1, 1}), box.data()), Error);

    // Dimensions, element type and buffer size change together: 10 doubles take 80 bytes, and the
    // indexer must agree with the buffer.
    image->reshape(VectorXu64{10}, DataTypeId::DOUBLE);
    EXPECT_EQ(image->shape(), VectorXu64{10});
    EXPECT_EQ(image->dataType(), DataType(DataTypeId::DOUBLE));
    EXPECT_EQ(image->bufferSize(), 80u);
    EXPECT_EQ(image->indexer().byteSize(), 80u);

    image->setProperties(std::make_shared<ImageProperties>());
    image->setMetadata(std::make_shared<MetadataNode>("root"));
    EXPECT_NE(image->properties(), nullptr);
    EXPECT_EQ(image->metadata()->key(), "root");

    // A shape with no dimensions holds one element, addressed by an empty position, and not zero
    // elements.
    auto scalar = MemoryImageView::create(VectorXu64{}, DataTypeId::INT32);
    const int32_t v = -9;
    scalar->write(VectorXu64{}, &v);
    int32_t back = 0;
    scalar->read(VectorXu64{}, &back);
    EXPECT_EQ(back, -9);
}

TEST(VexaMemoryImageView, WrapsCallerMemory)
{
    // The array deleter is needed because the memory comes from new[]; the default deleter of this
    // shared_ptr type would call plain delete.
    auto memory = std::shared_ptr<uint8_t>(new uint8_t[6]{1, 2, 3, 4, 5, 6}, std::default_delete<uint8_t[]>());
    // The data pointer and its owner are separate arguments, so the pointer need not be the one
    // the owner manages.
    auto image = MemoryImageView::wrap(VectorXu64{3, 2}, DataTypeId::UINT8, memory.get(), memory);
    EXPECT_EQ(image->capabilities(), ImageCapabilitySet({ImageCapability::READ, ImageCapability::WRITE}));
    const uint8_t nine = 9;
    image->write(VectorXu64{1, 1}, &nine);
    // (1, 1) is index 1 + 3 * 1 = 4. The write lands in the caller's array, which shows that
    // wrapping makes no copy.
    EXPECT_EQ(memory.get()[4], 9);
    // A wrapped view has no RESHAPE capability, unlike one that create has given its own buffer.
    EXPECT_THROW(image->reshape(VectorXu64{6}, DataTypeId::UINT8), NotImplemented);

    auto readOnly = MemoryImageView::wrap(VectorXu64{3, 2}, DataTypeId::UINT8, memory.get(), memory, true);
    EXPECT_EQ(readOnly->capabilities(), ImageCapabilitySet(ImageCapability::READ));
    uint8_t row[3];
    readOnly->readRegion(RegionXu64(VectorXu64{0, 1}, VectorXu64{3, 1}), row);
    EXPECT_EQ(row[1], 9);
    EXPECT_THROW(readOnly->write(VectorXu64{0, 0}, &nine), NotImplemented);
    // A read-only view hands out no mutable pointer, while bufferReadOnly still gives the caller's
    // address.
    EXPECT_EQ(readOnly->buffer(), nullptr);
    EXPECT_EQ(readOnly->bufferReadOnly(), memory.get());
    EXPECT_THROW(MemoryImageView::wrap(VectorXu64{3}, DataTypeId::UINT8, nullptr, nullptr), InvalidArgument);
}

TEST(VexaMemoryMultiImageView, Frames)
{
    auto a = MemoryImageView::create(VectorXu64{2, 2}, DataTypeId::UINT8);
    auto b = MemoryImageView::create(VectorXu64{3}, DataTypeId::FLOAT);
    auto multi = MemoryMultiImageView::create({a});
    EXPECT_EQ(multi->frameCount(), 1u);
    multi->addFrame(b);
    EXPECT_EQ(multi->frame(1), b);
    // The same view may sit at several indices: after this both frames are b.
    multi->setFrame(0, b);
    EXPECT_EQ(multi->frame(0), b);
    multi->removeFrame(0);
    EXPECT_EQ(multi->frameCount(), 1u);
    // One frame is left after the removal, so index 1 is now one past the end.
    EXPECT_THROW(multi->frame(1), InvalidArgument);
    EXPECT_THROW(multi->setFrame(5, a), InvalidArgument);
    EXPECT_THROW(multi->removeFrame(1), InvalidArgument);
    EXPECT_THROW(multi->addFrame(nullptr), InvalidArgument);
    EXPECT_THROW(multi->setFrame(0, nullptr), InvalidArgument);
    // Null frames are refused when the container is built too, so the list passed to create is
    // checked like addFrame and setFrame arguments.
    EXPECT_THROW(MemoryMultiImageView::create({a, nullptr}), InvalidArgument);
    EXPECT_EQ(multi->metadata(), nullptr);
    EXPECT_TRUE(multi->capabilities().has(MultiImageCapability::ADD_FRAME));
}
