"""The xarray backend: lazy variables with the image's dimensions, coordinates and metadata,
read by region; frames of a multi-image, levels of a pyramid."""
import importlib.metadata

import numpy as np
import pytest
import vexa
import xarray as xr  # pinned in requirements.txt: a missing one is an install fault, not a skip

import plexo
from plexo import _image, _xarray

pytestmark = pytest.mark.usefixtures("orvek")

# "plexo" once the package is installed (its entry point registered); the class in a build tree.
ENGINE = "plexo" if any(e.name == "plexo" for e in importlib.metadata.entry_points(group="xarray.backends")) \
    else _xarray.PlexoBackendEntrypoint


@pytest.fixture
def read_keys(monkeypatch):
    """The keys the image layer is indexed with, as the backend reads."""
    keys = []
    original = _image.Image.__getitem__

    def recording(self, key):
        keys.append(key)
        return original(self, key)
    monkeypatch.setattr(_image.Image, "__getitem__", recording)
    return keys


@pytest.mark.parametrize("shape, axes, dims", [
    ((6, 7, 8), None, ("z", "y", "x")),
    ((5, 9), None, ("y", "x")),
    ((2, 3, 4, 5), "TZYX", ("t", "z", "y", "x")),
    ((2, 3, 2, 4, 5), None, ("t", "z", "c", "y", "x")),
])
def test_a_data_array_has_the_image_dims_coordinates_and_metadata(tmp_path, shape, axes, dims):
    pixels = np.arange(np.prod(shape), dtype=np.uint16).reshape(shape)
    spacing = tuple(float(k + 1) for k in range(len(shape)))
    origin = tuple(float(10 * k) for k in range(len(shape)))
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=spacing, origin=origin, unit="um", axes=axes,
                  metadata={"sample": "kidney", "dose": 3, "channels": ["DAPI", "GFP"], "scanner": {"id": 7}})
    array = xr.open_dataarray(path, engine=ENGINE)
    assert array.dims == dims and array.shape == shape and array.dtype == np.uint16
    for axis, dim in enumerate(dims):
        np.testing.assert_allclose(array[dim].values, origin[axis] + spacing[axis] * np.arange(shape[axis]))
        assert array[dim].attrs == {"units": "um"}
    assert array.attrs["sample"] == "kidney" and array.attrs["dose"] == 3
    assert list(array.attrs["channels"]) == ["DAPI", "GFP"] and array.attrs["scanner"] == '{"id": 7}'
    assert np.array_equal(array.values, pixels)


def test_nothing_is_read_at_open_and_a_selection_reads_only_its_region(tmp_path, read_keys):
    pixels = np.arange(20 * 30 * 40, dtype=np.int16).reshape(20, 30, 40)
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=(2.0, 1.0, 0.5))
    array = xr.open_dataarray(path, engine=ENGINE)
    assert read_keys == []
    picked = array.isel(z=3, y=slice(5, 9))
    assert read_keys == []
    assert np.array_equal(picked.values, pixels[3, 5:9])
    assert read_keys == [(3, slice(5, 9, 1), slice(None))]
    near = array.sel(z=6.0, x=slice(1.0, 2.0))  # z = 2 * 3, x = 0.5 * (2..4)
    assert np.array_equal(near.values, pixels[3, :, 2:5])


def test_chunks_are_the_images_own_and_dask_reads_them(tmp_path):
    pixels = np.arange(16 * 64 * 64, dtype=np.float32).reshape(16, 64, 64)
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels)
    array = xr.open_dataarray(path, engine=ENGINE, chunks={})
    assert array.chunks == ((16,), (64,), (64,))  # whole planes, as many as fit: all 16 here
    assert float(array.mean().compute()) == pytest.approx(float(pixels.mean()))


def test_frames_are_variables_and_levels_are_nodes(tmp_path):
    frames = [np.arange(3 * 4 * 5, dtype=np.uint8).reshape(3, 4, 5), np.ones((2, 6, 7), np.int32)]
    series = tmp_path / "series.orvek"
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(series))
    dataset = xr.open_dataset(series, engine=ENGINE)
    assert sorted(dataset.data_vars) == ["frame0", "frame1"]
    assert np.array_equal(dataset["frame0"].values, frames[0]) and np.array_equal(dataset["frame1"].values, frames[1])
    assert dataset["frame0"].dims != dataset["frame1"].dims  # different sizes: dims of their own

    pyramid = tmp_path / "pyramid.orvek"
    pixels = np.arange(8 * 32 * 32, dtype=np.uint16).reshape(8, 32, 32)
    plexo.write_pyramid(pyramid, pixels, levels=3, spacing=(1.0, 0.5, 0.5))
    tree = xr.open_datatree(pyramid, engine=ENGINE)
    assert list(tree.children) == ["level0", "level1", "level2"]
    with plexo.open(pyramid) as opened:
        for k, level in enumerate(opened.levels):
            node = tree[f"level{k}"]["image"]
            assert node.shape == level.shape and np.array_equal(node.values, level.read())
            np.testing.assert_allclose(node["y"].values[:2], [level.origin[1], level.origin[1] + level.spacing[1]])
    assert xr.open_dataarray(pyramid, engine=ENGINE, level=2).shape == (4, 8, 8)


@pytest.mark.parametrize("write", ["to_netcdf", "to_zarr"])
def test_what_xarray_writes_keeps_the_coordinates(tmp_path, write):
    pixels = np.arange(4 * 5 * 6, dtype=np.uint16).reshape(4, 5, 6)
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=(3.0, 2.0, 1.0), origin=(1.0, 2.0, 3.0), unit="mm",
                  metadata={"note": "x", "nested": {"a": [1, 2]}})
    dataset = xr.open_dataset(path, engine=ENGINE)
    target = tmp_path / ("out.nc" if write == "to_netcdf" else "out.zarr")
    if write == "to_netcdf":
        # xarray writes netCDF3 with scipy (pinned), without netCDF4
        dataset.to_netcdf(target, engine="scipy")
        back = xr.open_dataset(target, engine="scipy")
    else:
        dataset.to_zarr(target)
        back = xr.open_zarr(target)
    for dim in ("z", "y", "x"):
        np.testing.assert_allclose(back[dim].values, dataset[dim].values)
        assert back[dim].attrs["units"] == "mm"
    assert np.array_equal(back["image"].values, pixels) and back["image"].attrs["note"] == "x"


def test_the_engine_claims_orvek_files_only():
    engine = _xarray.PlexoBackendEntrypoint()
    assert engine.guess_can_open("scan.orvek") and engine.guess_can_open(b"/data/SCAN.ORVEK")
    assert not engine.guess_can_open("scan.nc") and not engine.guess_can_open(object())
