"""Arrow PyCapsule import at the boundary: capsule names, released structs and
who releases what.

The structs here are built by hand with ctypes (a fixed-size list of float32
over a NumPy buffer), with release callbacks that count their calls, so the
test sees exactly how often the importer releases what it took.
"""

import ctypes

import numpy as np
import pyarrow as pa
import pytest

from zem import _core


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SCHEMA_RELEASE),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ARRAY_RELEASE),
    ("private_data", ctypes.c_void_p),
]

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class HandMadeExport:
    """One exported (schema, array) pair of a rows x dim float32 matrix whose
    release callbacks count their calls; capsules carry no destructor, so
    every release seen is the importer's."""

    def __init__(self, x, schema_name=b"arrow_schema", array_name=b"arrow_array"):
        self.x = np.ascontiguousarray(x, np.float32)
        rows, dim = self.x.shape
        self.released = {"schema": 0, "array": 0}

        def release_schema(p):
            self.released["schema"] += 1
            p.contents.release = SCHEMA_RELEASE()

        def release_array(p):
            self.released["array"] += 1
            p.contents.release = ARRAY_RELEASE()

        self._callbacks = (SCHEMA_RELEASE(release_schema), ARRAY_RELEASE(release_array))
        self.child_schema = ArrowSchema(format=b"f", n_children=0)
        self.child_schema_ptr = (ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(self.child_schema))
        self.schema = ArrowSchema(format=f"+w:{dim}".encode(), n_children=1,
                                  children=self.child_schema_ptr, release=self._callbacks[0])
        self.child_buffers = (ctypes.c_void_p * 2)(None, self.x.ctypes.data)
        self.child = ArrowArray(length=rows * dim, n_buffers=2, buffers=self.child_buffers)
        self.child_ptr = (ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(self.child))
        self.list_buffers = (ctypes.c_void_p * 1)(None)
        self.array = ArrowArray(length=rows, n_buffers=1, buffers=self.list_buffers, n_children=1,
                                children=self.child_ptr, release=self._callbacks[1])
        self.names = (schema_name, array_name)

    def __arrow_c_array__(self, requested_schema=None):
        return (capsule_new(ctypes.addressof(self.schema), self.names[0], None),
                capsule_new(ctypes.addressof(self.array), self.names[1], None))


def fitted_ids(x, fit):
    clf = _core.PyDensityClassifier(x.shape[1], num_bits=4)
    fit(clf)
    return clf.get_bucket_ids()


X = np.random.default_rng(3).standard_normal((40, 4)).astype(np.float32)


def test_import_takes_both_structs_and_releases_each_once():
    export = HandMadeExport(X)
    got = fitted_ids(X, lambda c: c.fit_arrow(export))
    np.testing.assert_array_equal(got, fitted_ids(X, lambda c: c.fit(X)))
    assert export.released == {"schema": 1, "array": 1}


@pytest.mark.parametrize(
    "dim, x, message",
    [
        pytest.param(5, X, "Embedding dimension mismatch: expected 5, got 4", id="dimension"),
        pytest.param(4, X[:0], "Embeddings cannot be empty", id="empty"),
        pytest.param(4, X[:, :0], "Expected FixedSizeListArray. Use "
                     "pa.FixedSizeListArray.from_arrays(flat_data, embedding_dim)", id="no-format"),
    ],
)
def test_refused_input_still_releases_what_was_taken(dim, x, message):
    # Regression: the structs were released while the ValueError was pending,
    # so a release callback written in Python ran with an exception set and
    # the call ended in SystemError instead of the ValueError.
    export = HandMadeExport(x)
    if x.shape[1] == 0:
        export.schema.format = b"+l"  # a variable-size list: not what fit_arrow takes
    clf = _core.PyDensityClassifier(dim, num_bits=4)
    with pytest.raises(ValueError) as err:
        clf.fit_arrow(export)
    assert str(err.value) == message
    assert export.released == {"schema": 1, "array": 1}


class Released(HandMadeExport):
    """Capsules whose structs were already consumed (release set to NULL)."""

    def __init__(self, which):
        super().__init__(X)
        if which in ("schema", "both"):
            self.schema.release = SCHEMA_RELEASE()
        if which in ("array", "both"):
            self.array.release = ARRAY_RELEASE()


@pytest.mark.parametrize(
    "source, message",
    [
        pytest.param(HandMadeExport(X, b"arrow_array", b"arrow_schema"), "incorrect name",
                     id="names-swapped"),
        pytest.param(HandMadeExport(X, b"arrow_schema", b"arrow_array_x"), "incorrect name",
                     id="array-name-wrong"),
        pytest.param(HandMadeExport(X, None, b"arrow_array"), "incorrect name",
                     id="schema-unnamed"),
        pytest.param(Released("schema"), "already released", id="schema-released"),
        pytest.param(Released("array"), "already released", id="array-released"),
        pytest.param(Released("both"), "already released", id="both-released"),
    ],
)
def test_wrong_or_consumed_capsules_are_refused_and_left_alone(source, message):
    clf = _core.PyDensityClassifier(4, num_bits=4)
    with pytest.raises(ValueError) as err:
        clf.fit_arrow(source)
    assert str(err.value).startswith("Failed to convert PyArrow array: ")
    assert message in str(err.value)
    # Nothing was taken, so nothing was released by the importer; the
    # classifier stays unfitted.
    assert source.released == {"schema": 0, "array": 0}
    assert not clf.is_fitted()


class Offers:
    def __init__(self, make):
        self.make = make

    def __arrow_c_array__(self, requested_schema=None):
        return self.make()


def _pyarrow_capsules():
    return pa.FixedSizeListArray.from_arrays(pa.array(X.ravel()), 4).__arrow_c_array__()


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(Offers(lambda: list(_pyarrow_capsules())), id="list-not-tuple"),
        pytest.param(Offers(lambda: _pyarrow_capsules()[:1]), id="one-capsule"),
        pytest.param(Offers(lambda: _pyarrow_capsules() + (None,)), id="three-items"),
        pytest.param(Offers(lambda: (1, 2)), id="not-capsules"),
        pytest.param(Offers(lambda: None), id="none"),
        pytest.param(Offers(lambda: 1 / 0), id="export-raises"),
        pytest.param(type("NotCallable", (), {"__arrow_c_array__": 5})(), id="not-callable"),
        pytest.param(pa.chunked_array([pa.FixedSizeListArray.from_arrays(pa.array(X.ravel()), 4)]),
                     id="chunked-array"),
    ],
)
def test_malformed_exports_are_value_errors(source):
    clf = _core.PyDensityClassifier(4, num_bits=4)
    with pytest.raises(ValueError, match="^Failed to convert PyArrow array: "):
        clf.fit_arrow(source)


class RaisingExporter:
    def __init__(self, exc):
        self.exc = exc

    def __arrow_c_array__(self, requested_schema=None):
        raise self.exc


@pytest.mark.parametrize(
    "exc,expected",
    [(RuntimeError("exporter broke"), ValueError), (KeyboardInterrupt(), KeyboardInterrupt),
     (SystemExit(3), SystemExit)],
    ids=["error-is-reworded", "interrupt-passes", "exit-passes"],
)
def test_exporter_failures(exc, expected):
    # Ordinary failures become the conversion error; interrupts are not
    # swallowed into it.
    clf = _core.PyDensityClassifier(4)
    with pytest.raises(expected) as info:
        clf.fit_arrow(RaisingExporter(exc))
    if expected is ValueError:
        assert str(info.value) == "Failed to convert PyArrow array: exporter broke"
    assert not clf.is_fitted()
