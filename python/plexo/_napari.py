"""napari reader and writer of ORVEK images: the commands of the npe2 manifest napari.yaml.

The reader takes an .orvek file, a folder of .orvek slices, a pattern of slice files (a printf
counter or a wildcard, as plexo.StackReader takes them) or a list of slice files. A single
image gives one image layer, a multi-image one layer per frame, a pyramid one multiscale layer
(lazy, by level). What one open gives, all frames together, is loaded when it fits in the memory
limit (PLEXO_NAPARI_MEMORY_LIMIT bytes, default 256 MiB); otherwise every layer is a dask array
chunked by plane, so that napari reads only the planes it shows. A multiscale layer is saved as
a pyramid of as many levels.
"""
import os
import re
import warnings
from collections.abc import Sequence

import numpy as np
import vexa

from . import _description, _image, _io, _paths, _pyramid

MEMORY_LIMIT_VARIABLE = "PLEXO_NAPARI_MEMORY_LIMIT"
DEFAULT_MEMORY_LIMIT = 256 << 20
EXTENSION = ".orvek"
# The key of a layer's metadata that names the file it was read from; not written back.
PATH_KEY = "path"

_COUNTER = re.compile(r"%(?!%)\d*d")


def memory_limit():
    """Images of more bytes than this open lazily."""
    text = os.environ.get(MEMORY_LIMIT_VARIABLE, "")
    try:
        return int(text) if text else DEFAULT_MEMORY_LIMIT
    except ValueError:
        raise ValueError(f"{MEMORY_LIMIT_VARIABLE} must be a number of bytes, not {text!r}") from None


# ---------------------------------------------------------------------------------------
# Reading


def get_reader(path):
    """The reader of `path` when it is ORVEK (a file, a folder or pattern of slices, a list of
    slice files); None otherwise, so that napari asks other plug-ins."""
    source = _source(path)
    if source is None:
        return None
    return lambda _path: read(source)


def _source(path):
    """("file" | "pattern" | "list", what to open), or None for what is not ORVEK."""
    if isinstance(path, (list, tuple)):
        names = [os.fspath(p) for p in path]
        if names and all(str(n).lower().endswith(EXTENSION) for n in names):
            return ("list", [os.path.abspath(n) for n in names])
        return None
    name = str(os.fspath(path))
    if os.path.isdir(name):
        if any(entry.lower().endswith(EXTENSION) and not entry.startswith(".") for entry in os.listdir(name)):
            return ("pattern", os.path.join(os.path.abspath(name), "*" + EXTENSION))
        return None
    if not name.lower().endswith(EXTENSION):
        return None
    base = os.path.basename(name)
    # A name that exists is that file, whatever it holds ("scan_%d.orvek" too).
    if not os.path.lexists(name) and ("*" in base or "?" in base or _COUNTER.search(base)):
        return ("pattern", os.path.abspath(name))
    return ("file", os.path.abspath(name))


def read(source):
    """The layer data of a source from _source: [(data, attributes, "image"), ...]."""
    kind, where = source
    if kind == "file":
        opened = _io.open(where)
        if isinstance(opened, _pyramid.Pyramid):
            return [_multiscale_layer(opened, _stem(where), where)]
        if isinstance(opened, _image.MultiImage):
            stem = _stem(where)
            frames = list(opened)
            lazy = sum(frame.nbytes for frame in frames) > memory_limit()
            return [_layer(frame, f"{stem} frame {i}", where, lazy) for i, frame in enumerate(frames)]
        return [_layer(opened, _stem(where), where, opened.nbytes > memory_limit())]
    import plexo
    plexo.init()
    label = where if kind == "pattern" else os.path.dirname(where[0])
    try:
        if kind == "pattern":
            view = plexo.StackReader.open_image_from_pattern(where)
        else:
            view = plexo.StackReader.open_image_from_uri_list([vexa.Uri.fromPath(p).toString() for p in where])
    except vexa.Error as error:
        raise _paths.named_error(label, error) from error
    image = _image.Image(view, path=label)
    name = _pattern_name(label) if kind == "pattern" else _stem(label)
    return [_layer(image, name, label, image.nbytes > memory_limit())]


def _multiscale_layer(pyramid, name, path):
    """One multiscale layer of a pyramid: a lazy array per level, finest first, with level 0's
    scale, translate, units and metadata, the axis names as labels, and contrast limits from
    the coarsest level (what napari draws first)."""
    levels = pyramid.levels
    data, attributes, kind = _layer(levels[0], name, path, lazy=False, read=False)
    arrays = [_lazy(level, f"{name}-{k}") for k, level in enumerate(levels)]
    attributes["multiscale"] = True
    attributes["axis_labels"] = list(pyramid.axes)
    rgb = attributes.get("rgb", False)
    channels = "channel_axis" in attributes
    if not rgb:
        coarsest = np.asarray(arrays[-1])
        if channels:
            flat = coarsest.reshape(-1, coarsest.shape[-1])
            attributes["contrast_limits"] = [_limits(flat[:, c]) for c in range(flat.shape[-1])]
        else:
            attributes["contrast_limits"] = _limits(coarsest)
    elif levels[0].dtype == np.uint8:
        attributes["contrast_limits"] = (0, 255)
    return (arrays, attributes, kind)


def _stem(path):
    name = os.path.basename(path.rstrip(os.sep)) or path
    return name[:-len(EXTENSION)] if name.lower().endswith(EXTENSION) else name


def _pattern_name(pattern):
    """The layer name of a pattern of slice files: the pattern's file name without the
    extension ("slice_*"), or the folder's name when the name has no fixed part ("*.orvek", a
    folder opened as its slices)."""
    stem = _stem(pattern)
    if re.sub(r"[*?\[\]]|" + _COUNTER.pattern, "", stem).strip(" ._-"):
        return stem
    return _stem(os.path.dirname(pattern)) or stem


def _is_rgb(image):
    properties = image.view.properties()
    if properties is None or image.ndim == image.spatial_ndim:
        return False
    return properties.imageInfo().interpretation() == vexa.ImageInterpretation.RGB


def _layer(image, name, path, lazy, read=True):
    """The layer data of `image`: its pixels, or with `lazy` a dask array over them (without
    `read`, None: the caller gives the data)."""
    rgb = _is_rgb(image)
    channels = image.ndim > image.spatial_ndim and not rgb
    attributes = {
        "name": name,
        "scale": image.spacing,
        "translate": image.origin,
        "metadata": {**image.metadata, PATH_KEY: _paths.shown(path)},
    }
    units = _units(image.unit, image.spatial_ndim)
    if units is not None:
        attributes["units"] = units
    if image.axes:
        attributes["axis_labels"] = list(image.axes)
    if rgb:
        attributes["rgb"] = True
    if not read:
        data = None
    elif not lazy:
        data = image.read()
    else:
        data = _lazy(image, name)
        attributes["contrast_limits"] = _contrast_limits(data, rgb, channels)
    if channels:
        # napari splits the channel axis into one layer per channel, each with these values.
        attributes["channel_axis"] = image.ndim - 1
        attributes["name"] = [f"{name} channel {c}" for c in range(image.shape[-1])]
    return (data, attributes, "image")


def _pint_unit(text):
    """The unit napari's registry (pint's application registry) reads from `text`, or None."""
    try:
        import pint
        quantity = pint.get_application_registry().parse_expression(text)
    except Exception:  # pint's parser raises many kinds for text that is not a unit
        return None
    if not isinstance(quantity, pint.Quantity) or quantity.magnitude != 1 or quantity.dimensionless:
        return None
    return quantity.units


def _units(unit, count):
    """The layer's `units` for the image's spatial unit (the same for every axis); None for no
    unit, or one napari does not know (the layer stays in pixels then)."""
    if not unit or _pint_unit(unit) is None:
        return None
    return (unit,) * count


def _unit_text(units, count):
    """The spatial unit to store for a layer's `units` (of its last `count` axes): "" for pixels
    (napari's default), else the unit's ASCII symbol ("um", not "micrometer") when it reads back
    as the same unit, or its name. Axes of different units store none, with a warning."""
    if units is None:
        return None
    if isinstance(units, str) or not hasattr(units, "__len__"):
        units = [units]
    named = {str(u) for u in list(units)[-count:]} - {"pixel", ""}
    if not named:
        return ""
    if len(named) > 1:
        warnings.warn(f"the layer's axes have different units ({', '.join(sorted(named))}); an ORVEK image holds "
                      "one spatial unit: none was written", stacklevel=3)
        return ""
    [name] = named
    unit = _pint_unit(name)
    if unit is None:
        return name
    symbol = format(unit, "~").replace("\u00b5", "u")  # ASCII, as ORVEK files write micrometres
    return symbol if symbol and _pint_unit(symbol) == unit else name


def _lazy(image, name):
    """A dask array over `image`, one chunk per plane of its first axis (whole images of two
    spatial axes are cut into bands of rows)."""
    import dask.array as da
    shape = image.shape
    if image.spatial_ndim >= 3:
        chunks = (1,) + shape[1:]
    else:
        row_bytes = image.nbytes // shape[0]
        chunks = (max(1, (16 << 20) // max(1, row_bytes)),) + shape[1:]
    return da.from_array(image, chunks=chunks, name=f"plexo-napari-{name}-{id(image):x}", lock=False,
                         fancy=False, asarray=True, inline_array=True)


def _contrast_limits(data, rgb, channels):
    """Contrast limits from what napari shows first: the middle plane of a volume, the chunk of
    rows around the middle of a 2-D image, so that opening reads no more than that for them."""
    if rgb:
        return (0, 255) if data.dtype == np.uint8 else None
    row = (data.shape[0] - 1) // 2
    if data.ndim - channels >= 3:
        middle = np.asarray(data[row])
    else:
        rows = data.chunks[0][0]  # the chunk that holds the middle row
        start = row // rows * rows
        middle = np.asarray(data[start:start + rows])
    if channels:
        flat = middle.reshape(-1, middle.shape[-1])
        return [_limits(flat[:, c]) for c in range(flat.shape[-1])]
    return _limits(middle)


def _limits(values):
    low, high = float(np.min(values)), float(np.max(values))
    return (low, high if high > low else low + 1)


# ---------------------------------------------------------------------------------------
# Writing


def write_image(path, data, attributes):
    """Writes an image layer as an ORVEK image: its scale and translate become the spacing and
    origin, its units the unit, its metadata (what can be stored) the metadata, an RGB layer an
    RGB image."""
    levels = len(data) if isinstance(data, Sequence) else 0  # a list, or napari's MultiScaleData
    if levels:  # a multiscale layer: a pyramid of as many levels, built from its full resolution
        data = data[0]
    array = np.asarray(data)
    rgb = bool(attributes.get("rgb", False))
    spatial = array.ndim - 1 if rgb else array.ndim
    spacing = _calibration(attributes.get("scale"), spatial, 1.0)
    origin = _calibration(attributes.get("translate"), spatial, 0.0)
    unit = _unit_text(attributes.get("units"), spatial)
    keywords = dict(spacing=spacing, origin=origin, unit=unit or None, metadata=_storable(attributes.get("metadata")),
                    rgb=rgb, axes=_axis_names(attributes.get("axis_labels"), spatial))
    if levels:
        _pyramid.write_pyramid(path, array, levels=levels, **keywords)
    else:
        _io.imwrite(path, array, **keywords)
    return [path]


def _axis_names(labels, count):
    """The layer's axis labels as the image's axis names, None for napari's own ("-3", "-2",
    "-1": the axes are unnamed) or labels that are not one distinct name per axis."""
    if labels is None:
        return None
    labels = [str(label) for label in labels][-count:]
    defaults = [str(k) for k in range(-count, 0)]
    if len(labels) != count or labels == defaults or len(set(labels)) != count or not all(labels):
        return None
    return labels


def _calibration(values, count, default):
    if values is None:
        return None
    values = [float(v) for v in values]
    return values[-count:] if len(values) >= count else [default] * (count - len(values)) + values


def _storable(metadata):
    """The entries of a layer's metadata that the file can hold and give back as they are (the
    reader's file path left out); the others are left out and named in a warning."""
    return _description.storable_metadata(
        {str(key): value for key, value in dict(metadata or {}).items() if key != PATH_KEY}, "drop")
