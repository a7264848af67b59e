"""Runs a command with the loopback servers of the remote storage tests started: nginx serving a
fresh folder and the S3 server (SeaweedFS, signatures checked) with a bucket, named to the command in
PLEXO_CONFORMANCE_WEB_ROOT, PLEXO_CONFORMANCE_WEB_URL, PLEXO_CONFORMANCE_S3_BUCKET and AWS_*.

    python3 tools/with_loopback_servers.py COMMAND [ARGUMENT ...]

Exits with the command's status.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from loopback_nginx import LoopbackNginx  # noqa: E402
from loopback_s3 import LoopbackS3  # noqa: E402

BUCKET = "conformance"


def main(command):
    with tempfile.TemporaryDirectory(prefix="plexo-loopback-") as work:
        root, state = Path(work) / "root", Path(work) / "state"
        root.mkdir()
        state.mkdir()
        os.chmod(work, 0o755)
        os.chmod(root, 0o755)
        with LoopbackNginx(root, state) as web, LoopbackS3(str(state)) as s3:
            s3.create_bucket(BUCKET)
            env = dict(os.environ, **s3.environment, PLEXO_CONFORMANCE_WEB_ROOT=str(root),
                       PLEXO_CONFORMANCE_WEB_URL=web.plain, PLEXO_CONFORMANCE_S3_BUCKET=BUCKET)
            return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
