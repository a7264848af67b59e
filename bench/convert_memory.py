#!/usr/bin/env python3
"""Peak memory of `plexo convert` on a large image: into ORVEK and back, per format.

A uint16 volume (Z, 1024, 1024) of the given size is generated plane by plane as a .npy
file (numpy.lib.format.open_memmap, flushed per plane). Each step runs `python -m plexo
convert` in a child process and takes the child's peak resident memory (ru_maxrss from
wait4); a child that only imports the same modules gives the baseline. A child's peak
includes what its parent held when it started it, so this script keeps no pixels itself:
generating and checking run in children too. The bound: every step
stays within BOUND_MIB above the baseline, whatever the image's size (the converter holds a
few slabs of 64 MiB, not the image). The last pixels of every result are compared with the
source.

  python3 bench/convert_memory.py [--size 1G|256M|small] [--formats npy,tif,h5,zarr] [--folder DIR]
"""
import contextlib
import os
import subprocess
import sys
import time

import harness

BOUND_MIB = 256
PLANE = (1024, 1024)
STEPS = {  # format: (name of the converted file, how to name it for convert)
    "npy": "back.npy",
    "tif": "back.tif",
    "h5": "back.h5:/pixels",
    "zarr": "back.zarr",
    "nrrd": "back.nhdr",
}
IMPORTS = "import plexo, plexo.cli.formats, dask.array, tifffile, h5py, zarr, tqdm"


def parse_size(text):
    if text == "small":
        return 64 << 20
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def child_peak(arguments):
    """(peak resident MiB, seconds) of a child process."""
    start = time.perf_counter()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    errors = process.stderr.read().decode()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode:
        raise SystemExit(f"{' '.join(arguments)} failed: {errors.strip()}")
    return usage.ru_maxrss / 1024, seconds


def convert(source, target):
    return child_peak([sys.executable, "-m", "plexo", "convert", "--quiet", "--overwrite", source, target])


def expected_plane(z):
    import numpy as np
    return (np.arange(PLANE[0] * PLANE[1], dtype=np.uint32).reshape(PLANE) + z).astype(np.uint16)


def generate(path, depth):
    import numpy as np
    volume = np.lib.format.open_memmap(path, mode="w+", dtype=np.uint16, shape=(depth,) + PLANE)
    for z in range(depth):
        volume[z] = expected_plane(z)
        volume.flush()


def last_plane_matches(location, depth):
    import h5py
    import numpy as np
    import tifffile
    import zarr

    import plexo

    path, _, inner = location.partition(":")
    if path.endswith(".orvek"):
        plane = plexo.open(path)[-1]
    elif path.endswith(".npy"):
        plane = np.load(path, mmap_mode="r")[-1]
    elif path.endswith(".tif"):
        with tifffile.TiffFile(path) as tif:
            plane = tif.asarray(key=len(tif.pages) - 1)
    elif path.endswith(".h5"):
        with h5py.File(path, "r") as file:
            plane = file[inner][-1]
    elif path.endswith(".zarr"):
        plane = zarr.open_array(path, mode="r")[-1]
    else:
        import nrrd
        plane = nrrd.read(path, index_order="C")[0][-1]
    return np.array_equal(plane, expected_plane(depth - 1))


def in_child(*arguments):
    """Runs a function of this script in a child process; its exit status is the answer."""
    return subprocess.run([sys.executable, __file__, *map(str, arguments)]).returncode == 0


def main():
    if sys.argv[1:2] == ["--generate"]:
        generate(sys.argv[2], int(sys.argv[3]))
        return 0
    if sys.argv[1:2] == ["--check"]:
        return 0 if last_plane_matches(sys.argv[2], int(sys.argv[3])) else 1
    parser = harness.arguments(__doc__)
    parser.add_argument("--size", default="1G", help="image size: bytes, 256M, 1G, or small (64 MiB); default 1G")
    parser.add_argument("--formats", default="npy,tif,h5,zarr", help=f"among {','.join(STEPS)}")
    parser.add_argument("--folder", help="where the files go (default: a temporary folder, removed after)")
    args = parser.parse_args()

    size = parse_size(args.size)
    depth = max(1, size // (PLANE[0] * PLANE[1] * 2))
    given = contextlib.nullcontext(args.folder) if args.folder else harness.data_folder("convert-memory-")
    with given as folder:
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(folder, "source.npy")
        in_child("--generate", source, depth)
        mib = depth * PLANE[0] * PLANE[1] * 2 / (1 << 20)
        baseline, _ = child_peak([sys.executable, "-c", IMPORTS])
        print(f"image: uint16 {(depth,) + PLANE}, {mib:.0f} MiB; baseline (imports only): {baseline:.0f} MiB; "
              f"bound: baseline + {BOUND_MIB} MiB = {baseline + BOUND_MIB:.0f} MiB")
        table = harness.Table("{:<28} {:>9} {:>11} {:>8}  {}", "step", "peak MiB", "above base", "MiB/s", "verdict",
                              echo=True)
        orvek = os.path.join(folder, "image.orvek")
        steps = [("npy -> orvek", source, orvek)]
        for name in args.formats.split(","):
            target = os.path.join(folder, STEPS[name])
            steps += [(f"orvek -> {name}", orvek, target), (f"{name} -> orvek", target, os.path.join(folder, "again.orvek"))]
        worst = 0.0
        bound = harness.Targets()
        for label, source_path, target in steps:
            peak, seconds = convert(source_path, target)
            worst = max(worst, peak - baseline)
            same = in_child("--check", target, depth)
            verdict = (bound.check(peak - baseline <= BOUND_MIB, "within bound", "OVER BOUND")
                       + ("" if same else ", PIXELS DIFFER"))
            table.row(label, f"{peak:.0f}", f"{peak - baseline:.0f}", f"{mib / seconds:.0f}", verdict)
        print(f"largest peak above baseline: {worst:.0f} MiB (bound {BOUND_MIB} MiB, image {mib:.0f} MiB)")
        return 0 if bound.met else 1


if __name__ == "__main__":
    sys.exit(main())
