"""`plexo verify FILE...`: the header parses and every data file is there, whole and in place."""
import hashlib
import os
import stat
import sys

import vexa

from plexo._paths import shown

from ._errors import CommandError
from ._orvek import is_remote, read_header


def add_parser(commands):
    parser = commands.add_parser("verify", help="check that ORVEK files are whole",
                                 description="Check that each header parses and that each data file exists, is a "
                                             "regular file inside the header's folder (an object beneath the "
                                             "header's URL) and holds the bytes the header needs. Exit 0 only when "
                                             "every file is whole.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="ORVEK header files or URLs (http, https, s3)")
    parser.add_argument("--checksum", action="store_true", help="read every byte and print a SHA-256 per data file")
    parser.set_defaults(run=run)


def problems(path, checksum=False, digests=None):
    """The problems of one ORVEK file (a path or URL) as texts (empty when whole); with
    `checksum`, the (data path, hex digest) of each readable data file is appended to `digests`."""
    try:
        parts = read_header(path).parts
    except CommandError as error:
        return [str(error)]
    found = []
    for part in parts:
        where = f"{shown(path, is_remote(path))}" + (f" ({part.label})" if part.label else "")
        if part.data is None:
            if part.nbytes:
                found.append(f"{where}: the header names no data file")
            continue
        problem = (_remote_problem if part.remote else _local_problem)(part, where)
        if problem:
            found.append(problem)
            continue
        if checksum:
            try:
                digests.append((part.data_path, _sha256(part)))
            except (OSError, vexa.Error) as error:
                reason = getattr(error, "strerror", None) or error
                found.append(f"{where}: data file {part.data} cannot be read: {reason}")
    if not found:
        found.extend(_open_problems(path))
    return found


def _local_problem(part, where):
    """What keeps a local data file from being whole: outside the folder, missing, not a
    regular file, too short; None when it is whole."""
    data_path = part.data_path
    if data_path is None:  # a name that climbs out of the folder: the reader refuses it
        return f"{where}: data file {part.data} lies outside the header's folder"
    folder = os.path.realpath(part.folder)
    real = os.path.realpath(data_path)
    if os.path.commonpath([folder, real]) != folder:
        leads = "leads out of" if os.path.islink(data_path) or os.path.commonpath(
            [folder, os.path.abspath(data_path)]) == folder else "lies outside"
        return f"{where}: data file {part.data} {leads} the header's folder ({real})"
    try:
        info = os.stat(data_path)
    except FileNotFoundError:
        return f"{where}: data file {part.data} is missing"
    except OSError as error:
        return f"{where}: data file {part.data}: {error.strerror}"
    if not stat.S_ISREG(info.st_mode):
        return f"{where}: data file {part.data} is not a regular file"
    return _size_problem(part, where, info.st_size)


def _remote_problem(part, where):
    """The same for a data object beside a header URL: the name must stay beneath the
    header's folder, the object must be there and long enough."""
    try:
        size = part.data_size()
    except CommandError as error:
        return f"{where}: {error}"
    if size is None:
        return f"{where}: data file {part.data} is missing"
    return _size_problem(part, where, size)


def _size_problem(part, where, size):
    if size < part.nbytes:
        return f"{where}: data file {part.data} has {size} bytes, the header needs {part.nbytes}"
    return None


def _open_problems(path):
    """What the format's reader says of a file whose parts all look whole."""
    import plexo

    try:
        with plexo.open(path) as opened:
            for image in (opened if isinstance(opened, plexo.MultiImage) else [opened]):
                image.close()
    except (vexa.Error, OSError, ValueError, TypeError) as error:
        named = shown(path, is_remote(path))
        message = " ".join(str(error).split())
        for prefix in (f"{named}: ", f"{os.path.abspath(path)}: ", f"{path}: "):
            message = message[len(prefix):] if message.startswith(prefix) else message
        return [f"{named}: the reader refuses it: {message}"]
    return []


def _sha256(part):
    digest = hashlib.sha256()
    for block in part.data_blocks():
        digest.update(block)
    return digest.hexdigest()


def run(args):
    status = 0
    for path in args.files:
        digests: list[tuple[str, str]] = []
        found = problems(path, args.checksum, digests)
        for line in found:
            print(f"plexo verify: {line}", file=sys.stderr)
        for data_path, digest in digests:
            print(f"{digest}  {data_path}")
        if found:
            status = 1
        else:
            print(f"{shown(path, is_remote(path))}: OK")
    return status
