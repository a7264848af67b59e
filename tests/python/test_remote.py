"""Images on a web server: nginx on the loopback interface (plain, with basic authentication,
with TLS under a self-signed certificate, and one that refuses range requests) serves a folder
of ORVEK images, and every read equals the local file's."""
import base64
import builtins
import contextlib
import hashlib
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import plexo
import vexa
from plexo import _dask_source, remote

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback_nginx import free_port as _free_port, wait_until_listening  # noqa: E402

# The fixtures `web` (nginx) and `s3` (SeaweedFS) are shared with the storage conformance suite.
from conftest import WEB_SECRET as SECRET, WEB_USER as USER  # noqa: E402

pytestmark = pytest.mark.usefixtures("orvek")


class _Misbehaving(http.server.BaseHTTPRequestHandler):
    """Serves the files of `root` with range requests answered wrongly, as `mode` says:
    "short" sends the last 10 bytes of each range short, "flaky" answers every other GET
    with 503 Service Unavailable, "resized" claims another total size in Content-Range,
    "cut" ends the first answer to each range halfway (the retry gets all of it)."""

    root, mode, gets = None, None, 0

    def log_message(self, *args):
        pass

    def _file(self):
        path = self.root / self.path.split("?")[0].lstrip("/")
        return path.read_bytes() if path.is_file() else None

    def do_HEAD(self):
        body = self._file()
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.send_header("ETag", '"fixed"')
        self.end_headers()

    def do_GET(self):
        body = self._file()
        type(self).gets += 1
        if body is None or (self.mode == "flaky" and self.gets % 2):
            self.send_response(404 if body is None else 503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = (int(v) for v in self.headers["Range"].split("=")[1].split("-"))
        part = body[first:last + 1]
        if self.mode == "short":
            part = part[:-10]
        total = len(body) + 100 if self.mode == "resized" and self.path.endswith(".bin") else len(body)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{total}")
        self.send_header("Content-Length", str(len(part)))
        self.send_header("ETag", '"fixed"')
        self.end_headers()
        if self.mode == "cut" and type(self).gets % 2:
            self.wfile.write(part[:len(part) // 2])  # and the connection closes
            self.close_connection = True
            return
        self.wfile.write(part)


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that stops reading a short body: expected here


@pytest.fixture
def misbehaving(web):
    """A server of the same folder (Python's own, in a thread) that answers as a mode says."""
    servers = []

    def start(mode):
        handler = type("Handler", (_Misbehaving,), {"root": web.root, "mode": mode, "gets": 0})
        server = _QuietServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("mode, options, message", [
    ("short", {}, r"sent \d+ of the \d+ bytes \(a short body\)"),
    ("flaky", {"http_retries": 0}, r"HTTP status 503"),
    ("flaky", {}, None),  # retried: every request succeeds on its second attempt
    ("resized", {}, r"answered with another range"),
    ("cut", {}, None),  # a body cut short is fetched again, whole
])
def test_short_bodies_and_failing_requests(web, misbehaving, mode, options, message):
    pixels = _volume((6, 40, 50), np.uint16)
    plexo.imwrite(web.root / "served.orvek", pixels)
    url = f"{misbehaving(mode)}/served.orvek"
    settings = plexo.options(**options)
    if message is None:
        assert np.array_equal(plexo.Image(plexo.read_image_from_uri(url, settings))[2:4], pixels[2:4])
        return
    with pytest.raises(vexa.Error, match=message) as raised:
        plexo.Image(plexo.read_image_from_uri(url, settings))[2:4]
    assert url.rsplit("/", 1)[0] in str(raised.value)


class _Recording:
    """Keeps (method, path without query, Range header) of each request in the class's `seen`."""

    seen = None

    def do_HEAD(self):
        self.seen.append((self.command, self.path.split("?")[0], self.headers.get("Range")))
        super().do_HEAD()

    def do_GET(self):
        self.seen.append((self.command, self.path.split("?")[0], self.headers.get("Range")))
        super().do_GET()


class _PythonFileServer(_Recording, http.server.SimpleHTTPRequestHandler):
    """Python's own file server of `root`: it ignores Range, answering every GET with 200 and the
    whole file, and says nothing of ranges in its HEAD answers."""

    root = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=str(self.root), **kwargs)

    def log_message(self, *args):
        pass


class _RangesUnannounced(_Recording, _Misbehaving):
    """Answers range requests rightly (206), but its HEAD answers carry no Accept-Ranges."""


@pytest.fixture
def python_server(web):
    """Starts a Python server of the web folder with a handler class: (base URL, its requests)."""
    servers = []

    def start(base):
        seen = []
        handler = type("Handler", (base,), {"root": web.root, "mode": None, "gets": 0, "seen": seen})
        server = _QuietServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}", seen

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def _served(web, python_server, server):
    """The base URL of a server of the web folder and a function that gives the requests it got
    since the previous call, as (method, path, Range)."""
    if server.startswith("nginx"):
        base = web.norange if "max_ranges 0" in server else web.plain
        port = base.rsplit(":", 1)[1]
        logged = [len(web.requests())]

        def since():
            lines = web.requests()
            made = [(p[1], p[2], None if p[3] == "-" else p[3])
                    for p in (line.split() for line in lines[logged[0]:]) if p[0] == port]
            logged[0] = len(lines)
            return made
        return base, since
    base, seen = python_server(_PythonFileServer if "http.server" in server else _RangesUnannounced)

    def since():
        made = list(seen)
        seen.clear()
        return made
    return base, since


# Two servers that answer range requests and two that do not, each pair one that says so in
# its HEAD answers (Accept-Ranges) and one that does not and is asked for a byte on opening.
@pytest.mark.parametrize("server, ranges, probed", [
    ("nginx", True, False),
    ("Python, ranges answered, not announced", True, True),
    ("nginx with max_ranges 0", False, True),
    ("Python's http.server", False, True),
])
def test_a_server_without_range_requests_is_refused_on_opening_in_plain_words(web, python_server, server, ranges,
                                                                              probed):
    pixels = _volume((4, 8, 15), np.uint16)
    plexo.imwrite(web.root / "ranged.orvek", pixels)
    header_size = (web.root / "ranged.orvek").stat().st_size
    base, since = _served(web, python_server, server)
    url = f"{base}/ranged.orvek?token=query-{SECRET}"
    opening = [("HEAD", "/ranged.orvek", None), ("GET", "/ranged.orvek", f"bytes=0-{header_size - 1}"),
               ("HEAD", "/ranged.bin", None)] + [("GET", "/ranged.bin", "bytes=0-0")] * probed
    since()
    if ranges:
        with plexo.open(url) as image:
            assert since() == opening
            assert np.array_equal(image[1:3], pixels[1:3])
            assert [method for method, _, _ in since()] == ["GET"]
        return
    # Refused by the call that opens the image, before any pixel is asked for; a read too says
    # the same, never how regions are copied.
    for read in (plexo.open, plexo.imread):
        with pytest.raises(vexa.Error) as raised:
            read(url)
        message = str(raised.value)
        assert re.search(rf"cannot read '{re.escape(base)}/ranged\.bin': the server does not answer range requests "
                         r"\(HTTP Range\), which reading regions needs: serve the files with a server that supports "
                         r"them \(nginx, Apache, S3\) or download the image first", message), message
        assert SECRET not in message and "RegionCopier" not in message and "bytes 0-" not in message, message
        assert since() == opening


def _volume(shape, dtype):
    values = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    return (values * 2654435761 % 65521).astype(dtype)


@pytest.mark.parametrize("name, pixels, rgb", [
    ("u8-2d", _volume((37, 53), np.uint8), False),
    ("u16-3d", _volume((20, 33, 64), np.uint16), False),
    ("f32-3d", _volume((9, 17, 31), np.float32), False),
    ("i16-4d", _volume((3, 4, 10, 12), np.int16), False),
    ("rgb", _volume((21, 30, 3), np.uint8), True),
])
def test_region_reads_equal_the_local_file(web, name, pixels, rgb):
    plexo.imwrite(web.root / f"{name}.orvek", pixels, rgb=rgb, spacing=(0.5,) * (pixels.ndim - rgb))
    with plexo.open(f"{web.plain}/{name}.orvek") as image:
        assert image.shape == pixels.shape and image.dtype == pixels.dtype
        assert image.spacing == (0.5,) * (pixels.ndim - rgb)
        for key in [(), (0,), (-1,), (slice(1, 3),), (Ellipsis, 2), (Ellipsis, slice(None, None, 3)),
                    tuple(slice(1, None, 2) for _ in range(pixels.ndim)), tuple(0 for _ in range(pixels.ndim))]:
            assert np.array_equal(image[key], pixels[key]), key


def test_a_multi_image_reads_frame_by_frame(web):
    frames = [_volume((4, 6, 8), np.uint16), _volume((5, 7, 9), np.float64)]
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]),
                     str(web.root / "series.orvek"))
    with plexo.open(f"{web.plain}/series.orvek") as series:
        assert len(series) == 2
        for image, frame in zip(series, frames):
            assert np.array_equal(image.read(), frame)


@pytest.mark.parametrize("read", [plexo.read_image, plexo.open_view, plexo.read_image_from_uri,
                                  plexo.open_view_from_uri])
def test_the_framework_s_path_functions_take_urls_too(web, read):
    pixels = _volume((3, 5, 7), np.int32)
    plexo.imwrite(web.root / "paths.orvek", pixels)
    assert np.array_equal(plexo.Image(vexa.as_image(read(f"{web.plain}/paths.orvek"))).read(), pixels)


def test_nearby_runs_of_a_region_share_one_request(web):
    pixels = _volume((64, 64, 64), np.uint16)
    plexo.imwrite(web.root / "cube.orvek", pixels)
    image = plexo.open(f"{web.plain}/cube.orvek")
    before = len(web.requests())
    block = image[10:26, 20:36, 30:46]  # 256 runs of 32 bytes over 128 KiB of the file
    made = web.requests()[before:]
    assert np.array_equal(block, pixels[10:26, 20:36, 30:46])
    assert [line.split()[1] for line in made] == ["GET"], made
    # A whole large read is cut into requests that run at once.
    plexo.imwrite(web.root / "large.orvek", _volume((40, 512, 512), np.uint16))  # 20 MiB
    before = len(web.requests())
    assert np.array_equal(plexo.imread(f"{web.plain}/large.orvek"), _volume((40, 512, 512), np.uint16))
    gets = [line for line in web.requests()[before:] if " GET /large.bin " in line]
    assert len(gets) == 3 and all(line.split()[4] == "206" for line in gets), gets


def test_dask_arrays_over_a_url_compute_on_a_cluster(web):
    import distributed
    pixels = _volume((16, 32, 48), np.uint16)
    plexo.imwrite(web.root / "dask.orvek", pixels)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        array = plexo.to_dask(f"{web.plain}/dask.orvek", chunks=(4, 32, 48))
        assert int(array.sum().compute()) == int(pixels.sum())
        assert np.array_equal(array[3:9, 5].compute(), pixels[3:9, 5])


def _rewrite_data(web):
    plexo.imwrite(web.root / "changing.orvek", np.full((4, 8, 8), 7, np.uint8))


@pytest.mark.parametrize("case, prepare, url, message", [
    ("missing file", None, "{plain}/nothing.orvek", r"cannot open 'http://127\.0\.0\.1:\d+/nothing\.orvek': HTTP 404"),
    ("ranges refused", "ranges", "{norange}/ranges.orvek", r"does not answer range requests \(HTTP Range\)"),
    ("changed after opening", "changing", "{plain}/changing.orvek", r"changed since it was opened"),
    ("authentication needed", "ranges", "{auth}/ranges.orvek", r"HTTP 401"),
    ("certificate not trusted", "ranges", "{tls}/ranges.orvek", r"certificate"),
])
def test_server_failures_are_errors_naming_the_url(web, case, prepare, url, message):
    if prepare:
        plexo.imwrite(web.root / f"{prepare}.orvek", _volume((4, 8, 8), np.uint8))
    url = url.format(plain=web.plain, norange=web.norange, auth=web.auth, tls=web.tls)
    with pytest.raises(vexa.Error, match=message) as raised:
        with plexo.open(url) as image:
            if case == "changed after opening":
                time.sleep(1.1)  # a new modification time, so a new ETag
                _rewrite_data(web)
            image[1:3]
    assert url.split("://")[1].split("/")[0] in str(raised.value), case


def test_data_names_may_not_leave_the_header_s_folder(web):
    (web.root / "inner").mkdir(exist_ok=True)
    plexo.imwrite(web.root / "secret.orvek", np.zeros((2, 2), np.uint8))
    header = (web.root / "inner" / "escape.orvek")
    plexo.imwrite(header, np.zeros((2, 2), np.uint8))
    header.write_text(header.read_text().replace('"escape.bin"', '"../secret.bin"'))
    with pytest.raises(vexa.Error, match=r"\.\./secret\.bin"):
        plexo.open(f"{web.plain}/inner/escape.orvek")


def test_tls_with_the_certificate_trusted_or_checks_turned_off(web):
    pixels = _volume((3, 5, 7), np.uint16)
    plexo.imwrite(web.root / "tls.orvek", pixels)
    url = f"{web.tls}/tls.orvek"
    trusted = plexo.options(http_ca_file=str(web.certificate))
    assert np.array_equal(plexo.Image(plexo.read_image_from_uri(url, trusted)).read(), pixels)
    unchecked = plexo.options(http_verify_tls=False)
    assert np.array_equal(plexo.Image(plexo.read_image_from_uri(url, unchecked)).read(), pixels)


@pytest.mark.parametrize("case", ["user and password", "user alone"])
def test_credentials_in_a_url_are_refused_without_showing_them(web, case):
    secret = "in-the-url-" + SECRET
    netloc = web.auth.split("//")[1]
    url = f"http://{USER}:{secret}@{netloc}/ranges.orvek" if case == "user and password" else \
        f"http://{secret}@{netloc}/ranges.orvek"
    with pytest.raises(vexa.Error, match="add_credentials") as raised:
        plexo.open(url)
    assert secret not in str(raised.value)


def test_a_query_is_kept_out_of_messages(web):
    pixels = _volume((4, 8, 8), np.uint8)
    plexo.imwrite(web.root / "cut.orvek", pixels)
    data = web.root / "cut.bin"
    data.write_bytes(data.read_bytes()[:100])  # shorter than the header says
    with pytest.raises(vexa.Error, match=r"cut\.bin") as raised:
        plexo.open(f"{web.plain}/cut.orvek?token=query-{SECRET}")
    assert SECRET not in str(raised.value)


def test_a_query_is_kept_out_of_reprs_and_messages_of_an_open_image(web):
    import plexo.dask

    plexo.imwrite(web.root / "signed.orvek", _volume((2, 3, 4), np.uint8))
    url = f"{web.plain}/signed.orvek?X-Amz-Signature=query-{SECRET}"
    image = plexo.open(url)
    shown = [repr(image), repr(_dask_source._ImageSource(url, True, None, None, image.shape, image.dtype, None))]
    image.close()
    shown.append(repr(image))
    with pytest.raises(ValueError) as raised:
        image[0]
    shown.append(str(raised.value))
    with pytest.raises(ValueError) as raised:
        plexo.dask.to_dask(url, frame=0)
    shown.append(str(raised.value))
    for text in shown:
        assert f"{web.plain}/signed.orvek" in text and SECRET not in text, text


def test_forked_processes_read_on_connections_of_their_own(web):
    """The parent's kept connections are not shared by children forked after it read."""
    import multiprocessing
    pixels = _volume((16, 64, 64), np.uint16)
    plexo.imwrite(web.root / "forked.orvek", pixels)
    image = plexo.open(f"{web.plain}/forked.orvek")
    assert np.array_equal(image[0], pixels[0])  # the parent's threads now hold connections
    with multiprocessing.get_context("fork").Pool(3) as pool:
        sums = pool.map_async(_forked_sum, [(f"{web.plain}/forked.orvek", z) for z in range(16)]).get(timeout=120)
    assert sums == [int(pixels[z].sum()) for z in range(16)]
    assert np.array_equal(image[15], pixels[15])


def _forked_sum(task):
    url, z = task
    return int(plexo.open(url)[z].sum())


def test_write_view_to_a_url_goes_to_s3_or_is_refused_for_a_web_server(s3, web, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where a URL taken for a relative path would land
    pixels = _volume((2, 3, 4), np.uint16)
    plexo.write_view(plexo.Image.from_array(pixels).view, "s3://images/by-path/written.orvek")
    assert np.array_equal(plexo.imread("s3://images/by-path/written.orvek"), pixels)
    with pytest.raises(vexa.Error, match="read-only"):
        plexo.write_view(plexo.Image.from_array(pixels).view, f"{web.plain}/written.orvek")
    assert not (web.root / "written.orvek").exists() and list(tmp_path.iterdir()) == []


def test_writing_to_a_web_server_is_refused(web):
    with pytest.raises(vexa.Error, match="read-only"):
        plexo.imwrite(f"{web.plain}/new.orvek", np.zeros((2, 2), np.uint8))


def test_credentials_are_sent_and_never_shown(web, tmp_path):
    """In a child process, with the most detailed log: a read with the stored password works,
    one with a wrong password fails, and the secrets appear in no output or message."""
    plexo.imwrite(web.root / "private.orvek", _volume((4, 8, 8), np.uint8))
    code = textwrap.dedent(f"""
        import numpy as np, plexo, vexa
        plexo.add_credentials({web.auth!r}, {USER!r}, {SECRET!r})
        image = plexo.imread({web.auth + '/private.orvek'!r})
        print("sum", int(image.sum()))
        plexo.add_credentials({web.auth!r}, {USER!r}, "wrong-{SECRET}")
        try:
            plexo.imread({web.auth + '/private.orvek'!r})
        except vexa.Error as error:
            print("error", error)
        plexo.add_credentials({web.auth!r}, "", "token-{SECRET}")
        try:
            plexo.imread({web.auth + '/private.orvek'!r})
        except vexa.Error as error:
            print("error", error)
        """)
    env = dict(os.environ, PLEXO_LOG_LEVEL="6")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"sum {int(_volume((4, 8, 8), np.uint8).sum())}" in done.stdout
    assert done.stdout.count("HTTP 401") == 2, done.stdout
    assert SECRET not in done.stdout + done.stderr


class _Recorder(http.server.BaseHTTPRequestHandler):
    """Answers 404 to everything, keeping the Authorization header of each request."""

    seen = None

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.seen.append(self.headers.get("Authorization"))
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD


def test_credentials_go_to_their_own_server_only():
    """Credentials belong to one scheme, host and port: those stored for another host name,
    port or scheme of the same machine are not sent; the scheme alone is refused."""
    handler = type("Handler", (_Recorder,), {"seen": []})
    server = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    url = f"http://127.0.0.1:{port}/missing.orvek"
    try:
        for scheme in ("http", "https", "HTTP"):
            with pytest.raises(vexa.Error, match="per server"):
                plexo.add_credentials(scheme, "someone", "scheme-wide-secret")
        for other in (f"http://localhost:{port}", f"http://127.0.0.1:{port % 65535 + 1}",
                      f"https://127.0.0.1:{port}", "http://127.0.0.1"):
            plexo.add_credentials(other, "someone", "elsewhere-secret")
        with pytest.raises(vexa.Error, match="HTTP 404"):
            plexo.imread(url)
        assert handler.seen and set(handler.seen) == {None}, handler.seen
        plexo.add_credentials(f"HTTP://127.0.0.1:{port}/", "someone", "own-secret")
        handler.seen.clear()
        with pytest.raises(vexa.Error, match="HTTP 404"):
            plexo.imread(url)
        expected = "Basic " + base64.b64encode(b"someone:own-secret").decode()
        assert handler.seen and set(handler.seen) == {expected}, handler.seen
    finally:
        server.shutdown()
        server.server_close()


# ---------------------------------------------------------------------------------------
# S3: SeaweedFS on the loopback interface (the `s3` fixture)


def _upload(client, folder, name, pixels=None, frames=None, prefix="run 7/"):
    """Writes an image locally and uploads its header and data objects under `prefix`."""
    header = folder / f"{name}.orvek"
    if frames is None:
        plexo.imwrite(header, pixels)
    else:
        plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(header))
    for path in folder.glob(f"{name}*"):
        client.upload_file(str(path), "images", prefix + path.name)
    return "s3://images/" + vexa.Uri.percentEncodePath(prefix) + f"{name}.orvek"


@pytest.mark.parametrize("name, pixels", [
    ("s3-u16", _volume((12, 30, 40), np.uint16)),
    ("s3-f64", _volume((5, 7, 9), np.float64)),
])
def test_s3_objects_read_as_the_local_file(s3, name, pixels):
    client, folder = s3
    uri = _upload(client, folder, name, pixels)
    with plexo.open(uri) as image:
        for key in [(), (3,), (Ellipsis, 4), (slice(1, 4), slice(2, None, 3))]:
            assert np.array_equal(image[key], pixels[key]), key
    assert np.array_equal(plexo.to_dask(uri, chunks=(2,) + pixels.shape[1:]).compute(), pixels)


def test_s3_multi_images_and_missing_objects(s3):
    client, folder = s3
    frames = [_volume((3, 4, 5), np.uint8), _volume((2, 6, 7), np.int32)]
    uri = _upload(client, folder, "s3-series", frames=frames)
    with plexo.open(uri) as series:
        assert [image.read().tolist() for image in series] == [frame.tolist() for frame in frames]
    with pytest.raises(vexa.Error, match=r"s3://images/nothing\.orvek.*HTTP 404"):
        plexo.open("s3://images/nothing.orvek")


def test_s3_keys_come_from_the_credential_store_and_are_never_shown(s3):
    client, folder = s3
    uri = _upload(client, folder, "s3-private", _volume((2, 3, 4), np.uint16))
    code = textwrap.dedent(f"""
        import os, plexo
        key, secret = os.environ.pop("AWS_ACCESS_KEY_ID"), os.environ.pop("AWS_SECRET_ACCESS_KEY")
        plexo.add_credentials("s3", key, secret)
        print("sum", int(plexo.imread({uri!r}).sum()))
        try:
            plexo.imread({uri.replace('s3-private', 's3-absent')!r})
        except Exception as error:
            print("error", error)
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PLEXO_LOG_LEVEL="6"))
    assert done.returncode == 0, done.stderr
    assert f"sum {int(_volume((2, 3, 4), np.uint16).sum())}" in done.stdout and "HTTP 404" in done.stdout
    assert os.environ["AWS_SECRET_ACCESS_KEY"] not in done.stdout + done.stderr


def _keys(client, prefix):
    return sorted(entry["Key"] for entry in client.list_objects_v2(Bucket="images", Prefix=prefix).get("Contents", []))


def _recorded(endpoint, write):
    """(method, key, query) of every request `write()` makes, in the order they reach the server
    (a proxy in front of it takes them down)."""
    seen = []
    handler = type("Recording", (_S3Proxy,), {"target": endpoint, "refused": lambda self: seen.append(
        (self.command,) + tuple(self.path.split("/images/", 1)[-1].partition("?")[::2])) or False})
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    os.environ["AWS_ENDPOINT_URL"] = f"http://127.0.0.1:{proxy.server_address[1]}"
    try:
        write()
    finally:
        os.environ["AWS_ENDPOINT_URL"] = endpoint
        proxy.shutdown()
        proxy.server_close()
    return seen


@pytest.mark.parametrize("name, pixels", [
    ("small", _volume((4, 30, 40), np.uint16)),                 # one PUT per object
    ("large", _volume((40, 512, 512), np.uint16)),              # 20 MiB: a multipart upload
])
def test_images_written_to_s3_read_back_data_before_header(s3, name, pixels):
    client, _ = s3
    uri = f"s3://images/written/{name}.orvek"
    requests = _recorded(os.environ["AWS_ENDPOINT_URL"],
                         lambda: plexo.imwrite(uri, pixels, spacing=(2.0, 1.0, 0.5), metadata={"where": "s3"}))
    assert _keys(client, f"written/{name}.") == [f"written/{name}.bin", f"written/{name}.orvek"]
    with plexo.open(uri) as image:
        assert np.array_equal(image.read(), pixels)
        assert image.spacing == (2.0, 1.0, 0.5) and image.metadata == {"where": "s3"}
    # The recorder lists requests in order: every request for the data object comes before
    # the header's PUT.
    header_at = requests.index(("PUT", f"written/{name}.orvek", ""))
    assert all(i < header_at for i, (_, key, _) in enumerate(requests) if key == f"written/{name}.bin")
    assert (name == "large") == any("uploadId" in query for _, _, query in requests)


def test_rewriting_an_image_in_s3_leaves_the_old_one_whole_until_the_new_header_is_up(s3):
    """A write that fails or is killed part way must leave the old image readable: the new
    data objects never go under the keys the old header names."""
    client, _ = s3
    endpoint = os.environ["AWS_ENDPOINT_URL"]
    uri = "s3://images/rewritten/scan.orvek"
    first, second = _volume((4, 6, 8), np.uint16), _volume((3, 5, 7), np.float32)
    plexo.imwrite(uri, first)
    assert _keys(client, "rewritten/") == ["rewritten/scan.bin", "rewritten/scan.orvek"]
    requests = _recorded(endpoint, lambda: plexo.imwrite(uri, second))
    (new_data, header) = _keys(client, "rewritten/")
    assert re.fullmatch(r"rewritten/scan\.[0-9a-f]{8}\.bin", new_data) and header == "rewritten/scan.orvek"
    assert np.array_equal(plexo.imread(uri), second)
    writes = [(method, key) for method, key, _ in requests if method in ("PUT", "POST", "DELETE")]
    assert writes == [("PUT", new_data), ("PUT", header), ("DELETE", "rewritten/scan.bin")], requests
    # A multi-image over it: frames under keys of their own, the single image's object deleted.
    frames = [_volume((2, 3, 4), np.uint8), _volume((3, 4), np.int16)]
    plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), uri)
    keys = _keys(client, "rewritten/")
    assert len(keys) == 3 and all(re.fullmatch(r"rewritten/scan\.[0-9a-f]{8}_frame[01]\.bin", k) for k in keys[:2])
    with plexo.open(uri) as series:
        assert [image.read().tolist() for image in series] == [frame.tolist() for frame in frames]


@pytest.mark.parametrize("chunks", [(2, 5, 7), (1, 2, 3)])
def test_write_dask_to_s3_uploads_once_the_array_is_computed(s3, chunks):
    """write_dask to an s3:// URI stages the files locally once and uploads them when all are
    complete; a computation that fails leaves the old image in the bucket as it was."""
    import dask.array as da  # pinned in requirements.txt: a missing one is an install fault, not a skip
    client, _ = s3
    uri = f"s3://images/dask/{'x'.join(map(str, chunks))}.orvek"
    pixels = _volume((4, 5, 7), np.int16)
    plexo.write_dask(da.from_array(pixels, chunks=chunks), uri, spacing=(2.0, 1.0, 0.5), unit="um",
                     scheduler="threads")
    with plexo.open(uri) as image:
        assert np.array_equal(image.read(), pixels)
        assert image.spacing == (2.0, 1.0, 0.5) and image.unit == "um"

    def failing(block):
        raise RuntimeError("a chunk that cannot be computed")
    broken = da.from_array(pixels[::-1].copy(), chunks=chunks).map_blocks(failing, dtype=pixels.dtype)
    with pytest.raises(RuntimeError, match="cannot be computed"):
        plexo.write_dask(broken, uri, scheduler="threads")
    assert np.array_equal(plexo.imread(uri), pixels)
    name = uri.rpartition("/")[2].removesuffix(".orvek")
    assert _keys(client, f"dask/{name}.") == [f"dask/{name}.bin", f"dask/{name}.orvek"]


def test_open_writer_takes_an_s3_uri_and_uploads_when_it_finishes(s3):
    """open_writer stages an s3:// write as write_view_to_uri does: nothing is in the bucket
    until the writer finishes, and a writer dropped before that leaves the old image."""
    client, _ = s3
    uri = "s3://images/opened/scan.orvek"
    first, second = _volume((3, 4, 5), np.uint16), _volume((2, 3, 4), np.float32)
    writer = plexo.open_writer(plexo.Image.from_array(first).view, uri)
    writer.writeInit()
    writer.writeData()
    assert _keys(client, "opened/") == []
    writer.writeFinish()
    del writer
    assert np.array_equal(plexo.imread(uri), first)
    dropped = plexo.open_writer(plexo.Image.from_array(second).view, uri)
    dropped.writeInit()
    dropped.writeData()
    del dropped
    assert np.array_equal(plexo.imread(uri), first)
    assert _keys(client, "opened/") == ["opened/scan.bin", "opened/scan.orvek"]


@pytest.mark.parametrize("named, deleted", [
    ("other.bin", False),             # another image's object
    ("shared.notes.bin", False),      # not a name this writer gives
    ("sub/shared.bin", False),        # in another folder
    ("shared_frame1.bin", True),      # a frame of a multi-image written here
    ("shared.0a1b2c3d.bin", True),    # a replacement written here
    ("shared.0a1b2c3d_frame2.bin", True),  # a frame of a replacement written here
    ("shared_frame.bin", False),      # no frame number
    ("shared.0A1B2C3D.bin", False),   # not the writer's lowercase hex
])
def test_rewriting_deletes_only_objects_named_as_this_writer_names_them(s3, named, deleted):
    client, folder = s3
    prefix = f"ours-{named.replace('/', '-')}/"
    # The old image is a multi-image of three frames where the name is a frame's, else a single
    # image; its header names `named` in place of the data object it was written with.
    frame = re.search(r"_frame(\d+)\.bin$", named)
    pixels = _volume((2, 3, 4), np.uint8)
    if frame:
        uri = _upload(client, folder, "shared", frames=[pixels] * 3, prefix=prefix)
        written = f'"shared_frame{frame[1]}.bin"'.encode()
    else:
        uri = _upload(client, folder, "shared", pixels, prefix=prefix)
        written = b'"shared.bin"'
    client.put_object(Bucket="images", Key=prefix + named, Body=bytes(24))
    old = client.get_object(Bucket="images", Key=prefix + "shared.orvek")["Body"].read()
    client.put_object(Bucket="images", Key=prefix + "shared.orvek", Body=old.replace(written, f'"{named}"'.encode()))
    requests = _recorded(os.environ["AWS_ENDPOINT_URL"], lambda: plexo.imwrite(uri, _volume((2, 3, 4), np.uint8)))
    assert (("DELETE", prefix + named, "") in requests) == deleted, requests
    assert (prefix + named in _keys(client, prefix)) != deleted


class _S3Proxy(http.server.BaseHTTPRequestHandler):
    """Passes requests on to the S3 server `target` and its answers back; `refused()` fails a
    request without passing it on, `lost()` passes it on and answers 500 instead of the server's
    answer (as when the answer is lost on the way)."""

    target = None

    def log_message(self, *args):
        pass

    def refused(self):
        return False

    def lost(self):
        return False

    def _fail(self):
        self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _forward(self):
        import urllib.error
        import urllib.request
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if self.refused():
            return self._fail()
        headers = dict(self.headers.items())
        if body is not None:
            # Otherwise urllib calls the body a form, which the server then reads as one.
            headers.setdefault("Content-Type", "application/octet-stream")
        request = urllib.request.Request(self.target + self.path, data=body, method=self.command, headers=headers)
        try:
            answer = urllib.request.urlopen(request)
        except urllib.error.HTTPError as error:
            answer = error
        data = answer.read()
        if self.lost():
            return self._fail()
        self.send_response(answer.code)
        for name, value in answer.headers.items():
            if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", answer.headers.get("Content-Length", "0") if self.command == "HEAD"
                         else str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = _forward


class _FailingHeaderPuts(_S3Proxy):
    """Uploads of headers (".orvek" keys, or keys without an extension) fail: a write whose data
    objects go up and its header never."""

    def refused(self):
        key = self.path.split("?")[0].rsplit("/", 1)[-1]
        return self.command in ("PUT", "POST") and (key.endswith(".orvek") or "." not in key)


class _LosingFirstAnswer(_S3Proxy):
    """The answer to the first POST of the kind `query` names ("uploads": starting a multipart
    upload; "uploadId": completing one) is lost after the server carried the request out."""

    query, posts = None, None

    def lost(self):
        if self.command != "POST" or not re.search(rf"[?&]{self.query}(=|&|$)", self.path):
            return False
        self.posts.append(self.path)
        return len(self.posts) == 1


@pytest.mark.parametrize("key", ["failing/scan.orvek", "failing/scan", "failing/.orvek"])
def test_a_rewrite_whose_header_never_goes_up_leaves_the_old_image_as_it_was(s3, monkeypatch, key):
    """Same size, other pixels: an old header over new bytes would read as silently wrong pixels."""
    uri = f"s3://images/{key}"
    first = _volume((4, 6, 8), np.uint16)
    plexo.write_view_to_uri(plexo.Image.from_array(first).view, uri, "ORVEK")
    handler = type("Failing", (_FailingHeaderPuts,), {"target": os.environ["AWS_ENDPOINT_URL"]})
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://127.0.0.1:{proxy.server_address[1]}")
        monkeypatch.setenv("PLEXO_HTTP_RETRIES", "0")
        with pytest.raises(vexa.Error, match=r"cannot write .s3://images/failing/[^']*.: HTTP status 500"):
            plexo.write_view_to_uri(plexo.Image.from_array(first[::-1].copy()).view, uri, "ORVEK")
    finally:
        proxy.shutdown()
        monkeypatch.undo()
    with plexo.open(uri, format="ORVEK") as image:
        assert np.array_equal(image.read(), first)


@pytest.mark.parametrize("key", ["a b", "x+y", "100%", "run 7/(1)", "sp ace/x=y&z", "!()=&~'*", "réglé µm",
                                 "a//b"])
def test_s3_keys_with_any_characters_read_back(request, key):
    # SeaweedFS keeps objects in a file system, which folds "//" in a key into "/": that key is
    # checked against moto, which keeps keys as they are, as AWS does.
    client, _ = request.getfixturevalue("moto_s3" if "//" in key else "s3")
    pixels = _volume((3, 4, 5), np.int16)
    uri = "s3://images/keys/" + vexa.Uri.percentEncodePath(key) + ".orvek"
    plexo.imwrite(uri, pixels)
    assert np.array_equal(plexo.imread(uri), pixels)
    # Under the key the user meant, as another client sees it.
    assert f"keys/{key}.orvek" in _keys(client, "keys/")


def test_writing_to_a_missing_bucket_fails_naming_it_and_leaves_nothing(s3):
    with pytest.raises(vexa.Error, match=r"s3://nowhere/x\.bin.*HTTP 404"):
        plexo.imwrite("s3://nowhere/x.orvek", np.zeros((2, 3), np.uint8))


# ---------------------------------------------------------------------------------------
# The command line on remote images


def _cli(capsys, *args):
    """Runs the command line in this process; (exit status, stdout, stderr)."""
    from plexo.cli import main
    status = main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


def _serve(request, monkeypatch, kind, name, pixels):
    """Writes an image and serves it: (URL of its header, local header path)."""
    if kind == "s3":
        client, folder = request.getfixturevalue("s3")
        return _upload(client, folder, name, pixels), folder / f"{name}.orvek"
    web = request.getfixturevalue("web")
    header = web.root / f"{name}.orvek"
    plexo.imwrite(header, pixels, spacing=(2.0, 1.0, 0.5), metadata={"kind": kind})
    if kind == "https":
        monkeypatch.setenv("PLEXO_HTTP_CA_FILE", str(web.certificate))
        return f"{web.tls}/{name}.orvek", header
    return f"{web.plain}/{name}.orvek", header


@pytest.mark.parametrize("kind", ["http", "https", "s3"])
def test_cli_info_and_verify_take_urls(request, monkeypatch, capsys, kind):
    pixels = _volume((6, 10, 12), np.uint16)
    url, header = _serve(request, monkeypatch, kind, f"cli-{kind}", pixels)
    status, out, err = _cli(capsys, "info", "--json", url)
    assert status == 0, err
    described = json.loads(out)
    assert (described["path"], described["shape"], described["dtype"]) == (url, [6, 10, 12], "uint16")
    (data,) = described["data_files"]
    assert data["size"] == data["needed"] == pixels.nbytes and data["matches"], data
    assert data["path"] == url.rsplit("/", 1)[0] + "/" + data["name"]
    status, out, err = _cli(capsys, "verify", "--checksum", url)
    assert status == 0, err
    digest = hashlib.sha256((header.parent / data["name"]).read_bytes()).hexdigest()
    assert out.splitlines() == [f"{digest}  {data['path']}", f"{url}: OK"]


@pytest.mark.parametrize("url, expected", [("{plain}/there.bin", True), ("{plain}/absent.bin", False),
                                           ("{auth}/there.bin", "HTTP 401"),
                                           ("file:///etc/hostname", "Unsupported protocol")])
def test_the_remote_storage_tells_a_missing_object_from_a_failure(web, url, expected):
    (web.root / "there.bin").write_bytes(b"1234")
    url = url.format(plain=web.plain, auth=web.auth)
    storage = remote.remote_storage()
    if isinstance(expected, bool):
        assert storage.exists(url) is expected
    else:
        with pytest.raises(vexa.Error, match=expected):
            storage.exists(url)


def _cut(root):
    (root / "damaged.bin").write_bytes(b"x" * 100)


def _missing(root):
    (root / "damaged.bin").unlink()


def _escaping(root):
    header = root / "damaged.orvek"
    header.write_text(header.read_text().replace('"damaged.bin"', '"../damaged.bin"'))


def _garbage(root):
    (root / "damaged.orvek").write_text("{ not json")


@pytest.mark.parametrize("damage, message", [
    (None, None),
    (_cut, r"damaged\.bin has 100 bytes, the header needs 960"),
    (_missing, r"data file damaged\.bin is missing"),
    (_escaping, r"\.\./damaged\.bin"),
    (_garbage, r"damaged\.orvek: the header is not JSON"),
])
def test_cli_verify_reports_damage_behind_a_url_without_its_query(web, capsys, damage, message):
    plexo.imwrite(web.root / "damaged.orvek", _volume((4, 8, 15), np.uint16))
    if damage:
        damage(web.root)
    url = f"{web.plain}/damaged.orvek?token=query-{SECRET}"
    status, out, err = _cli(capsys, "verify", url)
    if damage is None:
        assert (status, out, err) == (0, f"{web.plain}/damaged.orvek: OK\n", "")
    else:
        assert status == 1 and re.search(message, err), err
        assert f"{web.plain}/damaged.orvek" in err and SECRET not in out + err
    status, out, err = _cli(capsys, "info", url)
    assert SECRET not in out + err
    if damage is _escaping:
        assert status == 0 and "\n  data file ../damaged.bin: The name '../damaged.bin' leads outside" in out, out


@pytest.mark.parametrize("server", ["nginx with max_ranges 0", "Python's http.server"])
def test_cli_on_a_server_without_range_requests(web, python_server, capsys, server):
    """verify says in one line why the image cannot be read from there; info still describes
    the header, with that line in place of the data file's size."""
    plexo.imwrite(web.root / "unranged.orvek", _volume((4, 8, 15), np.uint16))
    base, _ = _served(web, python_server, server)
    url = f"{base}/unranged.orvek?token=query-{SECRET}"
    lacking = (rf"data file unranged\.bin: cannot read '{re.escape(base)}/unranged\.bin': the server does not "
               r"answer range requests \(HTTP Range\), which reading regions needs")
    for flags in ((), ("--checksum",)):
        status, out, err = _cli(capsys, "verify", *flags, url)
        assert (status, out) == (1, ""), out
        assert len(err.splitlines()) == 1 and re.match(rf"plexo verify: {re.escape(base)}/unranged\.orvek: {lacking}",
                                                       err), err
        assert SECRET not in err
    status, out, err = _cli(capsys, "info", url)
    assert (status, err) == (0, ""), err
    assert "  shape: (4, 8, 15) (numpy order), (15, 8, 4) (file order)" in out.splitlines(), out
    assert re.search(rf"^  {lacking}", out, re.MULTILINE) and SECRET not in out, out
    status, out, err = _cli(capsys, "info", "--json", url)
    (data,) = json.loads(out)["data_files"]
    assert status == 0 and data["size"] is None and not data["matches"] and re.match(lacking, data["error"]), data


def test_cli_info_of_a_missing_data_object_and_a_missing_header(web, capsys):
    plexo.imwrite(web.root / "half.orvek", _volume((2, 3, 4), np.uint8))
    (web.root / "half.bin").unlink()
    status, out, err = _cli(capsys, "info", f"{web.plain}/half.orvek", f"{web.plain}/none.orvek")
    assert status == 1
    assert "data file: half.bin: missing, header needs 24: too short" in out
    assert re.search(r"none\.orvek'?: HTTP 404", err), err


@pytest.mark.parametrize("pixels, rgb", [(_volume((5, 20, 30), np.float32), False),
                                         (_volume((9, 11, 3), np.uint8), True)])
def test_cli_converts_to_s3_and_back(s3, tmp_path, capsys, pixels, rgb):
    source = tmp_path / "source.orvek"
    plexo.imwrite(source, pixels, rgb=rgb, spacing=(0.5,) * (pixels.ndim - rgb), unit="um",
                  metadata={"sample": "s3"})
    uri = f"s3://images/converted/{'rgb' if rgb else 'volume'}.orvek"
    status, _, err = _cli(capsys, "convert", "--quiet", source, uri)
    assert status == 0, err
    with plexo.open(uri) as image:
        assert np.array_equal(image.read(), pixels)
        assert image.spacing == (0.5,) * (pixels.ndim - rgb) and image.unit == "um"
        assert image.metadata == {"sample": "s3"}
    assert _cli(capsys, "verify", uri)[0] == 0
    # From S3 to a local format, and an existing object kept unless --overwrite says otherwise.
    status, _, err = _cli(capsys, "convert", "--quiet", uri, tmp_path / "back.npy")
    assert status == 0, err
    assert np.array_equal(np.load(tmp_path / "back.npy"), pixels)
    np.save(tmp_path / "other.npy", pixels[::-1])
    status, _, err = _cli(capsys, "convert", "--quiet", tmp_path / "other.npy", uri)
    assert status == 2 and "exists (use --overwrite" in err
    assert np.array_equal(plexo.imread(uri), pixels)
    assert _cli(capsys, "convert", "--quiet", "--overwrite", tmp_path / "other.npy", uri)[0] == 0
    with plexo.open(uri) as image:
        assert np.array_equal(image.read(), pixels[::-1]) and image.metadata == {}


def test_cli_converts_from_a_web_server_to_s3(web, s3, capsys):
    pixels = _volume((3, 16, 16), np.int16)
    plexo.imwrite(web.root / "relay.orvek", pixels, origin=(1.0, 2.0, 3.0))
    status, _, err = _cli(capsys, "convert", "--quiet", f"{web.plain}/relay.orvek", "s3://images/relay/copy.orvek")
    assert status == 0, err
    with plexo.open("s3://images/relay/copy.orvek") as image:
        assert np.array_equal(image.read(), pixels) and image.origin == (1.0, 2.0, 3.0)


@pytest.mark.parametrize("flags, source, target, message", [
    ((), "{plain}/relay.orvek", "{plain}/copy.orvek", r"web servers are read-only"),
    (("--overwrite",), "{tmp}/in.npy", "{plain}/copy.orvek", r"web servers are read-only"),
    ((), "{plain}/image.tif", "{tmp}/out.orvek", r"only ORVEK images \(\.orvek\) are read from URLs"),
    ((), "{tmp}/in.npy", "s3://images/out.zarr", r"only ORVEK images"),
])
def test_cli_convert_refuses_what_remote_places_cannot_take(web, tmp_path, capsys, flags, source, target, message):
    np.save(tmp_path / "in.npy", np.zeros((2, 3), np.uint8))
    source, target = (text.format(plain=web.plain, tmp=tmp_path) for text in (source, target))
    status, _, err = _cli(capsys, "convert", "--quiet", *flags, source, target)
    assert status == 2 and re.search(message, err), err


@pytest.mark.parametrize("command", [("info",), ("verify",), ("convert", "--quiet", "{tmp}/in.npy"),
                                     ("convert", "--quiet", "--overwrite", "{tmp}/in.npy")])
def test_cli_refuses_credentials_in_a_url_without_showing_them(s3, tmp_path, capsys, command):
    np.save(tmp_path / "in.npy", np.zeros((2, 3), np.uint8))
    url = f"s3://KEY:{SECRET}@images/secret/in.orvek"
    status, out, err = _cli(capsys, *(part.format(tmp=tmp_path) for part in command), url)
    assert status != 0 and "add_credentials" in err, err
    assert SECRET not in out + err


def test_the_s3_server_of_these_tests_checks_signatures(s3):
    """What the S3 tests prove holds only against a server that checks: an unsigned request fails."""
    import urllib.error
    import urllib.request
    client, folder = s3
    uri = _upload(client, folder, "s3-checked", _volume((2, 3, 4), np.uint8))
    endpoint = os.environ["AWS_ENDPOINT_URL"]
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(f"{endpoint}/images/run%207/s3-checked.orvek", timeout=30)
    assert refused.value.code == 403
    assert plexo.imread(uri).shape == (2, 3, 4)


@pytest.mark.parametrize("wrong", [
    {"AWS_SECRET_ACCESS_KEY": "a-wrong-SECRET-value"},
    {"AWS_ACCESS_KEY_ID": "AKIAUNKNOWNKEY000000"},
])
def test_s3_keys_the_server_refuses_give_an_error_naming_the_url_never_the_secret(s3, wrong):
    client, folder = s3
    uri = _upload(client, folder, "s3-refused", _volume((2, 3, 4), np.uint8))
    code = f"import plexo\ntry:\n    plexo.imread({uri!r})\nexcept Exception as error:\n    print('error', error)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PLEXO_LOG_LEVEL="6", **wrong))
    assert done.returncode == 0, done.stderr
    assert "error" in done.stdout and "HTTP 403" in done.stdout and uri in done.stdout, done.stdout
    for secret in (os.environ["AWS_SECRET_ACCESS_KEY"], wrong.get("AWS_SECRET_ACCESS_KEY", "?" * 40)):
        assert secret not in done.stdout + done.stderr


class _StallingS3(http.server.BaseHTTPRequestHandler):
    """An S3 endpoint that goes wrong after the upload started: "trickle" answers a PUT with a
    body of a byte every half second, "endless xml" answers CreateMultipartUpload with an XML
    document of 4 MiB. Every object is missing before (HEAD and GET: 404)."""

    protocol_version = "HTTP/1.1"
    mode = None

    def log_message(self, *args):
        pass

    def _drain(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def _answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self._answer(404)

    do_GET = do_HEAD

    def do_DELETE(self):
        self._answer(204)

    def do_PUT(self):
        self._drain()
        if self.mode != "trickle":
            return self._answer(200)
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        try:
            for _ in range(120):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass  # the client gave up, as it should

    def do_POST(self):
        self._drain()
        if self.mode != "endless xml":
            return self._answer(500)
        self._answer(200, b"<InitiateMultipartUploadResult><UploadId>" + b"x" * (4 << 20) +
                     b"</UploadId></InitiateMultipartUploadResult>")


@pytest.mark.parametrize("mode, pixels, message", [
    ("trickle", np.zeros((4, 8), np.uint8), r"cannot write 's3://images/stalled/x\.bin'.*(imeout|timed out)"),
    ("endless xml", np.zeros((17, 1 << 20), np.uint8), r"s3://images/stalled/x\.bin.*longer than 1048576 bytes"),
])
def test_uploads_to_a_stalling_server_end_within_the_time_limit(monkeypatch, mode, pixels, message):
    handler = type("Stalling", (_StallingS3,), {"mode": mode})
    server = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for name, value in {"AWS_ENDPOINT_URL": f"http://127.0.0.1:{server.server_address[1]}",
                            "AWS_ACCESS_KEY_ID": "stall-key", "AWS_SECRET_ACCESS_KEY": "stall-SECRET",
                            "AWS_REGION": "eu-west-1", "PLEXO_HTTP_TIMEOUT": "2", "PLEXO_HTTP_RETRIES": "0"}.items():
            monkeypatch.setenv(name, value)
        start = time.monotonic()
        with pytest.raises(vexa.Error, match=message) as raised:
            plexo.imwrite("s3://images/stalled/x.orvek", pixels)
        assert time.monotonic() - start < 20
        assert "stall-SECRET" not in str(raised.value)
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("query", ["uploads", "uploadId"])
def test_a_multipart_upload_whose_answer_is_lost_ends_whole_without_orphans(s3, monkeypatch, query):
    """Starting an upload again leaves the first one behind unless it is aborted; completing one
    whose answer was lost must be recognised as done (sending it again fails: the upload is gone)."""
    client, _ = s3
    key = f"lost-{query}/scan.orvek"
    pixels = _volume((20, 1024, 1024), np.uint8)  # 20 MiB: a multipart upload of its data object
    posts = []
    handler = type("Losing", (_LosingFirstAnswer,), {"target": os.environ["AWS_ENDPOINT_URL"], "query": query,
                                                     "posts": posts})
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://127.0.0.1:{proxy.server_address[1]}")
        plexo.imwrite(f"s3://images/{key}", pixels)
    finally:
        proxy.shutdown()
        monkeypatch.undo()
    assert posts and len(posts) <= 2
    assert np.array_equal(plexo.imread(f"s3://images/{key}"), pixels)
    assert client.list_multipart_uploads(Bucket="images", Prefix=f"lost-{query}/").get("Uploads", []) == []


@contextlib.contextmanager
def _through(handler, monkeypatch):
    """Requests to S3 go through a proxy of `handler` (an _S3Proxy) while the block runs."""
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://127.0.0.1:{proxy.server_address[1]}")
        yield
    finally:
        proxy.shutdown()
        proxy.server_close()
        monkeypatch.undo()


class _WatchingParts(_S3Proxy):
    """Notes, at each part that reaches the server, the bytes in the writer's staging folders;
    refuses the part numbered `refuse` (0: none)."""

    staging_root = None
    staged = None
    refuse = 0

    def refused(self):
        if self.command == "PUT" and "partNumber=" in self.path:
            self.staged.append(sum(f.stat().st_size for f in self.staging_root.glob("plexo-s3-*/*") if f.is_file()))
            return f"partNumber={self.refuse}&" in self.path + "&"
        return False


def _strided(shape, dtype):
    return _volume(shape[:-1] + (2 * shape[-1],), dtype)[..., ::2]  # not dense: written stripe by stripe


@pytest.mark.parametrize("name, pixels, parts", [
    ("dense", _volume((40, 1024, 512), np.uint16), 3),          # 40 MiB from the array's memory: 16 + 16 + 8
    ("strided", _strided((33, 1024, 512), np.uint8), 2),        # 16.5 MiB gathered from stripes: 16 + 0.5
    ("one part", _volume((16, 1024, 1024), np.uint8), 1),       # exactly one part's size
    ("small", _volume((3, 4, 5), np.int32), 0),                 # one PUT
    ("frames", [_volume((20, 1024, 1024), np.uint8), _volume((3, 4), np.int16)], 2),
])
def test_imwrite_to_s3_sends_the_data_as_it_is_written_and_stages_none(s3, tmp_path, monkeypatch, name, pixels,
                                                                         parts):
    """The data objects go up while the plug-in writes them: at no part is more than the header
    in the staging folder, and the object is the bytes of a local write."""
    client, folder = s3
    staged = []
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    handler = type("Watching", (_WatchingParts,), {"target": os.environ["AWS_ENDPOINT_URL"],
                                                   "staging_root": tmp_path, "staged": staged})
    uri = f"s3://images/streamed/{name.replace(' ', '-')}.orvek"
    frames = pixels if isinstance(pixels, list) else None
    with _through(handler, monkeypatch):
        if frames:
            plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), uri)
        else:
            plexo.imwrite(uri, pixels)
    assert len(staged) == parts and all(size < 64 << 10 for size in staged), staged
    local = folder / "streamed-local.orvek"
    if frames:
        plexo.write_view(vexa.multi_image_from_images([plexo.Image.from_array(f).view for f in frames]), str(local))
    else:
        plexo.imwrite(local, pixels)
    for path in sorted(folder.glob("streamed-local*.bin")):
        key = "streamed/" + path.name.replace("streamed-local", name.replace(" ", "-"))
        assert client.get_object(Bucket="images", Key=key)["Body"].read() == path.read_bytes(), key
        path.unlink()
    assert client.list_multipart_uploads(Bucket="images", Prefix="streamed/").get("Uploads", []) == []
    assert list(tmp_path.glob("plexo-s3-*")) == []


@pytest.mark.parametrize("refuse", [1, 3])
def test_a_part_refused_while_streaming_leaves_the_old_image_and_no_upload(s3, tmp_path, monkeypatch, refuse):
    client, _ = s3
    uri = f"s3://images/refused-{refuse}/scan.orvek"
    old = _volume((3, 4, 5), np.uint8)
    plexo.imwrite(uri, old)
    handler = type("Refusing", (_WatchingParts,), {"target": os.environ["AWS_ENDPOINT_URL"],
                                                   "staging_root": tmp_path, "staged": [], "refuse": refuse})
    with _through(handler, monkeypatch):
        monkeypatch.setenv("PLEXO_HTTP_RETRIES", "0")
        with pytest.raises(vexa.Error, match=rf"part {refuse} of 's3://images/refused-{refuse}/scan\.[0-9a-f]{{8}}\.bin'"):
            plexo.imwrite(uri, _volume((48, 1024, 1024), np.uint8))
    assert np.array_equal(plexo.imread(uri), old)
    assert _keys(client, f"refused-{refuse}/") == [f"refused-{refuse}/scan.bin", f"refused-{refuse}/scan.orvek"]
    assert client.list_multipart_uploads(Bucket="images", Prefix=f"refused-{refuse}/").get("Uploads", []) == []


class _OnePartHeld(_S3Proxy):
    """Holds the first send of part 2 until `release` is set (as a store that stalls one
    request); every other request passes at once."""

    seen = None
    release = None

    def refused(self):
        if self.command == "PUT" and "partNumber=" in self.path:
            number = int(self.path.split("partNumber=")[1].split("&")[0])
            self.seen.append(number)
            if number == 2 and self.seen.count(2) == 1:
                self.release.wait(60)
                return True  # long after: the client has stopped listening
        return False


def test_a_part_the_store_holds_back_is_sent_again_and_the_write_ends_in_time(s3, monkeypatch):
    client, _ = s3
    uri = "s3://images/held/scan.orvek"
    pixels = _volume((128, 1024, 1024), np.uint8)  # 128 MiB: 8 parts of 16 MiB
    seen, release = [], threading.Event()
    handler = type("Held", (_OnePartHeld,), {"target": os.environ["AWS_ENDPOINT_URL"], "seen": seen,
                                             "release": release})
    try:
        with _through(handler, monkeypatch):
            start = time.monotonic()
            plexo.imwrite(uri, pixels)
            took = time.monotonic() - start
    finally:
        release.set()
    assert took < 20, took
    assert seen.count(2) == 2 and all(seen.count(n) == 1 for n in set(seen) - {2}), seen
    assert np.array_equal(plexo.imread(uri), pixels)
    assert client.list_multipart_uploads(Bucket="images", Prefix="held/").get("Uploads", []) == []


class _SlowParts(_S3Proxy):
    """Each part of a multipart upload waits a second before it goes on: an upload that lasts."""

    parts = None

    def refused(self):
        if self.command == "PUT" and "partNumber=" in self.path:
            self.parts.append(self.path)
            time.sleep(1)
        return False


def test_ctrl_c_during_an_s3_upload_stops_it_and_leaves_the_old_image(s3):
    """SIGINT while the parts go up: KeyboardInterrupt within a second or so, the upload aborted,
    the old image whole and nothing of the new one left in the bucket."""
    client, _ = s3
    uri = "s3://images/interrupted/scan.orvek"
    old = _volume((3, 4, 5), np.uint8)
    plexo.imwrite(uri, old)
    parts = []
    handler = type("Slow", (_SlowParts,), {"target": os.environ["AWS_ENDPOINT_URL"], "parts": parts})
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    code = textwrap.dedent(f"""
        import sys, time, numpy as np, plexo
        print("start", flush=True)
        try:
            plexo.imwrite({uri!r}, np.ones((64, 1024, 1024), np.uint16))  # 128 MiB: 8 parts
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            sys.exit(3)
        print("written")
        """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.server_address[1]}",
                                      PLEXO_HTTP_MAX_REQUESTS="1"))
    try:
        deadline = time.monotonic() + 60
        while not parts and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert parts, child.communicate()
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        proxy.shutdown()
        proxy.server_close()
    assert child.returncode == 3, (out, err)
    assert float(out.split("interrupted ")[1]) - sent < 2.0, out
    assert np.array_equal(plexo.imread(uri), old)
    assert _keys(client, "interrupted/") == ["interrupted/scan.bin", "interrupted/scan.orvek"]
    assert client.list_multipart_uploads(Bucket="images", Prefix="interrupted/").get("Uploads", []) == []


@pytest.mark.parametrize("source", ["environment", "credentials file", "config file profile", "none"])
def test_s3_keys_come_from_where_aws_clients_find_them(s3, tmp_path, source):
    """A worker process finds the keys as boto3 does: the environment, else the profile of the
    shared credentials or config file; without any the error says so."""
    client, folder = s3
    uri = _upload(client, folder, "s3-found", _volume((2, 3, 4), np.uint16))
    key, secret = os.environ["AWS_ACCESS_KEY_ID"], os.environ["AWS_SECRET_ACCESS_KEY"]
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("AWS_") or name in ("AWS_ENDPOINT_URL", "AWS_REGION")}
    env["HOME"] = str(tmp_path)  # no ~/.aws of the machine's
    (tmp_path / ".aws").mkdir()
    if source == "environment":
        env.update(AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret)
    elif source == "credentials file":
        (tmp_path / ".aws" / "credentials").write_text(
            f"[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n\n"
            f"[lab]\naws_access_key_id = {key}\naws_secret_access_key = {secret}\n")
        env["AWS_PROFILE"] = "lab"
    elif source == "config file profile":
        config = tmp_path / "elsewhere.cfg"
        config.write_text(f"[profile lab]\naws_access_key_id={key}\naws_secret_access_key={secret}\n")
        env.update(AWS_CONFIG_FILE=str(config), AWS_PROFILE="lab")
    code = f"import plexo\ntry:\n    print('sum', int(plexo.imread({uri!r}).sum()))\nexcept Exception as error:\n    print('error', error)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    if source == "none":
        assert "no S3 credentials were found" in done.stdout and "AWS_PROFILE" in done.stdout, done.stdout
    else:
        assert done.stdout.strip() == f"sum {int(_volume((2, 3, 4), np.uint16).sum())}", done.stdout
    assert secret not in done.stdout + done.stderr


def _cluster_of_strangers(tmp_path, **worker_env):
    """Two worker processes that share no folder: each its own TMPDIR (checked empty after), with
    the environment of this process and `worker_env`."""
    import logging
    from distributed import Nanny, Scheduler, SpecCluster
    folders = [tmp_path / f"worker-{n}-tmp" for n in range(2)]
    workers = {}
    for n, folder in enumerate(folders):
        folder.mkdir()
        workers[f"w{n}"] = {"cls": Nanny, "options": {"nthreads": 1, "silence_logs": logging.CRITICAL,
                                                      "env": dict(worker_env, TMPDIR=str(folder))}}
    cluster = SpecCluster(workers=workers, scheduler={"cls": Scheduler, "options": {"dashboard_address": None}},
                          silence_logs=logging.CRITICAL)
    return cluster, folders


@pytest.mark.parametrize("dtype, shape, chunks", [
    (np.uint16, (24, 512, 300), (5, 200, 300)),   # 7 MiB: two parts of 20 planes and one of 4
    (np.bool_, (3, 5, 7), (2, 5, 7)),              # one small part
    (np.float32, (6, 1024, 1024), (1, 512, 1024)), # 24 MiB, planes cut in two by the source's chunks
])
def test_write_dask_to_s3_is_uploaded_by_the_workers_without_staging(s3, tmp_path, dtype, shape, chunks):
    import dask.array as da
    import distributed
    client, _ = s3
    uri = f"s3://images/by-workers/{np.dtype(dtype).name}.orvek"
    pixels = (_volume(shape, np.uint16) % 3 == 0) if dtype == np.bool_ else _volume(shape, dtype)
    plexo.imwrite(uri, np.zeros((2, 2), np.uint8))  # an old image that is replaced
    cluster, folders = _cluster_of_strangers(tmp_path)
    with cluster, distributed.Client(cluster) as dask_client:
        plexo.write_dask(da.from_array(pixels, chunks=chunks), uri, spacing=(1.0,) * len(shape), scheduler=dask_client)
    with plexo.open(uri) as image:
        assert image.dtype == pixels.dtype and np.array_equal(image.read(), pixels)
    assert all(not any(folder.iterdir()) for folder in folders)
    local = tmp_path / "local.orvek"
    plexo.imwrite(local, pixels, spacing=(1.0,) * len(shape))
    [data] = [k for k in _keys(client, f"by-workers/{np.dtype(dtype).name}.") if k.endswith(".bin")]
    assert client.get_object(Bucket="images", Key=data)["Body"].read() == (tmp_path / "local.bin").read_bytes()
    assert client.list_multipart_uploads(Bucket="images", Prefix="by-workers/").get("Uploads", []) == []


def test_write_dask_to_s3_from_workers_without_credentials_fails_saying_so(s3, tmp_path):
    import dask.array as da
    import distributed
    client, _ = s3
    uri = "s3://images/by-workers/refused.orvek"
    old = _volume((3, 4, 5), np.uint8)
    plexo.imwrite(uri, old)
    cluster, _ = _cluster_of_strangers(tmp_path, AWS_ACCESS_KEY_ID="", AWS_SECRET_ACCESS_KEY="", HOME=str(tmp_path))
    with cluster, distributed.Client(cluster) as dask_client:
        with pytest.raises(vexa.Error, match="no S3 credentials were found"):
            plexo.write_dask(da.zeros((40, 256, 256), np.uint16, chunks=(20, 256, 256)), uri, scheduler=dask_client)
    assert np.array_equal(plexo.imread(uri), old)
    assert _keys(client, "by-workers/refused.") == ["by-workers/refused.bin", "by-workers/refused.orvek"]
    assert client.list_multipart_uploads(Bucket="images", Prefix="by-workers/").get("Uploads", []) == []


def test_the_next_write_removes_what_killed_writers_of_the_image_left_and_nothing_else(s3, tmp_path, monkeypatch):
    client, _ = s3
    uri = "s3://images/debris/scan.orvek"
    plexo.imwrite(uri, _volume((3, 4, 5), np.uint8))
    staging = tmp_path / "tmp"
    staging.mkdir()
    monkeypatch.setenv("TMPDIR", str(staging))
    # A writer killed while its parts went up: its upload and its staging folder stay.
    parts = []
    handler = type("Slow", (_SlowParts,), {"target": os.environ["AWS_ENDPOINT_URL"], "parts": parts})
    proxy = _QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    code = f"import numpy as np, plexo\nplexo.imwrite({uri!r}, np.ones((64, 1024, 1024), np.uint16))\n"
    child = subprocess.Popen([sys.executable, "-c", code],
                             env=dict(os.environ, AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.server_address[1]}"))
    try:
        deadline = time.monotonic() + 60
        while not parts and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert parts
    finally:
        child.kill()
        child.wait()
        proxy.shutdown()
        proxy.server_close()
    time.sleep(1.5)  # the parts the proxy still held (a second each) have reached the server
    # A dead writer's data object whose header never went up, and what is not a writer's of it.
    for key in ("scan.0badf00d.bin", "scan.notes.bin", "other.0badf00d.bin", "sub/scan.0badf00d.bin"):
        client.put_object(Bucket="images", Key="debris/" + key, Body=b"x")
    others = client.create_multipart_upload(Bucket="images", Key="debris/other.0badf00d.bin")["UploadId"]
    # The staging folder of a writer that still runs (this process).
    with builtins.open("/proc/self/stat") as stat:
        start = stat.read().rpartition(")")[2].split()[19]
    live = staging / "plexo-s3-live0"
    live.mkdir()
    (live / "writer").write_text(f"{os.getpid()} {start} s3://images/debris/scan.orvek\n")

    def uploads():
        return sorted(u["Key"] for u in client.list_multipart_uploads(Bucket="images", Prefix="debris/")
                      .get("Uploads", []))
    assert len(uploads()) == 2 and len(list(staging.iterdir())) == 2
    # Within the hour, the uploads and objects may be a running writer's: they stay. The dead
    # process's staging folder goes at once.
    plexo.imwrite(uri, _volume((2, 3, 4), np.uint16))
    assert uploads()[0].startswith("debris/other.") and len(uploads()) == 2
    assert [p.name for p in staging.iterdir()] == ["plexo-s3-live0"]
    assert "debris/scan.0badf00d.bin" in _keys(client, "debris/")
    monkeypatch.setenv("PLEXO_S3_ABANDONED_AFTER", "1")
    time.sleep(1.5)  # S3 keeps times to the second: the debris is now older than that
    pixels = _volume((4, 3, 2), np.int16)
    plexo.imwrite(uri, pixels)
    assert np.array_equal(plexo.imread(uri), pixels)
    assert uploads() == ["debris/other.0badf00d.bin"]
    data = [k for k in _keys(client, "debris/scan.") if re.fullmatch(r"debris/scan\.[0-9a-f]{8}\.bin", k)]
    assert len(data) == 1 and data[0] != "debris/scan.0badf00d.bin"
    assert sorted(set(_keys(client, "debris/")) - set(data)) == [
        "debris/other.0badf00d.bin", "debris/scan.notes.bin", "debris/scan.orvek", "debris/sub/scan.0badf00d.bin"]
    assert [p.name for p in staging.iterdir()] == ["plexo-s3-live0"]
    client.abort_multipart_upload(Bucket="images", Key="debris/other.0badf00d.bin", UploadId=others)


class _StagedBlocks(_S3Proxy):
    """Notes, at each part that reaches the server, the disk blocks the writer's staging folders
    hold (a sparse placeholder holds none)."""

    staging_root = None
    staged = None

    def refused(self):
        if self.command == "PUT" and "partNumber=" in self.path:
            self.staged.append(sum(f.stat().st_blocks * 512 for f in self.staging_root.glob("plexo-s3-*/*")
                                   if f.is_file()))
        return False


def test_pyramids_are_built_into_s3_and_read_from_there_by_level(s3, tmp_path, monkeypatch):
    """The same pyramid as a local build, its levels uploaded as they are made with nothing of
    them on local disk; opened from the bucket as a Pyramid whose levels read by region."""
    client, _ = s3
    pixels = _volume((60, 400, 260), np.uint16)  # 12 MiB: level 0 in two parts, filled by many bricks
    uri = "s3://images/pyramids/scan.orvek"
    staged = []
    monkeypatch.setattr(plexo._pyramid, "BRICK_BYTES", 256 << 10)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    handler = type("Blocks", (_StagedBlocks,), {"target": os.environ["AWS_ENDPOINT_URL"], "staging_root": tmp_path,
                                                "staged": staged})
    with _through(handler, monkeypatch):
        plexo.write_pyramid(uri, pixels, levels=3, spacing=(2.0, 1.0, 1.0), unit="um")
    assert len(staged) == 4 and max(staged) < 64 << 10, staged
    assert list(tmp_path.glob("plexo-s3-*")) == []
    plexo.write_pyramid(tmp_path / "scan.orvek", pixels, levels=3, spacing=(2.0, 1.0, 1.0), unit="um")
    assert _keys(client, "pyramids/") == ["pyramids/scan.orvek"] + [f"pyramids/scan_frame{k}.bin" for k in range(3)]
    assert client.list_multipart_uploads(Bucket="images", Prefix="pyramids/").get("Uploads", []) == []
    with plexo.open(uri) as remote, plexo.open(tmp_path / "scan.orvek") as local:
        assert isinstance(remote, plexo.Pyramid) and remote.factors == local.factors == [
            (1, 1, 1), (1, 2, 2), (2, 4, 4)]
        for theirs, ours in zip(remote.levels, local.levels):
            assert np.array_equal(theirs.read(), ours.read()) and theirs.spacing == ours.spacing
            assert np.array_equal(theirs[1:4, 10:50], ours[1:4, 10:50])
    assert np.array_equal(plexo.to_dask(uri, level=2).compute(), plexo.imread(tmp_path / "scan.orvek", level=2))


def test_a_pyramid_build_into_s3_that_fails_aborts_its_uploads_and_leaves_the_old_image(s3):
    import dask.array as da
    client, _ = s3
    uri = "s3://images/pyramid-failed/scan.orvek"
    old = _volume((3, 4, 5), np.uint8)
    plexo.imwrite(uri, old)

    def failing(block, block_info=None):
        if block_info[None]["chunk-location"][0] == 3:
            raise RuntimeError("a chunk that cannot be computed")
        return block
    broken = da.from_array(_volume((64, 256, 256), np.uint16), chunks=(8, 256, 256)).map_blocks(failing,
                                                                                             dtype=np.uint16)
    with pytest.raises(RuntimeError, match="cannot be computed"):
        plexo.write_pyramid(uri, broken, levels=3)
    assert np.array_equal(plexo.imread(uri), old)
    assert _keys(client, "pyramid-failed/") == ["pyramid-failed/scan.bin", "pyramid-failed/scan.orvek"]
    assert client.list_multipart_uploads(Bucket="images", Prefix="pyramid-failed/").get("Uploads", []) == []


@pytest.mark.parametrize("case, expected", [
    ("missing object", FileNotFoundError),
    ("wrong secret", PermissionError),
])
def test_remote_faults_are_the_errors_of_the_same_fault_on_a_file(s3, monkeypatch, case, expected):
    """A 404 is FileNotFoundError, a 403 PermissionError, each still a vexa.Error naming the URL."""
    uri = "s3://images/faults/scan.orvek"
    plexo.imwrite(uri, _volume((2, 3, 4), np.uint8))
    if case == "missing object":
        uri = "s3://images/faults/nothing.orvek"
    else:
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret")
    for call in (lambda: plexo.open(uri), lambda: plexo.imread(uri)):
        with pytest.raises(expected) as raised:
            call()
        assert isinstance(raised.value, vexa.Error) and "s3://images/faults/" in str(raised.value)
        assert "not-the-secret" not in str(raised.value)
