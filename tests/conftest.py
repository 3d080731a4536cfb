import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    """The native probe executable (random source and worker pool)."""
    import native_probe

    return native_probe.build(tmp_path_factory.mktemp("probe"))
