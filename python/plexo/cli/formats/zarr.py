"""Zarr: an array of a store (store.zarr or store.zarr:/group/array) read and written with zarr,
OME-Zarr images (a name .ome.zarr) among them; a whole store is written beside the old one and
moved over it at the end."""
import contextlib
import math
import os
import uuid

import numpy as np

from .._errors import CommandError, UsageError, require
from ._common import attributes_of, keywords_from
from ._microscopy import MICROSCOPY_AXES, microscopy_axes, ome_unit, plexo_unit, shown_axes

__all__ = ["read", "write", "holds"]


def read(location, frame):
    """The pixels of the array at `location` (level 0 of an OME-Zarr image) and their
    description."""
    zarr = require("zarr")

    try:
        array = zarr.open_array(store=location.path, path=location.inner or "", mode="r")
    except Exception as error:  # noqa: BLE001 - zarr raises several kinds for a missing or bad array
        # An OME-Zarr image is a group: its level 0 is the image.
        level0 = None
        with contextlib.suppress(Exception):
            group = zarr.open_group(store=location.path, path=location.inner or "", mode="r")
            level0 = _ome_zarr_level0(group)
        if level0 is None:
            raise CommandError(f"{location}: not a Zarr array: {error}") from error
        path, keywords, levels = level0
        array = group[path]
        # The attributes plexo writes on the array complete what OME-Zarr holds.
        written = keywords_from(dict(array.attrs))
        keywords.update({key: value for key, value in written.items() if value is not None and value != {}})
        if levels:
            keywords.update(_ome_zarr_levels(group, array, keywords, levels))
        return array, keywords
    attributes = dict(array.attrs)
    rgb = bool(attributes.get("rgb")) and array.ndim >= 2 and array.shape[-1] in (3, 4)
    keywords = keywords_from(attributes)
    if keywords["axes"] is None:
        keywords["axes"] = _dimension_names(array, rgb)
    return array, dict(rgb=rgb, **keywords)


def _dimension_names(array, rgb):
    """The axis names a Zarr v3 array holds as its dimension_names (None when it names none, or
    not every spatial axis)."""
    names = getattr(getattr(array, "metadata", None), "dimension_names", None)
    if not names:
        return None
    names = list(names)[:array.ndim - 1] if rgb else list(names)
    return names if all(isinstance(name, str) and name for name in names) else None


def _transforms(transforms):
    """(scale, translation) of a list of coordinate transformations (None for what it lacks)."""
    scale = translation = None
    for transform in transforms or []:
        if transform.get("type") == "scale" and "scale" in transform:
            scale = [float(v) for v in transform["scale"]]
        elif transform.get("type") == "translation" and "translation" in transform:
            translation = [float(v) for v in transform["translation"]]
    return scale, translation


def _ome_zarr_levels(group, array, keywords, levels):
    """The keywords of a Source for the levels of an OME-Zarr image beyond the first (`levels`:
    (path, scale, translation, method) each): each level's Source, and the pyramid's record,
    whose factors are the ratios of the levels' scales to level 0's; none when a ratio is not
    a whole number (levels that are no pyramid of halvings are not kept)."""
    base = keywords.get("spacing") or [1.0] * array.ndim
    sources, factors = [], [tuple([1] * array.ndim)]
    for path, scale, translation, _ in levels:
        level = group[path]
        scale = scale or base
        ratios = [s / b for s, b in zip(scale, base)]
        if level.ndim != array.ndim or any(abs(r - round(r)) > 1e-6 or round(r) < 1 for r in ratios):
            return {}
        factors.append(tuple(int(round(r)) for r in ratios))
        sources.append(dict(array=level, spacing=scale, origin=translation, unit=keywords.get("unit"),
                            axes=keywords.get("axes")))
    names = [str(a).lower() for a in keywords.get("axes") or []] or [f"d{i}" for i in range(array.ndim)]
    return {"levels": sources, "pyramid": {"method": levels[0][3] or "unknown", "axes": names, "factors": factors}}


def _ome_zarr_level0(group):
    """(path of the full-resolution array, calibration keywords, the other levels as (path,
    scale, translation, method)) of an OME-Zarr image group (multiscales in the attributes, or
    under "ome" as newer versions write them), or None."""
    attributes = dict(group.attrs)
    multiscales = attributes.get("multiscales") or (attributes.get("ome") or {}).get("multiscales")
    if not multiscales:
        return None
    first = multiscales[0]
    datasets = first.get("datasets") or []
    if not datasets:
        return None
    keywords: dict[str, object] = {}
    for transform in list(first.get("coordinateTransformations") or []) + list(
            datasets[0].get("coordinateTransformations") or []):
        if transform.get("type") == "scale" and "scale" in transform:
            keywords["spacing"] = [float(v) for v in transform["scale"]]
        elif transform.get("type") == "translation" and "translation" in transform:
            keywords["origin"] = [float(v) for v in transform["translation"]]
    axes = [axis for axis in first.get("axes") or [] if isinstance(axis, dict)]
    units = [axis.get("unit") for axis in axes if axis.get("type") == "space" and axis.get("unit")]
    if units:
        keywords["unit"] = plexo_unit(units[0])
    names = [str(axis.get("name", "")) for axis in axes]
    keywords["axes"] = [name.upper() if name.upper() in MICROSCOPY_AXES else name for name in names]
    global_scale, _ = _transforms(first.get("coordinateTransformations"))
    levels = []
    for dataset in datasets[1:]:
        scale, translation = _transforms(dataset.get("coordinateTransformations"))
        if scale is not None and global_scale is not None:
            scale = [s * g for s, g in zip(scale, global_scale)]
        levels.append((dataset["path"], scale, translation, first.get("type")))
    return datasets[0]["path"], keywords, levels


def _zarr_chunks(location, source, chunks):
    """The chunks of the array: `chunks` (one size per axis) when given, else slabs of whole
    planes (up to 256 MiB) or zarr's choice."""
    if chunks is not None:
        if len(chunks) != source.ndim:
            raise UsageError(f"{location}: --chunks gives {len(chunks)} sizes, the image has {source.ndim} axes "
                             f"(shape {source.shape})")
        return tuple(chunks)
    plane = math.prod(source.shape[1:]) * source.dtype.itemsize
    rows = min(source.slab_rows(), max(source.shape[0], 1)) if source.shape else 1
    return (rows,) + source.shape[1:] if plane * rows <= (256 << 20) else "auto"


def write(location, source, progress, overwrite, zarr_format=3, chunks=None):
    """A whole store is written beside the old one and moved over it at the end; an array
    inside a store replaces the old one as it is written. A name .ome.zarr makes an OME-Zarr
    image: a group of one level, "0"."""
    import shutil

    zarr = require("zarr")

    chunks = _zarr_chunks(location, source, chunks)
    target = location.path.rstrip("/")
    store = target if location.inner else os.path.join(os.path.dirname(os.path.abspath(target)),
                                                       f".{os.path.basename(target)}.{uuid.uuid4().hex[:8]}.part")
    try:
        if location.ome:
            order = _ome_zarr_order(location, source)
            array, level_arrays = _create_ome_zarr(zarr, store, location, source, order, chunks, zarr_format,
                                                   overwrite)
        else:
            order = tuple(range(source.ndim))
            # Zarr v3 names the axes itself (dimension_names), as xarray and others read them.
            names = {"dimension_names": list(source.axes) + (["c"] if source.rgb else [])} if (
                source.axes and zarr_format == 3) else {}
            array = zarr.create_array(store=store, name=location.inner, shape=source.shape, dtype=source.dtype,
                                      chunks=chunks, zarr_format=zarr_format, overwrite=overwrite,
                                      attributes=attributes_of(source), **names)
        for key in source.blocks():
            block = source[key]
            array[tuple(key[axis] for axis in order)] = block.transpose(order)
            progress(source.planes(block.shape))
        for level, level_array in zip(source.levels if location.ome else [], level_arrays if location.ome else []):
            for key in level.blocks():
                level_array[tuple(key[axis] for axis in order)] = level[key].transpose(order)
        if store != target:
            # A folder cannot be renamed over another: the old store leaves first, and comes
            # back when the new one cannot take its place.
            old = f"{store}.old"
            had_old = os.path.lexists(target)
            if had_old:
                os.rename(target, old)
            try:
                os.rename(store, target)
            except OSError:
                if had_old:
                    os.rename(old, target)
                raise
            shutil.rmtree(old, ignore_errors=True)
    finally:
        if store != target:
            shutil.rmtree(store, ignore_errors=True)


# The order of the axes of an OME-Zarr image, and their types.
_OME_ZARR_AXES = {"T": "time", "C": "channel", "Z": "space", "Y": "space", "X": "space"}


def _ome_zarr_order(location, source):
    """The axes of `source` in the order OME-Zarr stores them (t, c, z, y, x): the image's own
    order, unless its axes are in another (TZCYX, as ImageJ has them, becomes TCZYX);
    UsageError for what OME-Zarr cannot hold."""
    if source.rgb:
        raise UsageError(f"{location}: OME-Zarr holds no RGB pixels: write a .zarr or a .tif")
    axes = microscopy_axes(source)
    if axes is None:
        raise UsageError(f"{location}: OME-Zarr names its axes t, c, z, y, x (y and x last), not "
                         f"{shown_axes(source)}: write a .zarr to keep them")
    order = tuple(sorted(range(source.ndim), key=lambda axis: "TCZYX".index(axes[axis])))
    if order != tuple(range(source.ndim)) and source.directions is not None and not np.allclose(
            source.directions, np.eye(len(source.directions))):
        raise UsageError(f"{location}: OME-Zarr stores the axes {axes} as {''.join(axes[a] for a in order)}, "
                         "which would leave the directions wrong: write a .zarr to keep them")
    return order


def _create_ome_zarr(zarr, store, location, source, order, chunks, zarr_format, overwrite):
    """The group of an OME-Zarr image of `source` with its axes in `order` (multiscales of its
    levels, "0", "1", ..., with axes, units and the scale and translation of each level), level
    0's array, which also holds the attributes plexo writes on a Zarr array, and the arrays of
    the other levels."""
    axes = "".join(microscopy_axes(source)[axis] for axis in order)
    unit = ome_unit(location, source.unit, 1) if source.unit else None

    def transforms(image):
        spacing = image.spacing or (1.0,) * image.ndim
        written: list[dict[str, object]] = [{"type": "scale", "scale": [spacing[axis] for axis in order]}]
        if image.origin is not None:
            written.append({"type": "translation", "translation": [image.origin[axis] for axis in order]})
        return written
    images = [source] + list(source.levels)
    multiscale: dict[str, object] = {
        "name": os.path.basename(location.inner or location.path.rstrip("/")),
        "axes": [{"name": a.lower(), "type": _OME_ZARR_AXES[a], **({"unit": unit} if unit and a in "ZYX" else {})}
                 for a in axes],
        "datasets": [{"path": str(k), "coordinateTransformations": transforms(image)}
                     for k, image in enumerate(images)],
    }
    if source.pyramid is not None:
        multiscale["type"] = source.pyramid["method"]
    attributes: dict[str, object]
    if zarr_format == 2:
        attributes = {"multiscales": [{"version": "0.4", **multiscale}]}
    else:
        attributes = {"ome": {"version": "0.5", "multiscales": [multiscale]}}
    group = zarr.create_group(store=store, path=location.inner, zarr_format=zarr_format, overwrite=overwrite,
                              attributes=attributes)
    written = attributes_of(source)
    for name in ("spacing", "origin"):
        if name in written:
            written[name] = [written[name][axis] for axis in order]
    written["axis_names"] = list(axes)
    # OME-Zarr 0.5 names each array's dimensions as its axes.
    names = {"dimension_names": [a.lower() for a in axes]} if zarr_format == 3 else {}
    first = group.create_array("0", shape=tuple(source.shape[axis] for axis in order), dtype=source.dtype,
                               chunks=chunks if chunks == "auto" else tuple(chunks[axis] for axis in order),
                               attributes=written, **names)
    levels = []
    for k, level in enumerate(source.levels, start=1):
        level_chunks = _zarr_chunks(location, level, None)
        levels.append(group.create_array(
            str(k), shape=tuple(level.shape[axis] for axis in order), dtype=level.dtype,
            chunks=level_chunks if level_chunks == "auto" else tuple(level_chunks[axis] for axis in order),
            **names))
    return first, levels


def holds(location):
    """Whether the store at `location` (which exists) holds the array it names."""
    return os.path.exists(os.path.join(location.path, location.inner))
