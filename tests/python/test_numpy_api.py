"""The numpy-native layer of the plexo package: numpy itself is the oracle.

Slicing an image must give exactly what slicing the array it was written from gives, for
every basic key; imwrite/imread must round-trip calibration, metadata and RGB; paths of
every kind are taken; errors are the ones numpy and Python users expect.
"""
import concurrent.futures
import errno
import inspect
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import plexo
import vexa
from plexo import _image, _indexing, _paths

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
    (np.arange(12, dtype=np.uint8).reshape(3, 4), dict(spacing=(0.25, 0.5), origin=(1.0, 2.0), unit="mm",
                                                       axes=["row", "column"])),
    (np.arange(2 * 3 * 4 * 5, dtype=np.int16).reshape(2, 3, 4, 5),
     dict(spacing=(60.0, 2.0, 0.5, 0.5), origin=(0.0, 5.0, 6.0, 7.0), metadata={"nested": {"a": 1.5}}, axes="TZYX")),
    (np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3), dict(rgb=True, axes="YX")),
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
        assert image.metadata == options.get("metadata", {})  # without the node of the axes
        assert image.axes == (tuple(options["axes"]) if "axes" in options else None)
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
    (lambda p: plexo.imwrite(p, np.zeros((2, 3)), axes="ZYX"), ValueError, "name every spatial axis \\(2\\)"),
    (lambda p: plexo.imwrite(p, np.zeros((2, 3)), axes="YY"), ValueError, "distinct, non-empty names"),
    (lambda p: plexo.imwrite(p, np.zeros((2, 3)), axes=["Y", ""]), ValueError, "distinct, non-empty names"),
    (lambda p: plexo.imwrite(p, np.zeros(3), metadata={"plexo_dtype": "bool"}), ValueError, "reserved"),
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
    for function, parameters in [(plexo.imread, ["source", "key", "frame", "level", "format"]),
                                 (plexo.imwrite, ["path", "array", "spacing", "origin", "unit", "directions",
                                                  "metadata", "rgb", "axes", "durable", "pyramid"]),
                                 (plexo.open, ["source", "frame", "level", "format"]),
                                 (plexo.write_pyramid, ["path", "source", "levels", "method", "spacing", "origin",
                                                        "unit", "directions", "metadata", "rgb", "axes", "durable"])]:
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


# ---------------------------------------------------------------------------------------
# Errors of the operating system, folders and files of other formats


def _run_as_unprivileged_user(code):
    """Runs `code` in a fresh interpreter as a user that file permissions apply to: as root,
    the user nobody (allowed to read and search everything, to reach the interpreter and the
    packages installed under /root, but not to write); otherwise as this user."""
    command = [sys.executable, "-c", code]
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=+dac_read_search",
                   "--ambient-caps=+dac_read_search"] + command
    env = dict(os.environ)
    stage = os.environ.get("PLEXO_PYTHON_PATH")
    if stage:
        env["PYTHONPATH"] = stage + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("write", [
    "plexo.imwrite(target, np.zeros((2, 3), np.uint8))",
    "plexo.write_view(plexo.Image.from_array(np.zeros(3)).view, target)",
    "import dask.array as da; plexo.write_dask(da.zeros((4, 3), chunks=2), target, scheduler='sync')",
], ids=["imwrite", "write_view", "write_dask"])
def test_writing_into_a_folder_without_write_permission_is_a_permission_error(tmp_path, write):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    target = str(locked / "a.orvek")
    out = _run_as_unprivileged_user(textwrap.dedent(f"""
        import errno, numpy as np, plexo, vexa
        target = {target!r}
        try:
            {write}
        except PermissionError as error:
            assert isinstance(error, vexa.Error), type(error).__mro__
            assert error.errno == errno.EACCES and error.filename == target, (error.errno, error.filename)
            assert "Permission denied" in str(error) and "a.orvek" in str(error), str(error)
            print("refused")
    """))
    assert out.strip() == "refused"
    assert os.listdir(locked) == []


@pytest.mark.parametrize("make, call, error, match", [
    (lambda d: (d / "slices").mkdir(), lambda d: plexo.imread(d / "slices"), IsADirectoryError,
     r"slices' is a folder, not an image file: .*StackReader"),
    (lambda d: (d / "slices").mkdir(), lambda d: plexo.open(d / "slices"), IsADirectoryError, "is a folder"),
    (lambda d: (d / "slices").mkdir(), lambda d: plexo.imwrite(d / "slices", np.zeros(3)), IsADirectoryError,
     r"is a folder, not an image file: name the image file to write in it"),
    (lambda d: None, lambda d: plexo.imwrite(d / "none" / "a.orvek", np.zeros(3)), FileNotFoundError,
     "No such file or directory"),
    (lambda d: (d / "file").write_text("x"), lambda d: plexo.imwrite(d / "file" / "a.orvek", np.zeros(3)),
     NotADirectoryError, "Not a directory"),
], ids=["read a folder", "open a folder", "write a folder", "write into a missing folder", "write under a file"])
def test_errors_of_the_file_system_are_pythons_and_vexa_errors(tmp_path, make, call, error, match):
    make(tmp_path)
    with pytest.raises(error, match=match) as raised:
        call(tmp_path)
    assert isinstance(raised.value, vexa.Error) and raised.value.filename.startswith(str(tmp_path))


@pytest.mark.parametrize("message, error, code", [
    ("cannot open file '/d/a.orvek' for reading: Permission denied", PermissionError, errno.EACCES),
    ("cannot replace '/d/a.orvek': Operation not permitted; the previous files are back in place",
     PermissionError, errno.EPERM),
    ("cannot write file '/d/a.orvek': its folder cannot be opened: No such file or directory", FileNotFoundError,
     errno.ENOENT),
    ("cannot open file '/d/a.orvek' for writing: Is a directory", IsADirectoryError, errno.EISDIR),
    ("cannot write file '/d/a.orvek' at byte 4096: No space left on device", OSError, errno.ENOSPC),
    ("cannot open file '/d/a.orvek' for writing: Read-only file system", OSError, errno.EROFS),
    ("the header of '/d/a.orvek' is not valid JSON", None, None),
    ("Permission denied by the server for '/d/a.orvek'", None, None),  # not the system's text after a colon
])
def test_library_errors_map_to_the_os_error_of_their_errno(message, error, code):
    mapped = _paths.system_error(vexa.Error(message), "/d/a.orvek")
    if error is None:
        assert mapped is None
        return
    assert isinstance(mapped, error) and isinstance(mapped, vexa.Error)
    assert (mapped.errno, mapped.filename, str(mapped)) == (code, "/d/a.orvek", message)


@pytest.mark.parametrize("name, content, kind, reader", [
    ("scan.tif", b"II*\0" + bytes(12), "TIFF", "tifffile"),
    ("scan.TIFF", b"MM\0*" + bytes(12), "TIFF", "tifffile"),
    ("scan.dat", b"\x89HDF\r\n\x1a\n" + bytes(8), "HDF5", "h5py"),      # by its bytes, not its name
    ("scan.h5", b"", "HDF5", "h5py"),                                   # by its name
    ("scan.npy", None, "NumPy .npy", "numpy.load"),
    ("scan.nrrd", b"NRRD0004\ntype: uint8\n", "NRRD", None),
    ("scan.mhd", b"ObjectType = Image\nNDims = 2\n", "MetaImage", None),
    ("scan.zarr", {"zarr.json": "{}"}, "Zarr", "zarr"),
])
def test_a_file_of_another_format_says_how_to_convert_it(tmp_path, name, content, kind, reader):
    path = tmp_path / name
    if content is None:
        np.save(path, np.zeros(3))
    elif isinstance(content, dict):
        path.mkdir()
        for member, text in content.items():
            (path / member).write_text(text)
    else:
        path.write_bytes(content)
    with pytest.raises(vexa.Error) as raised:
        plexo.imread(path)
    message = str(raised.value)
    assert f"is a {kind} file, which plexo does not open" in message
    assert f"`plexo convert {path} {tmp_path / 'scan.orvek'}`" in message
    assert (f"read it with {reader}" in message) if reader else "read it with" not in message


@pytest.mark.parametrize("name, kind, reader", [("out.tif", "TIFF", "tifffile"), ("out.h5", "HDF5", "h5py"),
                                                ("out.nrrd", "NRRD", None)])
def test_writing_a_format_plexo_converts_to_says_how(tmp_path, name, kind, reader):
    with pytest.raises(vexa.Error) as raised:
        plexo.imwrite(tmp_path / name, np.zeros(3))
    message = str(raised.value)
    assert f"plexo writes ORVEK images, not {kind}" in message
    assert f"`plexo convert {tmp_path / 'out.orvek'} {tmp_path / name}`" in message
    assert (f"write it with {reader}" in message) if reader else "write it with" not in message
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------
# Values as they were given: metadata and bool pixels


@pytest.mark.parametrize("metadata, error, match", [
    ("hello", TypeError, r"metadata must be a mapping of names to values \(a dict\), not str"),
    ([("a", 1)], TypeError, "metadata must be a mapping"),
    ({"flag": True}, TypeError, r"metadata\['flag'\]: bool values are stored as the numbers 1 and 0"),
    ({"a": {"flags": [1, np.True_]}}, TypeError, r"metadata\['a'\]\['flags'\]: bool"),
    ({"mask": np.array([True, False])}, TypeError, r"metadata\['mask'\]: bool"),
    ({"one": [5]}, ValueError, r"metadata\['one'\]: a list of one value is read back as that value alone"),
    ({"one": ("a",)}, ValueError, r"metadata\['one'\]: a list of one value"),
    ({"one": np.array([2.5])}, ValueError, r"metadata\['one'\]: a list of one value"),
    ({"grid": np.zeros((2, 2))}, ValueError, r"metadata\['grid'\]: an array of 2 axes is stored flat"),
    ({"empty": {}}, ValueError, r"metadata\['empty'\] is an empty mapping, which the file gives back as None"),
    ({"a": {"b": {}}}, ValueError, r"metadata\['a'\]\['b'\] is an empty mapping"),
    ({"text": "a\0b"}, ValueError, r"metadata\['text'\]: the text .* holds a NUL character"),
    ({"texts": ["a", "b\0"]}, ValueError, r"metadata\['texts'\]: .*NUL"),
    ({"odd": "x\ud800"}, ValueError, r"metadata\['odd'\]: .*not valid Unicode"),
    ({"huge": 2**64}, ValueError, r"metadata\['huge'\]: the integer 18446744073709551616 does not fit in 64 bits"),
    ({"low": [0, -2**63 - 1]}, ValueError, r"metadata\['low'\]: the integer -9223372036854775809 does not fit"),
    ({"mixed": [2**63, -1]}, ValueError, r"metadata\['mixed'\]: the integer 9223372036854775808 does not fit"),
    ({1: "x"}, TypeError, r"metadata\[1\]: a metadata key must be a str, not int"),
    ({"a": {("b",): 1}}, TypeError, r"metadata\['a'\]\[\('b',\)\]: a metadata key must be a str"),
    ({"k\0": 1}, ValueError, r"metadata\['k\\x00'\]: a metadata key must be text"),
    ({"mixed": [1, "a"]}, TypeError, r"metadata\['mixed'\]: no metadata value for list"),
    ({"handle": object()}, TypeError, r"metadata\['handle'\]: no metadata value for object"),
])
def test_metadata_that_would_not_read_back_as_given_is_refused_naming_its_entry(tmp_path, metadata, error, match):
    with pytest.raises(error, match=match):
        plexo.imwrite(tmp_path / "m.orvek", np.zeros(3), metadata=metadata)
    with pytest.raises(error, match=match):
        plexo.Image.from_array(np.zeros(3), metadata=metadata)
    assert os.listdir(tmp_path) == []


def test_metadata_round_trips_as_given(tmp_path):
    metadata = {"count": 3, "largest": 2**64 - 1, "smallest": -2**63, "bigs": [2**63, 0], "ratio": 0.5,
                "text": "h\u00e9llo", "texts": ["a", "b"], "floats": (1.5, 2.0), "ints": np.arange(3, dtype=np.uint16),
                "none": None, "no values": [], "nested": {"@value": 7, "deep": {"k": "v"}}, "u8": np.uint8(200)}
    plexo.imwrite(tmp_path / "m.orvek", np.zeros(3), metadata=metadata)
    expected = dict(metadata, floats=[1.5, 2.0], ints=[0, 1, 2], u8=200)
    back = plexo.open(tmp_path / "m.orvek").metadata
    assert back == expected
    assert type(back["largest"]) is int and type(back["u8"]) is int


# Metadata with entries a file holds and entries it cannot, as each writer meets it: imwrite
# refuses, napari's writer drops with a warning, `plexo convert` converts to what reads back.
_MIXED_METADATA = {"count": 3, "flag": True, "one": [5], "handle": {"mixed": [1, "a"]}, "empty": {}}


@pytest.mark.parametrize("unstorable, expected, dropped", [
    ("drop", {"count": 3}, "flag, one, handle, empty"),
    ("convert", {"count": 3, "flag": 1, "one": 5, "handle": {"mixed": '[1, "a"]'}, "empty": None}, None),
])
def test_metadata_a_file_cannot_hold_is_handled_by_one_policy(tmp_path, unstorable, expected, dropped):
    from plexo._description import storable_metadata

    if dropped:
        with pytest.warns(UserWarning, match=dropped):
            stored = storable_metadata(_MIXED_METADATA, unstorable)
    else:
        stored = storable_metadata(_MIXED_METADATA, unstorable)
    assert stored == expected
    plexo.imwrite(tmp_path / "m.orvek", np.zeros(3), metadata=stored)
    with plexo.open(tmp_path / "m.orvek") as image:
        assert image.metadata == expected
    with pytest.raises(TypeError, match=r"metadata\['flag'\]: bool"):
        storable_metadata(_MIXED_METADATA, "refuse")
    with pytest.raises(ValueError, match="unstorable must be"):
        storable_metadata(_MIXED_METADATA, "ignore")


def test_bool_pixels_read_back_as_bool(tmp_path):
    array = np.arange(2 * 3 * 4).reshape(2, 3, 4) % 3 == 0
    path = tmp_path / "mask.orvek"
    plexo.imwrite(path, array, metadata={"label": "cells"})
    back = plexo.imread(path)
    assert back.dtype == np.bool_ and np.array_equal(back, array)
    with plexo.open(path) as image:
        assert image.dtype == np.bool_ and image.metadata == {"label": "cells"}
        assert type(image[1, 2, 3]) is np.bool_ and image[1, 2, 3] == array[1, 2, 3]
        for key in [(1,), (slice(None, None, 2), 1), (Ellipsis, slice(1, None, 2))]:
            got = image[key]
            assert got.dtype == np.bool_ and np.array_equal(got, array[key])
    x = plexo.to_dask(path)
    assert x.dtype == np.bool_ and np.array_equal(x.compute(scheduler="sync"), array)
    # The bytes on disk are 0 and 1, and only a bool image carries the mark.
    assert (tmp_path / "mask.bin").read_bytes() == array.astype(np.uint8).tobytes()
    plexo.imwrite(tmp_path / "bytes.orvek", array.astype(np.uint8))
    assert "plexo_dtype" not in (tmp_path / "bytes.orvek").read_text()
    assert plexo.imread(tmp_path / "bytes.orvek").dtype == np.uint8


def test_assigning_into_a_bool_image_converts_as_numpy_does():
    array = np.zeros(5, np.bool_)
    image = plexo.Image.from_array(array)
    assert image.dtype == np.bool_
    image[0] = 2
    image[1] = -1
    image[2:4] = [0.5, 0]
    expected = np.zeros(5, np.bool_)
    expected[0], expected[1], expected[2:4] = 2, -1, [0.5, 0]
    assert array.view(np.uint8).tolist() == expected.view(np.uint8).tolist() == [1, 1, 1, 0, 0]
    assert np.array_equal(image.read(), expected) and image.read().dtype == np.bool_


# ---------------------------------------------------------------------------------------
# Reprs


def test_reprs_show_shape_type_and_calibration(tmp_path):
    path = tmp_path / "cal.orvek"
    plexo.imwrite(path, np.zeros((2, 3, 4), np.uint16), spacing=(2.0, 0.5, 0.25), unit="<um>")
    with plexo.open(path) as image:
        text = repr(image)
        for part in [repr(str(path)), "shape=(2, 3, 4)", "dtype=uint16", "spacing=(2.0, 0.5, 0.25)", "unit='<um>'"]:
            assert part in text, text
        page = image._repr_html_()
        assert page.startswith("<table") and "(2.0, 0.5, 0.25)" in page and str(path) in page
        assert "&lt;um&gt;" in page and "<um>" not in page  # every text escaped
    assert repr(image).endswith("dtype=uint16 (closed)>")
    assert "closed" in image._repr_html_()
    memory = repr(plexo.Image.from_array(np.zeros((2, 3)), spacing=(1.5, 1.0)))
    assert memory == "<plexo.Image in memory shape=(2, 3) dtype=float64 spacing=(1.5, 1.0)>"


def test_reprs_of_multi_images_show_their_first_frame(multi):
    path, _ = multi
    with plexo.open(path) as images:
        assert repr(images) == f"<plexo.MultiImage {str(path)!r} 3 frames, frame 0: shape=(2, 3) dtype=uint8 " \
                               "spacing=(1.0, 1.0)>"
        assert "frame 0 shape" in images._repr_html_() and "(2, 3)" in images._repr_html_()
    assert repr(images) == f"<plexo.MultiImage {str(path)!r} closed>"


def test_reprs_show_a_url_without_its_query():
    url = "https://data.example/x.orvek?X-Amz-Signature=secret"
    image = plexo.Image(vexa.image_from_numpy(np.zeros(3, np.uint8)), path=url)
    for text in (repr(image), image._repr_html_()):
        assert "https://data.example/x.orvek" in text and "secret" not in text


def test_single_elements_read_on_many_threads_are_each_their_own(tmp_path):
    # An image makes the numpy scalars of single elements through one scratch element:
    # reads on other threads must never show through.
    array = (np.arange(4 * 32 * 32, dtype=np.int64) * 7919 - 10 ** 12).reshape(4, 32, 32)
    plexo.imwrite(tmp_path / "threads.orvek", array)
    with plexo.open(tmp_path / "threads.orvek") as image:
        def read(seed):
            keys = np.random.default_rng(seed).integers(0, (4, 32, 32), (3000, 3)).tolist()
            return [(tuple(key), image[tuple(key)]) for key in keys]

        switch = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                results = [pair for part in pool.map(read, range(8)) for pair in part]
        finally:
            sys.setswitchinterval(switch)
    wrong = [(key, value) for key, value in results if type(value) is not np.int64 or value != array[key]]
    assert not wrong, wrong[:5]
