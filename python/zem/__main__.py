"""``python -m zem``: the zem command line (see zem.cli)."""

import sys

from .cli import main

sys.exit(main())
