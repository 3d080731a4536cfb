"""``zem.DensityClassifier``: the native classifier with scikit-learn conventions.

It keeps every method and argument of ``PyDensityClassifier`` (the native
class, still available as ``zem.PyDensityClassifier``) and adds:

- ``get_params`` / ``set_params``, and ``sklearn.base.clone`` support
  (scikit-learn itself stays optional);
- ``fit`` returning ``self`` (so do the other fits that return None natively);
- fitted attributes with a trailing underscore, refreshed after every fit and
  refinement: ``bucket_ids_``, ``bucket_sizes_``, ``centroid_similarities_``,
  ``isolation_scores_``, ``stability_scores_``, ``hyperplanes_``,
  ``eigenvalues_``, ``centroids_`` with ``centroid_ids_``, ``num_buckets_``,
  ``n_features_in_``, ``reference_rows_`` (the unit-length isolation sample);
- ``predict`` / ``transform`` / ``fit_predict`` for new items (bucket ids and
  projections under the fitted hyperplanes) and ``score_samples`` (isolation
  of new items against the fitted reference sample);
- input conversion: any array-like becomes one C-contiguous float32 matrix
  (float64, integers, Fortran order, strided views, nested lists, PyArrow
  fixed_size_list / list arrays, chunked arrays, one-column tables); NaN or
  infinite values raise ValueError naming the first bad row unless
  ``check_finite=False``;
- analyses returning NumPy-array results (``zem.results``);
- pickling and copies through the native versioned bytes.
"""

from __future__ import annotations

import copy as _copy
import io
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._io import as_matrix, unit_rows
from .results import BridgeAnalysis, BridgePersistence, MultiResolutionAnalysis

_PARAMS = (
    "embedding_dim",
    "num_bits",
    "seed",
    "num_stability_seeds",
    "skip_isolation",
    "backend",
    "check_finite",
)

_NOT_FITTED = "Classifier not fitted. Call fit() first."

# Fits whose stored hyperplanes do not produce the fitted bucket ids: the
# recursive fit keeps no hyperplanes of its own and the hierarchical fit keeps
# only the coarse ones, so new items cannot be hashed like the fitted ones.
_NO_PREDICT = {"fit_recursive", "fit_hierarchical"}

# Rows per block when scoring new items against the reference sample.
_SCORE_BLOCK_ROWS = 4096


class DensityClassifier:
    """Density Classifier using PCA-based LSH, with scikit-learn conventions.

    DensityClassifier(embedding_dim=None, num_bits=14, seed=31,
    num_stability_seeds=0, skip_isolation=False, backend="auto",
    check_finite=True)

    Returns raw density metrics per item (bucket_id, bucket_size,
    centroid_similarity, isolation_score, stability_score) and leaves
    classification to the caller. ``embedding_dim`` may be left out: the first
    fit takes it from the data. ``check_finite=False`` passes NaN and infinite
    values to the native fit as it always accepted them.

    Example:
        >>> clf = DensityClassifier(embedding_dim=384)
        >>> clf.fit(embeddings)
        >>> ids = clf.get_bucket_ids()          # or clf.bucket_ids_
        >>> sizes = clf.get_bucket_sizes()
        >>> sims = clf.get_centroid_similarities()
        >>> iso = clf.get_isolation_scores()
        >>> print(clf.report())
        >>> new_ids = clf.predict(new_embeddings)
    """

    def __init__(
        self,
        embedding_dim: int | None = None,
        num_bits: int = 14,
        seed: int = 31,
        num_stability_seeds: int = 0,
        skip_isolation: bool = False,
        backend: str = "auto",
        check_finite: bool = True,
    ) -> None:
        self.embedding_dim = embedding_dim
        self.num_bits = num_bits
        self.seed = seed
        self.num_stability_seeds = num_stability_seeds
        self.skip_isolation = skip_isolation
        self.backend = backend
        self.check_finite = check_finite
        self._raw: _core.PyDensityClassifier | None = None
        self._fit_method = ""
        if embedding_dim is not None:
            # Constructed at once so that bad arguments fail here, as they
            # always have.
            self._raw = self._make_raw(embedding_dim)

    # ------------------------------------------------------------------
    # scikit-learn conventions

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The constructor arguments, by name."""
        return {name: getattr(self, name) for name in _PARAMS}

    def set_params(self, **params: Any) -> DensityClassifier:
        """Set constructor arguments; the classifier becomes unfitted."""
        for name in params:
            if name not in _PARAMS:
                raise ValueError(
                    f"Invalid parameter {name!r} for DensityClassifier; valid parameters: "
                    + ", ".join(_PARAMS)
                )
        new_raw = None
        dim = params.get("embedding_dim", self.embedding_dim)
        if dim is not None:
            merged = {**self.get_params(), **params}
            new_raw = _core.PyDensityClassifier(
                dim,
                num_bits=merged["num_bits"],
                seed=merged["seed"],
                num_stability_seeds=merged["num_stability_seeds"],
                skip_isolation=merged["skip_isolation"],
                backend=merged["backend"],
            )
        for name, value in params.items():
            setattr(self, name, value)
        self._raw = new_raw
        self._fit_method = ""
        self._clear_fitted()
        return self

    def __sklearn_is_fitted__(self) -> bool:
        return self.is_fitted()

    def __sklearn_tags__(self) -> Any:
        from sklearn.utils import (  # type: ignore[import-untyped, import-not-found]
            InputTags, Tags, TargetTags, TransformerTags)

        return Tags(
            estimator_type="clusterer",
            target_tags=TargetTags(required=False),
            transformer_tags=TransformerTags(preserves_dtype=["float32"]),
            input_tags=InputTags(allow_nan=not self.check_finite),
        )

    # ------------------------------------------------------------------
    # Internals

    def _make_raw(self, dim: int) -> _core.PyDensityClassifier:
        return _core.PyDensityClassifier(
            dim,
            num_bits=self.num_bits,
            seed=self.seed,
            num_stability_seeds=self.num_stability_seeds,
            skip_isolation=self.skip_isolation,
            backend=self.backend,
        )

    def _x(self, x: Any) -> npt.NDArray[np.float32]:
        return as_matrix(x, check_finite=self.check_finite)

    def _for_fit(self, x: Any) -> tuple[_core.PyDensityClassifier, npt.NDArray[np.float32]]:
        m = self._x(x)
        if self._raw is None:
            self._raw = self._make_raw(m.shape[1])
        return self._raw, m

    def _require_raw(self) -> _core.PyDensityClassifier:
        if self._raw is None:
            raise ValueError(_NOT_FITTED)
        return self._raw

    def _clear_fitted(self) -> None:
        for name in [k for k in vars(self) if k.endswith("_") and not k.startswith("_")]:
            delattr(self, name)

    def _refresh(self, x: npt.NDArray[np.float32], method: str | None = None) -> None:
        raw = self._require_raw()
        if method is not None:
            self._fit_method = method
        if not raw.is_fitted():
            return
        ids = raw.get_bucket_ids()
        self.n_features_in_ = x.shape[1]
        self.bucket_ids_ = ids
        self.bucket_sizes_ = raw.get_bucket_sizes()
        self.centroid_similarities_ = raw.get_centroid_similarities()
        self.isolation_scores_ = raw.get_isolation_scores()
        self.stability_scores_ = raw.get_stability_scores()
        self.hyperplanes_ = raw.get_hyperplanes()
        self.eigenvalues_ = raw.get_eigenvalues()
        if ids.size == x.shape[0] and ids.size > 0:
            self.centroid_ids_, self.centroids_ = raw.bucket_centroids(x)
        else:  # a no-op fit (fit_ensemble with num_seeds=0) kept no per-item state
            self.centroid_ids_ = np.zeros(0, np.uint64)
            self.centroids_ = np.zeros((0, x.shape[1]), np.float32)
        self.num_buckets_ = int(self.centroid_ids_.size)
        if ids.size:
            self.reference_rows_ = unit_rows(x[raw.isolation_sample().astype(np.intp)])

    # ------------------------------------------------------------------
    # Fits (same arguments as PyDensityClassifier)

    def fit(self, embeddings: Any, y: Any = None) -> DensityClassifier:
        """Fit the classifier on embeddings (any array-like or PyArrow array).

        The input is converted once to C-contiguous float32. ``y`` is ignored
        (scikit-learn convention). Returns self.
        """
        raw, x = self._for_fit(embeddings)
        raw.fit(x)
        self._refresh(x, "fit")
        return self

    def fit_list(self, embeddings: Any) -> DensityClassifier:
        """Fit on a list of embedding vectors (list of lists); same as ``fit``."""
        return self.fit(embeddings)

    def fit_arrow(self, embeddings: Any) -> DensityClassifier:
        """Fit on a PyArrow array, chunked array or one-column table of
        fixed_size_list or list<float> rows; same as ``fit``."""
        return self.fit(embeddings)

    def fit_with_hyperplanes(self, embeddings: Any, hyperplanes: Any) -> DensityClassifier:
        """Fit using pre-computed hyperplanes of shape (num_bits, embedding_dim). Returns self."""
        raw, x = self._for_fit(embeddings)
        raw.fit_with_hyperplanes(x, as_matrix(hyperplanes, name="hyperplanes"))
        self._refresh(x, "fit_with_hyperplanes")
        return self

    def fit_raw_pca(self, embeddings: Any) -> DensityClassifier:
        """Fit using PCA computed directly on the full dataset. Returns self."""
        raw, x = self._for_fit(embeddings)
        raw.fit_raw_pca(x)
        self._refresh(x, "fit_raw_pca")
        return self

    def fit_itq(self, embeddings: Any, max_iterations: int = 50) -> DensityClassifier:
        """ITQ fit: Iterative Quantization for better hashing. Returns self."""
        raw, x = self._for_fit(embeddings)
        raw.fit_itq(x, max_iterations=max_iterations)
        self._refresh(x, "fit_itq")
        return self

    def fit_ensemble(self, embeddings: Any, num_seeds: int = 5) -> int:
        """Ensemble fit; returns the number of items whose consensus differed
        from the primary seed."""
        raw, x = self._for_fit(embeddings)
        moved = raw.fit_ensemble(x, num_seeds=num_seeds)
        self._refresh(x, "fit_ensemble")
        return moved

    def fit_iterative(self, embeddings: Any, max_iterations: int = 10) -> tuple[int, int]:
        """Iterative fit; returns (iterations_run, items_changed_last_iter)."""
        raw, x = self._for_fit(embeddings)
        result = raw.fit_iterative(x, max_iterations=max_iterations)
        self._refresh(x, "fit_iterative")
        return result

    def fit_recursive(
        self, embeddings: Any, bits_per_level: int = 4, max_depth: int = 4, min_bucket_size: int = 20
    ) -> DensityClassifier:
        """Recursive density-based splitting. Returns self (``predict`` is not
        defined afterwards: the per-node hyperplanes are not kept)."""
        raw, x = self._for_fit(embeddings)
        raw.fit_recursive(
            x, bits_per_level=bits_per_level, max_depth=max_depth, min_bucket_size=min_bucket_size
        )
        self._refresh(x, "fit_recursive")
        return self

    def fit_hierarchical(
        self, embeddings: Any, coarse_bits: int = 6, fine_bits: int = 4
    ) -> DensityClassifier:
        """Hierarchical fit: coarse global hash + fine region-specific hash.
        Returns self (``predict`` is not defined afterwards: only the coarse
        hyperplanes are kept)."""
        raw, x = self._for_fit(embeddings)
        raw.fit_hierarchical(x, coarse_bits=coarse_bits, fine_bits=fine_bits)
        self._refresh(x, "fit_hierarchical")
        return self

    def fit_predict(self, embeddings: Any, y: Any = None) -> npt.NDArray[np.uint64]:
        """Fit, then return the bucket ids of the fitted items."""
        return self.fit(embeddings).bucket_ids_

    # ------------------------------------------------------------------
    # New items

    def predict(self, embeddings: Any) -> npt.NDArray[np.uint64]:
        """Bucket ids of new items under the fitted hyperplanes (uint64).

        Rows are scaled to unit length and hashed exactly as the fit hashed its
        own rows, so after ``fit`` the fitted rows predict to ``bucket_ids_``.
        A new item may land in a bucket that holds no fitted item. Not defined
        after ``fit_recursive`` and ``fit_hierarchical`` (ValueError).
        """
        raw = self._require_raw()
        if self._fit_method in _NO_PREDICT:
            raise ValueError(
                f"predict is not defined after {self._fit_method}: its bucket ids do not come "
                "from the stored hyperplanes"
            )
        return raw.hash_rows(self._x(embeddings))

    def transform(self, embeddings: Any) -> npt.NDArray[np.float32]:
        """Projections of the unit-length rows on the fitted hyperplanes,
        shape (n_samples, number of hyperplanes); bit j of ``predict`` is set
        where column j is positive."""
        raw = self._require_raw()
        planes = raw.get_hyperplanes()
        if planes is None:
            raise ValueError("The last fit kept no hyperplanes to project on")
        x = self._x(embeddings)
        if x.shape[1] != planes.shape[1]:
            raise ValueError(
                f"Embedding dimension mismatch: expected {planes.shape[1]}, got {x.shape[1]}"
            )
        return unit_rows(x) @ planes.T

    def score_samples(self, embeddings: Any) -> npt.NDArray[np.float32]:
        """Isolation scores of new items against the fitted reference sample.

        The statistic of ``isolation_scores_``: the mean of an item's 10
        highest cosine similarities to the reference sample (the same at most
        1000 fitted rows) minus the median similarity. Higher means more
        isolated: similar to a few items but far from a typical one. For a new
        item no sample row is left out, so a fitted row passed again scores
        against a sample that includes itself and differs slightly from its
        ``isolation_scores_`` entry. Computed in float32 by NumPy, not bit for
        bit in the native accumulation order.
        """
        self._require_raw()
        ref = getattr(self, "reference_rows_", None)
        if ref is None:
            raise ValueError(_NOT_FITTED)
        x = self._x(embeddings)
        if x.shape[1] != ref.shape[1]:
            raise ValueError(f"Embedding dimension mismatch: expected {ref.shape[1]}, got {x.shape[1]}")
        h = ref.shape[0]
        top = min(h, 10)
        out = np.empty(x.shape[0], np.float32)
        for start in range(0, x.shape[0], _SCORE_BLOCK_ROWS):
            sims = unit_rows(x[start : start + _SCORE_BLOCK_ROWS]) @ ref.T
            desc = -np.sort(-sims, axis=1)
            out[start : start + sims.shape[0]] = desc[:, :top].mean(axis=1, dtype=np.float32) - desc[:, h // 2]
        return out

    # ------------------------------------------------------------------
    # Native methods, unchanged

    def is_fitted(self) -> bool:
        """Check if classifier is fitted."""
        return self._raw is not None and self._raw.is_fitted()

    def get_bucket_ids(self) -> npt.NDArray[np.uint64]:
        """Get bucket IDs for all items as a numpy array."""
        return self._require_raw().get_bucket_ids()

    def get_bucket_id(self, idx: int) -> int | None:
        """Get bucket ID for a single item (None past the last item)."""
        return self._require_raw().get_bucket_id(idx)

    def get_bucket_sizes(self) -> npt.NDArray[np.uint32]:
        """Get bucket sizes for all items as a numpy array."""
        return self._require_raw().get_bucket_sizes()

    def get_centroid_similarities(self) -> npt.NDArray[np.float32]:
        """Get centroid similarities for all items as a numpy array."""
        return self._require_raw().get_centroid_similarities()

    def get_isolation_scores(self) -> npt.NDArray[np.float32]:
        """Get isolation scores for all items as a numpy array."""
        return self._require_raw().get_isolation_scores()

    def get_stability_scores(self) -> npt.NDArray[np.float32]:
        """Get stability scores for all items as a numpy array (0-1, higher = more stable)."""
        return self._require_raw().get_stability_scores()

    def get_hyperplanes(self) -> npt.NDArray[np.float32] | None:
        """Get the hyperplanes as a (num_bits, embedding_dim) array, or None."""
        return self._require_raw().get_hyperplanes()

    def get_eigenvalues(self) -> npt.NDArray[np.float32]:
        """Get PCA eigenvalues as a numpy array (empty after random hyperplanes)."""
        return self._require_raw().get_eigenvalues()

    def report(self) -> _core.PyDensityReport:
        """Get classification report."""
        return self._require_raw().report()

    def voronoi_refine(self, embeddings: Any, max_hamming_distance: int = 2) -> int:
        """Voronoi refinement among Hamming neighbours; returns the items moved.
        Pass the rows that were fitted, ideally unit length."""
        raw = self._require_raw()
        x = self._x(embeddings)
        moved = raw.voronoi_refine(x, max_hamming_distance=max_hamming_distance)
        self._refresh(x)
        return moved

    def voronoi_refine_margin(
        self, embeddings: Any, margin_threshold: float = 0.1, max_hamming_distance: int = 2
    ) -> tuple[int, int]:
        """Margin-based selective Voronoi refinement; returns (items_checked, items_reassigned)."""
        raw = self._require_raw()
        x = self._x(embeddings)
        result = raw.voronoi_refine_margin(
            x, margin_threshold=margin_threshold, max_hamming_distance=max_hamming_distance
        )
        self._refresh(x)
        return result

    def voronoi_refine_adaptive(self, embeddings: Any) -> int:
        """Adaptive Voronoi refinement; returns the items moved."""
        raw = self._require_raw()
        x = self._x(embeddings)
        moved = raw.voronoi_refine_adaptive(x)
        self._refresh(x)
        return moved

    def analyze_bridges(
        self, embeddings: Any, bridge_threshold: float = 0.5, connection_threshold: float = 0.3
    ) -> BridgeAnalysis:
        """Bridge analysis with NumPy-array results and a sparse adjacency."""
        raw = self._require_raw()
        return BridgeAnalysis(
            raw.analyze_bridges(
                self._x(embeddings),
                bridge_threshold=bridge_threshold,
                connection_threshold=connection_threshold,
            )
        )

    def bridge_persistence(self, embeddings: Any, relative_threshold: float = 0.8) -> BridgePersistence:
        """Bridge persistence across bit depths, with NumPy-array results."""
        raw = self._require_raw()
        return BridgePersistence(
            raw.bridge_persistence(self._x(embeddings), relative_threshold=relative_threshold)
        )

    def multi_resolution_analysis(self, dense_threshold: int = 10) -> MultiResolutionAnalysis:
        """Multi-resolution analysis, with NumPy-array results."""
        return MultiResolutionAnalysis(
            self._require_raw().multi_resolution_analysis(dense_threshold=dense_threshold)
        )

    # ------------------------------------------------------------------
    # Text, pickling and copies

    def __repr__(self) -> str:
        if self._raw is None:
            return "DensityClassifier(fitted=False)"
        return repr(self._raw)

    @property
    def raw(self) -> _core.PyDensityClassifier | None:
        """The native PyDensityClassifier (None before the first fit when
        embedding_dim was left out)."""
        return self._raw

    def to_bytes(self) -> bytes:
        """The native classifier's versioned bytes (parameters and fitted state)."""
        return self._require_raw().to_bytes()

    # The pickled state holds only plain values and bytes: the parameters, the
    # native classifier's versioned bytes, and the arrays derived from the
    # fitted rows (centroids, reference sample) as an .npz image that is read
    # back with allow_pickle=False. Everything else is re-read from the native
    # classifier.
    _DERIVED = ("centroid_ids_", "centroids_", "reference_rows_")

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = {"params": self.get_params(), "fit_method": self._fit_method,
                                 "raw": None if self._raw is None else self._raw.to_bytes()}
        derived = {k: getattr(self, k) for k in self._DERIVED if hasattr(self, k)}
        if derived:
            buf = io.BytesIO()
            np.savez(buf, **derived)
            state["derived"] = buf.getvalue()
        if hasattr(self, "n_features_in_"):
            state["n_features_in"] = int(self.n_features_in_)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        params = state["params"]
        if not isinstance(params, dict) or set(params) != set(_PARAMS):
            raise ValueError("not a pickled DensityClassifier")
        self.__dict__.update(params)
        self._fit_method = str(state.get("fit_method", ""))
        raw = state.get("raw")
        self._raw = None if raw is None else _core.PyDensityClassifier.from_bytes(raw)
        if self._raw is None or not self._raw.is_fitted():
            return
        raw_obj = self._raw
        self.bucket_ids_ = raw_obj.get_bucket_ids()
        self.bucket_sizes_ = raw_obj.get_bucket_sizes()
        self.centroid_similarities_ = raw_obj.get_centroid_similarities()
        self.isolation_scores_ = raw_obj.get_isolation_scores()
        self.stability_scores_ = raw_obj.get_stability_scores()
        self.hyperplanes_ = raw_obj.get_hyperplanes()
        self.eigenvalues_ = raw_obj.get_eigenvalues()
        if "n_features_in" in state:
            self.n_features_in_ = int(state["n_features_in"])
        if state.get("derived") is not None:
            with np.load(io.BytesIO(state["derived"]), allow_pickle=False) as arrays:
                for k in self._DERIVED:
                    if k in arrays.files:
                        setattr(self, k, arrays[k])
            if hasattr(self, "centroid_ids_"):
                self.num_buckets_ = int(self.centroid_ids_.size)

    def __copy__(self) -> DensityClassifier:
        return self.__deepcopy__({})

    def __deepcopy__(self, memo: dict[int, Any]) -> DensityClassifier:
        new = type(self).__new__(type(self))
        for k, v in vars(self).items():
            new.__dict__[k] = v.__deepcopy__(memo) if k == "_raw" and v is not None else _copy.deepcopy(v, memo)
        return new


def analyze_bit_depths(
    embeddings: Any, min_bits: int = 8, max_bits: int = 18, seed: int = 42, check_finite: bool = True
) -> list[_core.PyBitDepthStats]:
    """``py_analyze_bit_depths`` for any array-like input (converted once to
    C-contiguous float32, so Fortran-ordered and float64 arrays work)."""
    return _core.py_analyze_bit_depths(
        as_matrix(embeddings, check_finite=check_finite), min_bits=min_bits, max_bits=max_bits, seed=seed
    )
