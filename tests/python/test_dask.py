"""Images as Dask arrays: lazy reads by region and parallel ORVEK writes, on dask's threaded
scheduler and on a dask.distributed cluster of two worker processes."""
import importlib
import logging
import os
import pickle
import signal
from pathlib import Path

import numpy as np
import pytest

import dask  # pinned in requirements.txt: a missing one is an install fault, not a skip
import dask.array as da
import distributed

import plexo  # noqa: E402
import vexa  # noqa: E402

import plexo.dask as plexo_dask
from plexo import _dask_source, _image

pytestmark = pytest.mark.usefixtures("orvek")


def volume(dtype="uint16", shape=(6, 10, 12)):
    return (np.arange(int(np.prod(shape))).reshape(shape) % 251).astype(dtype)


def write(array, path):
    plexo.write_view(vexa.image_from_numpy(array), str(path))
    return str(path)


@pytest.fixture(scope="module")
def client():
    """A local cluster of two single-threaded worker processes (the scheduler for the module)."""
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def cluster(client):
    """The cluster with both workers up (a test before may have killed one)."""
    client.wait_for_workers(2, timeout=60)
    return client


@pytest.fixture(params=["threads", "cluster"])
def scheduler(request):
    """Compute arguments for dask's threaded scheduler, then for the cluster."""
    if request.param == "threads":
        return {"scheduler": "threads"}
    return {"scheduler": request.getfixturevalue("cluster")}


def compute(array, scheduler):
    return dask.compute(array, **scheduler)[0]


# ------------------------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize("dtype, shape, chunks", [
    ("uint16", (6, 10, 12), (2, 5, 5)),             # cubes: each chunk is many runs of the file
    ("float32", (6, 10, 12), ((1, 5), (10,), (3, 9))),  # irregular
    ("int8", (17,), 4),
    ("complex64", (5, 9), (5, 2)),                   # columns
    ("float64", (3, 4, 5, 6), None),                 # default: slabs along the first axis
])
def test_round_trip_equals_numpy(tmp_path, scheduler, dtype, shape, chunks):
    array = volume(dtype, shape)
    path = write(array, tmp_path / "v.orvek")
    x = plexo_dask.to_dask(path, chunks=chunks)
    assert x.shape == array.shape and x.dtype == array.dtype
    if chunks is None:
        assert all(len(c) == 1 for c in x.chunks[1:])
    np.testing.assert_array_equal(compute(x, scheduler), array)


@pytest.mark.parametrize("index", [
    (slice(1, 5), slice(2, 9), slice(3, 11)),
    (2, slice(None), -1),
    (slice(None, None, -2), slice(7, 0, -3), slice(1, None, 4)),
    (Ellipsis, 5),
    (slice(3, 3), slice(None), slice(None)),         # empty
])
def test_region_reads_equal_numpy(tmp_path, scheduler, index):
    array = volume()
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"), chunks=(4, 3, 5))
    np.testing.assert_array_equal(compute(x[index], scheduler), array[index])


def test_source_indexing_reads_no_more_than_the_bounding_region(tmp_path, monkeypatch):
    # The getter a chunk task calls, and what fused slicing may hand it: steps, integers.
    array = volume()
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"))
    boxes = []
    original = _image._read_box
    monkeypatch.setattr(_image, "_read_box",
                        lambda reader, starts, stops, out: boxes.append(out.size) or original(reader, starts, stops, out))
    source = _source_of(x)
    # (index, elements of its bounding region, elements read)
    for index, bounding, read in [((slice(1, 6, 2), 3, slice(10, 0, -4)), 5 * 9, 3 * 5),
                                  ((-1,), 10 * 12, 10 * 12)]:
        boxes.clear()
        np.testing.assert_array_equal(source[index], array[index])
        assert sum(boxes) == read <= bounding
    with pytest.raises(IndexError):
        source[6]
    with pytest.raises(IndexError):
        source[[0, 1]]


def _source_of(x):
    """The image source inside a to_dask array's graph."""
    for task in dict(x.__dask_graph__()).values():
        for argument in getattr(task, "args", ()):
            value = getattr(argument, "value", argument)
            if isinstance(value, _dask_source._ImageSource):
                return value
    raise AssertionError("no image source in the graph")


def test_multi_component_type_keeps_its_component_axis_whole(tmp_path):
    image = vexa.MemoryImageView.create((5, 4), vexa.DataType(vexa.DataTypeId.RGB_UINT8))
    array = np.arange(60, dtype=np.uint8).reshape(4, 5, 3)
    vexa.write_numpy_region(image, (0, 0), array)
    path = str(tmp_path / "rgb.orvek")
    plexo.write_view(image, path)
    x = plexo_dask.to_dask(path, chunks=(3, 2))
    assert x.chunks == ((3, 1), (2, 2, 1), (3,))
    np.testing.assert_array_equal(x.compute(scheduler="threads"), array)
    np.testing.assert_array_equal(x[1:3, ::-2, 1].compute(scheduler="threads"), array[1:3, ::-2, 1])


def test_frames_uris_and_path_objects(tmp_path, cluster):
    frames = [volume("float32", (3, 4, 5)) + i for i in range(3)]
    path = tmp_path / "run 1" / "frames.orvek"
    path.parent.mkdir()
    plexo.write_view(vexa.multi_image_from_images([vexa.image_from_numpy(f) for f in frames]), str(path))
    uri = vexa.Uri.fromPath(str(path))
    assert "%20" in uri.toString()
    arrays = [plexo_dask.to_dask(source, chunks=2, frame=i)
              for i, source in enumerate([path, uri, uri.toString()])]
    for array, expected in zip(cluster.gather(cluster.compute(arrays)), frames):
        np.testing.assert_array_equal(array, expected)


def test_relative_paths_are_resolved_where_the_array_is_made(tmp_path, monkeypatch):
    array = volume()
    write(array, tmp_path / "v.orvek")
    monkeypatch.chdir(tmp_path)
    x = plexo_dask.to_dask("v.orvek", chunks=3)
    monkeypatch.chdir("/")
    np.testing.assert_array_equal(x.compute(scheduler="threads"), array)


@pytest.fixture
def multi_path(tmp_path):
    path = str(tmp_path / "m.orvek")
    plexo.write_view(vexa.multi_image_from_images([vexa.image_from_numpy(volume())] * 2), path)
    return path


@pytest.mark.parametrize("source, frame, error, match", [
    ("multi", None, ValueError, "multi-image of 2 frames: choose one with frame="),
    ("multi", 2, IndexError, "frame 2 is out of range"),
    ("multi", "1", TypeError, "frame must be an integer"),
    ("image", 0, ValueError, "single image, not a multi-image"),
    ("missing", None, FileNotFoundError, "none.orvek"),
    ("view", None, TypeError, "pass the path"),
])
def test_sources_that_cannot_be_read(tmp_path, multi_path, source, frame, error, match):
    image = write(volume(), tmp_path / "v.orvek")
    sources = {"multi": multi_path, "image": image, "missing": str(tmp_path / "none.orvek"),
               "view": plexo.open_view(image)}
    with pytest.raises(error, match=match):
        plexo_dask.to_dask(sources[source], frame=frame)


def test_graph_pickles_without_an_open_view(tmp_path):
    array = volume()
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"), chunks=4)
    back = pickle.loads(pickle.dumps(x))
    np.testing.assert_array_equal(back.compute(scheduler="sync"), array)


def test_a_rewritten_file_is_reopened(tmp_path):
    path = tmp_path / "v.orvek"
    write(volume(), path)
    first = plexo_dask.to_dask(str(path), chunks=3)
    np.testing.assert_array_equal(first.compute(scheduler="threads"), volume())
    write(volume() + 1, path)
    np.testing.assert_array_equal(plexo_dask.to_dask(str(path), chunks=3).compute(scheduler="threads"), volume() + 1)
    np.testing.assert_array_equal(first.compute(scheduler="threads"), volume() + 1)
    write(volume(shape=(6, 10, 13)), path)
    with pytest.raises(ValueError, match="changed since its dask array was made"):
        first.compute(scheduler="threads")


def _count_opens(module_name):
    module = importlib.import_module(module_name)
    original = module._open_uncached
    module._test_opens = 0

    def counting(*args):
        module._test_opens += 1
        return original(*args)
    module._open_uncached = counting
    module._test_original_open = original


def _opens_and_restore(module_name):
    module = importlib.import_module(module_name)
    module._open_uncached = module._test_original_open
    return module._test_opens


def test_each_worker_opens_the_file_once(tmp_path, cluster):
    array = volume(shape=(16, 10, 12))
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"), chunks=(1, 5, 12))
    assert x.npartitions == 32
    cluster.run(_count_opens, _dask_source.__name__)
    total = x.sum(dtype=np.int64).compute()
    opens = cluster.run(_opens_and_restore, _dask_source.__name__)
    assert total == array.sum(dtype=np.int64)
    assert all(count <= 1 for count in opens.values()) and sum(opens.values()) >= 1, opens


def test_mean_over_a_volume_on_the_cluster(tmp_path, cluster):
    array = (np.random.default_rng(7).random((48, 64, 80)) * 60000).astype(np.uint16)
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"), chunks=(8, 32, 40))
    mean, planes = dask.compute(x.mean(), x.max(axis=(1, 2)))
    assert mean == pytest.approx(array.mean(dtype=np.float64), rel=1e-12)
    np.testing.assert_array_equal(planes, array.max(axis=(1, 2)))


# A worker that dies while it reads: the patch lives in the worker processes of the cluster,
# not in the replacements their nannies start.

def _die_in_reads(module_name, marker):
    """Makes this process's region reads kill it: every time, or (with a marker file) once."""
    module = importlib.import_module(module_name)
    original = module.__dict__.setdefault("_test_original_read", module._read_region)

    def read_then_die(source, index):
        block = original(source, index)
        if marker is not None:
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return block
        os.kill(os.getpid(), signal.SIGKILL)
        return block
    module._read_region = read_then_die


def _stop_dying(module_name):
    module = importlib.import_module(module_name)
    module._read_region = module.__dict__.pop("_test_original_read", module._read_region)


def test_a_worker_killed_in_a_read_is_replaced_and_the_read_finishes(tmp_path, cluster):
    array = volume(shape=(12, 10, 12))
    x = plexo_dask.to_dask(write(array, tmp_path / "v.orvek"), chunks=(2, 10, 12))
    marker = str(tmp_path / "killed")
    cluster.run(_die_in_reads, _dask_source.__name__, marker)
    try:
        result = x.compute()
    finally:
        # Workers that died in the test are gone (their replacements start clean); the rest are
        # restored.
        cluster.run(_stop_dying, _dask_source.__name__, on_error="ignore")
    assert os.path.exists(marker)   # a worker did die
    np.testing.assert_array_equal(result, array)


def test_a_read_that_keeps_killing_workers_fails_with_the_task_named(tmp_path, cluster):
    x = plexo_dask.to_dask(write(volume(), tmp_path / "v.orvek"), chunks=(3, 10, 12))
    allowed = cluster.run_on_scheduler(lambda dask_scheduler: dask_scheduler.allowed_failures)
    cluster.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", 0))
    cluster.run(_die_in_reads, _dask_source.__name__, None)
    try:
        with pytest.raises(distributed.KilledWorker, match="plexo-read"):
            x.compute()
    finally:
        # Workers that died in the test are gone (their replacements start clean); the rest are
        # restored.
        cluster.run(_stop_dying, _dask_source.__name__, on_error="ignore")
        cluster.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", allowed))


# ------------------------------------------------------------------------------------------
# Writing


def assert_same_files(written, reference):
    """The header (but for the data file's name) and the data file are byte for byte equal."""
    header = Path(written).read_text(encoding="utf-8")
    reference_header = Path(reference).read_text(encoding="utf-8")
    assert header == reference_header.replace(Path(reference).stem + ".bin", Path(written).stem + ".bin")
    assert Path(written).with_suffix(".bin").read_bytes() == Path(reference).with_suffix(".bin").read_bytes()


@pytest.mark.parametrize("dtype, shape, chunks", [
    ("uint16", (6, 10, 12), (6, 10, 12)),            # one chunk
    ("uint16", (6, 10, 12), (2, 10, 12)),            # slabs: one run each
    ("float32", (6, 10, 12), (6, 3, 5)),             # many runs per chunk
    ("int8", (7, 9), ((3, 4), (1, 5, 3))),           # irregular
    ("complex128", (5, 4, 3, 2), (2, 3, 2, 1)),
    (">u2", (4, 6), (3, 4)),                         # big-endian input, stored natively
    ("bool", (5, 6), (2, 4)),                        # stored as UINT8, marked as bool as imwrite marks it
    ("float16", (0, 4), (1, 2)),                     # no elements
])
def test_write_is_byte_identical_to_a_single_process_write(tmp_path, dtype, shape, chunks):
    array = volume("float64", shape).astype(dtype) if dtype != "bool" else volume("int64", shape) % 3 == 0
    plexo_dask.write_dask(da.from_array(array, chunks=chunks), tmp_path / "d.orvek", scheduler="threads")
    if dtype == "bool":
        plexo.imwrite(tmp_path / "s.orvek", array)
    else:
        write(array, tmp_path / "s.orvek")
    assert_same_files(tmp_path / "d.orvek", tmp_path / "s.orvek")
    assert sorted(os.listdir(tmp_path)) == ["d.bin", "d.orvek", "s.bin", "s.orvek"]


def test_write_of_a_computed_array_on_the_cluster(tmp_path, cluster):
    source = volume(shape=(16, 20, 24))
    x = plexo_dask.to_dask(write(source, tmp_path / "in.orvek"), chunks=(4, 10, 7))
    computed = (x.astype(np.float32) * 0.5 - x[::-1]).rechunk((5, 20, 6))
    plexo_dask.write_dask(computed, tmp_path / "out.orvek")
    write(computed.compute(), tmp_path / "ref.orvek")
    assert_same_files(tmp_path / "out.orvek", tmp_path / "ref.orvek")
    np.testing.assert_array_equal(plexo_dask.to_dask(tmp_path / "out.orvek").compute(),
                                  source.astype(np.float32) * 0.5 - source[::-1])


def test_properties_and_metadata_go_into_the_header(tmp_path):
    array = volume()

    def described(image):
        calibration = vexa.SpatialCalibrationProperty()
        calibration.setSpacing((0.5, 0.25, 2.0))
        calibration.setUnit("mm")
        image.setProperties(vexa.ImageProperties(calibration, vexa.ImageInfoProperty()))
        return image
    properties = described(vexa.image_from_numpy(array)).properties()
    metadata = {"patient": {"age": 42, "name": "X"}, "tags": [1.5, 2.5]}
    plexo_dask.write_dask(da.from_array(array, chunks=3), tmp_path / "d.orvek", properties=properties,
                         metadata=metadata, scheduler="threads")
    reference = described(vexa.image_from_numpy(array))
    reference.setMetadata(vexa.metadata_from_dict(metadata))
    plexo.write_view(reference, str(tmp_path / "s.orvek"))
    assert_same_files(tmp_path / "d.orvek", tmp_path / "s.orvek")


@pytest.mark.parametrize("array, options", [
    (volume(), dict(spacing=(2.0, 0.5, 0.5), unit="um")),
    (volume(), dict(origin=(1.0, -2.0, 3.0), directions=[[1, 0, 0], [0, 0, 1], [0, -1, 0]],
                    metadata={"scan": {"id": 7}, "gains": [1.5, 2.5]})),
    (volume("int16", (2, 3, 4, 5)), dict(spacing=(60.0, 2.0, 0.5, 0.5), origin=(0.0, 1.0, 2.0, 3.0))),
    (volume("float32", (7, 9)), dict(metadata={"note": "metadata alone"})),
    (volume("int64", (5, 6)) % 3 == 0, dict(unit="mm")),
])
def test_calibration_keywords_make_the_files_imwrite_makes(tmp_path, array, options):
    plexo_dask.write_dask(da.from_array(array, chunks=2), tmp_path / "d.orvek", scheduler="threads", **options)
    plexo.imwrite(tmp_path / "s.orvek", array, **options)
    assert_same_files(tmp_path / "d.orvek", tmp_path / "s.orvek")
    with plexo.open(tmp_path / "d.orvek") as image:
        assert image.dtype == array.dtype and image.unit == options.get("unit", "")
        assert image.spacing == tuple(options.get("spacing", (1.0,) * array.ndim))
        np.testing.assert_array_equal(image.read(), array)


@pytest.mark.parametrize("arguments, error, match", [
    (dict(spacings=(1.0, 1.0)), TypeError, r"unexpected keyword arguments 'spacings'"),
    (dict(units="um", scheduler="threads", colour=1), TypeError, r"unexpected keyword arguments 'colour', 'units'"),
    (dict(properties=vexa.ImageProperties(), unit="um"), TypeError, r"either properties= or unit=, not both"),
    (dict(spacing=(1.0,)), ValueError, "one value per spatial axis"),
    (dict(metadata={"flag": True}), TypeError, r"metadata\['flag'\]: bool"),
    (dict(metadata="hello"), TypeError, "metadata must be a mapping"),
    (dict(like=np.zeros((2, 3))), TypeError, "like= takes a plexo.Image, a path or URI"),
])
def test_keywords_write_dask_does_not_take_are_refused_before_anything_is_written(tmp_path, arguments, error, match):
    with pytest.raises(error, match=match):
        plexo_dask.write_dask(da.ones((2, 3), chunks=1), tmp_path / "x.orvek", **arguments)
    assert os.listdir(tmp_path) == []


@pytest.fixture
def calibrated(tmp_path):
    """An image with a calibration and metadata to take with like=, and its pixels."""
    pixels = volume(shape=(4, 5, 6))
    path = tmp_path / "in.orvek"
    plexo.imwrite(path, pixels, spacing=(2.0, 0.5, 0.25), origin=(10.0, -3.0, 4.0), unit="um",
                  directions=[[1, 0, 0], [0, 0, 1], [0, -1, 0]], metadata={"scanner": {"id": 7}})
    return path, pixels


@pytest.mark.parametrize("like", ["to_dask array", "Image.to_dask array", "path", "image"])
def test_like_writes_an_array_back_with_the_calibration_of_its_image(tmp_path, calibrated, like):
    path, pixels = calibrated
    with plexo.open(path) as image:
        x = image.to_dask() if like == "Image.to_dask array" else plexo.to_dask(path)
        reference = {"to_dask array": x, "Image.to_dask array": x, "path": str(path), "image": image}[like]
        plexo_dask.write_dask(x.astype(np.float32) / 2, tmp_path / "half.orvek", like=reference, scheduler="threads")
        plexo_dask.write_dask(x, tmp_path / "copy.orvek", like=reference, unit="mm", metadata={"step": "copy"},
                              scheduler="threads")
        expected = (image.spacing, image.origin, image.directions.tolist())
    with plexo.open(tmp_path / "half.orvek") as half:
        assert (half.spacing, half.origin, half.directions.tolist()) == expected
        assert half.unit == "um" and half.metadata == {"scanner": {"id": 7}}
        np.testing.assert_array_equal(half.read(), pixels.astype(np.float32) / 2)
    with plexo.open(tmp_path / "copy.orvek") as copy:  # keywords replace what like= holds
        assert (copy.spacing, copy.unit, copy.metadata) == (expected[0], "mm", {"step": "copy"})


@pytest.mark.parametrize("array, like, error, match", [
    (lambda x: x + 1, lambda x, path: x + 1, TypeError, "not one computed from it"),
    (lambda x: x[0], lambda x, path: x, ValueError, "like= describes 3 spatial axes, the array has 2"),
    (lambda x: x, lambda x, path: path.with_name("none.orvek"), FileNotFoundError, "none.orvek"),
])
def test_like_that_cannot_describe_the_array_is_refused(tmp_path, calibrated, array, like, error, match):
    path, _ = calibrated
    x = plexo.to_dask(path)
    with pytest.raises(error, match=match):
        plexo_dask.write_dask(array(x), tmp_path / "out.orvek", like=like(x, path), scheduler="threads")
    assert not (tmp_path / "out.orvek").exists()


def _fail_on_last_block(block, block_info=None):
    if block_info[None]["chunk-location"][0] == block_info[None]["num-chunks"][0] - 1:
        raise RuntimeError("no pixels for the last slab")
    return block


def test_a_failed_computation_leaves_the_existing_image_untouched(tmp_path, scheduler):
    path = tmp_path / "v.orvek"
    write(volume(), path)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    failing = da.from_array(volume() * 2, chunks=(2, 10, 12)).map_blocks(_fail_on_last_block, dtype=np.uint16)
    with pytest.raises(RuntimeError, match="no pixels for the last slab"):
        plexo_dask.write_dask(failing, path, **scheduler)
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before


@pytest.mark.parametrize("array, path, error, match", [
    (da.ones((2, 3)), "x.tif", ValueError, "needs the extension .orvek"),
    (da.ones((2, 3)), "x", ValueError, "needs the extension .orvek"),
    (da.ones((2, 3)), "none/x.orvek", FileNotFoundError, "does not exist"),
    (da.ones(()), "x.orvek", ValueError, "at least one axis"),
    (da.from_array(np.array(["a", "b"])), "x.orvek", TypeError, "no data type for numpy dtype"),
    (da.ones(6, chunks=2)[da.ones(6, chunks=2) > 0], "x.orvek", ValueError, "compute_chunk_sizes"),
])
def test_arrays_and_paths_that_cannot_be_written(tmp_path, array, path, error, match):
    with pytest.raises(error, match=match):
        plexo_dask.write_dask(array, tmp_path / path, scheduler="threads")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("chunk_size, shape, planes", [
    ("1MiB", (40, 256, 256), (16, 16, 8)),      # 16 planes of 64 KiB
    ("4MiB", (40, 256, 256), (40,)),            # more than the image: one chunk
    ("80KiB", (4, 256, 256), (1, 1, 1, 1)),     # 1.25 planes: the nearer, one
    ("32KiB", (2, 256, 256), (1, 1)),           # half a plane: planes are cut to the size
])
def test_default_chunks_are_whole_planes_near_dask_s_chunk_size(tmp_path, chunk_size, shape, planes):
    import dask
    from dask.utils import parse_bytes
    path = write(np.zeros(shape, np.uint8), tmp_path / "v.orvek")
    with dask.config.set({"array.chunk-size": chunk_size}):
        chunks = plexo_dask.to_dask(path).chunks
    assert chunks[0] == planes
    whole = all(len(c) == 1 for c in chunks[1:])
    assert whole == (planes != (1, 1)) and np.prod([max(c) for c in chunks[1:]]) <= parse_bytes(chunk_size)


def _pickled_sources(tmp_path):
    """(image, what its pixels are): a file, a frame of a multi-image, an image in memory."""
    single = volume()
    path = write(single, tmp_path / "single.orvek")
    frames = [volume("uint8", (2, 3, 4)), volume("float32", (3, 5))]
    series = tmp_path / "series.orvek"
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(series))
    memory = plexo.Image.from_array(volume("int16", (3, 4, 5)), spacing=(2.0, 1.0, 0.5), unit="um",
                                    metadata={"where": "memory"})
    return [(plexo.open(path), single), (plexo.open(series)[1], frames[1]), (memory, volume("int16", (3, 4, 5)))]


def test_images_pickle_as_what_reopens_them(tmp_path):
    for image, pixels in _pickled_sources(tmp_path):
        data = pickle.dumps(image)
        if image.path is not None:
            # Nothing of the view and no pixels travel: the location, frame and format.
            assert len(data) < 400 and pixels.tobytes() not in data
        copy = pickle.loads(data)
        np.testing.assert_array_equal(copy.read(), pixels)
        assert (copy.shape, copy.dtype, copy.spacing, copy.unit, copy.metadata) == \
            (image.shape, image.dtype, image.spacing, image.unit, image.metadata)
        np.testing.assert_array_equal(copy.to_dask().compute(scheduler="threads"), pixels)
    with plexo.open(tmp_path / "series.orvek") as series:
        assert [frame.read().tolist() for frame in pickle.loads(pickle.dumps(series))] == \
            [frame.read().tolist() for frame in series]


def test_images_travel_to_the_workers_of_a_cluster(tmp_path, cluster):
    for image, pixels in _pickled_sources(tmp_path):
        assert cluster.submit(lambda im: float(im.read().sum()), image).result(timeout=60) == float(pixels.sum())
        [scattered] = cluster.scatter([image])
        assert cluster.submit(lambda im: im.shape, scattered).result(timeout=60) == pixels.shape
        np.testing.assert_array_equal(cluster.compute(da.from_array(image, chunks=2)).result(timeout=60), pixels)


@pytest.mark.parametrize("error", [vexa.Error("a failure"), vexa.InvalidArgument("a bad value"),
                                   plexo.MissingFileError("/data/scan.orvek"),
                                   plexo.PermissionDenied("cannot write /data/scan.orvek", 13, "/data/scan.orvek")])
def test_errors_travel_from_workers_as_their_class_message_and_file(error):
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error) and str(copy) == str(error)
    assert getattr(copy, "errno", None) == getattr(error, "errno", None)
    assert getattr(copy, "filename", None) == getattr(error, "filename", None)


def test_write_dask_names_the_axes_and_like_keeps_the_names(tmp_path):
    import dask.array as da
    pixels = np.arange(2 * 3 * 4 * 5, dtype=np.uint16).reshape(2, 3, 4, 5)
    named = tmp_path / "named.orvek"
    plexo.write_dask(da.from_array(pixels, chunks=(1, 3, 4, 5)), named, axes="TZYX", scheduler="threads")
    reference = tmp_path / "reference.orvek"
    plexo.imwrite(reference, pixels, axes="TZYX")
    assert named.read_bytes().replace(b"named", b"X") == reference.read_bytes().replace(b"reference", b"X")
    with plexo.open(named) as image:
        assert image.axes == ("T", "Z", "Y", "X")
    copy = tmp_path / "copy.orvek"
    source = plexo.to_dask(named)
    plexo.write_dask(source, copy, like=source, scheduler="threads")
    with plexo.open(copy) as image:
        assert image.axes == ("T", "Z", "Y", "X")
    renamed = tmp_path / "renamed.orvek"
    plexo.write_dask(source, renamed, like=named, axes=["t", "z", "row", "col"], scheduler="threads")
    with plexo.open(renamed) as image:
        assert image.axes == ("t", "z", "row", "col")
