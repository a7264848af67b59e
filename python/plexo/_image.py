"""The image classes of the numpy layer: Image and MultiImage.

Axes are in numpy order everywhere here (the slowest first, components last); the framework's
views keep dimension 0 fastest, and this layer turns one into the other. Slicing an Image
reads the bounding region of the key, or the selected planes one by one when that reads
less, and numpy takes the selection from it. The one-call functions that open and write images
are in _io, the dask arrays over image files in _dask_source.
"""
import html
import math
import threading

import numpy as np
import vexa
from vexa import _vexa

from . import _indexing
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
from ._paths import named_error, shown

__all__ = ["Image", "MultiImage"]

# The box read of the data-model module (numpy order, straight into a buffer) and its parser
# of simple keys: called directly, without a Python frame of their own.
_read_box = _vexa._read_box
_read_key = _vexa._read_key
# Held while an unpickled image opens (Image.__getattr__).
_reopening = threading.Lock()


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
        # What reopens the image elsewhere (see __reduce__): set by plexo.open.
        self._frame = None
        self._format = None

    # -- pickling: an image travels as what reopens it ---------------------------------------

    def __reduce__(self):
        pending = self.__dict__.get("_pending")
        if pending is not None:  # unpickled and not opened yet: travels on as it came
            return _reopened_later, pending
        if self._path is None:
            # In memory: the pixels and what describes them.
            keywords = dict(spacing=self.spacing, origin=self.origin, unit=self.unit, directions=self.directions,
                            metadata=self.metadata, axes=self.axes, rgb=bool(self._components))
            return _from_pickled_array, (self.read(), keywords)
        # A file: its location, frame and format; no open view, nothing read. The copy opens
        # the image when it is first used.
        return _reopened_later, (self._path, self._frame, self._format)

    def __getattr__(self, name):
        # Only for attributes not set: those of an image unpickled and not opened yet. Threads
        # that use it at once (a worker's tasks) open it once.
        if name.startswith("__") or "_pending" not in self.__dict__:
            raise AttributeError(name)
        with _reopening:
            pending = self.__dict__.get("_pending")
            if pending is not None:
                from ._io import open as open_image
                opened = open_image(pending[0], frame=pending[1], format=pending[2])
                self.__dict__.update(opened.__dict__)
                del self.__dict__["_pending"]
        return object.__getattribute__(self, name)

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
        from ._dask_source import to_dask

        return to_dask(self._path, chunks=chunks, frame=self._frame, format=self._format)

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


def _from_pickled_array(array, keywords):
    return Image.from_array(array, **keywords)


def _reopened_later(path, frame, format):
    image = Image.__new__(Image)
    image.__dict__["_pending"] = (path, frame, format)
    return image


def _open_multi(open_image, path, format):
    return open_image(path, format=format)


class MultiImage:
    """The frames of a multi-image file: len, iteration and indexing give Images."""

    def __init__(self, view, *, path=None, format=None):
        self._view = view
        self._path = path
        self._format = format

    def __reduce__(self):
        # As an Image: what reopens it (see Image.__reduce__); opened when unpickled.
        from ._io import open as open_image
        return _open_multi, (open_image, self._path, self._format)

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
            image = Image(self.view.frame(position), path=self._path, owner=self._view)
            image._frame, image._format = position, self._format
            return image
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


