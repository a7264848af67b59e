"""Raw pixels beside a header of a few lines (MetaImage, NRRD; NumPy's .npy too): read with
positioned reads through the library, the data files a header names confined to its folder as
the ORVEK reader confines them, and written after their header or in a file beside it."""
import collections
import concurrent.futures
import math
import os

import numpy as np

from plexo._paths import allow_data_outside_folder

from .._errors import CommandError, UsageError
from ._common import replacing

__all__ = ["TYPE_CODES", "type_code", "file_vectors", "numpy_directions", "one_line", "raw_name", "append_raw",
           "write_with_header", "open_file", "check_beneath", "open_data", "data_names", "confine", "RawFile"]

# The element types that MetaImage and NRRD headers name (numpy kind and size).
TYPE_CODES = ("u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f4", "f8")


def type_code(dtype, where):
    code = f"{dtype.kind}{dtype.itemsize}"
    if code not in TYPE_CODES:
        raise UsageError(f"{where}: the data type {dtype} has no MetaImage or NRRD form")
    return code


def file_vectors(directions, spatial):
    """The direction vectors of the file's axes (dimension 0 first) over all spatial axes."""
    full = np.eye(spatial)
    if directions is not None:
        n = min(spatial, 3)
        full[:n, :n] = np.asarray(directions, dtype=float)[::-1, ::-1]
    return full


def numpy_directions(vectors):
    """The directions as a Source takes them (numpy order, the three fastest axes) of the unit
    direction vectors of a file's axes (row j: dimension j): of an image of more than three
    axes, the block of the three fastest when the others keep to their own axes (as plexo
    writes them), else the whole matrix, which ORVEK cannot hold."""
    vectors = np.asarray(vectors, dtype=float)
    n = len(vectors)
    if n > 3 and np.allclose(vectors[3:], np.eye(n)[3:]) and np.allclose(vectors[:3, 3:], 0.0):
        vectors = vectors[:3, :3]
    return vectors[::-1, ::-1]


def one_line(name, where):
    """`name` as a line-based header holds it: a line break in it would start a line of its own."""
    if name is not None and ("\n" in name or "\r" in name):
        raise CommandError(f"{where}: the data file name {name!r} holds a line break, which a MetaImage or NRRD "
                           "header cannot hold")
    return name


def raw_name(path, suffix):
    """The name of the data file beside the header `path`: its stem with `suffix`."""
    return os.path.splitext(os.path.basename(path))[0] + suffix


# Blocks read ahead while one is written: a source that decodes (compressed chunks, pages) keeps
# the cores busy, and memory holds this many slabs at most.
_READ_AHEAD = 4


def append_raw(file, source, progress):
    """The pixels as raw bytes in C order (dimension 0 of the file fastest), block by block, at
    the end of the open binary `file`; the next blocks are read by other threads meanwhile."""
    file.seek(0, os.SEEK_END)

    def read(key):
        return np.ascontiguousarray(source[key], dtype=source.dtype.newbyteorder("<"))

    with concurrent.futures.ThreadPoolExecutor(_READ_AHEAD) as pool:
        pending: collections.deque[concurrent.futures.Future] = collections.deque()
        for key in source.blocks():
            pending.append(pool.submit(read, key))
            if len(pending) >= _READ_AHEAD:
                _append_block(file, source, progress, pending.popleft().result())
        while pending:
            _append_block(file, source, progress, pending.popleft().result())
    file.flush()


def _append_block(file, source, progress, block):
    file.write(block.data.cast("B"))
    progress(source.planes(block.shape))


def write_with_header(path, text, data_name, source, progress):
    """A header of a few lines, with the pixels after it or in the data file it names beside it;
    the files replace any old ones as one."""
    if data_name is None:
        with replacing(path) as [file]:
            file.write(text.encode("utf-8"))
            append_raw(file, source, progress)
        return
    data_path = os.path.join(os.path.dirname(os.path.abspath(path)), data_name)
    with replacing(path, data_path) as [header, data]:
        append_raw(data, source, progress)
        header.write(text.encode("utf-8"))


def open_file(path):
    """Positioned reads of a file named on the command line, through the library: a regular
    file only, opened without blocking."""
    import vexa
    try:
        return vexa.FileStorage.instance().openRandomAccess(os.path.abspath(path), vexa.RandomAccessCapability.READ)
    except vexa.Error as error:
        raise CommandError(str(error)) from error


def check_beneath(location, name):
    """Refuses the text of a data file name that leads out of the header's folder (an absolute
    name, a ".." too many), unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows it."""
    import vexa
    if allow_data_outside_folder():
        return
    try:
        if not os.path.isabs(name):
            vexa.joinBeneath(os.path.dirname(os.path.abspath(location.path)), name)  # refuses ".." too many
            return
    except vexa.Error:
        pass
    raise CommandError(f"{location}: the data file {name} lies outside the header's folder; to read data "
                       "elsewhere, set PLEXO_ALLOW_DATA_OUTSIDE_FOLDER=1")


def open_data(location, name):
    """Positioned reads of the data file `name` a MetaImage or NRRD header names, opened as the
    ORVEK reader opens its data files: beneath the header's folder (no link that leads out, a
    regular file only) unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows others."""
    import vexa
    check_beneath(location, name)
    folder = os.path.dirname(os.path.abspath(location.path))
    if allow_data_outside_folder():
        return open_file(os.path.join(folder, name))
    try:
        stream = vexa.FileStorage.instance().openStreamBeneath(folder, name, vexa.StreamAccessCapability.READ)
        return vexa.RandomAccessFactory.fromStream(stream)
    except vexa.Error as error:
        raise CommandError(f"{location}: {error}") from error


def data_names(text, listed):
    """The data files a MetaImage or NRRD header names: one name, a printf pattern of names
    followed by its range (the pattern), or LIST and then `listed`, one name a line."""
    words = text.split()
    if words and words[0] == "LIST":
        return [name for name in listed if name]
    return [words[0]] if "%" in text else [text]


def confine(location, names):
    """Refuses data files outside the header's folder before another library reads the header
    and its data files whole (unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER allows them)."""
    for name in names:
        if "%" in name:
            check_beneath(location, name)  # a pattern: the names it makes stay where its text does
        else:
            open_data(location, name)


class RawFile:
    """Raw pixels in C order at an offset of a file (any byte order), read with positioned
    reads of a library access: no mapping, so what was read does not stay resident. A key
    that selects one plane reads only the part of that plane that the rest of it selects."""

    def __init__(self, access, offset, shape, dtype):
        self._access, self.offset = access, offset
        self.shape, self.ndim = tuple(shape), len(shape)
        self._stored = np.dtype(dtype)
        self.dtype = self._stored.newbyteorder("=")
        self._plane = math.prod(self.shape[1:]) * self._stored.itemsize
        needed = offset + self._plane * (self.shape[0] if self.shape else 1)
        size = access.size()
        if size < needed:
            raise CommandError(f"{access.path()}: the data holds {size} bytes, the header needs {needed}")

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        first = key[0] if key else slice(None)
        if self.ndim > 1 and isinstance(first, (int, np.integer, slice)):
            selected = range(self.shape[0])[first]
            if not isinstance(selected, range) or len(selected) == 1:
                index = selected if not isinstance(selected, range) else selected[0]
                plane = RawFile(self._access, self.offset + index * self._plane, self.shape[1:], self._stored)
                block = plane[key[1:]]
                return block if not isinstance(selected, range) else block[np.newaxis]
        if isinstance(first, (int, np.integer)):
            first = slice(int(first) % self.shape[0], int(first) % self.shape[0] + 1)
            key = (0,) + key[1:]
        else:
            key = (slice(None, None, first.step),) + key[1:]
        start, stop, _ = first.indices(self.shape[0])
        stop = max(stop, start)
        data = self._access.read(self.offset + start * self._plane, (stop - start) * self._plane)
        block = np.frombuffer(data, self._stored).reshape((stop - start,) + self.shape[1:])
        return block[key].astype(self.dtype, copy=False)
