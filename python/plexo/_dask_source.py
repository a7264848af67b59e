"""Dask arrays over image files: to_dask, whose tasks reopen the image by its location (once
per process and per version of the file) and slice it as an Image.

It lives below plexo.dask, which gives it beside write_dask, so that the numpy layer needs no
module above it.
"""
import atexit
import collections
import math
import os
import threading

import numpy as np
import vexa

from . import _paths
from ._image import Image
from ._io import open
from ._paths import shown
from ._pyramid import Pyramid

__all__ = ["to_dask", "source_image"]


def _local_path(location, is_uri):
    """The file behind a location, or None for a URI that names no local file."""
    if not is_uri:
        return location
    uri = vexa.Uri(location)
    return uri.path() if uri.isFile() else None


def _stamp(location, is_uri):
    """What changes when the file is rewritten: (modification time, size, inode), or None."""
    path = _local_path(location, is_uri)
    if path is None:
        return None
    status = os.stat(path)
    return status.st_mtime_ns, status.st_size, status.st_ino


def _open_uncached(location, is_uri, format, frame):
    """The Image at a location (a frame of a multi-image keeps the multi-image alive)."""
    opened = open(vexa.Uri(location) if is_uri else location, format=format)
    if frame is None:
        if isinstance(opened, Pyramid):
            return opened[0]
        if not isinstance(opened, Image):
            raise ValueError(f"{shown(location)} holds a multi-image of {len(opened)} frames: choose one with frame=")
        return opened
    if isinstance(opened, Image):
        raise ValueError(f"{shown(location)} holds a single image, not a multi-image: leave frame= out")
    return opened[frame]


# The images this process opened, most recently used last. A rewritten file has another stamp
# and so another entry; the stale one is dropped.
_CACHE_SIZE = 32
_cache: "collections.OrderedDict[tuple, object]" = collections.OrderedDict()
_cache_lock = threading.Lock()


@atexit.register
def _release_views():
    # Before the interpreter tears the modules down: past that, the binding's types may be
    # gone and the views could no longer be released.
    with _cache_lock:
        _cache.clear()


def _open_image(location, is_uri, format, frame):
    """The image at a location, opened once per process and per version of the file."""
    place = (location, is_uri, format, frame)
    key = place + (_stamp(location, is_uri),)
    with _cache_lock:
        entry = _cache.get(key)
        if entry is not None:
            _cache.move_to_end(key)
            return entry
        for stale in [k for k in _cache if k[:4] == place]:
            del _cache[stale]
        entry = _open_uncached(location, is_uri, format, frame)
        _cache[key] = entry
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
        return entry


# ---------------------------------------------------------------------------------------
# Dask arrays over image files: what their tasks index


class _ImageSource:
    """The array-like that to_dask's tasks index: a location and a description, no open view.

    Indexing reopens the image (once per process) and reads the key as plexo.Image does.
    """

    def __init__(self, location, is_uri, format, frame, shape, dtype, stamp):
        self.location = location
        self.is_uri = is_uri
        self.format = format
        self.frame = frame
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.stamp = stamp
        self.ndim = len(self.shape)

    def __dask_tokenize__(self):
        return ("plexo-image", self.location, self.is_uri, self.format, self.frame, self.shape,
                self.dtype.str, self.stamp)

    def __repr__(self):
        frame = "" if self.frame is None else f" frame {self.frame}"
        return f"<image {shown(self.location)}{frame}: {self.shape} {self.dtype}>"

    def __getitem__(self, index):
        return _read_region(self, index)


def _read_region(source, index):
    """The pixels of the source's image at a basic index, read as plexo.Image reads them."""
    image = _open_image(source.location, source.is_uri, source.format, source.frame)
    if image.shape != source.shape or image.dtype != source.dtype:
        raise ValueError(
            f"the image at {shown(source.location)} changed since its dask array was made "
            f"(shape {source.shape} {source.dtype}, now {image.shape} {image.dtype}): make the array again "
            "with to_dask")
    return image[index]


# Default chunks: whole planes of the slowest axis, as many as come nearest dask's own chunk size
# ("array.chunk-size", 128 MiB unless set): large enough that the scheduler's cost per task is
# small beside the reading; planes larger than that are cut by dask's "auto" to that size.
def _chunk_bytes():
    import dask
    from dask.utils import parse_bytes
    return parse_bytes(dask.config.get("array.chunk-size", "128MiB"))


def _default_chunks(shape, dtype, components):
    spatial = len(shape) - (1 if components else 0)
    plane_bytes = math.prod(shape[1:]) * dtype.itemsize
    limit = _chunk_bytes()
    tail = (-1,) if components else ()
    if spatial == 1 or plane_bytes > limit:
        if spatial == 1:
            return ("auto",) + tail
        return (1,) + ("auto",) * (spatial - 1) + tail
    planes = max(1, round(limit / max(plane_bytes, 1)))
    return (min(planes, shape[0]),) + (-1,) * (spatial - 1) + tail


def to_dask(source, chunks=None, frame=None, format=None, level=None):
    """A lazy dask array over an image, axes in numpy order (as plexo.imread).

    `source` is a path (str, bytes or os.PathLike) or a URI ("file:///data/scan.orvek" or a
    vexa.Uri) of an image the framework opens, ORVEK or any other format it has a plug-in
    for; `frame` chooses a frame of a multi-image, `level` a level of a pyramid (level 0 by
    default); `format` names the format when the extension does not. Multi-component types
    (RGB...) add a last axis of the component count, never split.

    `chunks` takes what dask.array.from_array does (sizes, "auto", byte sizes like "64MiB",
    a dict per axis). The default chunks are whole planes of the first numpy axis (the
    slowest in the file), as many as come nearest dask's ``array.chunk-size`` (128 MiB by
    default); planes larger than that are cut further. A slice or a small region of the array
    still reads only what it touches.

    The image is opened here to learn its shape and type; each chunk task reopens it from its
    location (once per process, while the file is unchanged) and reads its region. The file
    must therefore be reachable under the same path or URI wherever the tasks run.

    The array carries no calibration; write_dask(..., like=array) takes the image's spacing,
    origin, unit, directions and metadata from it (and from the image or its path for arrays
    computed from it).
    """
    import dask.array as da
    from dask.base import tokenize

    if level is not None:
        if frame is not None:
            raise ValueError("give frame= or level=, not both")
        frame = level
    if frame is not None:
        if isinstance(frame, bool) or not isinstance(frame, (int, np.integer)):
            raise TypeError(f"frame must be an integer, not {type(frame).__name__}")
        frame = int(frame)
    if isinstance(source, Image) and source.path is not None:
        source = source.path
    try:
        location, is_uri = _paths.location(source)
    except TypeError:
        raise TypeError(
            f"an image to read in parallel is named by its path or URI, not by a {type(source).__name__}: "
            "worker processes reopen it, so pass the path (or file URI) the view was opened from") from None
    image = _open_image(location, is_uri, format, frame)
    components = image._components
    shape, dtype = image.shape, image.dtype
    image_source = _ImageSource(location, is_uri, format, frame, shape, dtype, _stamp(location, is_uri))
    if chunks is None:
        chunks = _default_chunks(shape, dtype, components)
    elif components and isinstance(chunks, (tuple, list)) and len(chunks) == len(shape) - 1:
        chunks = tuple(chunks) + (-1,)
    chunks = da.core.normalize_chunks(chunks, shape, dtype=dtype)
    if components:
        chunks = chunks[:-1] + ((components,),)
    name = "plexo-read-" + tokenize(image_source, chunks)
    with _cache_lock:
        _made[name] = image_source
        while len(_made) > _MADE_SIZE:
            _made.popitem(last=False)
    return da.from_array(image_source, chunks=chunks, name=name, lock=False, asarray=False, fancy=False,
                         meta=np.empty((0,) * len(shape), dtype), inline_array=True)


# The sources of the arrays to_dask made in this process, by array name (most recent last), for
# write_dask(..., like=array): a location and a description each, no open view.
_MADE_SIZE = 1024
_made: "collections.OrderedDict[str, _ImageSource]" = collections.OrderedDict()


def source_image(array):
    """The Image that a dask array made by to_dask reads (opened once per process, as its tasks
    open it), or None for any other array, such as one computed from it."""
    with _cache_lock:
        source = _made.get(str(getattr(array, "name", "")))
    if source is None:
        return None
    return _open_image(source.location, source.is_uri, source.format, source.frame)
