"""write_dask to an s3:// URI, written by the workers themselves.

The client starts one multipart upload for the data object; the array is cut into slabs of
whole planes along its first (slowest) axis, so that each slab is one contiguous byte range of
the object, and each task sends its slab as one part from wherever it runs, with the
credentials of its own environment. Nothing is staged on disk: the client keeps the header
(a few hundred bytes) and completes the upload once every part is up, then puts the header, the
last step, as plexo.imwrite does. A failed or interrupted computation aborts the upload and
leaves an old image in the bucket as it was.
"""
import math
import os

import numpy as np

from . import _staged, remote

# S3's limits on a multipart upload.
_SMALLEST_PART = 5 << 20
_LARGEST_PART = 5 << 30
MOST_PARTS = 10000
# Each task holds its slab in memory while it sends it.
_SLAB_BYTES = 64 << 20


def slab_planes(shape, itemsize):
    """The planes of the first axis each part holds: near _SLAB_BYTES, within S3's limits."""
    plane = math.prod(shape[1:]) * itemsize
    if plane > _LARGEST_PART:
        raise ValueError(f"a plane of {plane} bytes is more than one part of an S3 upload takes (5 GiB): "
                         "write the image locally and upload it with plexo convert")
    planes = max(1, round(_SLAB_BYTES / plane), math.ceil(_SMALLEST_PART / plane), math.ceil(shape[0] / MOST_PARTS))
    return min(planes, shape[0], max(1, _LARGEST_PART // plane))


def _send_slab(block, uri, upload_id, number, dtype):
    """A task: the slab's bytes as part `number` of the upload; its ETag."""
    block = np.ascontiguousarray(block, dtype=dtype)
    return remote.send_s3_part(uri, upload_id, number, block.view(np.uint8) if block.dtype == np.bool_ else block)


def write(array, path, shape, dtype, describe, compute_kwargs):
    import dask

    replacement = _staged.create(path)
    upload = None
    try:
        # The header is written from a view of the image's shape over a sparse placeholder: a new,
        # empty staging file that grows by its last byte (no other block is written or read). It
        # names the data object the parts go to.
        placeholder = replacement.temporary()
        size = math.prod(shape) * np.dtype(dtype).itemsize
        descriptor = replacement.openTemporary(placeholder)
        try:
            if size:
                os.pwrite(descriptor, b"\0", size - 1)
        finally:
            os.close(descriptor)
        data_uri = _staged.write_header(replacement, placeholder, shape, dtype, describe)
        if math.prod(shape):
            planes = slab_planes(shape, np.dtype(dtype).itemsize)
            slabs = array.rechunk({0: planes, **{axis: -1 for axis in range(1, len(shape))}})
            upload = (data_uri, remote.start_s3_upload(data_uri))
            parts = [dask.delayed(_send_slab, pure=False)(block, *upload, number, dtype)
                     for number, block in enumerate(slabs.to_delayed().ravel(), 1)]
            etags = dask.compute(*parts, **compute_kwargs)
            remote.complete_s3_upload(*upload, list(etags))
            upload = None
        replacement.commit()
    finally:
        if upload is not None:
            remote.abort_s3_upload(*upload)
        if not replacement.committed():
            replacement.discard()
