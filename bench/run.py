#!/usr/bin/env python3
"""Times ORVEK (through C++ and through Python) against the formats a user would pick instead.

One run generates its data in a temporary folder and times, on that same data:

  1. writing a 3-D uint16 image from memory (1 GiB in full mode);
  2. reading it whole into a new array;
  3. 100 random 64^3 sub-volume reads, into new arrays and into one reused array;
  4. two threads reading regions of one view, against one thread;
  5. copying a 4 GiB ORVEK image to a new ORVEK file through the framework, with its peak
     resident memory above the process's baseline.

Peers: raw numpy files (tofile, fromfile, memmap), HDF5 through h5py (contiguous and chunked
datasets), tifffile and zarr. Every workload runs once untimed (warm-up: the page cache holds
the file, which is never dropped) and then --repeat times; the table shows medians and each
row's speed relative to the best peer of its workload (above 1.00 is faster than the best peer).

The C++ rows come from bench/orvek_bench (built with -DPLEXO_BUILD_BENCH=ON); the Python rows
use the vexa and plexo modules, from the build tree when it has them, else the installed ones.
Rows whose tools are missing are skipped with a note.

  python3 bench/run.py            full mode (about 1 GiB headline data, 4 GiB copy; needs ~10 GiB of disk)
  python3 bench/run.py --quick    small data, for development
"""

import datetime
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np

import harness
from harness import GIB

ROOT = Path(__file__).resolve().parent.parent


# ------------------------------------------------------------------------------------------
# Settings


class Settings:
    def __init__(self, args):
        self.quick = args.quick
        if args.quick:
            self.shape = (128, 512, 512)         # numpy order (Z, Y, X): 64 MiB
            self.copy_shape = (512, 512, 512)    # 256 MiB
        else:
            self.shape = (512, 1024, 1024)       # 1 GiB
            self.copy_shape = (2048, 1024, 1024)  # 4 GiB
        self.repeat = harness.repeat_of(args, 5, 3)
        self.copy_repeat = min(self.repeat, 3)
        self.edge = 64
        self.regions = 100
        self.thread_regions = 200
        self.chunks = (64, 64, 64)
        self.rss_limit_mib = 64
        self.build_dir = Path(args.build_dir).resolve()
        self.keep = args.keep
        self.tmp = args.tmp
        self.only = set(args.only.split(",")) if args.only else None


# ------------------------------------------------------------------------------------------
# Helpers


def checksum(array):
    """Sum of the array's bytes read as little-endian 64-bit words (tail zero-padded), mod 2^64."""
    data = np.ascontiguousarray(array).reshape(-1).view(np.uint8)
    whole = data.size // 8 * 8
    total = int(data[:whole].view("<u8").sum(dtype=np.uint64))
    if whole < data.size:
        tail = np.zeros(8, np.uint8)
        tail[: data.size - whole] = data[whole:]
        total += int(tail.view("<u8")[0])
    return total % (1 << 64)


def settle():
    """Hands dirty pages to the disk so that background write-back does not land in a timing."""
    os.sync()


def remove(*paths):
    for path in paths:
        path = Path(path)
        if path.is_dir():
            shutil.rmtree(path, ignore_errors=True)
        elif path.exists():
            path.unlink()


def orvek_files(path):
    path = Path(path)
    return path, path.with_suffix(".bin")


def load_average():
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


class Row:
    """One timed way of doing a workload."""

    def __init__(self, name, kind, times=None, note="", extra=None):
        self.name = name
        self.kind = kind  # "orvek", "peer" or "reference"
        self.times = times or []
        self.note = note
        self.extra = extra or {}
        self.function = None

    @property
    def median(self):
        return statistics.median(self.times) if self.times else None


class Workload:
    def __init__(self, key, title, nbytes, target_peers, goal):
        self.key = key
        self.title = title
        self.nbytes = nbytes          # bytes moved by one timed repetition (for GB/s)
        self.target_peers = target_peers
        self.goal = goal
        self.rows = []
        self.notes = []
        self.pending = []  # (name, kind, function(repeat, warm) -> times) not run yet

    def add(self, row):
        self.rows.append(row)
        return row

    def best_peer(self, names=None):
        peers = [r for r in self.rows if r.kind == "peer" and r.median and (names is None or r.name in names)]
        return min(peers, key=lambda r: r.median) if peers else None


def time_python(function, repeat, warm, before=None, check=None):
    """With `warm`, runs `function` once untimed (its result goes to `check`); then `repeat` timed times."""
    if warm:
        if before:
            before()
        result = function()
        if check:
            check(result)
        del result

    def prepare():
        if before:
            before()
        gc.collect()
    return harness.in_turns([function], repeat, warm_up=False, before=prepare, hold_results=True)[0]


# ------------------------------------------------------------------------------------------
# The tools: C++ driver, Python modules, peers


class Tools:
    def __init__(self, settings):
        self.settings = settings
        self.notes = []
        plugins = settings.build_dir / "lib" / "plexo" / "plugins"
        self.env = dict(os.environ)
        if plugins.is_dir():
            self.env["PLEXO_PLUGIN_PATH"] = str(plugins)
            os.environ["PLEXO_PLUGIN_PATH"] = str(plugins)
        self.driver = settings.build_dir / "bench" / "orvek_bench"
        if not self.driver.is_file():
            self.notes.append(f"C++ rows skipped: {self.driver} is missing "
                              "(configure with -DPLEXO_BUILD_BENCH=ON and build the target orvek_bench)")
            self.driver = None
        self.vexa = self.plexo = None
        self.python_source = None
        self.python_path = []
        stage = settings.build_dir / "python" / "stage"
        if (stage / "vexa").is_dir():
            self.python_path = [str(stage)]
            sys.path.insert(0, str(stage))
        try:
            import vexa
            import plexo
            for module, names in ((vexa, ("image_from_numpy", "image_to_numpy")),
                                  (plexo, ("write_view", "read_image"))):
                missing = [n for n in names if not hasattr(module, n)]
                if missing:
                    raise ImportError(f"{module.__name__} lacks {', '.join(missing)}")
            self.vexa, self.plexo = vexa, plexo
            self.python_source = str(Path(vexa.__file__).parent.parent)
        except Exception as error:  # the modules may be unfinished: skip their rows
            self.notes.append(f"ORVEK Python rows skipped: the vexa/plexo modules are not usable ({error})")
        self.h5py = self._optional("h5py")
        self.tifffile = self._optional("tifffile")
        self.zarr = self._optional("zarr")

    def _optional(self, name):
        try:
            return __import__(name)
        except ImportError as error:
            self.notes.append(f"{name} rows skipped: {error} (pip install -r requirements.txt)")
            return None

    def run_driver(self, *arguments, timeout=3600):
        command = [str(self.driver)] + [str(a) for a in arguments]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def versions(self):
        out = [f"numpy {np.__version__}"]
        for module in (self.h5py, self.tifffile, self.zarr):
            if module is not None:
                version = getattr(module, "__version__", None) or module.version.version
                out.append(f"{module.__name__} {version}")
        if self.h5py is not None:
            out.append(f"HDF5 {self.h5py.version.hdf5_version}")
        return ", ".join(out)


# ------------------------------------------------------------------------------------------
# The benchmark


class Bench:
    def __init__(self, settings, tools, folder):
        self.s = settings
        self.t = tools
        self.folder = Path(folder)
        self.workloads = []
        self.data = None
        self.expected = None
        self.files = {}

    def path(self, name):
        return self.folder / name

    def wanted(self, key):
        return self.s.only is None or key in self.s.only

    def guarded(self, workload, name, kind, function):
        """Adds a row that run_rows measures: function(repeat, warm) gives `repeat` times, after an
        untimed warm-up and check when `warm`."""
        workload.pending.append((name, kind, function))

    def run_rows(self, workload):
        """Warms every pending row up, then takes one sample of each row in turn, `repeat` times,
        so that a change in the machine's load falls on all rows alike. A failure becomes a note."""
        rows = []
        for name, kind, function in workload.pending:
            try:
                function(0, True)
            except Exception as error:
                workload.notes.append(f"{name}: failed: {error}")
                continue
            row = Row(name, kind)
            row.function = function
            rows.append(row)
        for round_ in range(self.s.repeat):
            start = round_ % len(rows) if rows else 0
            for row in rows[start:] + rows[:start]:
                if row.function is None:
                    continue
                try:
                    row.times += list(row.function(1, False))
                except Exception as error:
                    workload.notes.append(f"{row.name}: failed: {error}")
                    row.function, row.times = None, []
        for row in rows:
            if row.times:
                workload.add(row)
        workload.pending = []

    def measure_now(self, workload, name, kind, function):
        """Adds the row that function() measures by itself (all its repetitions at once)."""
        try:
            row = function()
        except Exception as error:
            workload.notes.append(f"{name}: failed: {error}")
            return None
        row.name, row.kind = name, kind
        workload.add(row)
        return row

    # -- data ---------------------------------------------------------------------------

    def generate(self):
        shape = self.s.shape
        rng = np.random.default_rng(7)
        start = time.perf_counter()
        # Smooth structure plus noise: like an image, and not sparse (no zero pages anywhere).
        z = np.arange(shape[0], dtype=np.uint16)[:, None, None]
        y = np.arange(shape[1], dtype=np.uint16)[None, :, None]
        data = np.empty(shape, np.uint16)
        for i in range(shape[0]):
            data[i] = (y * 3 + np.arange(shape[2], dtype=np.uint16)[None, None, :] + z[i] * 5)[0]
            data[i] += rng.integers(0, 64, size=shape[1:], dtype=np.uint16)
        self.data = data
        self.expected = checksum(data)
        raw = self.path("data.raw")
        data.tofile(raw)
        self.files["raw"] = raw
        rng = np.random.default_rng(11)
        limits = np.array(shape) - self.s.edge + 1
        self.origins = [tuple(int(v) for v in rng.integers(0, limits)) for _ in range(self.s.regions)]
        self.thread_origins = [tuple(int(v) for v in rng.integers(0, limits)) for _ in range(self.s.thread_regions)]
        # The driver takes origins in the framework's axis order (X, Y, Z).
        for name, origins in (("regions.txt", self.origins), ("thread_regions.txt", self.thread_origins)):
            self.path(name).write_text("".join(f"{x} {y} {z}\n" for z, y, x in origins))
        print(f"generated {data.nbytes / GIB:.2f} GiB {shape} uint16 in {time.perf_counter() - start:.1f} s",
              flush=True)

    # -- 1: writing -------------------------------------------------------------------------

    def bench_write(self):
        data = self.data
        w = Workload("write", f"1. Write a {data.nbytes / GIB:.2f} GiB 3-D uint16 image from memory "
                     "(ORVEK: over the image of the round before)",
                     data.nbytes, ["numpy tofile", "tifffile imwrite", "h5py contiguous"],
                     "ORVEK at least as fast as the fastest of numpy tofile, tifffile, h5py contiguous")
        self.workloads.append(w)
        t = self.t

        def python_row(path, write):
            def before():
                remove(path)
                settle()
            return lambda n, warm: time_python(lambda: write(path), n, warm, before=before)

        if t.plexo:
            path = self.path("image_py.orvek")

            def write_orvek(p):
                t.plexo.write_view(t.vexa.image_from_numpy(data), str(p))

            # ORVEK rows overwrite the image of the round before (the peers write new files): a
            # rewrite replaces the old files, and freeing them must stay off the caller's path.
            remove(*orvek_files(path))
            self.guarded(w, "ORVEK Python (plexo.write_view)", "orvek",
                         lambda n, warm: time_python(lambda: write_orvek(path), n, warm, before=settle))
            self.files["orvek"] = path
        if t.driver:
            path = self.path("image_cpp.orvek")
            settle()

            def run(n, warm):
                settle()
                result = t.run_driver("write", self.files["raw"], path, *reversed(data.shape), n + warm)
                return result["times"][warm:]
            self.guarded(w, "ORVEK C++ (plexo::writeView)", "orvek", run)

        self.guarded(w, "numpy tofile", "peer", python_row(self.path("tofile.raw"), data.tofile))
        if t.tifffile:
            self.guarded(w, "tifffile imwrite", "peer",
                         python_row(self.path("image.tif"), lambda p: t.tifffile.imwrite(p, data)))
            self.files["tif"] = self.path("image.tif")
        if t.h5py:
            def h5(chunks):
                def write(p):
                    with t.h5py.File(p, "w") as f:
                        f.create_dataset("data", data=data, chunks=chunks)
                return write
            self.guarded(w, "h5py contiguous", "peer", python_row(self.path("contiguous.h5"), h5(None)))
            self.guarded(w, f"h5py chunked {self.s.chunks}", "peer",
                         python_row(self.path("chunked.h5"), h5(self.s.chunks)))
            self.files["h5c"] = self.path("contiguous.h5")
            self.files["h5k"] = self.path("chunked.h5")
        if t.zarr:
            def write_zarr(p):
                z = t.zarr.create_array(store=str(p), shape=data.shape, dtype=data.dtype, chunks=self.s.chunks,
                                        compressors=None, overwrite=True)
                z[...] = data
            self.guarded(w, f"zarr chunked {self.s.chunks}, uncompressed", "peer",
                         python_row(self.path("image.zarr"), write_zarr))
            self.files["zarr"] = self.path("image.zarr")
        self.run_rows(w)
        if not self.files.get("orvek", Path("/nonexistent")).exists():
            self.files.pop("orvek", None)
        if t.driver and "orvek" not in self.files and self.path("image_cpp.orvek").exists():
            self.files["orvek"] = self.path("image_cpp.orvek")
        remove(self.path("tofile.raw"))
        settle()

    # -- 2: reading whole ---------------------------------------------------------------------

    def check_whole(self, array):
        if array.shape != self.data.shape or checksum(array) != self.expected:
            raise RuntimeError("read back other pixels than were written")

    def bench_read(self):
        data = self.data
        w = Workload("read", f"2. Read the {data.nbytes / GIB:.2f} GiB image whole into a new array", data.nbytes,
                     ["numpy fromfile", "numpy memmap + copy", "tifffile imread", "h5py contiguous"],
                     "ORVEK at least as fast as the fastest of numpy fromfile, memmap + copy, tifffile, h5py")
        self.workloads.append(w)
        t, f = self.t, self.files
        raw = f["raw"]

        def python_row(read):
            return lambda n, warm: time_python(read, n, warm, check=self.check_whole)

        if t.plexo and "orvek" in f:
            path = str(f["orvek"])
            self.guarded(w, "ORVEK Python (read_image + image_to_numpy)", "orvek",
                         python_row(lambda: t.vexa.image_to_numpy(t.plexo.read_image(path))))
        if t.driver and "orvek" in f:
            def run(n, warm):
                result = t.run_driver("read", f["orvek"], n + warm)
                if result["checksum"] != self.expected:
                    raise RuntimeError("the C++ driver read other pixels than were written")
                return result["times"][warm:]
            self.guarded(w, "ORVEK C++ (readImage + readRegion)", "orvek", run)
        self.guarded(w, "numpy fromfile", "peer",
                     python_row(lambda: np.fromfile(raw, dtype=np.uint16).reshape(data.shape)))
        self.guarded(w, "numpy memmap + copy", "peer",
                     python_row(lambda: np.array(np.memmap(raw, np.uint16, "r", shape=data.shape))))
        if t.tifffile and f["tif"].exists():
            self.guarded(w, "tifffile imread", "peer", python_row(lambda: t.tifffile.imread(f["tif"])))
        if t.h5py:
            def h5(p):
                def read():
                    with t.h5py.File(p, "r") as h:
                        return h["data"][()]
                return read
            self.guarded(w, "h5py contiguous", "peer", python_row(h5(f["h5c"])))
            self.guarded(w, f"h5py chunked {self.s.chunks}", "peer", python_row(h5(f["h5k"])))
        if t.zarr:
            self.guarded(w, f"zarr chunked {self.s.chunks}", "peer",
                         python_row(lambda: t.zarr.open_array(str(f["zarr"]), mode="r")[...]))
        self.run_rows(w)

    # -- 3: random sub-volumes ---------------------------------------------------------------

    def region_sums(self, origins):
        e = self.s.edge
        return sum(checksum(self.data[z:z + e, y:y + e, x:x + e]) for z, y, x in origins) % (1 << 64)

    def bench_regions(self):
        e, origins = self.s.edge, self.origins
        nbytes = len(origins) * e ** 3 * 2
        expected = self.region_sums(origins)
        t, f = self.t, self.files
        raw, shape = f["raw"], self.data.shape

        def check(result):
            if result != expected:
                raise RuntimeError("read other pixels than were written")

        def sweep(open_source, read_new=None, read_into=None):
            """Opens the source, then reads every region; the first run also sums what it read."""
            def run(summing):
                source = open_source()
                total = 0
                if read_into is None:
                    for z, y, x in origins:
                        out = read_new(source, z, y, x)
                        if summing:
                            total += checksum(out)
                else:
                    out = np.empty((e, e, e), np.uint16)
                    for z, y, x in origins:
                        read_into(source, z, y, x, out)
                        if summing:
                            total += checksum(out)
                return total % (1 << 64)
            def row(n, warm):
                if warm:
                    check(run(True))
                return time_python(lambda: run(False), n, False)
            return row

        def memmap():
            return np.memmap(raw, np.uint16, "r", shape=shape)

        class H5:
            def __init__(self, path):
                self.file = t.h5py.File(path, "r")
                self.data = self.file["data"]

        for mode in ("new", "reuse"):
            if mode == "new":
                w = Workload("regions_new", f"3a. {len(origins)} random {e}^3 sub-volume reads into new arrays",
                             nbytes, ["numpy memmap slice + copy", "h5py contiguous"],
                             "ORVEK at least as fast as numpy memmap slicing + copy and as h5py contiguous")
            else:
                w = Workload("regions_reuse", f"3b. {len(origins)} random {e}^3 sub-volume reads into one reused "
                             "array", nbytes, ["numpy memmap copyto"],
                             "ORVEK at least as fast as numpy memmap copying into a reused array")
            self.workloads.append(w)
            new = mode == "new"
            if t.plexo and "orvek" in f:
                path = str(f["orvek"])
                size = (e, e, e)
                if new:
                    row = sweep(lambda: t.plexo.read_image(path),
                                read_new=lambda v, z, y, x: t.vexa.image_to_numpy(v, (x, y, z), size))
                else:
                    row = sweep(lambda: t.plexo.read_image(path),
                                read_into=lambda v, z, y, x, out: t.vexa.image_to_numpy(v, (x, y, z), size, out=out))
                self.guarded(w, "ORVEK Python (image_to_numpy" + (")" if new else ", out=)"), "orvek", row)
            if t.driver and "orvek" in f:
                def run(n, warm, mode=mode):
                    result = t.run_driver("regions", f["orvek"], self.path("regions.txt"), e, mode, n + warm)
                    check(result["checksum"])
                    return result["times"][warm:]
                self.guarded(w, "ORVEK C++ (readRegion" + (", new buffers)" if new else ", one buffer)"), "orvek",
                             run)
            if new:
                self.guarded(w, "numpy memmap slice + copy", "peer",
                             sweep(memmap, read_new=lambda m, z, y, x: np.array(m[z:z + e, y:y + e, x:x + e])))
            else:
                self.guarded(w, "numpy memmap copyto", "peer",
                             sweep(memmap, read_into=lambda m, z, y, x, out: np.copyto(
                                 out, m[z:z + e, y:y + e, x:x + e])))
            if t.tifffile and f["tif"].exists() and new:
                self.guarded(w, "tifffile memmap slice + copy", "peer",
                             sweep(lambda: t.tifffile.memmap(f["tif"], mode="r"),
                                   read_new=lambda m, z, y, x: np.array(m[z:z + e, y:y + e, x:x + e])))
            if t.h5py:
                for key, label in (("h5c", "h5py contiguous"), ("h5k", f"h5py chunked {self.s.chunks}")):
                    if new:
                        row = sweep(lambda key=key: H5(f[key]),
                                    read_new=lambda h, z, y, x: h.data[z:z + e, y:y + e, x:x + e])
                    else:
                        row = sweep(lambda key=key: H5(f[key]),
                                    read_into=lambda h, z, y, x, out: h.data.read_direct(
                                        out, source_sel=np.s_[z:z + e, y:y + e, x:x + e]))
                        label += " read_direct"
                    self.guarded(w, label, "peer", row)
            if t.zarr and new:
                self.guarded(w, f"zarr chunked {self.s.chunks}", "peer",
                             sweep(lambda: t.zarr.open_array(str(f["zarr"]), mode="r"),
                                   read_new=lambda zz, z, y, x: zz[z:z + e, y:y + e, x:x + e]))
            if not new:
                w.notes.append("zarr has no read into a caller's numpy array; it has only the new-array row")
            self.run_rows(w)

    # -- 4: threads ------------------------------------------------------------------------

    def bench_threads(self):
        e, origins = self.s.edge, self.thread_origins
        nbytes = len(origins) * e ** 3 * 2
        t, f = self.t, self.files
        w = Workload("threads", f"4. {len(origins)} random {e}^3 reads from one view, shared out among threads",
                     nbytes, [], "two threads at least 1.7 x the throughput of one thread")
        self.workloads.append(w)

        def threaded(read_into, source, count):
            def work(part):
                out = np.empty((e, e, e), np.uint16)
                for z, y, x in part:
                    read_into(source, z, y, x, out)

            def run():
                workers = [threading.Thread(target=work, args=(origins[i::count],)) for i in range(count)]
                for worker in workers:
                    worker.start()
                for worker in workers:
                    worker.join()
            return lambda n, warm: time_python(run, n, warm)

        pairs = []

        def pair(label, kind, make_row):
            pairs.append((f"{label}, 1 thread", f"{label}, 2 threads"))
            self.guarded(w, pairs[-1][0], kind, make_row(1))
            self.guarded(w, pairs[-1][1], kind, make_row(2))

        if t.driver and "orvek" in f:
            def cpp(count):
                def run(n, warm):
                    result = t.run_driver("threads", f["orvek"], self.path("thread_regions.txt"), e, count, n + warm)
                    return result["times"][warm:]
                return run
            pair("ORVEK C++", "orvek", cpp)
        if t.plexo and "orvek" in f:
            view = t.plexo.read_image(str(f["orvek"]))
            size = (e, e, e)
            pair("ORVEK Python", "orvek",
                 lambda n: threaded(lambda v, z, y, x, out: t.vexa.image_to_numpy(v, (x, y, z), size, out=out),
                                    view, n))
        mm = np.memmap(f["raw"], np.uint16, "r", shape=self.data.shape)
        pair("numpy memmap copyto", "reference",
             lambda n: threaded(lambda m, z, y, x, out: np.copyto(out, m[z:z + e, y:y + e, x:x + e]), mm, n))
        if t.h5py:
            h = t.h5py.File(f["h5c"], "r")
            pair("h5py contiguous read_direct", "reference",
                 lambda n: threaded(lambda d, z, y, x, out: d.read_direct(out, source_sel=np.s_[z:z + e, y:y + e,
                                                                                                 x:x + e]),
                                    h["data"], n))
        self.run_rows(w)
        rows = {r.name: r for r in w.rows}
        for one, two in pairs:
            if one in rows and two in rows:
                rows[two].extra["speedup"] = rows[one].median / rows[two].median
        w.notes.append(f"the machine has {os.cpu_count()} logical CPUs; load average at this point: "
                       f"{load_average()} (other work on the machine takes from the second thread)")

    # -- 5: copying a large ORVEK image -----------------------------------------------------

    def make_copy_source(self):
        """An ORVEK image of copy_shape: the generated data repeated, header and data file written directly."""
        shape = self.s.copy_shape
        header = self.path("big.orvek")
        data_file = header.with_suffix(".bin")
        flat = self.data.reshape(-1)
        total = int(np.prod(shape))
        with open(data_file, "wb") as out:
            written = 0
            while written < total:
                part = flat[: min(flat.size, total - written)]
                part.tofile(out)
                written += part.size
        document = {"data": data_file.name, "dtype": 0x10110, "dtype_description": "UINT16",
                    "shape": list(reversed(shape)), "view_type": "ImageView"}
        header.write_text(json.dumps(document, indent=4))
        settle()
        return header

    def bench_copy(self):
        shape = self.s.copy_shape
        nbytes = int(np.prod(shape)) * 2
        t = self.t
        w = Workload("copy", f"5. Copy a {nbytes / GIB:.2f} GiB ORVEK image to a new ORVEK file through the framework",
                     nbytes, [], f"peak resident memory at most {self.s.rss_limit_mib} MiB above the baseline")
        self.workloads.append(w)
        if not (t.driver or t.plexo):
            w.notes.append("skipped: neither the C++ driver nor the Python modules are available")
            return
        source = self.make_copy_source()
        target = self.path("copy.orvek")
        repeat = self.s.copy_repeat

        def measured(run):
            times, peaks = [], []
            for i in range(repeat + 1):
                remove(*orvek_files(target))
                settle()
                result = run()
                if i:
                    times.append(result["times"][0])
                    peaks.append((result["peak_kib"] - result["baseline_kib"]) / 1024)
            with open(target.with_suffix(".bin"), "rb") as copied:
                copied.seek(nbytes - 4096)
                tail = copied.read()
            with open(source.with_suffix(".bin"), "rb") as original:
                original.seek(nbytes - 4096)
                if original.read() != tail or target.with_suffix(".bin").stat().st_size != nbytes:
                    raise RuntimeError("the copy differs from its source")
            remove(*orvek_files(target))
            return Row("", "", times, extra={"rss_mib": max(peaks)})

        if t.plexo:
            script = textwrap.dedent(f"""
                import json, sys, time
                sys.path[:0] = {t.python_path!r}
                import numpy, vexa, plexo
                def kib(field):
                    for line in open("/proc/self/status"):
                        if line.startswith(field + ":"):
                            return int(line.split()[1])
                baseline = kib("VmRSS")
                with open("/proc/self/clear_refs", "w") as f:
                    f.write("5")
                start = time.perf_counter()
                plexo.write_view(plexo.read_image({str(source)!r}), {str(target)!r})
                elapsed = time.perf_counter() - start
                print(json.dumps({{"times": [elapsed], "baseline_kib": baseline, "peak_kib": kib("VmHWM")}}))
            """)

            def python_copy():
                done = subprocess.run([sys.executable, "-c", script], env=t.env, capture_output=True, text=True,
                                      timeout=3600)
                if done.returncode != 0:
                    raise RuntimeError(done.stderr.strip())
                return json.loads(done.stdout.strip().splitlines()[-1])
            self.measure_now(w, "ORVEK Python (write_view(read_image))", "orvek", lambda: measured(python_copy))
        if t.driver:
            self.measure_now(w, "ORVEK C++ (writeView(readImage))", "orvek",
                         lambda: measured(lambda: t.run_driver("copy", source, target)))

        def file_copy():
            copied = target.with_suffix(".bin")

            def fresh():
                remove(copied)
                settle()
            # The first run is the warm-up, on a fresh target as the timed ones.
            times = harness.in_turns([lambda: shutil.copyfile(source.with_suffix(".bin"), copied)], repeat + 1,
                                     warm_up=False, before=fresh)[0][1:]
            remove(copied)
            return Row("", "", times)
        self.measure_now(w, "shutil.copyfile of the data file (the kernel's copy)", "reference", file_copy)
        w.notes.append("peak RSS = VmHWM after resetting it (/proc/self/clear_refs) minus VmRSS just before the copy, "
                       "in a fresh process (Python: after importing numpy, vexa and plexo)")
        remove(*orvek_files(source))

    # -- report ----------------------------------------------------------------------------

    def verdicts(self):
        lines = []
        for w in self.workloads:
            orvek = [r for r in w.rows if r.kind == "orvek" and r.median]
            if not orvek:
                lines.append(f"{w.title.split('.')[0]}. {w.goal}: no ORVEK row measured")
                continue
            parts, goal = [], harness.Targets()
            if w.key == "threads":
                for r in orvek:
                    if "speedup" in r.extra:
                        goal.check(r.extra["speedup"] >= 1.7)
                        parts.append(f"{r.name.split(',')[0]} {r.extra['speedup']:.2f}x")
            elif w.key == "copy":
                for r in orvek:
                    goal.check(r.extra["rss_mib"] <= self.s.rss_limit_mib)
                    parts.append(f"{r.name.split(' (')[0]} +{r.extra['rss_mib']:.1f} MiB")
            else:
                best = w.best_peer(w.target_peers)
                if not best:
                    lines.append(f"{w.title.split('.')[0]}. {w.goal}: no peer measured")
                    continue
                for r in orvek:
                    ratio = best.median / r.median
                    goal.check(ratio >= 1.0)
                    parts.append(f"{r.name.split(' (')[0]} {ratio:.2f}x")
                parts.append(f"best target peer: {best.name}")
            lines.append(f"{w.title.split('.')[0]}. {w.goal}: {'MET' if goal.met else 'NOT MET'} ({'; '.join(parts)})")
        return lines

    def table(self):
        out = []
        for w in self.workloads:
            out.append("")
            out.append(w.title)
            best = w.best_peer()
            table = harness.Table("  {:<58} {:>10} {:>7}  {:>12}", "row", "median", "GB/s", "vs best peer")
            for r in w.rows:
                if not r.median:
                    continue
                gbs = w.nbytes / r.median / 1e9
                if w.key == "threads":
                    ratio = f"{r.extra['speedup']:.2f}x 1 thr" if "speedup" in r.extra else ""
                elif w.key == "copy":
                    ratio = f"+{r.extra['rss_mib']:.1f} MiB RSS" if "rss_mib" in r.extra else ""
                elif best:
                    ratio = f"{best.median / r.median:.2f}"
                else:
                    ratio = ""
                if w.key in ("regions_new", "regions_reuse", "threads"):
                    time_text = f"{r.median * 1e3:8.1f} ms"
                else:
                    time_text = f"{r.median:8.3f} s "
                table.row(r.name, time_text, f"{gbs:.2f}", ratio)
            out += table.lines
            for note in w.notes:
                out.append(f"  note: {note}")
        return "\n".join(out)


def machine_text(tools, settings):
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
    try:
        thp = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().strip()
    except OSError:
        thp = "?"
    return (f"{datetime.date.today().isoformat()}, {cpu}, {os.cpu_count()} logical CPUs, {memory:.0f} GiB RAM, "
            f"Linux {platform.release()}, transparent huge pages {thp}\n"
            f"Python {platform.python_version()}, {tools.versions()}\n"
            f"mode: {'quick' if settings.quick else 'full'}, {settings.repeat} timed repetitions per row, taken in turns "
            f"(medians) after one untimed warm-up; warm page cache (files read right after being written, "
            f"the cache is never dropped); writes are timed until the data is in the page cache (no fsync)")


def main():
    parser = harness.arguments(__doc__, quick="small data, for development")
    harness.add_repeat(parser, 5, 3)
    parser.add_argument("--build-dir", default=str(ROOT / "build"), help="the CMake build tree (default build/)")
    harness.add_data_folder(parser)
    parser.add_argument("--only", default=None,
                        help="comma-separated subset of: write, read, regions, threads, copy")
    parser.add_argument("--json", default=None, help="also save the medians and times to this file")
    args = parser.parse_args()
    settings = Settings(args)
    tools = Tools(settings)

    with harness.data_folder("orvek-bench-", settings.tmp, settings.keep) as folder:
        need = (np.prod(settings.shape) * 2 * 8 + np.prod(settings.copy_shape) * 2 * 2) / GIB
        free = harness.free_gib(folder)
        print(f"data folder {folder} ({free:.0f} GiB free, about {need:.0f} GiB needed)", flush=True)
        if harness.short_of_space(free, need):
            return 1
        print("machine: " + machine_text(tools, settings))
        if tools.python_source:
            print(f"vexa/plexo modules from {tools.python_source}")
        for note in tools.notes:
            print("note: " + note)
        bench = Bench(settings, tools, folder)
        started = time.perf_counter()
        bench.generate()
        steps = [("write", bench.bench_write), ("read", bench.bench_read), ("regions", bench.bench_regions),
                 ("threads", bench.bench_threads)]
        for key, step in steps:
            # Every later workload reads the files that the write workload made.
            if bench.wanted(key) or (key == "write" and (settings.only is None or settings.only - {"copy"})):
                print(f"running: {key}", flush=True)
                step()
        # The large copy needs the page cache for its own files only.
        for name in list(bench.files):
            if name != "raw":
                remove(*(orvek_files(bench.files[name]) if name == "orvek" else [bench.files[name]]))
        remove(bench.path("image_cpp.orvek"), bench.path("image_cpp.bin"))
        if bench.wanted("copy"):
            print("running: copy", flush=True)
            bench.bench_copy()
    if settings.only is not None:
        bench.workloads = [w for w in bench.workloads if w.key.split("_")[0] in settings.only]
    print(bench.table())
    print("\nSpeed ratios: best peer's median time / row's median time (above 1.00: faster than the best peer).")
    print("\nTargets:")
    for line in bench.verdicts():
        print("  " + line)
    harness.total_time(started)
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"machine": machine_text(tools, settings),
             "workloads": [{"title": w.title, "rows": [{"name": r.name, "kind": r.kind, "times": r.times,
                                                        "median": r.median, **r.extra} for r in w.rows],
                            "notes": w.notes} for w in bench.workloads]}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
