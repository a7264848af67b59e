"""Where images are, and what goes wrong there: the one place for paths and URIs.

A location is a path (str, bytes, os.PathLike), made absolute, or the text of a URI; messages
and reprs show it without the user information or query of a URI. The switches of the
environment that say which files a header may reach are read here, as the readers read them.
Errors of the operating system on a file are raised as the Python OSError subclass for their
errno that is also a vexa.Error (MissingFileError, PermissionDenied, ...).

Shared by the numpy layer, plexo.dask, the napari plug-in and the `plexo` command.
"""
import contextlib
import errno as _errno
import os
import re
import shlex

import vexa

from . import remote

__all__ = ["FileSystemError", "MissingFileError", "PermissionDenied", "IsAFolderError", "NotAFolderError",
           "location", "path_text", "storage_kind", "shown", "named_file", "is_utf8", "allow_data_outside_folder",
           "data_file_storage",
           "max_header_bytes", "system_error", "file_errors", "error_text", "named_error"]

# "scheme:" at the start of a text: a URI rather than a path (one-letter schemes are left to
# paths, as a drive letter would be).
URI_PATTERN = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]+:")


# ---------------------------------------------------------------------------------------
# Locations and how messages show them


def location(source):
    """(text, is_uri) of a path (str, bytes, os.PathLike), URI text or vexa.Uri; relative
    paths are made absolute."""
    if isinstance(source, vexa.Uri):
        return source.toString(), True
    source = path_text(source)
    if not isinstance(source, str):
        raise TypeError(f"expected a path (str, bytes or os.PathLike) or a URI, not {type(source).__name__}")
    if URI_PATTERN.match(source):
        return source, True
    return os.path.abspath(source), False


def path_text(value):
    """The text of a path given as bytes or os.PathLike (a name's undecodable bytes kept by
    os.fsdecode); anything else as it is."""
    if isinstance(value, (os.PathLike, bytes)):
        return os.fsdecode(os.fspath(value))
    return value


def storage_kind(text):
    """Where the library stores `text`, as the scheme registry says: None for a local path (or a
    file: URI), "read-only" for a URI of a scheme that is only read (http, https), "writable" for
    a URI of one that is written too (s3). The one question every layer asks of a location."""
    if not isinstance(text, str) or URI_PATTERN.match(text) is None:
        return None
    return remote.storage_kind(text) or None


def shown(location, is_uri=None):
    """A location as messages and reprs show it: a URI without its user information or query
    (plexo.remote.shown_url), a path as it is. `is_uri` says which it is where the caller knows
    (the command line takes only http, https and s3 URIs, so that "file.h5:/dataset" is a path
    there); by default a text that starts with "scheme:" is a URI."""
    if is_uri is None:
        is_uri = isinstance(location, str) and URI_PATTERN.match(location) is not None
    return remote.shown_url(location) if is_uri else location


def named_file(folder, name, *, beneath=False):
    """The path of the file `name` that a header in `folder` names, as the reader resolves it;
    `beneath`: refused (vexa.Error) when the name leads out of the folder, as the reader refuses it."""
    return os.path.normpath(vexa.joinBeneath(folder, name) if beneath else os.path.join(folder, name))


# ---------------------------------------------------------------------------------------
# What a header may reach: the readers' switches in the environment



def is_utf8(text):
    """Whether `text` is a name the library takes (no undecodable bytes kept as surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def allow_data_outside_folder():
    """PLEXO_ALLOW_DATA_OUTSIDE_FOLDER switched on (1, true, yes, on): the reader's switch that
    lets headers name data files outside their folder (read by the library, as the readers
    and writers read it)."""
    return bool(vexa.data_outside_folder_allowed())


def data_file_storage():
    """The file storage the ORVEK reader opens data files with (confined to the header's folder
    unless PLEXO_ALLOW_DATA_OUTSIDE_FOLDER says otherwise)."""
    return vexa.FileStorage.unconfined() if allow_data_outside_folder() else vexa.FileStorage.instance()


def max_header_bytes():
    """The header limit every reader applies: PLEXO_MAX_HEADER_BYTES when it is a positive whole
    number, else 64 MiB (read by the library)."""
    return int(vexa.max_header_bytes())


# ---------------------------------------------------------------------------------------
# Errors of the operating system, as the classes Python has for them


class FileSystemError(vexa.Error, OSError):
    """An error of the operating system on a file or folder: both a vexa.Error and an OSError
    (errno, strerror and filename set). The subclasses are also the OSError subclass Python
    raises for their errno."""

    def __init__(self, message, errno=None, filename=None):
        vexa.Error.__init__(self, error_text(message))
        self.errno = errno
        self.strerror = os.strerror(errno) if errno is not None else None
        self.filename = filename

    def __str__(self):
        return vexa.Error.__str__(self)

    def __reduce__(self):
        # To another process (a dask client) as its class, message, errno and file.
        return (_file_system_error, (type(self), str(self), self.errno, self.filename))


def _file_system_error(cls, message, errno, filename):
    error = cls.__new__(cls)
    FileSystemError.__init__(error, message, errno, filename)
    return error


class MissingFileError(FileSystemError, FileNotFoundError):
    """A file (or the folder to write it in) does not exist: both a vexa.Error and a
    FileNotFoundError."""

    def __init__(self, path, message=None):
        FileSystemError.__init__(self, message or f"no such file: '{path}'", _errno.ENOENT, path)


class PermissionDenied(FileSystemError, PermissionError):
    """Access to a file or folder was refused: both a vexa.Error and a PermissionError."""


class IsAFolderError(FileSystemError, IsADirectoryError):
    """A folder was given where a file is needed: both a vexa.Error and an IsADirectoryError."""


class NotAFolderError(FileSystemError, NotADirectoryError):
    """A file stands where a folder is needed: both a vexa.Error and a NotADirectoryError."""


_ERRNO_CLASSES = {_errno.EACCES: PermissionDenied, _errno.EPERM: PermissionDenied, _errno.EISDIR: IsAFolderError,
                  _errno.ENOTDIR: NotAFolderError}
# The errors whose text the library puts after the file's name ("...: Permission denied").
_SYSTEM_ERRNOS = [_errno.EACCES, _errno.EPERM, _errno.ENOENT, _errno.EISDIR, _errno.ENOTDIR, _errno.EROFS,
                  _errno.ENOSPC, _errno.EDQUOT, _errno.EFBIG, _errno.EEXIST, _errno.ENAMETOOLONG, _errno.ELOOP,
                  _errno.EMFILE, _errno.ENFILE, _errno.EIO, _errno.EBUSY, _errno.EXDEV]


def system_error(error, path):
    """The FileSystemError (of the class Python has for its errno) for a vexa.Error of the library
    that reports an operating-system error (its text after ": "), with the same message; None
    for other errors."""
    if isinstance(error, FileSystemError):
        return error
    message = str(error)
    # A web server's or S3's answer for a missing object, or one the account may not read or
    # write, is the same fault as the file system's.
    if re.search(r"\bHTTP (404|410)\b", message):
        return MissingFileError(path, message)
    if re.search(r"\bHTTP (401|403)\b", message):
        return PermissionDenied(message, _errno.EACCES, path)
    for code in _SYSTEM_ERRNOS:
        if re.search(": " + re.escape(os.strerror(code)) + r"(?![\w ]*\w)", message):
            if code == _errno.ENOENT:
                return MissingFileError(path, message)
            return _ERRNO_CLASSES.get(code, FileSystemError)(message, code, path)
    return None


def error_text(text):
    """`text` as vexa.Error takes it: what is not UTF-8 (a name's bytes kept by os.fsdecode as
    lone surrogates) shown as U+FFFD instead of failing the error's construction."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def named_error(where, error):
    """A vexa.Error of `error` (from the library) whose message names `where` (a location as
    shown, and what in it)."""
    message = str(error)
    return vexa.Error(error_text(message if where in message else f"{where}: {message}"))


# ---------------------------------------------------------------------------------------
# What the library's errors on a file become


# Formats that plexo does not open itself, but converts (plexo convert) into ORVEK:
# (name, extensions, leading bytes, the Python package that reads them).
_FOREIGN_FORMATS = [
    ("TIFF", (".tif", ".tiff"), (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"), "tifffile"),
    ("HDF5", (".h5", ".hdf5", ".he5"), (b"\x89HDF\r\n\x1a\n",), "h5py"),
    ("Zarr", (".zarr",), (), "zarr"),
    ("NumPy .npy", (".npy",), (b"\x93NUMPY",), "numpy.load"),
    ("NRRD", (".nrrd", ".nhdr"), (b"NRRD",), None),
    ("MetaImage", (".mhd", ".mha"), (b"ObjectType", b"NDims"), None),
]
_ZARR_MARKERS = (".zarray", ".zgroup", "zarr.json")


def _foreign_format(path):
    """(name, extension, reading package) of a file or folder of a format plexo converts but
    does not open, by its first bytes (a Zarr folder by its marker files), else by its
    extension; None for anything else."""
    extension = os.path.splitext(path.rstrip(os.sep))[1].lower()
    if os.path.isdir(path):
        found = any(os.path.exists(os.path.join(path, marker)) for marker in _ZARR_MARKERS)
        return _FOREIGN_FORMATS[2] if found or extension == ".zarr" else None
    try:
        with open(path, "rb") as file:
            head = file.read(16)
    except OSError:
        head = b""
    for entry in _FOREIGN_FORMATS:
        if any(head.startswith(magic) for magic in entry[2]):
            return entry
    for entry in _FOREIGN_FORMATS:
        if extension in entry[1]:
            return entry
    return None


def _foreign_message(where, path, writing):
    """The message for a file of another format (None when it is not one that plexo converts,
    and for a name ending in .orvek, whose damage the library reports)."""
    if path.lower().endswith(".orvek"):
        return None
    entry = _foreign_format(path) if not writing else next(
        (e for e in _FOREIGN_FORMATS if os.path.splitext(path)[1].lower() in e[1]), None)
    if entry is None:
        return None
    name, _, _, package = entry
    orvek = os.path.splitext(path.rstrip(os.sep))[0] + ".orvek"
    if writing:
        text = (f"{where}: plexo writes ORVEK images, not {name}: write {shlex.quote(orvek)} and convert it with "
                f"`plexo convert {shlex.quote(orvek)} {shlex.quote(path)}`")
        return text + (f", or write it with {package}" if package else "")
    text = (f"{where} is a {name} file, which plexo does not open: convert it with "
            f"`plexo convert {shlex.quote(path)} {shlex.quote(orvek)}`")
    return text + (f", or read it with {package}" if package else "")


def _translated(error, text, is_uri, format, writing):
    """The error to raise for a vexa.Error of the library on the file `text`: an operating-system
    error as its FileSystemError, a folder or a file of another format said to be one, else the
    error with the file named."""
    mapped = system_error(error, text)
    if mapped is not None:
        return mapped
    where = shown(text)
    if not is_uri and format is None:
        if os.path.isdir(text) and (writing or _foreign_format(text) is None):
            what = ("name the image file to write in it, such as "
                    f"'{os.path.join(where, 'image.orvek')}'" if writing else
                    "open a file in it, or its slice files as one image with "
                    f"plexo.StackReader.open_image_from_pattern('{os.path.join(where, '*.orvek')}')")
            return IsAFolderError(f"'{where}' is a folder, not an image file: {what}", _errno.EISDIR, text)
        foreign = _foreign_message(where, text, writing)
        if foreign is not None:
            return vexa.Error(error_text(foreign))
    name = os.path.basename(where)
    if name and name not in str(error):
        return named_error(where, error)
    return error


@contextlib.contextmanager
def file_errors(text, is_uri, format=None, writing=False):
    """Where the library reads or writes the file `text`: its vexa.Error raised as _translated
    gives it."""
    try:
        yield
    except vexa.Error as error:
        translated = _translated(error, text, is_uri, format, writing)
        if translated is error:
            raise
        raise translated from error
