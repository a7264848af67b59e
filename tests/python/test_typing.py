"""The package as a user's type checker sees it: `mypy --strict` on a script that uses plexo
passes, and a wrong call is caught (the types are real, not Any)."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import plexo

_USER_SCRIPT = """
    import numpy as np
    import numpy.typing as npt
    import plexo

    def smooth(path: str) -> npt.NDArray[np.float32]:
        volume = np.zeros((4, 8, 8), dtype=np.uint16)
        plexo.imwrite(path, volume, spacing=(2.0, 0.5, 0.5), unit="um", metadata={"run": 7})
        with plexo.open(path) as image:
            assert isinstance(image, plexo.Image)
            box = image[1:3, :, 2]
            spacing: tuple[float, ...] = image.spacing
            print(image.shape, image.dtype, spacing, image.unit, image.metadata)
        try:
            plexo.imread(path + ".missing")
        except plexo.MissingFileError as error:
            print(error.filename)
        return box.astype(np.float32) * 0.5
"""


@pytest.mark.parametrize("extra, error", [
    ("", None),
    ("plexo.imwrite('x.orvek')", 'Missing positional argument "array"'),
    ("plexo.imwrite('x.orvek', [1], spacing='1,2')", 'Argument "spacing" to "imwrite"'),
    ("n: int = plexo.open('x.orvek').spacing", "Incompatible types in assignment"),
])
def test_mypy_strict_checks_a_user_script(tmp_path, extra, error):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent(_USER_SCRIPT) + extra + "\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(script)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300,
                          env=dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache")))
    if error is None:
        assert done.returncode == 0, done.stdout + done.stderr
    else:
        assert done.returncode == 1 and error in done.stdout, done.stdout + done.stderr


_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("planted", [None, 'x: int = "not a number"'])
def test_the_lint_checks_function_bodies(tmp_path, planted):
    """mypy with the project's settings, on a copy of the package with an error planted inside a
    function body: it is reported, and the package as it stands has no such error."""
    shutil.copytree(os.path.join(_ROOT, "python", "plexo"), tmp_path / "python" / "plexo")
    shutil.copy(os.path.join(_ROOT, "pyproject.toml"), tmp_path / "pyproject.toml")
    indexing = tmp_path / "python" / "plexo" / "_indexing.py"
    source = indexing.read_text()
    if planted:
        source = source.replace('    ndim = len(shape)\n', f'    ndim = len(shape)\n    {planted}\n', 1)
        indexing.write_text(source)
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental"], capture_output=True, text=True,
                          cwd=tmp_path, timeout=300, env=dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache")))
    reported = [line for line in done.stdout.splitlines() if "_indexing.py" in line and "[assignment]" in line]
    assert bool(reported) == bool(planted), done.stdout


def test_help_and_dir_show_the_public_api():
    assert plexo.__doc__.startswith("plexo: read and write")
    assert "automatically generated" not in plexo.__doc__
    listed = dir(plexo)
    for name in ("imread", "imwrite", "open", "Image", "MultiImage", "to_dask", "write_dask", "open_view"):
        assert name in listed and name in plexo.__all__
    assert all(hasattr(plexo, name) for name in plexo.__all__ if name not in ("to_dask", "write_dask"))
