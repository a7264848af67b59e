"""The data-model module: numpy interop, metadata, properties, streams and storages."""
import numpy as np
import pytest

import vexa

NUMERIC_DTYPES = ["uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
                  "float16", "float32", "float64", "complex64", "complex128"]


def sample(dtype, shape=(3, 4, 5)):
    values = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape) % 100
    array = values.astype(dtype)
    if np.dtype(dtype).kind == "c":
        array = array + 1j * array[::-1]
    return array


@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
def test_numpy_round_trip_for_every_numeric_dtype(dtype):
    array = sample(dtype)
    image = vexa.image_from_numpy(array)
    assert image.shape() == (5, 4, 3)
    assert vexa.numpy_dtype(image.dataType())[0] == np.dtype(dtype)
    back = vexa.image_to_numpy(image)
    assert back.dtype == np.dtype(dtype) and back.shape == array.shape
    np.testing.assert_array_equal(back, array)


REGIONS = [
    # (origin, size) in the view's order (x, y, z)
    ((0, 0, 0), (5, 4, 3)),
    ((1, 2, 0), (3, 2, 3)),
    ((4, 3, 2), (1, 1, 1)),
    ((2, 0, 1), (0, 4, 2)),
    ((1, 1, 1), None),  # to the end
]


@pytest.mark.parametrize("origin,size", REGIONS)
def test_regions_match_numpy_slicing(origin, size):
    array = sample("int16")
    image = vexa.image_from_numpy(array)
    region = vexa.image_to_numpy(image, origin=origin, size=size)
    end = [o + s for o, s in zip(origin, size)] if size else [5, 4, 3]
    expected = array[origin[2]:end[2], origin[1]:end[1], origin[0]:end[0]]
    np.testing.assert_array_equal(region, expected)


def test_read_into_out_array():
    image = vexa.image_from_numpy(sample("float32"))
    out = np.full((2, 2, 2), -1, np.float32)
    result = vexa.image_to_numpy(image, origin=(1, 1, 1), size=(2, 2, 2), out=out)
    assert result is out
    np.testing.assert_array_equal(out, sample("float32")[1:3, 1:3, 1:3])


@pytest.mark.parametrize("out,error", [
    (np.zeros((2, 2, 3), np.float32), ValueError),           # wrong shape
    (np.zeros((2, 2, 2), np.float64), ValueError),           # wrong dtype
    (np.zeros((2, 2, 4), np.float32)[:, :, ::2], ValueError),  # not contiguous
    ([0] * 8, TypeError),
])
def test_bad_out_arrays_are_refused(out, error):
    image = vexa.image_from_numpy(sample("float32"))
    with pytest.raises(error):
        vexa.image_to_numpy(image, origin=(1, 1, 1), size=(2, 2, 2), out=out)


def test_region_outside_the_image_is_an_invalid_argument():
    image = vexa.image_from_numpy(sample("uint8"))
    with pytest.raises(vexa.InvalidArgument, match="outside"):
        vexa.image_to_numpy(image, origin=(4, 0, 0), size=(2, 1, 1))
    with pytest.raises(vexa.InvalidArgument, match="does not match"):
        vexa.image_to_numpy(image, origin=(0, 0, 0), size=(1, 1))
    with pytest.raises(ValueError, match="does not match"):
        vexa.image_to_numpy(image, origin=(0, 0))


def test_contiguous_arrays_are_wrapped_without_copy_and_kept_alive():
    array = sample("uint16")
    image = vexa.image_from_numpy(array)
    array[0, 0, 0] = 999  # the view sees the caller's memory
    del array
    assert vexa.image_to_numpy(image)[0, 0, 0] == 999


def test_other_arrays_are_copied():
    base = sample("int32", (4, 6))
    strided = base[:, ::2]
    image = vexa.image_from_numpy(strided)
    base[0, 0] = -7
    np.testing.assert_array_equal(vexa.image_to_numpy(image), sample("int32", (4, 6))[:, ::2])
    swapped = sample("uint16").astype(">u2")
    np.testing.assert_array_equal(vexa.image_to_numpy(vexa.image_from_numpy(swapped)), sample("uint16"))


def test_bool_arrays_become_uint8_images():
    image = vexa.image_from_numpy(np.array([[True, False], [False, True]]))
    assert image.dataType().id() == vexa.DataTypeId.UINT8
    np.testing.assert_array_equal(vexa.image_to_numpy(image), [[1, 0], [0, 1]])


def test_read_only_arrays_give_read_only_views():
    array = sample("uint8")
    array.flags.writeable = False
    image = vexa.image_from_numpy(array)
    with pytest.raises(vexa.Error):
        vexa.write_numpy_region(image, (0, 0, 0), np.zeros((1, 1, 1), np.uint8))
    writable = vexa.image_from_numpy(sample("uint8"))
    vexa.write_numpy_region(writable, (1, 1, 1), np.full((1, 2, 3), 77, np.uint8))
    np.testing.assert_array_equal(vexa.image_to_numpy(writable, (1, 1, 1), (3, 2, 1)), 77)


def _ticks_inside_copies(copy, copies=4):
    """How often another thread ran while `copy` was inside its call, over `copies` calls."""
    import threading
    import time
    ticks, spans = [], []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0005)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        for _ in range(copies):
            start = time.monotonic()
            copy()
            spans.append((start, time.monotonic()))
    finally:
        stop.set()
        thread.join()
    return sum(1 for t in ticks if any(start < t < end for start, end in spans))


@pytest.mark.parametrize("direction", ["write", "read"])
def test_region_copies_let_other_threads_run(direction):
    # With the interpreter lock held for a whole 128 MiB copy, only the moments around each call
    # could let the other thread in.
    shape = (128, 1024, 1024)
    source = np.ones(shape, np.uint8)
    target = vexa.image_from_numpy(np.zeros(shape, np.uint8))
    if direction == "write":
        copy = lambda: vexa.write_numpy_region(target, (0, 0, 0), source)  # noqa: E731
    else:
        out = np.zeros(shape, np.uint8)
        image = vexa.image_from_numpy(source)
        copy = lambda: vexa.image_to_numpy(image, out=out)  # noqa: E731
    assert _ticks_inside_copies(copy) > 8
    if direction == "write":
        assert vexa.image_to_numpy(target).all()


def test_unsupported_dtypes_are_refused():
    with pytest.raises(TypeError):
        vexa.image_from_numpy(np.array(["a", "b"]))
    with pytest.raises(TypeError):
        vexa.image_from_numpy(np.zeros(2, object))


def test_multi_images_and_concrete_views():
    frames = [vexa.image_from_numpy(sample("uint8") + i) for i in range(3)]
    multi = vexa.multi_image_from_images(frames)
    assert multi.frameCount() == 3
    np.testing.assert_array_equal(vexa.image_to_numpy(multi.frame(2)), sample("uint8") + 2)
    assert isinstance(vexa.as_image(frames[0]), vexa.ImageView)
    assert isinstance(vexa.as_multi_image(multi), vexa.MultiImageView)
    with pytest.raises(TypeError):
        vexa.as_image(multi)
    with pytest.raises(TypeError):
        vexa.as_multi_image(frames[0])
    with pytest.raises(TypeError):
        vexa.image_to_numpy(multi)


METADATA = {
    "int": 42,
    "float": 2.5,
    "text": "h\u00e9llo",
    "ints": [1, 2, 3],
    "floats": [0.5, 1.5],
    "texts": ["a", "b"],
    "none": None,
    "group": {"@value": 7, "inner": {"deep": -1}, "u16": np.uint16(9)},
}


def test_metadata_round_trips_as_nested_values():
    node = vexa.metadata_from_dict(METADATA, "root")
    assert node.key() == "root" and node.childCount() == len(METADATA)
    assert [child.key() for child in node.children()] == list(METADATA)
    group = node.child("group")
    assert group.child("u16").value().dataType().id() == vexa.DataTypeId.UINT16
    back = vexa.metadata_to_dict(node)
    expected = dict(METADATA, group={"@value": 7, "inner": {"deep": -1}, "u16": 9})
    assert back == expected
    assert type(back["int"]) is int and type(back["float"]) is float


def test_variant_values():
    value = vexa.variant(np.array([1.5, 2.5], np.float32))
    assert value.dataType().id() == vexa.DataTypeId.FLOAT and value.elementCount() == 2
    assert vexa.variant_to_python(value) == [1.5, 2.5]
    with pytest.raises(TypeError):
        vexa.variant({"a": 1})


@pytest.mark.parametrize("values, data_type", [
    ({"v": 2**63}, vexa.DataTypeId.UINT64),
    ({"v": [2**64 - 1, 0]}, vexa.DataTypeId.UINT64),
    ({"v": [-2**63, 2**63 - 1]}, vexa.DataTypeId.INT64),
])
def test_integers_past_int64_are_kept_as_uint64(values, data_type):
    node = vexa.metadata_from_dict(values)
    assert node.child("v").value().dataType().id() == data_type
    assert vexa.metadata_to_dict(node) == values


@pytest.mark.parametrize("values, error, match", [
    ({"a": {"b": 2**64}}, ValueError, r"^metadata\['a'\]\['b'\]: the integer 18446744073709551616 does not fit"),
    ({"a": {2: 1}}, TypeError, r"^metadata\['a'\]\[2\]: a metadata key must be a str, not int$"),
    ({"a": "x\0y"}, ValueError, r"^metadata\['a'\]: the text 'x\\x00y' holds a NUL character"),
    ({"a": ["x", 1]}, TypeError, r"^metadata\['a'\]: no metadata value for list"),
    ("text", TypeError, r"^metadata must be a mapping of names to values \(a dict\), not str$"),
])
def test_metadata_values_that_cannot_be_stored_are_refused_naming_their_entry(values, error, match):
    with pytest.raises(error, match=match):
        vexa.metadata_from_dict(values)


def test_views_show_their_shape_type_and_frames():
    image = vexa.image_from_numpy(np.zeros((2, 3), np.uint16))
    assert repr(image) == "<vexa.MemoryImageView shape=(3, 2) dataType=UINT16>"
    assert repr(vexa.multi_image_from_images([image, image])) == "<vexa.MemoryMultiImageView 2 frames>"


def test_image_properties_are_readable_and_settable():
    image = vexa.image_from_numpy(sample("uint8"))
    calibration = vexa.SpatialCalibrationProperty()
    calibration.setOrigin((1.0, 2.0, 3.0))
    calibration.setSpacing([0.5, 0.5, 2])
    calibration.setUnit("mm")
    calibration.setDirections(vexa.SpatialDirections((0, 1, 0), (1, 0, 0)))
    info = vexa.ImageInfoProperty(vexa.ImageType.VOLUME, vexa.ImageInterpretation.GRAYSCALE, False, 8, (0, 255))
    image.setProperties(vexa.ImageProperties(calibration, info))
    properties = image.properties()
    assert properties.calibration().spacing() == (0.5, 0.5, 2.0)
    assert properties.calibration().origin() == (1.0, 2.0, 3.0)
    assert properties.calibration().unit() == "mm"
    assert properties.calibration().directions().first() == (0.0, 1.0, 0.0)
    assert properties.imageInfo().interpretation() == vexa.ImageInterpretation.GRAYSCALE
    assert properties.imageInfo().valueRange() == (0.0, 255.0)
    assert properties.calibration() == calibration
    with pytest.raises(ValueError):
        calibration.setSpacing((1.0, 2.0))


def test_memory_storage_streams_and_random_access():
    storage = vexa.MemoryStorage.create()
    stream = storage.openStream("a.bin", vexa.StreamAccessCapability.WRITE)
    assert stream.write(b"hello ") == 6
    assert stream.write(memoryview(b"world")) == 5
    del stream
    assert storage.names() == ["a.bin"]
    assert storage.contents("a.bin") == b"hello world"
    storage.put("b.bin", bytearray(b"xyz"))
    reader = storage.openStream("b.bin", vexa.StreamAccessCapability.READ | vexa.StreamAccessCapability.SEEK)
    assert reader.capabilities().has(vexa.StreamAccessCapability.SEEK)
    reader.seek(1, vexa.SeekOrigin.BEGIN)
    assert reader.read(10) == b"yz" and reader.read(10) == b""
    access = vexa.RandomAccessFactory.fromStream(reader)
    assert access.size() == 3 and access.read(1, 1) == b"y"
    assert vexa.StreamAccessFactory.fromRandomAccess(access).read(2) == b"xy"
    storage.setQuota(4)
    with pytest.raises(vexa.Error):
        storage.openStream("c.bin", 2).write(b"too long for the quota")
    with pytest.raises(vexa.Error):
        storage.openStream("missing", 1)


def test_uri_and_data_types():
    uri = vexa.Uri("file:///data/scan%20one.orvek")
    assert (uri.scheme(), uri.path(), str(uri)) == ("file", "/data/scan one.orvek", "file:///data/scan%20one.orvek")
    with pytest.raises(vexa.InvalidArgument):
        vexa.Uri("no scheme")
    rgb = vexa.DataType(vexa.DataTypeId.RGB_UINT8)
    assert (rgb.componentCount(), rgb.bitsPerComponent(), rgb.elementSize()) == (3, 8, 3)
    assert rgb == vexa.DataType(0x10308) and hash(rgb) == hash(vexa.DataType(0x10308))
    assert vexa.numpy_dtype(rgb) == (np.dtype("uint8"), 3)


def test_error_classes():
    assert issubclass(vexa.Error, Exception)
    assert issubclass(vexa.InvalidArgument, vexa.Error) and issubclass(vexa.NotImplemented, vexa.Error)
    error = vexa.InvalidArgument("bad thing")
    assert str(error) == "bad thing" and error.message() == "bad thing"
    with pytest.raises(vexa.Error, match="^bad thing$"):
        raise error
