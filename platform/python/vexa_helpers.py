
# ---------------------------------------------------------------------------------------
# Pythonic layer over the wrapped data model: enumerations, numpy interop and metadata as
# nested Python values.

import atexit as _atexit
import enum as _enum
from collections.abc import Mapping as _Mapping

# From here on, buffers released on other threads are left to the interpreter's teardown.
_atexit.register(_mark_interpreter_ending)


def _make_enum(name, prefix, base=_enum.IntEnum):
    members = {key[len(prefix):]: value for key, value in globals().items()
               if key.startswith(prefix) and isinstance(value, int)}
    return base(name, members)


DataTypeKind = _make_enum("DataTypeKind", "DataTypeKind_")
DataTypeId = _make_enum("DataTypeId", "DataTypeId_")
ImageDimension = _make_enum("ImageDimension", "ImageDimension_")
LogLevel = _make_enum("LogLevel", "LogLevel_")
SeekOrigin = _make_enum("SeekOrigin", "SeekOrigin_")
ImageType = _make_enum("ImageType", "ImageType_")
ImageInterpretation = _make_enum("ImageInterpretation", "ImageInterpretation_")
StreamAccessCapability = _make_enum("StreamAccessCapability", "StreamAccessCapability_", _enum.IntFlag)
RandomAccessCapability = _make_enum("RandomAccessCapability", "RandomAccessCapability_", _enum.IntFlag)
ImageCapability = _make_enum("ImageCapability", "ImageCapability_", _enum.IntFlag)
MultiImageCapability = _make_enum("MultiImageCapability", "MultiImageCapability_", _enum.IntFlag)


def as_image(view):
    """The image view behind `view` (a View result of the framework); TypeError when it is none."""
    image = _as_image(view)
    if image is None:
        raise TypeError("the view is not an image view")
    return image


def as_multi_image(view):
    """The multi-image view behind `view`; TypeError when it is none."""
    images = _as_multi_image(view)
    if images is None:
        raise TypeError("the view is not a multi-image view")
    return images


def _view_repr(view):
    """What a view is: its class, and its shape and data type (an image, in the view's own
    dimension order), frame count (a multi-image), level count or rows and columns."""
    name = f"vexa.{type(view).__name__}"
    try:
        image = view if isinstance(view, ImageView) else _as_image(view)
        if image is not None:
            return f"<{name} shape={tuple(image.shape())} dataType={image.dataType().toString()}>"
        images = view if isinstance(view, MultiImageView) else _as_multi_image(view)
        if images is not None:
            return f"<{name} {images.frameCount()} frames>"
        if isinstance(view, LodImageView):
            return f"<{name} {view.levelCount()} levels>"
        if isinstance(view, DataFrameView):
            return f"<{name} {view.rowCount()} rows, {view.columnCount()} columns>"
    except Exception:  # a repr never fails: a released or broken view shows its class alone
        pass
    return f"<{name}>"


for _view_class in (View, ImageView, MultiImageView, LodImageView, DataFrameView, MemoryImageView,
                    MemoryMultiImageView):
    _view_class.__repr__ = _view_repr


def multi_image_from_images(images):
    """An in-memory multi-image view whose frames are the given image views, in order."""
    result = MemoryMultiImageView.create()
    for image in images:
        result.addFrame(as_image(image))
    return result


# numpy <-> data type. Multi-component types other than complex numbers add a last axis of
# the component count to the numpy shape.
_NUMPY_NAMES = {
    DataTypeId.UINT8: "uint8", DataTypeId.UINT16: "uint16", DataTypeId.UINT32: "uint32",
    DataTypeId.UINT64: "uint64", DataTypeId.INT8: "int8", DataTypeId.INT16: "int16",
    DataTypeId.INT32: "int32", DataTypeId.INT64: "int64", DataTypeId.FLOAT16: "float16",
    DataTypeId.FLOAT: "float32", DataTypeId.DOUBLE: "float64",
    DataTypeId.COMPLEX_FLOAT: "complex64", DataTypeId.COMPLEX_DOUBLE: "complex128",
}
_KIND_CODES = {DataTypeKind.UNSIGNED: "u", DataTypeKind.SIGNED: "i", DataTypeKind.FLOAT: "f"}


def _numpy():
    import numpy
    return numpy


# (numpy dtype, components) by data type id: region reads ask for it at every call.
_DTYPE_CACHE = {}


def numpy_dtype(data_type):
    """(numpy dtype, component axis length or 0) of a data type; TypeError for text or unknown types."""
    type_id = int(data_type) if isinstance(data_type, int) else data_type.id()
    cached = _DTYPE_CACHE.get(type_id)
    if cached is None:
        cached = _DTYPE_CACHE[type_id] = _numpy_dtype_of(DataType(type_id))
    return cached


def _numpy_dtype_of(data_type):
    np = _numpy()
    name = _NUMPY_NAMES.get(data_type.id())
    if name is not None:
        return np.dtype(name), 0
    code = _KIND_CODES.get(data_type.kind())
    bits = data_type.bitsPerComponent()
    if code is None or bits % 8 or bits == 0:
        raise TypeError(f"no numpy type for {data_type!r}")
    return np.dtype(f"{code}{bits // 8}"), data_type.componentCount()


def data_type_from_numpy(dtype):
    """The data type of a numpy dtype (bool is stored as UINT8); TypeError when there is none."""
    np = _numpy()
    dtype = np.dtype(dtype).newbyteorder("=")
    if dtype == np.bool_:
        return DataType(DataTypeId.UINT8)
    for type_id, name in _NUMPY_NAMES.items():
        if dtype == np.dtype(name):
            return DataType(type_id)
    raise TypeError(f"no data type for numpy dtype {dtype}")


def image_from_numpy(array):
    """An in-memory image view of a numpy array, axes reversed: shape (Z, Y, X) gives (X, Y, Z).

    A C-contiguous array in native byte order is wrapped without a copy and kept alive by the
    view; any other array is copied first. A read-only array gives a read-only view.
    """
    np = _numpy()
    array = np.asarray(array)
    data_type = data_type_from_numpy(array.dtype)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    array = np.ascontiguousarray(array)
    shape = tuple(reversed(array.shape))
    return _wrap_buffer(shape, data_type, array)


def image_to_numpy(view, origin=None, size=None, out=None):
    """The pixels of an image view (or of a region of it) as a numpy array, axes reversed.

    `origin` and `size` are in the view's dimension order; a missing size reaches to the end
    of the image. With `out`, a C-contiguous writable array of the right shape and dtype, the
    region is read into it and `out` is returned. The read runs without the interpreter lock.
    """
    np = _numpy()
    image = view if isinstance(view, ImageView) else as_image(view)
    shape = tuple(image.shape())
    origin = tuple(int(o) for o in origin) if origin is not None else (0,) * len(shape)
    if len(origin) != len(shape):
        raise ValueError(f"origin {origin} does not match the {len(shape)}-D image")
    if any(o < 0 for o in origin):
        raise ValueError(f"origin {origin} has a negative coordinate")
    if size is None:
        size = tuple(s - o if s >= o else 0 for s, o in zip(shape, origin))
    size = tuple(int(s) for s in size)
    if any(s < 0 for s in size):
        raise ValueError(f"size {size} has a negative extent")
    dtype, components = numpy_dtype(image.dataType())
    np_shape = tuple(reversed(size)) + ((components,) if components else ())
    if out is None:
        out = np.empty(np_shape, dtype)
    else:
        if not isinstance(out, np.ndarray):
            raise TypeError("out must be a numpy array")
        if out.shape != np_shape or out.dtype != dtype:
            raise ValueError(f"out must have shape {np_shape} and dtype {dtype}, "
                             f"not {out.shape} and {out.dtype}")
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be a writable C-contiguous array")
    _read_region_into(image, origin, size, out)
    return out


def write_numpy_region(view, origin, array):
    """Writes a numpy array (axes reversed) into a writable image view at `origin`."""
    np = _numpy()
    image = as_image(view)
    dtype, components = numpy_dtype(image.dataType())
    array = np.ascontiguousarray(array, dtype=dtype)
    size = tuple(reversed(array.shape[:-1] if components else array.shape))
    _write_region_from(image, tuple(origin), size, array)


# Metadata as nested Python values ---------------------------------------------------------

def _text(value):
    """`value` (a str) as a metadata text: ValueError for a NUL (it would end the text) or a
    character that UTF-8 cannot hold (a lone surrogate)."""
    if "\0" in value:
        raise ValueError(f"the text {value!r} holds a NUL character, which would end it")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"the text {value!r} is not valid Unicode (a lone surrogate)") from None
    return value


def _integers(values):
    """(data type, numpy array) of Python ints: INT64, or UINT64 for values past INT64 that
    are not negative; ValueError for what 64 bits cannot hold."""
    np = _numpy()
    numbers = [int(v) for v in values]
    low, high = min(numbers, default=0), max(numbers, default=0)
    if -2**63 <= low and high < 2**63:
        return DataType(DataTypeId.INT64), np.array(numbers, np.int64)
    if low >= 0 and high < 2**64:
        return DataType(DataTypeId.UINT64), np.array(numbers, np.uint64)
    outside = low if low < -2**63 else high
    raise ValueError(f"the integer {outside} does not fit in 64 bits (signed, or unsigned when not negative)")


def variant(value):
    """A VariantDataValue from a Python value.

    bool and int give INT64 (bool as 0/1; ints past INT64 that are not negative UINT64), float
    DOUBLE, str STRING; a list or tuple of them an array of that type (a float anywhere makes all
    DOUBLE); numpy scalars and arrays keep their dtype. ValueError for a text with a NUL or an
    integer beyond 64 bits, TypeError for other values.
    """
    np = _numpy()
    if isinstance(value, VariantDataValue):
        return value
    if isinstance(value, str):
        return _variant_from_strings(_text(value))
    if isinstance(value, (np.ndarray, np.generic)):
        array = np.ascontiguousarray(value).reshape(-1)
        if array.dtype.kind in "US":
            return _variant_from_strings([_text(str(v)) for v in array])
        return _variant_from_buffer(data_type_from_numpy(array.dtype),
                                    array.view(np.uint8) if array.dtype == np.bool_ else array)
    if isinstance(value, (bool, int)):
        return _variant_from_buffer(*_integers([value]))
    if isinstance(value, float):
        return _variant_from_buffer(DataType(DataTypeId.DOUBLE), np.array([value], np.float64))
    if isinstance(value, (list, tuple)):
        if value and all(isinstance(v, str) for v in value):
            return _variant_from_strings([_text(v) for v in value])
        if all(isinstance(v, (bool, int)) for v in value):
            return _variant_from_buffer(*_integers(value))
        if all(isinstance(v, (bool, int, float)) for v in value):
            return _variant_from_buffer(DataType(DataTypeId.DOUBLE), np.array(value, np.float64))
    raise TypeError(f"no metadata value for {type(value).__name__} {value!r}")


def variant_to_python(value):
    """The Python form of a VariantDataValue: a scalar for one element, a list otherwise."""
    if value is None:
        return None
    contents = value._contents()
    if isinstance(contents, list):
        items = contents
    else:
        np = _numpy()
        dtype, components = numpy_dtype(value.dataType())
        array = np.frombuffer(contents, dtype)
        if components:
            array = array.reshape(-1, components)
        items = array.tolist()
    return items[0] if len(items) == 1 else items


VALUE_KEY = "@value"


def metadata_from_dict(values, key=""):
    """A metadata tree from nested mappings: a mapping becomes a node with children (in the
    mapping's order), anything else a leaf with that value (None: no value). The entry
    VALUE_KEY of a mapping is the value of the node itself.

    Keys are str without NUL; a value variant cannot take raises its TypeError or ValueError
    with the entry named ("metadata['scan']['gain']: ...").
    """
    return _metadata_node(values, key, "metadata")


def _metadata_node(values, key, where):
    if not isinstance(values, _Mapping):
        raise TypeError(f"{where} must be a mapping of names to values (a dict), not {type(values).__name__}")
    node = MetadataNode(key)
    for child_key, child in values.items():
        at = f"{where}[{child_key!r}]"
        if not isinstance(child_key, str):
            raise TypeError(f"{at}: a metadata key must be a str, not {type(child_key).__name__}")
        try:
            _text(child_key)
        except ValueError as error:
            raise ValueError(f"{at}: a metadata key must be text: {error}") from None
        if child_key == VALUE_KEY:
            if child is not None:
                node.setValue(_entry_value(child, at))
        elif isinstance(child, _Mapping):
            node.addChild(_metadata_node(child, child_key, at))
        else:
            node.addChild(MetadataNode(child_key, None if child is None else _entry_value(child, at)))
    return node


def _entry_value(value, where):
    try:
        return variant(value)
    except TypeError as error:
        raise TypeError(f"{where}: {error}") from None
    except (ValueError, OverflowError) as error:
        raise ValueError(f"{where}: {error}") from None


def metadata_to_dict(node):
    """The nested-dict form of a metadata node (see metadata_from_dict); {} for None (a view
    without metadata). Of children with the same key the last wins."""
    result = {}
    if node is None:
        return result
    if node.value() is not None:
        result[VALUE_KEY] = variant_to_python(node.value())
    for child in node.children():
        if child.childCount():
            result[child.key()] = metadata_to_dict(child)
        else:
            result[child.key()] = variant_to_python(child.value())
    return result


# The Dask support moved to the framework's package: plexo.to_dask and plexo.write_dask.
def __getattr__(name):
    if name in ("to_dask", "write_dask"):
        raise AttributeError(f"vexa.{name} moved to plexo.{name} (import plexo; plexo.{name}(...))")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# Errors travel between processes (a dask worker's to its client) as their class and message:
# the C++ object behind one stays where it was raised.
def _error_reduce(self):
    return (type(self), (str(self),))


for _error_class in (Error, InvalidArgument, NotImplemented):
    _error_class.__reduce__ = _error_reduce
del _error_class
