#!/usr/bin/env python3
"""Small random reads through plexo.Image slicing against numpy.memmap slicing plus a copy.

One uint16 volume (Z, Y, X) = (128, 512, 1024), 128 MiB, is written once as an ORVEK image
and as a raw file. Each row times 1,000 random reads of one kind (fewer for whole planes)
from one opened image or one memmap, after a warm-up pass that maps the pages; the table
shows the median of 9 runs per read, and the ratio to memmap (above 1.00: plexo is faster).

Target: every row at least as fast as memmap plus a copy (ratio at least 1.00).

  python3 bench/small_reads.py [--quick]
"""
import numpy as np

import harness
import plexo

READS = [
    # (name, count, plexo/memmap key from a random point, target ratio)
    ("16^3 block", 1000, lambda z, y, x: (slice(z, z + 16), slice(y, y + 16), slice(x, x + 16)), 1.0),
    ("row of 1,024", 1000, lambda z, y, x: (z, y, slice(None)), 1.0),
    ("voxel", 1000, lambda z, y, x: (z, y, x), 1.0),
    ("z-slice", 200, lambda z, y, x: (z,), 1.0),
    ("YZ plane", 200, lambda z, y, x: (slice(None), slice(None), x), 1.0),
]


def sweep(read, keys):
    """One run of a reader: every key read once."""
    def run():
        for key in keys:
            read(key)
    return run


def main():
    args = harness.arguments(__doc__, quick="a smaller volume and fewer runs").parse_args()
    shape = (32, 256, 1024) if args.quick else (128, 512, 1024)
    repeat = 3 if args.quick else 9
    with harness.data_folder("small-reads-") as folder:
        volume = (np.arange(np.prod(shape), dtype=np.uint64) % 65521).astype(np.uint16).reshape(shape)
        plexo.imwrite(folder / "v.orvek", volume)
        volume.tofile(folder / "v.raw")
        memmap = np.memmap(folder / "v.raw", np.uint16, "r", shape=shape)
        rng = np.random.default_rng(7)
        print(f"small reads of a {shape} uint16 volume ({volume.nbytes >> 20} MiB), median of {repeat} runs")
        table = harness.Table("{:<14}{:>20}{:>22}{:>8}  {}",
                              "read", "plexo.Image [key]", "memmap [key] + copy", "ratio", "target", echo=True)
        targets = harness.Targets()
        with plexo.open(folder / "v.orvek") as image:
            for name, count, make_key, target in READS:
                points = zip(*(rng.integers(0, n - 16, count).tolist() for n in shape))
                keys = [make_key(*point) for point in points]
                for key in keys[:20]:
                    assert np.array_equal(image[key], memmap[key])
                # Per read: the median of whole sweeps over the keys, divided by their count.
                ours, theirs = (seconds / len(keys) for seconds in harness.medians(
                    [sweep(image.__getitem__, keys), sweep(lambda key: np.array(memmap[key]), keys)], repeat))
                ratio = theirs / ours
                table.row(name, f"{ours * 1e6:.2f} us", f"{theirs * 1e6:.2f} us", f"{ratio:.2f}",
                          targets.at_least(ratio, target))
        print(targets.summary("small-read"))


if __name__ == "__main__":
    main()
