"""The numpy-native layer of the plexo package: numpy itself is the oracle.

Slicing an image must give exactly what slicing the array it was written from gives, for
every basic key; imwrite/imread must round-trip calibration, metadata and RGB; paths of
every kind are taken; errors are the ones numpy and Python users expect.
"""
import inspect
import json
import os
import pathlib

import numpy as np
import pytest

import plexo
import vexa
from plexo import _image, _indexing

pytestmark = pytest.mark.usefixtures("orvek")

KEYS = [
    0, -1, 2, (1, 2), (-1, -2, -3), (0, 0, 0), (3, 4, 5),
    slice(None), slice(1, 3), slice(None, None, 2), slice(None, None, -1), slice(4, 1, -2),
    slice(5, 2), slice(100, 200), slice(-100, 2), (slice(1, 4), slice(None, None, 3)),
    (Ellipsis, 1), (1, Ellipsis), (Ellipsis,), (None, 1), (1, None, slice(2, 5)), (Ellipsis, None),
    (slice(None, None, -3), 2, slice(1, None, 2)), (slice(0, 0), 1), (np.int64(2), np.int32(-1)),
]

ARRAYS = {
    "uint8 1-D": np.arange(7, dtype=np.uint8),
    "int16 2-D": (np.arange(6 * 7, dtype=np.int16) - 20).reshape(6, 7),
    "float32 3-D": np.linspace(-1, 1, 5 * 6 * 7, dtype=np.float32).reshape(5, 6, 7),
    "uint64 4-D": np.arange(3 * 4 * 5 * 6, dtype=np.uint64).reshape(3, 4, 5, 6) * (2 ** 40),
    "complex64 3-D": (np.arange(5 * 6 * 7) * (1 + 2j)).astype(np.complex64).reshape(5, 6, 7),
    "float16 2-D": np.arange(6 * 7, dtype=np.float16).reshape(6, 7) / 4,
}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """Each array of ARRAYS written as an ORVEK image: name -> (array, opened image)."""
    folder = tmp_path_factory.mktemp("numpy-api")
    images = {}
    for name, array in ARRAYS.items():
        path = folder / (name.replace(" ", "_") + ".orvek")
        plexo.imwrite(path, array)
        images[name] = (array, plexo.open(path))
    yield images
    for _, image in images.values():
        image.close()


def _numpy_result(array, key):
    try:
        return array[key], None
    except IndexError as error:
        return None, error


@pytest.mark.parametrize("name", ARRAYS)
def test_slicing_matches_numpy_for_every_key(written, name):
    array, image = written[name]
    memory = plexo.Image.from_array(array)
    for key in KEYS:
        expected, error = _numpy_result(array, key)
        for source in (image, memory):
            if error is not None:
                with pytest.raises(IndexError):
                    source[key]
                continue
            got = source[key]
            assert type(got) is type(expected), key
            assert np.shape(got) == np.shape(expected), key
            np.testing.assert_array_equal(got, expected, err_msg=f"key {key!r}")
            if isinstance(got, np.ndarray):
                assert got.dtype == array.dtype


@pytest.mark.parametrize("key, error", [
    ((0, 0, 0, 0), "too many indices"),
    ((Ellipsis, Ellipsis), "single ellipsis"),
    (5, "out of bounds for axis 0 with size 5"),
    ((0, -8), "out of bounds for axis 1 with size 6"),
    (1.0, "only integers"),
    ([0, 1], "only integers"),
    (True, "only integers"),
])
def test_keys_numpy_refuses_are_index_errors(written, key, error):
    _, image = written["float32 3-D"]
    with pytest.raises(IndexError, match=error):
        image[key]


def test_a_step_reads_the_planes_it_selects_not_the_bounding_block(written, monkeypatch):
    array, image = written["float32 3-D"]
    sizes = []
    original = _image._read_box
    monkeypatch.setattr(_image, "_read_box",
                        lambda reader, starts, stops, out: sizes.append(out.size) or original(reader, starts, stops, out))
    np.testing.assert_array_equal(image[::4], array[::4])
    assert sum(sizes) == 2 * 6 * 7        # planes 0 and 4, not the five planes between
    sizes.clear()
    np.testing.assert_array_equal(image[1:3, 2:4, 5], array[1:3, 2:4, 5])
    assert sizes == [2 * 2 * 1]


def test_selection_shapes_follow_numpy():
    for key in KEYS:
        shape = (5, 6, 7)
        expected, error = _numpy_result(np.empty(shape), key)
        if error is None:
            assert _indexing.select(key, shape).shape == np.shape(expected), key


def test_image_describes_itself_in_numpy_order(tmp_path):
    array = np.zeros((4, 5, 6), np.uint16)
    plexo.imwrite(tmp_path / "a.orvek", array)
    with plexo.open(tmp_path / "a.orvek") as image:
        assert (image.shape, image.dtype, image.ndim, image.size, image.nbytes, len(image)) == \
            ((4, 5, 6), np.dtype(np.uint16), 3, 120, 240, 4)
        assert "shape=(4, 5, 6)" in repr(image) and "a.orvek" in repr(image)
        np.testing.assert_array_equal(np.asarray(image), array)
        out = np.ones_like(array)
        assert image.read(out=out) is out and not out.any()
        assert [plane.shape for plane in image] == [(5, 6)] * 4
        assert image.metadata == {}
    assert image.closed
    with pytest.raises(ValueError, match="closed"):
        image[0]


@pytest.mark.parametrize("array, options", [
    (np.arange(24, dtype=np.float32).reshape(2, 3, 4),
     dict(spacing=(3.0, 2.0, 0.5), origin=(-1.0, 10.0, 4.0), unit="um", metadata={"scope": "A", "gain": [1, 2]},
          directions=[[1, 0, 0], [0, 0, 1], [0, -1, 0]])),
    (np.arange(12, dtype=np.uint8).reshape(3, 4), dict(spacing=(0.25, 0.5), origin=(1.0, 2.0), unit="mm")),
    (np.arange(2 * 3 * 4 * 5, dtype=np.int16).reshape(2, 3, 4, 5),
     dict(spacing=(60.0, 2.0, 0.5, 0.5), origin=(0.0, 5.0, 6.0, 7.0), metadata={"nested": {"a": 1.5}})),
    (np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3), dict(rgb=True)),
    (np.arange(2 * 4 * 5 * 4, dtype=np.uint16).reshape(2, 4, 5, 4), dict(rgb=True, spacing=(2.0, 1.0, 1.0))),
])
def test_imwrite_imread_round_trip(tmp_path, array, options):
    path = tmp_path / "r.orvek"
    plexo.imwrite(path, array, **options)
    np.testing.assert_array_equal(plexo.imread(path), array)
    assert plexo.imread(str(path)).dtype == array.dtype
    with plexo.open(path) as image:
        spatial = array.ndim - (1 if options.get("rgb") else 0)
        assert image.spatial_ndim == spatial
        assert image.spacing == tuple(options.get("spacing", (1.0,) * spatial))
        assert image.origin == tuple(options.get("origin", (0.0,) * spatial))
        assert image.unit == options.get("unit", "")
        assert image.metadata == options.get("metadata", {})
        if "directions" in options:
            np.testing.assert_array_equal(image.directions, options["directions"])
        key = (Ellipsis, slice(1, None))
        np.testing.assert_array_equal(image[key], array[key])


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib", "uri"])
def test_paths_of_every_kind(tmp_path, kind):
    path = tmp_path / "p.orvek"
    source = {"str": str(path), "bytes": bytes(path), "pathlib": path,
              "uri": vexa.Uri.fromPath(str(path)).toString()}[kind]
    plexo.imwrite(source, np.ones((2, 3), np.uint8))
    np.testing.assert_array_equal(plexo.imread(source, (1, slice(None))), np.ones(3, np.uint8))


def test_missing_file_is_both_a_vexa_error_and_file_not_found(tmp_path):
    for call in (plexo.open, plexo.imread):
        with pytest.raises(FileNotFoundError) as caught:
            call(tmp_path / "none.orvek")
        assert isinstance(caught.value, vexa.Error)
        assert caught.value.filename.endswith("none.orvek") and "none.orvek" in str(caught.value)


def test_a_damaged_header_names_its_file(tmp_path):
    path = tmp_path / "bad.orvek"
    path.write_text("{ not json")
    with pytest.raises(vexa.Error, match="bad.orvek"):
        plexo.open(path)


@pytest.mark.parametrize("header", [
    b'{"view_type": "ImageView", "shape": [4], "dtype": 65800, "data": "sc\xffan.bin"}',
    b'{"view_type": "Image\xffView", "shape": [4], "dtype": 65800}',
])
def test_a_header_with_bytes_that_are_not_utf8_is_an_error_naming_it(tmp_path, header):
    path = tmp_path / "odd.orvek"
    path.write_bytes(header)
    with pytest.raises(vexa.Error) as raised:
        plexo.open(path)
    message = str(raised.value)
    assert "odd.orvek" in message
    message.encode("utf-8")  # text that can be passed on: no lone surrogates


def test_a_missing_file_whose_name_is_not_utf8(tmp_path):
    name = os.fsdecode(os.fsencode(tmp_path) + b"/n\xffne.orvek")
    with pytest.raises(FileNotFoundError) as raised:
        plexo.open(name)
    assert isinstance(raised.value, vexa.Error) and "ne.orvek" in str(raised.value)


@pytest.mark.parametrize("read", [
    lambda image: image[1, 2, 3],
    lambda image: image[1],
    lambda image: image[::2, 1],
    lambda image: image.read(),
    lambda image: np.asarray(image),
], ids=["point", "box", "selection", "read", "asarray"])
def test_a_closed_image_says_so(tmp_path, read):
    plexo.imwrite(tmp_path / "shut.orvek", np.zeros((3, 4, 5), np.uint16))
    image = plexo.open(tmp_path / "shut.orvek")
    image.close()
    with pytest.raises(ValueError, match="closed image .*shut.orvek"):
        read(image)


@pytest.mark.parametrize("call, error, match", [
    (lambda p: plexo.imwrite(p, np.zeros((2, 3)), spacing=(1.0,)), ValueError, "one value per spatial axis"),
    (lambda p: plexo.imwrite(p, np.zeros((2, 3)), spacing=(1.0, -2.0)), ValueError, "positive"),
    (lambda p: plexo.imwrite(p, np.zeros((2, 5)), rgb=True), ValueError, "3 \\(RGB\\) or 4"),
    (lambda p: plexo.imwrite(p, np.zeros((2, 3, 3)), directions=[[1, 0], [0, 1]]), ValueError, "3x3"),
    (lambda p: plexo.imwrite(p, np.zeros(3), metadata={"plexo_axes": 1}), ValueError, "reserved"),
    (lambda p: plexo.imwrite(p, np.array(3)), ValueError, "at least one axis"),
    (lambda p: plexo.imwrite(p, np.zeros(3, object)), TypeError, "no data type"),
    (lambda p: plexo.open(p).read(out=np.zeros(3)), ValueError, "out must have shape"),
    (lambda p: plexo.open(p).__setitem__(0, 1), TypeError, "read-only"),
    (lambda p: vexa.image_to_numpy(vexa.image_from_numpy(np.zeros(3)), origin=(-1,)), ValueError, "origin"),
    (lambda p: vexa.image_to_numpy(vexa.image_from_numpy(np.zeros(3)), size=(-2,)), ValueError, "size"),
])
def test_bad_arguments(tmp_path, call, error, match):
    path = tmp_path / "b.orvek"
    plexo.imwrite(path, np.zeros((2, 3), np.uint8))
    with pytest.raises(error, match=match):
        call(path)


@pytest.fixture
def multi(tmp_path):
    frames = [np.full((2, 3), i, np.uint8) for i in range(3)]
    path = tmp_path / "m.orvek"
    plexo.write_view(vexa.multi_image_from_images([vexa.image_from_numpy(f) for f in frames]), str(path))
    return path, frames


def test_multi_image_frames(multi):
    path, frames = multi
    with plexo.open(path) as images:
        assert isinstance(images, plexo.MultiImage) and len(images) == 3
        assert [int(image[0, 0]) for image in images] == [0, 1, 2]
        np.testing.assert_array_equal(images[-1].read(), frames[2])
        with pytest.raises(IndexError, match="frame 3 is out of range"):
            images[3]
    np.testing.assert_array_equal(plexo.imread(path, frame=1), frames[1])
    np.testing.assert_array_equal(plexo.imread(path), np.stack(frames))
    assert plexo.open(path, frame=2)[1, 2] == 2


def test_a_frame_the_header_describes_wrongly_is_an_error_naming_the_file(multi):
    path, frames = multi
    header = json.loads(path.read_text())
    header["frames"][1]["shape"][0] = "3"
    path.write_text(json.dumps(header))
    with pytest.raises(vexa.Error) as raised:
        with plexo.open(path) as images:
            images[1]
    assert str(path) in str(raised.value)


def test_in_memory_image_takes_assignment():
    array = np.zeros((3, 4), np.int32)
    image = plexo.Image.from_array(array, spacing=(2.0, 1.0))
    image[1, ::2] = 7
    assert array[1].tolist() == [7, 0, 7, 0]
    np.testing.assert_array_equal(image[1], array[1])
    assert image.spacing == (2.0, 1.0)


def test_public_functions_show_their_parameters():
    for function, parameters in [(plexo.imread, ["source", "key", "frame", "format"]),
                                 (plexo.imwrite, ["path", "array", "spacing", "origin", "unit", "directions",
                                                  "metadata", "rgb", "durable"]),
                                 (plexo.open, ["source", "frame", "format"])]:
        assert list(inspect.signature(function).parameters) == parameters
        assert function.__doc__


def test_dask_of_an_image_reads_a_slice_without_whole_chunks(tmp_path, monkeypatch):
    array = np.arange(8 * 64 * 64, dtype=np.uint16).reshape(8, 64, 64)
    plexo.imwrite(tmp_path / "d.orvek", array)
    with plexo.open(tmp_path / "d.orvek") as image:
        x = image.to_dask()
    assert x.chunks[1:] == ((64,), (64,))
    np.testing.assert_array_equal(x[3].compute(scheduler="sync"), array[3])
    np.testing.assert_array_equal(plexo.to_dask(pathlib.Path(tmp_path / "d.orvek"))[::3, 5].compute(), array[::3, 5])


def test_vexa_no_longer_holds_the_dask_support():
    with pytest.raises(AttributeError, match="plexo.to_dask"):
        vexa.to_dask


def test_stack_writer_creates_its_folder_and_places_each_slice(tmp_path):
    array = np.arange(3 * 2 * 4, dtype=np.uint8).reshape(3, 2, 4)
    image = plexo.Image.from_array(array, spacing=(2.5, 1.0, 1.0), origin=(10.0, 0.0, -1.0))
    pattern = tmp_path / "new" / "slices" / "s_%02d.orvek"
    plexo.StackWriter.write_from_pattern(image.view, str(pattern))
    for z in range(3):
        with plexo.open(tmp_path / "new" / "slices" / f"s_{z:02d}.orvek") as slice_image:
            np.testing.assert_array_equal(slice_image.read(), array[z])
            assert slice_image.origin == (0.0, -1.0)
            assert slice_image._calibration().origin() == (-1.0, 0.0, 10.0 + 2.5 * z)


@pytest.mark.parametrize("function, parameters", [
    (plexo.open_view, ["source", "format", "options"]),
    (plexo.read_image, ["path", "options"]),
    (plexo.write_view, ["view", "target", "format", "options"]),
    (plexo.open_writer, ["view", "target", "format", "options"]),
    (plexo.open_view_from_uri, ["uri", "format", "options"]),
    (plexo.write_view_to_uri, ["view", "uri", "format", "options"]),
])
def test_framework_functions_show_their_parameters(function, parameters):
    assert list(inspect.signature(function).parameters) == parameters
    assert function.__doc__


def test_framework_functions_take_path_like_and_report_missing_files(tmp_path):
    view = vexa.image_from_numpy(np.arange(6, dtype=np.uint8).reshape(2, 3))
    plexo.write_view(view, tmp_path / "f.orvek")
    plexo.write_view(view, bytes(tmp_path / "g.orvek"), options=plexo.GeneralOptions())
    for source in (tmp_path / "f.orvek", bytes(tmp_path / "g.orvek")):
        np.testing.assert_array_equal(vexa.image_to_numpy(plexo.read_image(source)), [[0, 1, 2], [3, 4, 5]])
    with pytest.raises(FileNotFoundError, match="none.orvek") as caught:
        plexo.open_view(tmp_path / "none.orvek")
    assert isinstance(caught.value, vexa.Error)


@pytest.mark.parametrize("key", [None, 1, (slice(1, 3), 2), (Ellipsis, slice(None, None, 2)), (0, None)])
def test_read_into_a_given_array(written, key):
    array, image = written["float32 3-D"]
    expected = array if key is None else array[key]
    out = np.full(np.shape(expected), -9, np.float32)
    assert image.read(key, out=out) is out
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(image.read(key), expected)


def test_metadata_of_a_view_without_any_is_an_empty_dict():
    assert vexa.metadata_to_dict(vexa.image_from_numpy(np.zeros(2)).metadata()) == {}
