"""Images as Dask arrays, and Dask arrays written as ORVEK images in parallel.

`to_dask` gives a lazy dask array over an image that the framework opens by path or URI (an
ORVEK image, a frame of a multi-image, or an image of any other format a plug-in reads).
Its tasks carry only what is needed to reopen the image (location, format, frame), never an
open view, so the graph pickles and runs in worker processes. Each process keeps the images it
opened and reuses them from task to task.

`write_dask` writes a dask array as an ORVEK image: every chunk is computed where the
scheduler puts it and written at its place in the data file, so memory holds only the chunks
in flight. The header and the layout of the data file come from the ORVEK plug-in itself.
"""
import atexit
import collections
import json
import math
import os
import threading

import numpy as np

import plexo
import vexa

from . import _image
from ._image import Image, location as _location, shown as _shown

__all__ = ["to_dask", "write_dask"]


# ------------------------------------------------------------------------------------------
# Where an image is and how to reopen it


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
    opened = plexo.open(vexa.Uri(location) if is_uri else location, format=format)
    if frame is None:
        if not isinstance(opened, Image):
            raise ValueError(f"{_shown(location)} holds a multi-image of {len(opened)} frames: choose one with frame=")
        return opened
    if isinstance(opened, Image):
        raise ValueError(f"{_shown(location)} holds a single image, not a multi-image: leave frame= out")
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


# ------------------------------------------------------------------------------------------
# Reading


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
        return f"<image {_shown(self.location)}{frame}: {self.shape} {self.dtype}>"

    def __getitem__(self, index):
        return _read_region(self, index)


def _read_region(source, index):
    """The pixels of the source's image at a basic index, read as plexo.Image reads them."""
    image = _open_image(source.location, source.is_uri, source.format, source.frame)
    if image.shape != source.shape or image.dtype != source.dtype:
        raise ValueError(
            f"the image at {_shown(source.location)} changed since its dask array was made "
            f"(shape {source.shape} {source.dtype}, now {image.shape} {image.dtype}): make the array again with to_dask")
    return image[index]


# Default chunks: whole planes of the slowest axis, as many as fit in this many bytes (a
# z-slice or a small region reads little); planes larger than that are cut by dask's "auto".
_PLANE_CHUNK_BYTES = 4 << 20


def _default_chunks(shape, dtype, components):
    spatial = len(shape) - (1 if components else 0)
    plane_bytes = math.prod(shape[1:]) * dtype.itemsize
    tail = (-1,) if components else ()
    if spatial == 1 or plane_bytes > _PLANE_CHUNK_BYTES:
        if spatial == 1:
            return ("auto",) + tail
        return (1,) + ("auto",) * (spatial - 1) + tail
    planes = max(1, _PLANE_CHUNK_BYTES // max(plane_bytes, 1))
    return (planes,) + (-1,) * (spatial - 1) + tail


def to_dask(source, chunks=None, frame=None, format=None):
    """A lazy dask array over an image, axes in numpy order (as plexo.imread).

    `source` is a path (str, bytes or os.PathLike) or a URI ("file:///data/scan.orvek" or a
    vexa.Uri) of an image the framework opens, ORVEK or any other format it has a plug-in
    for; `frame` chooses a frame of a multi-image; `format` names the format when the
    extension does not. Multi-component types (RGB...) add a last axis of the component
    count, never split.

    `chunks` takes what dask.array.from_array does (sizes, "auto", byte sizes like "64MiB",
    a dict per axis). The default chunks are whole planes of the first numpy axis (the
    slowest in the file), as many as fit in 4 MiB, so that a slice or a small region reads
    only what it touches; planes larger than that are cut further.

    The image is opened here to learn its shape and type; each chunk task reopens it from its
    location (once per process, while the file is unchanged) and reads its region. The file
    must therefore be reachable under the same path or URI wherever the tasks run.

    The array carries no calibration; write_dask(..., like=array) takes the image's spacing,
    origin, unit, directions and metadata from it (and from the image or its path for arrays
    computed from it).
    """
    import dask.array as da
    from dask.base import tokenize

    if frame is not None:
        if isinstance(frame, bool) or not isinstance(frame, (int, np.integer)):
            raise TypeError(f"frame must be an integer, not {type(frame).__name__}")
        frame = int(frame)
    if isinstance(source, Image) and source.path is not None:
        source = source.path
    try:
        location, is_uri = _location(source)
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
_made: "collections.OrderedDict[str, object]" = collections.OrderedDict()


def _calibration_of(like):
    """(spacing, origin, unit, directions, metadata, spatial axis count) of what `like` names: a
    plexo.Image, a path or URI of an image, or a dask array made by to_dask (its image)."""
    if isinstance(like, Image):
        image = like
        return (image.spacing, image.origin, image.unit, image.directions if image.spatial_ndim else None,
                image.metadata, image.spatial_ndim)
    name = getattr(like, "name", None)
    if hasattr(like, "__dask_graph__"):
        with _cache_lock:
            source = _made.get(name)
        if source is None:
            raise TypeError("like= takes a dask array as plexo.to_dask made it, not one computed from it: pass the "
                            "image, its path or the array to_dask gave")
        like = _open_image(source.location, source.is_uri, source.format, source.frame)
        return _calibration_of(like)
    try:
        location, is_uri = _location(like)
    except TypeError:
        raise TypeError(f"like= takes a plexo.Image, a path or URI, or an array of plexo.to_dask, not "
                        f"{type(like).__name__}") from None
    with plexo.open(vexa.Uri(location) if is_uri else location) as opened:
        if not isinstance(opened, Image):
            raise ValueError(f"like= names the multi-image {_shown(location)}: pass one of its frames, "
                             "plexo.open(path, frame=i)")
        return _calibration_of(opened)


# ------------------------------------------------------------------------------------------
# Writing


class _DenseFileTarget:
    """The target dask.array.store writes into: the image's data file, which holds the pixels
    in the data model's dense layout (the layout ORVEK stores).

    It holds the file's path, shape and type only; each block is written by the data model's
    region copier (one positioned write per contiguous run, without the interpreter lock),
    so any number of threads and processes write at once.
    """

    def __init__(self, path, shape, dtype):
        self.path = path
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)
        self._image_shape = tuple(reversed(self.shape))
        self._data_type_id = vexa.data_type_from_numpy(self.dtype).id()  # a number: the target pickles

    def __setitem__(self, index, value):
        if not isinstance(index, tuple):
            index = (index,)
        starts, sizes = [], []
        for item, length in zip(index, self.shape):
            start, stop, step = item.indices(length)
            if step != 1:
                raise ValueError("a block is written at a contiguous region, not a strided one")
            starts.append(start)
            sizes.append(max(stop - start, 0))
        block = np.ascontiguousarray(value, dtype=self.dtype)
        if tuple(block.shape) != tuple(sizes):
            raise ValueError(f"a block of shape {block.shape} does not fill the region {index}")
        if block.size == 0:
            return
        vexa._write_region_to_file(self.path, self._image_shape, vexa.DataType(self._data_type_id), tuple(reversed(starts)),
                                   tuple(reversed(sizes)), block)


def _check_orvek_path(path):
    extension = os.path.splitext(path)[1][1:]
    try:
        format = plexo.format_from_extension(extension) if extension else None
    except vexa.Error:
        format = None
    if format != "ORVEK":
        raise ValueError(f"write_dask writes ORVEK images: {path} needs the extension .orvek")
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise _image.MissingFileError(path, f"the folder {folder} of {path} does not exist")


def _write_header(replacement, pixels_path, shape, dtype, describe):
    """Writes the ORVEK header of the array through the plug-in; returns the data file's path.

    The plug-in describes the image it is given, so it gets a view with the array's shape and
    type whose pixels are the staged pixel file mapped read-only, described (properties and
    metadata) by `describe(view)`; the header step reads no pixel, and the pixels are already in
    place.
    """
    count = math.prod(shape)
    pixels = (np.memmap(pixels_path, dtype=dtype, mode="r", shape=shape) if count
              else np.empty(shape, dtype))
    image = vexa.image_from_numpy(pixels)
    describe(image)
    return write_staged_header(replacement, image)


def write_staged_header(replacement, view):
    """Writes the ORVEK header of `view` into the replacement's staged main file (never over
    the one at the path) and returns the final path of the data file it names, or None.

    Only the header is written: `view` describes pixels that are already in the staged data
    file (a view over that file mapped read-only, say), and the plug-in reads none of them.
    """
    path = replacement.mainPath()
    writer = plexo.open_writer(view, replacement.mainStream(), "ORVEK", plexo.GeneralOptions())
    writer.writeInit()
    writer.writeFinish()
    del writer
    with open(replacement.stagedPath(path), encoding="utf-8") as header_file:
        data_name = json.load(header_file).get("data")
    if data_name is None:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(path), data_name))


def commit_staged(replacement, pixels_path, data_path):
    """Puts the staged pixel file in place as the data file the header names (if it names
    one) and replaces the old image with the new files as one."""
    if data_path is not None:
        replacement.bind(pixels_path, data_path)
    replacement.commit()


def _data_is_here(array):
    """True when a cluster is the default scheduler but the array's graph carries its data
    (an array in this process's memory, wrapped by dask.array.from_array): sending the chunks
    to the workers would cost more than writing them from here, with threads."""
    try:
        import distributed
        distributed.default_client()
    except (ImportError, ValueError):
        return False
    from dask.sizeof import sizeof
    return sizeof(dict(array.__dask_graph__())) >= array.nbytes // 2


# The keyword arguments write_dask passes on to dask's compute: those of dask's own schedulers,
# and those of a dask.distributed Client.
COMPUTE_KEYWORDS = ("scheduler", "num_workers", "pool", "optimize_graph", "workers", "allow_other_workers",
                    "resources", "retries", "priority")


def write_dask(array, path, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, like=None,
               properties=None, durable=False, **compute_kwargs):
    """Writes a dask array (or anything dask.array.asarray takes) as an ORVEK image at `path`.

    Axes are in numpy order, as for plexo.imwrite: shape (Z, Y, X) gives an image of shape
    (X, Y, Z). `spacing`, `origin`, `unit`, `directions` and `metadata` are those of
    plexo.imwrite, and so is the result: the files are byte for byte those plexo.imwrite writes
    for the computed array and the same keywords (without any of them, and for a metadata given as
    a vexa.MetadataNode or with `properties`, those plexo.write_view writes of
    vexa.image_from_numpy of it). A bool array reads back as bool, as from imwrite.

    `like` takes the calibration and metadata from an image: a plexo.Image, the path or URI of
    one, or an array plexo.to_dask (or Image.to_dask) made, as it is: an array computed from
    it is a new array, so pass the image or its path then. The keywords given with it replace
    what it holds (`metadata` the whole metadata). Its spatial axes must be as many as the
    array's: for a processed image that changed its grid, give its spacing and origin. So
    `plexo.write_dask(x.astype("float32") / 2, "half.orvek", like=x)` keeps the calibration
    of `x = plexo.to_dask("scan.orvek")`.

    `properties` (a vexa.ImageProperties) sets the calibration and image information at once
    instead of the calibration keywords, and `metadata` may then be a vexa.MetadataNode.

    The chunks are computed by the current scheduler (a dask.distributed Client when one is
    active). The other keywords go to dask's compute, and only these are taken:
    `scheduler`, `num_workers`, `pool` and `optimize_graph` (dask's own), `workers`,
    `allow_other_workers`, `resources`, `retries` and `priority` (a Client's); any other
    raises TypeError. Each chunk is written at its place in the data file as soon as it
    exists. An array whose graph carries its data (a numpy array wrapped by
    dask.array.from_array) is written from this process with threads even when a cluster is
    active, unless `scheduler=` says otherwise: memory holds the chunks in flight, not the
    array. Every file is written under a hidden temporary name in the same folder and moved
    into place once all are complete, as plexo.write_view does: a failed or killed
    computation leaves an existing image at `path` as it was. `durable=True` syncs the files
    and the folder to disk before returning. Worker processes must reach the folder under the
    same path. Errors of the operating system are raised as plexo.imwrite raises them
    (PermissionDenied, MissingFileError, ...).
    """
    unknown = sorted(set(compute_kwargs) - set(COMPUTE_KEYWORDS))
    if unknown:
        raise TypeError(f"write_dask() got unexpected keyword arguments {', '.join(map(repr, unknown))}: it takes "
                        "spacing, origin, unit, directions, metadata, like, properties, durable and the compute "
                        f"keywords {', '.join(COMPUTE_KEYWORDS)}")
    calibrated = [name for name, value in (("spacing", spacing), ("origin", origin), ("unit", unit),
                                           ("directions", directions), ("like", like)) if value is not None]
    if properties is not None and calibrated:
        raise TypeError(f"write_dask() takes either properties= or {', '.join(calibrated)}=, not both")
    import dask.array as da

    array = da.asarray(array)
    if array.ndim == 0:
        raise ValueError("an image needs at least one axis: give the array a shape")
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError("the array has chunks of unknown size: call its compute_chunk_sizes() first")
    dtype, _ = vexa.numpy_dtype(vexa.data_type_from_numpy(array.dtype))
    path, is_uri = _location(path)
    if is_uri:
        raise ValueError(f"write_dask writes to a local path, not the URI {_shown(path)}")
    _check_orvek_path(path)
    shape = tuple(int(n) for n in array.shape)
    describe = _describer(shape, array.dtype == np.bool_, spacing, origin, unit, directions, metadata, like,
                          properties)
    _write(array, path, shape, dtype, describe, durable, compute_kwargs)


def _describer(shape, boolean, spacing, origin, unit, directions, metadata, like, properties):
    """The function that describes the header's view: as imwrite does when calibration, metadata
    or `like` are given or the elements are bool, else with `properties` and `metadata` as
    they are (none: as vexa.image_from_numpy leaves it). Checks everything before any file
    is made."""
    if properties is not None or isinstance(metadata, vexa.MetadataNode):
        node = _image.metadata_node(metadata, boolean=boolean)

        def described(view):
            if properties is not None:
                view.setProperties(properties)
            if node is not None:
                view.setMetadata(node)
        return described
    if like is not None:
        *held, spatial = _calibration_of(like)
        values = dict(zip(("spacing", "origin", "unit", "directions", "metadata"), held))
        if spatial != len(shape):
            raise ValueError(f"like= describes {spatial} spatial axes, the array has {len(shape)}: give spacing= "
                             "and origin= for it instead")
        given = {"spacing": spacing, "origin": origin, "unit": unit, "directions": directions, "metadata": metadata}
        values.update({name: value for name, value in given.items() if value is not None})
        spacing, origin, unit, directions, metadata = (values[name] for name in given)
    if all(value is None for value in (spacing, origin, unit, directions, metadata)) and not boolean:
        return lambda view: None
    # Described once here, so that wrong values raise before any file is made.
    probe = vexa.image_from_numpy(np.empty((0,) * len(shape), np.uint8))
    arguments = (shape, spacing, origin, unit, directions, metadata, False, 0)
    _image._describe(probe, *arguments, boolean=boolean)
    return lambda view: _image._describe(view, *arguments, boolean=boolean)


def _files(path):
    """Where write_dask makes, fills and replaces the files at `path`: errors of the operating
    system raised as imwrite raises them."""
    return _image._file_errors(path, False, writing=True)


def _write(array, path, shape, dtype, describe, durable, compute_kwargs):
    import dask.array as da

    with _files(path):
        replacement = vexa.FileReplacement.create(path, bool(durable))
    try:
        with _files(path):
            pixels_path = replacement.temporary()
        size = math.prod(shape) * dtype.itemsize
        if size:
            # The new, empty temporary file gets its blocks at once: written into as a sparse
            # file instead, its blocks would be allocated when it is renamed over an existing
            # image (the file system flushes such a file then), a quarter second per GiB.
            fd = os.open(pixels_path, os.O_RDWR)
            try:
                try:
                    os.posix_fallocate(fd, 0, size)
                except OSError:
                    # A file system without allocation: the file grows by its last byte.
                    os.pwrite(fd, b"\0", size - 1)
            finally:
                os.close(fd)
        if "scheduler" not in compute_kwargs and _data_is_here(array):
            compute_kwargs["scheduler"] = "threads"
        if math.prod(shape):
            da.store(array, _DenseFileTarget(pixels_path, shape, dtype), lock=False, compute=True,
                     **compute_kwargs)
        with _files(path):
            commit_staged(replacement, pixels_path, _write_header(replacement, pixels_path, shape, dtype, describe))
    finally:
        if not replacement.committed():
            replacement.discard()
