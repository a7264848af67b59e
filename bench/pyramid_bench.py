#!/usr/bin/env python3
"""Building a multiscale pyramid of a volume, against a plain copy of it and against ngff-zarr.

A uint16 volume (2 GiB in full mode) is generated as an ORVEK image. Each job runs in a child
process, timed, with its peak anonymous memory (RssAnon of /proc, sampled every 10 ms: pages
of files mapped or in the page cache are not counted) above that of a child that only imports
the same modules:

  - `plexo convert` copying the volume to a new ORVEK image (the floor: one read, one write);
  - `plexo pyramid --levels 5` (targets: at most 1.5x the copy, peak at most 512 MiB);
  - ngff-zarr `to_multiscales(..., method=DASK_BIN_SHRINK)` + `to_ngff_zarr`, uncompressed, 5
    levels, from the same volume as a dask array of 64 MiB chunks (target: plexo 2x faster).

`--huge` adds a 30 x 15,000 x 15,000 uint16 volume (13.5 GB; needs about 40 GB of disk), built
by plexo only (target: peak at most 1 GiB), and the time napari's reader takes to give its
multiscale layer (lazy levels, contrast limits from the coarsest), imports included.

  python3 bench/pyramid_bench.py            2 GiB, medians of 3
  python3 bench/pyramid_bench.py --quick    256 MiB, one run each
"""
import os
import subprocess
import sys
import threading
import time

import harness

LEVELS = 5
IMPORTS = "import numpy, plexo, plexo.cli.formats, dask.array, tqdm"

GENERATE = """
import sys, numpy as np, plexo
from plexo import _pyramid
path, shape = sys.argv[1], tuple(int(n) for n in sys.argv[2].split(","))
rng = np.random.default_rng(0)

class Planes:
    # Generated slab by slab as the pyramid builder reads it (level 0 is the volume itself).
    def __init__(self):
        self.shape, self.dtype = shape, np.dtype(np.uint16)
    def __getitem__(self, region):
        size = tuple(s.stop - s.start for s in region)
        return rng.integers(0, 4096, size, dtype=np.uint16)

_pyramid.build(path, Planes(), levels=1, spacing=(2.0, 1.0, 1.0), unit="um")
"""

NGFF = """
import sys, dask.array as da, plexo, ngff_zarr as nz
source, target, levels = sys.argv[1], sys.argv[2], int(sys.argv[3])
array = plexo.to_dask(source, chunks=(64, 512, 1024))
image = nz.to_ngff_image(array, dims=["z", "y", "x"], scale={"z": 2.0, "y": 1.0, "x": 1.0})
multiscales = nz.to_multiscales(image, scale_factors=[2 ** k for k in range(1, levels)],
                                method=nz.Methods.DASK_BIN_SHRINK)
nz.to_ngff_zarr(target, multiscales, compressors=None)
"""


NAPARI_LAYER = """
import sys, time
from plexo import _napari
[(levels, attributes, kind)] = _napari.read(("file", sys.argv[1]))
assert attributes["multiscale"] and len(levels) > 1
"""


def _rss_anon(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def child(arguments):
    """(seconds, peak anonymous MiB) of a child process; its stderr is shown if it fails."""
    start = time.perf_counter()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = [0]

    def watch():
        while process.poll() is None:
            peak[0] = max(peak[0], _rss_anon(process.pid))
            time.sleep(0.01)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    errors = process.stderr.read().decode()
    process.wait()
    seconds = time.perf_counter() - start
    watcher.join()
    if process.returncode:
        raise SystemExit(f"{' '.join(map(str, arguments))} failed: {errors.strip()[-2000:]}")
    return seconds, peak[0]


def python(code, *arguments):
    return [sys.executable, "-c", code, *map(str, arguments)]


def plexo_command(*arguments):
    return [sys.executable, "-m", "plexo", *map(str, arguments)]


def table(folder, shape, repeat, peers=True):
    source = folder / "source.orvek"
    child(python(GENERATE, source, ",".join(map(str, shape))))
    nbytes = 2 * shape[0] * shape[1] * shape[2]
    print(f"\n{' x '.join(map(str, shape))} uint16 ({nbytes / harness.MIB:,.0f} MiB), {LEVELS} levels; "
          f"medians of {repeat}; peak anonymous memory above an idle child's")
    _, baseline = child(python(IMPORTS))
    jobs = {
        "plexo convert (a plain copy)": lambda: plexo_command("convert", "--quiet", "--overwrite", source,
                                                              folder / "copy.orvek"),
        f"plexo pyramid --levels {LEVELS}": lambda: plexo_command("pyramid", "--quiet", "--overwrite", "--levels",
                                                                  LEVELS, source, folder / "pyramid.orvek"),
    }
    if peers:
        jobs["ngff-zarr DASK_BIN_SHRINK + to_ngff_zarr"] = lambda: python(NGFF, source, folder / "ngff.ome.zarr",
                                                                          LEVELS)
    results = {}
    for _ in range(repeat):
        for name, arguments in jobs.items():
            os.sync()
            results.setdefault(name, []).append(child(arguments()))
    rows = harness.Table("  {:<44}{:>10}{:>12}  {}", "job", "seconds", "peak MiB", "relative")
    copy = sorted(s for s, _ in results["plexo convert (a plain copy)"])[repeat // 2]
    for name, runs in results.items():
        seconds = sorted(s for s, _ in runs)[repeat // 2]
        peak = max(0, max(p for _, p in runs) - baseline)
        relative = f"{seconds / copy:.2f}x the copy"
        rows.row(name, f"{seconds:.2f}", f"{peak:,}", relative)
        results[name] = (seconds, peak)
    print(rows)
    ours = results[f"plexo pyramid --levels {LEVELS}"]
    if peers:
        theirs = results["ngff-zarr DASK_BIN_SHRINK + to_ngff_zarr"]
        print(f"  plexo pyramid against ngff-zarr: {theirs[0] / ours[0]:.2f}x faster (target >= 2x)")
    print(f"  plexo pyramid against the copy: {ours[0] / copy:.2f}x its time (target <= 1.5x)")
    return ours


def main():
    parser = harness.arguments(__doc__, quick="256 MiB, one run each")
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--huge", action="store_true", help="also a 30 x 15,000 x 15,000 volume (13.5 GB)")
    harness.add_data_folder(parser)
    args = parser.parse_args()
    repeat = args.repeat or (1 if args.quick else 3)
    shape = (128, 1024, 1024) if args.quick else (1024, 1024, 1024)
    started = time.perf_counter()
    with harness.data_folder("pyramid-bench-", args.tmp, args.keep) as folder:
        _, peak = table(folder, shape, repeat)
        print(f"  peak of plexo pyramid: {peak} MiB (target <= 512 MiB for 2 GiB)")
        for name in ("copy.orvek", "pyramid.orvek"):
            for path in folder.glob(name.replace(".orvek", "*")):
                path.unlink()
    if args.huge:
        with harness.data_folder("pyramid-huge-", args.tmp, args.keep) as folder:
            _, peak = table(folder, (30, 15000, 15000), 1, peers=False)
            print(f"  peak of plexo pyramid: {peak} MiB (target <= 1024 MiB)")
            seconds, _ = child(python(NAPARI_LAYER, folder / "pyramid.orvek"))
            print(f"  napari's layer of it (lazy levels, contrast limits), in a new process: {seconds:.2f} s")
    harness.total_time(started)


if __name__ == "__main__":
    sys.exit(main())
