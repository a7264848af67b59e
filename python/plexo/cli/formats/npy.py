"""NumPy .npy files: read with positioned reads where the header says the pixels are, written
header first, then slab by slab."""
import numpy as np

from .._errors import CommandError
from ._common import replacing
from ._raw import RawFile, append_raw, open_file

__all__ = ["read", "write"]


def read(location, frame):
    """The pixels of the .npy file at `location` (it holds no calibration)."""
    try:
        mapped = np.load(location.path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError) as error:
        raise CommandError(f"{location}: not a NumPy file: {error}") from error
    if not isinstance(mapped, np.memmap) or not mapped.flags.c_contiguous:
        return mapped, {}
    # Read by positioned reads rather than through the mapping: the header only said where.
    return RawFile(open_file(location.path), mapped.offset, mapped.shape, mapped.dtype), {}


def write(location, source, progress, overwrite):
    header = {"descr": np.lib.format.dtype_to_descr(source.dtype.newbyteorder("<")), "fortran_order": False,
              "shape": source.shape}
    with replacing(location.path) as [file]:
        np.lib.format.write_array_header_1_0(file, header)
        append_raw(file, source, progress)
