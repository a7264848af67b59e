"""Images as numpy users expect them: open, imread, imwrite, Image and MultiImage.

Axes are in numpy order everywhere here (the slowest first, components last); the framework's
views keep dimension 0 fastest, and this layer turns one into the other. Slicing an Image
reads the bounding region of the key, or the selected planes one by one when that reads
less, and numpy takes the selection from it.
"""
import errno as _errno
import math
import os
import re

import numpy as np

import vexa
from vexa import _vexa

from . import _indexing, remote

__all__ = ["Image", "MultiImage", "MissingFileError", "open", "imread", "imwrite", "location"]

# The box read of the data-model module (numpy order, straight into a buffer): called
# directly, without a Python frame of its own.
_read_box = _vexa._read_box
_read_point = _vexa._read_point

# "scheme:" at the start of a text: a URI rather than a path (one-letter schemes are left to
# paths, as a drive letter would be).
_URI_PATTERN = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]+:")

# The calibration holds three spatial axes; spacing and origin of every axis of arrays with
# more are kept in the metadata under this node, in numpy order.
AXES_KEY = "plexo_axes"


class MissingFileError(vexa.Error, FileNotFoundError):
    """A file to read does not exist: both a vexa.Error and a FileNotFoundError."""

    def __init__(self, path, message=None):
        vexa.Error.__init__(self, error_text(message or f"no such file: '{path}'"))
        self.errno = _errno.ENOENT
        self.strerror = os.strerror(_errno.ENOENT)
        self.filename = path

    def __str__(self):
        return vexa.Error.__str__(self)


def shown(location):
    """A location as messages and reprs show it: a URI without its user information or query
    (plexo.remote.shown_url), a path as it is."""
    if isinstance(location, str) and _URI_PATTERN.match(location):
        return remote.shown_url(location)
    return location


def error_text(text):
    """`text` as vexa.Error takes it: what is not UTF-8 (a name's bytes kept by os.fsdecode as
    lone surrogates) shown as U+FFFD instead of failing the error's construction."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def _named_error(where, error):
    """A vexa.Error of `error` (from the library) whose message names `where` (a location as
    shown, and what in it)."""
    message = str(error)
    return vexa.Error(error_text(message if where in message else f"{where}: {message}"))


def location(source):
    """(text, is_uri) of a path (str, bytes, os.PathLike), URI text or vexa.Uri; relative
    paths are made absolute."""
    if isinstance(source, vexa.Uri):
        return source.toString(), True
    if isinstance(source, (os.PathLike, bytes)):
        source = os.fsdecode(os.fspath(source))
    if not isinstance(source, str):
        raise TypeError(f"expected a path (str, bytes or os.PathLike) or a URI, not {type(source).__name__}")
    if _URI_PATTERN.match(source):
        return source, True
    return os.path.abspath(source), False


def _framework():
    import plexo
    return plexo


def _open_view(text, is_uri, format):
    plexo = _framework()
    plexo.init()
    if not is_uri and not os.path.exists(text):
        raise MissingFileError(text)
    try:
        if is_uri:
            return plexo.open_view_from_uri(text, format) if format else plexo.open_view_from_uri(text)
        return plexo.open_view(text, format) if format else plexo.open_view(text)
    except vexa.Error as error:
        message = str(error)
        where = shown(text)
        name = os.path.basename(where)
        if name and name not in message:
            raise _named_error(where, error) from error
        raise


def open(source, *, frame=None, format=None):
    """Opens an image file (path or URI) for reading by region.

    Returns an Image, or for a multi-image a MultiImage (or, with `frame`, its Image of that
    frame). Nothing is read until the image is indexed or converted; `format` names the
    format when the extension does not. Use it as a context manager or call close().
    """
    text, is_uri = location(source)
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

    def __init__(self, view, *, path=None, owner=None, array=None):
        self._view = view
        self._reader = vexa._region_reader(view)
        self._owner = owner
        self._array = array
        self._path = path
        shape = tuple(view.shape())
        dtype, components = vexa.numpy_dtype(view.dataType())
        self._spatial = len(shape)
        self._components = components
        self._shape = tuple(reversed(shape)) + ((components,) if components else ())
        self._dtype = dtype
        self._properties = None
        self._extra_axes = None
        # Single elements of plain integer and float types come back from the reader as Python
        # numbers, made numpy scalars here.
        self._point_type = dtype.type if not components and (dtype.kind in "iu" or dtype.char in "fd") else None

    # -- making -------------------------------------------------------------------------

    @classmethod
    def from_array(cls, array, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, rgb=False):
        """An in-memory image over a numpy array (wrapped without a copy when it is
        C-contiguous in native order); `image[key] = values` writes into it."""
        array = np.asarray(array)
        view, array = _wrap_array(array, rgb)
        image = cls(view, array=array)
        _describe(view, image._shape[:image._spatial], spacing, origin, unit, directions, metadata, rgb,
                  image._components)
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

    def __repr__(self):
        where = f" {shown(self._path)!r}" if self._path else " in memory"
        state = " (closed)" if self._view is None else ""
        return f"<plexo.Image{where} shape={self._shape} dtype={self._dtype}{state}>"

    # -- calibration and metadata ---------------------------------------------------------

    def _calibration(self):
        if self._properties is None:
            properties = self._open_view().properties()
            self._properties = properties if properties is not None else vexa.ImageProperties()
        return self._properties.calibration()

    def _axes_metadata(self):
        if self._extra_axes is None:
            node = self._open_view().metadata()
            extra = {}
            if node is not None:
                values = vexa.metadata_to_dict(node).get(AXES_KEY)
                if isinstance(values, dict):
                    extra = values
            self._extra_axes = extra
        return self._extra_axes

    def _per_axis(self, name, calibrated):
        """Spacing or origin of every spatial axis in numpy order: the calibration for the
        (up to) three fastest axes, the metadata for the others."""
        n = self._spatial
        values = list(reversed(calibrated[:min(n, 3)]))
        if n > 3:
            stored = self._axes_metadata().get(name)
            default = 1.0 if name == "spacing" else 0.0
            if isinstance(stored, list) and len(stored) == n:
                head = [float(v) for v in stored[:n - 3]]
            else:
                head = [default] * (n - 3)
            values = head + values
        return tuple(float(v) for v in values)

    @property
    def spacing(self):
        """Distance between samples along each spatial axis, numpy order."""
        return self._per_axis("spacing", self._calibration().spacing())

    @property
    def origin(self):
        """Physical position of the first sample along each spatial axis, numpy order."""
        return self._per_axis("origin", self._calibration().origin())

    @property
    def unit(self):
        """The spatial unit ("" when none)."""
        return self._calibration().unit()

    @property
    def directions(self):
        """The axis directions of the (up to three) fastest spatial axes: row i is the
        direction of numpy axis i among them, in the same reversed coordinate order."""
        directions = self._calibration().directions()
        matrix = np.array([directions.first(), directions.second(), directions.third()], dtype=float)
        n = min(self._spatial, 3)
        return matrix[:n, :n][::-1, ::-1].copy()

    @property
    def metadata(self):
        """The metadata tree as nested dicts (empty when the file has none)."""
        node = self._open_view().metadata()
        if node is None:
            return {}
        values = vexa.metadata_to_dict(node)
        values.pop(AXES_KEY, None)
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
        if self._array is not None:
            self._open_view()
            result = self._array[key]
            return result.copy() if isinstance(result, np.ndarray) else result
        # Fast path: integers and step-1 slices over the spatial axes, the commonest keys
        # (a voxel, a row, a plane, a block); the rest goes through the general selection.
        shape = self._shape
        items = key if type(key) is tuple else (key,)
        spatial = self._spatial
        if self._reader is None:
            self._open_view()  # closed: says so
        if len(items) <= spatial:
            if len(items) == spatial and self._point_type is not None:
                value = _read_point(self._reader, items)
                if value is not None:
                    return self._point_type(value)
            starts, stops, sizes, kept = [], [], [], []
            for item, length in zip(items, shape):
                kind = type(item)
                if kind is int:
                    if item < 0:
                        item += length
                    if not 0 <= item < length:
                        break
                    starts.append(item)
                    stops.append(item + 1)
                    sizes.append(1)
                elif kind is slice and item.step is None:
                    start, stop, _ = item.indices(length)
                    if stop < start:
                        stop = start
                    starts.append(start)
                    stops.append(stop)
                    sizes.append(stop - start)
                    kept.append(stop - start)
                else:
                    break
            else:
                for length in shape[len(items):spatial]:
                    starts.append(0)
                    stops.append(length)
                    sizes.append(length)
                    kept.append(length)
                if self._components:
                    sizes.append(self._components)
                block = np.empty(sizes, self._dtype)
                _read_box(self._reader, starts, stops, block)
                if len(kept) == spatial:
                    return block
                if not kept and not self._components:
                    return block.reshape(-1)[0]
                return block.reshape(tuple(kept) + shape[spatial:])
        return self._read_selection(_indexing.select(key, shape))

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
        """A lazy dask array over the image file (see plexo.to_dask)."""
        if self._path is None:
            import dask.array as da
            return da.from_array(self._array, chunks="auto" if chunks is None else chunks)
        from .dask import to_dask
        return to_dask(self._path, chunks=chunks)

    # -- lifetime -----------------------------------------------------------------------

    def close(self):
        """Releases the view and its files; further reads raise ValueError."""
        self._view = None
        self._reader = None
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
            raise _named_error(f"{where}: frame {position}", error) from error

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

    def __repr__(self):
        count = "closed" if self._view is None else f"{len(self)} frames"
        return f"<plexo.MultiImage {shown(self._path)!r} {count}>"

    def close(self):
        self._view = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


# ---------------------------------------------------------------------------------------
# Writing


def _rgb_type(dtype, components):
    base = vexa.data_type_from_numpy(dtype)
    if base.componentCount() != 1:
        raise TypeError(f"an RGB image needs real components, not {dtype}")
    return vexa.DataType((int(base.kind()) << 16) | (components << 8) | base.bitsPerComponent())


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
    data_type = _rgb_type(array.dtype, array.shape[-1])
    array = np.ascontiguousarray(array.astype(array.dtype.newbyteorder("="), copy=False))
    return vexa._wrap_buffer(tuple(reversed(array.shape[:-1])), data_type, array), array


def _numbers(name, values, count):
    try:
        numbers = tuple(float(v) for v in values)
    except TypeError:
        raise TypeError(f"{name} must be a sequence of {count} numbers, not {values!r}") from None
    if len(numbers) != count:
        raise ValueError(f"{name} must have one value per spatial axis ({count}), not {len(numbers)}")
    return numbers


def _describe(view, spatial_shape, spacing, origin, unit, directions, metadata, rgb, components):
    """Sets the calibration, image information and metadata of `view` from numpy-order values."""
    n = len(spatial_shape)
    calibrated = min(n, 3)
    calibration = vexa.SpatialCalibrationProperty()
    extra = {}
    if spacing is not None:
        spacing = _numbers("spacing", spacing, n)
        if any(not value > 0 for value in spacing):
            raise ValueError(f"spacing must be positive, not {spacing}")
        fast = list(reversed(spacing[n - calibrated:])) + [1.0] * (3 - calibrated)
        calibration.setSpacing(tuple(fast))
        if n > 3:
            extra["spacing"] = list(spacing)
    if origin is not None:
        origin = _numbers("origin", origin, n)
        fast = list(reversed(origin[n - calibrated:])) + [0.0] * (3 - calibrated)
        calibration.setOrigin(tuple(fast))
        if n > 3:
            extra["origin"] = list(origin)
    if unit is not None:
        calibration.setUnit(str(unit))
    if directions is not None:
        calibration.setDirections(_directions(directions, calibrated))
    info = vexa.ImageInfoProperty()
    if rgb:
        info = vexa.ImageInfoProperty(vexa.ImageType.IMAGE if n == 2 else vexa.ImageType.VOLUME,
                                      vexa.ImageInterpretation.RGB, components == 4,
                                      view.dataType().bitsPerComponent(), (0.0, 0.0))
    view.setProperties(vexa.ImageProperties(calibration, info))
    values = dict(metadata) if metadata is not None else {}
    if AXES_KEY in values:
        raise ValueError(f"the metadata key {AXES_KEY!r} is reserved for the calibration of extra axes")
    if extra:
        values[AXES_KEY] = extra
    if values:
        view.setMetadata(vexa.metadata_from_dict(values))


def _directions(directions, count):
    """SpatialDirections from a count x count matrix in numpy order (row i: numpy axis i)."""
    matrix = np.asarray(directions, dtype=float)
    if matrix.shape != (count, count):
        raise ValueError(f"directions must be a {count}x{count} matrix (one row per spatial axis), "
                         f"not of shape {matrix.shape}")
    full = np.eye(3)
    full[:count, :count] = matrix[::-1, ::-1]
    stored = vexa.SpatialDirections(tuple(full[0]), tuple(full[1]))
    if not np.allclose(np.array(stored.third()), full[2]):
        raise ValueError("directions must be right-handed: the direction of the slowest of three axes is the cross "
                         "product of the other two")
    return stored


def imwrite(path, array, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, rgb=False,
            durable=False):
    """Writes a numpy array as an image file (ORVEK by the extension .orvek), axes in numpy order.

    `spacing` and `origin`: one number per spatial axis, numpy order (for arrays of more than
    three axes, those of the slower axes are kept in the metadata under "plexo_axes");
    `unit`: the spatial unit; `directions`: a square matrix over the (up to three) fastest
    axes, row i the direction of numpy axis i; `metadata`: nested dicts of numbers, strings and
    lists; `rgb=True`: the last axis of 3 or 4 holds RGB or RGBA components. The files are
    replaced as one: a failed write leaves an existing image as it was; `durable=True`
    syncs them to disk before returning.
    """
    plexo = _framework()
    plexo.init()
    image = Image.from_array(array, spacing=spacing, origin=origin, unit=unit, directions=directions,
                             metadata=metadata, rgb=rgb)
    text, is_uri = location(path)
    options = plexo.options(durable=True) if durable else plexo.GeneralOptions()
    if is_uri:
        plexo.write_view_to_uri(image._view, text, options)
    else:
        plexo.write_view(image._view, text, options)
