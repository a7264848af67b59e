"""The `plexo` command line: info, verify, sidecar and convert, run as a user runs them."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import plexo
import vexa
from plexo.cli import main

pytestmark = pytest.mark.usefixtures("orvek")


def run_cli(*args):
    """Runs `python -m plexo ARGS` in a child; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-m", "plexo", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


@pytest.fixture
def volume(tmp_path):
    """A calibrated 3-D uint16 image with metadata, and its pixels."""
    pixels = np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4)
    path = tmp_path / "scan.orvek"
    plexo.imwrite(path, pixels, spacing=(3.0, 2.0, 0.5), origin=(10.0, 20.0, 30.0), unit="mm",
                  metadata={"patient": {"id": 7}, "note": "été"})
    return path, pixels


@pytest.fixture
def multi(tmp_path):
    """A multi-image of two frames of different shape and type."""
    frames = [np.arange(12, dtype=np.uint8).reshape(3, 4), np.linspace(0, 1, 8, dtype=np.float32).reshape(2, 2, 2)]
    views = [plexo.Image.from_array(f).view for f in frames]
    path = tmp_path / "two.orvek"
    plexo.write_view(vexa.multi_image_from_images(views), str(path))
    return path, frames


# -- info -------------------------------------------------------------------------------------


def test_info_json_describes_an_image(volume):
    path, pixels = volume
    done = run_cli("info", "--json", path)
    assert done.returncode == 0, done.stderr
    entry = json.loads(done.stdout)
    assert entry["shape"] == [2, 3, 4] and entry["file_shape"] == [4, 3, 2]
    assert entry["dtype"] == "uint16" and entry["nbytes"] == pixels.nbytes
    calibration = entry["calibration"]
    assert calibration["spacing"] == [0.5, 2.0, 3.0] and calibration["origin"] == [30.0, 20.0, 10.0]
    assert calibration["unit"] == "mm"
    assert entry["metadata"] == {"patient": {"id": 7}, "note": "été"}
    [data] = entry["data_files"]
    assert data["name"] == "scan.bin" and data["size"] == data["needed"] == pixels.nbytes and data["matches"]


def test_info_text_names_shape_type_calibration_and_data_file(volume):
    path, _ = volume
    done = run_cli("info", path)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    for expected in ("(2, 3, 4) (numpy order)", "(4, 3, 2) (file order)", "UINT16", "spacing: (0.5, 2, 3)",
                     "unit: 'mm'", "patient:", "id: 7", "scan.bin: 48 bytes, header needs 48: matches"):
        assert expected in text


def test_info_goes_frame_by_frame(multi):
    path, frames = multi
    entry = json.loads(run_cli("info", "--json", path).stdout)
    assert entry["view_type"] == "MultiImageView"
    assert [f["shape"] for f in entry["frames"]] == [list(f.shape) for f in frames]
    assert [f["dtype"] for f in entry["frames"]] == ["uint8", "float32"]
    assert [f["data_files"][0]["name"] for f in entry["frames"]] == ["two_frame0.bin", "two_frame1.bin"]
    text = run_cli("info", path).stdout
    assert "frames: 2" in text and "frame 1:" in text


def test_info_rgb_counts_components(tmp_path):
    path = tmp_path / "rgb.orvek"
    plexo.imwrite(path, np.zeros((2, 3, 3), np.uint8), rgb=True)
    entry = json.loads(run_cli("info", "--json", path).stdout)
    assert entry["shape"] == [2, 3, 3] and entry["file_shape"] == [3, 2] and entry["components"] == 3
    assert entry["data_files"][0]["needed"] == 18


@pytest.mark.parametrize("cut, verdict", [(1, "too short"), (None, "missing"), (-4, "longer than needed")])
def test_info_reports_a_data_file_that_does_not_fit(volume, cut, verdict):
    path, pixels = volume
    data = path.with_suffix(".bin")
    if cut is None:
        data.unlink()
    else:
        data.write_bytes(data.read_bytes()[:-cut] if cut > 0 else data.read_bytes() + bytes(-cut))
    done = run_cli("info", path)
    assert done.returncode == 0
    assert verdict in done.stdout
    assert json.loads(run_cli("info", "--json", path).stdout)["data_files"][0]["matches"] is False


def test_info_several_files_and_a_bad_one(volume, tmp_path):
    path, _ = volume
    bad = tmp_path / "bad.orvek"
    bad.write_text("{not json")
    done = run_cli("info", "--json", path, bad)
    assert done.returncode == 1
    assert [e["path"] for e in json.loads(done.stdout)] == [str(path)]
    [line] = done.stderr.splitlines()
    assert "bad.orvek" in line and "not JSON" in line


# -- verify -----------------------------------------------------------------------------------


def test_verify_accepts_whole_files_and_prints_digests(volume, multi):
    import hashlib
    path, pixels = volume
    done = run_cli("verify", "--checksum", path, multi[0])
    assert done.returncode == 0, done.stderr
    assert f"{hashlib.sha256(pixels.tobytes()).hexdigest()}  {path.with_suffix('.bin')}" in done.stdout
    assert done.stdout.count("  ") == 3 and done.stdout.count(": OK") == 2


def _truncate(path):
    data = path.with_suffix(".bin")
    data.write_bytes(data.read_bytes()[:-1])
    return "has 47 bytes, the header needs 48"


def _remove(path):
    path.with_suffix(".bin").unlink()
    return "scan.bin is missing"


def _link_outside(path):
    outside = path.parent.parent / f"{path.parent.name}-outside.bin"
    data = path.with_suffix(".bin")
    data.rename(outside)
    data.symlink_to(outside)
    return "leads out of the header's folder"


def _name_outside(path):
    name = f"{path.parent.name}-named.bin"
    path.with_suffix(".bin").rename(path.parent.parent / name)
    path.write_text(path.read_text().replace('"data": "scan.bin"', f'"data": "../{name}"'))
    return "lies outside the header's folder"


def _not_regular(path):
    data = path.with_suffix(".bin")
    data.unlink()
    data.mkdir()
    return "is not a regular file"


def _header_garbage(path):
    path.write_text('{"view_type": "ImageView", "shape": [4]}')
    return "has no dtype"


@pytest.mark.parametrize("damage", [_truncate, _remove, _link_outside, _name_outside, _not_regular, _header_garbage])
def test_verify_reports_each_damage_in_one_line(volume, damage):
    path, _ = volume
    expected = damage(path)
    done = run_cli("verify", "--checksum", path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert str(path) in line and expected in line
    assert "Traceback" not in done.stderr


def test_verify_accepts_a_symlink_inside_the_folder(volume):
    path, _ = volume
    data = path.with_suffix(".bin")
    data.rename(path.parent / "real.bin")
    data.symlink_to("real.bin")
    assert run_cli("verify", path).returncode == 0


def test_verify_a_longer_data_file_is_whole(volume):
    path, _ = volume
    with open(path.with_suffix(".bin"), "ab") as file:
        file.write(b"\0" * 8)
    assert main(["verify", str(path)]) == 0


def test_verify_checks_every_frame(multi):
    path, _ = multi
    (path.parent / "two_frame1.bin").unlink()
    done = run_cli("verify", path)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "(frame 1)" in line and "two_frame1.bin is missing" in line
