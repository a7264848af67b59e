"""Multiscale pyramids: every level against a numpy reference of the same rule, the stored
record, building from each kind of source in bricks, and reading levels back."""
import json
import math
from fractions import Fraction

import numpy as np
import pytest

import plexo
import vexa
from plexo import _pyramid

pytestmark = pytest.mark.usefixtures("orvek")

_KEPT = {"t", "c"}


def _reference_plan(shape, spacing, names, levels):
    """The factors of each level, by the rule as written: an axis other than t and c is halved
    while it is longer than 1 and its spacing is below twice the finest among those."""
    factors = [1] * len(shape)
    plan = [tuple(factors)]
    while len(plan) < levels:
        sizes = [math.ceil(n / f) for n, f in zip(shape, factors)]
        open_axes = [a for a, name in enumerate(names) if name.lower() not in _KEPT and sizes[a] > 1]
        if not open_axes:
            break
        finest = min(spacing[a] * factors[a] for a in open_axes)
        factors = [f * 2 if a in open_axes and spacing[a] * f < 2 * finest else f for a, f in enumerate(factors)]
        plan.append(tuple(factors))
    return plan


def _reference_level(previous, halve, method):
    """One level from the one before, element by element: the block of up to 2 along each halved
    axis, reduced in float64 (integers and bool rounded half to even)."""
    out_shape = tuple(math.ceil(n / 2) if h else n for n, h in zip(previous.shape, halve))
    out = np.empty(out_shape, previous.dtype)
    for index in np.ndindex(*out_shape):
        block = previous[tuple(slice(2 * i, 2 * i + 2) if h else slice(i, i + 1) for i, h in zip(index, halve))]
        if method == "nearest":
            value = block.flat[0]
        elif method == "max":
            value = block.max()
        elif method == "min":
            value = block.min()
        elif previous.dtype.kind in "biu":  # exactly, in Python's integers; round() goes half to even
            value = round(Fraction(sum(int(v) for v in block.flat), block.size))
        else:
            value = block.astype(np.complex128 if block.dtype.kind == "c" else np.float64).sum() / block.size
        out[index] = value
    return out


def _reference(pixels, spacing, names, levels, method, rgb=False):
    spatial = pixels.shape[:-1] if rgb else pixels.shape
    plan = _reference_plan(spatial, spacing, names, levels)
    result = [pixels]
    for before, now in zip(plan, plan[1:]):
        halve = tuple(b != n for b, n in zip(before, now)) + ((False,) if rgb else ())
        result.append(_reference_level(result[-1], halve, method))
    return plan, result


def _values(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype) == np.bool_:
        return rng.integers(0, 2, shape).astype(bool)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1000).astype(dtype)
    if np.dtype(dtype).kind == "c":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


CASES = [
    # name, shape, dtype, spacing, axes, levels, method, rgb
    ("odd 3-D uint16", (7, 13, 9), np.uint16, None, None, 4, "mean", False),
    ("thick z waits", (9, 20, 22), np.int32, (5.0, 1.0, 1.0), None, 5, "mean", False),
    ("2-D int8", (31, 17), np.int8, None, None, 5, "mean", False),
    ("1-D float64", (101,), np.float64, None, None, 4, "mean", False),
    ("4-D t not halved", (3, 5, 6, 7), np.uint8, None, "tzyx", 3, "mean", False),
    ("5-D t and c kept", (2, 3, 4, 9, 5), np.uint16, None, "TCZYX", 3, "mean", False),
    ("channels in the middle", (5, 2, 12, 10), np.float32, None, "ZCYX", 4, "mean", False),
    ("bool", (6, 11, 9), np.bool_, None, None, 3, "mean", False),
    ("RGB", (15, 10, 3), np.uint8, None, None, 4, "mean", True),
    ("RGBA float", (9, 13, 4), np.float32, None, None, 3, "mean", True),
    ("uint64 exact", (5, 7), np.uint64, None, None, 3, "mean", False),
    ("int64 exact", (6, 5), np.int64, None, None, 3, "mean", False),
    ("complex", (6, 9), np.complex64, None, None, 3, "mean", False),
    ("float16", (10, 10), np.float16, None, None, 3, "mean", False),
    ("nearest", (7, 13, 9), np.int16, None, None, 4, "nearest", False),
    ("max", (7, 13, 9), np.int16, (2.0, 1.0, 1.0), None, 4, "max", False),
    ("min", (7, 13, 9), np.float32, None, None, 4, "min", False),
    ("max of bool", (5, 9), np.bool_, None, None, 3, "max", False),
]


@pytest.mark.parametrize("brick_bytes", [_pyramid.BRICK_BYTES, 96], ids=["one brick", "many bricks"])
@pytest.mark.parametrize("name, shape, dtype, spacing, axes, levels, method, rgb", CASES, ids=[c[0] for c in CASES])
def test_every_level_equals_the_numpy_reference(tmp_path, monkeypatch, brick_bytes, name, shape, dtype, spacing,
                                                axes, levels, method, rgb):
    monkeypatch.setattr(_pyramid, "BRICK_BYTES", brick_bytes)
    pixels = _values(shape, dtype)
    spatial = len(shape) - (1 if rgb else 0)
    names = list(axes.lower()) if axes else _pyramid.default_axis_names(spatial)
    plan, expected = _reference(pixels, spacing or (1.0,) * spatial, names, levels, method, rgb)
    path = tmp_path / "pyramid.orvek"
    assert plexo.write_pyramid(path, pixels, levels=levels, method=method, spacing=spacing, rgb=rgb,
                               axes=axes) == plan
    with plexo.open(path) as pyramid:
        assert isinstance(pyramid, plexo.Pyramid) and isinstance(pyramid, plexo.MultiImage)
        assert pyramid.factors == plan and pyramid.method == method
        assert len(pyramid.levels) == len(expected)
        for k, (level, reference) in enumerate(zip(pyramid.levels, expected)):
            got = level.read()
            assert got.dtype == reference.dtype and got.shape == reference.shape, k
            if reference.dtype.kind in "fc":
                np.testing.assert_allclose(got, reference, rtol=2e-3 if reference.dtype == np.float16 else 1e-6)
            else:
                assert np.array_equal(got, reference), k


def test_the_stored_record_says_what_each_level_is(tmp_path):
    """The header is an ordinary ORVEK multi-image; its metadata holds the record, and every
    level's calibration is the finest one's scaled, origin at the centre of the first element."""
    path = tmp_path / "scan.orvek"
    pixels = _values((6, 40, 30), np.uint16)
    plexo.write_pyramid(path, pixels, levels=3, spacing=(4.0, 1.0, 0.5), origin=(10.0, 20.0, 30.0), unit="µm",
                        metadata={"sample": "kidney", "dose": 3})
    header = json.loads(path.read_text())
    assert header["view_type"] == "MultiImageView" and len(header["frames"]) == 3
    assert _pyramid.PYRAMID_KEY in json.dumps(header["metadata"])
    with plexo.open(path) as pyramid:
        assert pyramid.metadata == {"sample": "kidney", "dose": 3}
        assert pyramid.axes == ("z", "y", "x")
        assert pyramid.factors == [(1, 1, 1), (1, 1, 2), (1, 2, 4)]
        expected = [((4.0, 1.0, 0.5), (10.0, 20.0, 30.0)),
                    ((4.0, 1.0, 1.0), (10.0, 20.0, 30.25)),
                    ((4.0, 2.0, 2.0), (10.0, 20.5, 30.75))]
        for level, (spacing, origin) in zip(pyramid.levels, expected):
            assert level.spacing == spacing and level.origin == origin and level.unit == "µm"
            assert level.metadata == {"sample": "kidney", "dose": 3}
    # Read as a multi-image by any reader: frame k is level k.
    with plexo.open(path, frame=2) as coarsest:
        assert coarsest.shape == (6, 20, 8)


def test_origin_moves_along_the_axis_directions(tmp_path):
    path = tmp_path / "rotated.orvek"
    turn = [[-1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]]  # z reversed, y and x swapped in space
    plexo.write_pyramid(path, _values((4, 8, 8), np.uint8), levels=2, spacing=(1.0, 1.0, 4.0), directions=turn)
    with plexo.open(path, level=1) as level:
        assert np.array_equal(level.directions, turn)
        # z and y halved (x is coarse already): each moved by half a fine sample along its direction.
        assert level.origin == (-0.5, 0.0, 0.5) and level.spacing == (2.0, 2.0, 4.0)


@pytest.mark.parametrize("shape, levels", [
    ((3, 600, 1100), [(3, 600, 1100), (2, 300, 550), (1, 150, 275), (1, 75, 138)]),  # until at most 256
    ((2, 256, 100), [(2, 256, 100)]),                                                # small enough already
    ((1, 1, 1), [(1, 1, 1)]),
])
def test_default_levels_stop_at_256(tmp_path, shape, levels):
    path = tmp_path / "auto.orvek"
    plexo.write_pyramid(path, np.zeros(shape, np.uint8))
    with plexo.open(path) as pyramid:
        assert [level.shape for level in pyramid.levels] == levels


class _CountingSource:
    """An array-like that records the regions read from it."""

    def __init__(self, pixels):
        self.pixels, self.shape, self.dtype, self.reads = pixels, pixels.shape, pixels.dtype, []

    def __getitem__(self, region):
        self.reads.append(region)
        return self.pixels[region]


def test_the_source_is_read_once_in_bounded_bricks(tmp_path, monkeypatch):
    monkeypatch.setattr(_pyramid, "BRICK_BYTES", 64 << 10)
    pixels = _values((20, 300, 260), np.uint16)
    source = _CountingSource(pixels)
    plexo.write_pyramid(tmp_path / "counted.orvek", source, levels=4)
    seen = np.zeros(pixels.shape, np.int32)
    for region in source.reads:
        seen[region] += 1
        assert math.prod(s.stop - s.start for s in region) * 2 <= 2 * (64 << 10)
    assert (seen == 1).all()
    assert np.array_equal(plexo.imread(tmp_path / "counted.orvek"), pixels)


def test_sources_of_every_kind_give_the_same_pyramid(tmp_path):
    import dask.array as da
    pixels = _values((9, 70, 50), np.int16)
    image_path = tmp_path / "source.orvek"
    plexo.imwrite(image_path, pixels, spacing=(2.0, 1.0, 1.0), unit="mm", metadata={"from": "file"})
    built = {}
    with plexo.open(image_path) as image:
        sources = {"numpy": pixels, "dask": da.from_array(pixels, chunks=(4, 33, 17)), "image": image,
                   "path": str(image_path), "imwrite": None}
        for kind, source in sources.items():
            path = tmp_path / f"{kind}.orvek"
            if kind == "imwrite":
                plexo.imwrite(path, pixels, spacing=(2.0, 1.0, 1.0), unit="mm", metadata={"from": "file"},
                              pyramid=True)
            elif kind in ("numpy", "dask"):
                plexo.write_pyramid(path, source, spacing=(2.0, 1.0, 1.0), unit="mm", metadata={"from": "file"})
            else:
                plexo.write_pyramid(path, source)
            with plexo.open(path) as pyramid:
                built[kind] = [(level.read(), level.spacing, level.unit, level.metadata) for level in pyramid.levels]
    first = built["numpy"]
    assert len(first) == 1  # 70 is below 256: level 0 alone
    for kind, levels in built.items():
        assert all(np.array_equal(a[0], b[0]) and a[1:] == b[1:] for a, b in zip(levels, first)), kind
    # With levels asked for, an Image's calibration is carried to each level.
    with plexo.open(image_path) as image:
        plexo.write_pyramid(tmp_path / "levels.orvek", image, levels=3)
    with plexo.open(tmp_path / "levels.orvek", level=2) as coarsest:
        assert coarsest.spacing == (4.0, 4.0, 4.0) and coarsest.unit == "mm" and coarsest.metadata == {"from": "file"}


def test_reading_levels_by_open_imread_and_to_dask(tmp_path):
    pixels = _values((8, 40, 36), np.uint8)
    path = tmp_path / "read.orvek"
    plexo.write_pyramid(path, pixels, levels=3)
    with plexo.open(path) as pyramid:
        coarse = pyramid.level(-1).read()
        assert pyramid.level(0).shape == pixels.shape and coarse.shape == (2, 10, 9)
        assert "3 levels" in repr(pyramid)
    assert np.array_equal(plexo.imread(path), pixels)
    assert np.array_equal(plexo.imread(path, (slice(1, 3),)), pixels[1:3])
    assert np.array_equal(plexo.imread(path, level=2), coarse)
    with plexo.open(path, level=2) as level:
        assert np.array_equal(level.read(), coarse)
    assert np.array_equal(plexo.to_dask(path).compute(), pixels)
    assert np.array_equal(plexo.to_dask(path, level=2).compute(), coarse)


def test_a_multi_image_without_a_true_record_stays_an_ordinary_one(tmp_path):
    frames = [_values((4, 6), np.uint8), _values((2, 3), np.uint8)]
    path = tmp_path / "series.orvek"
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(path))
    with plexo.open(path) as series:
        assert type(series) is plexo.MultiImage
    with pytest.raises(ValueError, match="not a pyramid"):
        plexo.open(path, level=1)
    # A record whose factors do not give the frames' shapes is no pyramid either.
    header = json.loads(path.read_text())
    header["metadata"] = json.loads(json.dumps(_record_form({"method": "mean", "axes": ["y", "x"],
                                                              "factors": {"y": [1, 4], "x": [1, 2]}})))
    path.write_text(json.dumps(header))
    with plexo.open(path) as series:
        assert type(series) is plexo.MultiImage


def _record_form(record):
    """The header's form of a metadata tree holding `record` as the pyramid record: what the
    writer stores for it."""
    import tempfile
    from pathlib import Path
    view = vexa.multi_image_from_images([])
    view.setMetadata(vexa.metadata_from_dict({_pyramid.PYRAMID_KEY: record}))
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "m.orvek"
        plexo.write_view(view, str(path))
        return json.loads(path.read_text())["metadata"]


@pytest.mark.parametrize("keywords, message", [
    ({"method": "median"}, "method must be one of mean, nearest, max, min"),
    ({"levels": 0}, "levels must be a whole number of at least 1"),
    ({"levels": 2.5}, "levels must be a whole number"),
    ({"axes": "yx"}, "axes"),
])
def test_bad_requests_are_refused_before_anything_is_written(tmp_path, keywords, message):
    path = tmp_path / "refused.orvek"
    with pytest.raises(ValueError, match=message):
        plexo.write_pyramid(path, np.zeros((4, 4, 4), np.uint8), **keywords)
    assert list(tmp_path.iterdir()) == []


def test_a_failed_build_leaves_the_old_image_and_no_files(tmp_path):
    import dask.array as da
    path = tmp_path / "scan.orvek"
    old = _values((4, 6, 8), np.uint16)
    plexo.imwrite(path, old)
    before = sorted(p.name for p in tmp_path.iterdir())

    def failing(block, block_info=None):
        if block_info[None]["chunk-location"][0] == 2:
            raise RuntimeError("a chunk that cannot be computed")
        return block
    broken = da.from_array(_values((30, 40, 40), np.uint16), chunks=(5, 40, 40)).map_blocks(failing, dtype=np.uint16)
    with pytest.raises(RuntimeError, match="cannot be computed"):
        plexo.write_pyramid(path, broken, levels=3)
    assert np.array_equal(plexo.imread(path), old)
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_the_command_line_builds_and_shows_pyramids(tmp_path):
    from plexo.cli import main
    source = tmp_path / "scan.orvek"
    pixels = _values((6, 30, 40), np.uint16)
    plexo.imwrite(source, pixels, spacing=(1.0, 0.5, 0.5), unit="um")
    for command in (["pyramid", source, tmp_path / "a.orvek", "--levels", "3", "--method", "max", "--quiet"],
                    ["convert", source, tmp_path / "b.orvek", "--pyramid", "--levels", "3", "--method", "max",
                     "--quiet"]):
        assert main(list(map(str, command))) == 0
    for name in ("a.orvek", "b.orvek"):
        with plexo.open(tmp_path / name) as pyramid:
            assert pyramid.method == "max" and pyramid.factors == [(1, 1, 1), (1, 2, 2), (2, 4, 4)]
            assert np.array_equal(pyramid.level(0).read(), pixels)
            assert pyramid.level(2).spacing == (2.0, 2.0, 2.0)


def test_info_lists_the_levels(tmp_path, capsys):
    from plexo.cli import main
    path = tmp_path / "scan.orvek"
    plexo.write_pyramid(path, np.zeros((4, 16, 16), np.uint8), levels=3)
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    assert "pyramid: 3 levels (mean)" in out
    for shape in ("level 0: 4 x 16 x 16", "level 1: 2 x 8 x 8", "level 2: 1 x 4 x 4"):
        assert shape in out, out
    assert main(["info", "--json", str(path)]) == 0
    described = json.loads(capsys.readouterr().out)
    assert described["pyramid"]["factors"] == [[1, 1, 1], [2, 2, 2], [4, 4, 4]]


@pytest.mark.parametrize("zarr_format, version", [(2, "0.4"), (3, "0.5")])
def test_pyramids_go_to_ome_zarr_multiscales_and_back_with_every_level(tmp_path, zarr_format, version):
    """Every level as a dataset with its own scale and translation, read by ngff-zarr as the
    same multiscales; converted back, the same Pyramid."""
    import ngff_zarr
    from plexo.cli import main
    path, store = tmp_path / "scan.orvek", tmp_path / "scan.ome.zarr"
    plexo.write_pyramid(path, _values((9, 100, 70), np.uint16), levels=3, spacing=(2.0, 0.5, 0.5),
                        origin=(1.0, 2.0, 3.0), unit="um")
    assert main(["convert", "--quiet", "--zarr-format", str(zarr_format), str(path), str(store)]) == 0
    import zarr
    attributes = dict(zarr.open_group(str(store), mode="r").attrs)
    written = attributes["ome"] if zarr_format == 3 else attributes["multiscales"][0]
    assert written["version"] == version
    multiscales = ngff_zarr.from_ngff_zarr(str(store), validate=True)  # against the NGFF JSON schemas
    with plexo.open(path) as pyramid:
        assert len(multiscales.images) == len(pyramid.levels)
        for image, level in zip(multiscales.images, pyramid.levels):
            assert np.array_equal(np.asarray(image.data), level.read())
            assert tuple(image.scale[a] for a in "zyx") == level.spacing
            assert tuple(image.translation[a] for a in "zyx") == level.origin
    back = tmp_path / "back.orvek"
    assert main(["convert", "--quiet", str(store), str(back)]) == 0
    with plexo.open(back) as again, plexo.open(path) as pyramid:
        assert isinstance(again, plexo.Pyramid) and again.factors == pyramid.factors
        for ours, theirs in zip(again.levels, pyramid.levels):
            assert np.array_equal(ours.read(), theirs.read())
            assert (ours.spacing, ours.origin, ours.unit) == (theirs.spacing, theirs.origin, theirs.unit)


def test_multiscales_another_tool_made_come_in_as_a_pyramid_of_their_levels(tmp_path):
    """ngff-zarr's levels (shapes rounded down) are kept as they are, not made again."""
    import ngff_zarr
    from plexo.cli import main
    pixels = _values((10, 75, 61), np.uint8)
    image = ngff_zarr.to_ngff_image(pixels, dims=["z", "y", "x"], scale={"z": 1.0, "y": 1.0, "x": 1.0})
    multiscales = ngff_zarr.to_multiscales(image, scale_factors=[2, 4], method=ngff_zarr.Methods.DASK_BIN_SHRINK)
    store = tmp_path / "theirs.ome.zarr"
    ngff_zarr.to_ngff_zarr(str(store), multiscales)
    theirs = ngff_zarr.from_ngff_zarr(str(store))
    assert main(["convert", "--quiet", str(store), str(tmp_path / "ours.orvek")]) == 0
    with plexo.open(tmp_path / "ours.orvek") as pyramid:
        assert isinstance(pyramid, plexo.Pyramid)
        assert [level.shape for level in pyramid.levels] == [tuple(i.data.shape) for i in theirs.images]
        for level, their in zip(pyramid.levels, theirs.images):
            assert np.array_equal(level.read(), np.asarray(their.data))


def test_a_target_of_one_image_gets_level_0_and_a_warning(tmp_path, capsys):
    from plexo.cli import main
    path = tmp_path / "scan.orvek"
    pixels = _values((4, 30, 20), np.uint16)
    plexo.write_pyramid(path, pixels, levels=2)
    assert main(["convert", str(path), str(tmp_path / "scan.npy")]) == 0
    assert "levels 1 to 1 of the pyramid are left out" in capsys.readouterr().err
    assert np.array_equal(np.load(tmp_path / "scan.npy"), pixels)


def test_pyramids_go_to_ome_tiff_subifds_and_back(tmp_path, capsys):
    """Levels that reduce Y and X only are every page's SubIFDs, read by tifffile as the
    series' levels; converted back, the same Pyramid. Levels that reduce Z cannot be SubIFDs:
    level 0 is written, with a warning."""
    import tifffile
    from plexo.cli import main
    path, tif = tmp_path / "thick.orvek", tmp_path / "thick.ome.tif"
    plexo.write_pyramid(path, _values((5, 64, 48), np.uint16), levels=3, spacing=(8.0, 1.0, 1.0), unit="um",
                        axes="ZYX")
    assert main(["convert", "--quiet", str(path), str(tif)]) == 0
    with tifffile.TiffFile(tif) as opened, plexo.open(path) as pyramid:
        levels = opened.series[0].levels
        assert [level.shape for level in levels] == [level.shape for level in pyramid.levels]
        for theirs, ours in zip(levels, pyramid.levels):
            assert np.array_equal(theirs.asarray(), ours.read())
    back = tmp_path / "back.orvek"
    assert main(["convert", "--quiet", str(tif), str(back)]) == 0
    with plexo.open(back) as again, plexo.open(path) as pyramid:
        assert isinstance(again, plexo.Pyramid) and again.factors == pyramid.factors
        for ours, theirs in zip(again.levels, pyramid.levels):
            assert np.array_equal(ours.read(), theirs.read()) and ours.spacing == theirs.spacing

    iso = tmp_path / "iso.orvek"
    plexo.write_pyramid(iso, _values((8, 32, 32), np.uint8), levels=2, axes="ZYX")
    assert main(["convert", str(iso), str(tmp_path / "iso.ome.tif")]) == 0
    assert "reduce axes other than Y and X" in capsys.readouterr().err
    with tifffile.TiffFile(tmp_path / "iso.ome.tif") as opened:
        assert len(opened.series[0].levels) == 1


@pytest.mark.parametrize("target, shapes", [
    ("out.ome.zarr", [(8, 64, 48), (4, 32, 24), (2, 16, 12)]),   # every spatial axis halved
    ("out.ome.tif", [(8, 64, 48), (8, 32, 24), (8, 16, 12)]),    # Y and X only: the levels of each page
])
def test_convert_pyramid_writes_ome_levels(tmp_path, target, shapes):
    import ngff_zarr
    import tifffile
    from plexo.cli import main
    source = tmp_path / "scan.orvek"
    pixels = _values((8, 64, 48), np.uint16)
    plexo.imwrite(source, pixels, axes="ZYX")
    assert main(["convert", "--quiet", "--pyramid", "--levels", "3", str(source), str(tmp_path / target)]) == 0
    if target.endswith(".zarr"):
        levels = [np.asarray(image.data) for image in ngff_zarr.from_ngff_zarr(str(tmp_path / target)).images]
    else:
        with tifffile.TiffFile(tmp_path / target) as opened:
            levels = [level.asarray() for level in opened.series[0].levels]
    assert [level.shape for level in levels] == shapes
    assert np.array_equal(levels[0], pixels)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([target, "scan.bin", "scan.orvek"])
