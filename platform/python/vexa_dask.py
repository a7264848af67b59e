"""Images as Dask arrays, and Dask arrays written as ORVEK images in parallel.

`to_dask` gives a lazy dask array over an image that the framework opens by path or URI (an
ORVEK image, a frame of a multi-image, or an image of any other format a plug-in reads).
Its tasks carry only what is needed to reopen the image (location, format, frame), never an
open view, so the graph pickles and runs in worker processes. Each process keeps the views it
opened and reuses them from task to task.

`write_dask` writes a dask array as an ORVEK image: every chunk is computed where the
scheduler puts it and written at its place in the dense data file, so memory holds only the
chunks in flight. The header comes from the ORVEK plug-in itself.
"""
import atexit
import collections
import json
import math
import os
import re
import threading

import numpy as np

import plexo
import vexa

__all__ = ["to_dask", "write_dask"]

# "scheme:" at the start of a text: a URI rather than a path (one-letter schemes are left to
# paths, as a drive letter would be).
_URI_PATTERN = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]+:")


# ------------------------------------------------------------------------------------------
# Where an image is and how to reopen it


def _location(source):
    """(text, is_uri) of a path, os.PathLike, URI text or vexa.Uri; relative paths made absolute."""
    if isinstance(source, vexa.Uri):
        return source.toString(), True
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if isinstance(source, bytes):
        source = os.fsdecode(source)
    if not isinstance(source, str):
        raise TypeError(
            f"an image to read in parallel is named by its path or URI, not by a {type(source).__name__}: "
            "worker processes reopen it, so pass the path (or file URI) the view was opened from")
    if _URI_PATTERN.match(source):
        return source, True
    return os.path.abspath(source), False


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
    """(view, image) for a location; `view` keeps a multi-image alive behind its frame."""
    if is_uri:
        view = plexo.open_view_from_uri(location, format) if format else plexo.open_view_from_uri(location)
    else:
        view = plexo.open_view(location, format) if format else plexo.open_view(location)
    if frame is None:
        image = vexa._as_image(view)
        if image is None:
            multi = vexa._as_multi_image(view)
            if multi is not None:
                raise ValueError(f"{location} holds a multi-image of {multi.frameCount()} frames: "
                                 "choose one with frame=")
            raise TypeError(f"{location} holds no image view")
        return view, image
    multi = vexa._as_multi_image(view)
    if multi is None:
        raise ValueError(f"{location} holds a single image, not a multi-image: leave frame= out")
    count = multi.frameCount()
    if not 0 <= frame < count:
        raise IndexError(f"frame {frame} is out of range: {location} has {count} frames")
    return view, multi.frame(frame)


# The views this process opened, most recently used last. A rewritten file has another stamp
# and so another entry; the stale one is dropped.
_CACHE_SIZE = 32
_cache = collections.OrderedDict()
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
            return entry[1]
        for stale in [k for k in _cache if k[:4] == place]:
            del _cache[stale]
        entry = _open_uncached(location, is_uri, format, frame)
        _cache[key] = entry
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
        return entry[1]


def _read_region(source, origin, size):
    """A region of the source's image (origin and size in the image's dimension order)."""
    image = _open_image(source.location, source.is_uri, source.format, source.frame)
    shape = tuple(image.shape())
    dtype, components = vexa.numpy_dtype(image.dataType())
    if shape != source.image_shape or dtype != source.dtype or components != source.components:
        raise ValueError(
            f"the image at {source.location} changed since its dask array was made "
            f"(shape {source.image_shape} {source.dtype}, now {shape} {dtype}): make the array again with to_dask")
    return vexa.image_to_numpy(image, origin=origin, size=size)


# ------------------------------------------------------------------------------------------
# Reading


def _basic_index(index, shape):
    """Per axis (start, stop, step, keep axis) of a basic numpy index over `shape`."""
    if not isinstance(index, tuple):
        index = (index,)
    if any(i is Ellipsis for i in index):
        at = index.index(Ellipsis)
        index = index[:at] + (slice(None),) * (len(shape) - len(index) + 1) + index[at + 1:]
    if len(index) > len(shape):
        raise IndexError(f"too many indices for an array of {len(shape)} dimensions")
    index = index + (slice(None),) * (len(shape) - len(index))
    result = []
    for item, length in zip(index, shape):
        if isinstance(item, slice):
            result.append(item.indices(length) + (True,))
        elif isinstance(item, (int, np.integer)):
            position = int(item) + length if item < 0 else int(item)
            if not 0 <= position < length:
                raise IndexError(f"index {int(item)} is out of bounds for an axis of size {length}")
            result.append((position, position + 1, 1, False))
        else:
            raise TypeError(f"only integers and slices index an image source, not {type(item).__name__}")
    return result


class _ImageSource:
    """The array-like that to_dask's tasks index: a location and a description, no open view.

    Indexing reads the bounding region of the selection with one region read and takes the
    selection from it.
    """

    def __init__(self, location, is_uri, format, frame, image_shape, dtype, components, stamp):
        self.location = location
        self.is_uri = is_uri
        self.format = format
        self.frame = frame
        self.image_shape = tuple(image_shape)
        self.dtype = np.dtype(dtype)
        self.components = components
        self.stamp = stamp
        self.shape = tuple(reversed(self.image_shape)) + ((components,) if components else ())
        self.ndim = len(self.shape)

    def __dask_tokenize__(self):
        return ("vexa-image", self.location, self.is_uri, self.format, self.frame, self.image_shape,
                self.dtype.str, self.components, self.stamp)

    def __repr__(self):
        frame = "" if self.frame is None else f" frame {self.frame}"
        return f"<image {self.location}{frame}: {self.shape} {self.dtype}>"

    def __getitem__(self, index):
        axes = _basic_index(index, self.shape)
        lows, highs, picks = [], [], []
        for start, stop, step, keep in axes:
            count = len(range(start, stop, step))
            if count == 0:
                lows.append(0)
                highs.append(0)
                picks.append(slice(0, 0))
                continue
            first, last = start, start + (count - 1) * step
            low, high = min(first, last), max(first, last) + 1
            lows.append(low)
            highs.append(high)
            if not keep:
                picks.append(0)
            elif step > 0:
                picks.append(slice(first - low, last - low + 1, step))
            else:
                picks.append(slice(first - low, last - low - 1 if last > low else None, step))
        spatial = len(self.image_shape)
        if any(h == lo for h, lo in zip(highs[:spatial], lows[:spatial])):
            block_shape = tuple(h - lo for h, lo in zip(highs[:spatial], lows[:spatial]))
            block = np.empty(block_shape + self.shape[spatial:], self.dtype)
        else:
            origin = tuple(reversed(lows[:spatial]))
            size = tuple(h - lo for h, lo in zip(reversed(highs[:spatial]), reversed(lows[:spatial])))
            block = _read_region(self, origin, size)
        if self.components:
            picks[-1] = _component_pick(axes[-1])
        picks = tuple(picks)
        if all(isinstance(p, slice) and p == slice(0, b, 1) for p, b in zip(picks, block.shape)):
            return block
        return block[picks]


def _component_pick(axis):
    start, stop, step, keep = axis
    return slice(start, stop if stop >= 0 else None, step) if keep else start


def _default_chunks(ndim, components):
    # Slabs along the slowest axis (numpy axis 0) are contiguous in a dense layout: each chunk
    # is one run of the file. Their thickness follows dask's "array.chunk-size".
    spatial = ndim - (1 if components else 0)
    return ("auto",) + (-1,) * (spatial - 1) + ((-1,) if components else ())


def to_dask(source, chunks=None, frame=None, format=None):
    """A lazy dask array over an image, axes in numpy order (as vexa.image_to_numpy).

    `source` is a path (str or os.PathLike), a URI ("file:///data/scan.orvek" or a vexa.Uri)
    of an image the framework opens, ORVEK or any other format it has a plug-in for; `frame`
    chooses a frame of a multi-image; `format` names the format when the extension does not.
    Multi-component types (RGB...) add a last axis of the component count, never split.

    `chunks` takes what dask.array.from_array does (sizes, "auto", byte sizes like "64MiB",
    a dict per axis). The default cuts slabs along the first numpy axis (the slowest in the
    file), each one contiguous run of about dask's "array.chunk-size".

    The image is opened here to learn its shape and type; each chunk task reopens it from its
    location (once per process, while the file is unchanged) and reads its region. The file
    must therefore be reachable under the same path or URI wherever the tasks run.
    """
    import dask.array as da
    from dask.base import tokenize

    if frame is not None:
        if isinstance(frame, bool) or not isinstance(frame, (int, np.integer)):
            raise TypeError(f"frame must be an integer, not {type(frame).__name__}")
        frame = int(frame)
    location, is_uri = _location(source)
    image = _open_image(location, is_uri, format, frame)
    dtype, components = vexa.numpy_dtype(image.dataType())
    image_source = _ImageSource(location, is_uri, format, frame, image.shape(), dtype, components,
                                _stamp(location, is_uri))
    shape = image_source.shape
    if chunks is None:
        chunks = _default_chunks(len(shape), components)
    elif components and isinstance(chunks, (tuple, list)) and len(chunks) == len(shape) - 1:
        chunks = tuple(chunks) + (-1,)
    chunks = da.core.normalize_chunks(chunks, shape, dtype=dtype)
    if components:
        chunks = chunks[:-1] + ((components,),)
    name = "vexa-read-" + tokenize(image_source, chunks)
    return da.from_array(image_source, chunks=chunks, name=name, lock=False, asarray=False, fancy=False,
                         meta=np.empty((0,) * len(shape), dtype), inline_array=True)


# ------------------------------------------------------------------------------------------
# Writing


def _write_all(fd, data, offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, offset)
        if written <= 0:
            raise OSError(f"could not write at byte {offset}")
        view = view[written:]
        offset += written


def _run_offsets(shape, starts, sizes):
    """(element offsets of each contiguous run of a block in a C-ordered array, run length).

    The axes after the last one the block only partly covers are whole, so one run spans
    them; the axes before it are walked in C order, as the block's own elements are.
    """
    ndim = len(shape)
    strides = [1] * ndim
    for axis in range(ndim - 2, -1, -1):
        strides[axis] = strides[axis + 1] * shape[axis + 1]
    partial = ndim - 1
    while partial > 0 and sizes[partial] == shape[partial]:
        partial -= 1
    run = sizes[partial] * strides[partial]
    offsets = np.array([sum(s * t for s, t in zip(starts, strides))], np.int64)
    for axis in range(partial):
        steps = np.arange(sizes[axis], dtype=np.int64) * strides[axis]
        offsets = (offsets[:, None] + steps[None, :]).reshape(-1)
    return offsets, run


def _write_block(path, shape, dtype, index, value):
    """Writes one block of the array at `index` (slices in numpy order) into the dense file."""
    starts, sizes = [], []
    for item, length in zip(index, shape):
        start, stop, step = item.indices(length)
        if step != 1:
            raise ValueError("a block is written at a contiguous region, not a strided one")
        starts.append(start)
        sizes.append(max(stop - start, 0))
    block = np.ascontiguousarray(value, dtype=dtype)
    if tuple(block.shape) != tuple(sizes):
        raise ValueError(f"a block of shape {block.shape} does not fill the region {index}")
    if block.size == 0:
        return
    raw = block.reshape(-1).view(np.uint8)
    offsets, run = _run_offsets(shape, starts, sizes)
    run_bytes = run * dtype.itemsize
    fd = os.open(path, os.O_WRONLY)
    try:
        for number, offset in enumerate(offsets.tolist()):
            _write_all(fd, raw[number * run_bytes:(number + 1) * run_bytes], offset * dtype.itemsize)
    finally:
        os.close(fd)


class _DenseFileTarget:
    """The target dask.array.store writes into: the data file of a dense C-ordered array.

    It holds the file's path and layout only; each block opens the file, writes its runs with
    positioned writes and closes it, so any number of processes write at once.
    """

    def __init__(self, path, shape, dtype):
        self.path = path
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)

    def __setitem__(self, index, value):
        if not isinstance(index, tuple):
            index = (index,)
        _write_block(self.path, self.shape, self.dtype, index, value)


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
        raise FileNotFoundError(f"the folder {folder} of {path} does not exist")


def _write_header(replacement, pixels_path, shape, dtype, properties, metadata):
    """Writes the ORVEK header of the array through the plug-in; returns the data file's path.

    The plug-in describes the image it is given, so it gets a view with the array's shape,
    type, properties and metadata whose pixels are the staged pixel file mapped read-only; the
    header step reads no pixel, and the pixels are already in place. The header goes to the
    replacement's staged main file, never over the one at the path.
    """
    path = replacement.mainPath()
    count = math.prod(shape)
    pixels = (np.memmap(pixels_path, dtype=dtype, mode="r", shape=shape) if count
              else np.empty(shape, dtype))
    image = vexa.image_from_numpy(pixels)
    if properties is not None:
        image.setProperties(properties)
    if metadata is not None:
        image.setMetadata(metadata if isinstance(metadata, vexa.MetadataNode)
                          else vexa.metadata_from_dict(metadata))
    writer = plexo.open_writer(image, replacement.mainStream(), "ORVEK", plexo.GeneralOptions())
    writer.writeInit()
    writer.writeFinish()
    del writer, image, pixels
    with open(replacement.stagedPath(path), encoding="utf-8") as header_file:
        data_name = json.load(header_file).get("data")
    if data_name is None:
        return None
    folder = os.path.dirname(path)
    return os.path.normpath(os.path.join(folder, data_name))


def write_dask(array, path, properties=None, metadata=None, durable=False, **compute_kwargs):
    """Writes a dask array (or anything dask.array.asarray takes) as an ORVEK image at `path`.

    Axes are in numpy order, as for vexa.image_from_numpy: shape (Z, Y, X) gives an image of
    shape (X, Y, Z); bool is stored as UINT8. `properties` (vexa.ImageProperties) and
    `metadata` (a vexa.MetadataNode or nested dict, see vexa.metadata_from_dict) go into the
    header. The files are byte for byte those plexo.write_view writes for the same array.

    The chunks are computed by the current scheduler (a dask.distributed Client when one is
    active; `compute_kwargs` such as scheduler="threads" go to dask) and each is written at
    its place in the data file as soon as it exists: memory holds the chunks in flight, not
    the array. Every file is written under a hidden temporary name in the same folder and moved
    into place once all are complete, as plexo.write_view does: a failed or killed computation
    leaves an existing image at `path` as it was. `durable=True` syncs the files and the folder
    to disk before returning. Worker processes must reach the folder under the same path.
    """
    import dask.array as da

    array = da.asarray(array)
    if array.ndim == 0:
        raise ValueError("an image needs at least one axis: give the array a shape")
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError("the array has chunks of unknown size: call its compute_chunk_sizes() first")
    dtype, _ = vexa.numpy_dtype(vexa.data_type_from_numpy(array.dtype))
    path = os.path.abspath(os.fspath(path))
    _check_orvek_path(path)
    shape = tuple(int(n) for n in array.shape)
    replacement = vexa.FileReplacement.create(path, bool(durable))
    try:
        pixels_path = replacement.temporary()
        size = math.prod(shape) * dtype.itemsize
        if size:
            # The new, empty temporary file grows to its full (sparse) length by its last byte.
            with open(pixels_path, "r+b") as pixels_file:
                pixels_file.seek(size - 1)
                pixels_file.write(b"\0")
        if math.prod(shape):
            da.store(array, _DenseFileTarget(pixels_path, shape, dtype), lock=False, compute=True,
                     **compute_kwargs)
        data_path = _write_header(replacement, pixels_path, shape, dtype, properties, metadata)
        if data_path is not None:
            replacement.bind(pixels_path, data_path)
        replacement.commit()
    finally:
        if not replacement.committed():
            replacement.discard()
