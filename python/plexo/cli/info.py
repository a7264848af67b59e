"""`plexo info FILE...`: what an ORVEK header describes and whether its data files fit it."""
import json
import os
import sys

from plexo._description import AXES_KEY
from plexo._paths import shown

from ._errors import CommandError
from ._orvek import is_remote, metadata_dict, read_header


def add_parser(commands):
    parser = commands.add_parser("info", help="describe ORVEK files",
                                 description="Shape, data type, calibration, metadata and data files of ORVEK files.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="ORVEK header files or URLs (http, https, s3)")
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    parser.set_defaults(run=run)


def describe_part(part):
    """The description of one image (or frame) as a JSON-ready dict."""
    files = []
    if part.data is not None:
        size, problem = None, None
        try:
            size = part.data_size()
        except CommandError as error:
            problem = str(error)
        files.append({"name": part.data, "path": part.data_path, "size": size, "needed": part.nbytes,
                      "matches": size == part.nbytes, "error": problem})
    return {
        "shape": list(part.shape),
        "file_shape": list(part.file_shape),
        "dtype": None if part.dtype is None else str(part.dtype),
        "data_type": str(part.data_type.toString()),
        "components": part.components,
        "nbytes": part.nbytes,
        "calibration": part.calibration,
        **_numpy_calibration(part),
        "image_info": part.image_info,
        "metadata": part.metadata,
        "data_files": files,
    }


def _numpy_calibration(part):
    """Spacing, origin and directions in numpy order, as plexo.Image gives them (the header
    holds them in file order, for three axes, and those of more in "plexo_axes"), and the
    names of the axes; None where the header has none."""
    calibration = part.calibration or {}
    axes = part.metadata.get(AXES_KEY)
    axes = axes if isinstance(axes, dict) else {}
    n = len(part.file_shape)
    k = min(n, 3)
    result = {}
    for name, default in (("spacing", 1.0), ("origin", 0.0)):
        stored, whole = calibration.get(name), axes.get(name)
        if isinstance(whole, list) and len(whole) == n:
            result[name] = whole
        elif isinstance(stored, list) and len(stored) >= k:
            result[name] = [default] * (n - k) + list(reversed(stored[:k]))
        else:
            result[name] = None
    matrix = calibration.get("directions")
    result["directions"] = ([row[:k][::-1] for row in matrix[:k]][::-1]
                            if isinstance(matrix, list) and len(matrix) >= k
                            and all(isinstance(row, list) and len(row) >= k for row in matrix[:k]) else None)
    names = axes.get("names")
    result["axes"] = names if isinstance(names, list) and len(names) == n else None
    return result


def describe(path):
    header, parts = read_header(path)
    result = {"path": shown(path, True) if is_remote(path) else os.path.abspath(path), "view_type": header["view_type"]}
    if header["view_type"] == "MultiImageView":
        result["metadata"] = metadata_dict(header.get("metadata"))
        result["frames"] = [describe_part(part) for part in parts]
    else:
        result.update(describe_part(parts[0]))
    return result


def _lines(entry, indent=""):
    calibration = entry["calibration"] or {}
    yield f"{indent}shape: {tuple(entry['shape'])} (numpy order), {tuple(entry['file_shape'])} (file order)"
    yield f"{indent}type: {entry['data_type']} (numpy {entry['dtype']}), {entry['nbytes']} bytes"
    if entry["axes"]:
        yield f"{indent}axes: {', '.join(entry['axes'])} (numpy order)"
    if calibration:
        yield f"{indent}spacing: {_numbers(entry['spacing'])} (numpy order)"
        yield f"{indent}origin: {_numbers(entry['origin'])} (numpy order)"
        yield f"{indent}unit: {calibration.get('unit', '')!r}"
        directions = ", ".join(_numbers(v) for v in entry["directions"] or [])
        yield f"{indent}directions: {directions} (numpy order, a row per axis)"
    info = _telling_image_info(entry["image_info"])
    if info:
        yield f"{indent}image info: {info}"
    if entry["metadata"]:
        yield f"{indent}metadata:"
        yield from _tree(entry["metadata"], indent + "  ")
    for data in entry["data_files"]:
        if data["error"]:
            yield f"{indent}{data['error']}"
            continue
        size = "missing" if data["size"] is None else f"{data['size']} bytes"
        verdict = "matches" if data["matches"] else (
            "too short" if data["size"] is None or data["size"] < data["needed"] else "longer than needed")
        yield f"{indent}data file: {data['name']}: {size}, header needs {data['needed']}: {verdict}"


# Image information that says nothing: the values of an image without any.
_SILENT_IMAGE_INFO = {"alpha": False, "axes_interpretation": 0, "bit_depth": 0, "interpretation": 0,
                      "value_range": [0.0, 0.0]}


def _telling_image_info(values):
    """The entries of the image information that say something, as text ("" when none does)."""
    telling = {key: value for key, value in (values or {}).items() if _SILENT_IMAGE_INFO.get(key, ...) != value}
    return ", ".join(f"{key} {value}" for key, value in telling.items())


def _numbers(values):
    return "(" + ", ".join(f"{v:g}" if isinstance(v, (int, float)) else repr(v) for v in values or []) + ")"


def _tree(values, indent):
    for key, value in values.items():
        if isinstance(value, dict):
            yield f"{indent}{key}:"
            yield from _tree(value, indent + "  ")
        else:
            yield f"{indent}{key}: {value!r}"


def run(args):
    described, status = [], 0
    for path in args.files:
        try:
            described.append(describe(path))
        except CommandError as error:
            print(f"plexo info: {error}", file=sys.stderr)
            status = 1
    if args.json:
        document = described if len(args.files) > 1 else (described[0] if described else None)
        if document is not None:
            print(json.dumps(document, indent=2, ensure_ascii=False))
        return status
    for number, entry in enumerate(described):
        if number:
            print()
        print(f"{entry['path']}: {entry['view_type']}")
        if entry["view_type"] == "MultiImageView":
            print(f"  frames: {len(entry['frames'])}")
            if entry["metadata"]:
                print("  metadata:")
                for line in _tree(entry["metadata"], "    "):
                    print(line)
            for index, frame in enumerate(entry["frames"]):
                print(f"  frame {index}:")
                for line in _lines(frame, "    "):
                    print(line)
        else:
            for line in _lines(entry, "  "):
                print(line)
    return status
