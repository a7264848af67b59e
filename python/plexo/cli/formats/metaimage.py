"""MetaImage (.mhd with its data file beside it, .mha with the data after the header): plain
files read by positioned reads, compressed or split ones with SimpleITK; written as a header
and raw pixels."""
import numpy as np

from .._errors import CommandError, require
from ._raw import (
    RawFile,
    confine,
    data_names,
    file_vectors,
    numpy_directions,
    one_line,
    open_data,
    open_file,
    raw_name,
    type_code,
    write_with_header,
)

__all__ = ["read", "write", "metaimage_header"]

# The element types of MetaImage by numpy type code, and those it reads.
_META_TYPES = {"u1": "MET_UCHAR", "i1": "MET_CHAR", "u2": "MET_USHORT", "i2": "MET_SHORT", "u4": "MET_UINT",
               "i4": "MET_INT", "u8": "MET_ULONG_LONG", "i8": "MET_LONG_LONG", "f4": "MET_FLOAT", "f8": "MET_DOUBLE"}
_META_READ = {**{value: key for key, value in _META_TYPES.items()}, "MET_LONG": "i8", "MET_ULONG": "u8"}


def _numbers(values):
    """Numbers as a MetaImage header lists them."""
    return " ".join(repr(float(v)) for v in values)


def metaimage_header(shape, dtype, components, spacing, origin, directions, data_file, where):
    """The text of a MetaImage header; `shape`, `spacing`, `origin` of the spatial axes in numpy
    order, `directions` as plexo.Image gives them."""
    one_line(data_file, where)
    n = len(shape)
    lines = [
        "ObjectType = Image",
        f"NDims = {n}",
        "BinaryData = True",
        "BinaryDataByteOrderMSB = False",
        "CompressedData = False",
        f"TransformMatrix = {_numbers(file_vectors(directions, n).ravel())}",
        f"Offset = {_numbers(reversed(origin or (0.0,) * n))}",
        f"ElementSpacing = {_numbers(reversed(spacing or (1.0,) * n))}",
        f"DimSize = {' '.join(str(s) for s in reversed(shape))}",
    ]
    if components:
        lines.append(f"ElementNumberOfChannels = {components}")
    lines.append(f"ElementType = {_META_TYPES[type_code(dtype, where)]}")
    lines.append(f"ElementDataFile = {data_file}")
    return "\n".join(lines) + "\n"


def write(location, source, progress, overwrite):
    """A header with the pixels after it (.mha) or in a .raw file beside it (.mhd)."""
    components = source.shape[-1] if source.rgb else 0
    shape = source.shape[:source.spatial]
    attached = location.path.lower().endswith(".mha")
    data_name = "LOCAL" if attached else raw_name(location.path, ".raw")
    text = metaimage_header(shape, source.dtype, components, source.spacing, source.origin, source.directions,
                            data_name, location)
    write_with_header(location.path, text, data_name if not attached else None, source, progress)


def read(location, frame):
    """The pixels of the MetaImage at `location` and their description."""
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
            confine(location, data_names(data, listed))
        return _read_simpleitk(location)
    msb = fields.get("BinaryDataByteOrderMSB", fields.get("ElementByteOrderMSB", "False")).lower() == "true"
    dtype = np.dtype(code).newbyteorder(">" if msb else "<")
    if data == "LOCAL":
        access = open_file(location.path)
    else:
        access, offset = open_data(location, data), 0
    offset += int(fields.get("HeaderSize", "0"))
    shape = tuple(reversed(dims)) + ((components,) if components > 1 else ())
    pixels = RawFile(access, offset, shape, dtype)
    spacing = fields.get("ElementSpacing") or fields.get("ElementSize")
    origin = fields.get("Offset") or fields.get("Position") or fields.get("Origin")
    matrix = fields.get("TransformMatrix") or fields.get("Rotation") or fields.get("Orientation")
    directions = None
    if matrix:
        directions = numpy_directions(np.array([float(v) for v in matrix.split()]).reshape(n, n))
    return pixels, dict(rgb=components in (3, 4),
                        spacing=None if spacing is None else list(reversed([float(v) for v in spacing.split()])),
                        origin=None if origin is None else list(reversed([float(v) for v in origin.split()])),
                        directions=directions)


def _read_simpleitk(location):
    """The pixels of a MetaImage that SimpleITK reads whole (compressed, or split into several
    data files), and their description."""
    sitk = require("SimpleITK")

    try:
        image = sitk.ReadImage(location.path)
    except RuntimeError as error:
        raise CommandError(f"{location}: {' '.join(str(error).split())}") from error
    array = sitk.GetArrayFromImage(image)
    n = image.GetDimension()
    matrix = np.array(image.GetDirection()).reshape(n, n).T  # row j: the direction of axis j
    return array, dict(rgb=image.GetNumberOfComponentsPerPixel() in (3, 4),
                       spacing=list(reversed(image.GetSpacing())), origin=list(reversed(image.GetOrigin())),
                       directions=numpy_directions(matrix))
