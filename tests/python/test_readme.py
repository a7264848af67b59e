"""The README's code blocks, run as they stand, so that they cannot rot.

Python blocks run in order in one fresh folder (a later block may read what an earlier one
wrote), each saved as a script and run in its own interpreter, as a user who copies it would. The C++ block is compiled into a small program against the
installed libraries and run there too.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.usefixtures("orvek")

README = Path(__file__).resolve().parents[2] / "README.md"
_STAGE = os.environ.get("PLEXO_PYTHON_PATH")


def _blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def _env():
    env = dict(os.environ)
    if _STAGE:
        env["PYTHONPATH"] = _STAGE + os.pathsep + env.get("PYTHONPATH", "")
    return env


def test_python_blocks_run_in_order(tmp_path, s3):
    # The S3 examples run against the loopback object store, where their bucket holds the scan.
    import numpy as np

    import plexo
    client, _ = s3
    client.create_bucket(Bucket="lab-images")
    plexo.imwrite("s3://lab-images/run7/scan.orvek", np.arange(4 * 5 * 6, dtype=np.uint16).reshape(4, 5, 6),
                  spacing=(2.0, 1.0, 1.0))
    blocks = _blocks("python")
    assert len(blocks) >= 2
    for number, code in enumerate(blocks, 1):
        script = tmp_path / f"readme_block_{number}.py"
        script.write_text(code, encoding="utf-8")
        done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                              env=_env(), timeout=600)
        assert done.returncode == 0, f"README python block {number} failed:\n{code}\n{done.stderr}"


def test_cpp_block_compiles_and_runs(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    assert compiler, "no C++ compiler on PATH: make installs build-essential"
    (block,) = _blocks("cpp")
    includes = "".join(line + "\n" for line in block.splitlines() if line.startswith("#include"))
    body = "".join(line + "\n" for line in block.splitlines() if not line.startswith("#include"))
    source = tmp_path / "readme.cpp"
    source.write_text(includes + "#include <vector>\n\nint main()\n{\n" + body + "    return 0;\n}\n")
    subprocess.run([compiler, "-std=c++17", "-O1", str(source), "-o", str(tmp_path / "readme"),
                    "-L/usr/local/lib", "-Wl,-rpath,/usr/local/lib", "-lplexo", "-lvexa"],
                   check=True, capture_output=True, timeout=300)
    done = subprocess.run([str(tmp_path / "readme")], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "scan.orvek").exists() and (tmp_path / "scan.bin").stat().st_size == 512 * 512 * 128 * 2
