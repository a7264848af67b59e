
# ---------------------------------------------------------------------------------------
# Pythonic conveniences over the generated classes.

def _install_mapping_protocol(cls):
    cls.__getitem__ = lambda self, key: self.at(key)
    cls.__setitem__ = lambda self, key, value: self.set_at(key, value)
    cls.__delitem__ = lambda self, key: self.remove(key)
    cls.__contains__ = lambda self, key: isinstance(key, str) and self.has(key)
    cls.__len__ = lambda self: self.size()
    cls.__str__ = lambda self: self.to_string()


_install_mapping_protocol(OptionMap)
_install_mapping_protocol(GeneralOptions)


def options(**entries):
    """GeneralOptions holding the given entries, typed by their Python values."""
    result = GeneralOptions()
    for key, value in entries.items():
        result.set_at(key, value)
    return result


# ---------------------------------------------------------------------------------------
# The numpy-native layer: images in numpy axis order, one-call reads and writes.
from ._image import Image, MultiImage, MissingFileError, open, imread, imwrite  # noqa: E402,F401


# Dask support (plexo.to_dask, plexo.write_dask) lives in the submodule plexo.dask, imported
# (with dask) on first use.
def __getattr__(name):
    if name in ("to_dask", "write_dask"):
        from . import dask as _dask_module
        return getattr(_dask_module, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
