"""Shared fixtures of the Python suite.

The suite runs against the installed `vexa` and `plexo` packages. For work on a build tree,
PLEXO_PYTHON_PATH names a folder (such as build/python/stage) that is searched first, and
PLEXO_PLUGIN_PATH the plug-in folder (such as build/lib/plexo/plugins).
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

# Dask clusters of worker processes start slowly on a loaded machine: give their connections
# more than the default 30 s (the workers inherit the setting through the environment).
os.environ.setdefault("DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT", "120s")

_STAGE = os.environ.get("PLEXO_PYTHON_PATH")
if _STAGE:
    sys.path.insert(0, _STAGE)

import plexo  # noqa: E402
import vexa  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback_nginx import LoopbackNginx  # noqa: E402
from loopback_s3 import LoopbackMoto, LoopbackS3  # noqa: E402

# The account of the web server with basic authentication (web.auth).
WEB_USER, WEB_SECRET = "reader", "s3cret-Pa55-word"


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


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    """nginx on the loopback interface: plain, basic authentication, TLS, ranges turned off.
    Files written into web.root are served at web.plain (and the others) under the same names."""
    try:
        with LoopbackNginx(tmp_path_factory.mktemp("www"), tmp_path_factory.mktemp("nginx"), WEB_USER,
                           WEB_SECRET) as servers:
            yield servers
    except RuntimeError as error:
        pytest.fail(str(error))


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    """An S3 endpoint (SeaweedFS) that checks signatures and rights as a real account does, with
    the bucket "images"; the environment names it and the keys of an identity allowed everything.
    Gives a boto3 client with those keys and a local folder to write images in before uploading."""
    server = LoopbackS3(tmp_path_factory.mktemp("s3-server"))
    try:
        server.__enter__()
    except RuntimeError as error:
        pytest.fail(str(error))
    keys = server.environment
    saved = {name: os.environ.get(name) for name in keys}
    os.environ.update(keys)
    server.create_bucket("images")
    yield server.client(), tmp_path_factory.mktemp("s3-local")
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    server.__exit__(None, None, None)


@pytest.fixture(scope="session")
def _moto_server(tmp_path_factory):
    try:
        with LoopbackMoto(tmp_path_factory.mktemp("moto")) as server:
            server.create_bucket("images")
            yield server
    except RuntimeError as error:
        pytest.fail(str(error))


@pytest.fixture
def moto_s3(_moto_server, monkeypatch, tmp_path):
    """moto's S3 server (signatures checked) in place of the `s3` fixture's for one test, for
    what SeaweedFS does not do as AWS does; the same (client, local folder)."""
    for name, value in _moto_server.environment.items():
        monkeypatch.setenv(name, value)
    return _moto_server.client(), tmp_path
