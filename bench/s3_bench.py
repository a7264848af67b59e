#!/usr/bin/env python3
"""plexo against the S3 clients people use, on SeaweedFS (a real object store: signatures
checked) on the loopback interface, in one run. Medians of --repeat runs.

The S3 table: a whole image read (plexo.imread against boto3 get_object().read(), obstore get
and s3fs cat), a 64^3 block (plexo against obstore get_ranges and boto3 with 4 threads), a
z-slice with opening (plexo.open + index against obstore get_range) and a 1 GiB write
(plexo.imwrite against boto3 upload_fileobj and obstore put; targets: >= 1.0x boto3 and
>= 0.8x obstore). The write_dask table: a volume written by 1, 2, 4 and 8 worker processes
(each makes its own chunks) with plexo.write_dask to s3:// against dask's to_zarr on s3fs,
uncompressed, with the same chunks.

  python3 bench/s3_bench.py            1 GiB image, 1 GiB written by the clusters
  python3 bench/s3_bench.py --quick    64 MiB and 256 MiB, for development
"""
import concurrent.futures
import io
import itertools
import logging
import os
import shutil
import sys
from pathlib import Path

import numpy as np

import harness
from harness import MIB, median_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from loopback_s3 import LoopbackS3  # noqa: E402


def row(label, seconds, nbytes=None, against=None):
    speed = f"  {nbytes / MIB / seconds:7.0f} MiB/s" if nbytes else ""
    relative = "".join(f"  {other / seconds:.2f}x {name}" for name, other in (against or {}).items())
    print(f"  {label:44s} {seconds:8.4f} s{speed}{relative}")


def s3_table(s3, shape, repeat):
    import obstore
    import s3fs
    from obstore.store import S3Store

    import plexo
    env = s3.environment
    client = s3.client()
    store = S3Store("bench", endpoint=env["AWS_ENDPOINT_URL"], access_key_id=env["AWS_ACCESS_KEY_ID"],
                    secret_access_key=env["AWS_SECRET_ACCESS_KEY"], region=env["AWS_REGION"],
                    client_options={"allow_http": True})
    fs = s3fs.S3FileSystem(key=env["AWS_ACCESS_KEY_ID"], secret=env["AWS_SECRET_ACCESS_KEY"],
                           endpoint_url=env["AWS_ENDPOINT_URL"], client_kwargs={"region_name": env["AWS_REGION"]})
    volume = np.random.default_rng(0).integers(0, 4096, shape, dtype=np.uint16)
    nbytes = volume.nbytes
    uri = "s3://bench/volume.orvek"
    print(f"S3 (SeaweedFS on 127.0.0.1, signatures checked): {shape} uint16, {nbytes / MIB:.0f} MiB; "
          f"{repeat} runs per row (medians)")

    # Writing: each run a new object, then plexo's replacing of an image (whose old data object
    # is deleted once the new header is up).
    payload = volume.tobytes()
    runs = itertools.count()
    boto, ob, ours, rewrite = harness.medians([
        lambda: client.upload_fileobj(io.BytesIO(payload), "bench", f"boto{next(runs)}.bin"),
        lambda: obstore.put(store, f"obstore{next(runs)}.bin", payload),
        lambda: plexo.imwrite(f"s3://bench/new{next(runs)}.orvek", volume),
        lambda: plexo.imwrite(uri, volume)], repeat, before=os.sync)
    row("write, boto3 upload_fileobj", boto, nbytes)
    row("write, obstore put", ob, nbytes)
    row("write, plexo.imwrite(s3 URI)", ours, nbytes, {"boto3 (target >= 1.0x)": boto,
                                                        "obstore (target >= 0.8x)": ob})
    row("rewrite of an image, plexo.imwrite(s3 URI)", rewrite, nbytes, {"boto3": boto})
    assert np.array_equal(plexo.imread(uri), volume)
    [data] = [k["Key"] for k in client.list_objects_v2(Bucket="bench", Prefix="volume.")["Contents"]
              if k["Key"].endswith(".bin")]

    # The whole image.
    boto = median_time(lambda: client.get_object(Bucket="bench", Key=data)["Body"].read(), repeat)
    ob = median_time(lambda: obstore.get(store, data).bytes(), repeat)
    fsspec = median_time(lambda: fs.cat_file(f"bench/{data}"), repeat)
    ours = median_time(lambda: plexo.imread(uri), repeat)
    row("whole image, boto3 get_object().read()", boto, nbytes)
    row("whole image, obstore get", ob, nbytes)
    row("whole image, s3fs cat_file", fsspec, nbytes)
    row("whole image, plexo.imread(s3 URI)", ours, nbytes, {"boto3": boto, "obstore": ob, "s3fs": fsspec})

    # A 64^3 block: 4096 runs of 128 bytes.
    z0, y0, x0 = (min(n // 3, n - 64) for n in shape)
    block = (slice(z0, z0 + 64), slice(y0, y0 + 64), slice(x0, x0 + 64))
    rows = [((z * shape[1] + y) * shape[2] + x0) * 2 for z in range(z0, z0 + 64) for y in range(y0, y0 + 64)]
    image = plexo.open(uri)
    ours = median_time(lambda: image[block], repeat)
    assert np.array_equal(image[block], volume[block])
    ob = median_time(lambda: obstore.get_ranges(store, data, starts=rows, ends=[r + 128 for r in rows]), repeat)

    def boto_block():
        def one(zs):
            body = client.get_object(Bucket="bench", Key=data,
                                     Range=f"bytes={rows[zs * 64]}-{rows[zs * 64 + 63] + 127}")["Body"]
            return body.read()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            return list(pool.map(one, range(64)))
    boto = median_time(boto_block, repeat)
    row("64^3 block, obstore get_ranges", ob)
    row("64^3 block, boto3 4 threads (a range per plane)", boto)
    row("64^3 block, plexo.open(s3 URI)[block]", ours, None, {"obstore": ob, "boto3": boto})

    # A z-slice, opening included.
    plane = shape[1] * shape[2] * 2
    ob = median_time(lambda: obstore.get_range(store, data, start=z0 * plane, end=(z0 + 1) * plane), repeat)
    ours = median_time(lambda: plexo.open(uri)[z0], repeat)
    row("z-slice, obstore get_range", ob, plane)
    row("z-slice, plexo.open(s3 URI)[z] (open + read)", ours, plane, {"obstore": ob})


def _slab(block_info=None):
    """A block any worker makes from its place (the workers make the data they write)."""
    location = block_info[None]["array-location"]
    shape = tuple(stop - start for start, stop in location)
    return np.full(shape, location[0][0] % 65536, np.uint16)


def write_dask_table(folder, shape, repeat):
    import dask.array as da
    import distributed

    import plexo
    planes = max(1, (64 * MIB) // (shape[1] * shape[2] * 2))
    nbytes = int(np.prod(shape)) * 2
    print(f"write_dask to S3: {shape} uint16, {nbytes / MIB:.0f} MiB, slabs of {planes} planes made by the "
          f"workers; {repeat} runs per row (medians)")
    first = {}
    for workers in (1, 2, 4, 8):
        # A fresh server for each cluster: one that has taken many GiB grows its volumes while
        # it writes, which slows what comes later.
        with LoopbackS3(folder / f"dask-{workers}", volumes=400) as s3:
            s3.create_bucket("bench")
            os.environ.update(s3.environment)  # before the workers start: they sign with it
            env = s3.environment
            options = {"key": env["AWS_ACCESS_KEY_ID"], "secret": env["AWS_SECRET_ACCESS_KEY"],
                       "endpoint_url": env["AWS_ENDPOINT_URL"], "client_kwargs": {"region_name": env["AWS_REGION"]}}
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=logging.CRITICAL) as cluster, \
                    distributed.Client(cluster) as client:
                array = da.map_blocks(_slab, chunks=da.core.normalize_chunks((planes, -1, -1), shape),
                                      dtype=np.uint16)
                ours, theirs = harness.medians([
                    lambda: plexo.write_dask(array, "s3://bench/dask.orvek", scheduler=client),
                    lambda: da.to_zarr(array, "s3://bench/dask.zarr", storage_options=options, overwrite=True,
                                       compressors=None, compute=True)], repeat, before=os.sync)
            sample = plexo.imread("s3://bench/dask.orvek", (slice(planes, planes + 1),))
            assert int(sample.min()) == int(sample.max()) == planes
        shutil.rmtree(folder / f"dask-{workers}", ignore_errors=True)  # its GiBs, before the next server's
        first.setdefault("ours", ours)
        first.setdefault("theirs", theirs)
        row(f"{workers} workers, zarr to_zarr + s3fs (uncompressed)", theirs, nbytes)
        row(f"{workers} workers, plexo.write_dask(s3 URI)", ours, nbytes,
            {"zarr": theirs, "1 worker": first["ours"]})


def run(quick, repeat):
    image = (64, 512, 1024) if quick else (512, 1024, 1024)
    written = (128, 1024, 1024) if quick else (512, 1024, 1024)
    # Every timed write starts with no dirty pages left by the one before (os.sync): a server
    # that has just taken GiBs is otherwise throttled by their write-back, which falls on
    # whichever client comes next.
    with harness.data_folder("s3-bench-") as folder:
        write_dask_table(folder, written, repeat)
        os.sync()
        with LoopbackS3(folder / "table", volumes=400) as s3:
            s3.create_bucket("bench")
            os.environ.update(s3.environment)
            s3_table(s3, image, repeat)


def main():
    parser = harness.arguments(__doc__, quick="64 MiB image and 256 MiB written, for development")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    run(args.quick, args.repeat)


if __name__ == "__main__":
    sys.exit(main())
