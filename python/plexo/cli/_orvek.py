"""Reading an ORVEK header on its own, without opening the data files: what info, verify and
sidecar need even when a data file is missing or broken."""
import json
import math
import os

import vexa

from . import CommandError


class Part:
    """One image of a header (the image itself, or one frame of a multi-image)."""

    def __init__(self, header_path, header, label):
        self.label = label
        self.header = header
        self.folder = os.path.dirname(os.path.abspath(header_path))
        where = f"{header_path}" + (f" ({label})" if label else "")
        shape = header.get("shape", ...)
        if shape is ... or "dtype" not in header:
            raise CommandError(f"{where}: the header has no {'shape' if shape is ... else 'dtype'}")
        if shape is not None and (not isinstance(shape, list) or
                                  not all(isinstance(n, (int, float)) and n >= 0 for n in shape)):
            raise CommandError(f"{where}: the shape {shape!r} is not a list of sizes")
        if not isinstance(header["dtype"], (int, float)):
            raise CommandError(f"{where}: the data type {header['dtype']!r} is not a number")
        self.file_shape = tuple(int(n) for n in (shape or ()))
        self.data_type = vexa.DataType(int(header["dtype"]))
        bits = self.data_type.bitsPerComponent() * self.data_type.componentCount()
        self.element_size = max(1, math.ceil(bits / 8))
        self.components = int(self.data_type.componentCount())
        try:
            self.dtype, _ = vexa.numpy_dtype(self.data_type)
        except (vexa.Error, TypeError, ValueError):
            self.dtype = None
        self.data = header.get("data")
        properties = header.get("properties") or {}
        self.calibration = properties.get("calibration") or {}
        self.image_info = properties.get("image_info")

    @property
    def shape(self):
        """The shape in numpy order (slowest first, components last when there are several)."""
        return tuple(reversed(self.file_shape)) + ((self.components,) if self.components > 1 else ())

    @property
    def nbytes(self):
        """The bytes the data file needs."""
        return math.prod(self.file_shape) * self.element_size if self.file_shape else 0

    @property
    def data_path(self):
        return None if self.data is None else os.path.normpath(os.path.join(self.folder, self.data))

    @property
    def metadata(self):
        return metadata_dict(self.header.get("metadata"))


def read_header(path):
    """(header dict, [Part]) of an ORVEK file; CommandError when it cannot be read as one."""
    try:
        with open(path, "rb") as file:
            text = file.read()
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror or error}") from error
    try:
        header = json.loads(text.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError) as error:
        raise CommandError(f"{path}: the header is not JSON: {error}") from error
    if not isinstance(header, dict):
        raise CommandError(f"{path}: the header is not a JSON object")
    kind = header.get("view_type")
    if kind == "ImageView":
        return header, [Part(path, header, None)]
    if kind == "MultiImageView":
        frames = header.get("frames") or []
        if not isinstance(frames, list) or not all(isinstance(f, dict) for f in frames):
            raise CommandError(f"{path}: the frames are not a list of image headers")
        return header, [Part(path, frame, f"frame {i}") for i, frame in enumerate(frames)]
    raise CommandError(f"{path}: not an ORVEK header (view_type {kind!r})")


def metadata_dict(node):
    """A metadata node of the header as nested dicts: a leaf is its value, a node with
    children a dict (its own value, if any, under "value")."""
    if not isinstance(node, dict):
        return {}
    children = node.get("children") or {}
    result = {key: _node_value(child) for key, child in children.items()}
    if "value" in node:
        result = {"value": node["value"], **result}
    return result


def _node_value(node):
    if not isinstance(node, dict):
        return None
    if node.get("children"):
        return metadata_dict(node)
    return node.get("value")
