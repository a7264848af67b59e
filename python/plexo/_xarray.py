"""The xarray backend (engine "plexo", entry point xarray.backends): ORVEK images, and any image
plexo opens, as lazily indexed variables.

A variable reads nothing when it is opened; indexing it (.sel, .isel, .values) reads only the
region selected, through the image's region reader, reopened once per process (so that dask
workers read their own chunks). Dimensions are the image's axis names (lowercased), or z, y, x
(t, z, y, x; t, z, c, y, x) as `plexo convert` takes unnamed axes, and c for RGB components;
coordinates are origin + i x spacing with the unit in their attrs. A multi-image gives one
variable per frame, a pyramid its level 0 (or `level`), and open_datatree one node per level.
"""
import json
import os

import numpy as np

from . import _dask_source, _paths
from ._image import Image, MultiImage
from ._io import open as open_image
from ._pyramid import Pyramid, default_axis_names

__all__ = ["PlexoBackendEntrypoint", "PlexoBackendArray"]

try:
    from xarray.backends import BackendArray, BackendEntrypoint
except ImportError:  # xarray is optional: the backend exists only with it
    BackendArray = BackendEntrypoint = object  # type: ignore[misc,assignment]


class PlexoBackendArray(BackendArray):  # type: ignore[misc,valid-type]
    """The pixels of one image (or frame, or level) of a file, read by region when indexed."""

    def __init__(self, location, is_uri, frame, shape, dtype):
        self.location, self.is_uri, self.frame = location, is_uri, frame
        self.shape, self.dtype = tuple(shape), np.dtype(dtype)

    def __getitem__(self, key):
        from xarray.core import indexing
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key):
        image = _dask_source._open_image(self.location, self.is_uri, None, self.frame)
        return np.asarray(image[key])


def _dims(image, taken=()):
    """The dimension names of an image: its axis names, else the unnamed defaults; `c` (or
    `component`) for the components of RGB pixels."""
    names = [str(name).lower() for name in image.axes] if image.axes else default_axis_names(image.spatial_ndim)
    if image.ndim > image.spatial_ndim:
        names.append("c" if "c" not in names else "component")
    return [name if name not in taken else f"{name}_{len(taken)}" for name in names]


def _attrs(values):
    """Metadata as attrs that netCDF and Zarr can store: numbers, texts and flat lists of them as
    they are, anything else (mappings, nested lists, bool, None) as JSON text."""
    attrs = {}
    for key, value in values.items():
        flat = isinstance(value, (list, tuple)) and all(
            isinstance(v, (int, float, str)) and not isinstance(v, bool) for v in value)
        scalar = isinstance(value, (int, float, str)) and not isinstance(value, bool)
        attrs[str(key)] = value if scalar or (flat and value) else json.dumps(value)
    return attrs


def _variable(image, location, is_uri, frame, taken=()):
    """(xarray Variable of the image, its coordinates)."""
    import xarray as xr
    from xarray.core import indexing

    dims = _dims(image, taken)
    array = PlexoBackendArray(location, is_uri, frame, image.shape, image.dtype)
    data = indexing.LazilyIndexedArray(array)
    variable = xr.Variable(dims, data, attrs=_attrs(image.metadata))
    # Whole planes of the first axis, as to_dask makes them: what chunks={} gives.
    chunks = _dask_source._default_chunks(image.shape, image.dtype, image._components)
    variable.encoding["preferred_chunks"] = {
        dim: n if size == -1 else size for dim, size, n in zip(dims, chunks, image.shape) if isinstance(size, int)}
    coords = {}
    spacing, origin, unit = image.spacing, image.origin, image.unit
    for axis in range(image.spatial_ndim):
        values = origin[axis] + spacing[axis] * np.arange(image.shape[axis])
        coords[dims[axis]] = xr.Variable(dims[axis], values, attrs={"units": unit} if unit else {})
    return variable, coords


def _location(filename_or_obj):
    if isinstance(filename_or_obj, Image) and filename_or_obj.path is not None:
        filename_or_obj = filename_or_obj.path
    return _paths.location(filename_or_obj)


class PlexoBackendEntrypoint(BackendEntrypoint):  # type: ignore[misc,valid-type]
    """xarray's engine "plexo": open_dataset, open_dataarray and open_datatree of image files.

    >>> xarray.open_dataarray("scan.orvek", engine="plexo")  # doctest: +SKIP
    """

    description = "ORVEK images (and any image plexo opens), read by region"
    url = "https://github.com/plexo/plexo"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "frame", "level")

    def guess_can_open(self, filename_or_obj):
        try:
            text = os.fspath(filename_or_obj)
        except TypeError:
            return False
        if isinstance(text, bytes):
            text = os.fsdecode(text)
        return text.lower().endswith(".orvek")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, frame=None, level=None):
        import xarray as xr

        location, is_uri = _location(filename_or_obj)
        opened = open_image(location)
        try:
            if isinstance(opened, Pyramid):
                chosen = {level or 0: opened[level or 0]} if frame is None else {frame: opened[frame]}
            elif isinstance(opened, MultiImage):
                if level is not None:
                    raise ValueError(f"{_paths.shown(location)} is a multi-image, not a pyramid: leave level= out")
                frames = list(opened)
                chosen = {frame: frames[frame]} if frame is not None else dict(enumerate(frames))
            else:
                chosen = {None: opened}
            variables, coords = {}, {}
            taken: list[str] = []
            for number, image in chosen.items():
                variable, image_coords = _variable(image, location, is_uri, number, tuple(taken))
                name = "image" if len(chosen) == 1 else f"frame{number}"
                variables[name] = variable
                coords.update(image_coords)
                taken.extend(variable.dims)
            dataset = xr.Dataset(variables, coords=coords)
            root = opened.metadata if isinstance(opened, MultiImage) else {}
            dataset.attrs.update(_attrs(root))
            if drop_variables:
                dataset = dataset.drop_vars(drop_variables, errors="ignore")
            dataset.set_close(lambda: None)
            return dataset
        finally:
            opened.close()

    def open_datatree(self, filename_or_obj, *, drop_variables=None, **kwargs):
        import xarray as xr

        location, _ = _location(filename_or_obj)
        with open_image(location) as opened:
            count = len(opened) if isinstance(opened, Pyramid) else None
        if count is None:
            return xr.DataTree(self.open_dataset(filename_or_obj, drop_variables=drop_variables))
        nodes = {f"level{k}": self.open_dataset(filename_or_obj, drop_variables=drop_variables, level=k)
                 for k in range(count)}
        return xr.DataTree.from_dict(nodes)
