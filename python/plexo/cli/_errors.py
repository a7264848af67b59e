"""How the `plexo` command reports what goes wrong: the errors that become one line on stderr
and an exit status, and the optional packages a command asks for by name."""
import importlib

__all__ = ["CommandError", "UsageError", "MissingPackageError", "require", "error_text"]


def error_text(error):
    """What an exception says, never nothing: some (MemoryError from a refused allocation, a bare
    KeyError) carry no text of their own."""
    text = str(error)
    if isinstance(error, MemoryError):
        return f"out of memory{': ' + text if text else ''} (the image needs more memory than the process may use)"
    return text or f"{type(error).__name__} (no further detail)"


class CommandError(Exception):
    """A problem with a file: reported as one line, exit status 1."""

    status = 1


class UsageError(CommandError):
    """A request that cannot be carried out as given: exit status 2."""

    status = 2


class MissingPackageError(CommandError):
    """An optional package the command needs is not installed: exit status 1."""


# The optional packages by module: (the name pip knows them by, the extra of plexo that brings
# them in, what they are needed for).
_OPTIONAL = {
    "tqdm": ("tqdm", "cli", "the progress bar"),
    "tifffile": ("tifffile", "tiff", "TIFF files"),
    "h5py": ("h5py", "hdf5", "HDF5 files"),
    "zarr": ("zarr", "zarr", "Zarr stores"),
    "SimpleITK": ("SimpleITK", "mhd", "compressed or split MetaImage files"),
    "nrrd": ("pynrrd", "nrrd", "NRRD files"),
}


def require(module):
    """The module `module` (such as "tifffile" or "dask.array"), imported; MissingPackageError
    naming the package and the pip command that installs it when it is not installed."""
    top = module.partition(".")[0]
    try:
        return importlib.import_module(module)
    except ImportError as error:
        if top not in _OPTIONAL:
            raise
        package, extra, purpose = _OPTIONAL[top]
        missing = error.name if error.name and error.name.partition(".")[0] != top else package
        raise MissingPackageError(f"the Python package {missing} is not installed (needed for {purpose}): "
                                  f"install it with pip install 'plexo[{extra}]'") from error
