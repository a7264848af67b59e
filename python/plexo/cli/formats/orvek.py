"""ORVEK: read with plexo.open, written through the staged write (the pixels slab by slab into
the staged data file, the header by the plug-in), to S3 through the upload's local folder."""
import os

import numpy as np
import vexa

from plexo._description import describe as describe_view
from plexo._description import storable_metadata
from plexo._paths import storage_kind
from plexo._staged import commit_staged, create, write_header

from .._errors import CommandError, UsageError
from ._raw import append_raw

__all__ = ["read", "write", "clean_metadata"]


def read(location, frame):
    """The pixels of the image (or of its frame `frame`) at `location`, a file or a URL, and
    their description."""
    import vexa

    import plexo
    try:
        image = plexo.open(location.path)
    except (vexa.Error, OSError) as error:
        raise CommandError(str(error)) from error
    levels, record = [], None
    if isinstance(image, plexo.Pyramid) and frame is None:
        # Level 0 is the image; the others go where a target holds levels (OME-Zarr, ORVEK).
        record = {"method": image.method, "axes": image.axes, "factors": image.factors}
        levels = [_described(level) for level in image.levels[1:]]
        image = image.level(0)
    elif isinstance(image, plexo.MultiImage):
        count = len(image)
        if frame is None and count != 1:
            image.close()
            raise UsageError(f"{location}: a multi-image of {count} frames: choose one with --frame")
        try:
            image = image[frame or 0]
        except IndexError as error:
            raise UsageError(str(error)) from error
    elif frame not in (None, 0):
        raise UsageError(f"{location}: a single image has no frame {frame}")
    keywords = _described(image)
    return keywords.pop("array"), dict(keywords, on_close=image.close, levels=levels, pyramid=record)


def _described(image):
    """The keywords of a Source of an opened Image."""
    _, components = vexa.numpy_dtype(image.view.dataType())
    spatial = image.ndim - (1 if components else 0)
    return dict(array=image, rgb=bool(components), spacing=image.spacing, origin=image.origin, unit=image.unit,
                directions=image.directions if spatial else None, metadata=image.metadata, axes=image.axes)


def clean_metadata(values):
    """Metadata that ORVEK can hold, the rest converted to the nearest form it gives back."""
    return storable_metadata(values, "convert")


class _Described:
    """Collects the properties and metadata that the image layer describes a view with."""

    properties = None
    metadata = None

    def setProperties(self, properties):
        self.properties = properties

    def setMetadata(self, metadata):
        self.metadata = metadata


def _describe(source, warn, view=None, boolean=False):
    """Describes `view` (default: returns the (properties, metadata)) with the calibration and
    metadata of a Source; what the image cannot hold is left out with a warning."""
    import vexa

    metadata = clean_metadata(source.metadata)
    spacing = source.spacing
    if spacing is not None and any(not v > 0 for v in spacing):
        warn(f"spacing {spacing} left out: it must be positive")
        spacing = None
    directions = source.directions
    if directions is not None and directions.shape != (min(source.spatial, 3),) * 2:
        warn("directions left out: they do not fit the axes")
        directions = None
    shape = source.shape[:source.spatial]
    components = source.shape[-1] if source.rgb else 0
    while True:
        described = view if view is not None else _Described()
        try:
            describe_view(described, shape, spacing, source.origin, source.unit, directions, metadata, source.rgb,
                          components, source.axes, boolean=boolean)
            break
        except (ValueError, TypeError, OverflowError, vexa.Error) as error:
            if directions is not None:
                warn(f"directions left out: {error}")
                directions = None
            elif metadata:
                warn(f"metadata left out: {error}")
                metadata = None
            else:
                raise
    return described.properties, described.metadata


def write(location, source, progress, overwrite, warn=None):
    """Writes `source` as the ORVEK image at `location`, a file or an s3:// URI; `warn(text)` is
    called for what the image cannot hold."""
    warn = warn or (lambda text: None)
    if source.levels:
        return _write_levels(location, source, progress, warn)
    if location.remote:
        return _write_to_s3(location, source, progress, warn)
    return _write_file(location.path, source, progress, warn)


def _write_file(path, source, progress, warn):
    """Writes `source` as the ORVEK image at `path` (a local path or an s3:// URI): the pixels go
    slab by slab into the staged data file (of the upload, for S3), then the plug-in writes the
    header of a view over that file mapped read-only (it reads no pixel); the files replace any
    old ones as one. Needs no dask."""
    replacement = create(path if storage_kind(path) == "writable" else os.path.abspath(path))
    boolean = source.dtype == np.bool_
    try:
        pixels_path = replacement.temporary()
        with os.fdopen(replacement.openTemporary(pixels_path), "r+b") as file:
            append_raw(file, source, progress)
        data_path = write_header(replacement, pixels_path, source.shape, source.dtype,
                                 lambda view: _describe(source, warn, view, boolean), rgb=source.rgb)
        commit_staged(replacement, pixels_path, data_path)
    except vexa.Error as error:
        raise CommandError(f"{path}: {error}") from error
    finally:
        if not replacement.committed():
            replacement.discard()


def _write_to_s3(location, source, progress, warn):
    """An ORVEK image to S3, staged once: written slab by slab into the upload's local staging
    folder, then uploaded from there (the data objects first, the header last), so that memory
    holds a few slabs. Errors name the target as messages show it."""
    try:
        _write_file(location.path, source, progress, warn)
    except CommandError as error:
        raise CommandError(str(error).replace(location.path, location.shown)) from error


def _write_levels(location, source, progress, warn):
    """A pyramid's levels as they are (from an ORVEK pyramid, or the multiscales of OME-Zarr)."""
    from plexo import _pyramid

    try:
        _pyramid.write_levels(location.path if location.remote else os.path.abspath(location.path),
                              [source] + source.levels, source.pyramid, unit=source.unit,
                              directions=source.directions, metadata=clean_metadata(source.metadata),
                              rgb=source.rgb, axes=source.axes, progress=progress)
    except (vexa.Error, ValueError) as error:
        raise CommandError(f"{location}: {error}") from error
