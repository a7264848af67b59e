"""Exit 0 when every pinned requirement is installed at its pinned version, 1 otherwise."""
import os
import sys
from importlib import metadata


def main(path):
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("-r "):  # an included file, relative to this one
            if main(os.path.join(os.path.dirname(path), line[3:].strip())):
                return 1
            continue
        name, _, version = line.partition("==")
        try:
            if metadata.version(name) != version:
                return 1
        except metadata.PackageNotFoundError:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
