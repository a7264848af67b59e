"""`plexo pyramid IN OUT`: a multiscale pyramid of any image `plexo convert` reads, as an ORVEK
multi-image whose frame k is level k, built in one pass over IN with bounded memory."""
import contextlib
import os
import sys
import tempfile

from plexo import _pyramid

from . import formats
from ._errors import CommandError, UsageError, error_text, require


def add_parser(commands):
    parser = commands.add_parser(
        "pyramid", help="build a multiscale pyramid",
        description="Write a multiscale pyramid of IN (any image plexo convert reads) as the ORVEK image OUT "
                    "(a path or s3:// URI): level 0 the image, each next level made from the one before by halving "
                    "the spatial axes (never time, channels or RGB components).")
    parser.add_argument("input", metavar="IN", help="the image to read")
    parser.add_argument("output", metavar="OUT", help="the ORVEK pyramid to write")
    add_options(parser)
    parser.add_argument("--frame", type=int, metavar="N", help="the frame of a multi-image (the series of a TIFF)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing OUT")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    parser.set_defaults(run=run)


def add_options(parser):
    """--levels and --method, shared with `plexo convert --pyramid`."""
    parser.add_argument("--levels", type=int, metavar="N",
                        help="how many levels, level 0 included (default: until the largest spatial axis is at "
                             "most 256 long)")
    parser.add_argument("--method", choices=_pyramid.METHODS, default="mean",
                        help="how a level is made from the one before (default mean)")


def build(source_text, target_text, *, levels=None, method="mean", frame=None, overwrite=False, quiet=False):
    """Builds the pyramid of the image at `source_text` into the ORVEK image at `target_text`."""
    source_location = formats.Location(source_text)
    target_location = formats.Location(target_text)
    formats.check_target(target_location)
    ome = target_location.ome and target_location.format in ("zarr", "tiff")
    if target_location.format != "orvek" and not ome:
        raise UsageError(f"{target_location}: pyramids are written as ORVEK (.orvek), OME-Zarr (.ome.zarr) or "
                         "OME-TIFF (.ome.tif) images")
    if levels is not None and levels < 1:
        raise UsageError(f"--levels must be at least 1, not {levels}")
    existing = None if overwrite else formats.existing_target(target_location)
    if existing is not None:
        raise UsageError(f"{existing}: exists (use --overwrite to replace it)")
    tqdm = require("tqdm").tqdm
    source = formats.open_named_source(source_location, frame)
    with source, contextlib.ExitStack() as cleanup:
        # An OME target gets the levels of an ORVEK pyramid built aside first (an OME-TIFF's
        # halve Y and X only: its levels are those of each page).
        built = target_location.text if not ome else os.path.join(
            cleanup.enter_context(tempfile.TemporaryDirectory(prefix="plexo-pyramid-")), "levels.orvek")
        halved = None
        if target_location.format == "tiff":
            halved = (False,) * (source.spatial - 2) + (True, True)
        show = not quiet and sys.stderr.isatty()
        with tqdm(unit="brick", disable=not show, desc=target_location.shown, leave=False) as bar:
            try:
                _pyramid.build(built, source, levels=levels, method=method, spacing=source.spacing,
                               origin=source.origin, unit=source.unit, directions=source.directions,
                               metadata=formats.clean_metadata(source.metadata), rgb=source.rgb, axes=source.axes,
                               progress=bar.update, halved=halved)
                if ome:
                    with formats.open_source(formats.Location(built)) as levels_source:
                        formats.write(target_location, levels_source, lambda planes: None, overwrite,
                                      warn=lambda text: print(f"plexo pyramid: warning: {text}", file=sys.stderr))
            except CommandError:
                raise
            except Exception as error:  # noqa: BLE001 - as above, for the file written
                raise CommandError(f"{target_location}: {error_text(error)}") from error


def run(args):
    build(args.input, args.output, levels=args.levels, method=args.method, frame=args.frame,
          overwrite=args.overwrite, quiet=args.quiet)
    return 0
