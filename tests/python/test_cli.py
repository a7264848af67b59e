"""The `plexo` command line: info, verify, sidecar and convert, run as a user runs them."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import plexo
import vexa
from plexo.cli import main

pytestmark = pytest.mark.usefixtures("orvek")


def run_cli(*args):
    """Runs `python -m plexo ARGS` in a child (on the same packages as this suite); returns the
    CompletedProcess."""
    env = dict(os.environ)
    stage = os.environ.get("PLEXO_PYTHON_PATH")
    if stage:
        env["PYTHONPATH"] = stage + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "plexo", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)


@pytest.fixture
def volume(tmp_path):
    """A calibrated 3-D uint16 image with metadata, and its pixels."""
    pixels = np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4)
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=(3.0, 2.0, 0.5), origin=(10.0, 20.0, 30.0), unit="mm",
                  metadata={"patient": {"id": 7}, "note": "été"})
    return path, pixels


@pytest.fixture
def multi(tmp_path):
    """A multi-image of two frames of different shape and type."""
    frames = [np.arange(12, dtype=np.uint8).reshape(3, 4), np.linspace(0, 1, 8, dtype=np.float32).reshape(2, 2, 2)]
    views = [plexo.Image.from_array(f).view for f in frames]
    path = tmp_path / "two.orvek"
    plexo.write_view(vexa.multi_image_from_images(views), str(path))
    return path, frames


# -- info -------------------------------------------------------------------------------------


def test_info_json_describes_an_image(volume):
    path, pixels = volume
    done = run_cli("info", "--json", path)
    assert done.returncode == 0, done.stderr
    entry = json.loads(done.stdout)
    assert entry["shape"] == [2, 3, 4] and entry["file_shape"] == [4, 3, 2]
    assert entry["dtype"] == "uint16" and entry["nbytes"] == pixels.nbytes
    calibration = entry["calibration"]
    assert calibration["spacing"] == [0.5, 2.0, 3.0] and calibration["origin"] == [30.0, 20.0, 10.0]
    assert calibration["unit"] == "mm"
    assert entry["metadata"] == {"patient": {"id": 7}, "note": "été"}
    [data] = entry["data_files"]
    assert data["name"] == "scan.bin" and data["size"] == data["needed"] == pixels.nbytes and data["matches"]


def test_info_text_names_shape_type_calibration_and_data_file(volume):
    path, _ = volume
    done = run_cli("info", path)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    for expected in ("(2, 3, 4) (numpy order)", "(4, 3, 2) (file order)", "UINT16",
                     "spacing: (3, 2, 0.5) (numpy order)", "origin: (10, 20, 30) (numpy order)",
                     "unit: 'mm'", "patient:", "id: 7", "scan.bin: 48 bytes, header needs 48: matches"):
        assert expected in text
    assert "image info" not in text  # nothing but the values of an image without any


def test_info_goes_frame_by_frame(multi):
    path, frames = multi
    entry = json.loads(run_cli("info", "--json", path).stdout)
    assert entry["view_type"] == "MultiImageView"
    assert [f["shape"] for f in entry["frames"]] == [list(f.shape) for f in frames]
    assert [f["dtype"] for f in entry["frames"]] == ["uint8", "float32"]
    assert [f["data_files"][0]["name"] for f in entry["frames"]] == ["two_frame0.bin", "two_frame1.bin"]
    text = run_cli("info", path).stdout
    assert "frames: 2" in text and "frame 1:" in text


def test_info_rgb_counts_components(tmp_path):
    path = tmp_path / "rgb.orvek"
    plexo.imwrite(path, np.zeros((2, 3, 3), np.uint8), rgb=True)
    entry = json.loads(run_cli("info", "--json", path).stdout)
    assert entry["shape"] == [2, 3, 3] and entry["file_shape"] == [3, 2] and entry["components"] == 3
    assert entry["data_files"][0]["needed"] == 18


@pytest.mark.parametrize("cut, verdict", [(1, "too short"), (None, "missing"), (-4, "longer than needed")])
def test_info_reports_a_data_file_that_does_not_fit(volume, cut, verdict):
    path, pixels = volume
    data = path.with_suffix(".bin")
    if cut is None:
        data.unlink()
    else:
        data.write_bytes(data.read_bytes()[:-cut] if cut > 0 else data.read_bytes() + bytes(-cut))
    done = run_cli("info", path)
    assert done.returncode == 0
    assert verdict in done.stdout
    assert json.loads(run_cli("info", "--json", path).stdout)["data_files"][0]["matches"] is False


def test_info_several_files_and_a_bad_one(volume, tmp_path):
    path, _ = volume
    bad = tmp_path / "bad.orvek"
    bad.write_text("{not json")
    done = run_cli("info", "--json", path, bad)
    assert done.returncode == 1
    assert [e["path"] for e in json.loads(done.stdout)] == [str(path)]
    [line] = done.stderr.splitlines()
    assert "bad.orvek" in line and "not JSON" in line


@pytest.mark.parametrize("make, message", [
    (os.mkfifo, "it is not a regular file (a FIFO)"),
    (lambda header: header.symlink_to("/dev/zero"), "it is not a regular file (a character device)"),
    (lambda header: header.write_text(" " * 100 + "{}"), "the header has 102 bytes, more than the 64"),
])
def test_info_reads_a_header_as_the_reader_does(tmp_path, monkeypatch, make, message):
    # A FIFO would block an open, /dev/zero fill memory: both are refused at once, as is a
    # header past PLEXO_MAX_HEADER_BYTES.
    monkeypatch.setenv("PLEXO_MAX_HEADER_BYTES", "64")
    header = tmp_path / "odd.orvek"
    make(header)
    done = run_cli("info", header)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "odd.orvek" in line and message in line


@pytest.mark.parametrize("named", ["absolute", "climbing", "link"])
def test_info_looks_for_data_files_only_beneath_the_header_s_folder(volume, tmp_path, named):
    path, pixels = volume
    outside = tmp_path.parent / f"{tmp_path.name}-outside.bin"
    outside.write_bytes(pixels.tobytes())  # the bytes the header needs: its size would match
    if named == "link":
        path.with_suffix(".bin").unlink()
        path.with_suffix(".bin").symlink_to(outside)
    else:
        name = str(outside) if named == "absolute" else f"../{outside.name}"
        path.write_text(path.read_text().replace('"data": "scan.bin"', json.dumps({"data": name})[1:-1]))
    done = run_cli("info", "--json", path)
    assert done.returncode == 0, done.stderr
    [data] = json.loads(done.stdout)["data_files"]
    assert data["size"] is None and data["matches"] is False
    if named == "absolute":  # a name beneath the folder, as the reader takes it: missing there
        assert data["error"] is None and data["path"].startswith(f"{tmp_path}/")
    else:
        assert "outside" in data["error"]


# -- verify -----------------------------------------------------------------------------------


def test_verify_accepts_whole_files_and_prints_digests(volume, multi):
    import hashlib
    path, pixels = volume
    done = run_cli("verify", "--checksum", path, multi[0])
    assert done.returncode == 0, done.stderr
    frame_files = [multi[0].parent / f"two_frame{i}.bin" for i in range(2)]
    assert done.stdout.splitlines() == [
        f"{hashlib.sha256(pixels.tobytes()).hexdigest()}  {path.with_suffix('.bin')}", f"{path}: OK",
        *(f"{hashlib.sha256(f.read_bytes()).hexdigest()}  {f}" for f in frame_files), f"{multi[0]}: OK"]


def _truncate(path):
    data = path.with_suffix(".bin")
    data.write_bytes(data.read_bytes()[:-1])
    return "has 47 bytes, the header needs 48"


def _remove(path):
    path.with_suffix(".bin").unlink()
    return "scan.bin is missing"


def _link_outside(path):
    outside = path.parent.parent / f"{path.parent.name}-outside.bin"
    data = path.with_suffix(".bin")
    data.rename(outside)
    data.symlink_to(outside)
    return "leads out of the header's folder"


def _name_outside(path):
    name = f"{path.parent.name}-named.bin"
    path.with_suffix(".bin").rename(path.parent.parent / name)
    path.write_text(path.read_text().replace('"data": "scan.bin"', f'"data": "../{name}"'))
    return "lies outside the header's folder"


def _not_regular(path):
    data = path.with_suffix(".bin")
    data.unlink()
    data.mkdir()
    return "is not a regular file"


def _header_garbage(path):
    path.write_text('{"view_type": "ImageView", "shape": [4]}')
    return "has no dtype"


def _header_unreadable(path):
    header = json.loads(path.read_text())
    header["properties"]["calibration"]["spacing"] = "wide"
    path.write_text(json.dumps(header))
    return "the reader refuses it: [json.exception.type_error"


@pytest.mark.parametrize("damage", [_truncate, _remove, _link_outside, _name_outside, _not_regular, _header_garbage,
                                    _header_unreadable])
def test_verify_reports_each_damage_in_one_line(volume, damage):
    path, _ = volume
    expected = damage(path)
    done = run_cli("verify", "--checksum", path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert str(path) in line and expected in line
    assert "Traceback" not in done.stderr


def test_verify_accepts_a_symlink_inside_the_folder(volume):
    path, _ = volume
    data = path.with_suffix(".bin")
    data.rename(path.parent / "real.bin")
    data.symlink_to("real.bin")
    assert run_cli("verify", path).returncode == 0


def test_verify_a_longer_data_file_is_whole(volume):
    path, _ = volume
    with open(path.with_suffix(".bin"), "ab") as file:
        file.write(b"\0" * 8)
    assert main(["verify", str(path)]) == 0


def test_verify_checks_every_frame(multi):
    path, _ = multi
    (path.parent / "two_frame1.bin").unlink()
    done = run_cli("verify", path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "(frame 1)" in line and "two_frame1.bin is missing" in line


# -- sidecar ----------------------------------------------------------------------------------

_TYPES = ["uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float32", "float64"]
_SIDECAR_CASES = ([(dtype, (3, 4, 5), False) for dtype in _TYPES]
                  + [("uint16", (4, 5), False), ("float32", (2, 3, 4, 5), False), ("uint8", (3, 4, 3), True),
                     ("uint16", (2, 3, 4, 3), True)])


def _pixels(dtype, shape):
    values = np.random.default_rng(len(shape)).integers(0, 120, size=shape)
    return (values - 60 if np.dtype(dtype).kind == "i" else values).astype(dtype)


def _calibrated(tmp_path, dtype, shape, rgb, directions=None):
    pixels = _pixels(dtype, shape)
    spatial = len(shape) - (1 if rgb else 0)
    spacing = tuple(0.5 + i for i in range(spatial))
    origin = tuple(10.0 * (i + 1) for i in range(spatial))
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=spacing, origin=origin, unit="mm", rgb=rgb, directions=directions)
    return path, pixels, spacing, origin


@pytest.mark.parametrize("dtype, shape, rgb", _SIDECAR_CASES)
def test_sidecar_opens_in_simpleitk_and_pynrrd(tmp_path, dtype, shape, rgb):
    import nrrd
    import SimpleITK as sitk

    path, pixels, spacing, origin = _calibrated(tmp_path, dtype, shape, rgb)
    assert main(["sidecar", str(path)]) == 0
    assert main(["sidecar", "--nhdr", str(path)]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.bin", "scan.mhd", "scan.nhdr", "scan.orvek"]

    image = sitk.ReadImage(str(tmp_path / "scan.mhd"))
    np.testing.assert_array_equal(sitk.GetArrayFromImage(image), pixels)
    assert image.GetNumberOfComponentsPerPixel() == (shape[-1] if rgb else 1)
    assert image.GetSpacing() == pytest.approx(spacing[::-1])
    assert image.GetOrigin() == pytest.approx(origin[::-1])

    data, header = nrrd.read(str(tmp_path / "scan.nhdr"), index_order="C")
    np.testing.assert_array_equal(data, pixels)
    assert data.dtype == pixels.dtype
    vectors = header["space directions"]
    if rgb:
        assert np.isnan(vectors[0]).all() and header["kinds"][0] == "vector"
        vectors = vectors[1:]
    np.testing.assert_allclose(vectors, np.diag(spacing[::-1]))
    np.testing.assert_allclose(header["space origin"], origin[::-1])
    assert list(header["space units"]) == ["mm"] * len(spacing)


def test_sidecar_carries_the_directions(tmp_path):
    import nrrd
    import SimpleITK as sitk

    c, s = np.cos(0.3), np.sin(0.3)
    rotation = np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])  # numpy order, as imwrite takes it
    path, pixels, spacing, _ = _calibrated(tmp_path, "int16", (3, 4, 5), False, directions=rotation)
    assert main(["sidecar", str(path)]) == 0 and main(["sidecar", "--nhdr", str(path)]) == 0
    # Column j of SimpleITK's matrix is the direction of its axis j, the file's dimension j.
    expected = rotation[::-1, ::-1].T
    for name in ("scan.mhd", "scan.nhdr"):
        image = sitk.ReadImage(str(tmp_path / name))
        np.testing.assert_allclose(np.reshape(image.GetDirection(), (3, 3)), expected, atol=1e-12)
        np.testing.assert_array_equal(sitk.GetArrayFromImage(image), pixels)
    _, header = nrrd.read(str(tmp_path / "scan.nhdr"))
    np.testing.assert_allclose(header["space directions"], (expected * np.array(spacing[::-1])).T, atol=1e-12)


def test_sidecar_one_per_frame(multi):
    import SimpleITK as sitk

    path, frames = multi
    done = run_cli("sidecar", path)
    assert done.returncode == 0, done.stderr
    names = [str(path.parent / f"two_frame{i}.mhd") for i in range(2)]
    assert done.stdout.split() == names
    for name, pixels in zip(names, frames):
        np.testing.assert_array_equal(sitk.GetArrayFromImage(sitk.ReadImage(name)), pixels)


def test_sidecar_keeps_an_existing_header_without_overwrite(volume):
    path, _ = volume
    sidecar = path.with_suffix(".mhd")
    sidecar.write_text("mine")
    done = run_cli("sidecar", path)
    assert done.returncode == 2 and "--overwrite" in done.stderr
    assert sidecar.read_text() == "mine"
    assert run_cli("sidecar", "--overwrite", path).returncode == 0 and sidecar.read_text() != "mine"


@pytest.mark.parametrize("kind", ["--mhd", "--nhdr"])
@pytest.mark.parametrize("line_break", ["\n", "\r"])
def test_sidecar_refuses_a_data_name_with_a_line_break(volume, kind, line_break):
    # The name would end its line and start one of its own in the header.
    path, _ = volume
    name = f"scan{line_break}ElementSpacing = 9 9 9.bin"
    path.with_suffix(".bin").rename(path.parent / name)
    path.write_text(path.read_text().replace('"data": "scan.bin"', json.dumps({"data": name})[1:-1]))
    done = run_cli("sidecar", kind, path)
    assert done.returncode == 1 and "line break" in done.stderr
    assert sorted(p.name for p in path.parent.iterdir()) == sorted([name, "scan.orvek"])


# -- convert ----------------------------------------------------------------------------------


def _read_tiff(target):
    import tifffile
    with tifffile.TiffFile(target) as tif:
        pixels = tif.asarray()
        x = tif.pages[0].tags["XResolution"].value
        y = tif.pages[0].tags["YResolution"].value
        if tif.is_imagej:
            ij = tif.imagej_metadata
            return pixels, (ij["spacing"], y[1] / y[0], x[1] / x[0]), None, ij["unit"]
        described = tif.shaped_metadata[0]
        return pixels, tuple(described["spacing"]), tuple(described["origin"]), described["unit"]


def _read_hdf5(target):
    import h5py
    path, _, name = target.partition(":")
    with h5py.File(path, "r") as file:
        dataset = file[name]
        return dataset[...], tuple(dataset.attrs["spacing"]), tuple(dataset.attrs["origin"]), dataset.attrs["unit"]


def _read_zarr(target):
    import zarr
    array = zarr.open_array(target, mode="r")
    return array[...], tuple(array.attrs["spacing"]), tuple(array.attrs["origin"]), array.attrs["unit"]


def _read_npy(target):
    return np.load(target), None, None, None


def _read_simpleitk(target):
    import SimpleITK as sitk
    image = sitk.ReadImage(target)
    return sitk.GetArrayFromImage(image), image.GetSpacing()[::-1], image.GetOrigin()[::-1], None


def _read_pynrrd(target):
    import nrrd
    data, header = nrrd.read(target, index_order="C")
    return (data, tuple(np.linalg.norm(header["space directions"], axis=1))[::-1], tuple(header["space origin"])[::-1],
            header["space units"][0])


# (target name, dtype, extra arguments, oracle)
_CONVERT_CASES = [
    ("out.tif", "uint16", [], _read_tiff),          # ImageJ hyperstack
    ("out.tif", "int32", [], _read_tiff),           # plain TIFF with its description
    ("out.h5:/group/pixels", "float32", [], _read_hdf5),
    ("out.zarr", "int16", [], _read_zarr),
    ("out.zarr", "uint8", ["--zarr-format", "2"], _read_zarr),
    ("out.npy", "float64", [], _read_npy),
    ("out.mhd", "int64", [], _read_simpleitk),
    ("out.mha", "uint32", [], _read_simpleitk),
    ("out.nrrd", "int8", [], _read_pynrrd),
    ("out.nhdr", "uint64", [], _read_pynrrd),
]


@pytest.mark.parametrize("target, dtype, extra, oracle", _CONVERT_CASES)
def test_convert_there_and_back(tmp_path, target, dtype, extra, oracle):
    pixels = _pixels(dtype, (3, 4, 5))
    spacing, origin = (2.5, 0.5, 0.25), (1.0, 2.0, 3.0)
    source = tmp_path / "scan.orvek"
    plexo.imwrite(source, pixels, spacing=spacing, origin=origin, unit="mm", metadata={"scanner": {"id": 7}})
    target = str(tmp_path / target)
    done = run_cli("convert", source, target, *extra)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress bar off a terminal

    read, read_spacing, read_origin, read_unit = oracle(target)
    np.testing.assert_array_equal(read, pixels)
    assert read.dtype == pixels.dtype
    if read_spacing is not None:
        assert read_spacing == pytest.approx(spacing)
    if read_origin is not None:
        assert read_origin == pytest.approx(origin)
    if read_unit is not None:
        assert read_unit == "mm"

    back = tmp_path / "back.orvek"
    done = run_cli("convert", target, back)
    assert done.returncode == 0, done.stderr
    with plexo.open(back) as image:
        np.testing.assert_array_equal(image.read(), pixels)
        if read_spacing is not None:
            assert image.spacing == pytest.approx(spacing)
        if read_origin is not None:
            assert image.origin == pytest.approx(origin)
        if target.endswith((".tif", ".h5:/group/pixels", ".zarr")):
            assert image.metadata["scanner"] == {"id": 7}


@pytest.mark.parametrize("target", ["out.tif", "out.h5:/a", "out.zarr", "out.nhdr", "out.mhd"])
@pytest.mark.parametrize("dtype", ["uint16", "float64"])  # ImageJ hyperstack / plain TIFF
def test_convert_keeps_the_calibration_of_four_axes(tmp_path, target, dtype):
    pixels = _pixels(dtype, (2, 3, 4, 5))
    spacing, origin = (4.0, 3.0, 2.0, 1.0), (1.0, 2.0, 3.0, 4.0)
    plexo.imwrite(tmp_path / "four.orvek", pixels, spacing=spacing, origin=origin)
    assert main(["convert", str(tmp_path / "four.orvek"), str(tmp_path / target)]) == 0
    assert main(["convert", str(tmp_path / target), str(tmp_path / "back.orvek")]) == 0
    with plexo.open(tmp_path / "back.orvek") as image:
        np.testing.assert_array_equal(image.read(), pixels)
        assert image.spacing == spacing and image.origin == origin


@pytest.mark.parametrize("pixels, message", [(np.arange(10, dtype=np.float32), "needs at least two axes"),
                                             (np.zeros((0, 3, 4), np.uint8), "cannot hold an empty image")])
def test_convert_refuses_what_tiff_cannot_hold(tmp_path, pixels, message):
    plexo.imwrite(tmp_path / "in.orvek", pixels)
    done = run_cli("convert", tmp_path / "in.orvek", tmp_path / "out.tif")
    assert done.returncode == 2
    [line] = done.stderr.splitlines()
    assert line.startswith(f"plexo convert: {tmp_path / 'out.tif'}: ") and message in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bin", "in.orvek"]


def test_convert_reads_files_the_other_libraries_wrote(tmp_path):
    import h5py
    import nrrd
    import SimpleITK as sitk
    import tifffile
    import zarr

    pixels = _pixels("uint16", (2, 3, 4, 5))
    tifffile.imwrite(tmp_path / "stack.tif", pixels, imagej=True, resolution=(1 / 0.5, 1 / 0.25),
                     metadata={"spacing": 2.0, "unit": "um", "axes": "TZYX"})
    with h5py.File(tmp_path / "data.h5", "w") as file:
        file.create_dataset("a/b", data=pixels[0])
        file["a/b"].attrs["element_size_um"] = (2.0, 0.25, 0.5)
    zarr.save_array(str(tmp_path / "v2.zarr"), pixels[0], zarr_format=2)
    np.save(tmp_path / "plain.npy", pixels[1])
    image = sitk.GetImageFromArray(pixels[1])
    image.SetSpacing((0.5, 0.25, 2.0))
    image.SetOrigin((1.0, 2.0, 3.0))
    sitk.WriteImage(image, str(tmp_path / "packed.mha"), useCompression=True)
    nrrd.write(str(tmp_path / "zipped.nrrd"), pixels[1], {"space directions": np.diag([2.0, 0.25, 0.5]),
                                                           "space origin": [3.0, 2.0, 1.0], "space": "3D-right-handed"},
               index_order="C")
    cases = [("stack.tif", pixels, (1.0, 2.0, 0.25, 0.5)), ("data.h5:/a/b", pixels[0], (2.0, 0.25, 0.5)),
             ("v2.zarr", pixels[0], (1.0, 1.0, 1.0)), ("plain.npy", pixels[1], (1.0, 1.0, 1.0)),
             ("packed.mha", pixels[1], (2.0, 0.25, 0.5)), ("zipped.nrrd", pixels[1], (0.5, 0.25, 2.0))]
    for name, expected, spacing in cases:
        out = tmp_path / (name.split(".")[0] + "-converted.orvek")
        assert main(["convert", "--quiet", str(tmp_path / name), str(out)]) == 0, name
        with plexo.open(out) as converted:
            np.testing.assert_array_equal(converted.read(), expected, err_msg=name)
            assert converted.spacing == pytest.approx(spacing), name
    assert plexo.open(tmp_path / "packed-converted.orvek").origin == pytest.approx((3.0, 2.0, 1.0))


def _ome_tiff(path, pixels):
    import tifffile
    tifffile.imwrite(path, pixels, ome=True, metadata={"axes": "ZYX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.25,
                                                      "PhysicalSizeZ": 2.0, "PhysicalSizeXUnit": "µm"})
    return str(path)


def _ome_zarr(path, pixels):
    import zarr
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    group.create_array("0", data=pixels)
    group.create_array("1", data=pixels[:, ::2, ::2])
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "z", "type": "space", "unit": "micrometer"}, {"name": "y", "type": "space", "unit": "micrometer"},
                 {"name": "x", "type": "space", "unit": "micrometer"}],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [2.0, 0.25, 0.5]},
                                                                 {"type": "translation", "translation": [1.0, 2.0, 3.0]}]},
                     {"path": "1", "coordinateTransformations": [{"type": "scale", "scale": [2.0, 0.5, 1.0]}]}]}]
    return str(path)


@pytest.mark.parametrize("make, name, origin", [(_ome_tiff, "ome.ome.tif", (0.0, 0.0, 0.0)),
                                               (_ome_zarr, "image.zarr", (1.0, 2.0, 3.0))])
def test_convert_reads_ome_images_with_their_calibration(tmp_path, make, name, origin):
    pixels = _pixels("uint16", (3, 4, 6))
    source = make(tmp_path / name, pixels)
    out = tmp_path / "ome.orvek"
    assert main(["convert", "--quiet", source, str(out)]) == 0
    with plexo.open(out) as opened:
        # The OME-Zarr image has a second level: it comes in as a pyramid of both.
        assert isinstance(opened, plexo.Pyramid) == (make is _ome_zarr)
        converted = opened.level(0) if isinstance(opened, plexo.Pyramid) else opened
        if make is _ome_zarr:
            np.testing.assert_array_equal(opened.level(1).read(), pixels[:, ::2, ::2])
            assert opened.level(1).spacing == pytest.approx((2.0, 0.5, 1.0))
        np.testing.assert_array_equal(converted.read(), pixels)
        assert converted.spacing == pytest.approx((2.0, 0.25, 0.5))
        assert converted.origin == pytest.approx(origin)
        assert converted.unit == "µm"  # OME's µm and micrometer are plexo's µm
        assert converted.axes == ("Z", "Y", "X")


@pytest.mark.parametrize("name, header", [
    ("big.mhd", "NDims = 2\nDimSize = 5 4\nElementType = MET_SHORT\nBinaryDataByteOrderMSB = True\n"
                "ElementSpacing = 0.5 2\nElementDataFile = big.raw\n"),
    ("big.nhdr", "NRRD0004\ntype: short\ndimension: 2\nsizes: 5 4\nendian: big\nencoding: raw\n"
                 "spacings: 0.5 2\ndata file: big.raw\n"),
])
def test_convert_reads_big_endian_raw_data(tmp_path, name, header):
    pixels = _pixels("int16", (4, 5))
    (tmp_path / "big.raw").write_bytes(pixels.astype(">i2").tobytes())
    (tmp_path / name).write_text(header)
    assert main(["convert", str(tmp_path / name), str(tmp_path / "out.orvek")]) == 0
    with plexo.open(tmp_path / "out.orvek") as image:
        np.testing.assert_array_equal(image.read(), pixels)
        assert image.spacing == (2.0, 0.5)
    (tmp_path / "big.raw").write_bytes(pixels.astype(">i2").tobytes()[:-2])
    done = run_cli("convert", "--overwrite", tmp_path / name, tmp_path / "out.orvek")
    assert done.returncode == 1 and "the header needs 40" in done.stderr


def test_convert_keeps_foreign_attributes_as_metadata(tmp_path):
    import h5py

    with h5py.File(tmp_path / "in.h5", "w") as file:
        dataset = file.create_dataset("x", data=np.ones((3, 4), np.uint8))
        dataset.attrs.update({"mixed": [1, 2.5], "flag": True, "huge": np.uint64(2**63 + 5), "text": "ok",
                              "counts": np.array([1, 2, 3], np.int32)})
    done = run_cli("convert", tmp_path / "in.h5", tmp_path / "out.orvek")
    assert done.returncode == 0 and done.stderr == ""
    with plexo.open(tmp_path / "out.orvek") as image:
        assert image.metadata == {"mixed": [1.0, 2.5], "flag": 1, "huge": str(2**63 + 5), "text": "ok",
                                  "counts": [1, 2, 3]}


def test_convert_leaves_out_directions_orvek_cannot_hold(tmp_path):
    pixels = _pixels("int16", (3, 4, 5))
    (tmp_path / "in.raw").write_bytes(pixels.tobytes())
    (tmp_path / "in.mhd").write_text("NDims = 3\nDimSize = 5 4 3\nElementType = MET_SHORT\n"
                                     "TransformMatrix = -1 0 0 0 1 0 0 0 1\nElementSpacing = 1 1 2\n"
                                     "ElementDataFile = in.raw\n")
    done = run_cli("convert", tmp_path / "in.mhd", tmp_path / "out.orvek")
    assert done.returncode == 0
    assert "warning: directions left out" in done.stderr and "right-handed" in done.stderr
    with plexo.open(tmp_path / "out.orvek") as image:
        np.testing.assert_array_equal(image.read(), pixels)
        assert image.spacing == (2.0, 1.0, 1.0)


def test_convert_streams_across_slab_edges(tmp_path, monkeypatch):
    from plexo.cli import formats

    pixels = _pixels("int32", (7, 6, 5))
    source = tmp_path / "scan.orvek"
    plexo.imwrite(source, pixels)
    monkeypatch.setattr(formats, "SLAB_BYTES", 3 * 6 * 5 * 4)  # three planes a slab: 3 + 3 + 1
    for target in ("out.npy", "out.h5:/x", "out.zarr", "out.tif", "out.nhdr"):
        assert main(["convert", str(source), str(tmp_path / target)]) == 0
        back = tmp_path / f"{target.split('.')[1].split(':')[0]}.orvek"
        assert main(["convert", str(tmp_path / target), str(back)]) == 0
        np.testing.assert_array_equal(plexo.imread(back), pixels, err_msg=target)


@pytest.mark.parametrize("target", ["old.npy", "old.tif", "old.orvek", "old.nhdr", "old.h5:/a/b", "old.zarr"])
def test_a_failed_conversion_leaves_the_old_file(tmp_path, monkeypatch, target):
    from plexo.cli import formats

    old = _pixels("uint8", (2, 3, 4))
    plexo.imwrite(tmp_path / "old-source.orvek", old)
    assert main(["convert", str(tmp_path / "old-source.orvek"), str(tmp_path / target)]) == 0
    def snapshot():  # every file, within folders too (a Zarr store), but the new source
        return {str(p.relative_to(tmp_path)): p.read_bytes() for p in tmp_path.rglob("*")
                if p.is_file() and p.stem != "new"}

    before = snapshot()
    plexo.imwrite(tmp_path / "new.orvek", _pixels("uint8", (6, 3, 4)) + 1)
    monkeypatch.setattr(formats, "SLAB_BYTES", 2 * 3 * 4)
    reads = []
    read = formats.Source.__getitem__

    def failing(self, key):
        reads.append(key)
        if len(reads) == 2:
            raise OSError(5, "Input/output error", "new.bin")
        return read(self, key)

    monkeypatch.setattr(formats.Source, "__getitem__", failing)
    assert main(["convert", "--overwrite", str(tmp_path / "new.orvek"), str(tmp_path / target)]) == 1
    assert snapshot() == before


def test_convert_rgb_through_tiff(tmp_path):
    import tifffile

    pixels = _pixels("uint8", (4, 5, 3))
    source = tmp_path / "colour.orvek"
    plexo.imwrite(source, pixels, rgb=True)
    assert main(["convert", str(source), str(tmp_path / "colour.tif")]) == 0
    with tifffile.TiffFile(tmp_path / "colour.tif") as tif:
        assert tif.series[0].axes.endswith("S")
        np.testing.assert_array_equal(tif.asarray(), pixels)
    assert main(["convert", str(tmp_path / "colour.tif"), str(tmp_path / "back.orvek")]) == 0
    back = json.loads(run_cli("info", "--json", tmp_path / "back.orvek").stdout)
    assert back["components"] == 3 and back["file_shape"] == [5, 4]
    np.testing.assert_array_equal(plexo.imread(tmp_path / "back.orvek"), pixels)
    # Written slab by slab, the files are those imwrite makes of the same pixels (a TIFF names
    # its axes).
    (tmp_path / "direct").mkdir()
    plexo.imwrite(tmp_path / "direct" / "back.orvek", pixels, spacing=(1.0, 1.0), rgb=True, axes="YX")
    for name in ("back.orvek", "back.bin"):
        assert (tmp_path / name).read_bytes() == (tmp_path / "direct" / name).read_bytes()


def test_convert_a_frame_of_a_multi_image(multi, tmp_path):
    path, frames = multi
    done = run_cli("convert", path, tmp_path / "frame.npy")
    assert done.returncode == 2 and "--frame" in done.stderr
    assert main(["convert", "--frame", "1", str(path), str(tmp_path / "frame.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "frame.npy"), frames[1])
    done = run_cli("convert", "--frame", "5", path, tmp_path / "other.npy")
    assert done.returncode == 2 and "frame 5" in done.stderr


def test_convert_a_series_of_a_tiff_file(tmp_path):
    import tifffile

    first, second = _pixels("uint8", (4, 5)), _pixels("int16", (2, 3, 4))
    tifffile.imwrite(tmp_path / "two.tif", first)
    tifffile.imwrite(tmp_path / "two.tif", second, append=True, photometric="minisblack")
    assert main(["convert", "--frame", "1", str(tmp_path / "two.tif"), str(tmp_path / "second.orvek")]) == 0
    np.testing.assert_array_equal(plexo.imread(tmp_path / "second.orvek"), second)
    assert main(["convert", str(tmp_path / "two.tif"), str(tmp_path / "first.orvek")]) == 0
    np.testing.assert_array_equal(plexo.imread(tmp_path / "first.orvek"), first)
    done = run_cli("convert", "--frame", "2", tmp_path / "two.tif", tmp_path / "third.orvek")
    assert done.returncode == 2 and "no series 2 (the file has 2)" in done.stderr


def test_convert_replaces_only_with_overwrite(volume, tmp_path):
    path, pixels = volume
    target = tmp_path / "out.npy"
    np.save(target, np.zeros(3))
    done = run_cli("convert", path, target)
    assert done.returncode == 2 and "--overwrite" in done.stderr
    np.testing.assert_array_equal(np.load(target), np.zeros(3))
    assert run_cli("convert", "--overwrite", path, target).returncode == 0
    np.testing.assert_array_equal(np.load(target), pixels)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.npy", "scan.bin", "scan.orvek"]


@pytest.mark.parametrize("target, existing", [
    ("out.orvek", "out.bin"), ("out.mhd", "out.raw"), ("out.nhdr", "out.raw"), ("out.npy", "out.npy"),
])
def test_convert_refuses_to_replace_any_file_it_would_write(volume, tmp_path, target, existing):
    path, _ = volume
    (tmp_path / existing).write_bytes(b"mine")
    done = run_cli("convert", path, tmp_path / target)
    assert done.returncode == 2 and f"{tmp_path / existing}: exists (use --overwrite" in done.stderr
    assert (tmp_path / existing).read_bytes() == b"mine"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({existing, "scan.bin", "scan.orvek"})


@pytest.mark.parametrize("arguments, written", [
    (["convert", "{source}", "{dir}/out.npy"], ["out.npy"]),
    (["convert", "{source}", "{dir}/out.tif"], ["out.tif"]),
    (["convert", "{source}", "{dir}/out.mhd"], ["out.mhd", "out.raw"]),
    (["convert", "{source}", "{dir}/out.nrrd"], ["out.nrrd"]),
    (["sidecar", "--nhdr", "{source}"], ["scan.nhdr"]),
])
def test_replaced_files_keep_their_mode(volume, tmp_path, arguments, written):
    path, _ = volume
    arguments = [a.format(source=path, dir=tmp_path) for a in arguments]
    assert main(arguments) == 0
    for name in written:
        os.chmod(tmp_path / name, 0o600)
    assert main(arguments + ["--overwrite"]) == 0
    assert {name: os.stat(tmp_path / name).st_mode & 0o777 for name in written} == dict.fromkeys(written, 0o600)
    # Nothing staged is left beside them.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(written + ["scan.bin", "scan.orvek"])


def _mhd(data):
    return f"NDims = 2\nDimSize = 4 3\nElementType = MET_UCHAR\nElementDataFile = {data}\n"


def _nhdr(data):
    return f"NRRD0004\ntype: uchar\ndimension: 2\nsizes: 4 3\nencoding: raw\ndata file: {data}\n"


@pytest.mark.parametrize("header", [_mhd, _nhdr])
@pytest.mark.parametrize("named", ["absolute", "climbing", "link"])
def test_convert_reads_data_files_outside_the_header_s_folder_only_when_allowed(tmp_path, monkeypatch, header,
                                                                                named):
    pixels = np.arange(12, dtype=np.uint8).reshape(3, 4)
    folder = tmp_path / "in"
    folder.mkdir()
    outside = tmp_path / "outside.raw"
    outside.write_bytes(pixels.tobytes())
    name = {"absolute": str(outside), "climbing": "../outside.raw", "link": "linked.raw"}[named]
    if named == "link":
        (folder / "linked.raw").symlink_to(outside)
    source = folder / ("in.mhd" if header is _mhd else "in.nhdr")
    source.write_text(header(name))
    target = tmp_path / "out.npy"
    done = run_cli("convert", source, target)
    assert done.returncode == 1 and "outside" in done.stderr and "PLEXO_ALLOW_DATA_OUTSIDE_FOLDER" in done.stderr
    assert not target.exists()
    monkeypatch.setenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "1")
    done = run_cli("convert", source, target)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(target), pixels)


@pytest.mark.parametrize("name, header", [
    ("in.mhd", "NDims = 2\nDimSize = 4 3\nElementType = MET_UCHAR\nCompressedData = True\n"
               "ElementDataFile = ../outside.raw\n"),
    ("in.mhd", "NDims = 2\nDimSize = 4 3\nElementType = MET_UCHAR\nElementDataFile = LIST\n../outside.raw\n"),
    ("in.nhdr", "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 4 3\nencoding: gzip\ndata file: ../outside.raw\n"),
])
def test_convert_refuses_data_outside_the_folder_before_another_library_reads_it(tmp_path, name, header):
    folder = tmp_path / "in"
    folder.mkdir()
    (tmp_path / "outside.raw").write_bytes(bytes(12))
    (folder / name).write_text(header)
    done = run_cli("convert", folder / name, tmp_path / "out.npy")
    assert done.returncode == 1 and "../outside.raw lies outside the header's folder" in done.stderr


@pytest.mark.parametrize("slab", [10 * 48 * 2, 20 * 2])  # ten rows a block; a part of a row
@pytest.mark.parametrize("target", ["out.npy", "out.orvek", "out.h5:/x", "out.zarr", "out.nhdr", "out.tif"])
def test_convert_cuts_planes_larger_than_a_slab(tmp_path, monkeypatch, slab, target):
    # A small compressed file may claim planes of gigabytes: no read may hold more than a slab.
    import h5py
    from plexo.cli import formats

    pixels = _pixels("uint16", (2, 64, 48))
    with h5py.File(tmp_path / "in.h5", "w") as file:
        file.create_dataset("x", data=pixels, chunks=(1, 16, 16), compression="gzip")
    monkeypatch.setattr(formats, "SLAB_BYTES", slab)
    sizes = []
    read = formats.Source.__getitem__

    def measured(self, key):
        block = read(self, key)
        sizes.append(block.nbytes)
        return block

    monkeypatch.setattr(formats.Source, "__getitem__", measured)
    assert main(["convert", str(tmp_path / "in.h5"), str(tmp_path / target)]) == 0
    bound = 256 * 256 * 2 if target.endswith(".tif") else slab  # a TIFF page larger than a slab goes by tiles
    assert sizes and max(sizes) <= bound
    monkeypatch.setattr(formats.Source, "__getitem__", read)
    assert main(["convert", str(tmp_path / target), str(tmp_path / "back.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "back.npy"), pixels)


@pytest.mark.parametrize("arguments, status, message", [
    (["convert", "{dir}/scan.orvek", "{dir}/out.xyz"], 2, "unknown format"),
    (["convert", "{dir}/missing.tif", "{dir}/out.orvek"], 1, "missing.tif: no such file"),
    (["convert", "{dir}/broken.tif", "{dir}/out.orvek"], 1, "broken.tif: not a TIFF file"),
    (["convert", "{dir}/broken.npy", "{dir}/out.orvek"], 1, "broken.npy: not a NumPy file"),
    (["convert", "{dir}/scan.orvek", "{dir}/out.h5:/a", "--frame", "1"], 2, "a single image has no frame 1"),
    (["info", "{dir}/broken.tif"], 1, "broken.tif: the header is not JSON"),
    (["info", "{dir}/list.orvek"], 1, "list.orvek: the header is not a JSON object"),
    (["convert", "{dir}/scan.orvek"], 2, "the following arguments are required: OUT"),
    (["sidecar", "--mhd", "--nhdr", "{dir}/scan.orvek"], 2, "not allowed with argument"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_errors_are_one_line_with_the_status(volume, tmp_path, arguments, status, message):
    (tmp_path / "broken.tif").write_bytes(b"II*\0garbage")
    (tmp_path / "broken.npy").write_bytes(b"\x93NUMPY garbage")
    (tmp_path / "list.orvek").write_text("[1, 2]")
    done = run_cli(*(a.format(dir=tmp_path) for a in arguments))
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    if status == 1:
        assert len(done.stderr.splitlines()) == 1


@pytest.mark.parametrize("before", [True, False])
def test_debug_shows_the_traceback(tmp_path, before):
    (tmp_path / "broken.npy").write_bytes(b"garbage")
    arguments = ["convert", tmp_path / "broken.npy", tmp_path / "out.orvek"]
    done = run_cli(*(["--debug"] + arguments if before else arguments + ["--debug"]))
    assert done.returncode == 1 and "Traceback" in done.stderr


@pytest.mark.parametrize("command", [[], ["info"], ["verify"], ["sidecar"], ["convert"]])
def test_help_on_every_subcommand(command):
    done = run_cli(*command, "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: plexo")


def test_version_names_the_framework_version():
    done = run_cli("--version")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"plexo {plexo.__version__}"


# -- optional packages ------------------------------------------------------------------------


def _make_h5(tmp_path):
    import h5py
    with h5py.File(tmp_path / "in.h5", "w") as file:
        file["x"] = np.zeros((2, 3), np.uint8)
    return tmp_path / "in.h5"


def _make_zarr(tmp_path):
    import zarr
    zarr.save_array(str(tmp_path / "in.zarr"), np.zeros((2, 3), np.uint8))
    return tmp_path / "in.zarr"


def _make_packed_mha(tmp_path):
    import SimpleITK as sitk
    sitk.WriteImage(sitk.GetImageFromArray(np.zeros((2, 3), np.uint8)), str(tmp_path / "in.mha"), useCompression=True)
    return tmp_path / "in.mha"


def _make_nrrd(tmp_path):
    plexo.imwrite(tmp_path / "n.orvek", np.zeros((2, 3), np.uint8))
    assert main(["convert", str(tmp_path / "n.orvek"), str(tmp_path / "in.nrrd")]) == 0
    return tmp_path / "in.nrrd"


def _make_npy(tmp_path):
    np.save(tmp_path / "in.npy", np.zeros((2, 3), np.uint8))
    return tmp_path / "in.npy"


# (module hidden, package named, extra, the source made, the target)
_MISSING_CASES = [
    ("tqdm", "tqdm", "cli", _make_npy, "out.npy"),
    ("tifffile", "tifffile", "tiff", _make_npy, "out.tif"),
    ("tifffile", "tifffile", "tiff", _make_npy, "out.ome.tif"),
    ("h5py", "h5py", "hdf5", _make_npy, "out.h5:/x"),
    ("h5py", "h5py", "hdf5", _make_h5, "out.npy"),
    ("zarr", "zarr", "zarr", _make_npy, "out.zarr"),
    ("zarr", "zarr", "zarr", _make_zarr, "out.npy"),
    ("SimpleITK", "SimpleITK", "mhd", _make_packed_mha, "out.npy"),
    ("nrrd", "pynrrd", "nrrd", _make_nrrd, "out.npy"),
]


def _convert_without(module, source, target):
    """`plexo convert SOURCE TARGET` in a child where `module` cannot be imported, as on an
    installation without it."""
    code = (f"import sys; sys.modules[{module!r}] = None; from plexo.cli import main; "
            f"sys.exit(main(['convert', {str(source)!r}, {str(target)!r}]))")
    env = dict(os.environ)
    if os.environ.get("PLEXO_PYTHON_PATH"):
        env["PYTHONPATH"] = os.environ["PLEXO_PYTHON_PATH"] + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)


@pytest.mark.parametrize("target", ["out.orvek", "out.npy", "out.nhdr"])
def test_conversions_need_no_dask(tmp_path, target):
    source = _make_npy(tmp_path)
    done = _convert_without("dask", source, tmp_path / target)
    assert done.returncode == 0, done.stderr
    if target.endswith(".orvek"):
        np.testing.assert_array_equal(plexo.imread(tmp_path / target), np.load(source))


@pytest.mark.parametrize("module, package, extra, make, target", _MISSING_CASES)
def test_a_missing_optional_package_names_the_pip_command(tmp_path, module, package, extra, make, target):
    # As on an installation with numpy only: the import of the module fails.
    done = _convert_without(module, make(tmp_path), tmp_path / target)
    assert done.returncode == 1, done.stderr
    [line] = done.stderr.splitlines()
    assert f"the Python package {package} is not installed" in line
    assert line.endswith(f"pip install 'plexo[{extra}]'")
    assert not (tmp_path / target.split(":")[0]).exists()


# -- units and axes of microscopy -------------------------------------------------------------


def _imagej_unit_of(target):
    import tifffile
    with tifffile.TiffFile(target) as tif:
        assert tif.is_imagej
        return tif.imagej_metadata["unit"]


def _ome_unit_of(target):
    import tifffile
    with tifffile.TiffFile(target) as tif:
        pixels = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
        assert pixels["PhysicalSizeXUnit"] == pixels["PhysicalSizeYUnit"] == pixels["PhysicalSizeZUnit"]
        return pixels["PhysicalSizeXUnit"]


def _nrrd_unit_of(target):
    import nrrd
    return nrrd.read_header(target)["space units"][0]


def _ome_zarr_unit_of(target):
    import zarr
    [multiscale] = zarr.open_group(target, mode="r").attrs["ome"]["multiscales"]
    return multiscale["axes"][-1]["unit"]


@pytest.mark.parametrize("unit, target, oracle, written", [
    ("µm", "out.tif", _imagej_unit_of, "micron"),           # as ImageJ writes it, shown as µm
    ("Å", "out.tif", _imagej_unit_of, "\\u00C5"),           # ImageJ's escape of what is not ASCII
    ("mm", "out.tif", _imagej_unit_of, "mm"),
    ("µm", "out.ome.tif", _ome_unit_of, "µm"),
    ("nm", "out.ome.tif", _ome_unit_of, "nm"),
    ("µm", "out.nhdr", _nrrd_unit_of, "um"),                # NRRD headers are ASCII
    ("µm", "out.ome.zarr", _ome_zarr_unit_of, "micrometer"),
])
def test_units_are_written_as_the_format_names_them_and_read_back(tmp_path, unit, target, oracle, written):
    pixels = _pixels("uint16", (3, 4, 5))
    plexo.imwrite(tmp_path / "in.orvek", pixels, spacing=(2.0, 0.5, 0.25), unit=unit)
    assert main(["convert", str(tmp_path / "in.orvek"), str(tmp_path / target)]) == 0
    assert oracle(str(tmp_path / target)) == written
    assert main(["convert", str(tmp_path / target), str(tmp_path / "back.orvek")]) == 0
    with plexo.open(tmp_path / "back.orvek") as image:
        assert image.unit == unit and image.spacing == pytest.approx((2.0, 0.5, 0.25))


@pytest.mark.parametrize("written, unit", [("micron", "µm"), ("\\u00B5m", "µm"), ("um", "um"), ("pixel", "")])
def test_imagej_units_read_as_plexo_names_them(tmp_path, written, unit):
    import tifffile
    tifffile.imwrite(tmp_path / "in.tif", _pixels("uint8", (3, 4)), imagej=True, metadata={"unit": written})
    assert main(["convert", str(tmp_path / "in.tif"), str(tmp_path / "out.orvek")]) == 0
    assert plexo.open(tmp_path / "out.orvek").unit == unit


@pytest.fixture
def hyperstack(tmp_path):
    """An ImageJ TZCYX hyperstack as Fiji writes one, and its pixels."""
    import tifffile
    pixels = _pixels("uint16", (2, 3, 2, 4, 5))
    path = tmp_path / "stack.tif"
    tifffile.imwrite(path, pixels, imagej=True, resolution=(1 / 0.5, 1 / 0.25),
                     metadata={"axes": "TZCYX", "spacing": 2.0, "finterval": 3.0, "unit": "micron"})
    return path, pixels


def test_an_imagej_hyperstack_keeps_its_axes_through_orvek(hyperstack, tmp_path):
    import tifffile
    path, pixels = hyperstack
    assert main(["convert", str(path), str(tmp_path / "stack.orvek")]) == 0
    with plexo.open(tmp_path / "stack.orvek") as image:
        assert image.axes == tuple("TZCYX") and image.unit == "µm"
        assert image.spacing == pytest.approx((3.0, 2.0, 1.0, 0.25, 0.5))
    text = run_cli("info", tmp_path / "stack.orvek").stdout
    assert "axes: T, Z, C, Y, X (numpy order)" in text and "spacing: (3, 2, 1, 0.25, 0.5) (numpy order)" in text
    assert main(["convert", str(tmp_path / "stack.orvek"), str(tmp_path / "back.tif")]) == 0
    with tifffile.TiffFile(tmp_path / "back.tif") as tif:
        series = tif.series[0]
        assert tif.is_imagej and series.axes == "TZCYX" and series.shape == pixels.shape
        ij = tif.imagej_metadata
        assert (ij["channels"], ij["slices"], ij["frames"]) == (2, 3, 2)
        assert (ij["spacing"], ij["finterval"], ij["unit"]) == (2.0, 3.0, "micron")
        np.testing.assert_array_equal(tif.asarray(), pixels)


@pytest.mark.parametrize("target", ["out.ome.tif", "out.ome.tiff"])
def test_convert_writes_ome_tiff(hyperstack, tmp_path, target):
    import tifffile
    path, pixels = hyperstack
    assert main(["convert", str(path), str(tmp_path / "stack.orvek")]) == 0
    assert main(["convert", str(tmp_path / "stack.orvek"), str(tmp_path / target)]) == 0
    with tifffile.TiffFile(tmp_path / target) as tif:
        assert tif.is_ome and not tif.is_imagej
        assert tif.series[0].axes == "TZCYX"
        np.testing.assert_array_equal(tif.series[0].asarray(), pixels)
        image = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
    assert (image["SizeT"], image["SizeZ"], image["SizeC"], image["SizeY"], image["SizeX"]) == (2, 3, 2, 4, 5)
    assert (image["PhysicalSizeX"], image["PhysicalSizeY"], image["PhysicalSizeZ"]) == (0.5, 0.25, 2.0)
    assert image["PhysicalSizeXUnit"] == "µm" and image["TimeIncrement"] == 3.0


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_convert_writes_ome_zarr(hyperstack, tmp_path, zarr_format):
    import zarr
    path, pixels = hyperstack
    target = str(tmp_path / "out.ome.zarr")
    assert main(["convert", str(path), target, "--zarr-format", str(zarr_format)]) == 0
    group = zarr.open_group(target, mode="r")
    if zarr_format == 3:  # OME-Zarr 0.5 keeps its metadata under "ome"
        assert group.attrs["ome"]["version"] == "0.5"
        [multiscale] = group.attrs["ome"]["multiscales"]
    else:
        [multiscale] = group.attrs["multiscales"]
        assert multiscale["version"] == "0.4"
    # OME-Zarr orders the axes t, c, z, y, x: ImageJ's TZCYX becomes TCZYX.
    assert [(a["name"], a["type"], a.get("unit")) for a in multiscale["axes"]] == [
        ("t", "time", None), ("c", "channel", None), ("z", "space", "micrometer"), ("y", "space", "micrometer"),
        ("x", "space", "micrometer")]
    [dataset] = multiscale["datasets"]
    assert dataset["path"] == "0"
    assert dataset["coordinateTransformations"][0] == {"type": "scale", "scale": [3.0, 1.0, 2.0, 0.25, 0.5]}
    np.testing.assert_array_equal(group["0"][...], pixels.transpose(0, 2, 1, 3, 4))
    assert main(["convert", target, str(tmp_path / "back.orvek")]) == 0
    with plexo.open(tmp_path / "back.orvek") as image:
        assert image.axes == tuple("TCZYX") and image.unit == "µm"
        assert image.spacing == pytest.approx((3.0, 1.0, 2.0, 0.25, 0.5))
        np.testing.assert_array_equal(image.read(), pixels.transpose(0, 2, 1, 3, 4))


@pytest.mark.parametrize("target", ["out.zarr", "out.ome.zarr", "out.zarr:/inner/array"])
def test_convert_writes_the_zarr_chunks_asked_for(tmp_path, target):
    import zarr
    pixels = _pixels("uint8", (3, 8, 10))
    plexo.imwrite(tmp_path / "in.orvek", pixels)
    done = run_cli("convert", tmp_path / "in.orvek", tmp_path / target, "--chunks", "2,4,5")
    assert done.returncode == 0, done.stderr
    path, _, inner = target.partition(":")
    array = zarr.open_group(str(tmp_path / path), mode="r")["0"] if ".ome." in target else zarr.open_array(
        str(tmp_path / path), path=inner, mode="r")
    assert array.chunks == (2, 4, 5)
    np.testing.assert_array_equal(array[...], pixels)


@pytest.mark.parametrize("arguments, message", [
    (["{dir}/out.zarr", "--chunks", "2,4"], "--chunks gives 2 sizes, the image has 3 axes"),
    (["{dir}/out.zarr", "--chunks", "2,0,5"], "is not a list of positive sizes"),
    (["{dir}/out.zarr", "--chunks", "a,b"], "is not a list of positive sizes"),
    (["{dir}/out.h5:/x", "--chunks", "1,8,10"], "--chunks applies to Zarr stores (.zarr) only"),
])
def test_convert_refuses_chunks_it_cannot_use(tmp_path, arguments, message):
    plexo.imwrite(tmp_path / "in.orvek", _pixels("uint8", (3, 8, 10)))
    done = run_cli("convert", tmp_path / "in.orvek", *(a.format(dir=tmp_path) for a in arguments))
    assert done.returncode == 2 and message in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bin", "in.orvek"]


def test_info_gives_the_calibration_in_numpy_order(tmp_path):
    c, s = np.cos(0.3), np.sin(0.3)
    rotation = np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])
    path = tmp_path / "four.orvek"
    plexo.imwrite(path, _pixels("uint16", (2, 3, 4, 5)), spacing=(4.0, 3.0, 2.0, 1.0), origin=(1.0, 2.0, 3.0, 4.0),
                  directions=rotation, axes="TZYX")
    entry = json.loads(run_cli("info", "--json", path).stdout)
    with plexo.open(path) as image:
        assert entry["spacing"] == list(image.spacing) and entry["origin"] == list(image.origin)
        np.testing.assert_allclose(entry["directions"], image.directions)
    assert entry["axes"] == ["T", "Z", "Y", "X"]
    text = run_cli("info", path).stdout
    assert "spacing: (4, 3, 2, 1) (numpy order)" in text and "origin: (1, 2, 3, 4) (numpy order)" in text


@pytest.mark.parametrize("rgb, shown", [(False, None), (True, "image info: bit_depth 8, interpretation 4")])
def test_info_shows_the_image_information_only_when_it_says_something(tmp_path, rgb, shown):
    path = tmp_path / "in.orvek"
    plexo.imwrite(path, np.zeros((2, 3, 3), np.uint8), rgb=rgb)
    lines = [line.strip() for line in run_cli("info", path).stdout.splitlines()]
    assert [line for line in lines if line.startswith("image info")] == ([shown] if shown else [])


# -- conversions keep what the target can hold, or refuse -------------------------------------


def _tiff_pixels(target):
    import tifffile
    return tifffile.imread(target)


def _h5_pixels(target):
    import h5py
    path, _, name = target.partition(":")
    with h5py.File(path, "r") as file:
        return file[name][...]


def _zarr_pixels(target):
    import zarr
    return zarr.open_array(target, mode="r")[...]


def _ome_zarr_pixels(target):
    import zarr
    return zarr.open_group(target, mode="r")["0"][...]


def _sitk_pixels(target):
    import SimpleITK as sitk
    return sitk.GetArrayFromImage(sitk.ReadImage(target))


def _nrrd_pixels(target):
    import nrrd
    return nrrd.read(target, index_order="C")[0]


# (target, oracle for the pixels, holds the unit, holds the axis names)
_TARGETS = [
    ("out.tif", _tiff_pixels, True, True), ("out.ome.tif", _tiff_pixels, True, True),
    ("out.h5:/x", _h5_pixels, True, True), ("out.zarr", _zarr_pixels, True, True),
    ("out.ome.zarr", _ome_zarr_pixels, True, True), ("out.mhd", _sitk_pixels, False, False),
    ("out.mha", _sitk_pixels, False, False), ("out.nrrd", _nrrd_pixels, True, True),
    ("out.nhdr", _nrrd_pixels, True, True), ("out.npy", np.load, None, None),
]
_C, _S = np.cos(0.3), np.sin(0.3)
# (dtype, shape, unit, directions, axes): axes of one element, first and last; four axes with
# directions; a channel axis of one.
_AWKWARD = [
    ("uint8", (1, 2, 3), "µm", None, None),
    ("uint8", (2, 3, 4, 1), "µm", None, None),
    ("uint16", (2, 3, 4, 5), "mm", [[1.0, 0.0, 0.0], [0.0, _C, -_S], [0.0, _S, _C]], "TZYX"),
    ("float32", (2, 1, 3, 4), "µm", None, "TCYX"),
]


@pytest.mark.parametrize("target, oracle, holds_unit, holds_axes", _TARGETS)
@pytest.mark.parametrize("dtype, shape, unit, directions, axes", _AWKWARD)
def test_conversions_keep_what_the_target_can_hold(tmp_path, capsys, target, oracle, holds_unit, holds_axes, dtype,
                                                   shape, unit, directions, axes):
    pixels = _pixels(dtype, shape)
    spacing = tuple(0.5 + i for i in range(len(shape)))
    origin = tuple(10.0 * i for i in range(len(shape)))
    plexo.imwrite(tmp_path / "in.orvek", pixels, spacing=spacing, origin=origin, unit=unit, directions=directions,
                  axes=axes)
    written = str(tmp_path / target)
    assert main(["convert", str(tmp_path / "in.orvek"), written]) == 0
    # Another reader finds the same pixels (up to the axes of one element some of them drop).
    np.testing.assert_array_equal(np.squeeze(oracle(written)), np.squeeze(pixels))
    assert main(["convert", written, str(tmp_path / "back.orvek")]) == 0
    assert capsys.readouterr().err == ""  # nothing left out with a warning
    with plexo.open(tmp_path / "back.orvek") as image:
        assert image.shape == pixels.shape and image.dtype == pixels.dtype
        np.testing.assert_array_equal(image.read(), pixels)
        if holds_unit is None:  # NumPy files hold the pixels only
            return
        assert image.spacing == pytest.approx(spacing) and image.origin == pytest.approx(origin)
        if directions is not None:
            np.testing.assert_allclose(image.directions, directions, atol=1e-12)
        assert image.unit == (unit if holds_unit else "")
        if holds_axes and axes:
            assert image.axes == tuple(axes)


@pytest.mark.parametrize("target, make, message", [
    ("out.ome.zarr", lambda path: plexo.imwrite(path, np.zeros((2, 3, 3), np.uint8), rgb=True),
     "OME-Zarr holds no RGB pixels"),
    ("out.ome.tif", lambda path: plexo.imwrite(path, np.zeros((2, 3, 4), np.uint8), axes=["time", "y", "x"]),
     "OME-TIFF names its axes T, C, Z, Y and X (Y and X last), not ['time', 'y', 'x']"),
    ("out.ome.zarr", lambda path: plexo.imwrite(path, np.zeros((2, 3, 4), np.uint8), axes="YXZ"),
     "OME-Zarr names its axes t, c, z, y, x (y and x last), not YXZ"),
    ("out.ome.tif", lambda path: plexo.imwrite(path, np.zeros((2, 3, 4), np.uint8), unit="furlong"),
     "OME holds lengths in Å, pm, nm, µm, mm, cm, m, km, not in 'furlong'"),
    ("out.ome.zarr", lambda path: plexo.imwrite(path, np.zeros((2, 3, 4), np.uint8), unit="furlong"),
     "write a .zarr to keep that unit"),
    ("out.nhdr", lambda path: plexo.imwrite(path, np.zeros((2, 3, 4), np.uint8), unit="Å"),
     "not the unit 'Å'"),
    ("out.ome.zarr", lambda path: plexo.imwrite(path, np.zeros((2, 3, 2, 4, 5), np.uint8), axes="TZCYX",
                                                directions=[[1.0, 0.0, 0.0], [0.0, _C, -_S], [0.0, _S, _C]]),
     "OME-Zarr stores the axes TZCYX as TCZYX, which would leave the directions wrong"),
])
def test_conversions_that_would_break_the_image_are_refused(tmp_path, target, make, message):
    make(tmp_path / "in.orvek")
    done = run_cli("convert", tmp_path / "in.orvek", tmp_path / target)
    assert done.returncode == 2
    [line] = done.stderr.splitlines()
    assert line.startswith(f"plexo convert: {tmp_path / target}: ") and message in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bin", "in.orvek"]


@pytest.mark.parametrize("name", ["four.mhd", "four.nhdr"])
def test_directions_of_four_axes_written_by_other_libraries_are_read(tmp_path, name):
    # The direction vectors of the fastest three axes, the fourth on its own axis: ORVEK holds them.
    import nrrd
    import SimpleITK as sitk
    pixels = _pixels("int16", (2, 3, 4, 5))
    rotation = np.array([[1.0, 0.0, 0.0], [0.0, _C, -_S], [0.0, _S, _C]])  # numpy order
    vectors = np.eye(4)
    vectors[:3, :3] = rotation[::-1, ::-1]  # row j: the direction of the file's dimension j
    if name.endswith(".mhd"):
        image = sitk.GetImageFromArray(pixels, isVector=False)
        image.SetDirection(vectors.T.ravel())
        sitk.WriteImage(image, str(tmp_path / name))
    else:
        nrrd.write(str(tmp_path / name), pixels, {"space directions": vectors, "space origin": np.zeros(4)},
                   index_order="C", detached_header=True)
    assert main(["convert", str(tmp_path / name), str(tmp_path / "out.orvek")]) == 0
    with plexo.open(tmp_path / "out.orvek") as converted:
        np.testing.assert_array_equal(converted.read(), pixels)
        np.testing.assert_allclose(converted.directions, rotation, atol=1e-12)


@pytest.mark.parametrize("damage, refused", [
    (lambda header: header["properties"]["calibration"].update(spacing="wide"), "type_error"),
    (lambda header: header.update(metadata={"children": 5}), "key()"),
])
def test_info_still_checks_the_data_files_of_a_header_whose_description_the_reader_refuses(volume, damage, refused):
    path, pixels = volume
    header = json.loads(path.read_text())
    damage(header)
    path.write_text(json.dumps(header))
    entry = json.loads(run_cli("info", "--json", path).stdout)
    assert refused in entry["unreadable"]
    [data] = entry["data_files"]
    assert data["matches"] and data["size"] == pixels.nbytes
    text = run_cli("info", path).stdout
    assert "the reader refuses it" in text and "scan.bin: 48 bytes, header needs 48: matches" in text


@pytest.mark.parametrize("zarr_format, names", [(3, ["z", "y", "x"]), (3, ["t", "row", "col"]), (2, ["z", "y", "x"])])
def test_zarr_dimension_names_are_the_axis_names_both_ways(tmp_path, zarr_format, names):
    """A Zarr v3 array's dimension_names come in as the axis names and go out from them."""
    import zarr
    pixels = _pixels("uint16", (3, 4, 5))
    store = tmp_path / "theirs.zarr"
    array = zarr.create_array(str(store), shape=pixels.shape, dtype=pixels.dtype, zarr_format=zarr_format,
                              **({"dimension_names": names} if zarr_format == 3 else {}))
    array[...] = pixels
    assert main(["convert", "--quiet", str(store), str(tmp_path / "ours.orvek")]) == 0
    with plexo.open(tmp_path / "ours.orvek") as image:
        assert image.axes == (tuple(names) if zarr_format == 3 else None)
    plexo.imwrite(tmp_path / "named.orvek", pixels, axes=names)
    assert main(["convert", "--quiet", "--zarr-format", str(zarr_format), str(tmp_path / "named.orvek"),
                 str(tmp_path / "out.zarr")]) == 0
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert list(getattr(written.metadata, "dimension_names", None) or []) == (names if zarr_format == 3 else [])
