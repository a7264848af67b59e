"""How an image in numpy order is described in the data model: the calibration (spacing,
origin, unit, directions), the image information of RGB pixels, and the metadata with the
entries plexo keeps in it for what the calibration cannot hold.

The calibration holds three spatial axes in the framework's order (dimension 0 fastest); the
values given here are in numpy order (the slowest axis first), for any number of axes. Shared by
the numpy layer, plexo.dask and the `plexo` command, so that every writer describes an image the
same way.
"""
import json
import warnings
from collections.abc import Mapping

import numpy as np
import vexa

__all__ = ["AXES_KEY", "DTYPE_KEY", "RESERVED_KEYS", "describe", "metadata_node", "check_metadata", "holds_bool",
           "rgb_type", "storable_metadata", "extra_axes", "per_axis", "numpy_directions", "axis_names"]

# The calibration holds three spatial axes; spacing and origin of every axis of arrays with
# more are kept in the metadata under this node, in numpy order, as are the names of the axes
# ("names": ["T", "Z", "C", "Y", "X"], say) of an image of any dimension.
AXES_KEY = "plexo_axes"
# The data model stores bool pixels as UINT8; an image written from a bool array says so in its
# metadata under this key (value "bool"), and reads back as bool. No other type writes it.
DTYPE_KEY = "plexo_dtype"
RESERVED_KEYS = {AXES_KEY: "the calibration of extra axes", DTYPE_KEY: "the element type of bool images"}


def describe(view, spatial_shape, spacing, origin, unit, directions, metadata, rgb, components, axes=None,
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
    for key, use in RESERVED_KEYS.items():
        if key in metadata:
            raise ValueError(f"the metadata key {key!r} is reserved for {use}")
    values = {**metadata, **reserved}
    return vexa.metadata_from_dict(values) if values else None


def check_metadata(values, where="metadata"):
    """Refuses, naming the entry, what the file would give back otherwise than it was given: a
    bool (read back as 1 or 0), a list or 1-D array of one value (read back as the value), an
    array of more than one axis (read back flat), an empty mapping (read back as None), an
    integer that a list of fractions would store as a float of another value.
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
        if items is not None and any(isinstance(v, (float, np.floating)) for v in items):
            # A list with fractions is stored as floats: an integer beyond 2**53 would change.
            changed = next((v for v in items if isinstance(v, (int, np.integer)) and float(v) != v), None)
            if changed is not None:
                raise ValueError(f"{at}: the integer {changed} in a list of fractions is stored as a float and would "
                                 f"read back as {float(changed)!r}: keep such integers in a list of integers, or "
                                 "store them as texts")


def storable_metadata(values, unstorable="refuse"):
    """The metadata `values` (a mapping) as a writer stores it, with what the file cannot hold, or
    would give back otherwise, handled as `unstorable` says:

    - "refuse": raise TypeError or ValueError naming the first such entry (imwrite, write_dask);
    - "drop": leave those entries out, naming them in one warning (napari's writer);
    - "convert": store the nearest form the file gives back: a bool as int, a list of one value
      as that value, an empty mapping as None, a number beyond 64 bits or a text with NUL as
      text, and anything else as its JSON text (`plexo convert`, which keeps what it can).
    """
    if unstorable == "convert":
        return _converted(values)
    if unstorable == "refuse":
        metadata_node(values)
        return values
    if unstorable != "drop":
        raise ValueError(f"unstorable must be 'refuse', 'drop' or 'convert', not {unstorable!r}")
    kept, dropped = {}, []
    for key, value in dict(values or {}).items():
        try:
            metadata_node({key: value})
        except (TypeError, ValueError, vexa.Error):
            dropped.append(str(key))
            continue
        kept[key] = value
    if dropped:
        warnings.warn(f"metadata entries that an ORVEK file cannot hold were not written: {', '.join(dropped)}",
                      stacklevel=3)
    return kept


def _converted(values):
    result = {}
    for key, value in values.items():
        key = str(key).replace("\0", "")
        if isinstance(value, dict):
            result[key] = _converted(value) or None
        elif isinstance(value, (bool, np.bool_)):
            result[key] = int(value)
        elif isinstance(value, (int, np.integer)):
            value = int(value)
            result[key] = value if -2**63 <= value < 2**63 else str(value)
        elif isinstance(value, (float, str, np.floating)):
            value = value.item() if isinstance(value, np.generic) else value
            result[key] = json.dumps(value) if isinstance(value, str) and "\0" in value else value
        elif isinstance(value, (list, tuple, np.ndarray)) and len(value) and (
                all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
                    and abs(v) < 2**63 for v in value)  # type: ignore[operator]
                or all(isinstance(v, str) and "\0" not in v for v in value)):
            items = [v.item() if isinstance(v, np.generic) else v for v in value]
            items = [float(v) for v in items] if any(isinstance(v, float) for v in items) else items
            result[key] = items[0] if len(items) == 1 else items
        elif value is not None:
            result[key] = json.dumps(value, default=str)
    return result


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


# -- reading a description back, in numpy order ----------------------------------------------
# The calibration (`vexa.SpatialCalibrationProperty`) and the AXES_KEY entry of the metadata of an
# image of `spatial` axes, as plexo.Image and `plexo info` give them.


def extra_axes(metadata):
    """The AXES_KEY entry of a metadata tree as a dict ({} when there is none)."""
    values = vexa.metadata_to_dict(metadata).get(AXES_KEY) if metadata is not None else None
    return values if isinstance(values, dict) else {}


def per_axis(name, calibrated, extra, spatial):
    """Spacing or origin (`name`) of every spatial axis in numpy order: the calibration's values
    (`calibrated`, file order) for the (up to) three fastest axes, the AXES_KEY entry `extra` for
    the others (1 or 0 where it has none)."""
    values = list(reversed(calibrated[:min(spatial, 3)]))
    if spatial > 3:
        stored = extra.get(name)
        default = 1.0 if name == "spacing" else 0.0
        if isinstance(stored, list) and len(stored) == spatial:
            head = [float(v) for v in stored[:spatial - 3]]
        else:
            head = [default] * (spatial - 3)
        values = head + values
    return tuple(float(v) for v in values)


def numpy_directions(directions, spatial):
    """The axis directions of the (up to three) fastest spatial axes: row i is the direction of
    numpy axis i among them, in the same reversed coordinate order."""
    matrix = np.array([directions.first(), directions.second(), directions.third()], dtype=float)
    n = min(spatial, 3)
    return matrix[:n, :n][::-1, ::-1].copy()


def axis_names(extra, spatial):
    """The names of the spatial axes in numpy order, None when the description has none."""
    names = extra.get("names")
    if isinstance(names, list) and len(names) == spatial and all(isinstance(n, str) for n in names):
        return tuple(names)
    return None


def holds_bool(view):
    """True when the metadata of `view` says that its UINT8 elements are bool (DTYPE_KEY)."""
    node = view.metadata()
    child = node.child(DTYPE_KEY) if node is not None else None
    return child is not None and vexa.variant_to_python(child.value()) == "bool"


def rgb_type(dtype, components):
    base = vexa.data_type_from_numpy(dtype)
    if base.componentCount() != 1:
        raise TypeError(f"an RGB image needs real components, not {dtype}")
    return vexa.DataType((int(base.kind()) << 16) | (components << 8) | base.bitsPerComponent())
