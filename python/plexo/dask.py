"""Images as Dask arrays, and Dask arrays written as ORVEK images in parallel.

`to_dask` gives a lazy dask array over an image that the framework opens by path or URI (an
ORVEK image, a frame of a multi-image, or an image of any other format a plug-in reads).
Its tasks carry only what is needed to reopen the image (location, format, frame), never an
open view, so the graph pickles and runs in worker processes. Each process keeps the images it
opened and reuses them from task to task. It is the numpy layer's (plexo.Image.to_dask gives
it too), and is given here with write_dask.

`write_dask` writes a dask array as an ORVEK image: every chunk is computed where the
scheduler puts it and written at its place in the data file, so memory holds only the chunks
in flight. The header and the layout of the data file come from the ORVEK plug-in itself,
through the staged write of plexo._staged.
"""
import math

import numpy as np
import vexa

from . import _dask_source, _description, _io, _paths, _staged
from ._dask_source import to_dask
from ._image import Image

__all__ = ["to_dask", "write_dask"]


# ------------------------------------------------------------------------------------------
# What like= names: an image, its path or URI, or its array of to_dask


def _calibration_of(like):
    """(spacing, origin, unit, directions, metadata, axis names, spatial axis count) of what
    `like` names: a plexo.Image, a path or URI of an image, or a dask array made by to_dask (its
    image)."""
    if isinstance(like, Image):
        image = like
        return (image.spacing, image.origin, image.unit, image.directions if image.spatial_ndim else None,
                image.metadata, image.axes, image.spatial_ndim)
    if hasattr(like, "__dask_graph__"):
        image = _dask_source.source_image(like)
        if image is None:
            raise TypeError("like= takes a dask array as plexo.to_dask made it, not one computed from it: pass the "
                            "image, its path or the array to_dask gave")
        return _calibration_of(image)
    try:
        location, is_uri = _paths.location(like)
    except TypeError:
        raise TypeError(f"like= takes a plexo.Image, a path or URI, or an array of plexo.to_dask, not "
                        f"{type(like).__name__}") from None
    with _io.open(vexa.Uri(location) if is_uri else location) as opened:
        if not isinstance(opened, Image):
            raise ValueError(f"like= names the multi-image {_paths.shown(location)}: pass one of its frames, "
                             "plexo.open(path, frame=i)")
        return _calibration_of(opened)


# ------------------------------------------------------------------------------------------
# Writing


class _DenseFileTarget:
    """The target dask.array.store writes into: the image's data file, which holds the pixels
    in the data model's dense layout (the layout ORVEK stores).

    It holds the file's path, identity (device, inode), shape and type only; each block is
    written by the data model's region copier (one positioned write per contiguous run, without
    the interpreter lock), so any number of threads and processes write at once. Each opens the
    file by name, refusing a link or any other file put under that name since it was made.
    """

    def __init__(self, path, shape, dtype, identity):
        self.path = path
        self.identity = tuple(int(n) for n in identity)
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.ndim = len(self.shape)
        self._image_shape = tuple(reversed(self.shape))
        self._data_type_id = vexa.data_type_from_numpy(self.dtype).id()  # a number: the target pickles

    def __setitem__(self, index, value):
        if not isinstance(index, tuple):
            index = (index,)
        starts, sizes = [], []
        for item, length in zip(index, self.shape):
            start, stop, step = item.indices(length)
            if step != 1:
                raise ValueError("a block is written at a contiguous region, not a strided one")
            starts.append(start)
            sizes.append(max(stop - start, 0))
        block = np.ascontiguousarray(value, dtype=self.dtype)
        if tuple(block.shape) != tuple(sizes):
            raise ValueError(f"a block of shape {block.shape} does not fill the region {index}")
        if block.size == 0:
            return
        vexa._write_region_to_file(self.path, self._image_shape, vexa.DataType(self._data_type_id),
                                   tuple(reversed(starts)), tuple(reversed(sizes)), block, self.identity)


def _data_is_here(array):
    """True when a cluster is the default scheduler but the array's graph carries its data
    (an array in this process's memory, wrapped by dask.array.from_array): sending the chunks
    to the workers would cost more than writing them from here, with threads."""
    try:
        import distributed
        distributed.default_client()
    except (ImportError, ValueError):
        return False
    from dask.sizeof import sizeof
    return sizeof(dict(array.__dask_graph__())) >= array.nbytes // 2


# The keyword arguments write_dask passes on to dask's compute: those of dask's own schedulers,
# and those of a dask.distributed Client.
COMPUTE_KEYWORDS = ("scheduler", "num_workers", "pool", "optimize_graph", "workers", "allow_other_workers",
                    "resources", "retries", "priority")


def write_dask(array, path, *, spacing=None, origin=None, unit=None, directions=None, metadata=None, axes=None,
               like=None, properties=None, durable=False, **compute_kwargs):
    """Writes a dask array (or anything dask.array.asarray takes) as an ORVEK image at `path`, a
    local path or an s3:// URI.

    Axes are in numpy order, as for plexo.imwrite: shape (Z, Y, X) gives an image of shape
    (X, Y, Z). `spacing`, `origin`, `unit`, `directions`, `metadata` and `axes` are those of
    plexo.imwrite, and so is the result: the files are byte for byte those plexo.imwrite writes
    for the computed array and the same keywords (without any of them, and for a metadata given as
    a vexa.MetadataNode or with `properties`, those plexo.write_view writes of
    vexa.image_from_numpy of it). A bool array reads back as bool, as from imwrite.

    `like` takes the calibration, metadata and axis names from an image: a plexo.Image, the path or URI of
    one, or an array plexo.to_dask (or Image.to_dask) made, as it is: an array computed from
    it is a new array, so pass the image or its path then. The keywords given with it replace
    what it holds (`metadata` the whole metadata). Its spatial axes must be as many as the
    array's: for a processed image that changed its grid, give its spacing and origin. So
    `plexo.write_dask(x.astype("float32") / 2, "half.orvek", like=x)` keeps the calibration
    of `x = plexo.to_dask("scan.orvek")`.

    `properties` (a vexa.ImageProperties) sets the calibration and image information at once
    instead of the calibration keywords, and `metadata` may then be a vexa.MetadataNode.

    The chunks are computed by the current scheduler (a dask.distributed Client when one is
    active). The other keywords go to dask's compute, and only these are taken:
    `scheduler`, `num_workers`, `pool` and `optimize_graph` (dask's own), `workers`,
    `allow_other_workers`, `resources`, `retries` and `priority` (a Client's); any other
    raises TypeError. Each chunk is written at its place in the data file as soon as it
    exists. An array whose graph carries its data (a numpy array wrapped by
    dask.array.from_array) is written from this process with threads even when a cluster is
    active, unless `scheduler=` says otherwise: memory holds the chunks in flight, not the
    array. Every file is written under a hidden temporary name in the same folder and moved
    into place once all are complete, as plexo.write_view does: a failed or killed
    computation leaves an existing image at `path` as it was. `durable=True` syncs the files
    and the folder to disk before returning. Worker processes must reach the folder under the
    same path. To an s3:// URI, the workers upload the data object themselves, with the
    credentials of their own environment and nothing staged on disk: the array is cut into slabs
    of whole planes of its first axis (about 64 MiB, at least 5 MiB), each sent as one part of a
    multipart upload, and the header goes up last, once the upload is complete: a failed or
    interrupted computation aborts the upload and leaves the old image in the bucket as it was.
    Errors of the operating system are raised as plexo.imwrite raises them (PermissionDenied,
    MissingFileError, ...).
    """
    unknown = sorted(set(compute_kwargs) - set(COMPUTE_KEYWORDS))
    if unknown:
        raise TypeError(f"write_dask() got unexpected keyword arguments {', '.join(map(repr, unknown))}: it takes "
                        "spacing, origin, unit, directions, metadata, axes, like, properties, durable and the compute "
                        f"keywords {', '.join(COMPUTE_KEYWORDS)}")
    calibrated = [name for name, value in (("spacing", spacing), ("origin", origin), ("unit", unit),
                                           ("directions", directions), ("axes", axes), ("like", like))
                  if value is not None]
    if properties is not None and calibrated:
        raise TypeError(f"write_dask() takes either properties= or {', '.join(calibrated)}=, not both")
    import dask.array as da

    array = da.asarray(array)
    if array.ndim == 0:
        raise ValueError("an image needs at least one axis: give the array a shape")
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError("the array has chunks of unknown size: call its compute_chunk_sizes() first")
    dtype, _ = vexa.numpy_dtype(vexa.data_type_from_numpy(array.dtype))
    path, is_uri = _paths.location(path)
    if is_uri and _paths.storage_kind(path) != "writable":
        raise ValueError(f"write_dask writes to a local path or an s3:// URI, not the URI {_paths.shown(path)}")
    _staged.check_orvek_path(path, "write_dask")
    shape = tuple(int(n) for n in array.shape)
    describe = _describer(shape, array.dtype == np.bool_, spacing, origin, unit, directions, metadata, axes, like,
                          properties)
    _write(array, path, shape, dtype, describe, durable, compute_kwargs)


def _describer(shape, boolean, spacing, origin, unit, directions, metadata, axes, like, properties):
    """The function that describes the header's view: as imwrite does when calibration, metadata
    or `like` are given or the elements are bool, else with `properties` and `metadata` as
    they are (none: as vexa.image_from_numpy leaves it). Checks everything before any file
    is made."""
    if properties is not None or isinstance(metadata, vexa.MetadataNode):
        node = _description.metadata_node(metadata, boolean=boolean)

        def described(view):
            if properties is not None:
                view.setProperties(properties)
            if node is not None:
                view.setMetadata(node)
        return described
    if like is not None:
        *held, spatial = _calibration_of(like)
        values = dict(zip(("spacing", "origin", "unit", "directions", "metadata", "axes"), held))
        if spatial != len(shape):
            raise ValueError(f"like= describes {spatial} spatial axes, the array has {len(shape)}: give spacing= "
                             "and origin= for it instead")
        given = {"spacing": spacing, "origin": origin, "unit": unit, "directions": directions, "metadata": metadata,
                 "axes": axes}
        values.update({name: value for name, value in given.items() if value is not None})
        spacing, origin, unit, directions, metadata, axes = (values[name] for name in given)
    if all(value is None for value in (spacing, origin, unit, directions, metadata, axes)) and not boolean:
        return lambda view: None
    # Described once here, so that wrong values raise before any file is made.
    probe = vexa.image_from_numpy(np.empty((0,) * len(shape), np.uint8))
    arguments = (shape, spacing, origin, unit, directions, metadata, False, 0, axes)
    _description.describe(probe, *arguments, boolean=boolean)
    return lambda view: _description.describe(view, *arguments, boolean=boolean)


def _files(path):
    """Where write_dask makes, fills and replaces the files at `path`: errors of the operating
    system raised as imwrite raises them."""
    return _paths.file_errors(path, False, writing=True)


def _write(array, path, shape, dtype, describe, durable, compute_kwargs):
    import dask.array as da

    if "scheduler" not in compute_kwargs and _data_is_here(array):
        compute_kwargs["scheduler"] = "threads"
    if _paths.storage_kind(path) == "writable":
        from . import _dask_s3
        return _dask_s3.write(array, path, shape, dtype, describe, compute_kwargs)

    with _files(path):
        replacement = _staged.create(path, durable)
    try:
        with _files(path):
            pixels_path = replacement.temporary()
            identity = _staged.allocate(replacement, pixels_path, math.prod(shape) * dtype.itemsize)
        if math.prod(shape):
            da.store(array, _DenseFileTarget(pixels_path, shape, dtype, identity),  # type: ignore[arg-type]
                     lock=False, compute=True,
                     **compute_kwargs)
        with _files(path):
            data_path = _staged.write_header(replacement, pixels_path, shape, dtype, describe)
            _staged.commit_staged(replacement, pixels_path, data_path)
    finally:
        if not replacement.committed():
            replacement.discard()
