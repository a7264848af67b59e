#!/usr/bin/env python3
"""Times ORVEK images as Dask arrays against one numpy process on the raw file.

One run makes a 3-D uint16 volume (2 GiB in full mode) and times:

  1. writing it: ndarray.tofile of the array in memory, the same with the array generated
     first in that one process, and plexo write_dask on a dask.distributed cluster of 2 worker
     processes (1 thread each) that generate their chunks and write them in parallel;
  2. its mean: np.fromfile then mean, np.memmap then mean (one process each), and the mean of
     plexo to_dask on the same cluster and on dask's threaded scheduler (2 threads);
  3. the mean with to_dask's default chunks against whole-plane chunks of 16, 64, 128 and
     256 MiB, on clusters of 1 and 8 workers (target: the default within 1.25x of the best).

Slabs along the first numpy axis are the chunks (each one contiguous run of the file), and
in full mode a row with 256^3 cubes shows the cost of chunks that cut rows (one positioned
write or read per 512-byte run). Each read runs once untimed first (warm-up: the page cache
holds the files, which is never dropped); writes go to the page cache, and every timed run
starts after os.sync(). Rows run --repeat times; the table shows medians and each row's speed
relative to the first row of its workload (above 1.00 is faster). The written files are
checked to be equal, the means to agree, and the workers' peak resident memory is shown for
each workload (the workers restart in between); a read of cubes maps the file, whose pages
then count as resident too.

  python3 bench/dask_bench.py            full mode (2 GiB volume; needs ~4.5 GiB of disk, ~5 GiB of memory)
  python3 bench/dask_bench.py --quick    64 MiB, for development
"""

import logging
import os
import statistics
import sys
import time

import numpy as np

import harness
from harness import GIB, MIB


def import_modules():
    """(plexo.dask, note)."""
    import plexo.dask as module
    return module, "plexo.dask (installed)"


# ------------------------------------------------------------------------------------------
# The volume: a pattern any process can make for any block, so that workers generate their
# chunks instead of receiving them.


def pattern(starts, shape):
    z, y, x = (np.arange(s, s + n, dtype=np.uint16) for s, n in zip(starts, shape))
    return z[:, None, None] * np.uint16(7) + y[None, :, None] * np.uint16(3) + x[None, None, :]


def pattern_block(block_info=None):
    info = block_info[None]
    return pattern([lo for lo, _ in info["array-location"]], info["chunk-shape"])


def peak_rss_kib():
    # VmHWM: the peak of this process image. (getrusage's maxrss would also count the process
    # the worker was forked from, before its exec.)
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# ------------------------------------------------------------------------------------------
# Timing


class Results:
    """The timed rows, printed one by one as they finish and as one table at the end."""

    def __init__(self):
        self.rows = []   # (group, label, times, bytes)

    def time(self, group, label, work, repeat, nbytes, warm_up=True):
        # Each run starts with no dirty pages left by the one before: a write would
        # otherwise be throttled by the write-back of the previous ones.
        times = harness.in_turns([work], repeat, warm_up=warm_up, before=os.sync)[0]
        self.rows.append((group, label, times, nbytes))
        print(f"  {group}: {label}: median {statistics.median(times):.3f} s", flush=True)
        return statistics.median(times)

    def text(self):
        table = harness.Table("{:<8} {:<58} {:>9} {:>8} {:>7} {:>6}",
                              "workload", "row", "median s", "min s", "GiB/s", "speed")
        baselines = {}
        for group, label, times, nbytes in self.rows:
            median = statistics.median(times)
            baseline = baselines.setdefault(group, median)
            table.row(group, label, f"{median:.3f}", f"{min(times):.3f}", f"{nbytes / GIB / median:.2f}",
                      f"{baseline / median:.2f}")
        return str(table)


# ------------------------------------------------------------------------------------------


def main():
    parser = harness.arguments(__doc__, quick="64 MiB volume, for development")
    harness.add_repeat(parser, 3, 2)
    harness.add_data_folder(parser)
    args = parser.parse_args()

    try:
        import dask
        import dask.array as da
        import distributed
    except ImportError as error:
        print(f"dask benchmark skipped: {error} (python3 -m pip install -r requirements.txt)")
        return 0
    import plexo
    import vexa
    plexo_dask, source_note = import_modules()

    shape = (128, 512, 512) if args.quick else (1024, 1024, 1024)
    slab = (16, 512, 512) if args.quick else (64, 1024, 1024)
    cube = None if args.quick else (256, 256, 256)
    repeat = harness.repeat_of(args, 3, 2)
    nbytes = int(np.prod(shape)) * 2

    with harness.data_folder("dask-bench-", args.tmp, args.keep, say_kept=True) as folder:
        free = harness.free_gib(folder)
        print(f"volume {shape} uint16, {nbytes / GIB:.2f} GiB; chunks {slab}"
              + (f" and {cube}" if cube else "") + f"; {repeat} timed runs per row")
        print(f"data folder {folder} ({free:.0f} GiB free); {source_note}; dask {dask.__version__}, "
              f"distributed {distributed.__version__}, numpy {np.__version__}, {os.cpu_count()} cores", flush=True)
        if harness.short_of_space(free, 2.2 * nbytes / GIB):
            return 1
        if not plexo.init():
            print("no plexo plug-in could be loaded (PLEXO_PLUGIN_PATH or the installed plug-in folder)",
                  file=sys.stderr)
            return 1

        raw = folder / "volume.raw"
        image = folder / "volume.orvek"
        results = Results()
        started = time.perf_counter()
        start = time.perf_counter()
        cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                           dashboard_address=None, silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        warm_up_workers(client, plexo_dask, folder)
        print(f"cluster of 2 worker processes up in {time.perf_counter() - start:.1f} s", flush=True)

        # Writes -------------------------------------------------------------------------
        print("running: write", flush=True)
        data = pattern((0, 0, 0), shape)
        results.time("write", "numpy ndarray.tofile, array in memory (1 process)", lambda: data.tofile(raw),
                     repeat, nbytes)
        results.time("write", "numpy generate + ndarray.tofile (1 process)",
                     lambda: pattern((0, 0, 0), shape).tofile(raw), repeat, nbytes)
        del data

        def generated(chunks):
            return da.map_blocks(pattern_block, chunks=da.core.normalize_chunks(chunks, shape), dtype=np.uint16)

        def write_dask(chunks):
            return lambda: plexo_dask.write_dask(generated(chunks), image)
        results.time("write", f"plexo write_dask, generated on 2 workers, {slab} chunks", write_dask(slab),
                     repeat, nbytes, warm_up=False)
        if cube:
            results.time("write", f"plexo write_dask, generated on 2 workers, {cube} chunks", write_dask(cube),
                         repeat, nbytes, warm_up=False)
        peaks = {"write": client.run(peak_rss_kib)}  # peaks since the workers started
        client.restart()
        warm_up_workers(client, plexo_dask, folder)
        identical = files_equal(raw, image.with_suffix(".bin"), nbytes)
        print(f"  write_dask's data file equals tofile's: {'yes' if identical else 'NO'}", flush=True)

        # Writes of an array in memory ------------------------------------------------------
        # A quarter of the volume's planes (1 GiB in full mode) held in memory, in chunks of a
        # quarter of those planes (128 MiB): write_view of the array against write_dask of the
        # same array as a dask array, on the default (threaded) scheduler and on the cluster.
        print("running: write from memory", flush=True)
        part = (shape[0] // 2,) + shape[1:]
        part_bytes = int(np.prod(part)) * 2
        in_memory = pattern((0, 0, 0), part)
        chunked = da.from_array(in_memory, chunks=(part[0] // 4, -1, -1))
        part_raw, part_image = folder / "part.raw", folder / "part.orvek"
        results.time("memory", "plexo write_view of the array", lambda: plexo.write_view(
            vexa.image_from_numpy(in_memory), str(part_image)), repeat, part_bytes)
        results.time("memory", "numpy ndarray.tofile", lambda: in_memory.tofile(part_raw), repeat, part_bytes)
        results.time("memory", f"plexo write_dask, threads, {(part[0] // 4,) + part[1:]} chunks",
                     lambda: plexo_dask.write_dask(chunked, part_image, scheduler="threads"), repeat, part_bytes)
        results.time("memory", "plexo write_dask, default scheduler with the 2-worker cluster active",
                     lambda: plexo_dask.write_dask(chunked, part_image), repeat, part_bytes)
        results.time("memory", "plexo write_dask, chunks sent to the 2 workers (scheduler=client)",
                     lambda: plexo_dask.write_dask(chunked, part_image, scheduler=client), repeat, part_bytes)
        del in_memory, chunked
        remove_files = [part_raw, part_image, part_image.with_suffix(".bin")]
        for path in remove_files:
            path.unlink(missing_ok=True)

        # Means --------------------------------------------------------------------------
        print("running: mean", flush=True)
        means = {}

        def record(key, compute):
            def work():
                means[key] = float(compute())
            return work
        results.time("mean", "numpy np.fromfile + mean (1 process)",
                     record("fromfile", lambda: np.fromfile(raw, np.uint16).mean(dtype=np.float64)), repeat, nbytes)
        results.time("mean", "numpy np.memmap + mean (1 process)",
                     record("memmap", lambda: np.memmap(raw, np.uint16, "r").mean(dtype=np.float64)), repeat, nbytes)
        results.time("mean", f"plexo to_dask mean, 2 workers, {slab} chunks",
                     record("cluster", lambda: plexo_dask.to_dask(image, chunks=slab).mean().compute()), repeat, nbytes)
        results.time("mean", f"plexo to_dask mean, threads (2), {slab} chunks",
                     record("threads", lambda: plexo_dask.to_dask(image, chunks=slab).mean()
                            .compute(scheduler="threads", num_workers=2)), repeat, nbytes)
        agree = all(abs(m - means["fromfile"]) <= 1e-9 * abs(means["fromfile"]) for m in means.values())
        print(f"  means agree: {'yes' if agree else 'NO ' + str(means)} ({means['fromfile']:.6f})", flush=True)

        peaks[f"mean, {slab} chunks"] = client.run(peak_rss_kib)
        if cube:
            results.time("mean", f"plexo to_dask mean, 2 workers, {cube} chunks",
                         record("cubes", lambda: plexo_dask.to_dask(image, chunks=cube).mean().compute()),
                         repeat, nbytes)
            peaks[f"mean, {cube} chunks (file mapped)"] = client.run(peak_rss_kib)
        client.close()
        cluster.close()
        default_chunk_rows(results, plexo_dask, image, shape, repeat, nbytes)

    print()
    print(results.text())
    print("\nSpeed: the median of the first row of the workload / the row's median (above 1.00: faster).")
    for group, values in peaks.items():
        print(f"Peak resident memory of the workers, {group}: "
              + ", ".join(f"{kib / 1024:.0f} MiB" for kib in sorted(values.values()))
              + f" (the volume: {nbytes / MIB:.0f} MiB)")
    harness.total_time(started)
    return 0 if identical and agree else 1


def default_chunk_rows(results, plexo_dask, image, shape, repeat, nbytes):
    """The mean with to_dask's default chunks against whole-plane chunks of 16 to 256 MiB, on 1
    and 8 workers (target: default within 1.25x of the best)."""
    import distributed
    plane = int(np.prod(shape[1:])) * 2
    for workers in (1, 8):
        print(f"running: default chunks, {workers} workers", flush=True)
        with distributed.LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster):
            group = f"chunk-{workers}w"
            times = {}
            for mib in (16, 64, 128, 256):
                planes = max(1, mib * MIB // plane)
                times[mib] = results.time(group, f"plexo to_dask mean, {planes} planes ({planes * plane / MIB:.0f} MiB)",
                                          lambda: plexo_dask.to_dask(image, chunks=(planes, -1, -1)).mean().compute(),
                                          repeat, nbytes)
            default = plexo_dask.to_dask(image).chunks[0][0]
            ours = results.time(group, f"plexo to_dask mean, default chunks ({default} planes)",
                                lambda: plexo_dask.to_dask(image).mean().compute(), repeat, nbytes)
            print(f"  default chunks: {ours / min(times.values()):.2f}x the best of 16-256 MiB "
                  "(target <= 1.25x)", flush=True)


def warm_up_workers(client, plexo_dask, folder):
    """Imports and opens once in each worker, so that the first timed run pays for neither."""
    import dask.array as da
    small = folder / "warm-up.orvek"
    plexo_dask.write_dask(da.zeros((4, 8, 8), dtype=np.uint16, chunks=1), small)
    plexo_dask.to_dask(small, chunks=1).sum().compute()


def files_equal(first, second, nbytes, step=64 * MIB):
    if first.stat().st_size != nbytes or second.stat().st_size != nbytes:
        return False
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            left, right = a.read(step), b.read(step)
            if left != right:
                return False
            if not left:
                return True


if __name__ == "__main__":
    sys.exit(main())
