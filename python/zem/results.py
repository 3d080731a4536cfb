"""Analysis results as NumPy arrays.

The native result objects (``PyBridgeAnalysis``, ``PyBridgePersistence``,
``PyMultiResolutionAnalysis``) return Python lists; these wrappers hold one of
them and return read-only NumPy arrays instead (converted once, on first
access), the bridge adjacency as sparse pairs instead of a dense
n_buckets x n_buckets list, and pickle through the native object's own
versioned bytes. ``str`` and ``repr`` are the native object's. The native
object is available as ``.raw``.
"""

from __future__ import annotations

from functools import cached_property
from typing import TYPE_CHECKING, Any, Generic, TypeVar

if TYPE_CHECKING:
    from typing_extensions import Self

import numpy as np
import numpy.typing as npt

from . import _core

_R = TypeVar("_R", _core.PyBridgeAnalysis, _core.PyBridgePersistence, _core.PyMultiResolutionAnalysis)


def _frozen(arr: npt.NDArray[Any], dtype: Any) -> npt.NDArray[Any]:
    arr = arr.astype(dtype, copy=False)
    arr.flags.writeable = False
    return arr


class _Result(Generic[_R]):
    _raw_type: Any  # the native class each subclass wraps

    def __init__(self, raw: _R) -> None:
        self.raw: _R = raw

    @classmethod
    def from_bytes(cls, data: bytes) -> Self:
        """Rebuild from ``to_bytes()`` output (ValueError for damaged bytes)."""
        return cls(cls._raw_type.from_bytes(data))

    def __str__(self) -> str:
        return str(self.raw)

    def __repr__(self) -> str:
        return repr(self.raw)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (type(self), (self.raw,))

    def to_bytes(self) -> bytes:
        """The native result's versioned bytes (see ``from_bytes``)."""
        return self.raw.to_bytes()

    @cached_property
    def _arrays(self) -> dict[str, npt.NDArray[Any]]:
        # One native copy per list attribute, no Python object per entry.
        return self.raw.as_arrays()


class _DepthResult(_Result[_R]):
    @property
    def n_items(self) -> int:
        """Number of items analyzed."""
        return int(self.raw.n_items)  # type: ignore[union-attr,attr-defined]

    @property
    def num_bits(self) -> int:
        """Number of bits in full-resolution bucket IDs."""
        return int(self.raw.num_bits)  # type: ignore[union-attr,attr-defined]


class BridgeAnalysis(_Result[_core.PyBridgeAnalysis]):
    """Bridge items and the bucket pairs they connect (see
    ``DensityClassifier.analyze_bridges``)."""

    _raw_type: Any = _core.PyBridgeAnalysis


    @cached_property
    def bridge_indices(self) -> npt.NDArray[np.int64]:
        """Indices of bridge items (low centroid similarity), ascending."""
        return _frozen(self._arrays["bridge_indices"], np.int64)

    @cached_property
    def bucket_ids(self) -> npt.NDArray[np.uint64]:
        """Distinct bucket IDs, ascending; a bucket's position is its bucket index."""
        return _frozen(self._arrays["bucket_ids"], np.uint64)

    @property
    def n_buckets(self) -> int:
        """Number of unique buckets."""
        return self.raw.n_buckets

    @property
    def bridge_threshold(self) -> float:
        """Threshold used for bridge detection."""
        return self.raw.bridge_threshold

    @cached_property
    def _pairs(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.uint32]]:
        rows, cols, counts = self.raw.adjacency_pairs()
        out = (rows.astype(np.int64), cols.astype(np.int64), counts)
        for a in out:
            a.flags.writeable = False
        return out

    def adjacency_pairs(
        self,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.uint32]]:
        """(rows, cols, counts) of the upper triangle: bucket indices rows[i] <
        cols[i] joined by counts[i] bridges, ordered by (row, col). The matrix is
        symmetric with a zero diagonal, so this is all of it."""
        return self._pairs

    def adjacency_matrix(self) -> Any:
        """The symmetric n_buckets x n_buckets bridge counts as a
        ``scipy.sparse.csr_array`` (needs SciPy; ``adjacency_pairs()`` needs nothing)."""
        try:
            import scipy.sparse as sp  # type: ignore[import-untyped, import-not-found]
        except ImportError as e:  # pragma: no cover - scipy is optional
            raise ImportError("adjacency_matrix() needs scipy; adjacency_pairs() gives the same "
                              "counts without it") from e
        rows, cols, counts = self._pairs
        n = self.n_buckets
        return sp.csr_array(
            (np.concatenate([counts, counts]), (np.concatenate([rows, cols]), np.concatenate([cols, rows]))),
            shape=(n, n),
        )

    def bridges_between(self, bucket_a: int, bucket_b: int) -> npt.NDArray[np.int64]:
        """Item indices of the bridges that connect the two buckets (by bucket ID)."""
        return np.array(self.raw.bridges_between(bucket_a, bucket_b), dtype=np.int64)

    def top_connected_pairs(self, top_k: int) -> npt.NDArray[np.uint64]:
        """(k, 3) array of (bucket_a, bucket_b, bridges), most bridges first."""
        return np.array(self.raw.top_connected_pairs(top_k), dtype=np.uint64).reshape(-1, 3)

    def get_bridge_connections(self, bridge_idx: int) -> tuple[int, int, npt.NDArray[np.uint64]]:
        """(item index, own bucket ID, connected bucket IDs) of bridge ``bridge_idx``."""
        item, own, connected = self.raw.get_bridge_connections(bridge_idx)
        return item, own, np.array(connected, dtype=np.uint64)


class BridgePersistence(_DepthResult[_core.PyBridgePersistence]):
    """Connectors per depth and persistent bucket pairs (see
    ``DensityClassifier.bridge_persistence``)."""

    _raw_type: Any = _core.PyBridgePersistence


    @property
    def relative_threshold(self) -> float:
        """Relative threshold used (other_sim / own_sim >= this)."""
        return self.raw.relative_threshold

    @cached_property
    def bridge_persistence(self) -> npt.NDArray[np.uint32]:
        """Per item: number of depths at which it is a connector."""
        return _frozen(self._arrays["bridge_persistence"], np.uint32)

    @cached_property
    def max_bridge_depth(self) -> npt.NDArray[np.uint32]:
        """Per item: largest depth at which it is a connector (0 = never)."""
        return _frozen(self._arrays["max_bridge_depth"], np.uint32)

    @cached_property
    def min_bridge_depth(self) -> npt.NDArray[np.uint32]:
        """Per item: smallest depth at which it is a connector (0 = never)."""
        return _frozen(self._arrays["min_bridge_depth"], np.uint32)

    @cached_property
    def bridge_ratio(self) -> npt.NDArray[np.float32]:
        """Per item: peak ratio other_sim / own_sim that passed (0.0 = never)."""
        return _frozen(self._arrays["bridge_ratio"], np.float32)

    @cached_property
    def bridges_per_depth(self) -> npt.NDArray[np.int64]:
        """Per depth K = 1..num_bits: number of connector items."""
        return _frozen(self._arrays["bridges_per_depth"], np.int64)

    @cached_property
    def pairs_per_depth(self) -> npt.NDArray[np.int64]:
        """Per depth K: number of links (connector, other coarse bucket)."""
        return _frozen(self._arrays["pairs_per_depth"], np.int64)

    @cached_property
    def buckets_per_depth(self) -> npt.NDArray[np.int64]:
        """Per depth K: number of distinct coarse buckets."""
        return _frozen(self._arrays["buckets_per_depth"], np.int64)

    def item_profile(self, idx: int) -> tuple[int, int, int, float]:
        """(persistence, min_depth, max_depth, peak_ratio) of item ``idx``."""
        return self.raw.item_profile(idx)

    def top_persistent_pairs(self, top_k: int) -> npt.NDArray[np.uint64]:
        """(k, 5) array of (bucket_a, bucket_b, persistence, min_depth, max_depth)."""
        return np.array(self.raw.top_persistent_pairs(top_k), dtype=np.uint64).reshape(-1, 5)


class MultiResolutionAnalysis(_DepthResult[_core.PyMultiResolutionAnalysis]):
    """Recovery depth and ratio of every item (see
    ``DensityClassifier.multi_resolution_analysis``)."""

    _raw_type: Any = _core.PyMultiResolutionAnalysis


    @property
    def dense_threshold(self) -> int:
        """Dense threshold used."""
        return self.raw.dense_threshold

    @cached_property
    def recovery_depth(self) -> npt.NDArray[np.uint32]:
        """Per item: smallest depth whose coarse bucket is dense (0 = already
        dense, num_bits + 1 = never)."""
        return _frozen(self._arrays["recovery_depth"], np.uint32)

    @cached_property
    def recovery_ratio(self) -> npt.NDArray[np.float32]:
        """Per item: coarse bucket size / expected size at the recovery depth."""
        return _frozen(self._arrays["recovery_ratio"], np.float32)

    @cached_property
    def buckets_per_depth(self) -> npt.NDArray[np.int64]:
        """Per depth K = 1..num_bits: number of distinct coarse buckets."""
        return _frozen(self._arrays["buckets_per_depth"], np.int64)

    @cached_property
    def mean_size_per_depth(self) -> npt.NDArray[np.float32]:
        """Per depth K: mean coarse bucket size."""
        return _frozen(self._arrays["mean_size_per_depth"], np.float32)

    def ids_at_depth(self, bucket_ids: Any, k: int) -> npt.NDArray[np.uint64]:
        """Bucket IDs masked to their low ``k`` bits (1 <= k <= num_bits)."""
        if not 1 <= k <= self.num_bits:
            raise ValueError(f"Depth k={k} must be in range 1..{self.num_bits}")
        ids = np.asarray(bucket_ids, dtype=np.uint64)
        mask = np.uint64((1 << k) - 1) if k < 64 else np.uint64(2**64 - 1)
        return ids & mask

    def item_profile(self, idx: int) -> tuple[int, float]:
        """(recovery_depth, recovery_ratio) of item ``idx``."""
        return self.raw.item_profile(idx)
