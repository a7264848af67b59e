#!/usr/bin/env python3
"""Small random reads through plexo.Image slicing against numpy.memmap slicing plus a copy.

One uint16 volume (Z, Y, X) = (128, 512, 1024), 128 MiB, is written once as an ORVEK image
and as a raw file. Each row times 1,000 random reads of one kind (fewer for whole planes)
from one opened image or one memmap, after a warm-up pass that maps the pages; the table
shows the median of 9 runs per read, and the ratio to memmap (above 1.00: plexo is faster).

Target: every row at least as fast as memmap plus a copy (ratio at least 1.00).

  python3 bench/small_reads.py [--quick]
"""
import argparse
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import plexo

READS = [
    # (name, count, plexo/memmap key from a random point, target ratio)
    ("16^3 block", 1000, lambda z, y, x: (slice(z, z + 16), slice(y, y + 16), slice(x, x + 16)), 1.0),
    ("row of 1,024", 1000, lambda z, y, x: (z, y, slice(None)), 1.0),
    ("voxel", 1000, lambda z, y, x: (z, y, x), 1.0),
    ("z-slice", 200, lambda z, y, x: (z,), 1.0),
    ("YZ plane", 200, lambda z, y, x: (slice(None), slice(None), x), 1.0),
]


def timed(reads, keys, repeat):
    """Median seconds per read of each of `reads` over `keys`. The readers take turns within
    every run, so that the machine's slower and faster moments fall on all of them alike."""
    for read in reads:
        for key in keys:        # warm-up: pages mapped, caches filled
            read(key)
    runs = [[] for _ in reads]
    for _ in range(repeat):
        for read, times in zip(reads, runs):
            start = time.perf_counter()
            for key in keys:
                read(key)
            times.append((time.perf_counter() - start) / len(keys))
    return [statistics.median(times) for times in runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a smaller volume and fewer runs")
    args = parser.parse_args()
    shape = (32, 256, 1024) if args.quick else (128, 512, 1024)
    repeat = 3 if args.quick else 9
    folder = Path(tempfile.mkdtemp(prefix="small-reads-"))
    try:
        volume = (np.arange(np.prod(shape), dtype=np.uint64) % 65521).astype(np.uint16).reshape(shape)
        plexo.imwrite(folder / "v.orvek", volume)
        volume.tofile(folder / "v.raw")
        memmap = np.memmap(folder / "v.raw", np.uint16, "r", shape=shape)
        rng = np.random.default_rng(7)
        print(f"small reads of a {shape} uint16 volume ({volume.nbytes >> 20} MiB), median of {repeat} runs")
        print(f"{'read':<14}{'plexo.Image [key]':>20}{'memmap [key] + copy':>22}{'ratio':>8}  target")
        met = True
        with plexo.open(folder / "v.orvek") as image:
            for name, count, make_key, target in READS:
                points = zip(*(rng.integers(0, n - 16, count).tolist() for n in shape))
                keys = [make_key(*point) for point in points]
                for key in keys[:20]:
                    assert np.array_equal(image[key], memmap[key])
                ours, theirs = timed([image.__getitem__, lambda key: np.array(memmap[key])], keys, repeat)
                ratio = theirs / ours
                verdict = "-" if target is None else (f">= {target:.2f} " + ("met" if ratio >= target else "MISSED"))
                met = met and (target is None or ratio >= target)
                print(f"{name:<14}{ours * 1e6:>17.2f} us{theirs * 1e6:>19.2f} us{ratio:>8.2f}  {verdict}")
        print("small-read targets: " + ("all met" if met else "NOT all met"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
