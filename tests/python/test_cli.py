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
    for expected in ("(2, 3, 4) (numpy order)", "(4, 3, 2) (file order)", "UINT16", "spacing: (0.5, 2, 3)",
                     "unit: 'mm'", "patient:", "id: 7", "scan.bin: 48 bytes, header needs 48: matches"):
        assert expected in text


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
    with plexo.open(out) as converted:
        np.testing.assert_array_equal(converted.read(), pixels)
        assert converted.spacing == pytest.approx((2.0, 0.25, 0.5))
        assert converted.origin == pytest.approx(origin)
        assert converted.unit == "um"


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
    # Written slab by slab, the files are those imwrite makes of the same pixels.
    (tmp_path / "direct").mkdir()
    plexo.imwrite(tmp_path / "direct" / "back.orvek", pixels, spacing=(1.0, 1.0), rgb=True)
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
    (["convert", "{dir}/scan.orvek"], 2, "the following arguments are required: OUT"),
    (["sidecar", "--mhd", "--nhdr", "{dir}/scan.orvek"], 2, "not allowed with argument"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_errors_are_one_line_with_the_status(volume, tmp_path, arguments, status, message):
    (tmp_path / "broken.tif").write_bytes(b"II*\0garbage")
    (tmp_path / "broken.npy").write_bytes(b"\x93NUMPY garbage")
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
