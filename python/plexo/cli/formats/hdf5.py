"""HDF5: a dataset of a file (file.h5:/group/dataset) read and written with h5py; the new
dataset replaces the old one only once it is whole."""
import json
import threading
import uuid

import numpy as np

from .._errors import CommandError, UsageError, require
from ._common import attributes_of, keywords_from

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


def write(location, source, progress, overwrite):
    """The dataset is written under a temporary name and moved over the old one at the end."""
    h5py = require("h5py")

    name = location.inner or "data"
    folder, _, leaf = name.rpartition("/")
    staged = f"{folder}/.{leaf}.{uuid.uuid4().hex[:8]}.part" if folder else f".{leaf}.{uuid.uuid4().hex[:8]}.part"
    with h5py.File(location.path, "a") as file:
        try:
            dataset = file.create_dataset(staged, shape=source.shape, dtype=source.dtype,
                                          chunks=True if source.nbytes else None)
            for key, value in attributes_of(source).items():
                dataset.attrs[key] = json.dumps(value) if isinstance(value, dict) else value
            for key in source.blocks():
                block = source[key]
                dataset[key] = block
                progress(source.planes(block.shape))
            if name in file:
                del file[name]
            file.move(staged, name)
        finally:
            if staged in file:
                del file[staged]


def holds(location):
    """Whether the file at `location` (which exists) holds the dataset it names."""
    h5py = require("h5py")
    with h5py.File(location.path, "r") as file:
        return location.inner in file
