"""`python -m plexo`: the command line (see plexo.cli)."""
import sys

from plexo.cli import main

if __name__ == "__main__":
    sys.exit(main())
