"""Images as numpy users expect them: open, imread, imwrite, Image and MultiImage.

Axes are in numpy order everywhere here (the slowest first, components last); the framework's
views keep dimension 0 fastest, and this layer turns one into the other. Slicing an Image
reads the bounding region of the key, or the selected planes one by one when that reads
less, and numpy takes the selection from it.
"""
import contextlib
import errno as _errno
import html
import math
import os
import re
import shlex
from collections.abc import Mapping

import numpy as np

import vexa
from vexa import _vexa

from . import _indexing, remote

__all__ = ["Image", "MultiImage", "FileSystemError", "MissingFileError", "PermissionDenied", "IsAFolderError",
           "NotAFolderError", "open", "imread", "imwrite", "location"]

# The box read of the data-model module (numpy order, straight into a buffer) and its parser
# of simple keys: called directly, without a Python frame of their own.
_builtin_open = open  # the module's own open() shadows it
_read_box = _vexa._read_box
_read_key = _vexa._read_key

# "scheme:" at the start of a text: a URI rather than a path (one-letter schemes are left to
# paths, as a drive letter would be).
_URI_PATTERN = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]+:")

# The calibration holds three spatial axes; spacing and origin of every axis of arrays with
# more are kept in the metadata under this node, in numpy order, as are the names of the axes
# ("names": ["T", "Z", "C", "Y", "X"], say) of an image of any dimension.
AXES_KEY = "plexo_axes"
# The data model stores bool pixels as UINT8; an image written from a bool array says so in its
# metadata under this key (value "bool"), and reads back as bool. No other type writes it.
DTYPE_KEY = "plexo_dtype"
_RESERVED_KEYS = {AXES_KEY: "the calibration of extra axes", DTYPE_KEY: "the element type of bool images"}


# ---------------------------------------------------------------------------------------
# Errors of the operating system, as the classes Python has for them


class FileSystemError(vexa.Error, OSError):
    """An error of the operating system on a file or folder: both a vexa.Error and an OSError
    (errno, strerror and filename set). The subclasses are also the OSError subclass Python
    raises for their errno."""

    def __init__(self, message, errno=None, filename=None):
        vexa.Error.__init__(self, error_text(message))
        self.errno = errno
        self.strerror = os.strerror(errno) if errno is not None else None
        self.filename = filename

    def __str__(self):
        return vexa.Error.__str__(self)


class MissingFileError(FileSystemError, FileNotFoundError):
    """A file (or the folder to write it in) does not exist: both a vexa.Error and a
    FileNotFoundError."""

    def __init__(self, path, message=None):
        FileSystemError.__init__(self, message or f"no such file: '{path}'", _errno.ENOENT, path)


class PermissionDenied(FileSystemError, PermissionError):
    """Access to a file or folder was refused: both a vexa.Error and a PermissionError."""


class IsAFolderError(FileSystemError, IsADirectoryError):
    """A folder was given where a file is needed: both a vexa.Error and an IsADirectoryError."""


class NotAFolderError(FileSystemError, NotADirectoryError):
    """A file stands where a folder is needed: both a vexa.Error and a NotADirectoryError."""


_ERRNO_CLASSES = {_errno.EACCES: PermissionDenied, _errno.EPERM: PermissionDenied, _errno.EISDIR: IsAFolderError,
                  _errno.ENOTDIR: NotAFolderError}
# The errors whose text the library puts after the file's name ("...: Permission denied").
_SYSTEM_ERRNOS = [_errno.EACCES, _errno.EPERM, _errno.ENOENT, _errno.EISDIR, _errno.ENOTDIR, _errno.EROFS,
                  _errno.ENOSPC, _errno.EDQUOT, _errno.EFBIG, _errno.EEXIST, _errno.ENAMETOOLONG, _errno.ELOOP,
                  _errno.EMFILE, _errno.ENFILE, _errno.EIO, _errno.EBUSY, _errno.EXDEV]


def system_error(error, path):
    """The FileSystemError (of the class Python has for its errno) for a vexa.Error of the library
    that reports an operating-system error (its text after ": "), with the same message; None
    for other errors."""
    if isinstance(error, FileSystemError):
        return error
    message = str(error)
    for code in _SYSTEM_ERRNOS:
        if re.search(": " + re.escape(os.strerror(code)) + r"(?![\w ]*\w)", message):
            if code == _errno.ENOENT:
                return MissingFileError(path, message)
            return _ERRNO_CLASSES.get(code, FileSystemError)(message, code, path)
    return None


# Formats that plexo does not open itself, but converts (plexo convert) into ORVEK:
# (name, extensions, leading bytes, the Python package that reads them).
_FOREIGN_FORMATS = [
    ("TIFF", (".tif", ".tiff"), (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"), "tifffile"),
    ("HDF5", (".h5", ".hdf5", ".he5"), (b"\x89HDF\r\n\x1a\n",), "h5py"),
    ("Zarr", (".zarr",), (), "zarr"),
    ("NumPy .npy", (".npy",), (b"\x93NUMPY",), "numpy.load"),
    ("NRRD", (".nrrd", ".nhdr"), (b"NRRD",), None),
    ("MetaImage", (".mhd", ".mha"), (b"ObjectType", b"NDims"), None),
]
_ZARR_MARKERS = (".zarray", ".zgroup", "zarr.json")


def _foreign_format(path):
    """(name, extension, reading package) of a file or folder of a format plexo converts but
    does not open, by its first bytes (a Zarr folder by its marker files), else by its
    extension; None for anything else."""
    extension = os.path.splitext(path.rstrip(os.sep))[1].lower()
    if os.path.isdir(path):
        found = any(os.path.exists(os.path.join(path, marker)) for marker in _ZARR_MARKERS)
        return _FOREIGN_FORMATS[2] if found or extension == ".zarr" else None
    try:
        with _builtin_open(path, "rb") as file:
            head = file.read(16)
    except OSError:
        head = b""
    for entry in _FOREIGN_FORMATS:
        if any(head.startswith(magic) for magic in entry[2]):
            return entry
    for entry in _FOREIGN_FORMATS:
        if extension in entry[1]:
            return entry
    return None


def _foreign_message(where, path, writing):
    """The message for a file of another format (None when it is not one that plexo converts,
    and for a name ending in .orvek, whose damage the library reports)."""
    if path.lower().endswith(".orvek"):
        return None
    entry = _foreign_format(path) if not writing else next(
        (e for e in _FOREIGN_FORMATS if os.path.splitext(path)[1].lower() in e[1]), None)
    if entry is None:
        return None
    name, _, _, package = entry
    orvek = os.path.splitext(path.rstrip(os.sep))[0] + ".orvek"
    if writing:
        text = (f"{where}: plexo writes ORVEK images, not {name}: write {shlex.quote(orvek)} and convert it with "
                f"`plexo convert {shlex.quote(orvek)} {shlex.quote(path)}`")
        return text + (f", or write it with {package}" if package else "")
    text = (f"{where} is a {name} file, which plexo does not open: convert it with "
            f"`plexo convert {shlex.quote(path)} {shlex.quote(orvek)}`")
    return text + (f", or read it with {package}" if package else "")


def _translated(error, text, is_uri, format, writing):
    """The error to raise for a vexa.Error of the library on the file `text`: an operating-system
    error as its FileSystemError, a folder or a file of another format said to be one, else the
    error with the file named."""
    mapped = system_error(error, text)
    if mapped is not None:
        return mapped
    where = shown(text)
    if not is_uri and format is None:
        if os.path.isdir(text) and (writing or _foreign_format(text) is None):
            what = ("name the image file to write in it, such as "
                    f"'{os.path.join(where, 'image.orvek')}'" if writing else
                    "open a file in it, or its slice files as one image with "
                    f"plexo.StackReader.open_image_from_pattern('{os.path.join(where, '*.orvek')}')")
            return IsAFolderError(f"'{where}' is a folder, not an image file: {what}", _errno.EISDIR, text)
        foreign = _foreign_message(where, text, writing)
        if foreign is not None:
            return vexa.Error(error_text(foreign))
    name = os.path.basename(where)
    if name and name not in str(error):
        return _named_error(where, error)
    return error


@contextlib.contextmanager
def _file_errors(text, is_uri, format=None, writing=False):
    """Where the library reads or writes the file `text`: its vexa.Error raised as _translated
    gives it."""
    try:
        yield
    except vexa.Error as error:
        translated = _translated(error, text, is_uri, format, writing)
        if translated is error:
            raise
        raise translated from error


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
    with _file_errors(text, is_uri, format):
        if is_uri:
            return plexo.open_view_from_uri(text, format) if format else plexo.open_view_from_uri(text)
        return plexo.open_view(text, format) if format else plexo.open_view(text)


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

    def __init__(self, view, *, path=None, owner=None, array=None, dtype=None):
        self._view = view
        self._owner = owner
        self._array = array
        self._path = path
        shape = tuple(view.shape())
        stored, components = vexa.numpy_dtype(view.dataType())
        if dtype is None:
            dtype = np.dtype(bool) if stored == np.uint8 and not components and _holds_bool(view) else stored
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
        _describe(view, image._shape[:image._spatial], spacing, origin, unit, directions, metadata, rgb,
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
    def axes(self):
        """The names of the spatial axes in numpy order ("T", "Z", "C", "Y", "X", ...), None
        when the file does not name them."""
        names = self._axes_metadata().get("names")
        if isinstance(names, list) and len(names) == self._spatial and all(isinstance(n, str) for n in names):
            return tuple(names)
        return None

    @property
    def metadata(self):
        """The metadata tree as nested dicts (empty when the file has none)."""
        node = self._open_view().metadata()
        if node is None:
            return {}
        values = vexa.metadata_to_dict(node)
        for key in _RESERVED_KEYS:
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
        from .dask import to_dask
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


def _holds_bool(view):
    """True when the metadata of `view` says that its UINT8 elements are bool (DTYPE_KEY)."""
    node = view.metadata()
    child = node.child(DTYPE_KEY) if node is not None else None
    return child is not None and vexa.variant_to_python(child.value()) == "bool"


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


def _axis_names(axes, count):
    """The names of `count` axes as a list: distinct, non-empty texts."""
    names = [axes] if isinstance(axes, str) and count == 1 else list(axes)
    if len(names) != count:
        raise ValueError(f"axes must name every spatial axis ({count}), not {len(names)}: {axes!r}")
    if not all(isinstance(name, str) and name for name in names) or len(set(names)) != count:
        raise ValueError(f"axes must be distinct, non-empty names, not {axes!r}")
    return names


def _describe(view, spatial_shape, spacing, origin, unit, directions, metadata, rgb, components, axes=None,
              boolean=False):
    """Sets the calibration, image information and metadata of `view` from numpy-order values
    (`axes`: the names of the spatial axes, such as "TZCYX" or ["t", "z", "y", "x"]; `boolean`:
    the elements are bool, stored as UINT8 and marked in the metadata)."""
    n = len(spatial_shape)
    calibrated = min(n, 3)
    calibration = vexa.SpatialCalibrationProperty()
    extra = {}
    if axes is not None:
        extra["names"] = _axis_names(axes, n)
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
    node = metadata_node(metadata, extra_axes=extra, boolean=boolean)
    view.setProperties(vexa.ImageProperties(calibration, info))
    if node is not None:
        view.setMetadata(node)


def metadata_node(metadata, *, extra_axes=None, boolean=False):
    """The metadata tree a writer stores, or None when there is nothing to store.

    `metadata` is a mapping checked by check_metadata, whose keys must not be reserved, or a
    vexa.MetadataNode taken as it is; the reserved entries it lacks are added to it: the
    calibration of axes beyond three (`extra_axes`) and the mark of bool elements (`boolean`).
    """
    reserved = {}
    if extra_axes:
        reserved[AXES_KEY] = extra_axes
    if boolean:
        reserved[DTYPE_KEY] = "bool"
    if isinstance(metadata, vexa.MetadataNode):
        # A tree made by a writer already (its reserved entries stand): what it lacks is added.
        keys = {child.key() for child in metadata.children()}
        missing = {key: value for key, value in reserved.items() if key not in keys}
        if not missing:
            return metadata
        node = vexa.MetadataNode(metadata)  # the same entries, and the reserved ones
        for child in vexa.metadata_from_dict(missing).children():
            node.addChild(child)
        return node
    if metadata is None:
        metadata = {}
    elif not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a mapping of names to values (a dict), not {type(metadata).__name__}")
    check_metadata(metadata)
    for key, use in _RESERVED_KEYS.items():
        if key in metadata:
            raise ValueError(f"the metadata key {key!r} is reserved for {use}")
    values = {**metadata, **reserved}
    return vexa.metadata_from_dict(values) if values else None


def check_metadata(values, where="metadata"):
    """Refuses, naming the entry, what the file would give back otherwise than it was given: a
    bool (read back as 1 or 0), a list or 1-D array of one value (read back as the value), an
    array of more than one axis (read back flat), an empty mapping (read back as None).
    Keys that are not str, numbers beyond 64 bits and texts with NUL are refused by
    vexa.metadata_from_dict in the same way."""
    for key, value in values.items():
        at = f"{where}[{key!r}]"
        if not isinstance(key, str):
            raise TypeError(f"{at}: a metadata key must be a str, not {type(key).__name__}")
        if isinstance(value, Mapping):
            if not value:
                raise ValueError(f"{at} is an empty mapping, which the file gives back as None: leave it out or "
                                 "store None")
            check_metadata(value, at)
            continue
        if isinstance(value, np.ndarray):
            if value.dtype == np.bool_:
                raise TypeError(f"{at}: bool values are stored as the numbers 1 and 0 and read back as int: store "
                                "them as int or str")
            if value.ndim > 1:
                raise ValueError(f"{at}: an array of {value.ndim} axes is stored flat and read back as a list: store "
                                 "value.ravel() (and its shape)")
            items = value.tolist() if value.ndim == 1 else None
        elif isinstance(value, (list, tuple)):
            items = value
        else:
            items = None
        if isinstance(value, (bool, np.bool_)) or (items is not None and any(isinstance(v, (bool, np.bool_))
                                                                               for v in items)):
            raise TypeError(f"{at}: bool values are stored as the numbers 1 and 0 and read back as int: store them "
                            "as int or str")
        if items is not None and len(items) == 1:
            raise ValueError(f"{at}: a list of one value is read back as that value alone: store the value itself")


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
    plexo = _framework()
    plexo.init()
    image = Image.from_array(array, spacing=spacing, origin=origin, unit=unit, directions=directions,
                             metadata=metadata, rgb=rgb, axes=axes)
    text, is_uri = location(path)
    options = plexo.options(durable=True) if durable else plexo.GeneralOptions()
    with _file_errors(text, is_uri, writing=True):
        if is_uri:
            plexo.write_view_to_uri(image._view, text, options)
        else:
            plexo.write_view(image._view, text, options)
