"""numpy basic indexing turned into region reads.

A key (integers, slices with any step, ``...``, ``None``) over an array shape becomes, per
axis, the bounding range to read and the numpy index that takes the selection from the block
read. Pure functions over shapes: the tests compare them with numpy itself.
"""
import operator

import numpy as np

__all__ = ["Selection", "select"]

_INVALID = ("only integers, slices (`:`), ellipsis (`...`) and numpy.newaxis (`None`) index a plexo image; "
            "for integer or boolean arrays read first: numpy.asarray(image)[key]")


class Selection:
    """What a key selects from an array of a given shape.

    `starts`/`stops`: the bounding range per axis of the array; `counts`: the selected length
    per axis; `steps`; `post`: the index that takes the selection from the bounding block;
    `keeps`: whether each axis stays in the result; `shape`: the shape of the result.
    """

    __slots__ = ("starts", "stops", "steps", "counts", "keeps", "post", "shape")

    def __init__(self, starts, stops, steps, counts, keeps, post, shape, ellipsis=False):
        self.starts = starts
        self.stops = stops
        self.steps = steps
        self.counts = counts
        self.keeps = keeps
        # numpy gives a 0-d array, not a scalar, for integers with an ellipsis: an ellipsis
        # at the end of `post` does the same.
        self.post = post + (Ellipsis,) if ellipsis else post
        self.shape = shape

    def block_shape(self):
        return tuple(b - a for a, b in zip(self.starts, self.stops))

    def is_whole_block(self):
        """True when the block read is the result itself (no step, no dropped or added axis)."""
        return all(isinstance(p, slice) and p.step == 1 and p.start == 0 for p in self.post) and \
            len(self.post) == len(self.starts)


def _expand(key, ndim):
    """The key as a tuple of one item per axis, plus the None items, ellipsis expanded."""
    if not isinstance(key, tuple):
        key = (key,)
    ellipses = sum(1 for item in key if item is Ellipsis)
    if ellipses > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    indexed = sum(1 for item in key if item is not None and item is not Ellipsis)
    if indexed > ndim:
        raise IndexError(f"too many indices for array: array is {ndim}-dimensional, but {indexed} were indexed")
    if ellipses:
        at = key.index(Ellipsis)
        return key[:at] + (slice(None),) * (ndim - indexed) + key[at + 1:]
    return key + (slice(None),) * (ndim - indexed)


def _integer(item):
    if isinstance(item, (bool, np.bool_)) or isinstance(item, (float, np.floating)):
        raise IndexError(_INVALID)
    try:
        return operator.index(item)
    except TypeError:
        raise IndexError(_INVALID) from None


def select(key, shape):
    """The Selection of `key` (any numpy basic index) over an array of `shape`."""
    ndim = len(shape)
    starts, stops, steps, counts, keeps, result = [], [], [], [], [], []
    post: list[slice | int | None] = []
    axis = 0
    for item in _expand(key, ndim):
        if item is None:
            post.append(None)
            result.append(1)
            continue
        length = shape[axis]
        if isinstance(item, slice):
            start, stop, step = item.indices(length)
            count = len(range(start, stop, step))
            if count == 0:
                low = high = 0
                pick = slice(0, 0)
            else:
                last = start + (count - 1) * step
                low, high = min(start, last), max(start, last) + 1
                if step > 0:
                    pick = slice(start - low, last - low + 1, step)
                else:
                    pick = slice(start - low, last - low - 1 if last > low else None, step)
            starts.append(low)
            stops.append(high)
            steps.append(step)
            counts.append(count)
            keeps.append(True)
            post.append(pick)
            result.append(count)
        else:
            index = _integer(item)
            position = index + length if index < 0 else index
            if not 0 <= position < length:
                raise IndexError(f"index {index} is out of bounds for axis {axis} with size {length}")
            starts.append(position)
            stops.append(position + 1)
            steps.append(1)
            counts.append(1)
            keeps.append(False)
            post.append(0)
        axis += 1
    has_ellipsis = any(item is Ellipsis for item in (key if isinstance(key, tuple) else (key,)))
    return Selection(tuple(starts), tuple(stops), tuple(steps), tuple(counts), tuple(keeps), tuple(post),
                     tuple(result), has_ellipsis)


def plane_axis(selection, spatial):
    """The spatial axis along which reading selected planes one by one reads the fewest
    elements, or None when the bounding block reads no more than that."""
    block = selection.block_shape()
    total = 1
    for length in block[:spatial]:
        total *= length
    best, best_elements = None, total
    for axis in range(spatial):
        extent, count = block[axis], selection.counts[axis]
        if count < extent and extent:
            elements = total // extent * count
            if elements < best_elements:
                best, best_elements = axis, elements
    return best
