"""What several format modules share: files replaced as one, and the calibration and metadata
kept as attributes of a container (HDF5, Zarr, TIFF)."""
import contextlib
import io
import json
import os

__all__ = ["replacing", "attributes_of", "keywords_from"]


class StagedFile(io.BufferedRandom):
    """A temporary file of a replacement, open through the descriptor the library made, under
    its temporary name (for writers that show or split the name of the file they write)."""

    def __init__(self, fd, path):
        super().__init__(io.FileIO(fd, "r+", closefd=True))
        self._path = path

    @property
    def name(self):
        return self._path


@contextlib.contextmanager
def replacing(*paths):
    """[a new empty temporary file beside each of `paths`, open for binary writing], put in
    place of them as one when the block succeeds, the first path last (the library's file
    replacement: an old file keeps its mode and owner; a failed block leaves every old file as
    it was). The files are written through the descriptors the library made, never reopened by
    name: in a folder others may write, the name may come to name another file."""
    import vexa

    finals = [os.path.abspath(path) for path in paths]
    replacement = vexa.FileReplacement.create(finals[0], False)
    files = []
    try:
        temporaries = [replacement.temporary() for _ in finals]
        files = [StagedFile(replacement.openTemporary(temporary), temporary) for temporary in temporaries]
        yield files
        for file in files:
            file.close()
        for temporary, final in zip(temporaries, finals):
            replacement.bind(temporary, final)
        replacement.commit()
    finally:
        for file in files:
            file.close()
        if not replacement.committed():
            replacement.discard()


def attributes_of(source):
    """The calibration and metadata as attributes of a container (HDF5, Zarr, TIFF)."""
    values: dict[str, object] = {}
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
