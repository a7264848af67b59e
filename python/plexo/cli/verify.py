"""`plexo verify FILE...`: the header parses and every data file is there, whole and in place."""
import hashlib
import os
import stat
import sys

from . import CommandError
from ._orvek import read_header

_BLOCK = 1 << 20


def add_parser(commands):
    parser = commands.add_parser("verify", help="check that ORVEK files are whole",
                                 description="Check that each header parses and that each data file exists, is a "
                                             "regular file inside the header's folder and holds the bytes the "
                                             "header needs. Exit 0 only when every file is whole.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="ORVEK header files")
    parser.add_argument("--checksum", action="store_true", help="read every byte and print a SHA-256 per data file")
    parser.set_defaults(run=run)


def problems(path, checksum=False, digests=None):
    """The problems of one ORVEK file as texts (empty when whole); with `checksum`, the
    (data path, hex digest) of each readable data file is appended to `digests`."""
    try:
        _, parts = read_header(path)
    except CommandError as error:
        return [str(error)]
    found = []
    for part in parts:
        where = f"{path}" + (f" ({part.label})" if part.label else "")
        if part.data is None:
            if part.nbytes:
                found.append(f"{where}: the header names no data file")
            continue
        data_path = part.data_path
        folder = os.path.realpath(part.folder)
        real = os.path.realpath(data_path)
        if os.path.commonpath([folder, real]) != folder:
            leads = "leads out of" if os.path.islink(data_path) or os.path.commonpath(
                [folder, os.path.abspath(data_path)]) == folder else "lies outside"
            found.append(f"{where}: data file {part.data} {leads} the header's folder ({real})")
            continue
        try:
            info = os.stat(data_path)
        except FileNotFoundError:
            found.append(f"{where}: data file {part.data} is missing")
            continue
        except OSError as error:
            found.append(f"{where}: data file {part.data}: {error.strerror}")
            continue
        if not stat.S_ISREG(info.st_mode):
            found.append(f"{where}: data file {part.data} is not a regular file")
            continue
        if info.st_size < part.nbytes:
            found.append(f"{where}: data file {part.data} has {info.st_size} bytes, the header needs {part.nbytes}")
            continue
        if checksum:
            try:
                digests.append((data_path, _sha256(data_path)))
            except OSError as error:
                found.append(f"{where}: data file {part.data} cannot be read: {error.strerror}")
    if not found:
        found.extend(_open_problems(path))
    return found


def _open_problems(path):
    """What the format's reader says of a file whose parts all look whole."""
    import plexo
    import vexa

    try:
        with plexo.open(path) as opened:
            for image in (opened if isinstance(opened, plexo.MultiImage) else [opened]):
                image.close()
    except (vexa.Error, OSError, ValueError, TypeError) as error:
        message = " ".join(str(error).split())
        for prefix in (f"{os.path.abspath(path)}: ", f"{path}: "):
            message = message[len(prefix):] if message.startswith(prefix) else message
        return [f"{path}: the reader refuses it: {message}"]
    return []


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while block := file.read(_BLOCK):
            digest.update(block)
    return digest.hexdigest()


def run(args):
    status = 0
    for path in args.files:
        digests = []
        found = problems(path, args.checksum, digests)
        for line in found:
            print(f"plexo verify: {line}", file=sys.stderr)
        for data_path, digest in digests:
            print(f"{digest}  {data_path}")
        if found:
            status = 1
        else:
            print(f"{path}: OK")
    return status
