"""The one-call functions of the numpy layer: open, imread and imwrite, by path or URI."""
import os

import numpy as np
import vexa

from . import _framework, _paths
from ._image import Image, MultiImage
from ._paths import MissingFileError, file_errors, shown
from ._pyramid import Pyramid, pyramid_record, write_pyramid

__all__ = ["open", "imread", "imwrite"]


def _open_view(text, is_uri, format):
    _framework.init()
    # No look before the open (a header missing for the moment of a rewrite's renames is waited
    # for by the library, and a missing file comes back from it as MissingFileError), except for
    # a name that is no text the library takes (bytes that are not UTF-8).
    if not is_uri and not _paths.is_utf8(text) and not os.path.exists(text):
        raise MissingFileError(text)
    with file_errors(text, is_uri, format):
        if is_uri:
            return _framework.open_view_from_uri(text, format) if format else _framework.open_view_from_uri(text)
        return _framework.open_view(text, format) if format else _framework.open_view(text)


def open(source, *, frame=None, level=None, format=None):
    """Opens an image file (path or URI) for reading by region.

    Returns an Image, or for a multi-image a MultiImage (or, with `frame`, its Image of that
    frame); a pyramid (see write_pyramid) gives a Pyramid, a MultiImage of its levels, or with
    `level` the Image of that level. Nothing is read until the image is indexed or converted;
    `format` names the format when the extension does not. Use it as a context manager or call
    close().

    A missing file raises MissingFileError, other errors of the operating system the matching
    FileSystemError subclass (PermissionDenied, IsAFolderError, ...): each is both a vexa.Error
    and the OSError subclass Python raises. A TIFF, HDF5, Zarr, NRRD, MetaImage or .npy file
    gives a vexa.Error saying how to convert it with `plexo convert`.
    """
    if level is not None and frame is not None:
        raise ValueError("give frame= or level=, not both")
    text, is_uri = _paths.location(source)
    view = _open_view(text, is_uri, format)
    image = vexa._as_image(view)
    if image is not None:
        if frame is not None or level is not None:
            raise ValueError(f"{shown(text)} holds a single image, not a multi-image: leave "
                             f"{'frame' if frame is not None else 'level'}= out")
        opened = Image(image, path=text)
        opened._format = format
        return opened
    multi = vexa._as_multi_image(view)
    if multi is None:
        raise TypeError(f"{shown(text)} holds neither an image nor a multi-image")
    record = pyramid_record(multi)
    if record is None:
        if level is not None:
            raise ValueError(f"{shown(text)} is a multi-image, not a pyramid: choose a frame with frame=")
        images = MultiImage(multi, path=text, format=format)
    else:
        images = Pyramid(multi, path=text, format=format, record=record)
    chosen = frame if level is None else level
    return images if chosen is None else images[chosen]


def imread(source, key=None, *, frame=None, level=None, format=None):
    """The pixels of an image file as a numpy array, in numpy axis order.

    `key` is any numpy basic index (integers, slices, ..., None): only the region it needs
    is read. A multi-image gives the frame `frame`, or all frames stacked on a new first
    axis when they share shape and type; a pyramid gives its level `level`, level 0 (the
    finest) by default.
    """
    with open(source, frame=frame, level=level, format=format) as image:
        if isinstance(image, Pyramid):
            with image.level(0) as finest:
                return finest.read() if key is None else finest[key]
        if isinstance(image, MultiImage):
            if key is not None:
                raise ValueError(f"{shown(image.path)} is a multi-image: choose a frame with frame= to index it")
            return image.stack()
        return image.read() if key is None else image[key]


def imwrite(path, array, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, rgb=False,
            axes=None, durable=False, pyramid=False):
    """Writes a numpy array as an image file (ORVEK by the extension .orvek), axes in numpy order.

    `spacing` and `origin`: one number per spatial axis, numpy order (for arrays of more than
    three axes, those of the slower axes are kept in the metadata under "plexo_axes");
    `unit`: the spatial unit; `directions`: a square matrix over the (up to three) fastest
    axes, row i the direction of numpy axis i; `metadata`: a mapping of str keys to numbers,
    strings, lists of them and nested mappings, read back as given (tuples and 1-D arrays as
    lists) -- what would come back otherwise is refused here with its key named (see
    check_metadata); `rgb=True`: the last axis of 3 or 4 holds RGB or RGBA components; `axes`:
    the names of the spatial axes, numpy order ("TZCYX", or a list of texts). A bool array is
    stored as bytes of 0 and 1 with the metadata entry "plexo_dtype": "bool", and reads back as
    bool. The files are replaced as one: a failed write leaves an existing image as it was;
    `durable=True` syncs them to disk before returning. `pyramid=True` writes a multiscale
    pyramid of the array with write_pyramid's defaults.

    Errors of the operating system are raised as the OSError subclass Python has for them that
    is also a vexa.Error (PermissionDenied, MissingFileError, IsAFolderError, ...); a path of a
    format plexo converts but does not write (.tif, .h5, ...) says how to get there.
    """
    _framework.init()
    if pyramid:
        write_pyramid(path, np.asarray(array), spacing=spacing, origin=origin, unit=unit, directions=directions,
                      metadata=metadata, rgb=rgb, axes=axes, durable=durable)
        return
    image = Image.from_array(array, spacing=spacing, origin=origin, unit=unit, directions=directions,
                             metadata=metadata, rgb=rgb, axes=axes)
    text, is_uri = _paths.location(path)
    options = _framework.options(durable=True) if durable else _framework.GeneralOptions()
    with file_errors(text, is_uri, writing=True):
        if is_uri:
            _framework.write_view_to_uri(image._view, text, options)
        else:
            _framework.write_view(image._view, text, options)
