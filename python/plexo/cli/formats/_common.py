"""What several format modules share: files replaced as one, and the calibration and metadata
kept as attributes of a container (HDF5, Zarr, TIFF)."""
import contextlib
import json
import os

__all__ = ["replacing", "attributes_of", "keywords_from"]


@contextlib.contextmanager
def replacing(*paths):
    """[a new empty temporary file beside each of `paths`], put in place of them as one when
    the block succeeds, the first path last (the library's file replacement: an old file keeps
    its mode and owner; a failed block leaves every old file as it was)."""
    import vexa

    finals = [os.path.abspath(path) for path in paths]
    replacement = vexa.FileReplacement.create(finals[0], False)
    try:
        temporaries = [replacement.temporary() for _ in finals]
        yield temporaries
        for temporary, final in zip(temporaries, finals):
            replacement.bind(temporary, final)
        replacement.commit()
    finally:
        if not replacement.committed():
            replacement.discard()


def attributes_of(source):
    """The calibration and metadata as attributes of a container (HDF5, Zarr, TIFF)."""
    values = {}
    if source.spacing is not None:
        values["spacing"] = list(source.spacing)
    if source.origin is not None:
        values["origin"] = list(source.origin)
    if source.unit:
        values["unit"] = source.unit
    if source.directions is not None:
        values["directions"] = source.directions.tolist()
    if source.rgb:
        values["rgb"] = 1
    if source.axes:
        values["axis_names"] = list(source.axes)
    if source.metadata:
        values["metadata"] = source.metadata
    return values


def keywords_from(attributes):
    """The Source keywords of attributes written by attributes_of."""
    metadata = attributes.get("metadata")
    if isinstance(metadata, (str, bytes)):
        try:
            metadata = json.loads(metadata)
        except ValueError:
            metadata = {"metadata": metadata}
    unit = attributes.get("unit")
    return {"spacing": attributes.get("spacing"), "origin": attributes.get("origin"),
            "unit": unit.decode() if isinstance(unit, bytes) else unit,
            "directions": attributes.get("directions"), "axes": attributes.get("axis_names"),
            "metadata": metadata or {}}
