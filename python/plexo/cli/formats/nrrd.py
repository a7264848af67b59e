"""NRRD (.nrrd with the data after the header, .nhdr with a data file beside it): raw data read
by positioned reads, compressed or split data with pynrrd; written as a header and raw pixels."""
import json
import math
import os

import numpy as np

from .._errors import CommandError, UsageError, require
from ._microscopy import plexo_unit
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

__all__ = ["read", "write", "nrrd_header"]

# The element types of NRRD by numpy type code, the names it reads for them, and the kinds of a
# first axis of components.
_NRRD_TYPES = {"u1": "uint8", "i1": "int8", "u2": "uint16", "i2": "int16", "u4": "uint32", "i4": "int32",
               "u8": "uint64", "i8": "int64", "f4": "float", "f8": "double"}
_NRRD_ALIASES = {
    "i1": ("signed char", "int8", "int8_t"), "u1": ("uchar", "unsigned char", "uint8", "uint8_t"),
    "i2": ("short", "short int", "signed short", "signed short int", "int16", "int16_t"),
    "u2": ("ushort", "unsigned short", "unsigned short int", "uint16", "uint16_t"),
    "i4": ("int", "signed int", "int32", "int32_t"), "u4": ("uint", "unsigned int", "uint32", "uint32_t"),
    "i8": ("longlong", "long long", "long long int", "signed long long", "signed long long int", "int64", "int64_t"),
    "u8": ("ulonglong", "unsigned long long", "unsigned long long int", "uint64", "uint64_t"),
    "f4": ("float",), "f8": ("double",),
}
_NRRD_READ = {alias: code for code, aliases in _NRRD_ALIASES.items() for alias in aliases}
_VECTOR_KINDS = ("vector", "covariant-vector", "rgb-color", "rgba-color", "3-color", "4-color", "list", "point")


def nrrd_header(shape, dtype, components, spacing, origin, directions, unit, data_file, where, names=None):
    """The text of an NRRD header (detached when `data_file` names the data, else the data
    follows the blank line that ends it); `names`: the names of the spatial axes, numpy order,
    written as the labels of the axes."""
    one_line(data_file, where)
    n = len(shape)
    vectors = file_vectors(directions, n) * np.array(list(reversed(spacing or (1.0,) * n)))[:, None]
    sizes = ([components] if components else []) + list(reversed(shape))
    axes = " ".join("(" + ",".join(repr(float(v)) for v in vector) + ")" for vector in vectors)
    lines = [
        "NRRD0004",
        f"type: {_NRRD_TYPES[type_code(dtype, where)]}",
        f"dimension: {len(sizes)}",
        f"space dimension: {n}",
        f"sizes: {' '.join(str(s) for s in sizes)}",
        f"space directions: {'none ' if components else ''}{axes}",
        f"kinds: {'vector ' if components else ''}{' '.join(['domain'] * n)}",
        "endian: little",
        "encoding: raw",
        "space origin: (" + ",".join(repr(float(v)) for v in reversed(origin or (0.0,) * n)) + ")",
    ]
    if unit:
        lines.append("space units: " + " ".join(json.dumps(_nrrd_unit(unit, where)) for _ in range(n)))
    if names:
        labels = (["color"] if components else []) + list(reversed(names))
        lines.append("labels: " + " ".join(json.dumps(_nrrd_text(label, "axis name", where)) for label in labels))
    if data_file is not None:
        lines.append(f"data file: {data_file}")
    return "\n".join(lines) + "\n"


def _nrrd_unit(unit, where):
    """`unit` as an NRRD header holds it: ASCII, µm as um (read back as µm)."""
    return _nrrd_text("um" if unit in ("µm", "\u03bcm") else unit, "unit", where)


def _nrrd_text(text, what, where):
    """`text` as a quoted field of an NRRD header holds it: ASCII, without quotes or backslashes."""
    if not text.isascii() or '"' in text or "\\" in text or not text.isprintable():
        raise UsageError(f"{where}: an NRRD header holds texts of printable ASCII characters without quotes, not "
                         f"the {what} {text!r}: write another format to keep it")
    return text


def write(location, source, progress, overwrite):
    """A header with the pixels after it (.nrrd) or in a .raw file beside it (.nhdr)."""
    components = source.shape[-1] if source.rgb else 0
    shape = source.shape[:source.spatial]
    attached = location.path.lower().endswith(".nrrd")
    data_name = None if attached else raw_name(location.path, ".raw")
    text = nrrd_header(shape, source.dtype, components, source.spacing, source.origin, source.directions,
                       source.unit, data_name, location, source.axes)
    write_with_header(location.path, text + ("\n" if attached else ""), data_name, source, progress)


def _nrrd_listed(path):
    """The lines after the data file field of a detached NRRD header (its names, for LIST)."""
    with open(path, "rb") as file:
        lines = file.read().decode("latin-1").splitlines()
    fields = [i for i, line in enumerate(lines) if line.replace(" ", "").lower().startswith("datafile:")]
    return [line.strip() for line in lines[fields[0] + 1:]] if fields else []


def read(location, frame):
    """The pixels of the NRRD image at `location` and their description."""
    nrrd = require("nrrd")

    try:
        with open(location.path, "rb") as file:
            header = nrrd.read_header(file)
    except (nrrd.NRRDError, OSError, ValueError) as error:
        raise CommandError(f"{location}: not an NRRD header: {error}") from error
    sizes = [int(v) for v in header["sizes"]]
    code = _NRRD_READ.get(str(header.get("type")).lower())
    data = header.get("data file") or header.get("datafile")
    skip = int(header.get("byte skip", 0))
    attached = data is None
    if attached:
        # Attached data follows the blank line that ends the header.
        with open(location.path, "rb") as file:
            head = file.read(1 << 16)
        end = head.find(b"\n\n")
        data, skip = os.path.basename(location.path), skip + end + 2 if end >= 0 else -1
    if code is None or header.get("encoding") != "raw" or " " in str(data).strip() or skip < 0:
        if not attached:
            listed = _nrrd_listed(location.path) if str(data).split()[:1] == ["LIST"] else []
            confine(location, data_names(str(data), listed))
        array, header = nrrd.read(location.path, index_order="C")  # compressed or split: read whole
    else:
        dtype = np.dtype(code).newbyteorder(">" if header.get("endian") == "big" else "<")
        access = open_file(location.path) if attached else open_data(location, data)
        array = RawFile(access, skip, tuple(reversed(sizes)), dtype)
    kinds = [str(k).lower() for k in header.get("kinds", [])]
    directions = header.get("space directions")
    first_none = directions is not None and np.all(np.isnan(np.asarray(directions, dtype=float)[0]))
    rgb = len(sizes) > 1 and sizes[0] in (3, 4) and ((kinds and kinds[0] in _VECTOR_KINDS) or first_none)
    spatial = len(sizes) - (1 if rgb else 0)
    spacing = origin = unit = matrix = None
    if directions is not None:
        vectors = np.asarray(directions, dtype=float)[1:] if rgb else np.asarray(directions, dtype=float)
        if vectors.shape[0] == spatial and not np.isnan(vectors).any():
            lengths = np.linalg.norm(vectors, axis=1)
            spacing = list(reversed(lengths))
            if vectors.shape[1] == spatial and np.all(lengths > 0):
                matrix = numpy_directions(vectors / lengths[:, None])
    elif "spacings" in header:
        values = [float(v) for v in header["spacings"]][1 if rgb else 0:]
        if not any(math.isnan(v) for v in values):
            spacing = list(reversed(values))
    if "space origin" in header:
        origin = list(reversed([float(v) for v in header["space origin"]]))
    units = header.get("space units")
    if units:
        unit = plexo_unit(str(units[0]))
    labels = [str(label) for label in header.get("labels") or []]
    axes = list(reversed(labels[1 if rgb else 0:])) if len(labels) == len(sizes) else None
    return array, dict(rgb=rgb, spacing=spacing, origin=origin, unit=unit, directions=matrix, axes=axes)
