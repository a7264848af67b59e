"""The napari plug-in in a real, shown napari viewer (run under Xvfb with Mesa's software
OpenGL by make test-napari): opening ORVEK images and stacks, lazily when large, saving image
layers, and what the canvas shows."""
import subprocess
import sys
from pathlib import Path

import napari
import numpy as np
import pytest

import plexo
import vexa
from plexo import _image, _napari

SCREENSHOT = Path(__file__).resolve().parents[2] / "build" / "napari" / "napari.png"


@pytest.fixture(scope="module")
def viewer():
    shown = napari.Viewer(show=True, title="plexo ORVEK")
    yield shown
    shown.close()


@pytest.fixture(autouse=True)
def empty_viewer(viewer):
    viewer.layers.clear()
    yield
    viewer.layers.clear()


def volume(shape=(24, 96, 128), dtype=np.uint16):
    z, y, x = np.indices(shape, dtype=np.float64)
    ball = np.hypot(np.hypot(z - shape[0] / 2, y - shape[1] / 2), x - shape[2] / 2)
    return (1000 + 800 * np.cos(ball / 4) + 40 * x / shape[2]).astype(dtype)


def test_manifest_validates():
    done = subprocess.run([sys.executable, "-m", "npe2", "validate", "plexo"], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("name, make", [
    ("a TIFF file", lambda d: d / "scan.tif"),
    ("a text file", lambda d: d / "notes.txt"),
    ("a folder without ORVEK slices", lambda d: d),
    ("a list with a file of another format", lambda d: [d / "a.orvek", d / "b.tif"]),
])
def test_other_files_get_no_reader(tmp_path, name, make):
    (tmp_path / "scan.tif").write_bytes(b"II*\0")
    (tmp_path / "notes.txt").write_text("x")
    assert _napari.get_reader(make(tmp_path)) is None, name


def test_a_volume_opens_with_its_calibration_metadata_and_a_drawn_canvas(viewer, tmp_path):
    pixels = volume()
    path = tmp_path / "ball.orvek"
    plexo.imwrite(path, pixels, spacing=(2.0, 0.5, 0.5), origin=(10.0, -3.0, 4.0), unit="um",
                  metadata={"scanner": {"id": 7}, "operator": "ada"})
    layers = viewer.open(path, plugin="plexo")
    assert [layer.name for layer in layers] == ["ball"]
    layer = layers[0]
    assert isinstance(layer.data, np.ndarray) and np.array_equal(layer.data, pixels)
    assert tuple(layer.scale) == (2.0, 0.5, 0.5)
    assert tuple(layer.translate) == (10.0, -3.0, 4.0)
    assert layer.metadata == {"scanner": {"id": 7}, "operator": "ada", "path": str(path)}
    assert [str(unit) for unit in layer.units] == ["micrometer"] * 3
    assert not layer.rgb

    viewer.reset_view()
    shot = viewer.screenshot(canvas_only=True, flash=False)
    # The whole window, for the README (docs/napari.png is a copy of one).
    SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
    from PIL import Image as PILImage
    PILImage.fromarray(viewer.screenshot(canvas_only=False, flash=False)).save(SCREENSHOT)
    grey = shot[..., :3].astype(float).mean(axis=-1)
    # The ball's rings: many grey levels, a large spread, and the canvas's dark background.
    assert len(np.unique(grey)) > 50 and grey.std() > 20 and grey.min() < 10


def test_a_multi_image_opens_one_layer_per_frame(viewer, tmp_path):
    frames = [volume((4, 16, 20)), volume((4, 16, 20))[::-1].copy()]
    path = tmp_path / "series.orvek"
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(path))
    layers = viewer.open(path, plugin=None)  # the reader chosen by the file name, as for a drop
    assert [layer.name for layer in layers] == ["series frame 0", "series frame 1"]
    for layer, frame in zip(layers, frames):
        assert np.array_equal(layer.data, frame)


def test_rgb_opens_as_rgb_and_other_components_as_channels(viewer, tmp_path):
    rgb = np.random.default_rng(1).integers(0, 256, (30, 40, 3), dtype=np.uint8)
    plexo.imwrite(tmp_path / "photo.orvek", rgb, rgb=True, spacing=(0.25, 0.5))
    [layer] = viewer.open(tmp_path / "photo.orvek", plugin="plexo")
    assert layer.rgb and np.array_equal(layer.data, rgb) and tuple(layer.scale) == (0.25, 0.5)

    pairs = np.random.default_rng(2).integers(0, 60000, (5, 6, 7, 2), dtype=np.uint16)
    two = vexa.DataType((int(vexa.data_type_from_numpy(np.uint16).kind()) << 16) | (2 << 8) | 16)
    plexo.write_view(vexa._wrap_buffer((7, 6, 5), two, pairs), str(tmp_path / "pairs.orvek"))
    layers = viewer.open(tmp_path / "pairs.orvek", plugin="plexo")
    assert [layer.name for layer in layers] == ["pairs channel 0", "pairs channel 1"]
    for c, layer in enumerate(layers):
        assert not layer.rgb and np.array_equal(layer.data, pairs[..., c])


@pytest.mark.parametrize("form", ["folder", "list", "counter pattern", "wildcard pattern"])
def test_slice_files_open_as_one_volume(viewer, tmp_path, form):
    pixels = volume((5, 12, 16))
    for z in range(pixels.shape[0]):
        plexo.imwrite(tmp_path / f"slice_{z:03d}.orvek", pixels[z])
    if form in ("folder", "list"):
        source = tmp_path if form == "folder" else sorted(tmp_path.glob("slice_*.orvek"))
        [layer] = viewer.open(source, plugin="plexo", stack=form == "list")
        data = layer.data
        assert layer.name == tmp_path.name  # named after the folder, not "*"
    else:
        # napari's own open refuses names that are not files; the reader takes patterns.
        pattern = str(tmp_path / ("slice_%03d.orvek" if form == "counter pattern" else "slice_*.orvek"))
        [(data, attributes, kind)] = _napari.get_reader(pattern)(pattern)
        assert kind == "image" and attributes["name"] == pattern.rsplit("/", 1)[1][:-len(".orvek")]
    assert np.array_equal(np.asarray(data), pixels)


@pytest.fixture
def first_axis_reads(monkeypatch):
    """The indices along the first axis of every read of a plexo.Image, in order."""
    reads = []
    getitem = _image.Image.__getitem__

    def counting(self, key):
        first = key[0] if isinstance(key, tuple) else key
        reads.extend(range(self.shape[0])[first] if isinstance(first, slice) else [first])
        return getitem(self, key)

    monkeypatch.setattr(_image.Image, "__getitem__", counting)
    return reads


def test_a_volume_over_the_limit_opens_lazily_and_reads_only_the_shown_planes(viewer, tmp_path, monkeypatch,
                                                                              first_axis_reads):
    pixels = volume((32, 128, 128))  # 1 MiB
    path = tmp_path / "large.orvek"
    plexo.imwrite(path, pixels)
    monkeypatch.setenv(_napari.MEMORY_LIMIT_VARIABLE, str(256 << 10))
    planes = first_axis_reads
    [layer] = viewer.open(path, plugin="plexo")
    import dask.array as da
    assert isinstance(layer.data, da.Array)
    viewer.screenshot(canvas_only=True, flash=False)
    middle = int(viewer.dims.current_step[0])
    # The plane shown, and plane 0: napari draws a new layer's first plane once while adding it,
    # before the viewer moves to the middle.
    assert middle == 15 and set(planes) == {0, middle}
    viewer.dims.set_current_step(0, 3)
    shown = viewer.screenshot(canvas_only=True, flash=False)
    assert set(planes) == {0, middle, 3}
    assert np.array_equal(np.asarray(layer.data[3]), pixels[3]) and shown.std() > 0


@pytest.mark.parametrize("limit, lazy", [(2 * 4 * 16 * 20 * 2, False), (2 * 4 * 16 * 20 * 2 - 1, True)])
def test_the_memory_limit_holds_for_all_frames_together(tmp_path, monkeypatch, limit, lazy):
    frames = [volume((4, 16, 20)), volume((4, 16, 20))[::-1].copy()]  # each well under the limit
    path = tmp_path / "series.orvek"
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(path))
    monkeypatch.setenv(_napari.MEMORY_LIMIT_VARIABLE, str(limit))
    layers = _napari.get_reader(str(path))(str(path))
    import dask.array as da
    assert [isinstance(data, da.Array) for data, _, _ in layers] == [lazy, lazy]
    for (data, _, _), frame in zip(layers, frames):
        assert np.array_equal(np.asarray(data), frame)


def test_a_lazy_2d_image_reads_one_chunk_for_its_contrast_limits(tmp_path, monkeypatch, first_axis_reads):
    pixels = np.random.default_rng(4).integers(0, 60000, (64, 1 << 18), dtype=np.uint16)  # 32 MiB
    path = tmp_path / "wide.orvek"
    plexo.imwrite(path, pixels)
    monkeypatch.setenv(_napari.MEMORY_LIMIT_VARIABLE, str(1 << 20))
    rows = first_axis_reads
    [(data, attributes, _)] = _napari.get_reader(str(path))(str(path))
    chunk = data.chunks[0][0]
    assert chunk < pixels.shape[0] and rows == list(range(chunk))  # the chunk of the middle row, once
    middle = pixels[:chunk]
    assert attributes["contrast_limits"] == (float(middle.min()), float(middle.max()))


def test_a_layer_names_its_url_without_the_query():
    _, attributes, _ = _napari._layer(plexo.Image.from_array(np.zeros((2, 3), np.uint8)), "x",
                                      "https://data.example/x.orvek?X-Amz-Signature=secret", False)
    assert attributes["metadata"]["path"] == "https://data.example/x.orvek"


def test_a_damaged_file_is_an_error_naming_it(viewer, tmp_path):
    path = tmp_path / "broken.orvek"
    path.write_text('{"view_type": "ImageView", "shape": [4, ')
    with pytest.raises(Exception) as raised:
        viewer.open(path, plugin="plexo")
    texts = []
    error = raised.value
    while error is not None:
        texts.append(str(error))
        error = error.__cause__ or error.__context__
    assert any(str(path) in text for text in texts), texts


@pytest.mark.parametrize("damage", ["a broken slice", "a missing data file"])
def test_a_folder_with_a_damaged_slice_is_an_error_naming_the_folder(tmp_path, damage):
    for i in range(3):
        plexo.imwrite(tmp_path / f"slice_{i}.orvek", np.full((4, 5), i, np.uint8))
    if damage == "a broken slice":
        (tmp_path / "slice_1.orvek").write_text('{"view_type": "ImageView", "shape": [4, ')
    else:
        (tmp_path / "slice_1.bin").unlink()
    reader = _napari.get_reader(tmp_path)
    with pytest.raises(vexa.Error, match=str(tmp_path)):
        reader(tmp_path)


@pytest.mark.parametrize("name, expected", [
    ("scan_%d.orvek", 7),      # a file of that very name: that file
    ("scan_%04d.orvek", None),  # no such file: the pattern of slices
])
def test_a_name_that_exists_is_that_file_not_a_pattern(tmp_path, name, expected):
    plexo.imwrite(tmp_path / "scan_0.orvek", np.zeros((2, 3), np.uint8))
    plexo.imwrite(tmp_path / "scan_0000.orvek", np.zeros((2, 3), np.uint8))
    if expected is not None:
        plexo.imwrite(tmp_path / name, np.full((2, 3), expected, np.uint8))
    [(data, attributes, _)] = _napari.get_reader(str(tmp_path / name))(str(tmp_path / name))
    if expected is None:
        assert np.asarray(data).shape == (1, 2, 3)
    else:
        np.testing.assert_array_equal(np.asarray(data), np.full((2, 3), expected))


@pytest.mark.parametrize("rgb", [False, True])
def test_a_saved_layer_reads_back_with_its_calibration_and_metadata(viewer, tmp_path, rgb):
    pixels = (np.random.default_rng(3).integers(0, 256, (20, 24, 3), dtype=np.uint8) if rgb
              else volume((6, 20, 24)))
    spatial = pixels.ndim - 1 if rgb else pixels.ndim
    scale, translate = (1.5, 0.25, 0.75)[-spatial:], (5.0, 6.0, 7.0)[-spatial:]
    layer = viewer.add_image(pixels, rgb=rgb, scale=scale, translate=translate, name="saved", units="um",
                             metadata={"sample": "liver", "counts": [1, 2, 3], "path": "/elsewhere.orvek",
                                       "handle": object(), "flag": True})
    viewer.layers.selection = {layer}
    out = tmp_path / "saved.orvek"
    with pytest.warns(UserWarning, match="handle, flag"):
        written = viewer.layers.save(str(out), selected=True, plugin="plexo")
    assert written == [str(out)]
    assert np.array_equal(plexo.imread(out), pixels)
    with plexo.open(out) as back:
        assert back.spacing == scale and back.origin == translate and back.unit == "um"
        assert back.metadata == {"sample": "liver", "counts": [1, 2, 3]}
        assert _napari._is_rgb(back) == rgb


@pytest.mark.parametrize("unit, layer_units, saved", [
    ("um", "micrometer", "um"),
    ("mm", "millimeter", "mm"),
    ("nm", "nanometer", "nm"),
    ("micron", "micron", "micron"),
    ("voxel", "pixel", ""),   # a unit napari does not know: the layer stays in pixels
    ("", "pixel", ""),
])
def test_units_go_to_the_layer_and_back_into_the_file(tmp_path, unit, layer_units, saved):
    path = tmp_path / "u.orvek"
    plexo.imwrite(path, volume((3, 8, 9)), spacing=(2.0, 1.0, 1.0), unit=unit or None)
    [(data, attributes, kind)] = _napari.get_reader(str(path))(str(path))
    layer = napari.layers.Image(data, **attributes)
    assert [str(u) for u in layer.units] == [layer_units] * 3
    data, state, _ = layer.as_layer_data_tuple()
    _napari.write_image(str(tmp_path / "back.orvek"), data, state)
    with plexo.open(tmp_path / "back.orvek") as back:
        assert back.unit == saved and back.spacing == (2.0, 1.0, 1.0)


def test_a_layer_of_axes_in_different_units_is_saved_without_a_unit(tmp_path):
    layer = napari.layers.Image(volume((3, 8, 9)), units=("s", "um", "um"))
    data, state, _ = layer.as_layer_data_tuple()
    with pytest.warns(UserWarning, match=r"different units \(micrometer, second\)"):
        _napari.write_image(str(tmp_path / "mixed.orvek"), data, state)
    assert plexo.open(tmp_path / "mixed.orvek").unit == ""


def test_a_pyramid_opens_as_one_multiscale_layer_and_saves_as_one(viewer, tmp_path):
    """Lazy levels, finest first, with level 0's calibration, the axis names as labels; the
    canvas draws it. Saving the layer writes a pyramid of as many levels."""
    pixels = volume((24, 192, 256))
    path = tmp_path / "big.orvek"
    plexo.write_pyramid(path, pixels, levels=3, spacing=(2.0, 0.5, 0.5), origin=(1.0, 2.0, 3.0), unit="um",
                        axes="ZYX", metadata={"stain": "DAPI"})
    [layer] = viewer.open(path, plugin="plexo")
    assert layer.name == "big" and layer.multiscale
    assert [tuple(level.shape) for level in layer.data] == [(24, 192, 256), (24, 96, 128), (24, 48, 64)]
    assert not isinstance(layer.data[0], np.ndarray)  # lazy: read by the planes shown
    assert tuple(layer.scale) == (2.0, 0.5, 0.5) and tuple(layer.translate) == (1.0, 2.0, 3.0)
    assert [str(unit) for unit in layer.units] == ["micrometer"] * 3
    assert list(layer.axis_labels) == ["Z", "Y", "X"]
    assert layer.metadata == {"stain": "DAPI", "path": str(path)}
    with plexo.open(path, level=2) as coarsest:
        assert np.array_equal(np.asarray(layer.data[2]), coarsest.read())
    viewer.reset_view()
    grey = viewer.screenshot(canvas_only=True, flash=False)[..., :3].astype(float).mean(axis=-1)
    assert len(np.unique(grey)) > 20 and grey.std() > 10

    viewer.layers.selection = {layer}
    out = tmp_path / "saved.orvek"
    assert viewer.layers.save(str(out), selected=True, plugin="plexo") == [str(out)]
    with plexo.open(out) as saved, plexo.open(path) as original:
        assert isinstance(saved, plexo.Pyramid) and saved.factors == original.factors
        for ours, theirs in zip(saved.levels, original.levels):
            assert np.array_equal(ours.read(), theirs.read()) and ours.spacing == theirs.spacing


@pytest.mark.parametrize("axes, labels", [("ZYX", ["Z", "Y", "X"]), (None, ["-3", "-2", "-1"])])
def test_axis_names_are_the_layers_labels_and_come_back(viewer, tmp_path, axes, labels):
    path = tmp_path / "named.orvek"
    plexo.imwrite(path, volume((3, 8, 9)), axes=axes)
    [layer] = viewer.open(path, plugin="plexo")
    assert list(layer.axis_labels) == labels
    viewer.layers.selection = {layer}
    out = tmp_path / "saved.orvek"
    viewer.layers.save(str(out), selected=True, plugin="plexo")
    with plexo.open(out) as back:
        assert back.axes == (tuple(labels) if axes else None)
