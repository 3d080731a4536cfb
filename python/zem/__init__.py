"""zem: fast, parallel tools for large collections of float32 embeddings.

Density metrics by PCA-based LSH, kNN graphs with Louvain communities, the
".zem" corpus container and tree-routed top-k search over it. Everything is
implemented in the native module ``zem._core`` and re-exported here.
"""

try:
    # Loads the OpenBLAS that _core links to, wherever that package lives
    # (e.g. outside a venv made with --system-site-packages).
    import scipy_openblas32 as _blas  # noqa: F401
except ImportError:  # a build against the system's OpenBLAS
    pass

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = [name for name in dir(_core) if not name.startswith("_")]

# Friendlier aliases used throughout the documentation.
DensityClassifier = _core.PyDensityClassifier
__all__.append("DensityClassifier")

try:
    from importlib.metadata import PackageNotFoundError as _NotFound, version as _version

    __version__ = _version("zem")
except _NotFound:  # a build tree on PYTHONPATH, not installed
    __version__ = "0+unknown"
