"""`plexo info FILE...`: what an ORVEK header describes and whether its data files fit it."""
import json
import os
import sys

from plexo._description import axis_names, extra_axes, numpy_directions, per_axis
from plexo._paths import shown
from plexo._pyramid import record_of

from ._errors import CommandError
from ._orvek import is_remote, read_header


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
        "calibration": _stored_calibration(part),
        **_numpy_calibration(part),
        "image_info": _image_info(part),
        "unreadable": part.unreadable,
        "metadata": part.metadata,
        "data_files": files,
    }


def _stored_calibration(part):
    """The calibration in the file's order, three axes ({} when the header has none)."""
    if part.properties is None:
        return {}
    calibration = part.properties.calibration()
    directions = calibration.directions()
    stored = {"directions": [_floats(directions.first()), _floats(directions.second()), _floats(directions.third())],
              "origin": _floats(calibration.origin()), "spacing": _floats(calibration.spacing())}
    if calibration.unit():
        stored["unit"] = calibration.unit()
    return stored


def _image_info(part):
    """The image information as a dict (None when the header has none)."""
    if part.properties is None:
        return None
    info = part.properties.imageInfo()
    return {"alpha": bool(info.hasAlpha()), "axes_interpretation": int(info.axesInterpretation()),
            "bit_depth": int(info.bitDepth()), "interpretation": int(info.interpretation()),
            "value_range": _floats(info.valueRange())}


def _numpy_calibration(part):
    """Spacing, origin and directions in numpy order, as plexo.Image gives them, and the names
    of the axes; None where the header has none."""
    n = len(part.file_shape)
    extra = extra_axes(part.metadata_node)
    names = axis_names(extra, n)
    result = {"spacing": None, "origin": None, "directions": None, "axes": list(names) if names else None}
    if part.properties is not None:
        calibration = part.properties.calibration()
        result["spacing"] = list(per_axis("spacing", calibration.spacing(), extra, n))
        result["origin"] = list(per_axis("origin", calibration.origin(), extra, n))
        result["directions"] = numpy_directions(calibration.directions(), n).tolist()
    return result


def _floats(vector):
    return [float(v) for v in vector]


def describe(path):
    header = read_header(path)
    result = {"path": shown(path, True) if is_remote(path) else os.path.abspath(path), "view_type": header.view_type}
    if header.multi_image:
        result["metadata"] = header.metadata
        result["unreadable"] = header.unreadable
        result["frames"] = [describe_part(part) for part in header.parts]
        record = record_of(header.metadata or {}, [tuple(frame["shape"]) for frame in result["frames"]])
        if record is not None:
            result["pyramid"] = {"method": record["method"], "axes": list(record["axes"]),
                                 "factors": [list(level) for level in record["factors"]]}
    else:
        result.update(describe_part(header.parts[0]))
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
    if entry["unreadable"]:
        yield f"{indent}calibration or metadata: the reader refuses it: {entry['unreadable']}"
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
            pyramid = entry.get("pyramid")
            if pyramid:
                print(f"  pyramid: {len(pyramid['factors'])} levels ({pyramid['method']}), factors per axis "
                      f"{', '.join(pyramid['axes'])}:")
                for index, (factors, frame) in enumerate(zip(pyramid["factors"], entry["frames"])):
                    print(f"    level {index}: {' x '.join(map(str, frame['shape']))}, factors "
                          f"{_numbers(factors)}")
            if entry.get("unreadable"):
                print(f"  metadata: the reader refuses it: {entry['unreadable']}")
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
