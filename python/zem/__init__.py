"""zem: fast, parallel tools for large collections of float32 embeddings.

Density metrics by PCA-based LSH, kNN graphs with Louvain communities, the
".zem" corpus container and tree-routed top-k search over it. Everything is
implemented in the native module ``zem._core`` and re-exported here.
"""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = [name for name in dir(_core) if not name.startswith("_")]

# Friendlier aliases used throughout the documentation.
DensityClassifier = _core.PyDensityClassifier
__all__.append("DensityClassifier")

# Corpus files: writing, appending, searching and rebuilding.
from .corpus import Corpus, write_corpus  # noqa: E402

__all__ += ["Corpus", "write_corpus"]
