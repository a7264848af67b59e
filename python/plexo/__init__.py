"""plexo: read and write large scientific images (ORVEK and other formats), in numpy axis order.

    import numpy as np
    import plexo

    plexo.imwrite("scan.orvek", volume, spacing=(2.0, 0.65, 0.65), unit="µm")
    with plexo.open("scan.orvek") as image:     # reads no pixels yet
        box = image[10:26, 100:148, 30:94]      # reads only this region
    whole = plexo.imread("scan.orvek")

The numpy layer: imread, imwrite, open, Image, MultiImage, Pyramid and write_pyramid; Dask: to_dask, write_dask (with
dask installed); the framework's own functions (open_view, read_image, write_view, open_writer,
the stack reader and writer, options, credentials, logging, versions) work on vexa views. Errors
are vexa.Error; those of the operating system are also the OSError subclass Python has for them
(MissingFileError is a FileNotFoundError, PermissionDenied a PermissionError, ...). Remote
images open by http(s):// and s3:// URI. The command line is `plexo` (`python -m plexo`).
"""
from . import remote  # noqa: F401,E402
from ._framework import (  # noqa: F401 - the framework's functions, classes and version
    PLEXO_SHA,
    PLEXO_VERSION,
    PLEXO_VERSION_STRING,
    GeneralOptions,
    Logger,
    OptionMap,
    StackReader,
    StackWriter,
    VersionInfo,
    Versioning,
    __version__,
    add_credentials,
    cvar,
    format_from_extension,
    init,
    open_view,
    open_view_from_uri,
    open_writer,
    options,
    read_image,
    read_image_from_uri,
    write_view,
    write_view_to_uri,
)
from ._image import Image, MultiImage  # noqa: F401 - the numpy layer
from ._io import imread, imwrite, open  # noqa: F401
from ._paths import (  # noqa: F401 - the errors of the operating system on files
    FileSystemError,
    IsAFolderError,
    MissingFileError,
    NotAFolderError,
    PermissionDenied,
)
from ._pyramid import Pyramid, write_pyramid  # noqa: F401

# Imported with dask on first use.
_LAZY = {"to_dask": "dask", "write_dask": "dask"}

__all__ = [
    "imread", "imwrite", "open", "Image", "MultiImage", "Pyramid", "write_pyramid", "to_dask", "write_dask",
    "FileSystemError", "MissingFileError", "PermissionDenied", "IsAFolderError", "NotAFolderError",
    "open_view", "read_image", "write_view", "open_writer", "open_view_from_uri", "read_image_from_uri",
    "write_view_to_uri", "format_from_extension", "add_credentials", "init", "options",
    "OptionMap", "GeneralOptions", "StackReader", "StackWriter", "Logger", "VersionInfo", "Versioning",
    "PLEXO_VERSION", "PLEXO_VERSION_STRING", "PLEXO_SHA", "cvar", "remote", "__version__",
]


def __getattr__(name):
    if name in _LAZY:
        from importlib import import_module
        return getattr(import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
