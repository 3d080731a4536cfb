"""zem: fast, parallel tools for large collections of float32 embeddings.

Density metrics by PCA-based LSH, kNN graphs with Louvain communities, the
".zem" corpus container and tree-routed top-k search over it. Everything is
implemented in the native module ``zem._core`` and re-exported here.
"""

try:
    # Loads the OpenBLAS that _core links to, wherever that package lives
    # (e.g. outside a venv made with --system-site-packages).
    import scipy_openblas32 as _blas  # type: ignore[import-untyped, import-not-found]  # noqa: F401
except ImportError:  # a build against the system's OpenBLAS
    pass

from . import _core
from ._core import *  # noqa: F401,F403

# The native API, one line per area (in registration order); areas append
# their own names.
__all__ = [
    "PyDensityClassifier", "PyDensityReport", "PyBridgeAnalysis", "PyBridgePersistence",
    "PyMultiResolutionAnalysis", "PyBitDepthStats",
    "py_analyze_bit_depths", "py_select_optimal_bit_depth",
    "py_louvain_communities", "py_louvain_from_centroids", "py_build_knn_graph",
    "PyZemFile",
    "py_dense_search_batch", "PyZemSearcher",
]


def _package_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("zem")
    except metadata.PackageNotFoundError:
        # Running from a source tree that was never installed: the version
        # pyproject.toml declares.
        import re
        from pathlib import Path

        pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
        try:
            found = re.search(r'^version\s*=\s*"([^"]+)"', pyproject.read_text(), re.M)
        except OSError:
            found = None
        return found.group(1) if found else "0+unknown"


__version__: str = _package_version()

# The estimator layer: scikit-learn conventions over PyDensityClassifier, and
# analysis results as NumPy arrays.
from .estimator import DensityClassifier, analyze_bit_depths  # noqa: E402
from .results import BridgeAnalysis, BridgePersistence, MultiResolutionAnalysis  # noqa: E402

__all__ += ["__version__", "DensityClassifier", "analyze_bit_depths", "BridgeAnalysis", "BridgePersistence", "MultiResolutionAnalysis"]

# Thread control; threadpoolctl's threadpool_limits() also limits zem's pool
# when it is installed.
__all__ += ["set_num_threads", "get_num_threads"]
try:
    from . import _threadpool
except ImportError:
    pass
else:
    _threadpool.register()

# Corpus files: writing, appending, searching and rebuilding.
from .corpus import Corpus, write_corpus  # noqa: E402

__all__ += ["Corpus", "write_corpus"]
__all__ += ["py_write_corpus", "py_rebuild_corpus", "py_encode_item_batch", "py_encode_field_batch",
            "py_decode_item_batch", "py_corpus_layout"]

# Multilevel communities (Leiden, Louvain) of centroids, classifiers and graphs.
from .communities import Communities, communities  # noqa: E402

__all__ += ["Communities", "communities", "py_multilevel_communities",
            "py_multilevel_from_centroids"]
# Partial aggregation of the default fit, for engines that work in chunks
# (zem.dask wires them to Dask).
__all__ += ["py_hash_rows", "py_centroid_partial", "py_merge_centroid_partials",
            "py_finish_centroids", "py_stage_one_hyperplanes", "py_hyperplanes_from_centroids",
            "py_centroid_similarities", "py_isolation_sample", "py_isolation_scores",
            "py_bucket_counts", "py_merge_bucket_counts", "py_bucket_sizes"]
