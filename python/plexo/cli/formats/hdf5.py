"""HDF5: a dataset of a file (file.h5:/group/dataset) read and written with h5py. The container
is never changed in place: the new dataset is written into a copy of it, which replaces the old
file only once it is whole, so that a failed, killed or crashed write (HDF5 itself may crash on a
full disk) leaves the old file and its other datasets as they were."""
import errno
import json
import os
import shutil
import threading

import numpy as np

from .._errors import CommandError, UsageError, require
from ._common import attributes_of, keywords_from, replacing

__all__ = ["read", "write", "holds"]


def read(location, frame):
    """The pixels of the dataset at `location` (the only one of the file when it names none) and
    their description: the attributes plexo writes, else ImageJ's element_size_um."""
    h5py = require("h5py")

    try:
        file = h5py.File(location.path, "r")
    except OSError as error:
        raise CommandError(f"{location}: not an HDF5 file: {error}") from error
    name = location.inner
    if name is None:
        found = []
        file.visititems(lambda key, item: found.append(key) if isinstance(item, h5py.Dataset) else None)
        if len(found) != 1:
            file.close()
            raise UsageError(f"{location}: name the dataset as {location.path}:/NAME "
                             f"(the file has {', '.join(found) or 'none'})")
        name = found[0]
    dataset = file.get(name)
    if not isinstance(dataset, h5py.Dataset):
        file.close()
        raise CommandError(f"{location}: no dataset {name}")
    attributes = {key: _attribute(value) for key, value in dataset.attrs.items()}
    keywords = keywords_from(attributes)
    if keywords["spacing"] is None and "element_size_um" in attributes:
        keywords["spacing"], keywords["unit"] = attributes["element_size_um"], "µm"
    extra = {key: value for key, value in attributes.items()
             if key not in ("spacing", "origin", "unit", "directions", "rgb", "metadata", "axis_names",
                            "element_size_um")}
    keywords["metadata"] = {**extra, **(keywords["metadata"] or {})}
    rgb = bool(attributes.get("rgb")) and dataset.ndim >= 2 and dataset.shape[-1] in (3, 4)
    return dataset, dict(rgb=rgb, lock=threading.Lock(), on_close=file.close, **keywords)


def _attribute(value):
    """An attribute's value as plain Python: text, lists, numbers."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value.item() if isinstance(value, np.generic) else value


# Room for what HDF5 adds to a dataset's bytes (chunk index, attributes, free space it keeps).
_METADATA_ROOM = 1 << 20


def write(location, source, progress, overwrite):
    """The dataset written into a staged copy of the container (a new one when there is none)."""
    h5py = require("h5py")

    name = location.inner or "data"
    with replacing(location.path) as [staged]:
        existing = os.path.exists(location.path)
        if existing:
            with open(location.path, "rb") as old:
                shutil.copyfileobj(old, staged, 16 << 20)
            staged.flush()
        _check_room(location, staged, source.nbytes + source.nbytes // 16 + _METADATA_ROOM)
        # HDF5 opens the staged file itself through this process's descriptor of it: the same
        # file, whatever its name comes to name meanwhile.
        with h5py.File(f"/proc/self/fd/{staged.fileno()}", "r+" if existing else "w") as file:
            if name in file:
                del file[name]
            dataset = file.create_dataset(name, shape=source.shape, dtype=source.dtype,
                                          chunks=True if source.nbytes else None)
            for key, value in attributes_of(source).items():
                dataset.attrs[key] = json.dumps(value) if isinstance(value, dict) else value
            for key in source.blocks():
                block = source[key]
                dataset[key] = block
                progress(source.planes(block.shape))


def _check_room(location, staged, needed):
    """Refuses, naming the file, a write the file system has no room for: HDF5 does not always
    survive running out of it."""
    room = os.statvfs(staged.fileno())
    free = room.f_bavail * room.f_frsize
    if free < needed:
        raise CommandError(f"{location}: {os.strerror(errno.ENOSPC)}: the new dataset needs about {needed} bytes, "
                           f"the file system has {free} free")


def holds(location):
    """Whether the file at `location` (which exists) holds the dataset it names."""
    h5py = require("h5py")
    with h5py.File(location.path, "r") as file:
        return location.inner in file
