"""Sources and settings that try to make the library do what it should not: files that claim more
than they hold, a disk that fills during a conversion, headers whose names and shapes no file can
have, values that would change on the way, and settings with a second meaning. Real files, real
child processes and a real small file system (tmpfs).

Each comes with its benign twin, which must keep working.
"""
import json
import os
import struct
import subprocess
import sys

import h5py
import numpy as np
import pytest

import plexo
import vexa
from plexo.cli._errors import error_text

pytestmark = pytest.mark.usefixtures("orvek")


def _env(**extra):
    env = dict(os.environ, **extra)
    stage = os.environ.get("PLEXO_PYTHON_PATH")
    if stage:
        env["PYTHONPATH"] = stage + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _cli(*args, **extra):
    return subprocess.run([sys.executable, "-m", "plexo", *map(str, args)], capture_output=True, text=True,
                          env=_env(**extra), timeout=300)


# ---- what a source claims against what it can hold ----

def _tiff(width, height, compression=1, data=b"\0" * 16):
    """A one-page 8-bit TIFF whose header claims `width` x `height` pixels in one strip."""
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
               (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, len(data))]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0" * 4
    return b"II*\0" + struct.pack("<I", 8 + len(data)) + data + ifd


@pytest.mark.parametrize("name, tiff, error", [
    ("uncompressed, 2^31-1 squared", _tiff(2**31 - 1, 2**31 - 1), "more than its 138 bytes can hold: it is damaged"),
    ("deflate, 2^31-1 squared", _tiff(2**31 - 1, 2**31 - 1, compression=8), "can hold compressed"),
    ("uncompressed, honest", _tiff(4, 4), None),
])
def test_a_source_claiming_more_than_it_holds_is_refused_before_any_work(tmp_path, name, tiff, error):
    source = tmp_path / "x.tif"
    source.write_bytes(tiff)
    done = _cli("convert", source, tmp_path / "y.orvek")
    if error is None:
        assert done.returncode == 0, done.stderr
        assert plexo.imread(tmp_path / "y.orvek").shape == (4, 4)
    else:
        assert done.returncode == 1, done.stderr
        [line] = done.stderr.splitlines()
        assert str(source) in line and error in line, line
        assert not (tmp_path / "y.orvek").exists()


@pytest.mark.parametrize("error, text", [
    (MemoryError(), "out of memory (the image needs more memory than the process may use)"),
    (KeyError(), "KeyError (no further detail)"),
    (ValueError("bad value"), "bad value"),
])
def test_every_error_of_a_command_has_a_text(error, text):
    assert error_text(error) == text


def test_a_conversion_refused_memory_says_so(tmp_path):
    """A slab the process may not allocate (as under ulimit -v) gives a line that says so."""
    plexo.imwrite(tmp_path / "in.orvek", np.zeros((8, 256, 256), np.uint8))
    code = ("import sys, numpy\n"
            "def refused(*args, **kwargs):\n"
            "    raise MemoryError()\n"
            "numpy.ascontiguousarray = refused\n"
            "from plexo.cli import main\n"
            "sys.exit(main(sys.argv[1:]))")
    done = subprocess.run([sys.executable, "-c", code, "convert", str(tmp_path / "in.orvek"),
                           str(tmp_path / "out.npy")], capture_output=True, text=True, env=_env(), timeout=300)
    assert done.returncode == 1
    assert f"{tmp_path / 'out.npy'}: out of memory" in done.stderr, done.stderr


# ---- a container on a full disk ----

@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB file system of its own."""
    folder = tmp_path / "small"
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], check=True)
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("planes, fits", [(64, False), (2, True)])
def test_a_container_on_a_full_disk_keeps_its_other_datasets(tmp_path, small_disk, planes, fits):
    container = small_disk / "c.h5"
    with h5py.File(container, "w") as file:
        file["keep"] = np.arange(1000)
    before = container.read_bytes()
    plexo.imwrite(tmp_path / "in.orvek", np.ones((planes, 256, 256), np.uint8))
    done = _cli("convert", tmp_path / "in.orvek", f"{container}:/x")
    if fits:
        assert done.returncode == 0, done.stderr
        with h5py.File(container, "r") as file:
            assert file["x"].shape == (planes, 256, 256)
            np.testing.assert_array_equal(file["keep"][:], np.arange(1000))
    else:
        assert done.returncode == 1, done.stderr
        [line] = done.stderr.splitlines()
        assert f"{container}:/x" in line and "No space left on device" in line, line
        assert container.read_bytes() == before
    assert sorted(os.listdir(small_disk)) == ["c.h5"]


# ---- names, shapes and numbers that no file can have or keep ----

def _header(tmp_path, **changes):
    plexo.imwrite(tmp_path / "good.orvek", np.zeros((2, 3), np.uint8))
    header = json.loads((tmp_path / "good.orvek").read_text())
    header.update(changes)
    path = tmp_path / "bad.orvek"
    path.write_text(json.dumps(header))
    return path


@pytest.mark.parametrize("changes, error", [
    ({"data": "good.bin\u0000.evil"}, 'The data file name "good.bin\\u0000.evil" holds a NUL character'),
    ({"shape": [1] * 100_000}, "a shape of 100000 dimensions; an image has at most 64"),
    ({"shape": [1] * 64 + [3, 2]}, "a shape of 66 dimensions"),
    ({"data": "good.bin"}, None),
])
def test_a_header_no_file_can_match_is_an_error_naming_it(tmp_path, changes, error):
    path = _header(tmp_path, **changes)
    done = _cli("verify", path)
    if error is None:
        assert done.returncode == 0, done.stderr
        assert plexo.imread(path).shape == (2, 3)
        return
    with pytest.raises(vexa.Error) as raised:
        plexo.imread(path)
    assert str(path) in str(raised.value) and error in str(raised.value)
    assert done.returncode == 1 and str(path) in done.stderr and error in done.stderr, done.stderr


@pytest.mark.parametrize("metadata, error", [
    ({"v": [0.5, 2**53 + 1]}, r"metadata\['v'\]: the integer 9007199254740993 in a list of fractions"),
    ({"a": {"v": [2**60 + 1, 1.5]}}, r"metadata\['a'\]\['v'\]: the integer 1152921504606846977 .* would read back"),
    ({"v": [0.5, 2**53], "w": [1, 2**53 + 1], "x": 2**63 - 1}, None),
])
def test_numbers_read_back_exactly_or_are_refused_naming_the_key(tmp_path, metadata, error):
    path = tmp_path / "m.orvek"
    if error is not None:
        with pytest.raises(ValueError, match=error):
            plexo.imwrite(path, np.zeros(3, np.uint8), metadata=metadata)
        assert not path.exists()
        return
    plexo.imwrite(path, np.zeros(3, np.uint8), metadata=metadata)
    read = plexo.open(path).metadata
    assert read == metadata and all(type(a) is type(b) for a, b in zip(read["w"], metadata["w"]))


# ---- settings: one reader, no second meaning ----

_WRITE_AND_READ = "import numpy, plexo; plexo.imwrite('{0}', numpy.zeros(3, 'uint8')); print(plexo.imread('{0}').sum())"


@pytest.mark.parametrize("variable, value, error", [
    ("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "maybe", "PLEXO_ALLOW_DATA_OUTSIDE_FOLDER must be one of 1, 0, true, false, "
                                                 "yes, no, on, off, not 'maybe'"),
    ("PLEXO_MAX_HEADER_BYTES", "-5", "PLEXO_MAX_HEADER_BYTES must be a positive whole number, not '-5'"),
    ("PLEXO_MAX_HEADER_BYTES", "abc", "PLEXO_MAX_HEADER_BYTES must be a positive whole number, not 'abc'"),
    ("PLEXO_MAX_HEADER_BYTES", "99999999999999999999999", "must be a positive whole number"),
    ("PLEXO_LOCK_TIMEOUT", "soon", "PLEXO_LOCK_TIMEOUT must be a positive whole number, not 'soon'"),
    ("PLEXO_LOG_LEVEL", "abc", "PLEXO_LOG_LEVEL must be a level from 0 (off) to 6 (trace), not 'abc'"),
    ("PLEXO_MAX_HEADER_BYTES", "4096", None),
    ("PLEXO_LOCK_TIMEOUT", "5", None),
    ("PLEXO_LOG_LEVEL", "2", None),
    ("PLEXO_ALLOW_DATA_OUTSIDE_FOLDER", "", None),
])
def test_a_setting_it_cannot_use_is_an_error_naming_variable_and_value(tmp_path, variable, value, error):
    done = subprocess.run([sys.executable, "-c", _WRITE_AND_READ.format(tmp_path / "s.orvek")], capture_output=True,
                          text=True, env=_env(**{variable: value}), timeout=120)
    if error is None:
        assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr
    else:
        assert done.returncode != 0 and error in done.stderr, done.stderr


@pytest.mark.parametrize("value, allowed", [
    ("1", True), ("true", True), ("YES", True), ("on", True),
    ("0", False), ("false", False), ("No", False), ("off", False), ("", False),
])
def test_switches_mean_what_they_say(tmp_path, value, allowed):
    """A data file that a link leads to outside the header's folder is read only where the switch
    is on."""
    (tmp_path / "inside").mkdir()
    plexo.imwrite(tmp_path / "inside" / "x.orvek", np.arange(3, dtype=np.uint8))
    os.rename(tmp_path / "inside" / "x.bin", tmp_path / "outside.bin")
    (tmp_path / "inside" / "x.bin").symlink_to("../outside.bin")
    code = f"import plexo; print(plexo.imread({str(tmp_path / 'inside' / 'x.orvek')!r}).tolist())"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=_env(PLEXO_ALLOW_DATA_OUTSIDE_FOLDER=value), timeout=120)
    if allowed:
        assert done.returncode == 0 and done.stdout.strip() == "[0, 1, 2]", done.stderr
    else:
        assert done.returncode != 0 and "outside" in done.stderr, done.stderr
