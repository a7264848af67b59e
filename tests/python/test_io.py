"""Reading and writing ORVEK data through the framework, from Python."""
import os

import numpy as np
import pytest

import _plexo
import plexo
import vexa

pytestmark = pytest.mark.usefixtures("orvek")


def volume(dtype="uint16", shape=(4, 5, 6)):
    return (np.arange(int(np.prod(shape))).reshape(shape) % 251).astype(dtype)


@pytest.mark.parametrize("dtype", ["uint8", "int16", "uint16", "int32", "float32", "float64"])
@pytest.mark.parametrize("shape", [(7,), (3, 5), (2, 3, 4)])
def test_numpy_orvek_numpy_round_trip_by_path(tmp_path, dtype, shape):
    array = volume(dtype, shape)
    path = str(tmp_path / "data.orvek")
    plexo.write_view(vexa.image_from_numpy(array), path)
    image = plexo.read_image(path)
    assert isinstance(image, vexa.ImageView)
    np.testing.assert_array_equal(vexa.image_to_numpy(image), array)
    view = plexo.open_view(path)
    assert type(view) is vexa.View
    np.testing.assert_array_equal(vexa.image_to_numpy(view, origin=(0,) * len(shape)), array)


def test_large_image_round_trip_is_exact(tmp_path):
    """Tens of MiB: the sizes where writes and whole reads are shared among threads."""
    rng = np.random.default_rng(3)
    array = rng.integers(0, 1 << 16, size=(5, 1200, 3000), dtype=np.uint16)  # about 34 MiB
    path = str(tmp_path / "large.orvek")
    plexo.write_view(vexa.image_from_numpy(array), path)
    assert os.path.getsize(tmp_path / "large.bin") == array.nbytes
    image = plexo.read_image(path)
    np.testing.assert_array_equal(vexa.image_to_numpy(image), array)
    np.testing.assert_array_equal(vexa.image_to_numpy(image, (7, 11, 2), (2900, 1100, 3)), array[2:5, 11:1111, 7:2907])


def test_properties_and_metadata_survive_a_round_trip(tmp_path):
    image = vexa.image_from_numpy(volume())
    calibration = vexa.SpatialCalibrationProperty()
    calibration.setSpacing((0.5, 0.25, 2.0))
    calibration.setUnit("mm")
    image.setProperties(vexa.ImageProperties(calibration, vexa.ImageInfoProperty()))
    image.setMetadata(vexa.metadata_from_dict({"patient": {"age": 42, "name": "X"}, "tags": [1.5, 2.5]}))
    path = str(tmp_path / "meta.orvek")
    plexo.write_view(image, path)
    back = plexo.read_image(path)
    assert back.properties().calibration().spacing() == (0.5, 0.25, 2.0)
    assert back.properties().calibration().unit() == "mm"
    assert vexa.metadata_to_dict(back.metadata()) == {"patient": {"age": 42, "name": "X"}, "tags": [1.5, 2.5]}


def test_multi_image_round_trip(tmp_path):
    frames = [volume("float32", (3, 4)) + i for i in range(3)]
    path = str(tmp_path / "frames.orvek")
    plexo.write_view(vexa.multi_image_from_images([vexa.image_from_numpy(f) for f in frames]), path)
    multi = vexa.as_multi_image(plexo.open_view(path))
    assert multi.frameCount() == 3
    for i, frame in enumerate(frames):
        np.testing.assert_array_equal(vexa.image_to_numpy(multi.frame(i)), frame)
    with pytest.raises(TypeError):
        vexa.as_image(plexo.open_view(path))


def test_uri_forms(tmp_path):
    array = volume()
    path = tmp_path / "with space.orvek"
    uri = vexa.Uri.fromPath(str(path))
    plexo.write_view_to_uri(vexa.image_from_numpy(array), str(uri))
    assert path.exists()
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.read_image_from_uri(str(uri))), array)
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view(uri)), array)            # Uri object
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view(uri, "ORVEK")), array)
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view_from_uri(str(uri), "ORVEK")), array)


def test_streams_random_access_and_memory_storage():
    array = volume("int16")
    storage = vexa.MemoryStorage.create()
    out = storage.openStream("img.orvek", vexa.StreamAccessCapability.WRITE | vexa.StreamAccessCapability.SEEK)
    plexo.write_view(vexa.image_from_numpy(array), out, "ORVEK")  # stream overload
    del out
    assert "img.orvek" in storage.names() and len(storage.names()) == 2
    flags = vexa.StreamAccessCapability.READ | vexa.StreamAccessCapability.SEEK
    stream = storage.openStream("img.orvek", flags)
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view(stream, "ORVEK", plexo.GeneralOptions())), array)
    access = storage.openRandomAccess("img.orvek", vexa.RandomAccessCapability.READ)
    # (random access, format): the data-access overload; with options: the random-access one.
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view(access, "ORVEK")), array)
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.open_view(access, "ORVEK", plexo.GeneralOptions())), array)


def test_writer_driven_from_python(tmp_path):
    array = volume("uint8")
    path = str(tmp_path / "w.orvek")
    writer = plexo.open_writer(vexa.image_from_numpy(array), path)
    assert isinstance(writer, vexa.Writer) and writer.name()
    writer.writeAll()
    del writer
    np.testing.assert_array_equal(vexa.image_to_numpy(plexo.read_image(path)), array)


def test_stack_round_trip(tmp_path):
    array = volume("uint16", (3, 4, 5))
    pattern = str(tmp_path / "slice_%02d.orvek")
    plexo.StackWriter.write_from_pattern(vexa.image_from_numpy(array), pattern)
    files = sorted(os.listdir(tmp_path))
    assert [f for f in files if f.endswith(".orvek")] == ["slice_00.orvek", "slice_01.orvek", "slice_02.orvek"]
    stack = plexo.StackReader.read_image_from_pattern(pattern)
    np.testing.assert_array_equal(vexa.image_to_numpy(stack), array)
    uris = [str(vexa.Uri.fromPath(str(tmp_path / f"slice_{i:02d}.orvek"))) for i in range(3)]
    lazy = plexo.StackReader.open_image_from_uri_list(tuple(uris))
    np.testing.assert_array_equal(vexa.image_to_numpy(lazy, origin=(1, 1, 1), size=(2, 2, 2)), array[1:3, 1:3, 1:3])
    with pytest.raises(vexa.Error):
        plexo.StackReader.read_image_from_pattern(str(tmp_path / "none_%03d.orvek"))


def test_write_from_pattern_refuses_a_plain_view(tmp_path):
    path = str(tmp_path / "v.orvek")
    plexo.write_view(vexa.image_from_numpy(volume()), path)
    with pytest.raises(TypeError, match="overloaded function 'StackWriter_write_from_pattern'"):
        _plexo.StackWriter_write_from_pattern(plexo.open_view(path), str(tmp_path / "s_%d.orvek"))


def test_reading_a_large_file_plane_by_plane_does_not_hold_it_as_resident_memory(tmp_path, run_python):
    """Small regions are copied from a mapping of the data file; what was read leaves the
    process's resident memory (a worker that reads a volume bigger than its memory limit)."""
    path = tmp_path / "large.orvek"
    plexo.imwrite(path, np.broadcast_to(np.arange(192, dtype=np.uint8)[:, None, None], (192, 1024, 1024)))
    code = f"""
import plexo
def resident_file_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("RssFile:"))
image = plexo.open({str(path)!r})
before = resident_file_kib()
for z in range(image.shape[0]):
    assert image[z, ::512, ::512].tolist() == [[z, z], [z, z]]
    assert int(image[z].max()) == z  # a whole plane of 1 MiB: through the mapping
print((resident_file_kib() - before) // 1024)
"""
    assert int(run_python(code)) < 96  # MiB held, of the 192 MiB read
