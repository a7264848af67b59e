"""ORVEK images written from pixels that are already in place: the staged write that
plexo.write_dask and `plexo convert` share.

The staged output of the image's location (create(): a vexa.FileReplacement of a local path, the
upload of an s3:// URI) gives a temporary file (beside the image, or in the upload's staging
folder), into which the caller writes the pixels in the data model's dense layout (the layout
ORVEK stores). The ORVEK
plug-in then writes the header of a view over that file, mapped read-only, into the
replacement's staged main file (it reads none of the pixels), and the commit puts the data file
and the header in place of the old image as one: a write that fails before it leaves the old
image as it was.
"""
import errno
import math
import os

import numpy as np
import vexa

from . import _framework, remote
from ._description import rgb_type
from ._paths import MissingFileError, named_file, storage_kind

__all__ = ["check_orvek_path", "create", "allocate", "write_header", "write_multi_header", "commit_staged"]


def check_orvek_path(path, writer):
    """Refuses a path that does not name an ORVEK image (`writer`, the function that writes it,
    is named in the message) or whose folder does not exist."""
    extension = os.path.splitext(path)[1][1:]
    try:
        format = _framework.format_from_extension(extension) if extension else None
    except vexa.Error:
        format = None
    if format != "ORVEK":
        raise ValueError(f"{writer} writes ORVEK images: {path} needs the extension .orvek")
    if storage_kind(path) == "writable":
        return
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise MissingFileError(path, f"the folder {folder} of {path} does not exist")


def create(path, durable=False):
    """The staged output of the ORVEK image at `path`: a vexa.FileReplacement for a local path
    (`durable`: synced to disk on commit), the upload of an s3:// URI (the commit uploads the data
    objects first and the header last)."""
    if storage_kind(path) == "writable":
        return remote.stage(path, "ORVEK")
    return vexa.FileReplacement.create(path, bool(durable))


def allocate(replacement, pixels_path, size):
    """Gives the new, empty temporary file `pixels_path` of `replacement` its `size` bytes at
    once: written into as a sparse file instead, its blocks would be allocated when it is renamed
    over an existing image (the file system flushes such a file then), a quarter second per GiB.
    Returns the file's identity (device, inode), with which other processes open it by name and
    refuse any other file put under that name meanwhile."""
    fd = replacement.openTemporary(pixels_path)
    try:
        if size:
            try:
                os.posix_fallocate(fd, 0, size)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL):
                    raise
                # A file system without allocation: the file grows by its last byte.
                os.pwrite(fd, b"\0", size - 1)
        info = os.fstat(fd)
        return (info.st_dev, info.st_ino)
    finally:
        os.close(fd)


def write_header(replacement, pixels_path, shape, dtype, describe, rgb=False):
    """Writes the ORVEK header of the pixels in the staged file `pixels_path` through the
    plug-in; returns the final path of the data file the header names, or None.

    The plug-in describes the image it is given, so it gets a view of `shape` and `dtype` (numpy
    order; `rgb`: the last axis holds the 3 or 4 components of RGB or RGBA pixels) whose pixels
    are the staged file mapped read-only, described (properties and metadata) by
    `describe(view)`; the header step reads no pixel.
    """
    dtype = np.dtype(np.uint8) if np.dtype(dtype) == np.bool_ else dtype  # bool is stored as bytes of 0 and 1
    pixels = (np.memmap(pixels_path, dtype=dtype, mode="r", shape=shape) if math.prod(shape)
              else np.empty(shape, dtype))
    if rgb:
        view = vexa._wrap_buffer(tuple(reversed(shape[:-1])), rgb_type(dtype, shape[-1]), pixels)
    else:
        view = vexa.image_from_numpy(pixels)
    describe(view)
    return _write_view_header(replacement, view)


def _write_view_header(replacement, view):
    """Writes the ORVEK header of the image view `view` into the replacement's staged main file
    (never over the one at the path) and returns the final path of the data file it names, or
    None."""
    paths = write_multi_header(replacement, view)
    if not paths:
        return None
    [path] = paths
    return path


def write_multi_header(replacement, view):
    """Writes the ORVEK header of `view` (an image, or a multi-image whose frames are views over
    the staged files) into the replacement's staged main file; returns the final path of each
    data file it names, in frame order."""
    path = replacement.mainPath()
    stream = replacement.mainStream()
    # The plug-in says which data files its header will name (for the name it is given: an
    # upload gives it a name of its own), before it writes the header.
    names = remote.planned_data_names(view, stream.path(), "ORVEK")
    writer = _framework.open_writer(view, stream, "ORVEK", _framework.GeneralOptions())
    writer.writeInit()
    writer.writeFinish()
    del writer, stream
    if storage_kind(path) == "writable":
        return [path.rpartition("/")[0] + "/" + name for name in names]
    return [named_file(os.path.dirname(path), name) for name in names]


def commit_staged(replacement, pixels_path, data_path):
    """Puts the staged pixel file in place as the data file the header names (if it names
    one) and replaces the old image with the new files as one."""
    if data_path is not None:
        replacement.bind(pixels_path, data_path)
    replacement.commit()
