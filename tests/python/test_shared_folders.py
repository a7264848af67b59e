"""Writers and readers in folders that other users may write: a group-shared folder (0777, no
sticky bit), a sticky /tmp-like one (1777), links in them, leftovers planted in them, and
rewrites that readers meet. Real processes and a real second user (nobody, through setpriv).

Each attack comes with its benign twin, which must keep working.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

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


def _as_nobody(*command):
    done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def shared_folder(request):
    """A folder everyone may write: `request.param` "group" (0777) or "sticky" (1777)."""
    base = tempfile.mkdtemp(prefix="plexo-shared-")
    os.chmod(base, 0o755)
    folder = os.path.join(base, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o1777 if getattr(request, "param", "group") == "sticky" else 0o777)
    private = os.path.join(base, "private")
    os.mkdir(private, 0o700)
    yield folder, private
    shutil.rmtree(base, ignore_errors=True)


def _secret(private):
    """A root-only file elsewhere, which no write into the shared folder may touch."""
    path = os.path.join(private, "secret.conf")
    with open(path, "w") as file:
        file.write("ROOT-ONLY")
    os.chmod(path, 0o600)
    return path


def _untouched(path, text="ROOT-ONLY", mode=0o600):
    info = os.stat(path)
    with open(path) as file:
        assert file.read() == text
    assert stat.S_IMODE(info.st_mode) == mode and info.st_uid == 0


def _temporaries(folder):
    return sorted(name for name in os.listdir(folder) if ".plexo-" in name and name.endswith(".tmp") and
                  "-lock" not in name)


# ---- 1. staged files are written through the library's descriptors ----

@pytest.mark.parametrize("swap", ["link to a root-only file", "another file", None])
def test_a_temporary_swapped_under_its_name_is_never_written_or_bound(shared_folder, swap):
    folder, private = shared_folder
    secret = _secret(private)
    target = os.path.join(folder, "out.tif")
    replacement = vexa.FileReplacement.create(target, False)
    temporary = replacement.temporary()
    fd = replacement.openTemporary(temporary)
    if swap == "link to a root-only file":
        _as_nobody("sh", "-c", f'rm -f "{temporary}" && ln -s "{secret}" "{temporary}"')
    elif swap == "another file":
        _as_nobody("sh", "-c", f'rm -f "{temporary}" && echo planted > "{temporary}"')
    with os.fdopen(fd, "wb") as file:
        file.write(b"NEW-CONTENT")
    if swap is None:
        replacement.bind(temporary, target)
        replacement.commit()
        with open(target, "rb") as file:
            assert file.read() == b"NEW-CONTENT"
    else:
        with pytest.raises(vexa.Error, match="was replaced by another file"):
            replacement.bind(temporary, target)
        replacement.discard()
        assert not os.path.exists(target)
    _untouched(secret)


# A write_dask whose first chunk waits until the marker's ".go" file exists, after saying
# "paused" once its staged data file exists.
_PAUSED_WRITE_DASK = textwrap.dedent("""
    import os, sys, time
    import dask, dask.array as da
    import plexo
    path, marker = sys.argv[1], sys.argv[2]

    def block(x, block_info=None):
        if block_info[0]["chunk-location"][0] == 0:
            print("paused", flush=True)
            while not os.path.exists(marker + ".go"):
                time.sleep(0.02)
        return x + 7

    array = da.zeros((4, 64, 64), dtype="uint16", chunks=(1, 64, 64)).map_blocks(block, dtype="uint16")
    try:
        with dask.config.set(scheduler="synchronous"):
            plexo.write_dask(array, path)
    except Exception as error:
        print("refused", error, flush=True)
        sys.exit(3)
    print("written", flush=True)
""")


@pytest.mark.parametrize("attack", [True, False])
def test_write_dask_chunks_never_go_through_a_planted_link(shared_folder, attack):
    folder, private = shared_folder
    secret = _secret(private)
    path = os.path.join(folder, "scan.orvek")
    marker = os.path.join(private, "marker")
    child = subprocess.Popen([sys.executable, "-c", _PAUSED_WRITE_DASK, path, marker], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=_child_env())
    assert child.stdout.readline().strip() == "paused", child.stderr.read()
    if attack:
        [temporary] = _temporaries(folder)
        staged = os.path.join(folder, temporary)
        _as_nobody("sh", "-c", f'rm -f "{staged}" && ln -s "{secret}" "{staged}"')
    open(marker + ".go", "w").close()
    out, err = child.communicate(timeout=120)
    if attack:
        assert child.returncode == 3, out + err
        assert "no longer the file the writer made" in out or "symbolic links" in out, out
        assert not os.path.exists(path)
    else:
        assert child.returncode == 0, out + err
        assert (plexo.imread(path) == 7).all()
    _untouched(secret)


# ---- 2. recovery settles only what the dead writer could have made ----

_TOKEN = "4242-deadbeef-00000000000000aa"


def _plant(folder, files):
    """Files made by nobody: {name: content}."""
    script = "; ".join(f"printf '%s' '{content}' > '{os.path.join(folder, name)}'" for name, content in files.items())
    _as_nobody("sh", "-c", script)


@pytest.mark.parametrize("shared_folder", ["sticky", "group"], indirect=True)
def test_planted_leftovers_never_replace_another_users_file(shared_folder):
    folder, _ = shared_folder
    important = os.path.join(folder, "important.txt")
    with open(important, "w") as file:
        file.write("ROOT-CONTENT")
    os.chmod(important, 0o644)
    header = '{"data": "important.txt", "dtype": 1032, "shape": [12], "view_type": "ImageView"}'
    _plant(folder, {f".ghost.orvek.plexo-{_TOKEN}-lock.tmp": "",
                    f".ghost.orvek.plexo-{_TOKEN}-h.old": header,
                    f".important.txt.plexo-{_TOKEN}-1.old": "ATTACKER-CONTENT"})
    plexo.imwrite(os.path.join(folder, "mine.orvek"), np.arange(6, dtype=np.uint8))
    _untouched(important, "ROOT-CONTENT", 0o644)


def test_a_dead_writer_of_another_user_is_still_rolled_back(shared_folder):
    """The twin: nobody's own image, whose writer died with its old header aside, comes back."""
    folder, _ = shared_folder
    old = np.frombuffer(b"OLD-PIXELS12", dtype=np.uint8)
    plexo.imwrite(os.path.join(folder, "ghost.orvek"), old)
    with open(os.path.join(folder, "ghost.orvek")) as file:
        header = file.read()
    os.remove(os.path.join(folder, "ghost.orvek"))
    os.remove(os.path.join(folder, "ghost.bin"))
    _plant(folder, {f".ghost.orvek.plexo-{_TOKEN}-lock.tmp": "",
                    f".ghost.orvek.plexo-{_TOKEN}-h.old": header.replace("'", ""),
                    f".ghost.bin.plexo-{_TOKEN}-1.old": "OLD-PIXELS12",
                    "ghost.bin": "NEWNEWNEWNEW"})
    plexo.imwrite(os.path.join(folder, "other.orvek"), np.zeros(3, np.uint8))
    assert (plexo.imread(os.path.join(folder, "ghost.orvek")) == old).all()
    assert not [name for name in os.listdir(folder) if _TOKEN in name]


def test_a_dead_writer_of_another_users_image_is_rolled_back(shared_folder):
    """nobody rewrote root's image in a shared folder and died during the renames: root's old
    header and data, kept aside under nobody's token, come back over nobody's new data file."""
    folder, _ = shared_folder
    old = np.frombuffer(b"ROOTS-PIXELS", dtype=np.uint8)
    plexo.imwrite(os.path.join(folder, "scan.orvek"), old)
    os.rename(os.path.join(folder, "scan.orvek"), os.path.join(folder, f".scan.orvek.plexo-{_TOKEN}-h.old"))
    os.link(os.path.join(folder, "scan.bin"), os.path.join(folder, f".scan.bin.plexo-{_TOKEN}-1.old"))
    os.remove(os.path.join(folder, "scan.bin"))
    _plant(folder, {f".scan.orvek.plexo-{_TOKEN}-lock.tmp": "", "scan.bin": "NOBODYS-DATA"})
    plexo.imwrite(os.path.join(folder, "other.orvek"), np.zeros(3, np.uint8))
    assert (plexo.imread(os.path.join(folder, "scan.orvek")) == old).all()
    assert os.stat(os.path.join(folder, "scan.bin")).st_uid == 0


@pytest.mark.parametrize("header, data", [("scan.mhd", "scan.raw"), ("scan.nhdr", "scan.raw")])
def test_a_dead_writer_of_a_format_without_a_header_reader_is_rolled_back(tmp_path, header, data):
    """No plug-in names the files of such a header: its writer's kept old files still come back."""
    (tmp_path / header).write_text("OLD HEADER")
    (tmp_path / data).write_bytes(b"OLD DATA")
    token = "4242-deadbeef-00000000000000bb"
    os.rename(tmp_path / header, tmp_path / f".{header}.plexo-{token}-h.old")
    os.link(tmp_path / data, tmp_path / f".{data}.plexo-{token}-1.old")
    os.remove(tmp_path / data)
    (tmp_path / data).write_bytes(b"NEW DATA")  # the new file renamed into place (another inode)
    (tmp_path / f".{header}.plexo-{token}-lock.tmp").write_text("")
    plexo.imwrite(tmp_path / "other.orvek", np.zeros(3, np.uint8))
    assert (tmp_path / header).read_text() == "OLD HEADER"
    assert (tmp_path / data).read_bytes() == b"OLD DATA"


# ---- 3. the kernel's rule for links in shared folders ----

@pytest.fixture
def protected_symlinks():
    setting = "/proc/sys/fs/protected_symlinks"
    with open(setting) as file:
        before = file.read().strip()
    with open(setting, "w") as file:
        file.write("1")
    yield
    with open(setting, "w") as file:
        file.write(before)


@pytest.mark.usefixtures("protected_symlinks")
@pytest.mark.parametrize("shared_folder", ["sticky"], indirect=True)
@pytest.mark.parametrize("owner", ["nobody", "root"])
def test_another_users_link_in_a_sticky_folder_is_not_followed(shared_folder, owner):
    folder, private = shared_folder
    secret = _secret(private)
    link = os.path.join(folder, "scan.orvek")
    if owner == "nobody":
        _as_nobody("ln", "-s", secret, link)
        with pytest.raises(PermissionError):
            open(link, "a").close()  # the kernel's own refusal, for comparison
        with pytest.raises(vexa.Error, match="another user owns"):
            plexo.imwrite(link, np.zeros(4, np.uint8))
        _untouched(secret)
    else:
        target = os.path.join(private, "scan.orvek")
        plexo.imwrite(target, np.zeros(2, np.uint8))
        os.symlink(target, link)
        plexo.imwrite(link, np.arange(4, dtype=np.uint8))
        assert (plexo.imread(target) == np.arange(4)).all()
        _untouched(secret)


# ---- 4. a header link takes every file of the image along ----

@pytest.mark.parametrize("link", ["x.orvek", "latest.orvek"])
def test_a_header_link_into_another_folder_keeps_header_and_data_together(tmp_path, link):
    (tmp_path / "real").mkdir()
    (tmp_path / "links").mkdir()
    real = tmp_path / "real" / "x.orvek"
    plexo.imwrite(real, np.arange(100, dtype=np.uint16).reshape(10, 10))
    # Another image beside the target, named as the link is: never touched.
    plexo.imwrite(tmp_path / "real" / "latest.orvek", np.ones((2, 2), np.uint8))
    (tmp_path / "links" / link).symlink_to("../real/x.orvek")
    new = np.full((3, 4), 9, np.uint16)
    plexo.imwrite(tmp_path / "links" / link, new)
    for path in (real, tmp_path / "links" / link):
        np.testing.assert_array_equal(plexo.imread(path), new)
    np.testing.assert_array_equal(plexo.imread(tmp_path / "real" / "latest.orvek"), np.ones((2, 2), np.uint8))
    assert sorted(os.listdir(tmp_path / "links")) == [link]
    assert sorted(os.listdir(tmp_path / "real")) == ["latest.bin", "latest.orvek", "x.bin", "x.orvek"]
    assert (tmp_path / "links" / link).is_symlink()


@pytest.mark.parametrize("kind", ["relative", "in the working folder"])
def test_a_header_link_given_as_a_relative_name_is_written(tmp_path, monkeypatch, kind):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "x.orvek").write_text("{}")
    (tmp_path / "x.orvek").symlink_to("real/x.orvek")
    monkeypatch.chdir(tmp_path)
    name = "x.orvek" if kind == "in the working folder" else "./x.orvek"
    plexo.write_view(vexa.image_from_numpy(np.full((2, 3), 5, np.uint8)), name)
    np.testing.assert_array_equal(plexo.imread(tmp_path / "real" / "x.orvek"), np.full((2, 3), 5))


# ---- 5. readers during rewrites ----

_REWRITER = textwrap.dedent("""
    import sys
    import numpy as np
    import plexo
    path, rounds = sys.argv[1], int(sys.argv[2])
    print("ready", flush=True)
    for i in range(rounds):
        plexo.imwrite(path, np.full((32, 32), i % 2 + 1, np.uint8))
""")


def test_a_reader_during_rewrites_gets_the_old_image_or_the_new_one(tmp_path):
    path = str(tmp_path / "scan.orvek")
    plexo.imwrite(path, np.full((32, 32), 1, np.uint8))
    child = subprocess.Popen([sys.executable, "-c", _REWRITER, path, "300"], stdout=subprocess.PIPE, text=True,
                             env=_child_env())
    assert child.stdout.readline().strip() == "ready"
    opened = 0
    while child.poll() is None:
        pixels = plexo.imread(path)
        assert pixels.shape == (32, 32) and len(np.unique(pixels)) == 1 and pixels[0, 0] in (1, 2)
        opened += 1
    assert child.returncode == 0
    assert opened > 10


# ---- 6. the old image's files that the new one has not ----

def _single(path, value):
    plexo.imwrite(path, np.full((4, 4), value, np.uint8))


def _multi(path, value, frames=3):
    plexo.write_view(vexa.multi_image_from_images(
        [vexa.image_from_numpy(np.full((4, 4), value, np.uint8)) for _ in range(frames)]), str(path))


@pytest.mark.parametrize("first, then, left", [
    (_single, _multi, ["scan.orvek", "scan_frame0.bin", "scan_frame1.bin", "scan_frame2.bin"]),
    (_multi, _single, ["scan.bin", "scan.orvek"]),
    (lambda p, v: _multi(p, v, 3), lambda p, v: _multi(p, v, 1), ["scan.orvek", "scan_frame0.bin"]),
    (_single, _single, ["scan.bin", "scan.orvek"]),
])
def test_a_rewrite_leaves_only_the_new_images_files(tmp_path, first, then, left):
    path = tmp_path / "scan.orvek"
    first(path, 1)
    (tmp_path / "scan_frame7.bin").write_bytes(b"not named by any header")
    (tmp_path / "notes.txt").write_text("mine")
    then(path, 2)
    assert sorted(os.listdir(tmp_path)) == sorted(left + ["notes.txt", "scan_frame7.bin"])
    opened = plexo.open(path)
    frames = list(opened) if isinstance(opened, plexo.MultiImage) else [opened]
    assert all((np.asarray(frame) == 2).all() for frame in frames)


def test_a_planted_old_header_names_no_file_to_remove(shared_folder):
    """A header someone else put in place names root's file: the rewrite removes nothing of it."""
    folder, _ = shared_folder
    important = os.path.join(folder, "important.txt")
    with open(important, "w") as file:
        file.write("ROOT-CONTENT")
    os.chmod(important, 0o644)
    _plant(folder, {"scan.orvek": '{"data": "important.txt", "dtype": 1032, "shape": [12], '
                                  '"view_type": "ImageView"}'})
    plexo.imwrite(os.path.join(folder, "scan.orvek"), np.zeros(3, np.uint8))
    _untouched(important, "ROOT-CONTENT", 0o644)
