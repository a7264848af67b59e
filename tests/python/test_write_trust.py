"""Writers as another user or process meets them: what a write may touch, who may read it while it
runs, how long it waits for another writer and what it leaves behind. Real processes, a real
unprivileged user (nobody, through setpriv), a real PID namespace (unshare) and real locks (flock).

Each attack comes with its benign twin, which must keep working.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import plexo
import vexa

pytestmark = pytest.mark.usefixtures("orvek")

_STAGE = os.environ.get("PLEXO_PYTHON_PATH")


def _child_env(**extra):
    env = dict(os.environ, **extra)
    if _STAGE:
        env["PYTHONPATH"] = _STAGE + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.fixture
def open_folder():
    """A folder that other users may traverse and list (tmp_path's parents are private to root)."""
    folder = tempfile.mkdtemp(prefix="plexo-trust-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def _as_nobody(*command):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command],
                          capture_output=True, text=True, timeout=60)


# A write that stops after its files are staged, until the file `<marker>.go` exists: it says
# "paused <pid>" once its first chunk is being computed.
_PAUSED_WRITER = textwrap.dedent("""
    import os, sys, time
    import dask, dask.array as da
    import plexo
    path, marker = sys.argv[1], sys.argv[2]

    def block(x, block_info=None):
        if block_info[0]["chunk-location"][0] == 0:
            print("paused", os.getpid(), flush=True)
            while not os.path.exists(marker + ".go"):
                time.sleep(0.02)
        return x + 7

    array = da.zeros((4, 16, 16), dtype="uint16", chunks=(1, 16, 16)).map_blocks(block, dtype="uint16")
    with dask.config.set(scheduler="synchronous"):
        plexo.write_dask(array, path)
    print("written", flush=True)
""")


class PausedWriter:
    def __init__(self, path, prefix=()):
        self.marker = str(path) + ".marker"
        self.child = subprocess.Popen([*prefix, sys.executable, "-c", _PAUSED_WRITER, str(path), self.marker],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_child_env())
        line = self.child.stdout.readline().split()
        assert line[:1] == ["paused"], self.child.stderr.read()
        self.pid = int(line[1])

    def finish(self):
        open(self.marker + ".go", "w").close()
        out, err = self.child.communicate(timeout=120)
        os.unlink(self.marker + ".go")
        return self.child.returncode, out, err


def _staged(folder, *, locks=True):
    """The hidden files of writers in `folder` (with `locks=False`, only those that hold data)."""
    return [name for name in os.listdir(folder) if name.startswith(".") and ".plexo-" in name
            and (locks or not name.endswith("-lock.tmp"))]


@pytest.mark.parametrize("old_mode", [0o600, 0o640])
def test_staged_files_are_never_wider_than_the_image_they_replace(open_folder, old_mode):
    path = os.path.join(open_folder, "scan.orvek")
    plexo.imwrite(path, np.ones((4, 16, 16), np.uint16))
    for name in ("scan.orvek", "scan.bin"):
        os.chmod(os.path.join(open_folder, name), old_mode)
    writer = PausedWriter(path)
    try:
        staged = _staged(open_folder, locks=False)  # a lock file holds nothing
        assert staged
        for name in staged:
            mode = stat.S_IMODE(os.stat(os.path.join(open_folder, name)).st_mode)
            assert mode & ~old_mode == 0, f"{name} is {oct(mode)} while it replaces a {oct(old_mode)} image"
            # Another user cannot read the new pixels before the write ends.
            denied = _as_nobody("cat", os.path.join(open_folder, name))
            assert denied.returncode != 0 and "Permission denied" in denied.stderr
    finally:
        status, _, err = writer.finish()
    assert status == 0, err
    assert {stat.S_IMODE(os.stat(os.path.join(open_folder, n)).st_mode) for n in ("scan.orvek", "scan.bin")} == \
        {old_mode}
    np.testing.assert_array_equal(plexo.imread(path), np.full((4, 16, 16), 7, np.uint16))


def test_a_writer_in_another_pid_namespace_is_not_taken_for_dead(open_folder):
    """Same host name, other PID namespace (a container): its process id means nothing here."""
    path = os.path.join(open_folder, "scan.orvek")
    # Many short processes first, so that the writer's id in its namespace is one that this
    # namespace is unlikely to have.
    bump = "i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done; exec \"$@\""
    writer = PausedWriter(path, prefix=("unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", bump, "sh"))
    try:
        staged = set(_staged(open_folder))
        assert staged
        # Another write in the same folder cleans up after killed writers: it must leave this one.
        plexo.imwrite(os.path.join(open_folder, "other.orvek"), np.zeros((2, 2), np.uint8))
        assert staged <= set(_staged(open_folder))
    finally:
        status, out, err = writer.finish()
    assert status == 0 and "written" in out, err
    np.testing.assert_array_equal(plexo.imread(path), np.full((4, 16, 16), 7, np.uint16))
    assert _staged(open_folder) == []


def test_a_held_folder_lock_is_waited_for_a_bounded_time(open_folder, monkeypatch):
    path = os.path.join(open_folder, "scan.orvek")
    old = np.arange(6, dtype=np.uint8).reshape(2, 3)
    plexo.imwrite(path, old)
    before = sorted(os.listdir(open_folder))
    # Another user's process holds the folder's lock (as `flock -s folder` does).
    holder = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "flock", "-s", open_folder, "sh", "-c", "echo held; exec sleep 60"],
                              start_new_session=True, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"  # the lock is taken
        monkeypatch.setenv("PLEXO_LOCK_TIMEOUT", "1")
        start = time.monotonic()
        with pytest.raises(vexa.Error, match=f"{open_folder}.*another process holds"):
            plexo.imwrite(path, old + 1)
        assert 0.9 <= time.monotonic() - start < 20
        assert sorted(os.listdir(open_folder)) == before
        np.testing.assert_array_equal(plexo.imread(path), old)
    finally:
        os.killpg(holder.pid, 9)  # flock and the sleep that inherited the lock
        holder.wait()
        holder.stdout.close()
    # The twin: once the lock is free the same write goes through.
    plexo.imwrite(path, old + 1)
    np.testing.assert_array_equal(plexo.imread(path), old + 1)


@pytest.fixture
def planted(tmp_path):
    """shared/ holds an image; home/keys (0600) lies beside it, outside shared/."""
    shared, home = tmp_path / "shared", tmp_path / "home"
    shared.mkdir()
    home.mkdir()
    keys = home / "keys"
    keys.write_bytes(b"ssh-ed25519 AAAA\n")
    keys.chmod(0o600)
    return shared, keys


@pytest.mark.parametrize("link, allowed, leaves", [
    ("../home/keys", False, False),        # the attack: refused, keys untouched
    ("{keys}", False, False),              # the same by an absolute link
    ("../home/keys", True, True),          # the switch allows it
    ("inside.bin", False, False),          # the twin: a link that stays in the folder is fine
])
def test_a_data_file_link_leading_out_of_the_folder_is_not_written_through(planted, monkeypatch, link, allowed,
                                                                           leaves):
    shared, keys = planted
    if link == "inside.bin":
        (shared / "inside.bin").write_bytes(b"\0" * 6)
    os.symlink(link.format(keys=keys), shared / "result.bin")
    if allowed:
        monkeypatch.setenv("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "1")
    payload = np.frombuffer(b"PWNED!", np.uint8).reshape(2, 3)
    if link.startswith("inside") or allowed:
        plexo.imwrite(shared / "result.orvek", payload)
        np.testing.assert_array_equal(plexo.imread(shared / "result.orvek"), payload)
    else:
        with pytest.raises(vexa.Error, match="outside"):
            plexo.imwrite(shared / "result.orvek", payload)
        assert os.path.islink(shared / "result.bin") and not (shared / "result.orvek").exists()
    assert (keys.read_bytes() == b"PWNED!") == leaves
    assert stat.S_IMODE(keys.stat().st_mode) == 0o600


def test_no_new_file_carries_setuid_setgid_or_sticky_bits(tmp_path):
    target = tmp_path / "tool"
    target.write_bytes(b"x")
    target.chmod(0o4755 | stat.S_ISGID)
    os.symlink(target, tmp_path / "scan.orvek")  # a header path that is a link: replaced where it points
    plexo.imwrite(tmp_path / "scan.orvek", np.zeros((2, 2), np.uint8))
    for name in ("tool", "tool.bin"):  # the data file is named after the header the link points to
        mode = stat.S_IMODE(os.stat(tmp_path / name).st_mode)
        assert mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX) == 0, (name, oct(mode))


def test_a_rewrite_leaves_only_the_images_files_when_it_returns(tmp_path):
    big = np.ones((80, 1024, 1024), np.uint8)  # 80 MiB: large enough to be freed off the caller's path
    folder = tmp_path / "image"
    for _ in range(3):
        folder.mkdir()
        plexo.imwrite(folder / "scan.orvek", big)
        plexo.imwrite(folder / "scan.orvek", big)  # over a large old image
        assert sorted(os.listdir(folder)) == ["scan.bin", "scan.orvek"]
        shutil.rmtree(folder)  # nothing vanishes under rmtree's feet
