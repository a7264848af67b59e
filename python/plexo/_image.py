"""Images as numpy users expect them: open, imread, imwrite, Image and MultiImage, and to_dask.

Axes are in numpy order everywhere here (the slowest first, components last); the framework's
views keep dimension 0 fastest, and this layer turns one into the other. Slicing an Image
reads the bounding region of the key, or the selected planes one by one when that reads
less, and numpy takes the selection from it.

`to_dask` gives a lazy dask array over an image file, whose tasks reopen the image by its
location and slice it as an Image. It lives here, with the Image whose to_dask method gives it,
so that the numpy layer needs no module above it; plexo.dask gives it beside write_dask.
"""
import atexit
import collections
import html
import math
import os
import threading

import numpy as np
import vexa
from vexa import _vexa

from . import _framework, _indexing, _paths
from ._description import (
    RESERVED_KEYS,
    axis_names,
    describe,
    extra_axes,
    holds_bool,
    numpy_directions,
    per_axis,
    rgb_type,
)
from ._paths import MissingFileError, file_errors, named_error, shown

__all__ = ["Image", "MultiImage", "open", "imread", "imwrite", "to_dask"]

# The box read of the data-model module (numpy order, straight into a buffer) and its parser
# of simple keys: called directly, without a Python frame of their own.
_read_box = _vexa._read_box
_read_key = _vexa._read_key


def _open_view(text, is_uri, format):
    _framework.init()
    # No look before the open (a header missing for the moment of a rewrite's renames is waited
    # for by the library, and a missing file comes back from it as MissingFileError), except for
    # a name that is no text the library takes (bytes that are not UTF-8).
    if not is_uri and not _paths.is_utf8(text) and not os.path.exists(text):
        raise MissingFileError(text)
    with file_errors(text, is_uri, format):
        if is_uri:
            return _framework.open_view_from_uri(text, format) if format else _framework.open_view_from_uri(text)
        return _framework.open_view(text, format) if format else _framework.open_view(text)


def open(source, *, frame=None, format=None):
    """Opens an image file (path or URI) for reading by region.

    Returns an Image, or for a multi-image a MultiImage (or, with `frame`, its Image of that
    frame). Nothing is read until the image is indexed or converted; `format` names the
    format when the extension does not. Use it as a context manager or call close().

    A missing file raises MissingFileError, other errors of the operating system the matching
    FileSystemError subclass (PermissionDenied, IsAFolderError, ...): each is both a vexa.Error
    and the OSError subclass Python raises. A TIFF, HDF5, Zarr, NRRD, MetaImage or .npy file
    gives a vexa.Error saying how to convert it with `plexo convert`.
    """
    text, is_uri = _paths.location(source)
    view = _open_view(text, is_uri, format)
    image = vexa._as_image(view)
    if image is not None:
        if frame is not None:
            raise ValueError(f"{shown(text)} holds a single image, not a multi-image: leave frame= out")
        return Image(image, path=text)
    multi = vexa._as_multi_image(view)
    if multi is None:
        raise TypeError(f"{shown(text)} holds neither an image nor a multi-image")
    images = MultiImage(multi, path=text)
    return images if frame is None else images[frame]


def imread(source, key=None, *, frame=None, format=None):
    """The pixels of an image file as a numpy array, in numpy axis order.

    `key` is any numpy basic index (integers, slices, ..., None): only the region it needs
    is read. A multi-image gives the frame `frame`, or all frames stacked on a new first
    axis when they share shape and type.
    """
    with open(source, frame=frame, format=format) as image:
        if isinstance(image, MultiImage):
            if key is not None:
                raise ValueError(f"{shown(image.path)} is a multi-image: choose a frame with frame= to index it")
            return image.stack()
        return image.read() if key is None else image[key]


class Image:
    """An image read by region: numpy-like shape, dtype and slicing, calibration in numpy order.

    Made by plexo.open (a file) or Image.from_array (memory; also assignable by slice).
    """

    def __init__(self, view, *, path=None, owner=None, array=None, dtype=None):
        self._view = view
        self._owner = owner
        self._array = array
        self._path = path
        shape = tuple(view.shape())
        stored, components = vexa.numpy_dtype(view.dataType())
        if dtype is None:
            dtype = np.dtype(bool) if stored == np.uint8 and not components and holds_bool(view) else stored
        dtype = np.dtype(dtype)
        # Single elements (of one component) are read into this 0-d array by the reader, which
        # makes the numpy scalar from it.
        self._reader = vexa._region_reader(view, None if components else np.empty((), dtype))
        # The reader of __getitem__'s fast path: that of an open image over a file (None for an
        # image over an array, which numpy indexes, and for a closed one).
        self._key_reader = self._reader if array is None else None
        self._spatial = len(shape)
        self._components = components
        self._component_axis = (components,) if components else ()
        self._shape = tuple(reversed(shape)) + self._component_axis
        self._dtype = dtype
        self._properties = None
        self._extra_axes = None

    # -- making -------------------------------------------------------------------------

    @classmethod
    def from_array(cls, array, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, rgb=False,
                   axes=None):
        """An in-memory image over a numpy array (wrapped without a copy when it is
        C-contiguous in native order); `image[key] = values` writes into it as numpy assigns to
        the array (into a bool array, any nonzero number stores True). The keywords are those of
        imwrite."""
        array = np.asarray(array)
        boolean = array.dtype == np.bool_ and not rgb
        view, array = _wrap_array(array, rgb)
        # A bool array is wrapped as its bytes (UINT8); assignments go through the bool array, so
        # that numpy's conversions apply (2 and -1 store True).
        image = cls(view, array=array.view(np.bool_) if boolean else array, dtype=np.bool_ if boolean else None)
        describe(view, image._shape[:image._spatial], spacing, origin, unit, directions, metadata, rgb,
                  image._components, axes, boolean=boolean)
        return image

    # -- numpy-like description ---------------------------------------------------------

    @property
    def shape(self):
        return self._shape

    @property
    def dtype(self):
        return self._dtype

    @property
    def ndim(self):
        return len(self._shape)

    @property
    def spatial_ndim(self):
        """The count of image axes: ndim without the last axis of components (RGB, ...)."""
        return self._spatial

    @property
    def size(self):
        return math.prod(self._shape)

    @property
    def nbytes(self):
        return self.size * self._dtype.itemsize

    @property
    def path(self):
        """The file or URI the image was opened from (None in memory)."""
        return self._path

    @property
    def view(self):
        """The framework's image view behind this image."""
        return self._open_view()

    def __len__(self):
        return self._shape[0]

    def _fields(self):
        """(name, value) of what a repr shows: shape, dtype, and while open spacing, origin and
        unit (those the file describes wrongly are left out)."""
        fields = [("shape", self._shape), ("dtype", self._dtype)]
        if self._view is not None:
            try:
                fields += [("spacing", self.spacing), ("origin", self.origin), ("unit", self.unit)]
            except (vexa.Error, ValueError, TypeError, RuntimeError):
                pass
        return fields

    def __repr__(self):
        where = f" {shown(self._path)!r}" if self._path else " in memory"
        state = " (closed)" if self._view is None else ""
        shown_fields = " ".join(f"{name}={value if name != 'unit' else repr(value)}"
                                for name, value in self._fields() if name != "origin" and value != "")
        return f"<plexo.Image{where} {shown_fields}{state}>"

    def _repr_html_(self):
        rows = [("location", shown(self._path) if self._path else "in memory")] + self._fields()
        if self._view is None:
            rows.append(("state", "closed"))
        return _html_table("plexo.Image", rows)

    # -- calibration and metadata ---------------------------------------------------------

    def _calibration(self):
        if self._properties is None:
            properties = self._open_view().properties()
            self._properties = properties if properties is not None else vexa.ImageProperties()
        return self._properties.calibration()

    def _axes_metadata(self):
        if self._extra_axes is None:
            self._extra_axes = extra_axes(self._open_view().metadata())
        return self._extra_axes

    @property
    def spacing(self):
        """Distance between samples along each spatial axis, numpy order."""
        return per_axis("spacing", self._calibration().spacing(), self._axes_metadata(), self._spatial)

    @property
    def origin(self):
        """Physical position of the first sample along each spatial axis, numpy order."""
        return per_axis("origin", self._calibration().origin(), self._axes_metadata(), self._spatial)

    @property
    def unit(self):
        """The spatial unit ("" when none)."""
        return self._calibration().unit()

    @property
    def directions(self):
        """The axis directions of the (up to three) fastest spatial axes: row i is the
        direction of numpy axis i among them, in the same reversed coordinate order."""
        return numpy_directions(self._calibration().directions(), self._spatial)

    @property
    def axes(self):
        """The names of the spatial axes in numpy order ("T", "Z", "C", "Y", "X", ...), None
        when the file does not name them."""
        return axis_names(self._axes_metadata(), self._spatial)

    @property
    def metadata(self):
        """The metadata tree as nested dicts (empty when the file has none)."""
        node = self._open_view().metadata()
        if node is None:
            return {}
        values = vexa.metadata_to_dict(node)
        for key in RESERVED_KEYS:
            values.pop(key, None)
        return values

    # -- reading --------------------------------------------------------------------------

    def _open_view(self):
        view = self._view
        if view is None:
            raise ValueError(f"I/O operation on a closed image{' ' + shown(self._path) if self._path else ''}")
        return view

    def _read_block(self, starts, stops, out=None):
        """The block [starts, stops) of the spatial axes (numpy order; further entries are
        ignored), all components."""
        reader = self._reader
        if reader is None:
            self._open_view()
        if out is None:
            spatial = self._spatial
            out = np.empty(tuple(b - a for a, b in zip(starts[:spatial], stops[:spatial])) + self._shape[spatial:],
                           self._dtype)
        _read_box(reader, starts, stops, out)
        return out

    def __getitem__(self, key):
        reader = self._key_reader
        if reader is None:
            self._open_view()  # closed: says so
            result = self._array[key]
            return result.copy() if isinstance(result, np.ndarray) else result
        # Fast path: a key of integers and step-1 slices over the spatial axes, the commonest
        # (a voxel, a row, a plane, a block), is parsed by the reader, which reads an element
        # at once and gives the box of the others; the rest goes through the general selection.
        box = _read_key(reader, key)
        if type(box) is tuple:
            starts, stops, kept = box
            result = kept + self._component_axis
            block = np.empty(result, self._dtype)
            _read_box(reader, starts, stops, block)
            return block if result else block[()]
        if box is not None:
            return box
        return self._read_selection(_indexing.select(key, self._shape))

    def _read_selection(self, selection):
        axis = _indexing.plane_axis(selection, self._spatial)
        if axis is None:
            block = self._read_block(selection.starts, selection.stops)
            if selection.is_whole_block() and not self._components:
                return block
            return self._finish(block, selection, selection.post)
        # One plane at a time along `axis`: the planes it selects, each read whole over the
        # bounding range of the other axes; they are the selection along `axis` already.
        starts, stops = list(selection.starts), list(selection.stops)
        step = selection.steps[axis]
        first = selection.starts[axis] if step > 0 else selection.stops[axis] - 1
        planes = []
        for number in range(selection.counts[axis]):
            position = first + number * step
            starts[axis], stops[axis] = position, position + 1
            planes.append(self._read_block(starts, stops))
        post = list(selection.post)
        post[[i for i, p in enumerate(post) if p is not None][axis]] = slice(None)
        return self._finish(np.concatenate(planes, axis=axis), selection, tuple(post))

    def _finish(self, block, selection, post):
        """The selection taken from a block read over the bounding range (all components)."""
        if self._components:
            block = block[..., selection.starts[-1]:selection.stops[-1]]
        result = block[post]
        if isinstance(result, np.ndarray) and result.base is not None:
            # A strided part of a larger block: keep only the selection.
            if result.size != block.size:
                return np.ascontiguousarray(result)
        return result

    def read(self, key=None, *, out=None):
        """The image (or the part a basic index `key` selects) as a numpy array; with `out`, a
        writable C-contiguous array of the result's shape and dtype, read into it and return
        it (a key of integers and step-1 slices is read straight into `out`)."""
        selection = None if key is None else _indexing.select(key, self._shape)
        shape = self._shape if selection is None else selection.shape
        if out is not None:
            if not isinstance(out, np.ndarray):
                raise TypeError("out must be a numpy array")
            if out.shape != shape or out.dtype != self._dtype:
                raise ValueError(f"out must have shape {shape} and dtype {self._dtype}, "
                                 f"not {out.shape} and {out.dtype}")
            if not out.flags.c_contiguous or not out.flags.writeable:
                raise ValueError("out must be a writable C-contiguous array")
        if self._array is not None:
            self._open_view()
            result = self._array if key is None else self._array[key]
            if out is None:
                return np.array(result)
            out[...] = result
            return out
        if selection is None:
            return self._read_block((0,) * self._spatial, self._shape[:self._spatial], out)
        boxed = all(step == 1 for step in selection.steps) and None not in selection.post and \
            not (self._components and selection.post[-1] != slice(0, self._components, 1))
        if out is not None and boxed:
            block = out.reshape(selection.block_shape())
            self._read_block(selection.starts, selection.stops, block)
            return out
        result = self._read_selection(selection)
        if out is None:
            return result
        out[...] = result
        return out

    def __array__(self, dtype=None, copy=None):
        if copy is False:
            raise ValueError("reading a plexo image always makes a copy")
        array = self.read()
        return array if dtype is None else array.astype(dtype, copy=False)

    def __iter__(self):
        for index in range(len(self)):
            yield self[index]

    def __setitem__(self, key, values):
        if self._array is None:
            raise TypeError("an image opened from a file is read-only; write with plexo.imwrite")
        self._open_view()
        if not self._array.flags.writeable:
            raise ValueError("the array behind this image is read-only")
        self._array[key] = values

    def to_dask(self, chunks=None):
        """A lazy dask array over the image file (see plexo.to_dask); write_dask(..., like=image)
        writes a result with this image's calibration and metadata."""
        if self._path is None:
            import dask.array as da
            return da.from_array(self._array, chunks="auto" if chunks is None else chunks)
        return to_dask(self._path, chunks=chunks)

    # -- lifetime -----------------------------------------------------------------------

    def close(self):
        """Releases the view and its files; further reads raise ValueError."""
        self._view = None
        self._reader = None
        self._key_reader = None
        self._owner = None
        self._properties = None

    @property
    def closed(self):
        return self._view is None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


class MultiImage:
    """The frames of a multi-image file: len, iteration and indexing give Images."""

    def __init__(self, view, *, path=None):
        self._view = view
        self._path = path

    @property
    def path(self):
        return self._path

    @property
    def view(self):
        if self._view is None:
            raise ValueError(f"I/O operation on a closed multi-image {shown(self._path)}")
        return self._view

    def __len__(self):
        return int(self.view.frameCount())

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if isinstance(index, (bool, np.bool_)):
            raise TypeError("a frame is chosen by an integer")
        index = int(index.__index__()) if hasattr(index, "__index__") else index
        if not isinstance(index, int):
            raise TypeError(f"a frame is chosen by an integer, not {type(index).__name__}")
        count = len(self)
        position = index + count if index < 0 else index
        where = shown(self._path) or "the multi-image"
        if not 0 <= position < count:
            raise IndexError(f"frame {index} is out of range: {where} has {count} frames")
        try:
            return Image(self.view.frame(position), path=self._path, owner=self._view)
        except (vexa.Error, RuntimeError) as error:  # a frame the header describes wrongly
            raise named_error(f"{where}: frame {position}", error) from error

    def __iter__(self):
        for index in range(len(self)):
            yield self[index]

    @property
    def metadata(self):
        node = self.view.metadata()
        return {} if node is None else vexa.metadata_to_dict(node)

    def stack(self):
        """All frames as one array, frames on a new first axis (they must share shape and type)."""
        frames = list(self)
        if not frames:
            raise ValueError(f"{shown(self._path)} holds no frames")
        first = frames[0]
        if any(f.shape != first.shape or f.dtype != first.dtype for f in frames):
            raise ValueError(f"the frames of {shown(self._path)} differ in shape or type: read them one by one with "
                             "frame=")
        out = np.empty((len(frames),) + first.shape, first.dtype)
        for number, frame in enumerate(frames):
            frame.read(out=out[number])
        return out

    def _first_frame(self):
        """The fields of frame 0 as Image's repr shows them, or [] (closed, no frames, or a frame the
        file describes wrongly)."""
        if self._view is None:
            return []
        try:
            return self[0]._fields() if len(self) else []
        except (vexa.Error, ValueError, TypeError, RuntimeError, IndexError):
            return []

    def __repr__(self):
        count = "closed" if self._view is None else f"{len(self)} frames"
        fields = " ".join(f"{name}={value if name != 'unit' else repr(value)}"
                          for name, value in self._first_frame() if name != "origin" and value != "")
        return f"<plexo.MultiImage {shown(self._path)!r} {count}{', frame 0: ' + fields if fields else ''}>"

    def _repr_html_(self):
        rows = [("location", shown(self._path)), ("frames", "closed" if self._view is None else len(self))]
        rows += [(f"frame 0 {name}", value) for name, value in self._first_frame()]
        return _html_table("plexo.MultiImage", rows)

    def close(self):
        self._view = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def _html_table(title, rows):
    """A small HTML table of (name, value) rows for notebooks, every text escaped."""
    cells = "".join(f"<tr><th style=\"text-align:left\">{html.escape(str(name))}</th>"
                    f"<td style=\"text-align:left\">{html.escape(str(value) if value != '' else '(none)')}</td></tr>"
                    for name, value in rows)
    return f"<table><caption>{html.escape(title)}</caption>{cells}</table>"


# ---------------------------------------------------------------------------------------
# Writing


def _wrap_array(array, rgb):
    """(image view, the array it wraps) of a numpy array; `rgb`: the last axis holds the
    3 or 4 components of RGB or RGBA pixels."""
    if array.ndim == 0:
        raise ValueError("an image needs at least one axis: give the array a shape")
    if not rgb:
        array = np.ascontiguousarray(array.view(np.uint8) if array.dtype == np.bool_ else array)
        if not array.dtype.isnative:
            array = array.astype(array.dtype.newbyteorder("="))
        return vexa.image_from_numpy(array), array
    if array.ndim < 2 or array.shape[-1] not in (3, 4):
        raise ValueError(f"an RGB image needs a last axis of 3 (RGB) or 4 (RGBA) components, not shape {array.shape}")
    data_type = rgb_type(array.dtype, array.shape[-1])
    array = np.ascontiguousarray(array.astype(array.dtype.newbyteorder("="), copy=False))
    return vexa._wrap_buffer(tuple(reversed(array.shape[:-1])), data_type, array), array


def imwrite(path, array, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, rgb=False,
            axes=None, durable=False):
    """Writes a numpy array as an image file (ORVEK by the extension .orvek), axes in numpy order.

    `spacing` and `origin`: one number per spatial axis, numpy order (for arrays of more than
    three axes, those of the slower axes are kept in the metadata under "plexo_axes");
    `unit`: the spatial unit; `directions`: a square matrix over the (up to three) fastest
    axes, row i the direction of numpy axis i; `metadata`: a mapping of str keys to numbers,
    strings, lists of them and nested mappings, read back as given (tuples and 1-D arrays as
    lists) -- what would come back otherwise is refused here with its key named (see
    check_metadata); `rgb=True`: the last axis of 3 or 4 holds RGB or RGBA components; `axes`:
    the names of the spatial axes, numpy order ("TZCYX", or a list of texts). A bool array is
    stored as bytes of 0 and 1 with the metadata entry "plexo_dtype": "bool", and reads back as
    bool. The files are replaced as one: a failed write leaves an existing image as it was;
    `durable=True` syncs them to disk before returning.

    Errors of the operating system are raised as the OSError subclass Python has for them that
    is also a vexa.Error (PermissionDenied, MissingFileError, IsAFolderError, ...); a path of a
    format plexo converts but does not write (.tif, .h5, ...) says how to get there.
    """
    _framework.init()
    image = Image.from_array(array, spacing=spacing, origin=origin, unit=unit, directions=directions,
                             metadata=metadata, rgb=rgb, axes=axes)
    text, is_uri = _paths.location(path)
    options = _framework.options(durable=True) if durable else _framework.GeneralOptions()
    with file_errors(text, is_uri, writing=True):
        if is_uri:
            _framework.write_view_to_uri(image._view, text, options)
        else:
            _framework.write_view(image._view, text, options)


# ---------------------------------------------------------------------------------------
# Dask arrays over image files: where an image is and how to reopen it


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
