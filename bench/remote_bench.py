"""Reading ORVEK images from a web server: nginx on the loopback interface, in one run.

Rows:
- a whole 256 MiB image read with plexo.imread(url) against curl downloading its data file
  (throughput; target: plexo at least 0.8x curl);
- 100 random 64^3 blocks read with plexo.open(url)[block]: time, requests made, bytes fetched
  against bytes needed (from nginx's access log);
- the same image read from S3 (moto on the loopback interface, signatures checked) with
  plexo.imread(s3 URI) against boto3's download_fileobj (ranged and parallel, as plexo reads) and
  get_object().read() of the data object (target: plexo at least 0.8x download_fileobj).

  python3 bench/remote_bench.py            256 MiB volume
  python3 bench/remote_bench.py --quick    32 MiB, for development
"""
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import harness
from harness import MIB, median_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from loopback_nginx import LoopbackNginx  # noqa: E402
from loopback_s3 import LoopbackS3  # noqa: E402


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

        s3_rows(root, nbytes, volume, args.repeat, folder)


def s3_rows(root, nbytes, volume, repeat, folder):
    """The whole image from an S3 server that checks signatures, against boto3 on the same object."""
    import io
    import os

    import plexo
    (folder / "s3").mkdir()
    with LoopbackS3(folder / "s3") as s3:
        s3.create_bucket("bench")
        client = s3.client()
        for name in ("volume.orvek", "volume.bin"):
            client.upload_file(str(root / name), "bench", name)
        os.environ.update(s3.environment)
        uri = "s3://bench/volume.orvek"
        assert np.array_equal(plexo.imread(uri), volume)
        ours = median_time(lambda: plexo.imread(uri), repeat)
        ranged = median_time(lambda: client.download_fileobj("bench", "volume.bin", io.BytesIO()), repeat)
        whole = median_time(lambda: client.get_object(Bucket="bench", Key="volume.bin")["Body"].read(), repeat)
        print(f"  S3 (moto, signatures checked), boto3 download_fileobj: {ranged:7.3f} s  "
              f"{nbytes / MIB / ranged:7.0f} MiB/s")
        print(f"  S3, boto3 get_object().read():          {whole:7.3f} s  {nbytes / MIB / whole:7.0f} MiB/s")
        print(f"  S3, plexo.imread(s3 URI):               {ours:7.3f} s  {nbytes / MIB / ours:7.0f} MiB/s  "
              f"({ranged / ours:.2f}x download_fileobj; target >= 0.80x)")


if __name__ == "__main__":
    sys.exit(main())
