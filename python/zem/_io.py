"""Input conversion of the Python layer: anything array-like to one C-contiguous
float32 matrix, converted once, with a finiteness check that names the first
bad row.

Accepted: NumPy arrays of any real dtype, order and strides; nested sequences;
PyArrow ``FixedSizeListArray`` or ``ListArray``/``LargeListArray`` of floats,
a ``ChunkedArray`` of those (a ``Table`` column) or a one-column ``Table``; any
other object exporting ``__arrow_c_array__`` when PyArrow is installed.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

# Rows per block of the finiteness check: bounds its temporary to a few MB.
_FINITE_BLOCK_ROWS = 16384


def _is_arrow(obj: Any) -> bool:
    return type(obj).__module__.split(".")[0] == "pyarrow" or hasattr(obj, "__arrow_c_array__")


def _arrow_to_numpy(obj: Any, name: str) -> npt.NDArray[np.float32]:
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found]

    if isinstance(obj, pa.Table):
        if obj.num_columns != 1:
            raise ValueError(
                f"{name}: a Table with {obj.num_columns} columns is ambiguous; pass the "
                "embedding column, e.g. table['embedding']"
            )
        obj = obj.column(0)
    if isinstance(obj, pa.ChunkedArray):
        obj = obj.combine_chunks() if obj.num_chunks != 1 else obj.chunk(0)
    if not isinstance(obj, pa.Array):
        obj = pa.array(obj)  # __arrow_c_array__ exporters
    t = obj.type
    if not (pa.types.is_fixed_size_list(t) or pa.types.is_list(t) or pa.types.is_large_list(t)):
        raise ValueError(
            f"{name}: expected a fixed_size_list or list array of floats, found {t}"
        )
    value_type = t.value_type
    if not (pa.types.is_floating(value_type) or pa.types.is_integer(value_type)):
        raise ValueError(f"{name}: expected float list values, found {value_type}")
    if obj.null_count:
        first = int(np.flatnonzero(~np.asarray(obj.is_valid()))[0])
        raise ValueError(f"{name}: row {first} is null")
    n = len(obj)
    if pa.types.is_fixed_size_list(t):
        dim = t.list_size
    else:
        import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found]

        lengths = np.asarray(pc.list_value_length(obj))
        dim = int(lengths[0]) if n else 0
        bad = np.flatnonzero(lengths != dim)
        if bad.size:
            raise ValueError(
                f"{name}: row {int(bad[0])} has {int(lengths[bad[0]])} values, row 0 has {dim}"
            )
    values = obj.flatten()  # honours the array's offset
    if values.null_count:
        first = int(np.flatnonzero(~np.asarray(values.is_valid()))[0])
        raise ValueError(f"{name}: row {first // max(dim, 1)} holds a null value")
    flat = values.to_numpy(zero_copy_only=False)
    return flat.reshape(n, dim)


def as_matrix(obj: Any, *, name: str = "embeddings", check_finite: bool = True) -> npt.NDArray[np.float32]:
    """``obj`` as a C-contiguous (n, d) float32 array, copied only when needed.

    Raises TypeError for values that are not real numbers and ValueError for
    other than two dimensions, ragged rows, nulls and (unless ``check_finite``
    is false) NaN or infinite values, naming the first bad row. Values that
    overflow float32 count as infinite.
    """
    if isinstance(obj, np.ndarray):
        arr = obj
    elif _is_arrow(obj):
        arr = _arrow_to_numpy(obj, name)
    else:
        try:
            arr = np.asarray(obj)
        except ValueError as e:  # ragged nested sequences
            raise ValueError(f"{name}: rows of different lengths ({e})") from None
    if arr.dtype == object or not (
        np.issubdtype(arr.dtype, np.floating)
        or np.issubdtype(arr.dtype, np.integer)
        or arr.dtype == np.bool_
    ):
        raise TypeError(f"{name}: expected real numbers, found dtype {arr.dtype}")
    if arr.ndim != 2:
        hint = "; use x.reshape(1, -1) for a single row" if arr.ndim == 1 else ""
        raise ValueError(f"{name}: expected a 2-D array (n_samples, n_features), found {arr.ndim}-D{hint}")
    with np.errstate(over="ignore"):
        out = np.ascontiguousarray(arr, dtype=np.float32)
    if check_finite:
        check_finite_rows(out, name)
    return out


def check_finite_rows(x: npt.NDArray[np.float32], name: str = "embeddings") -> None:
    """ValueError naming the first row of ``x`` that holds NaN or infinity."""
    for start in range(0, x.shape[0], _FINITE_BLOCK_ROWS):
        block = x[start : start + _FINITE_BLOCK_ROWS]
        ok = np.isfinite(block).all(axis=1)
        if not ok.all():
            row = start + int(np.flatnonzero(~ok)[0])
            raise ValueError(
                f"{name}: row {row} contains NaN or infinity (after conversion to float32); "
                "pass check_finite=False to use the values as they are"
            )


def unit_rows(x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """Rows scaled to unit length (rows of zero length left as they are)."""
    norms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float32))
    norms[norms == 0] = 1.0
    return x / norms[:, None]
