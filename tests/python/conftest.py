"""Shared fixtures of the Python suite.

The suite runs against the installed `vexa` and `plexo` packages. For work on a build tree,
PLEXO_PYTHON_PATH names a folder (such as build/python/stage) that is searched first, and
PLEXO_PLUGIN_PATH the plug-in folder (such as build/lib/plexo/plugins).
"""
import os
import subprocess
import sys

import pytest

_STAGE = os.environ.get("PLEXO_PYTHON_PATH")
if _STAGE:
    sys.path.insert(0, _STAGE)

import plexo  # noqa: E402
import vexa  # noqa: E402


def _orvek_missing_reason():
    if not plexo.init():
        return "no plexo plug-in could be loaded (PLEXO_PLUGIN_PATH or the installed plug-in folder)"
    try:
        if plexo.format_from_extension("orvek") != "ORVEK":
            return "the extension orvek is not mapped to the ORVEK format"
    except vexa.Error as error:
        return f"the ORVEK plug-in is not available: {error}"
    return None


@pytest.fixture(scope="session")
def orvek():
    """Fails the test when the ORVEK plug-in cannot be loaded: the build always provides it."""
    reason = _orvek_missing_reason()
    if reason:
        pytest.fail(reason)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for import-order checks); returns its stdout."""
    def run(code):
        env = dict(os.environ)
        if _STAGE:
            env["PYTHONPATH"] = _STAGE + os.pathsep + env.get("PYTHONPATH", "")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout
    return run
