"""Multiscale pyramids: an ORVEK multi-image whose frame k is level k, each level made from the
one before by halving the spatial axes, and the record in the multi-image's metadata that says
so (PYRAMID_KEY: the method, the names of the axes and the factor of each level per axis).

Building reads the source once, brick by brick: a brick spans whole blocks of the coarsest
level along every halved axis, so every level's part of it is made in memory from the level
before and written where it belongs, and the memory held is a few bricks whatever the image's
size. The levels' files are staged (beside the image, or in the upload's staging folder) and
replace an old image as one with the header.
"""
import concurrent.futures
import itertools
import math
import mmap
import os
import threading

import numpy as np
import vexa

from . import _dask_s3, _framework, _paths, _staged, remote
from ._description import describe, metadata_node, rgb_type
from ._image import Image, MultiImage
from ._paths import file_errors, shown, storage_kind

__all__ = ["PYRAMID_KEY", "METHODS", "Pyramid", "plan_levels", "halvable_axes", "reduce_level", "write_pyramid",
           "build", "write_levels", "pyramid_record", "record_of"]

PYRAMID_KEY = "plexo_pyramid"
METHODS = ("mean", "nearest", "max", "min")
# Levels are added until the largest spatial axis is at most this long (levels=None).
SMALLEST_LEVEL = 256
# The source bytes of one brick, about, and the threads that build bricks at once: memory holds
# a few times BRICK_BYTES per thread.
BRICK_BYTES = 8 << 20
WORKERS = 8
# The buffers of each building thread (see _buffer).
_scratch = threading.local()
# Axes that are never halved: time and channels.
_KEPT_NAMES = {"t", "time", "c", "ch", "channel", "channels"}


def default_axis_names(count):
    """The names of `count` unnamed axes in numpy order, as `plexo convert` takes them: y, x;
    z, y, x; t, z, y, x; t, z, c, y, x; and d0, d1, ... before those."""
    if count <= 3:
        return ["z", "y", "x"][3 - count:]
    named = ["t", "z", "y", "x"] if count == 4 else ["t", "z", "c", "y", "x"]
    return [f"d{i}" for i in range(count - len(named))] + named


def halvable_axes(names):
    """Whether each axis (numpy order, by name) is one that levels halve: every axis but time,
    channels and the unnamed ones beyond five (d0, d1, ...)."""
    def kept(name):
        name = str(name).lower()
        return name in _KEPT_NAMES or (name[:1] == "d" and name[1:].isdigit())
    return tuple(not kept(name) for name in names)


def plan_levels(shape, spacing, halvable, levels=None):
    """The factor of each level per axis (numpy order; level 0 all ones).

    An axis is halved at a level while it is longer than 1 and its spacing is below twice the
    finest spacing among the axes that can still be halved, so that a thick-sliced axis waits
    until the others catch up. Without `levels`, levels are added until the largest halvable
    axis is at most SMALLEST_LEVEL long; with it, up to that many levels (fewer when no axis can
    be halved any more).
    """
    if levels is not None and (isinstance(levels, bool) or int(levels) != levels or levels < 1):
        raise ValueError(f"levels must be a whole number of at least 1, not {levels!r}")
    n = len(shape)
    spacing = [1.0] * n if spacing is None else [float(s) for s in spacing]
    factors = [1] * n
    current = list(shape)
    plan = [tuple(factors)]
    while levels is None or len(plan) < levels:
        candidates = [a for a in range(n) if halvable[a] and current[a] > 1]
        if not candidates:
            break
        if levels is None and max(current[a] for a in range(n) if halvable[a]) <= SMALLEST_LEVEL:
            break
        finest = min(spacing[a] * factors[a] for a in candidates)
        for a in candidates:
            if spacing[a] * factors[a] < 2 * finest:
                factors[a] *= 2
                current[a] = -(-current[a] // 2)
        plan.append(tuple(factors))
    return plan


def level_shape(shape, factors):
    """The shape of a level: ceil(n / factor) per axis."""
    return tuple(-(-n // f) for n, f in zip(shape, factors))


def _pairs(block, axis):
    """The even-indexed and odd-indexed halves of `block` along `axis`, and its last element
    alone when the length is odd (else None)."""
    n = block.shape[axis]
    even = n - n % 2

    def cut(start, stop, step):
        index = [slice(None)] * block.ndim
        index[axis] = slice(start, stop, step)
        return block[tuple(index)]
    return cut(0, even, 2), cut(1, even, 2), (cut(even, n, 1) if n % 2 else None)


def _buffer(tag, shape, dtype):
    """An array of this thread's, reused from brick to brick under `tag` (fresh memory would
    cost the kernel's zeroing of every page, every brick)."""
    pool = _scratch.__dict__.setdefault("pool", {})
    size = math.prod(shape)
    held = pool.get(tag)
    if held is None or held.dtype != dtype or held.size < size:
        held = pool[tag] = np.empty(max(size, 1), dtype)
    return held[:size].reshape(shape)


def _pairwise(block, axis, ufunc, dtype, tag):
    """ufunc over the pairs of `block` along `axis` (the last of an odd length alone, cast),
    into a buffer of `dtype`."""
    first, second, tail = _pairs(block, axis)
    shape = list(block.shape)
    shape[axis] = first.shape[axis] + (tail is not None)
    out = _buffer(tag, tuple(shape), dtype)
    index = [slice(None)] * block.ndim
    index[axis] = slice(0, first.shape[axis])
    ufunc(first, second, out=out[tuple(index)], dtype=dtype)
    if tail is not None:
        index[axis] = slice(first.shape[axis], None)
        out[tuple(index)] = tail
    return out


def _accumulator(dtype):
    return np.complex128 if dtype.kind == "c" else np.float64


def _counts(block, axis, tail, counts):
    """`counts` times the number of elements each result along `axis` was made of (2, or 1 for
    the last of an odd length), shaped to broadcast."""
    count = np.full(block.shape[axis], 2, np.uint64)
    if tail is not None:
        count[-1] = 1
    shape = [1] * block.ndim
    shape[axis] = block.shape[axis]
    return counts * count.reshape(shape)


def _joined(head, tail, axis):
    return head if tail is None else np.concatenate([head, tail.astype(head.dtype, copy=False)], axis=axis)


def _mean_of_64_bit(block, axes):
    """The rounded mean of 64-bit integers, exactly: float64 holds 53 bits only. The values are
    shifted into unsigned order, summed in 32-bit halves, and divided by the count (a power of
    two) with the remainder rounded half to even."""
    signed = block.dtype.kind == "i"
    values = block.view(np.uint64) ^ np.uint64(1 << 63) if signed else block.astype(np.uint64, copy=False)
    high, low = values >> np.uint64(32), values & np.uint64(0xFFFFFFFF)
    counts = np.ones((), np.uint64)
    for axis in axes:
        first, second, tail = _pairs(high, axis)
        first_low, second_low, tail_low = _pairs(low, axis)
        high = _joined(first + second, tail, axis)
        low = _joined(first_low + second_low, tail_low, axis)
        counts = _counts(high, axis, tail, counts)
    quotient_high, remainder_high = high // counts, high % counts
    rest = (remainder_high << np.uint64(32)) + low
    quotient, remainder = rest // counts, rest % counts
    half = counts // np.uint64(2)
    up = (remainder > half) | ((remainder == half) & (half > 0) & ((quotient & np.uint64(1)) == 1))
    mean = (quotient_high << np.uint64(32)) + quotient + up.astype(np.uint64)
    return (mean ^ np.uint64(1 << 63)).view(np.int64) if signed else mean


def reduce_level(block, halve, method, dtype, tag=None):
    """The next level of `block` (a numpy array): each axis with `halve` true is halved, an odd
    length giving ceil(n / 2) with the last element from what there is. `mean` averages
    (integers and bool rounded half to even, exactly; floats in float64), `nearest` takes the
    first element of each pair, `max` and `min` the largest and smallest. The result has type
    `dtype`; with `tag` it lies in a buffer of this thread's that the next call of that tag
    reuses."""
    if tag is None:
        return np.array(reduce_level(block, halve, method, dtype, tag="reduce"))
    dtype = np.dtype(dtype)
    axes = [a for a, h in enumerate(halve) if h]
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    if not axes:
        out = _buffer((tag, "out"), block.shape, dtype)
        out[...] = block
        return out
    if method == "nearest":
        picked = block[tuple(slice(None, None, 2) if h else slice(None) for h in halve)]
        out = _buffer((tag, "out"), picked.shape, dtype)
        out[...] = picked
        return out
    if method in ("max", "min"):
        pick = np.maximum if method == "max" else np.minimum
        for step, axis in enumerate(axes):
            block = _pairwise(block, axis, pick, dtype, (tag, step % 2))
        return block
    if dtype.kind in "iu" and dtype.itemsize == 8:
        return _mean_of_64_bit(np.asarray(block, dtype=dtype), axes)
    if dtype.kind in "biu":
        return _mean_of_integers(block, axes, dtype, tag)
    wide = np.dtype(_accumulator(dtype))
    counts = np.ones((), np.uint64)
    for step, axis in enumerate(axes):
        tail = block.shape[axis] % 2
        block = _pairwise(block, axis, np.add, wide, (tag, step % 2))
        counts = _counts(block, axis, tail or None, counts)
    np.divide(block, counts.astype(wide), out=block)
    out = _buffer((tag, "out"), block.shape, dtype)
    np.copyto(out, block, casting="unsafe")
    return out


def _mean_of_integers(block, axes, dtype, tag):
    """The mean of integers of up to 32 bits (and bool), rounded half to even, in integer
    arithmetic: summed in a type twice as wide, then divided by the count (a power of two, 2^k)
    as a shift after adding 2^(k-1) - 1 and the quotient's last bit."""
    wide = np.dtype(np.int64 if dtype.itemsize == 4 else np.int32)
    shift = np.zeros((), wide)
    for step, axis in enumerate(axes):
        tail = block.shape[axis] % 2
        block = _pairwise(block, axis, np.add, wide, (tag, step % 2))
        each = np.ones(block.shape[axis], wide)
        if tail:
            each[-1] = 0
        shape = [1] * block.ndim
        shape[axis] = block.shape[axis]
        shift = shift + each.reshape(shape)
    halved = shift > 0  # an element of one (a corner of odd lengths) is its own mean
    bias = ((np.ones((), wide) << shift) >> 1) - halved
    odd = _buffer((tag, "odd"), block.shape, wide)
    np.right_shift(block, shift, out=odd)
    np.bitwise_and(odd, halved.astype(wide), out=odd)
    np.add(block, bias, out=block)
    np.add(block, odd, out=block)
    np.right_shift(block, shift, out=block)
    out = _buffer((tag, "out"), block.shape, dtype)
    np.copyto(out, block, casting="unsafe")
    return out


def _brick_extents(shape, coarsest, itemsize):
    """The extent of a brick per axis: whole blocks of the coarsest level along halved axes (one
    element along the others), grown from the fastest axis while it holds about BRICK_BYTES."""
    extents = list(coarsest)
    budget = max(1, BRICK_BYTES // max(itemsize, 1))
    for axis in reversed(range(len(shape))):
        others = math.prod(extents) // extents[axis]
        blocks = -(-shape[axis] // extents[axis])
        grow = max(1, min(blocks, budget // max(1, others * extents[axis])))
        extents[axis] *= grow
        if grow < blocks:
            break
    return extents


class _Level:
    """A level's staged file: bricks are written into it with pwrite, one call per contiguous
    run, through the descriptor the staged output made. Without `allocate`, a sparse
    placeholder of the level's size (for the header, when the pixels go elsewhere)."""

    def __init__(self, replacement, shape, components, dtype, allocate=True):
        self.shape = shape
        self.full = shape + components
        self.stored = np.dtype(np.uint8) if dtype == np.bool_ else np.dtype(dtype)
        self.size = math.prod(self.full) * self.stored.itemsize
        self.temporary = replacement.temporary()
        if allocate:
            _staged.allocate(replacement, self.temporary, self.size)
        self._fd = replacement.openTemporary(self.temporary)
        if not allocate and self.size:
            os.pwrite(self._fd, b"\0", self.size - 1)  # grows by its last byte: no block written
        self._map = None

    def runs(self, starts, block):
        """(byte offset, bytes) of each contiguous run of `block` (of the level's type, or bool)
        at `starts` (per spatial axis) in the level's file."""
        if block.dtype == np.bool_:
            block = block.view(np.uint8)
        starts = tuple(starts) + (0,) * (len(self.full) - len(starts))
        # The block's trailing axes that span the level whole make one contiguous run each.
        whole = len(self.full)
        while whole > 0 and block.shape[whole - 1] == self.full[whole - 1]:
            whole -= 1
        split = max(whole - 1, 0)
        strides = [self.stored.itemsize * math.prod(self.full[a + 1:]) for a in range(len(self.full))]
        for prefix in np.ndindex(*block.shape[:split]):
            at = sum((starts[a] + i) * strides[a] for a, i in enumerate(prefix))
            at += starts[split] * strides[split] if split < len(self.full) else 0
            yield at, memoryview(np.ascontiguousarray(block[prefix])).cast("B")  # type: ignore[arg-type]

    def put(self, starts, block):
        """Writes `block` at `starts` into the level's file."""
        for at, run in self.runs(starts, block):
            done = 0
            while done < len(run):
                done += os.pwrite(self._fd, run[done:], at + done)

    def array(self):
        """The level's file mapped read-only as an array (the header step reads none of it)."""
        if not self.size:
            return np.empty(self.full, self.stored)
        self._map = mmap.mmap(self._fd, self.size, mmap.MAP_SHARED, mmap.PROT_READ)
        return np.ndarray(self.full, dtype=self.stored, buffer=self._map)

    def close(self):
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:  # a view still holds it: it goes with the view
                pass
            self._map = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class _UploadedLevel:
    """A level sent to S3 as it is made: its data object is one multipart upload whose parts
    are fixed byte ranges, each sent by the thread that fills its last byte. Bricks come in
    file order (give or take the few in flight), so only the parts of the bricks being made
    are held in memory."""

    def __init__(self, level, uri):
        self.level, self.uri = level, uri
        size = level.size
        # Parts of whole MiB, 8 at least, few enough for S3 (the limits write_dask's parts keep too).
        fewest = -(-size // _dask_s3.MOST_PARTS)
        self.part = max(8 << 20, -(-fewest // (1 << 20)) * (1 << 20))
        self.etags = [None] * max(1, -(-size // self.part))
        self._lock = threading.Lock()
        self._parts = {}  # part index: [bytearray, bytes filled]
        self.upload_id = remote.start_s3_upload(uri)

    def put(self, starts, block):
        size = self.level.size
        for at, run in self.level.runs(starts, block):
            while len(run):
                index = at // self.part
                begin = index * self.part
                length = min(self.part, size - begin)
                taken = min(len(run), begin + length - at)
                with self._lock:
                    entry = self._parts.setdefault(index, [bytearray(length), 0])
                # Bricks fill distinct bytes of a part: copied without the lock.
                entry[0][at - begin:at - begin + taken] = run[:taken]
                with self._lock:
                    entry[1] += taken
                    full = entry[1] == length
                    if full:
                        del self._parts[index]
                if full:
                    self.etags[index] = remote.send_s3_part(self.uri, self.upload_id, index + 1,
                                                            np.frombuffer(entry[0], np.uint8))
                at += taken
                run = run[taken:]

    def finish(self):
        if any(etag is None for etag in self.etags):
            raise RuntimeError(f"parts of {self.uri} were never filled")  # a gap would be silently wrong pixels
        remote.complete_s3_upload(self.uri, self.upload_id, list(self.etags))
        self.upload_id = None

    def abort(self):
        if self.upload_id is not None:
            remote.abort_s3_upload(self.uri, self.upload_id)
            self.upload_id = None


def _reader_of(source):
    """(read(region) -> numpy array, shape, dtype) of an array-like read by basic slices."""
    if hasattr(source, "compute") and hasattr(source, "dask"):
        return (lambda region: np.asarray(source[region].compute())), tuple(source.shape), np.dtype(source.dtype)
    if isinstance(source, Image):
        def read_image(region):
            # Into this thread's buffer: the pixels are copied out of the file only once.
            out = _buffer("source", tuple(r.stop - r.start for r in region) + source.shape[len(region):],
                          source.dtype)
            return source.read(region, out=out)
        return read_image, source.shape, source.dtype
    array = np.asarray(source) if not hasattr(source, "__getitem__") or not hasattr(source, "shape") else source
    return (lambda region: np.asarray(array[region])), tuple(array.shape), np.dtype(array.dtype)


def build(path, source, *, levels=None, method="mean", spacing=None, origin=None, unit=None, directions=None,
          metadata=None, rgb=False, axes=None, durable=False, progress=None, halved=None):
    """Writes the pyramid of `source` (an array-like read by basic slices: numpy, dask, Image, a
    converter's source) to the ORVEK image at `path` (a path or an s3:// URI) in one pass;
    `progress(bricks)` after each brick; `halved`: which axes may be halved, when not those the
    names say. Returns the factors of the levels."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    read, full_shape, dtype = _reader_of(source)
    components = (full_shape[-1],) if rgb else ()
    shape = full_shape[:len(full_shape) - len(components)]
    if not shape:
        raise ValueError("a pyramid needs an image of at least one axis")
    named = list(axes) if axes is not None else default_axis_names(len(shape))
    if len(named) != len(shape):
        raise ValueError(f"axes names {len(named)} axes, the image has {len(shape)}")
    halvable = halvable_axes(named) if halved is None else tuple(bool(h) for h in halved)
    plan = plan_levels(shape, spacing, halvable, levels)
    text, is_uri = _paths.location(path)
    _staged.check_orvek_path(text, "write_pyramid")
    spacing0 = [1.0] * len(shape) if spacing is None else [float(s) for s in spacing]
    origin0 = [0.0] * len(shape) if origin is None else [float(o) for o in origin]
    halves = [tuple(now != before for now, before in zip(plan[k], plan[k - 1])) + (False,) * len(components)
              for k in range(1, len(plan))]
    extents = _brick_extents(shape, plan[-1], dtype.itemsize * math.prod(components))

    def fill(made):
        def brick(starts):
            region = tuple(slice(start, min(start + step, n)) for start, step, n in zip(starts, extents, shape))
            block = read(region)
            made[0].put(starts, block)
            for k, (level, factors, halve) in enumerate(zip(made[1:], plan[1:], halves)):
                block = reduce_level(block, halve, method, dtype, tag=k)
                level.put([start // f for start, f in zip(starts, factors)], block)
        _in_parallel(brick, itertools.product(*(range(0, n, step) for n, step in zip(shape, extents))), progress)

    record = {"method": method, "axes": [str(n) for n in named],
              "factors": {str(n): [int(f[a]) for f in plan] for a, n in enumerate(named)}}
    _write(text, is_uri, durable, [level_shape(shape, factors) for factors in plan], components, dtype, fill,
           [_calibration_of(spacing0, origin0, directions, factors) for factors in plan], record,
           unit=unit, directions=directions, metadata=metadata, rgb=rgb, axes=axes)
    return plan


def write_levels(path, levels, record, *, unit=None, directions=None, metadata=None, rgb=False, axes=None,
                 durable=False, progress=None):
    """Writes levels that are made already (Sources of a converter: level 0 first, each with its
    spacing and origin) as the pyramid at `path`, with `record` ({"method", "axes", "factors":
    a tuple per level}); ValueError when the factors do not give the levels' shapes."""
    first = levels[0]
    components = (first.shape[-1],) if rgb else ()
    spatial = len(first.shape) - len(components)
    shapes = [tuple(level.shape[:spatial]) for level in levels]
    names = [str(n) for n in record["axes"]]
    stored = {"method": str(record["method"]), "axes": names,
              "factors": {n: [int(f[a]) for f in record["factors"]] for a, n in enumerate(names)}}
    if record_of({PYRAMID_KEY: stored}, shapes) is None:
        raise ValueError(f"levels of shapes {shapes} are not those of their factors {record['factors']}")
    text, is_uri = _paths.location(path)

    def fill(made):
        for number, (level, source) in enumerate(zip(made, levels)):
            for key in source.blocks():
                block = source[key]
                level.put([k.start for k in key], block)
                if progress is not None and number == 0:
                    progress(source.planes(block.shape))
    calibrations = [(list(level.spacing or (1.0,) * spatial), list(level.origin or (0.0,) * spatial))
                    for level in levels]
    _write(text, is_uri, durable, shapes, components, first.dtype, fill, calibrations, stored, unit=unit,
           directions=directions, metadata=metadata, rgb=rgb, axes=axes)


def _write(text, is_uri, durable, shapes, components, dtype, fill, calibrations, record, *, unit, directions,
           metadata, rgb, axes):
    """Stages a file per level, has `fill(levels)` write them, and commits them under the header
    of the multi-image they make (each level with its calibration, the record in its metadata).
    To S3 the levels are uploaded as they are made instead, nothing of them on local disk: the
    header is written first, from views over sparse placeholders, and put last by the commit."""
    replacement = _staged.create(text, durable)
    uploading = storage_kind(text) == "writable" and all(math.prod(shape) for shape in shapes)
    made, uploads = [], []
    try:
        with file_errors(text, is_uri, writing=True):
            made = [_Level(replacement, shape, components, dtype, allocate=not uploading) for shape in shapes]
            if not uploading:
                fill(made)
            views = []
            for level, (level_spacing, level_origin) in zip(made, calibrations):
                view = _level_view(level.array(), rgb, dtype, components)
                describe(view, level.shape, level_spacing, level_origin, unit, directions, metadata, rgb,
                         components[0] if components else 0, axes, boolean=dtype == np.bool_)
                views.append(view)
            multi = vexa.multi_image_from_images(views)
            multi.setMetadata(_root_metadata(metadata, record))
            data_paths = _staged.write_multi_header(replacement, multi)
            del views, multi
            for level in made:
                level.close()
            if uploading:
                for level, data_path in zip(made, data_paths):
                    uploads.append(_UploadedLevel(level, data_path))
                fill(uploads)
                while uploads:
                    uploads[0].finish()
                    uploads.pop(0)
            else:
                for level, data_path in zip(made, data_paths):
                    replacement.bind(level.temporary, data_path)
            replacement.commit()
    finally:
        for upload in uploads:
            upload.abort()
        for level in made:
            level.close()
        if not replacement.committed():
            replacement.discard()


def _in_parallel(work, items, progress):
    """work(item) for every item on a few threads (numpy and the region reads release the
    interpreter lock), a bounded number waiting at once; the first failure is raised once
    those running have ended."""
    workers = max(1, min(os.cpu_count() or 1, WORKERS))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        running: set[concurrent.futures.Future[None]] = set()
        try:
            for item in items:
                if len(running) >= 2 * workers:
                    done, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                    _finished(done, progress)
                running.add(pool.submit(work, item))
            done, running = concurrent.futures.wait(running)
            _finished(done, progress)
        finally:
            for future in running:
                future.cancel()


def _finished(done, progress):
    for future in done:
        future.result()  # raises the work's exception
        if progress is not None:
            progress(1)


def _root_metadata(metadata, record):
    """The multi-image's metadata: the image's, and the pyramid record."""
    root = metadata_node(metadata)  # checks the values as every writer does
    node = vexa.metadata_from_dict({PYRAMID_KEY: record})
    if root is None:
        return node
    copy = vexa.MetadataNode(root)
    for child in node.children():
        copy.addChild(child)
    return copy


def _level_view(array, rgb, dtype, components):
    if rgb:
        return vexa._wrap_buffer(tuple(reversed(array.shape[:-1])), rgb_type(dtype, components[0]), array)
    return vexa.image_from_numpy(array)


def _calibration_of(spacing, origin, directions, factors):
    """A level's spacing (times its factor) and origin (moved to the centre of its first
    element: half of the factor less one of the spacing along each axis's direction)."""
    level_spacing = [s * f for s, f in zip(spacing, factors)]
    shift = [(f - 1) / 2 * s for s, f in zip(spacing, factors)]
    n = len(spacing)
    calibrated = min(n, 3)
    if directions is None:
        moved = [o + d for o, d in zip(origin, shift)]
    else:
        rows = np.asarray(directions, dtype=float)
        fast = np.asarray(shift[n - calibrated:]) @ rows  # row i: the direction of numpy axis i
        moved = [o + d for o, d in zip(origin[:n - calibrated], shift[:n - calibrated])] + [
            o + d for o, d in zip(origin[n - calibrated:], fast)]
    return level_spacing, moved


def pyramid_record(view):
    """The pyramid record of a multi-image view, checked against its frames, or None when it
    holds none (an ordinary multi-image) or one that does not describe them."""
    node = view.metadata()
    if node is None:
        return None
    shapes = [tuple(reversed(view.frame(k).shape())) for k in range(int(view.frameCount()))]
    return record_of(vexa.metadata_to_dict(node), shapes)


def record_of(metadata, shapes):
    """The pyramid record in a multi-image's metadata (a dict) whose frames have `shapes` (numpy
    order, RGB components last): {"method", "axes", "factors": a tuple per level}, or None when
    there is none or it does not describe those frames."""
    record = metadata.get(PYRAMID_KEY) if isinstance(metadata, dict) else None
    if not isinstance(record, dict):
        return None
    try:
        names = [str(n) for n in record["axes"]]
        # A list of one factor reads back from the metadata as that number.
        per_axis = {n: [f] if isinstance(f, (int, float)) else list(f) for n, f in record["factors"].items()}
        if not shapes or any(len(per_axis[n]) != len(shapes) for n in names):
            return None
        factors = [tuple(int(per_axis[n][k]) for n in names) for k in range(len(shapes))]
        method = str(record["method"])
        base = shapes[0][:len(names)]
        for level, shape in zip(factors, shapes):
            # ceil(n / factor), as plexo builds levels, or floor, as some other tools do.
            if len(shape) < len(names) or min(level) < 1 or not all(
                    size in (-(-n // f), max(1, n // f)) for size, n, f in zip(shape, base, level)):
                return None
    except (TypeError, KeyError, IndexError, ValueError, AttributeError):
        return None
    return {"method": method, "axes": tuple(names), "factors": factors}


class Pyramid(MultiImage):
    """A multiscale pyramid: a multi-image whose frames are its levels, finest first."""

    def __init__(self, view, *, path=None, format=None, record=None):
        super().__init__(view, path=path, format=format)
        self._record = record if record is not None else pyramid_record(view)

    @property
    def levels(self):
        """The levels as Images, finest first."""
        return list(self)

    def level(self, k):
        """Level `k` (0 the finest; negative counts from the coarsest)."""
        return self[k]

    @property
    def factors(self):
        """The factor of each level per axis, numpy order: a tuple per level."""
        return list(self._record["factors"])

    @property
    def method(self):
        """How each level was made from the one before: "mean", "nearest", "max" or "min"."""
        return self._record["method"]

    @property
    def axes(self):
        """The names of the axes the factors are given for, numpy order."""
        return self._record["axes"]

    @property
    def metadata(self):
        values = super().metadata
        values.pop(PYRAMID_KEY, None)
        return values

    def __repr__(self):
        count = "closed" if self._view is None else f"{len(self)} levels"
        fields = " ".join(f"{name}={value if name != 'unit' else repr(value)}"
                          for name, value in self._first_frame() if name != "origin" and value != "")
        return f"<plexo.Pyramid {shown(self._path)!r} {count}{', level 0: ' + fields if fields else ''}>"


def write_pyramid(path, source, *, levels=None, method="mean", spacing=None, origin=None, unit=None,
                  directions=None, metadata=None, rgb=False, axes=None, durable=False):
    """Writes a multiscale pyramid of `source` as an ORVEK image: level 0 the full resolution,
    each next level made from the one before by halving the spatial axes.

    `source` is a numpy array, a dask array, a plexo.Image, or the path or URI of any image
    plexo opens (whose calibration and metadata are taken unless given here). Only spatial axes
    are halved, never time (t), channels (c) or RGB components; an axis is halved while its
    spacing is below twice the finest spacing at that level, so a thick-sliced z waits until y
    and x catch up; an odd length gives ceil(n / 2). `method`: "mean" (integers rounded half to
    even), "nearest", "max" or "min". `levels`: how many levels, level 0 included (default:
    until the largest spatial axis is at most 256 long). The other keywords are imwrite's.

    The source is read once, brick by brick, with memory bounded whatever its size; the
    levels replace an existing image as one. Returns the factors of each level per axis (numpy
    order); plexo.open(path) gives the Pyramid.

    >>> plexo.write_pyramid("scan.orvek", volume, spacing=(2.0, 0.5, 0.5))  # doctest: +SKIP
    """
    _framework.init()
    opened = None
    if isinstance(source, (str, bytes, os.PathLike, vexa.Uri)):
        from ._io import open as open_image
        opened = open_image(source)
        if isinstance(opened, Pyramid):
            opened = opened.level(0)
        elif isinstance(opened, MultiImage):
            raise ValueError(f"{shown(opened.path)} is a multi-image: open a frame and give its Image")
        source = opened
    try:
        if isinstance(source, Image):
            spacing = source.spacing if spacing is None else spacing
            origin = source.origin if origin is None else origin
            unit = (source.unit or None) if unit is None else unit
            directions = source.directions if directions is None else directions
            metadata = source.metadata if metadata is None else metadata
            axes = source.axes if axes is None else axes
            rgb = rgb or bool(source._components)
        return build(path, source, levels=levels, method=method, spacing=spacing, origin=origin, unit=unit,
                     directions=directions, metadata=metadata, rgb=rgb, axes=axes, durable=durable)
    finally:
        if opened is not None:
            opened.close()
