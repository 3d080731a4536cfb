"""``python -m zem``: the zem command line (see zem.cli)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
