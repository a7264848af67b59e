"""`plexo sidecar FILE`: a MetaImage or NRRD header beside an ORVEK header, over the same data
file, so that tools that read those formats open the pixels without a copy."""
import os

from plexo._paths import shown

from ._errors import CommandError, UsageError
from ._orvek import is_remote, read_header
from .formats import metaimage_header, nrrd_header, replacing


def add_parser(commands):
    parser = commands.add_parser("sidecar", help="write a MetaImage or NRRD header over the ORVEK data",
                                 description="Write a MetaImage (.mhd) or NRRD (.nhdr) header beside an ORVEK "
                                             "header, naming the same data file (a multi-image: one per frame).")
    parser.add_argument("file", metavar="FILE", help="ORVEK header file")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--mhd", dest="kind", action="store_const", const="mhd", help="MetaImage (the default)")
    kind.add_argument("--nhdr", dest="kind", action="store_const", const="nhdr", help="NRRD detached header")
    parser.add_argument("--overwrite", action="store_true", help="replace existing headers")
    parser.set_defaults(run=run, kind="mhd")


def sidecars(path, kind):
    """[(sidecar path, header text)] for an ORVEK file: one per image or frame."""
    import vexa

    import plexo

    if is_remote(path):
        raise UsageError(f"{shown(path, True)}: sidecar headers are written beside a local ORVEK header, not a URL")
    parts = read_header(path).parts
    try:
        opened = plexo.open(path)
    except (vexa.Error, OSError) as error:
        raise CommandError(str(error)) from error
    with opened:
        images = list(opened) if isinstance(opened, plexo.MultiImage) else [opened]
        stem = os.path.splitext(os.path.abspath(path))[0]
        result = []
        for number, (part, image) in enumerate(zip(parts, images)):
            if part.data is None:
                raise UsageError(f"{path}: an image without pixels has no data file to describe")
            name = f"{stem}_frame{number}" if len(parts) > 1 or parts[0].label else stem
            components = part.components if part.components > 1 else 0
            shape = image.shape[:image.ndim - (1 if components else 0)]
            directions = image.directions
            if kind == "mhd":
                text = metaimage_header(shape, image.dtype, components, image.spacing, image.origin, directions,
                                        part.data, path)
            else:
                text = nrrd_header(shape, image.dtype, components, image.spacing, image.origin, directions,
                                   image.unit, part.data, path)
            result.append((f"{name}.{kind}", text))
        return result


def run(args):
    written = sidecars(args.file, args.kind)
    existing = [name for name, _ in written if os.path.lexists(name)]
    if existing and not args.overwrite:
        raise UsageError(f"{existing[0]}: exists (use --overwrite to replace it)")
    for name, text in written:
        # Written aside and renamed over an existing header, never rewritten in place.
        with replacing(name) as [file]:
            file.write(text.encode("utf-8"))
        print(name)
    return 0
