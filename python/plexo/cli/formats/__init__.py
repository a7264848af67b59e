"""One small adapter per format that `plexo convert` reads and writes, a module each: orvek,
tiff, hdf5, zarr, npy, metaimage and nrrd, chosen here by the extension of a location.

Every reader gives the pixels, an array-like in numpy order (slowest axis first, RGB components
last) whose basic slices read only what they name, and the keywords of their Source: the
calibration in numpy order, the metadata. Every writer takes a Source and writes it slab by slab
along the first axis, so that memory holds a few slabs, never the image. A location is a path,
or for HDF5 and Zarr a path and the array inside it: `file.h5:/group/dataset`,
`store.zarr:/group/array`. ORVEK images may also be read from URLs (http://, https://, s3://)
and written to S3 (s3://). A TIFF named .ome.tif is written as OME-TIFF, a Zarr store named
.ome.zarr as OME-Zarr.
"""
import contextlib
import itertools
import math
import os

import numpy as np

from plexo._paths import shown, storage_kind

from .._errors import CommandError, UsageError, error_text
from .._orvek import remote_storage
from . import hdf5, metaimage, npy, nrrd, orvek, tiff, zarr
from ._common import replacing
from .metaimage import metaimage_header
from .nrrd import nrrd_header
from .orvek import clean_metadata

__all__ = ["SLAB_BYTES", "Location", "Source", "open_source", "open_named_source", "check_target", "existing_target",
           "write", "clean_metadata", "replacing", "metaimage_header", "nrrd_header"]

# The bytes of one slab: what a writer asks the source for at a time.
SLAB_BYTES = 64 << 20
# The most blocks a conversion plans (64 TiB in slabs): a shape beyond that is refused before a
# graph or a list of them is made.
MAX_BLOCKS = 1 << 20

_EXTENSIONS = {
    ".orvek": "orvek", ".tif": "tiff", ".tiff": "tiff", ".h5": "hdf5", ".hdf5": "hdf5", ".he5": "hdf5",
    ".zarr": "zarr", ".npy": "npy", ".mhd": "metaimage", ".mha": "metaimage", ".nrrd": "nrrd", ".nhdr": "nrrd",
}
_INNER = ("hdf5", "zarr")
# The module of each format.
_FORMATS = {"orvek": orvek, "tiff": tiff, "hdf5": hdf5, "zarr": zarr, "npy": npy, "metaimage": metaimage,
            "nrrd": nrrd}


class Location:
    """A file and, for containers, the array inside it; `ome`: a name that asks for OME-TIFF
    (.ome.tif) or OME-Zarr (.ome.zarr)."""

    def __init__(self, text):
        self.text = text
        self.path, self.inner = text, None
        self.ome = False
        self.storage = storage_kind(text)  # None for a local file
        self.remote = self.storage is not None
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
    the names of the spatial axes (None when unnamed). A pyramid's `levels` are Sources of its
    levels after the first (each with its own spacing and origin), `pyramid` its method and
    factors ({"method", "axes", "factors": a tuple per level, level 0's first})."""

    def __init__(self, array, *, rgb=False, spacing=None, origin=None, unit=None, directions=None,
                 metadata=None, axes=None, chunks=None, lock=None, on_close=None, levels=None, pyramid=None):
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
        self.levels = [Source(**level) if isinstance(level, dict) else level for level in levels or []]
        self.pyramid = pyramid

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

    def block_count(self):
        """How many blocks blocks() gives."""
        if not self.shape:
            return 0
        return math.prod(-(-n // max(step, 1)) for n, step in zip(self.shape, self.block_shape()))

    def blocks(self):
        """The basic index of every block, in C order: written one after the other, their
        pixels are the image's bytes in C order."""
        if not self.shape:
            return
        block = self.block_shape()
        ranges = [range(0, n, max(step, 1)) for n, step in zip(self.shape, block)]
        for starts in itertools.product(*ranges):
            yield tuple(slice(start, min(start + step, n)) for start, step, n in zip(starts, block, self.shape))

    def exceeds_slab(self, shape):
        """Whether a block of `shape` holds more bytes than a slab."""
        return math.prod(shape) * self.dtype.itemsize > SLAB_BYTES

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
    array, keywords = _FORMATS[location.format].read(location, frame)
    return Source(array, **keywords)


def open_named_source(location, frame=None):
    """open_source, a library's complaint about the file raised as a CommandError naming it."""
    try:
        return open_source(location, frame)
    except CommandError:
        raise
    except Exception as error:  # noqa: BLE001 - a library's complaint about the file, named here
        raise CommandError(f"{location}: {error_text(error)}") from error


def check_target(location):
    """Refuses a location nothing can be written to (a web server's URL)."""
    if location.storage == "read-only":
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
        return str(location) if _FORMATS[location.format].holds(location) else None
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
    if source.levels and not (location.format == "orvek" or (location.format in ("zarr", "tiff") and location.ome)) \
            and warn:
        warn(f"levels 1 to {len(source.levels)} of the pyramid are left out: {location} holds one image "
             "(.orvek and .ome.zarr keep them)")
    count = source.block_count()
    if count > MAX_BLOCKS:
        raise CommandError(f"{location}: the image ({' x '.join(map(str, source.shape))} pixels of {source.dtype}) "
                           f"would be copied in {count} blocks, more than the {MAX_BLOCKS} a conversion plans")
    if location.format == "zarr":
        return zarr.write(location, source, progress, overwrite, zarr_format, chunks)
    if location.format == "orvek":
        return orvek.write(location, source, progress, overwrite, warn)
    if location.format == "tiff":
        return tiff.write(location, source, progress, overwrite, warn)
    return _FORMATS[location.format].write(location, source, progress, overwrite)
