"""nginx serving a folder on the loopback interface, for the remote-data tests and benchmark.

    with LoopbackNginx(root, workdir, user=..., password=...) as web:
        web.plain, web.auth, web.tls, web.norange   # base URLs of the four servers
        web.requests()                               # lines of the access log, settled

The servers: plain HTTP; HTTP with basic authentication; HTTPS under a self-signed certificate
for 127.0.0.1 (web.certificate); plain HTTP with range requests turned off. The access log has
one line per request: "port method uri range status bytes".

nginx writes a request's line after the response has gone out, so a client can see the response
before the line is there. requests() therefore first asks for a mark of its own and waits until
the mark is logged. One worker serves them all and logs a request before it takes the next, so
every request answered before the mark is in the log by then.
"""
import os
import shutil
import socket
import subprocess
import textwrap
import time
import urllib.error
import urllib.request
from pathlib import Path

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never through a proxy


def free_ports(count):
    """`count` different ports free on 127.0.0.1 now (the probes stay bound until all are picked)."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def free_port():
    return free_ports(1)[0]


def wait_until_listening(port, process, timeout):
    """Waits until something accepts connections on 127.0.0.1:`port`; False when `process`
    (the server's) ended or `timeout` seconds passed first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.05)


class LoopbackNginx:
    def __init__(self, root, workdir, user="reader", password="reader-password"):
        self.root, self.workdir = Path(root), Path(workdir)
        self.user, self.password = user, password
        self.log = self.workdir / "access.log"
        self.certificate = self.workdir / "certificate.pem"
        self._server = None
        self._marks = 0

    def __enter__(self):
        if not os.path.exists(NGINX):
            raise RuntimeError("nginx is missing: make installs it (deps/debian.txt)")
        conf, key = self.workdir, self.workdir / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        self.certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", self.password], check=True, capture_output=True,
                                text=True).stdout.strip()
        (conf / "htpasswd").write_text(f"{self.user}:{hashed}\n")
        ports = dict(zip(("plain", "auth", "tls", "norange"), free_ports(4)))
        temp = " ".join(f"{kind}_temp_path {conf / kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                          "scgi"))
        (conf / "nginx.conf").write_text(textwrap.dedent(f"""\
            daemon off;
            user root;
            worker_processes 1;
            pid {conf / 'nginx.pid'};
            error_log {conf / 'error.log'};
            events {{ worker_connections 256; }}
            http {{
                {temp}
                sendfile on;
                default_type application/octet-stream;
                log_format requests '$server_port $request_method $uri $http_range $status $body_bytes_sent';
                access_log {self.log} requests;
                server {{ listen 127.0.0.1:{ports['plain']}; root {self.root}; }}
                server {{ listen 127.0.0.1:{ports['auth']}; root {self.root};
                          auth_basic "plexo"; auth_basic_user_file {conf / 'htpasswd'}; }}
                server {{ listen 127.0.0.1:{ports['tls']} ssl; root {self.root};
                          ssl_certificate {self.certificate}; ssl_certificate_key {key}; }}
                server {{ listen 127.0.0.1:{ports['norange']}; root {self.root}; max_ranges 0; }}
            }}
            """))
        self._server = subprocess.Popen([NGINX, "-e", str(conf / "error.log"), "-p", str(conf), "-c",
                                         str(conf / "nginx.conf")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for port in ports.values():
            if not wait_until_listening(port, self._server, 20):
                log = conf / "error.log"
                self.__exit__()
                raise RuntimeError(f"nginx did not start: {log.read_text() if log.exists() else ''}")
        self.plain, self.auth, self.norange = (f"http://127.0.0.1:{ports[k]}" for k in ("plain", "auth", "norange"))
        self.tls = f"https://127.0.0.1:{ports['tls']}"
        return self

    def __exit__(self, *exc_info):
        if self._server is not None:
            self._server.terminate()
            self._server.wait(timeout=20)
            self._server = None

    MARK = "/.loopback-log-mark/"

    def requests(self, timeout=10):
        """The access log's lines, once every request answered so far is in it (marks left out)."""
        self._marks += 1
        mark = f"{self.MARK}{self._marks}"
        try:
            _DIRECT.open(self.plain + mark, timeout=timeout).close()
        except urllib.error.HTTPError:
            pass  # 404: the request is what counts
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            if any(f" {mark} " in line for line in lines):
                return [line for line in lines if self.MARK not in line]
            if time.monotonic() > deadline:
                raise TimeoutError(f"nginx did not log the request {mark} within {timeout} s")
            time.sleep(0.01)
