"""The `plexo` command: inspect, check and convert ORVEK images.

One module per subcommand; each has `add_parser(subparsers)` and `run(args)`, which returns
the exit status. Problems are reported as one line on stderr naming the file: exit 1 for a
bad file, 2 for bad usage; `--debug` shows the traceback instead.
"""
import argparse
import logging
import os
import sys
import warnings

from ._errors import CommandError, MissingPackageError, UsageError, require

__all__ = ["main", "CommandError", "UsageError", "MissingPackageError", "require"]


def _parser():
    from . import convert, info, pyramid, sidecar, verify

    parser = argparse.ArgumentParser(prog="plexo", description="Inspect, check and convert ORVEK images.")
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    parser.add_argument("--version", action="version", version=f"plexo {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in (info, verify, sidecar, convert, pyramid):
        module.add_parser(commands)
    for command in commands.choices.values():  # also after the subcommand's name
        command.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                             help="show the traceback of an error")
    return parser


def _version():
    """The framework's version (the distribution's), read from the library itself."""
    import plexo

    return plexo.__version__


def main(argv=None):
    """Runs the command line with `argv` (default: sys.argv[1:]); returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help (0) or a usage error (2), already printed
        return stop.code
    # Libraries log and warn about a bad file; the one line of the error says it (not in --debug).
    quiet = logging.NullHandler()
    with warnings.catch_warnings():
        if not args.debug:
            warnings.simplefilter("ignore")
            logging.getLogger().addHandler(quiet)
        try:
            return _run(args)
        finally:
            logging.getLogger().removeHandler(quiet)


def _run(args):
    try:
        return args.run(args)
    except BrokenPipeError:  # the reader of the output went away (| head)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        print("plexo: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001 - every failure becomes one line
        if args.debug:
            raise
        status = getattr(error, "status", 1)
        message = str(error) or type(error).__name__
        if isinstance(error, OSError) and error.filename and str(error.filename) not in message:
            message = f"{error.filename}: {message}"
        print(f"plexo {args.command}: {' '.join(message.split())}", file=sys.stderr)
        return status
