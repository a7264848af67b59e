"""The names microscopy formats give: the axis letters T, Z, C, Y, X (ImageJ, OME-TIFF,
OME-Zarr) and the units of length (OME-XML, OME-Zarr, NRRD), as plexo writes and reads them."""
from .._errors import UsageError

__all__ = ["MICROSCOPY_AXES", "microscopy_axes", "shown_axes", "plexo_unit", "ome_unit"]

# Lengths in the units plexo writes, as OME-XML (UnitsLength) and OME-Zarr (UDUNITS) name them.
_LENGTH_UNITS = {"Å": ("Å", "angstrom"), "pm": ("pm", "picometer"), "nm": ("nm", "nanometer"),
                 "µm": ("µm", "micrometer"), "mm": ("mm", "millimeter"), "cm": ("cm", "centimeter"),
                 "m": ("m", "meter"), "km": ("km", "kilometer")}
# Other names of those units that files use (ImageJ's micron, the Greek letter mu, ...).
_UNIT_ALIASES = {"um": "µm", "\u03bcm": "µm", "micron": "µm", "microns": "µm", "\\u00B5m": "µm",
                 **{name: unit for unit, (_, name) in _LENGTH_UNITS.items()}}


def plexo_unit(text):
    """A unit read from OME or NRRD metadata, as plexo writes it ("micrometer" and "um" are µm)."""
    return _UNIT_ALIASES.get(text, text) if text else None


def ome_unit(location, unit, kind):
    """The OME-XML symbol (kind 0) or OME-Zarr name (kind 1) of `unit`; UsageError for a unit
    OME does not know."""
    known = _LENGTH_UNITS.get(_UNIT_ALIASES.get(unit, unit))
    if known is None:
        raise UsageError(f"{location}: OME holds lengths in {', '.join(_LENGTH_UNITS)}, not in {unit!r}: write a "
                         f"{'.tif' if kind == 0 else '.zarr'} to keep that unit")
    return known[kind]


# The axes of microscopy images, in the order ImageJ stores them.
MICROSCOPY_AXES = "TZCYX"
# The axes of an image whose axes have no names, by their count.
_DEFAULT_AXES = {2: "YX", 3: "ZYX", 4: "TZYX", 5: "TZCYX"}


def microscopy_axes(source):
    """The spatial axes of `source` as letters among T, Z, C, Y and X (Y and X last): their
    names, or the usual ones for their count when unnamed; None when they have no such form."""
    if source.axes is None:
        return _DEFAULT_AXES.get(source.spatial)
    letters = "".join(source.axes).upper()
    if len(letters) != source.spatial or not set(letters) <= set(MICROSCOPY_AXES) or not letters.endswith("YX"):
        return None
    return letters


def shown_axes(source):
    """The axes of `source` as messages name them."""
    return "".join(source.axes) if source.axes and all(len(a) == 1 for a in source.axes) else (
        str(list(source.axes)) if source.axes else f"({source.spatial} unnamed)")
