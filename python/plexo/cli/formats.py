"""One small adapter per format that `plexo convert` reads and writes.

Every reader gives a Source: an array-like in numpy order (slowest axis first, RGB components
last) whose basic slices read only what they name, with the calibration in numpy order. Every
writer takes a Source and writes it slab by slab along the first axis, so that memory holds
a few slabs, never the image. A location is a path, or for HDF5 and Zarr a path and the
array inside it: `file.h5:/group/dataset`, `store.zarr:/group/array`. ORVEK images may also
be read from URLs (http://, https://, s3://) and written to S3 (s3://). A TIFF named .ome.tif
is written as OME-TIFF, a Zarr store named .ome.zarr as OME-Zarr.
"""
import contextlib
import itertools
import json
import math
import os
import re
import threading
import uuid

import numpy as np

from plexo._description import describe as describe_view
from plexo._paths import allow_data_outside_folder, shown
from plexo._staged import commit_staged, write_header

from ._errors import CommandError, UsageError, require
from ._orvek import is_remote, remote_storage

# The bytes of one slab: what a writer asks the source for at a time.
SLAB_BYTES = 64 << 20
# The edge of the tiles of a TIFF page larger than a slab.
_TIFF_TILE = 256

_EXTENSIONS = {
    ".orvek": "orvek", ".tif": "tiff", ".tiff": "tiff", ".h5": "hdf5", ".hdf5": "hdf5", ".he5": "hdf5",
    ".zarr": "zarr", ".npy": "npy", ".mhd": "metaimage", ".mha": "metaimage", ".nrrd": "nrrd", ".nhdr": "nrrd",
}
_INNER = ("hdf5", "zarr")


class Location:
    """A file and, for containers, the array inside it; `ome`: a name that asks for OME-TIFF
    (.ome.tif) or OME-Zarr (.ome.zarr)."""

    def __init__(self, text):
        self.text = text
        self.path, self.inner = text, None
        self.ome = False
        self.remote = is_remote(text)
        self.shown = shown(text, self.remote)  # without the user information or query of a URL
        if self.remote:
            self.format = _EXTENSIONS.get(os.path.splitext(self.shown)[1].lower())
            if self.format != "orvek":
                raise UsageError(f"{self.shown}: only ORVEK images (.orvek) are read from URLs or written to S3; "
                                 "convert other formats from and to local files")
            return
        for extension, kind in _EXTENSIONS.items():
            if kind in _INNER and f"{extension}:" in text:
                head, _, inner = text.partition(f"{extension}:")
                self.path, self.inner = head + extension, inner.strip("/") or None
                break
        extension = os.path.splitext(self.path.rstrip("/"))[1].lower()
        self.format = _EXTENSIONS.get(extension)
        if self.format is None:
            known = ", ".join(sorted(_EXTENSIONS))
            raise UsageError(f"{text}: unknown format (known extensions: {known})")
        stem = os.path.splitext(self.path.rstrip("/"))[0]
        self.ome = self.format in ("tiff", "zarr") and stem.lower().endswith(".ome")

    def __str__(self):
        return self.shown


class Source:
    """An image to convert: pixels read by basic slices, calibration in numpy order; `axes`:
    the names of the spatial axes (None when unnamed)."""

    def __init__(self, array, *, rgb=False, spacing=None, origin=None, unit=None, directions=None,
                 metadata=None, axes=None, chunks=None, lock=None, on_close=None):
        self.array = array
        self.shape = tuple(int(n) for n in array.shape)
        self.dtype = np.dtype(array.dtype)
        self.ndim = len(self.shape)
        self.rgb = bool(rgb)
        self.spatial = self.ndim - (1 if self.rgb else 0)
        self.spacing = _per_axis(spacing, self.spatial)
        self.origin = _per_axis(origin, self.spatial)
        self.unit = unit or None
        self.directions = None if directions is None else np.asarray(directions, dtype=float)
        self.metadata = dict(metadata or {})
        self.axes = _axis_names(axes, self.spatial)
        self.chunks = chunks
        self._lock = lock
        self._on_close = on_close

    @property
    def nbytes(self):
        return math.prod(self.shape) * self.dtype.itemsize

    def slab_rows(self):
        """How many planes along the first axis make one slab."""
        if self.chunks is not None:
            return self.chunks[0]
        plane = math.prod(self.shape[1:]) * self.dtype.itemsize
        return max(1, SLAB_BYTES // max(plane, 1))

    def block_shape(self):
        """The shape of the blocks the image is copied by: whole planes of the first axis, as
        many as fit in SLAB_BYTES; a plane larger than that is cut along the next axes (rows,
        then elements), so that a block never holds more than a slab whatever the shape claims."""
        if self.chunks is not None:
            return tuple(self.chunks)
        for axis in range(self.ndim):
            inner = math.prod(self.shape[axis + 1:]) * self.dtype.itemsize
            if inner <= SLAB_BYTES or axis == self.ndim - 1:
                return (1,) * axis + (max(1, SLAB_BYTES // max(inner, 1)),) + self.shape[axis + 1:]
        return ()

    def blocks(self):
        """The basic index of every block, in C order: written one after the other, their
        pixels are the image's bytes in C order."""
        if not self.shape:
            return
        block = self.block_shape()
        ranges = [range(0, n, max(step, 1)) for n, step in zip(self.shape, block)]
        for starts in itertools.product(*ranges):
            yield tuple(slice(start, min(start + step, n)) for start, step, n in zip(starts, block, self.shape))

    def planes(self, shape):
        """The planes of the first axis a block of `shape` amounts to (a fraction for a part of one)."""
        whole, part = math.prod(self.shape[1:]), math.prod(shape[1:])
        return shape[0] if part == whole else shape[0] * part / whole

    def __getitem__(self, key):
        with self._lock or contextlib.nullcontext():
            return np.asarray(self.array[key])

    def close(self):
        if self._on_close is not None:
            self._on_close()
            self._on_close = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def _per_axis(values, count):
    if values is None:
        return None
    values = tuple(float(v) for v in np.ravel(values))
    return values if len(values) == count else None


def _axis_names(axes, count):
    """`count` distinct names of axes as a tuple, None when `axes` is not that."""
    if axes is None or isinstance(axes, (int, float)):
        return None
    names = tuple(str(name) for name in axes)
    return names if len(names) == count and all(names) and len(set(names)) == count else None


def open_source(location, frame=None):
    """The Source at a Location (`frame`: the frame of a multi-image, the series of a TIFF)."""
    if location.format != "orvek" and location.format != "tiff" and frame is not None:
        raise UsageError(f"{location}: --frame applies to ORVEK multi-images and TIFF series only")
    if location.format not in _INNER and location.inner:
        raise UsageError(f"{location}: only HDF5 and Zarr locations name an array inside the file")
    if not location.remote and not os.path.exists(location.path):
        raise CommandError(f"{location.path}: no such file")
    return _READERS[location.format](location, frame)


def check_target(location):
    """Refuses a location nothing can be written to (a web server's URL)."""
    from plexo import remote
    if location.remote and not remote.is_s3_uri(location.path):
        raise UsageError(f"{location}: web servers are read-only: write to a file or an s3:// URI")


def existing_target(location):
    """What writing to `location` would replace: the first of the files a conversion writes
    (the header, and the data file of an ORVEK, .mhd or .nhdr header) that exists, as messages
    show it; None when there is none."""
    if location.remote:
        import vexa
        try:
            return next((shown(url, True) for url in _written_files(location) if remote_storage().exists(url)), None)
        except vexa.Error as error:
            raise CommandError(str(error)) from error
    if location.format in _INNER and location.inner and os.path.exists(location.path):
        if location.format == "hdf5":
            h5py = require("h5py")
            with h5py.File(location.path, "r") as file:
                found = location.inner in file
        else:
            found = os.path.exists(os.path.join(location.path, location.inner))
        return str(location) if found else None
    return next((path for path in _written_files(location) if os.path.lexists(path)), None)


def _written_files(location):
    """The files (or S3 objects) a conversion to `location` writes, the header first."""
    path, question, query = location.path.partition("?")
    data = {".orvek": ".bin", ".mhd": ".raw", ".nhdr": ".raw"}.get(os.path.splitext(path)[1].lower())
    if data is None:
        return [location.path]
    # The data file is named as the header, with another extension (the ORVEK plug-in's .bin).
    return [location.path, os.path.splitext(path)[0] + data + question + query]


def write(location, source, progress, overwrite=False, zarr_format=3, warn=None, chunks=None):
    """Writes `source` to `location`; `progress(planes)` is called after each slab, `warn(text)`
    for what the target cannot hold; `chunks`: the chunk shape of a Zarr array."""
    if location.format == "zarr":
        return _write_zarr(location, source, progress, overwrite, zarr_format, chunks)
    if location.format == "orvek":
        if location.remote:
            return _write_orvek_to_s3(location, source, progress, warn)
        return _write_orvek(location, source, progress, overwrite, warn)
    return _WRITERS[location.format](location, source, progress, overwrite)


def clean_metadata(values):
    """Metadata that ORVEK can hold: numbers, texts and lists of them in nested dicts (a list
    of one value as that value, an empty dict as None, as the file gives them back); other
    values become their JSON text."""
    result = {}
    for key, value in values.items():
        key = str(key).replace("\0", "")
        if isinstance(value, dict):
            result[key] = clean_metadata(value) or None
        elif isinstance(value, (bool, np.bool_)):
            result[key] = int(value)
        elif isinstance(value, (int, np.integer)):
            value = int(value)
            result[key] = value if -2**63 <= value < 2**63 else str(value)
        elif isinstance(value, (float, str, np.floating)):
            value = value.item() if isinstance(value, np.generic) else value
            result[key] = json.dumps(value) if isinstance(value, str) and "\0" in value else value
        elif isinstance(value, (list, tuple, np.ndarray)) and len(value) and (
                all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
                    and abs(v) < 2**63 for v in value)
                or all(isinstance(v, str) and "\0" not in v for v in value)):
            values = [v.item() if isinstance(v, np.generic) else v for v in value]
            values = [float(v) for v in values] if any(isinstance(v, float) for v in values) else values
            result[key] = values[0] if len(values) == 1 else values
        elif value is not None:
            result[key] = json.dumps(value, default=str)
    return result


def _attributes(source):
    """The calibration and metadata as attributes of a container (HDF5, Zarr, TIFF)."""
    values = {}
    if source.spacing is not None:
        values["spacing"] = list(source.spacing)
    if source.origin is not None:
        values["origin"] = list(source.origin)
    if source.unit:
        values["unit"] = source.unit
    if source.directions is not None:
        values["directions"] = source.directions.tolist()
    if source.rgb:
        values["rgb"] = 1
    if source.axes:
        values["axis_names"] = list(source.axes)
    if source.metadata:
        values["metadata"] = source.metadata
    return values


def _from_attributes(attributes):
    """The Source keywords of attributes written by _attributes."""
    metadata = attributes.get("metadata")
    if isinstance(metadata, (str, bytes)):
        try:
            metadata = json.loads(metadata)
        except ValueError:
            metadata = {"metadata": metadata}
    unit = attributes.get("unit")
    return {"spacing": attributes.get("spacing"), "origin": attributes.get("origin"),
            "unit": unit.decode() if isinstance(unit, bytes) else unit,
            "directions": attributes.get("directions"), "axes": attributes.get("axis_names"),
            "metadata": metadata or {}}


# -- staging a file beside its final name ---------------------------------------------------


@contextlib.contextmanager
def replacing(*paths):
    """[a new empty temporary file beside each of `paths`], put in place of them as one when
    the block succeeds, the first path last (the library's file replacement: an old file keeps
    its mode and owner; a failed block leaves every old file as it was)."""
    import vexa

    finals = [os.path.abspath(path) for path in paths]
    replacement = vexa.FileReplacement.create(finals[0], False)
    try:
        temporaries = [replacement.temporary() for _ in finals]
        yield temporaries
        for temporary, final in zip(temporaries, finals):
            replacement.bind(temporary, final)
        replacement.commit()
    finally:
        if not replacement.committed():
            replacement.discard()


def _append_raw(path, source, progress):
    """The pixels as raw bytes in C order (dimension 0 of the file fastest), block by block."""
    with open(path, "ab") as file:
        for key in source.blocks():
            block = np.ascontiguousarray(source[key], dtype=source.dtype.newbyteorder("<"))
            file.write(memoryview(block).cast("B"))
            progress(source.planes(block.shape))


# -- ORVEK ------------------------------------------------------------------------------------


def _read_orvek(location, frame):
    import plexo
    import vexa
    try:
        image = plexo.open(location.path)
    except (vexa.Error, OSError) as error:
        raise CommandError(str(error)) from error
    if isinstance(image, plexo.MultiImage):
        count = len(image)
        if frame is None and count != 1:
            image.close()
            raise UsageError(f"{location}: a multi-image of {count} frames: choose one with --frame")
        try:
            image = image[frame or 0]
        except IndexError as error:
            raise UsageError(str(error)) from error
    elif frame not in (None, 0):
        raise UsageError(f"{location}: a single image has no frame {frame}")
    _, components = vexa.numpy_dtype(image.view.dataType())
    spatial = image.ndim - (1 if components else 0)
    return Source(image, rgb=bool(components), spacing=image.spacing, origin=image.origin, unit=image.unit,
                  directions=image.directions if spatial else None, metadata=image.metadata, axes=image.axes,
                  on_close=image.close)


class _Described:
    """Collects the properties and metadata that the image layer describes a view with."""

    properties = None
    metadata = None

    def setProperties(self, properties):
        self.properties = properties

    def setMetadata(self, metadata):
        self.metadata = metadata


def _describe(source, warn, view=None):
    """Describes `view` (default: returns the (properties, metadata)) with the calibration and
    metadata of a Source; what the image cannot hold is left out with a warning."""
    import vexa

    metadata = clean_metadata(source.metadata)
    spacing = source.spacing
    if spacing is not None and any(not v > 0 for v in spacing):
        warn(f"spacing {spacing} left out: it must be positive")
        spacing = None
    directions = source.directions
    if directions is not None and directions.shape != (min(source.spatial, 3),) * 2:
        warn("directions left out: they do not fit the axes")
        directions = None
    shape = source.shape[:source.spatial]
    components = source.shape[-1] if source.rgb else 0
    while True:
        described = view if view is not None else _Described()
        try:
            describe_view(described, shape, spacing, source.origin, source.unit, directions, metadata, source.rgb,
                     components, source.axes)
            break
        except (ValueError, TypeError, OverflowError, vexa.Error) as error:
            if directions is not None:
                warn(f"directions left out: {error}")
                directions = None
            elif metadata:
                warn(f"metadata left out: {error}")
                metadata = None
            else:
                raise
    return described.properties, described.metadata


class _Counted:
    """A source seen by dask: each slab read moves the progress on."""

    def __init__(self, source, progress):
        self._source = source
        self._progress = progress
        self.shape, self.dtype, self.ndim = source.shape, source.dtype, source.ndim

    def __getitem__(self, key):
        block = self._source[key]
        self._progress(self._source.planes(block.shape))
        return block


def _write_orvek(location, source, progress, overwrite, warn=None):
    da = require("dask.array")

    import plexo
    import vexa

    warn = warn or (lambda text: None)
    if source.rgb:
        return _write_orvek_components(location, source, progress, warn)
    properties, metadata = _describe(source, warn)
    array = da.from_array(_Counted(source, progress), chunks=source.block_shape(), lock=False, asarray=False,
                          fancy=False, name=f"plexo-convert-{uuid.uuid4().hex}",
                          meta=np.empty((0,) * source.ndim, source.dtype))
    try:
        plexo.write_dask(array, location.path, properties=properties, metadata=metadata, scheduler="threads")
    except vexa.Error as error:
        raise CommandError(f"{location}: {error}") from error


def _write_orvek_components(location, source, progress, warn):
    """An RGB image into ORVEK (the chunked writer stores plain element types only): the pixels
    go slab by slab into the staged data file, then the plug-in writes the header of a view
    over that file mapped read-only (it reads no pixel); the files replace any old ones as one."""
    import vexa

    replacement = vexa.FileReplacement.create(os.path.abspath(location.path), False)
    try:
        pixels_path = replacement.temporary()
        _append_raw(pixels_path, source, progress)
        data_path = write_header(replacement, pixels_path, source.shape, source.dtype,
                                 lambda view: _describe(source, warn, view), rgb=True)
        commit_staged(replacement, pixels_path, data_path)
    finally:
        if not replacement.committed():
            replacement.discard()


def _write_orvek_to_s3(location, source, progress, warn):
    """An ORVEK image to S3: written slab by slab into a local temporary folder, then uploaded
    from there (the data objects first, the header last), so that memory holds a few slabs."""
    import tempfile

    import plexo
    import vexa

    with tempfile.TemporaryDirectory(prefix="plexo-convert-") as folder:
        staged = Location(os.path.join(folder, "image.orvek"))
        try:
            _write_orvek(staged, source, progress, True, warn)
        except CommandError as error:  # named by the target, not the staging folder
            raise CommandError(str(error).replace(staged.path, location.shown)) from error
        try:
            with plexo.open(staged.path) as image:
                plexo.write_view_to_uri(image.view, location.path)
        except vexa.Error as error:
            raise CommandError(str(error)) from error


# -- TIFF -------------------------------------------------------------------------------------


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


def _read_tiff(location, frame):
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
    rgb = series.axes.endswith("S") and series.shape[-1] in (3, 4)
    keywords = _tiff_calibration(tif, series, index, rgb)
    shape = keywords.pop("shape", None)
    pages = _TiffPages(tif, series, index)
    if pages.shape[pages.ndim - pages.page_ndim:] != tuple(series.keyframe.shape):
        array = series.asarray()  # pages that do not tile the series: read it whole
        return Source(_with_shape(array, shape), rgb=rgb, on_close=tif.close, **keywords)
    chunks = (1,) * (pages.ndim - pages.page_ndim) + pages.shape[pages.ndim - pages.page_ndim:]
    if pages.ndim == pages.page_ndim:
        chunks = None
    array = _with_shape(pages, shape)
    if array is not pages:
        chunks = None
    return Source(array, rgb=rgb, chunks=chunks, lock=threading.Lock(), on_close=tif.close, **keywords)


def _tiff_calibration(tif, series, index, rgb):
    """The Source keywords of series `index` (and "shape": the shape it was written with, when
    the file says): from the description a plain TIFF written here has, or from the ImageJ or
    OME metadata, completed by what plexo keeps beside them."""
    shaped = tif.shaped_metadata or ()
    if index < len(shaped) and shaped[index]:
        return {**_from_attributes(shaped[index]), "shape": shaped[index].get("shape")}
    axes = series.axes[:-1] if rgb else series.axes
    if tif.is_ome:
        keywords, extras = _ome_tiff_calibration(tif.ome_metadata, index, axes)
    elif tif.is_imagej:
        keywords, extras = _imagej_calibration(tif, axes)
    else:
        return {}
    keywords["axes"] = axes if set(axes) <= set(_MICROSCOPY_AXES) else None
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
    of the attributes of _attributes and the shape (values it holds win over those read from
    the metadata, which cannot hold them all: the spacing of C, the origin, no unit...)."""
    extras = None
    if isinstance(text, str):
        with contextlib.suppress(ValueError):
            extras = json.loads(text)
    if not isinstance(extras, dict):
        return keywords
    values = _from_attributes(extras)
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


# Lengths in the units plexo writes, as OME-XML (UnitsLength) and OME-Zarr (UDUNITS) name them.
_LENGTH_UNITS = {"Å": ("Å", "angstrom"), "pm": ("pm", "picometer"), "nm": ("nm", "nanometer"),
                 "µm": ("µm", "micrometer"), "mm": ("mm", "millimeter"), "cm": ("cm", "centimeter"),
                 "m": ("m", "meter"), "km": ("km", "kilometer")}
# Other names of those units that files use (ImageJ's micron, the Greek letter mu, ...).
_UNIT_ALIASES = {"um": "µm", "\u03bcm": "µm", "micron": "µm", "microns": "µm", "\\u00B5m": "µm",
                 **{name: unit for unit, (_, name) in _LENGTH_UNITS.items()}}


def _plexo_unit(text):
    """A unit read from OME or NRRD metadata, as plexo writes it ("micrometer" and "um" are µm)."""
    return _UNIT_ALIASES.get(text, text) if text else None


def _ome_unit(location, unit, kind):
    """The OME-XML symbol (kind 0) or OME-Zarr name (kind 1) of `unit`; UsageError for a unit
    OME does not know."""
    known = _LENGTH_UNITS.get(_UNIT_ALIASES.get(unit, unit))
    if known is None:
        raise UsageError(f"{location}: OME holds lengths in {', '.join(_LENGTH_UNITS)}, not in {unit!r}: write a "
                         f"{'.tif' if kind == 0 else '.zarr'} to keep that unit")
    return known[kind]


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
    unit = _plexo_unit(pixels.get("PhysicalSizeXUnit", "µm"))
    return {"spacing": [sizes.get(a, 1.0) for a in axes], "unit": unit}, description


def _ome_zarr_level0(group):
    """(path of the full-resolution array, calibration keywords) of an OME-Zarr image group
    (multiscales in the attributes, or under "ome" as newer versions write them), or None."""
    attributes = dict(group.attrs)
    multiscales = attributes.get("multiscales") or (attributes.get("ome") or {}).get("multiscales")
    if not multiscales:
        return None
    first = multiscales[0]
    datasets = first.get("datasets") or []
    if not datasets:
        return None
    keywords = {}
    for transform in list(first.get("coordinateTransformations") or []) + list(
            datasets[0].get("coordinateTransformations") or []):
        if transform.get("type") == "scale" and "scale" in transform:
            keywords["spacing"] = [float(v) for v in transform["scale"]]
        elif transform.get("type") == "translation" and "translation" in transform:
            keywords["origin"] = [float(v) for v in transform["translation"]]
    axes = [axis for axis in first.get("axes") or [] if isinstance(axis, dict)]
    units = [axis.get("unit") for axis in axes if axis.get("type") == "space" and axis.get("unit")]
    if units:
        keywords["unit"] = _plexo_unit(units[0])
    names = [str(axis.get("name", "")) for axis in axes]
    keywords["axes"] = [name.upper() if name.upper() in _MICROSCOPY_AXES else name for name in names]
    return datasets[0]["path"], keywords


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


_IMAGEJ_TYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))
# The axes of microscopy images, in the order ImageJ stores them.
_MICROSCOPY_AXES = "TZCYX"
# The axes of an image whose axes have no names, by their count.
_DEFAULT_AXES = {2: "YX", 3: "ZYX", 4: "TZYX", 5: "TZCYX"}


def _microscopy_axes(source):
    """The spatial axes of `source` as letters among T, Z, C, Y and X (Y and X last): their
    names, or the usual ones for their count when unnamed; None when they have no such form."""
    if source.axes is None:
        return _DEFAULT_AXES.get(source.spatial)
    letters = "".join(source.axes).upper()
    if len(letters) != source.spatial or not set(letters) <= set(_MICROSCOPY_AXES) or not letters.endswith("YX"):
        return None
    return letters


def _shown_axes(source):
    return "".join(source.axes) if source.axes and all(len(a) == 1 for a in source.axes) else (
        str(list(source.axes)) if source.axes else f"({source.spatial} unnamed)")


def _extras(source, axes):
    """What plexo keeps beside ImageJ and OME metadata (in Info, in the image's Description):
    the attributes of the image with its axes and shape as written."""
    values = {key: value for key, value in _attributes(source).items() if key != "rgb"}
    values["unit"] = source.unit or ""
    values["axis_names"] = list(source.axes or axes)
    values["shape"] = list(source.shape)
    return json.dumps(values)


def _imagej_options(source, spacing):
    """The options of an ImageJ hyperstack of `source`, None when it cannot be one: plain
    types of ImageJ, axes among T, Z, C, Y, X in that order, no row or column of one pixel
    (the reader would take it for samples), less than 4 GiB."""
    axes = _microscopy_axes(source)
    if (axes is None or axes != "".join(a for a in _MICROSCOPY_AXES if a in axes)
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
    axes = _microscopy_axes(source)
    if axes is None:
        raise UsageError(f"{location}: OME-TIFF names its axes T, C, Z, Y and X (Y and X last), not "
                         f"{_shown_axes(source)}: write a .tif to keep them")
    metadata = {"axes": axes + ("S" if source.rgb else ""), "Description": _extras(source, axes)}
    unit = _ome_unit(location, source.unit, 0) if source.unit else None
    for letter in "XYZ":
        if letter in axes:
            metadata[f"PhysicalSize{letter}"] = spacing[axes.index(letter)]
            if unit:
                metadata[f"PhysicalSize{letter}Unit"] = unit
    if "T" in axes:
        metadata["TimeIncrement"] = spacing[axes.index("T")]
    return {"ome": True, "photometric": "rgb" if source.rgb else "minisblack", "metadata": metadata,
            "bigtiff": source.nbytes >= (2 << 30)}


def _write_tiff(location, source, progress, overwrite):
    """An ImageJ hyperstack when the image can be one, an OME-TIFF for a name .ome.tif, else a
    TIFF file with its shape and calibration in the description (as tifffile writes them)."""
    tifffile = require("tifffile")

    if source.spatial < 2:
        raise UsageError(f"{location}: a TIFF image needs at least two axes, the image has {source.spatial}")
    if not source.nbytes:
        raise UsageError(f"{location}: a TIFF file cannot hold an empty image of shape {source.shape}")
    page_ndim = 3 if source.rgb else 2
    page_shape = source.shape[source.ndim - page_ndim:]

    # A page larger than a slab is written in tiles, read one by one (a source read by pages,
    # a TIFF file, gives whole pages anyway).
    tiled = math.prod(page_shape) * source.dtype.itemsize > SLAB_BYTES and source.chunks is None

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
        options = {"photometric": "rgb" if source.rgb else "minisblack", "metadata": _attributes(source),
                   "bigtiff": source.nbytes >= (2 << 30)}
    if tiled:
        options["tile"] = (_TIFF_TILE, _TIFF_TILE)
    with replacing(location.path) as [temporary]:
        tifffile.imwrite(temporary, tiles() if tiled else pages(), shape=source.shape, dtype=source.dtype,
                         resolution=resolution, **options)


# -- HDF5 -------------------------------------------------------------------------------------


def _read_hdf5(location, frame):
    h5py = require("h5py")

    try:
        file = h5py.File(location.path, "r")
    except OSError as error:
        raise CommandError(f"{location}: not an HDF5 file: {error}") from error
    name = location.inner
    if name is None:
        found = []
        file.visititems(lambda key, item: found.append(key) if isinstance(item, h5py.Dataset) else None)
        if len(found) != 1:
            file.close()
            raise UsageError(f"{location}: name the dataset as {location.path}:/NAME "
                             f"(the file has {', '.join(found) or 'none'})")
        name = found[0]
    dataset = file.get(name)
    if not isinstance(dataset, h5py.Dataset):
        file.close()
        raise CommandError(f"{location}: no dataset {name}")
    attributes = {key: _attribute(value) for key, value in dataset.attrs.items()}
    keywords = _from_attributes(attributes)
    if keywords["spacing"] is None and "element_size_um" in attributes:
        keywords["spacing"], keywords["unit"] = attributes["element_size_um"], "µm"
    extra = {key: value for key, value in attributes.items()
             if key not in ("spacing", "origin", "unit", "directions", "rgb", "metadata", "axis_names",
                            "element_size_um")}
    keywords["metadata"] = {**extra, **(keywords["metadata"] or {})}
    rgb = bool(attributes.get("rgb")) and dataset.ndim >= 2 and dataset.shape[-1] in (3, 4)
    return Source(dataset, rgb=rgb, lock=threading.Lock(), on_close=file.close, **keywords)


def _attribute(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value.item() if isinstance(value, np.generic) else value


def _write_hdf5(location, source, progress, overwrite):
    """The dataset is written under a temporary name and moved over the old one at the end."""
    h5py = require("h5py")

    name = location.inner or "data"
    folder, _, leaf = name.rpartition("/")
    staged = f"{folder}/.{leaf}.{uuid.uuid4().hex[:8]}.part" if folder else f".{leaf}.{uuid.uuid4().hex[:8]}.part"
    with h5py.File(location.path, "a") as file:
        try:
            dataset = file.create_dataset(staged, shape=source.shape, dtype=source.dtype,
                                          chunks=True if source.nbytes else None)
            for key, value in _attributes(source).items():
                dataset.attrs[key] = json.dumps(value) if isinstance(value, dict) else value
            for key in source.blocks():
                block = source[key]
                dataset[key] = block
                progress(source.planes(block.shape))
            if name in file:
                del file[name]
            file.move(staged, name)
        finally:
            if staged in file:
                del file[staged]


# -- Zarr -------------------------------------------------------------------------------------


def _read_zarr(location, frame):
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
        path, keywords = level0
        array = group[path]
        # The attributes plexo writes on the array complete what OME-Zarr holds.
        written = _from_attributes(dict(array.attrs))
        keywords.update({key: value for key, value in written.items() if value is not None and value != {}})
        return Source(array, **keywords)
    attributes = dict(array.attrs)
    rgb = bool(attributes.get("rgb")) and array.ndim >= 2 and array.shape[-1] in (3, 4)
    return Source(array, rgb=rgb, **_from_attributes(attributes))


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


def _write_zarr(location, source, progress, overwrite, zarr_format=3, chunks=None):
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
            array = _create_ome_zarr(zarr, store, location, source, order, chunks, zarr_format, overwrite)
        else:
            order = tuple(range(source.ndim))
            array = zarr.create_array(store=store, name=location.inner, shape=source.shape, dtype=source.dtype,
                                      chunks=chunks, zarr_format=zarr_format, overwrite=overwrite,
                                      attributes=_attributes(source))
        for key in source.blocks():
            block = source[key]
            array[tuple(key[axis] for axis in order)] = block.transpose(order)
            progress(source.planes(block.shape))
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
    axes = _microscopy_axes(source)
    if axes is None:
        raise UsageError(f"{location}: OME-Zarr names its axes t, c, z, y, x (y and x last), not "
                         f"{_shown_axes(source)}: write a .zarr to keep them")
    order = tuple(sorted(range(source.ndim), key=lambda axis: "TCZYX".index(axes[axis])))
    if order != tuple(range(source.ndim)) and source.directions is not None and not np.allclose(
            source.directions, np.eye(len(source.directions))):
        raise UsageError(f"{location}: OME-Zarr stores the axes {axes} as {''.join(axes[a] for a in order)}, "
                         "which would leave the directions wrong: write a .zarr to keep them")
    return order


def _create_ome_zarr(zarr, store, location, source, order, chunks, zarr_format, overwrite):
    """The group of an OME-Zarr image of `source` with its axes in `order` (multiscales of one
    level, "0", with axes, units and the scale and translation of level 0), and that level's
    array, which also holds the attributes plexo writes on a Zarr array."""
    axes = "".join(_microscopy_axes(source)[axis] for axis in order)
    unit = _ome_unit(location, source.unit, 1) if source.unit else None
    spacing = source.spacing or (1.0,) * source.ndim
    transforms = [{"type": "scale", "scale": [spacing[axis] for axis in order]}]
    if source.origin is not None:
        transforms.append({"type": "translation", "translation": [source.origin[axis] for axis in order]})
    multiscale = {
        "name": os.path.basename(location.inner or location.path.rstrip("/")),
        "axes": [{"name": a.lower(), "type": _OME_ZARR_AXES[a], **({"unit": unit} if unit and a in "ZYX" else {})}
                 for a in axes],
        "datasets": [{"path": "0", "coordinateTransformations": transforms}],
    }
    if zarr_format == 2:
        attributes = {"multiscales": [{"version": "0.4", **multiscale}]}
    else:
        attributes = {"ome": {"version": "0.5", "multiscales": [multiscale]}}
    group = zarr.create_group(store=store, path=location.inner, zarr_format=zarr_format, overwrite=overwrite,
                              attributes=attributes)
    written = _attributes(source)
    for name in ("spacing", "origin"):
        if name in written:
            written[name] = [written[name][axis] for axis in order]
    written["axis_names"] = list(axes)
    return group.create_array("0", shape=tuple(source.shape[axis] for axis in order), dtype=source.dtype,
                              chunks=chunks if chunks == "auto" else tuple(chunks[axis] for axis in order),
                              attributes=written)


# -- NumPy ------------------------------------------------------------------------------------


def _read_npy(location, frame):
    try:
        mapped = np.load(location.path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError) as error:
        raise CommandError(f"{location}: not a NumPy file: {error}") from error
    if not isinstance(mapped, np.memmap) or not mapped.flags.c_contiguous:
        return Source(mapped)
    # Read by positioned reads rather than through the mapping: the header only said where.
    return Source(_RawFile(_open_file(location.path), mapped.offset, mapped.shape, mapped.dtype))


def _write_npy(location, source, progress, overwrite):
    header = {"descr": np.lib.format.dtype_to_descr(source.dtype.newbyteorder("<")), "fortran_order": False,
              "shape": source.shape}
    with replacing(location.path) as [temporary]:
        with open(temporary, "wb") as file:
            np.lib.format.write_array_header_1_0(file, header)
        _append_raw(temporary, source, progress)


# -- MetaImage and NRRD: headers of a few lines beside raw data -------------------------------

_META_TYPES = {"u1": "MET_UCHAR", "i1": "MET_CHAR", "u2": "MET_USHORT", "i2": "MET_SHORT", "u4": "MET_UINT",
               "i4": "MET_INT", "u8": "MET_ULONG_LONG", "i8": "MET_LONG_LONG", "f4": "MET_FLOAT", "f8": "MET_DOUBLE"}
_META_READ = {**{value: key for key, value in _META_TYPES.items()}, "MET_LONG": "i8", "MET_ULONG": "u8"}
_NRRD_TYPES = {"u1": "uint8", "i1": "int8", "u2": "uint16", "i2": "int16", "u4": "uint32", "i4": "int32",
               "u8": "uint64", "i8": "int64", "f4": "float", "f8": "double"}
_NRRD_ALIASES = {
    "i1": ("signed char", "int8", "int8_t"), "u1": ("uchar", "unsigned char", "uint8", "uint8_t"),
    "i2": ("short", "short int", "signed short", "signed short int", "int16", "int16_t"),
    "u2": ("ushort", "unsigned short", "unsigned short int", "uint16", "uint16_t"),
    "i4": ("int", "signed int", "int32", "int32_t"), "u4": ("uint", "unsigned int", "uint32", "uint32_t"),
    "i8": ("longlong", "long long", "long long int", "signed long long", "signed long long int", "int64", "int64_t"),
    "u8": ("ulonglong", "unsigned long long", "unsigned long long int", "uint64", "uint64_t"),
    "f4": ("float",), "f8": ("double",),
}
_NRRD_READ = {alias: code for code, aliases in _NRRD_ALIASES.items() for alias in aliases}
_VECTOR_KINDS = ("vector", "covariant-vector", "rgb-color", "rgba-color", "3-color", "4-color", "list", "point")


def _type_code(dtype, where):
    code = f"{dtype.kind}{dtype.itemsize}"
    if code not in _META_TYPES:
        raise UsageError(f"{where}: the data type {dtype} has no MetaImage or NRRD form")
    return code


def _file_vectors(directions, spatial):
    """The direction vectors of the file's axes (dimension 0 first) over all spatial axes."""
    full = np.eye(spatial)
    if directions is not None:
        n = min(spatial, 3)
        full[:n, :n] = np.asarray(directions, dtype=float)[::-1, ::-1]
    return full


def _numpy_directions(vectors):
    """The directions as a Source takes them (numpy order, the three fastest axes) of the unit
    direction vectors of a file's axes (row j: dimension j): of an image of more than three
    axes, the block of the three fastest when the others keep to their own axes (as plexo
    writes them), else the whole matrix, which ORVEK cannot hold."""
    vectors = np.asarray(vectors, dtype=float)
    n = len(vectors)
    if n > 3 and np.allclose(vectors[3:], np.eye(n)[3:]) and np.allclose(vectors[:3, 3:], 0.0):
        vectors = vectors[:3, :3]
    return vectors[::-1, ::-1]


def _numbers(values):
    return " ".join(repr(float(v)) for v in values)


def _one_line(name, where):
    """`name` as a line-based header holds it: a line break in it would start a line of its own."""
    if name is not None and ("\n" in name or "\r" in name):
        raise CommandError(f"{where}: the data file name {name!r} holds a line break, which a MetaImage or NRRD "
                           "header cannot hold")
    return name


def metaimage_header(shape, dtype, components, spacing, origin, directions, data_file, where):
    """The text of a MetaImage header; `shape`, `spacing`, `origin` of the spatial axes in numpy
    order, `directions` as plexo.Image gives them."""
    _one_line(data_file, where)
    n = len(shape)
    lines = [
        "ObjectType = Image",
        f"NDims = {n}",
        "BinaryData = True",
        "BinaryDataByteOrderMSB = False",
        "CompressedData = False",
        f"TransformMatrix = {_numbers(_file_vectors(directions, n).ravel())}",
        f"Offset = {_numbers(reversed(origin or (0.0,) * n))}",
        f"ElementSpacing = {_numbers(reversed(spacing or (1.0,) * n))}",
        f"DimSize = {' '.join(str(s) for s in reversed(shape))}",
    ]
    if components:
        lines.append(f"ElementNumberOfChannels = {components}")
    lines.append(f"ElementType = {_META_TYPES[_type_code(dtype, where)]}")
    lines.append(f"ElementDataFile = {data_file}")
    return "\n".join(lines) + "\n"


def nrrd_header(shape, dtype, components, spacing, origin, directions, unit, data_file, where, names=None):
    """The text of an NRRD header (detached when `data_file` names the data, else the data
    follows the blank line that ends it); `names`: the names of the spatial axes, numpy order,
    written as the labels of the axes."""
    _one_line(data_file, where)
    n = len(shape)
    vectors = _file_vectors(directions, n) * np.array(list(reversed(spacing or (1.0,) * n)))[:, None]
    sizes = ([components] if components else []) + list(reversed(shape))
    axes = " ".join("(" + ",".join(repr(float(v)) for v in vector) + ")" for vector in vectors)
    lines = [
        "NRRD0004",
        f"type: {_NRRD_TYPES[_type_code(dtype, where)]}",
        f"dimension: {len(sizes)}",
        f"space dimension: {n}",
        f"sizes: {' '.join(str(s) for s in sizes)}",
        f"space directions: {'none ' if components else ''}{axes}",
        f"kinds: {'vector ' if components else ''}{' '.join(['domain'] * n)}",
        "endian: little",
        "encoding: raw",
        "space origin: (" + ",".join(repr(float(v)) for v in reversed(origin or (0.0,) * n)) + ")",
    ]
    if unit:
        lines.append("space units: " + " ".join(json.dumps(_nrrd_unit(unit, where)) for _ in range(n)))
    if names:
        labels = (["color"] if components else []) + list(reversed(names))
        lines.append("labels: " + " ".join(json.dumps(_nrrd_text(label, "axis name", where)) for label in labels))
    if data_file is not None:
        lines.append(f"data file: {data_file}")
    return "\n".join(lines) + "\n"


def _nrrd_unit(unit, where):
    """`unit` as an NRRD header holds it: ASCII, µm as um (read back as µm)."""
    return _nrrd_text("um" if unit in ("µm", "\u03bcm") else unit, "unit", where)


def _nrrd_text(text, what, where):
    """`text` as a quoted field of an NRRD header holds it: ASCII, without quotes or backslashes."""
    if not text.isascii() or '"' in text or "\\" in text or not text.isprintable():
        raise UsageError(f"{where}: an NRRD header holds texts of printable ASCII characters without quotes, not "
                         f"the {what} {text!r}: write another format to keep it")
    return text


def _raw_name(path, suffix):
    return os.path.splitext(os.path.basename(path))[0] + suffix


def _write_metaimage(location, source, progress, overwrite):
    components = source.shape[-1] if source.rgb else 0
    shape = source.shape[:source.spatial]
    attached = location.path.lower().endswith(".mha")
    data_name = "LOCAL" if attached else _raw_name(location.path, ".raw")
    text = metaimage_header(shape, source.dtype, components, source.spacing, source.origin, source.directions,
                            data_name, location)
    _write_with_header(location.path, text, data_name if not attached else None, source, progress)


def _write_nrrd(location, source, progress, overwrite):
    components = source.shape[-1] if source.rgb else 0
    shape = source.shape[:source.spatial]
    attached = location.path.lower().endswith(".nrrd")
    data_name = None if attached else _raw_name(location.path, ".raw")
    text = nrrd_header(shape, source.dtype, components, source.spacing, source.origin, source.directions,
                       source.unit, data_name, location, source.axes)
    _write_with_header(location.path, text + ("\n" if attached else ""), data_name, source, progress)


def _write_with_header(path, text, data_name, source, progress):
    """A header of a few lines, with the pixels after it or in the data file it names beside it;
    the files replace any old ones as one."""
    if data_name is None:
        with replacing(path) as [temporary]:
            with open(temporary, "w", encoding="utf-8") as file:
                file.write(text)
            _append_raw(temporary, source, progress)
        return
    data_path = os.path.join(os.path.dirname(os.path.abspath(path)), data_name)
    with replacing(path, data_path) as [header, data]:
        _append_raw(data, source, progress)
        with open(header, "w", encoding="utf-8") as file:
            file.write(text)


def _read_metaimage(location, frame):
    fields, offset = {}, 0
    with open(location.path, "rb") as file:
        for raw in file:
            offset += len(raw)
            key, _, value = raw.decode("latin-1").partition("=")
            fields[key.strip()] = value.strip()
            if key.strip() == "ElementDataFile":
                break
        # ElementDataFile = LIST: the names of the data files follow, one a line.
        listing = fields.get("ElementDataFile", "").split()[:1] == ["LIST"]
        listed = [line.decode("latin-1").strip() for line in file] if listing else []
    try:
        n = int(fields["NDims"])
        dims = [int(v) for v in fields["DimSize"].split()]
        code = _META_READ[fields["ElementType"]]
        data = fields["ElementDataFile"]
    except (KeyError, ValueError) as error:
        raise CommandError(f"{location}: not a MetaImage header ({error})") from error
    components = int(fields.get("ElementNumberOfChannels", "1"))
    simple = (fields.get("CompressedData", "False").lower() != "true" and " " not in data.strip()
              and data not in ("LIST",) and "%" not in data and int(fields.get("HeaderSize", "0")) >= 0)
    if not simple:
        if data != "LOCAL":
            _confine(location, _data_names(data, listed))
        return _read_simpleitk(location)
    msb = fields.get("BinaryDataByteOrderMSB", fields.get("ElementByteOrderMSB", "False")).lower() == "true"
    dtype = np.dtype(code).newbyteorder(">" if msb else "<")
    if data == "LOCAL":
        access = _open_file(location.path)
    else:
        access, offset = _open_data(location, data), 0
    offset += int(fields.get("HeaderSize", "0"))
    shape = tuple(reversed(dims)) + ((components,) if components > 1 else ())
    pixels = _RawFile(access, offset, shape, dtype)
    spacing = fields.get("ElementSpacing") or fields.get("ElementSize")
    origin = fields.get("Offset") or fields.get("Position") or fields.get("Origin")
    matrix = fields.get("TransformMatrix") or fields.get("Rotation") or fields.get("Orientation")
    directions = None
    if matrix:
        directions = _numpy_directions(np.array([float(v) for v in matrix.split()]).reshape(n, n))
    return Source(pixels, rgb=components in (3, 4),
                  spacing=None if spacing is None else list(reversed([float(v) for v in spacing.split()])),
                  origin=None if origin is None else list(reversed([float(v) for v in origin.split()])),
                  directions=directions)


def _open_file(path):
    """Positioned reads of a file named on the command line, through the library: a regular
    file only, opened without blocking."""
    import vexa
    try:
        return vexa.FileStorage.instance().openRandomAccess(os.path.abspath(path), vexa.RandomAccessCapability.READ)
    except vexa.Error as error:
        raise CommandError(str(error)) from error


def _check_beneath(location, name):
    """Refuses the text of a data file name that leads out of the header's folder (an absolute
    name, a ".." too many), unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows it."""
    import vexa
    if allow_data_outside_folder():
        return
    try:
        if not os.path.isabs(name):
            vexa.joinBeneath(os.path.dirname(os.path.abspath(location.path)), name)  # refuses ".." too many
            return
    except vexa.Error:
        pass
    raise CommandError(f"{location}: the data file {name} lies outside the header's folder; to read data "
                       "elsewhere, set PLEXO_ALLOW_DATA_OUTSIDE_FOLDER=1")


def _open_data(location, name):
    """Positioned reads of the data file `name` a MetaImage or NRRD header names, opened as the
    ORVEK reader opens its data files: beneath the header's folder (no link that leads out, a
    regular file only) unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows others."""
    import vexa
    _check_beneath(location, name)
    folder = os.path.dirname(os.path.abspath(location.path))
    if allow_data_outside_folder():
        return _open_file(os.path.join(folder, name))
    try:
        stream = vexa.FileStorage.instance().openStreamBeneath(folder, name, vexa.StreamAccessCapability.READ)
        return vexa.RandomAccessFactory.fromStream(stream)
    except vexa.Error as error:
        raise CommandError(f"{location}: {error}") from error


def _data_names(text, listed):
    """The data files a MetaImage or NRRD header names: one name, a printf pattern of names
    followed by its range (the pattern), or LIST and then `listed`, one name a line."""
    words = text.split()
    if words and words[0] == "LIST":
        return [name for name in listed if name]
    return [words[0]] if "%" in text else [text]


def _confine(location, names):
    """Refuses data files outside the header's folder before another library reads the header
    and its data files whole (unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows them)."""
    for name in names:
        if "%" in name:
            _check_beneath(location, name)  # a pattern: the names it makes stay where its text does
        else:
            _open_data(location, name)


class _RawFile:
    """Raw pixels in C order at an offset of a file (any byte order), read with positioned
    reads of a library access: no mapping, so what was read does not stay resident. A key
    that selects one plane reads only the part of that plane that the rest of it selects."""

    def __init__(self, access, offset, shape, dtype):
        self._access, self.offset = access, offset
        self.shape, self.ndim = tuple(shape), len(shape)
        self._stored = np.dtype(dtype)
        self.dtype = self._stored.newbyteorder("=")
        self._plane = math.prod(self.shape[1:]) * self._stored.itemsize
        needed = offset + self._plane * (self.shape[0] if self.shape else 1)
        size = access.size()
        if size < needed:
            raise CommandError(f"{access.path()}: the data holds {size} bytes, the header needs {needed}")

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        first = key[0] if key else slice(None)
        if self.ndim > 1 and isinstance(first, (int, np.integer, slice)):
            selected = range(self.shape[0])[first]
            if not isinstance(selected, range) or len(selected) == 1:
                index = selected if not isinstance(selected, range) else selected[0]
                plane = _RawFile(self._access, self.offset + index * self._plane, self.shape[1:], self._stored)
                block = plane[key[1:]]
                return block if not isinstance(selected, range) else block[np.newaxis]
        if isinstance(first, (int, np.integer)):
            first = slice(int(first) % self.shape[0], int(first) % self.shape[0] + 1)
            key = (0,) + key[1:]
        else:
            key = (slice(None, None, first.step),) + key[1:]
        start, stop, _ = first.indices(self.shape[0])
        stop = max(stop, start)
        data = self._access.read(self.offset + start * self._plane, (stop - start) * self._plane)
        block = np.frombuffer(data, self._stored).reshape((stop - start,) + self.shape[1:])
        return block[key].astype(self.dtype, copy=False)


def _read_simpleitk(location):
    sitk = require("SimpleITK")

    try:
        image = sitk.ReadImage(location.path)
    except RuntimeError as error:
        raise CommandError(f"{location}: {' '.join(str(error).split())}") from error
    array = sitk.GetArrayFromImage(image)
    n = image.GetDimension()
    matrix = np.array(image.GetDirection()).reshape(n, n).T  # row j: the direction of axis j
    return Source(array, rgb=image.GetNumberOfComponentsPerPixel() in (3, 4),
                  spacing=list(reversed(image.GetSpacing())), origin=list(reversed(image.GetOrigin())),
                  directions=_numpy_directions(matrix))


def _nrrd_listed(path):
    """The lines after the data file field of a detached NRRD header (its names, for LIST)."""
    with open(path, "rb") as file:
        lines = file.read().decode("latin-1").splitlines()
    fields = [i for i, line in enumerate(lines) if line.replace(" ", "").lower().startswith("datafile:")]
    return [line.strip() for line in lines[fields[0] + 1:]] if fields else []


def _read_nrrd(location, frame):
    nrrd = require("nrrd")

    try:
        with open(location.path, "rb") as file:
            header = nrrd.read_header(file)
    except (nrrd.NRRDError, OSError, ValueError) as error:
        raise CommandError(f"{location}: not an NRRD header: {error}") from error
    sizes = [int(v) for v in header["sizes"]]
    code = _NRRD_READ.get(str(header.get("type")).lower())
    data = header.get("data file") or header.get("datafile")
    skip = int(header.get("byte skip", 0))
    attached = data is None
    if attached:
        # Attached data follows the blank line that ends the header.
        with open(location.path, "rb") as file:
            head = file.read(1 << 16)
        end = head.find(b"\n\n")
        data, skip = os.path.basename(location.path), skip + end + 2 if end >= 0 else -1
    if code is None or header.get("encoding") != "raw" or " " in str(data).strip() or skip < 0:
        if not attached:
            listed = _nrrd_listed(location.path) if str(data).split()[:1] == ["LIST"] else []
            _confine(location, _data_names(str(data), listed))
        array, header = nrrd.read(location.path, index_order="C")  # compressed or split: read whole
    else:
        dtype = np.dtype(code).newbyteorder(">" if header.get("endian") == "big" else "<")
        access = _open_file(location.path) if attached else _open_data(location, data)
        array = _RawFile(access, skip, tuple(reversed(sizes)), dtype)
    kinds = [str(k).lower() for k in header.get("kinds", [])]
    directions = header.get("space directions")
    first_none = directions is not None and np.all(np.isnan(np.asarray(directions, dtype=float)[0]))
    rgb = len(sizes) > 1 and sizes[0] in (3, 4) and ((kinds and kinds[0] in _VECTOR_KINDS) or first_none)
    spatial = len(sizes) - (1 if rgb else 0)
    spacing = origin = unit = matrix = None
    if directions is not None:
        vectors = np.asarray(directions, dtype=float)[1:] if rgb else np.asarray(directions, dtype=float)
        if vectors.shape[0] == spatial and not np.isnan(vectors).any():
            lengths = np.linalg.norm(vectors, axis=1)
            spacing = list(reversed(lengths))
            if vectors.shape[1] == spatial and np.all(lengths > 0):
                matrix = _numpy_directions(vectors / lengths[:, None])
    elif "spacings" in header:
        values = [float(v) for v in header["spacings"]][1 if rgb else 0:]
        if not any(math.isnan(v) for v in values):
            spacing = list(reversed(values))
    if "space origin" in header:
        origin = list(reversed([float(v) for v in header["space origin"]]))
    units = header.get("space units")
    if units:
        unit = _plexo_unit(str(units[0]))
    labels = [str(label) for label in header.get("labels") or []]
    axes = list(reversed(labels[1 if rgb else 0:])) if len(labels) == len(sizes) else None
    return Source(array, rgb=rgb, spacing=spacing, origin=origin, unit=unit, directions=matrix, axes=axes)


_READERS = {"orvek": _read_orvek, "tiff": _read_tiff, "hdf5": _read_hdf5, "zarr": _read_zarr, "npy": _read_npy,
            "metaimage": _read_metaimage, "nrrd": _read_nrrd}
_WRITERS = {"orvek": _write_orvek, "tiff": _write_tiff, "hdf5": _write_hdf5, "zarr": _write_zarr,
            "npy": _write_npy, "metaimage": _write_metaimage, "nrrd": _write_nrrd}
