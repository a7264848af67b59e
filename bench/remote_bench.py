"""Reading ORVEK images from a web server: nginx on the loopback interface, in one run.

Rows:
- a whole 256 MiB image read with plexo.imread(url) against curl downloading its data file
  (throughput; target: plexo at least 0.8x curl);
- 100 random 64^3 blocks read with plexo.open(url)[block]: time, requests made, bytes fetched
  against bytes needed (from nginx's access log);
- then the tables of bench/s3_bench.py: S3 on SeaweedFS (signatures checked) against boto3,
  obstore and s3fs, and write_dask to S3 by 1 to 8 workers against zarr on s3fs.

  python3 bench/remote_bench.py            256 MiB volume
  python3 bench/remote_bench.py --quick    32 MiB, for development
"""
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import harness
import s3_bench
from harness import MIB, median_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from loopback_nginx import LoopbackNginx  # noqa: E402


def main():
    parser = harness.arguments(__doc__, quick="32 MiB volume, for development")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    import plexo
    shape = (64, 512, 512) if args.quick else (512, 512, 512)  # uint16: 32 MiB or 256 MiB
    with harness.data_folder("remote-bench-") as folder:
        root, work = folder / "www", folder / "nginx"
        root.mkdir()
        work.mkdir()
        volume = np.random.default_rng(0).integers(0, 4096, shape, dtype=np.uint16)
        plexo.imwrite(root / "volume.orvek", volume)
        nbytes = volume.nbytes
        with LoopbackNginx(root, work) as web:
            url = f"{web.plain}/volume.orvek"
            print(f"remote: {shape} uint16, {nbytes / MIB:.0f} MiB, served by nginx on 127.0.0.1; "
                  f"{args.repeat} timed runs per row (medians)")
            curl = median_time(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", f"{web.plain}/volume.bin"],
                                                      check=True), args.repeat)
            whole = median_time(lambda: plexo.imread(url), args.repeat)
            assert np.array_equal(plexo.imread(url), volume)
            print(f"  whole image, curl -o /dev/null:        {curl:7.3f} s  {nbytes / MIB / curl:7.0f} MiB/s")
            print(f"  whole image, plexo.imread(url):        {whole:7.3f} s  {nbytes / MIB / whole:7.0f} MiB/s  "
                  f"({curl / whole:.2f}x curl; target >= 0.80x)")

            rng = np.random.default_rng(1)
            corners = [tuple(int(rng.integers(0, n - 64 + 1)) for n in shape) for _ in range(100)]
            image = plexo.open(url)
            before = len(web.requests())
            start = time.perf_counter()
            for z, y, x in corners:
                image[z:z + 64, y:y + 64, x:x + 64]
            elapsed = time.perf_counter() - start
            made = web.requests()[before:]
            fetched = sum(int(line.split()[-1]) for line in made)
            needed = 100 * 64 ** 3 * volume.itemsize
            z, y, x = corners[0]
            assert np.array_equal(image[z:z + 64, y:y + 64, x:x + 64], volume[z:z + 64, y:y + 64, x:x + 64])
            print(f"  100 random 64^3 blocks:                {elapsed:7.3f} s  {len(made)} requests "
                  f"({len(made) / 100:.1f} per block), {fetched / MIB:.1f} MiB fetched for {needed / MIB:.1f} MiB "
                  f"needed ({fetched / needed:.2f}x)")

    # S3, on a real object store: its own tables (bench/s3_bench.py).
    s3_bench.run(args.quick, min(args.repeat, 3))


if __name__ == "__main__":
    sys.exit(main())
