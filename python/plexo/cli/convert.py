"""`plexo convert IN OUT`: between ORVEK and TIFF, HDF5, Zarr, NumPy, MetaImage and NRRD, slab
by slab so that memory stays bounded whatever the image's size."""
import argparse
import sys

from . import formats, pyramid
from ._errors import CommandError, UsageError, error_text, require


def add_parser(commands):
    parser = commands.add_parser(
        "convert", help="convert between ORVEK and other formats",
        description="Convert an image between ORVEK and TIFF (.tif), HDF5 (file.h5:/dataset), Zarr "
                    "(store.zarr or store.zarr:/array), NumPy (.npy), MetaImage (.mhd, .mha) and NRRD (.nrrd, .nhdr). "
                    "A name .ome.tif writes OME-TIFF, .ome.zarr OME-Zarr. Spacing, origin, unit, directions, axis "
                    "names and metadata carry over where the target holds them; what the target cannot hold without "
                    "breaking the image (RGB in OME-Zarr, axes OME cannot name, a unit it cannot write) is refused. "
                    "ORVEK images are also read from URLs (http://, https://, s3://) and written to S3 (s3://). "
                    "Formats need optional packages: pip install 'plexo[all]'.")
    parser.add_argument("input", metavar="IN", help="the image to read")
    parser.add_argument("output", metavar="OUT", help="the image to write")
    parser.add_argument("--frame", type=int, metavar="N", help="the frame of a multi-image (the series of a TIFF)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing OUT")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    parser.add_argument("--zarr-format", type=int, choices=(2, 3), default=3, help="Zarr format to write (default 3)")
    parser.add_argument("--pyramid", action="store_true",
                        help="write a multiscale pyramid (to ORVEK, OME-Zarr or OME-TIFF), as `plexo pyramid` does")
    pyramid.add_options(parser)
    parser.add_argument("--chunks", type=_chunk_sizes, metavar="N,N,...",
                        help="the chunk shape of a Zarr array written, one size per axis in numpy order "
                             "(default: whole planes, up to 64 MiB a chunk)")
    parser.set_defaults(run=run)


def _chunk_sizes(text):
    """The sizes of --chunks: positive whole numbers separated by commas."""
    try:
        sizes = tuple(int(size) for size in text.split(","))
    except ValueError:
        sizes = ()
    if not sizes or min(sizes) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of positive sizes such as 1,256,256")
    return sizes


def _warn(text):
    print(f"plexo convert: warning: {text}", file=sys.stderr)


def convert(source_text, target_text, *, frame=None, overwrite=False, quiet=False, zarr_format=3, chunks=None):
    source_location = formats.Location(source_text)
    target_location = formats.Location(target_text)
    formats.check_target(target_location)
    if chunks is not None and target_location.format != "zarr":
        raise UsageError(f"{target_location}: --chunks applies to Zarr stores (.zarr) only")
    existing = None if overwrite else formats.existing_target(target_location)
    if existing is not None:
        raise UsageError(f"{existing}: exists (use --overwrite to replace it)")
    tqdm = require("tqdm").tqdm

    source = formats.open_named_source(source_location, frame)
    with source:
        length = source.shape[0] if source.shape else 0
        show = not quiet and sys.stderr.isatty()
        with tqdm(total=length, unit="plane", disable=not show, desc=target_location.shown, leave=False) as bar:
            try:
                formats.write(target_location, source, bar.update, overwrite, zarr_format, warn=_warn, chunks=chunks)
            except CommandError:
                raise
            except Exception as error:  # noqa: BLE001 - as above, for the file written
                raise CommandError(f"{target_location}: {error_text(error)}") from error


def run(args):
    if args.pyramid:
        if args.chunks is not None:
            raise UsageError("--chunks applies to Zarr stores, not to pyramids")
        pyramid.build(args.input, args.output, levels=args.levels, method=args.method, frame=args.frame,
                      overwrite=args.overwrite, quiet=args.quiet)
        return 0
    if args.levels is not None or args.method != "mean":
        raise UsageError("--levels and --method apply with --pyramid")
    convert(args.input, args.output, frame=args.frame, overwrite=args.overwrite, quiet=args.quiet,
            zarr_format=args.zarr_format, chunks=args.chunks)
    return 0
