"""The first large write of a fresh process: one write per new interpreter, as a script that
saves one result does it, for plexo.imwrite, numpy's tofile and tifffile.imwrite on the same
array (median of several processes each, in turns). Also reports the kernel's direct
compaction stalls (compact_stall in /proc/vmstat) during each writer's runs: huge-page
requests that had to wait for memory to be compacted.

  python3 bench/first_write.py             4 GiB, 5 processes per writer
  python3 bench/first_write.py --quick     512 MiB, 3 processes per writer
"""
import statistics
import subprocess
import sys
from pathlib import Path

import harness

_CHILD = """
import sys, time
import numpy as np
writer, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
array = np.ones(size, dtype=np.uint8).reshape(-1, 1 << 20)  # the pixels exist before the clock starts
if writer.startswith("plexo"):
    import plexo
    plexo.init()
elif writer == "tifffile":
    import tifffile
start = time.perf_counter()
if writer.startswith("plexo"):
    plexo.imwrite(path + ".orvek", array)
elif writer == "tofile":
    array.tofile(path + ".raw")
else:
    tifffile.imwrite(path + ".tif", array)
print(time.perf_counter() - start)
"""

WRITERS = ("plexo", "tofile", "tifffile")


def compact_stalls():
    for line in Path("/proc/vmstat").read_text().splitlines():
        name, value = line.split()
        if name == "compact_stall":
            return int(value)
    return 0


def main():
    parser = harness.arguments(__doc__, quick="512 MiB, 3 processes per writer")
    parser.add_argument("--processes", type=int)
    args = parser.parse_args()
    size = (512 if args.quick else 4096) << 20
    processes = args.processes or (3 if args.quick else 5)
    times = {writer: [] for writer in WRITERS}
    stalls = dict.fromkeys(WRITERS, 0)
    with harness.data_folder("first-write-", Path.home()) as folder:
        for run in range(processes):
            for writer in WRITERS:  # in turns, so that the machine's state hits each alike
                path = str(folder / f"{writer}{run}")
                before = compact_stalls()
                done = subprocess.run([sys.executable, "-c", _CHILD, writer, path, str(size)], check=True,
                                      capture_output=True, text=True)
                stalls[writer] += compact_stalls() - before
                times[writer].append(float(done.stdout))
                for old in folder.glob(f"{writer}{run}*"):
                    old.unlink()
    print(f"first write of a fresh process: {size >> 20} MiB uint8, {processes} processes per writer "
          f"(median, min-max; compaction stalls in all its runs)")
    table = harness.Table("  {:<9} {:>7} s  ({}-{})  {:>5}x tofile  compact_stall +{}", echo=True)
    base = statistics.median(times["tofile"])
    for writer in WRITERS:
        median = statistics.median(times[writer])
        table.row(writer, f"{median:.3f}", f"{min(times[writer]):.3f}", f"{max(times[writer]):.3f}",
                  f"{base / median:.2f}", stalls[writer])


if __name__ == "__main__":
    sys.exit(main())
