"""What survives a rewrite: writers killed at moments spread over the write, readers in other
processes while a writer replaces their image, a view written onto its own files, claims that no
file backs, and an interpreter that exits while a daemon thread reads.

Writers run in child processes (a fresh interpreter each), so that a kill hits a real write.
Every outcome is judged as the old image, the new image, or a clear error: never other pixels.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import plexo
import vexa

pytestmark = pytest.mark.usefixtures("orvek")

_STAGE = os.environ.get("PLEXO_PYTHON_PATH")


def _child_env():
    env = dict(os.environ)
    if _STAGE:
        env["PYTHONPATH"] = _STAGE + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _old_image():
    """The image on disk before each rewrite: uint16, small."""
    return (np.arange(8 * 64 * 96, dtype=np.uint16) * 7).reshape(8, 64, 96)


def _new_image():
    """What the killed writers write: float32, larger (16 MiB), another shape."""
    return (np.arange(16 * 512 * 512, dtype=np.float32) % 65521).reshape(16, 512, 512) + 0.5


# The child builds the new image, says "go" just before the write and writes; `{path}` is the
# destination.
_WRITERS = {
    "write_view": """
        image = vexa.image_from_numpy(new)
        print("go", flush=True)
        plexo.write_view(image, {path!r})
    """,
    "multi-image": """
        multi = vexa.multi_image_from_images([vexa.image_from_numpy(new[:8]), vexa.image_from_numpy(new[8:])])
        print("go", flush=True)
        plexo.write_view(multi, {path!r})
    """,
    "write_dask": """
        import dask.array as da
        import plexo.dask
        array = da.from_array(new, chunks=(4, 512, 512))
        print("go", flush=True)
        plexo.dask.write_dask(array, {path!r}, scheduler="threads")
    """,
}

_CHILD_PROLOGUE = """
import numpy as np
import plexo
import vexa
plexo.init()
new = (np.arange(16 * 512 * 512, dtype=np.float32) % 65521).reshape(16, 512, 512) + 0.5
"""


def _start_writer(kind, path):
    code = _CHILD_PROLOGUE + textwrap.dedent(_WRITERS[kind]).format(path=str(path)) + '\nprint("done", flush=True)\n'
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=_child_env(), text=True)
    line = child.stdout.readline()
    assert line.strip() == "go", child.stderr.read()
    return child


def _write_old(kind, path):
    old = _old_image()
    if kind == "multi-image":
        plexo.write_view(vexa.multi_image_from_images([vexa.image_from_numpy(old[:4]), vexa.image_from_numpy(old[4:])]),
                         str(path))
    else:
        plexo.write_view(vexa.image_from_numpy(old), str(path))


def _frames(kind, path):
    """The pixels at `path` as a list of arrays (one per frame)."""
    view = plexo.open_view(str(path))
    if kind == "multi-image":
        multi = vexa.as_multi_image(view)
        return [vexa.image_to_numpy(multi.frame(i)) for i in range(multi.frameCount())]
    return [vexa.image_to_numpy(vexa.as_image(view))]


def _judge(kind, path):
    """'old', 'new' or 'error' (a clear error: no header during the final renames); anything
    else fails the test."""
    try:
        frames = _frames(kind, path)
    except vexa.Error as error:
        assert str(path) in str(error), str(error)
        return "error"
    old, new = _old_image(), _new_image()
    halves = {"old": [old[:4], old[4:]], "new": [new[:8], new[8:]]} if kind == "multi-image" else \
        {"old": [old], "new": [new]}
    for name, expected in halves.items():
        if len(frames) == len(expected) and all(
                f.shape == e.shape and f.dtype == e.dtype and np.array_equal(f, e) for f, e in zip(frames, expected)):
            return name
    pytest.fail(f"{kind}: {path} reads without an error as neither the old nor the new image: "
                f"{[(f.shape, f.dtype) for f in frames]}")


def _write_duration(kind, tmp_path):
    """Seconds that a whole write takes here, start-up excluded."""
    path = tmp_path / "timing" / "scan.orvek"
    path.parent.mkdir()
    _write_old(kind, path)
    child = _start_writer(kind, path)
    start = time.monotonic()
    assert child.stdout.readline().strip() == "done", child.stderr.read()
    duration = time.monotonic() - start
    assert child.wait(timeout=120) == 0, child.stderr.read()
    child.stderr.close()
    child.stdout.close()
    return duration


@pytest.mark.parametrize("kind", list(_WRITERS))
def test_a_writer_killed_at_any_moment_leaves_the_old_image_the_new_one_or_a_clear_error(kind, tmp_path):
    duration = _write_duration(kind, tmp_path)
    outcomes = []
    folders = []
    for trial in range(16):
        folder = tmp_path / f"trial{trial}"
        folder.mkdir()
        folders.append(folder)
        path = folder / "scan.orvek"
        _write_old(kind, path)
        child = _start_writer(kind, path)
        # Kills spread evenly over the write and a little past it; the early ones land inside it
        # even when the timed write ran many times slower than these (a loaded machine).
        time.sleep((trial + 0.5) / 16 * duration * 1.2)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stderr.close()
        outcomes.append(_judge(kind, path))
    print(kind, {o: outcomes.count(o) for o in set(outcomes)})
    assert set(outcomes) <= {"old", "new", "error"}
    assert "old" in outcomes, outcomes  # kills during the write keep the old image
    # A later write in each folder (another process) removes what the killed writers left.
    code = "import numpy as np, plexo, vexa\nplexo.init()\n" + "".join(
        f"plexo.write_view(vexa.image_from_numpy(np.zeros((2, 2), np.uint8)), {str(f / 'other.orvek')!r})\n"
        for f in folders)
    subprocess.run([sys.executable, "-c", code], check=True, env=_child_env(), timeout=120)
    for folder in folders:
        assert [n for n in os.listdir(folder) if ".plexo-" in n] == []


_READER = """
import sys
import numpy as np
import plexo
import vexa
plexo.init()
path = sys.argv[1]
a = np.arange(64 * 256 * 256, dtype=np.uint16).reshape(64, 256, 256)
b = np.full((32, 128, 128), 7.25, dtype=np.float64)
counts = {"a": 0, "b": 0, "error": 0}
for _ in range(300):
    try:
        image = vexa.as_image(plexo.open_view(path))
        whole = vexa.image_to_numpy(image)
        region = vexa.image_to_numpy(image, origin=(3, 5, 7), size=(16, 16, 4))
    except vexa.Error as error:
        assert path in str(error), str(error)
        counts["error"] += 1
        continue
    if whole.dtype == a.dtype and np.array_equal(whole, a) and np.array_equal(region, a[7:11, 5:21, 3:19]):
        counts["a"] += 1
    elif whole.dtype == b.dtype and np.array_equal(whole, b) and np.array_equal(region, b[7:11, 5:21, 3:19]):
        counts["b"] += 1
    else:
        sys.exit("a read gave neither image: %s %s" % (whole.dtype, whole.shape))
print(counts)
"""


def test_readers_in_another_process_see_one_whole_image_during_rewrites(tmp_path):
    path = tmp_path / "shared.orvek"
    a = np.arange(64 * 256 * 256, dtype=np.uint16).reshape(64, 256, 256)
    b = np.full((32, 128, 128), 7.25, dtype=np.float64)
    plexo.write_view(vexa.image_from_numpy(a), str(path))
    reader = subprocess.Popen([sys.executable, "-c", _READER, str(path)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=_child_env(), text=True)
    rewrites = 0
    while reader.poll() is None:
        plexo.write_view(vexa.image_from_numpy(b if rewrites % 2 == 0 else a), str(path))
        rewrites += 1
    out, err = reader.communicate()
    assert reader.returncode == 0, (reader.returncode, err)  # a fault would be -SIGBUS
    assert rewrites > 10
    counts = eval(out)  # the reader's own dict literal
    # An open that falls in the short window of the renames finds no header ("No such file"),
    # a clean error; how often depends on the machine's load (3 to 60 of 300 seen here), but
    # most reads see a whole image.
    assert counts["error"] < counts["a"] + counts["b"], counts


def test_a_view_written_onto_its_own_files(tmp_path):
    path = tmp_path / "self.orvek"
    pixels = np.random.default_rng(3).integers(0, 60000, size=(6, 70, 90), dtype=np.uint16)
    plexo.write_view(vexa.image_from_numpy(pixels), str(path))
    plexo.write_view(plexo.read_image(str(path)), str(path))
    assert np.array_equal(vexa.image_to_numpy(plexo.read_image(str(path))), pixels)
    # From a numpy mapping of its own data file.
    mapped = np.memmap(tmp_path / "self.bin", dtype=np.uint16, mode="r", shape=pixels.shape)
    plexo.write_view(vexa.image_from_numpy(mapped), str(path))
    del mapped
    assert np.array_equal(vexa.image_to_numpy(plexo.read_image(str(path))), pixels)
    assert [n for n in os.listdir(tmp_path) if ".plexo-" in n] == []


@pytest.fixture
def umask_022():
    previous = os.umask(0o022)
    yield
    os.umask(previous)


def test_write_dask_makes_files_like_write_view(tmp_path, umask_022):
    import dask.array as da
    import plexo.dask
    pixels = np.arange(4 * 30 * 20, dtype=np.int32).reshape(4, 30, 20)
    plexo.dask.write_dask(da.from_array(pixels, chunks=(2, 30, 20)), tmp_path / "d.orvek", scheduler="threads")
    plexo.write_view(vexa.image_from_numpy(pixels), str(tmp_path / "v.orvek"))
    for name in ("d.orvek", "d.bin"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == 0o644
    assert (tmp_path / "d.bin").read_bytes() == (tmp_path / "v.bin").read_bytes()
    plexo.dask.write_dask(da.from_array(pixels, chunks=(2, 30, 20)), tmp_path / "d.orvek", scheduler="threads",
                         durable=True)
    assert sorted(os.listdir(tmp_path)) == ["d.bin", "d.orvek", "v.bin", "v.orvek"]


@pytest.mark.parametrize("shape, claim", [
    ([1 << 50], "1 PiB"),
    ([1 << 20, 1 << 20, 1 << 12], "4 PiB"),
])
def test_claims_no_data_file_backs_are_refused_before_anything_is_built(tmp_path, shape, claim):
    import plexo.dask
    header = tmp_path / "lie.orvek"
    header.write_text(json.dumps({"data": "lie.bin", "dtype": 65800, "shape": shape, "view_type": "ImageView"}))
    (tmp_path / "lie.bin").write_bytes(bytes(16))
    for open_it in (lambda: plexo.open_view(str(header)), lambda: plexo.dask.to_dask(header)):
        with pytest.raises(vexa.Error, match="holds 16 bytes, but the header .* needs"):
            open_it()


def test_a_fifo_does_not_block_and_other_threads_run_meanwhile(tmp_path):
    import threading
    fifo = tmp_path / "pipe.orvek"
    os.mkfifo(fifo)
    with pytest.raises(vexa.Error, match="not a regular file \\(a FIFO\\)"):
        plexo.open_view(str(fifo))
    # The interpreter lock is free while a file is opened: a slow open does not stop other threads.
    big = tmp_path / "big.orvek"
    plexo.write_view(vexa.image_from_numpy(np.zeros((64, 512, 512), np.uint16)), str(big))
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        for _ in range(20):
            plexo.write_view(plexo.read_image(str(big)), str(big))
    finally:
        stop.set()
        thread.join()
    assert len(ticks) > 20


_DAEMON_AT_EXIT = """
import threading
import time
import numpy as np
import plexo
import vexa
plexo.init()
image = plexo.read_image({path!r})
started = threading.Event()

def read_forever():
    while True:
        started.set()
        vexa.image_to_numpy(image)

threading.Thread(target=read_forever, daemon=True).start()
started.wait()
time.sleep(0.02)
"""


def test_interpreter_exit_with_a_daemon_thread_inside_a_read(tmp_path):
    path = tmp_path / "exit.orvek"
    plexo.write_view(vexa.image_from_numpy(np.ones((32, 512, 512), np.uint16)), str(path))
    code = _DAEMON_AT_EXIT.format(path=str(path))
    for _ in range(12):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_env(),
                              timeout=120)
        assert done.returncode == 0, (done.returncode, done.stderr)


# Values that JSON cannot hold (NaN, infinities) would be written as null and the image could not
# be read back: each is refused before anything is written, and the old image stays.
@pytest.mark.parametrize("keywords, named", [
    ({"origin": (float("nan"), 0.0)}, "origin"),
    ({"origin": (float("-inf"), 0.0)}, "origin"),
    ({"spacing": (float("inf"), 1.0)}, "spacing"),
    ({"metadata": {"k": float("nan")}}, "'k'"),
    ({"metadata": {"run": {"gain": [1.0, float("inf")]}}}, "'gain'"),
])
def test_values_a_header_cannot_hold_are_refused_and_keep_the_old_image(tmp_path, keywords, named):
    path = str(tmp_path / "scan.orvek")
    old = _old_image()
    plexo.imwrite(path, old, spacing=(1.0, 2.0, 3.0))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(vexa.Error, match=f"{named}.*finite numbers only"):
        plexo.imwrite(path, old[0], **keywords)
    assert sorted(os.listdir(tmp_path)) == before
    np.testing.assert_array_equal(plexo.imread(path), old)
    assert plexo.open(path).spacing == (1.0, 2.0, 3.0)


def test_finite_extremes_still_round_trip(tmp_path):
    path = str(tmp_path / "scan.orvek")
    huge = np.finfo(np.float64).max
    plexo.imwrite(path, np.zeros((2, 3), np.uint8), origin=(-huge, 0.0), spacing=(1e-300, huge),
                  metadata={"k": -0.0, "tiny": 5e-324})
    with plexo.open(path) as image:
        assert image.origin == (-huge, 0.0) and image.spacing == (1e-300, huge)
        assert image.metadata == {"k": -0.0, "tiny": 5e-324}
