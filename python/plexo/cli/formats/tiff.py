"""TIFF: read page by page with tifffile (plain TIFF, ImageJ hyperstacks, OME-TIFF), written as
an ImageJ hyperstack when the image can be one, as OME-TIFF for a name .ome.tif, else as a TIFF
with its shape and calibration in the description."""
import contextlib
import json
import math
import re
import threading

import numpy as np

from .._errors import CommandError, UsageError, require
from ._common import attributes_of, keywords_from, replacing
from ._microscopy import MICROSCOPY_AXES, microscopy_axes, ome_unit, plexo_unit, shown_axes

__all__ = ["read", "write"]

# The edge of the tiles of a TIFF page larger than a slab.
_TIFF_TILE = 256


class _TiffPages:
    """The pages of a TIFF series as an array: a slice reads the pages it covers."""

    def __init__(self, tif, series, index):
        self._tif, self._series = tif, index
        self.shape, self.dtype = tuple(series.shape), series.dtype
        self.ndim = len(self.shape)
        self.page_ndim = len(series.keyframe.shape)
        self._outer = self.shape[:self.ndim - self.page_ndim]

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        outer = [range(*k.indices(n)) for k, n in zip(key, self._outer)]
        inner = key[len(self._outer):]
        out = None
        for position in np.ndindex(*(len(r) for r in outer)):
            page_index = int(np.ravel_multi_index([r[i] for r, i in zip(outer, position)], self._outer)) \
                if self._outer else 0
            page = self._tif.asarray(key=page_index, series=self._series)[inner]
            if out is None:
                out = np.empty(tuple(len(r) for r in outer) + page.shape, page.dtype)
            out[position] = page
        if out is None:
            out = np.empty(tuple(len(r) for r in outer) + self.shape[len(self._outer):], self.dtype)
        return out


def read(location, frame):
    """The pixels of series `frame` (default 0) of the TIFF file at `location`, read page by
    page, and their description."""
    tifffile = require("tifffile")

    try:
        tif = tifffile.TiffFile(location.path)
    except (tifffile.TiffFileError, OSError, ValueError) as error:
        raise CommandError(f"{location}: not a TIFF file: {error}") from error
    if not tif.series:
        tif.close()
        raise CommandError(f"{location}: not a TIFF file: it holds no image")
    index = frame or 0
    if not 0 <= index < len(tif.series):
        tif.close()
        raise UsageError(f"{location}: no series {index} (the file has {len(tif.series)})")
    series = tif.series[index]
    try:
        _check_claim(location, tif, series)
    except CommandError:
        tif.close()
        raise
    rgb = series.axes.endswith("S") and series.shape[-1] in (3, 4)
    keywords = _tiff_calibration(tif, series, index, rgb)
    shape = keywords.pop("shape", None)
    lock = threading.Lock()
    if len(series.levels) > 1 and (shape is None or tuple(shape) == tuple(series.shape)):
        keywords.update(_tiff_levels(series, keywords, rgb, lock))
    pages = _TiffPages(tif, series, index)
    if pages.shape[pages.ndim - pages.page_ndim:] != tuple(series.keyframe.shape):
        array = series.asarray()  # pages that do not tile the series: read it whole
        return _with_shape(array, shape), dict(rgb=rgb, on_close=tif.close, **keywords)
    chunks: tuple[int, ...] | None = (1,) * (pages.ndim - pages.page_ndim) + pages.shape[pages.ndim - pages.page_ndim:]
    if pages.ndim == pages.page_ndim:
        chunks = None
    array = _with_shape(pages, shape)
    if array is not pages:
        chunks = None
    return array, dict(rgb=rgb, chunks=chunks, lock=lock, on_close=tif.close, **keywords)


def _tiff_levels(series, keywords, rgb, lock):
    """The keywords of a Source for the pyramid levels of a series (SubIFDs of each page): each
    level read lazily, its spacing level 0's times its factor and its origin moved to the centre
    of its first element; none when a level is not a whole reduction of level 0."""
    zarr = require("zarr")
    spatial = len(series.shape) - (1 if rgb else 0)
    base = series.levels[0].shape[:spatial]
    spacing = list(keywords.get("spacing") or [1.0] * spatial)
    origin = list(keywords.get("origin") or [0.0] * spatial)
    factors, sources = [tuple([1] * spatial)], []
    for level in series.levels[1:]:
        shape = level.shape[:spatial]
        factor = tuple(max(1, round(n / m)) for n, m in zip(base, shape))
        if len(level.shape) != len(series.shape) or any(
                m not in (-(-n // f), max(1, n // f)) for n, m, f in zip(base, shape, factor)):
            return {}
        factors.append(factor)
        sources.append(dict(array=zarr.open(level.aszarr(), mode="r"), rgb=rgb, lock=lock,
                            spacing=[s * f for s, f in zip(spacing, factor)],
                            origin=[o + (f - 1) / 2 * s for o, s, f in zip(origin, spacing, factor)],
                            unit=keywords.get("unit"), axes=keywords.get("axes")))
    axes = keywords.get("axes")
    names = [str(a).lower() for a in axes] if axes else [f"d{i}" for i in range(spatial - 2)] + ["y", "x"]
    return {"levels": sources, "pyramid": {"method": "unknown", "axes": names, "factors": factors}}


# More than any codec TIFF files use packs into a byte (deflate's limit is about 1032:1).
_MAX_COMPRESSION = 1100


def _check_claim(location, tif, series):
    """Refuses a series that claims more pixels than the file can hold (uncompressed: its size;
    compressed: more than any codec packs into it) before any work is planned on the claim."""
    claimed = math.prod(series.shape) * series.dtype.itemsize
    stored = tif.filehandle.size
    compressed = int(series.keyframe.compression) != 1
    limit = stored * (_MAX_COMPRESSION if compressed else 1)
    if claimed > limit:
        shape = " x ".join(str(n) for n in series.shape)
        raise CommandError(f"{location}: the file claims {shape} pixels of {series.dtype} ({claimed} bytes), more "
                           f"than its {stored} bytes can hold{' compressed' if compressed else ''}: it is damaged "
                           "or not what it claims")


def _tiff_calibration(tif, series, index, rgb):
    """The Source keywords of series `index` (and "shape": the shape it was written with, when
    the file says): from the description a plain TIFF written here has, or from the ImageJ or
    OME metadata, completed by what plexo keeps beside them."""
    shaped = tif.shaped_metadata or ()
    if index < len(shaped) and shaped[index]:
        return {**keywords_from(shaped[index]), "shape": shaped[index].get("shape")}
    axes = series.axes[:-1] if rgb else series.axes
    if tif.is_ome:
        keywords, extras = _ome_tiff_calibration(tif.ome_metadata, index, axes)
    elif tif.is_imagej:
        keywords, extras = _imagej_calibration(tif, axes)
    else:
        return {}
    keywords["axes"] = axes if set(axes) <= set(MICROSCOPY_AXES) else None
    return _with_extras(keywords, extras)


def _imagej_calibration(tif, axes):
    """(Source keywords, the text of Info) of an ImageJ hyperstack."""
    ij = tif.imagej_metadata or {}
    page = tif.pages[0]
    sizes = {"T": ij.get("finterval", 1.0), "Z": ij.get("spacing", 1.0), "X": _pixel_size(page, "XResolution"),
             "Y": _pixel_size(page, "YResolution")}
    keywords = {"spacing": [float(sizes.get(a) or 1.0) for a in axes], "unit": _imagej_unit(ij.get("unit"))}
    return keywords, ij.get("Info")


def _with_extras(keywords, text):
    """`keywords` completed by what plexo writes beside ImageJ and OME metadata: a JSON object
    of the attributes of attributes_of and the shape (values it holds win over those read from
    the metadata, which cannot hold them all: the spacing of C, the origin, no unit...)."""
    extras = None
    if isinstance(text, str):
        with contextlib.suppress(ValueError):
            extras = json.loads(text)
    if not isinstance(extras, dict):
        return keywords
    values = keywords_from(extras)
    if "unit" in extras:  # "" when the image has none
        keywords["unit"] = values.pop("unit") or None
    keywords.update({key: value for key, value in values.items() if value is not None and value != {}})
    keywords["shape"] = extras.get("shape")
    return keywords


def _with_shape(array, shape):
    """`array` seen with the shape it was written with, when the reader dropped axes of length 1
    from it (ImageJ and OME readers do); else `array` itself."""
    if not isinstance(shape, list) or not all(isinstance(n, int) for n in shape):
        return array
    shape = tuple(shape)
    if shape == tuple(array.shape) or [n for n in shape if n != 1] != [n for n in array.shape if n != 1]:
        return array
    return _Reshaped(array, shape)


class _Reshaped:
    """An array seen with axes of length 1 added or removed: the same pixels in the same order."""

    def __init__(self, array, shape):
        self._array = array
        self.shape, self.ndim, self.dtype = shape, len(shape), np.dtype(array.dtype)

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        wanted = tuple(len(range(*k.indices(n))) for k, n in zip(key, self.shape) if isinstance(k, slice))
        # The axes longer than 1 are the same, in the same order, on both sides.
        carried = iter(k if isinstance(k, slice) else slice(k % n, k % n + 1)
                       for k, n in zip(key, self.shape) if n != 1)
        inner = tuple(slice(None) if n == 1 else next(carried) for n in self._array.shape)
        block = np.asarray(self._array[inner])
        return block.reshape(wanted) if block.size == math.prod(wanted) else np.empty(wanted, self.dtype)


def _ome_tiff_calibration(ome_xml, index, axes):
    """(Source keywords, the text of the image's Description) of series `index` of an
    OME-TIFF: spacing per axis and the unit from its OME-XML."""
    import xml.etree.ElementTree as ElementTree

    try:
        root = ElementTree.fromstring(ome_xml)
    except ElementTree.ParseError:
        return {}, None
    images = [element for element in root.iter() if element.tag.rsplit("}", 1)[-1] == "Image"]
    if index >= len(images):
        return {}, None
    children = {element.tag.rsplit("}", 1)[-1]: element for element in images[index]}
    pixels, description = children.get("Pixels"), children.get("Description")
    description = description.text if description is not None else None
    if pixels is None:
        return {}, description

    def size(name):
        with contextlib.suppress(TypeError, ValueError):
            return float(pixels.get(name))
        return 1.0
    sizes = {"X": size("PhysicalSizeX"), "Y": size("PhysicalSizeY"), "Z": size("PhysicalSizeZ"),
             "T": size("TimeIncrement")}
    unit = plexo_unit(pixels.get("PhysicalSizeXUnit", "µm"))
    return {"spacing": [sizes.get(a, 1.0) for a in axes], "unit": unit}, description


def _pixel_size(page, tag):
    value = page.tags.get(tag)
    if value is None:
        return None
    numerator, denominator = value.value
    return denominator / numerator if numerator else None


def _imagej_unit(unit):
    """The unit of ImageJ metadata: none for "pixel", µm for "micron", characters written as
    \\uXXXX (as ImageJ writes what is not ASCII) decoded."""
    if unit in (None, "", "pixel"):
        return None
    unit = re.sub(r"\\u([0-9A-Fa-f]{4})", lambda match: chr(int(match[1], 16)), unit)
    return "µm" if unit in ("micron", "microns") else unit


def _imagej_unit_text(unit):
    """`unit` as ImageJ metadata holds it (ASCII): µm as "micron", which ImageJ shows as µm;
    other characters past ASCII as \\uXXXX, as ImageJ writes them."""
    if unit in ("µm", "\u03bcm"):
        return "micron"
    return "".join(c if ord(c) < 128 else "".join(f"\\u{u:04X}" for u in _utf16(c)) for c in unit)


def _utf16(character):
    data = character.encode("utf-16-be", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


# The element types an ImageJ hyperstack holds.
_IMAGEJ_TYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))


def _extras(source, axes):
    """What plexo keeps beside ImageJ and OME metadata (in Info, in the image's Description):
    the attributes of the image with its axes and shape as written."""
    values = {key: value for key, value in attributes_of(source).items() if key != "rgb"}
    values["unit"] = source.unit or ""
    values["axis_names"] = list(source.axes or axes)
    values["shape"] = list(source.shape)
    return json.dumps(values)


def _imagej_options(source, spacing):
    """The options of an ImageJ hyperstack of `source`, None when it cannot be one: plain
    types of ImageJ, axes among T, Z, C, Y, X in that order, no row or column of one pixel
    (the reader would take it for samples), less than 4 GiB."""
    axes = microscopy_axes(source)
    if (axes is None or axes != "".join(a for a in MICROSCOPY_AXES if a in axes)
            or source.dtype not in _IMAGEJ_TYPES or source.nbytes >= (4 << 30) - (1 << 20)
            or min(source.shape[source.spatial - 2:source.spatial]) == 1
            or (source.rgb and (source.dtype != np.uint8 or source.shape[-1] != 3))):
        return None
    metadata = {"axes": axes + ("S" if source.rgb else ""), "Info": _extras(source, axes)}
    if source.unit:
        metadata["unit"] = _imagej_unit_text(source.unit)
    if "Z" in axes and spacing[axes.index("Z")] > 0:
        metadata["spacing"] = spacing[axes.index("Z")]
    if "T" in axes and spacing[axes.index("T")] > 0:
        metadata["finterval"] = spacing[axes.index("T")]
    return {"imagej": True, "metadata": metadata}


def _ome_tiff_options(location, source, spacing):
    """The options of an OME-TIFF of `source`: axes, PhysicalSize* and TimeIncrement in the
    OME-XML; UsageError when its axes or unit have no OME form."""
    axes = microscopy_axes(source)
    if axes is None:
        raise UsageError(f"{location}: OME-TIFF names its axes T, C, Z, Y and X (Y and X last), not "
                         f"{shown_axes(source)}: write a .tif to keep them")
    metadata = {"axes": axes + ("S" if source.rgb else ""), "Description": _extras(source, axes)}
    unit = ome_unit(location, source.unit, 0) if source.unit else None
    for letter in "XYZ":
        if letter in axes:
            metadata[f"PhysicalSize{letter}"] = spacing[axes.index(letter)]
            if unit:
                metadata[f"PhysicalSize{letter}Unit"] = unit
    if "T" in axes:
        metadata["TimeIncrement"] = spacing[axes.index("T")]
    return {"ome": True, "photometric": "rgb" if source.rgb else "minisblack", "metadata": metadata,
            "bigtiff": source.nbytes >= (2 << 30)}


def write(location, source, progress, overwrite, warn=None):
    """An ImageJ hyperstack when the image can be one, an OME-TIFF for a name .ome.tif (with a
    pyramid's levels in SubIFDs), else a TIFF file with its shape and calibration in the
    description (as tifffile writes them)."""
    tifffile = require("tifffile")

    if source.spatial < 2:
        raise UsageError(f"{location}: a TIFF image needs at least two axes, the image has {source.spatial}")
    if not source.nbytes:
        raise UsageError(f"{location}: a TIFF file cannot hold an empty image of shape {source.shape}")
    page_ndim = 3 if source.rgb else 2
    page_shape = source.shape[source.ndim - page_ndim:]

    # A page larger than a slab is written in tiles, read one by one (a source read by pages,
    # a TIFF file, gives whole pages anyway).
    tiled = source.exceeds_slab(page_shape) and source.chunks is None

    def pages():
        for key in source.blocks():
            block = source[key]
            yield from block.reshape((-1,) + page_shape)
            progress(source.planes(block.shape))

    def tiles():
        outer = source.shape[:source.ndim - page_ndim]
        height, width = page_shape[:2]
        for page in np.ndindex(*outer):
            for y in range(0, height, _TIFF_TILE):
                for x in range(0, width, _TIFF_TILE):
                    piece = source[page + (slice(y, y + _TIFF_TILE), slice(x, x + _TIFF_TILE))]
                    tile = np.zeros((_TIFF_TILE, _TIFF_TILE) + page_shape[2:], source.dtype)
                    tile[:piece.shape[0], :piece.shape[1]] = piece
                    yield tile
            progress(source.planes((1,) * len(outer) + page_shape))

    spacing = source.spacing or (1.0,) * source.spatial
    resolution = (1.0 / spacing[-1], 1.0 / spacing[-2]) if all(v > 0 for v in spacing[-2:]) else None
    options = None
    if location.ome:
        options = _ome_tiff_options(location, source, spacing)
    elif not tiled:
        options = _imagej_options(source, spacing)
    if options is None:
        options = {"photometric": "rgb" if source.rgb else "minisblack", "metadata": attributes_of(source),
                   "bigtiff": source.nbytes >= (2 << 30)}
    if tiled:
        options["tile"] = (_TIFF_TILE, _TIFF_TILE)
    levels = _subifd_levels(location, source, tiled, warn)
    with replacing(location.path) as [file]:
        if not levels:
            tifffile.imwrite(file, tiles() if tiled else pages(), shape=source.shape, dtype=source.dtype,
                             resolution=resolution, **options)
            return
        # A pyramid: every page's smaller versions in its SubIFDs, level by level.
        with tifffile.TiffWriter(file, bigtiff=options.pop("bigtiff"), ome=options.pop("ome")) as tif:
            tif.write(pages(), shape=source.shape, dtype=source.dtype, resolution=resolution,
                      subifds=len(levels), **options)
            for level in levels:
                level_spacing = level.spacing or spacing
                tif.write(_pages_of(level, page_ndim), shape=level.shape, dtype=level.dtype, subfiletype=1,
                          photometric=options["photometric"],
                          resolution=(1.0 / level_spacing[-1], 1.0 / level_spacing[-2]))


def _pages_of(source, page_ndim):
    """The pages of `source`, slab by slab."""
    page = source.shape[source.ndim - page_ndim:]
    for key in source.blocks():
        yield from source[key].reshape((-1,) + page)


def _subifd_levels(location, source, tiled, warn):
    """The levels of a pyramid that an OME-TIFF holds as SubIFDs: those whose pages are the
    image's pages made smaller (only Y and X reduced); none, with a warning, when a level
    reduces another axis or the image is written in tiles."""
    if not source.levels or not location.ome:
        return []
    kept = all(tuple(level.shape[:source.spatial - 2]) == tuple(source.shape[:source.spatial - 2])
               for level in source.levels)
    if kept and not tiled:
        return source.levels
    if warn is not None:
        why = "its pages are tiled" if kept else "its levels reduce axes other than Y and X"
        warn(f"levels 1 to {len(source.levels)} of the pyramid are left out: an OME-TIFF holds levels of each "
             f"page, and {why}")
    return []
