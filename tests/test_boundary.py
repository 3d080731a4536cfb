"""Argument conversions, access flags and result arrays at the Python
boundary, exercised through the classifier's methods."""

import os
import sys

import numpy as np
import pytest

from zem import _core


@pytest.fixture(scope="module")
def data():
    return np.random.default_rng(3).standard_normal((120, 12)).astype(np.float32)


def fitted_state(clf):
    return (
        clf.get_bucket_ids(), clf.get_bucket_sizes(), clf.get_centroid_similarities(),
        clf.get_isolation_scores(), clf.get_stability_scores(), clf.get_hyperplanes(),
    )


def assert_same_state(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def fit_state(x, **kw):
    clf = _core.PyDensityClassifier(x.shape[1], num_bits=5, num_stability_seeds=3, **kw)
    clf.fit(x)
    return fitted_state(clf)


@pytest.mark.parametrize(
    "layout",
    [
        lambda x: np.asfortranarray(x),
        lambda x: np.ascontiguousarray(x[::-1])[::-1],
        lambda x: np.repeat(x, 2, axis=1)[:, ::2],
        lambda x: np.ascontiguousarray(x.T).T,
        lambda x: np.frombuffer(b"\0" + x.tobytes(), dtype=np.float32, offset=1).reshape(x.shape),
    ],
    ids=["fortran", "negative-stride", "column-step", "transposed-view", "misaligned"],
)
def test_non_contiguous_input_fits_like_its_contiguous_copy(data, layout):
    view = layout(data)
    np.testing.assert_array_equal(view, data)
    assert_same_state(fit_state(view), fit_state(np.ascontiguousarray(data)))


@pytest.mark.parametrize(
    "value,expected",
    [
        (np.zeros((4, 12), dtype=np.float64), "argument 'embeddings': "),
        (np.zeros((4, 12), dtype=np.int32), "argument 'embeddings': "),
        (np.zeros(12, dtype=np.float32), "argument 'embeddings': "),
        (np.zeros((2, 4, 12), dtype=np.float32), "argument 'embeddings': "),
        ([[0.0] * 12] * 4, "argument 'embeddings': 'list' object is not an instance of"),
        (np.zeros((4, 12), dtype=">f4"), "argument 'embeddings': "),
    ],
    ids=["float64", "int32", "1-d", "3-d", "list", "big-endian"],
)
def test_wrong_arrays_raise_prefixed_type_error_and_are_never_cast(value, expected):
    clf = _core.PyDensityClassifier(12)
    with pytest.raises(TypeError) as info:
        clf.fit(value)
    assert str(info.value).startswith(expected)
    assert not clf.is_fitted()


@pytest.mark.parametrize(
    "value",
    ["abc", 5, None, [["a", "b"]], [[1.0, object()]], ["ab"]],
    ids=["str", "int", "none", "str-items", "object-item", "str-row"],
)
def test_list_input_refuses_non_numeric_sequences(value):
    clf = _core.PyDensityClassifier(2)
    with pytest.raises(TypeError, match=r"^argument 'embeddings': "):
        clf.fit_list(value)
    assert not clf.is_fitted()


def test_list_input_accepts_tuples_arrays_and_number_protocols(data):
    rows = [tuple(np.float64(v) for v in r) for r in data[:60]]
    rows[0] = list(rows[0])
    rows[1] = np.array(rows[1], dtype=np.float64)
    clf = _core.PyDensityClassifier(12, num_bits=4)
    clf.fit_list(rows)
    ref = _core.PyDensityClassifier(12, num_bits=4)
    ref.fit(np.asarray(data[:60], dtype=np.float32))
    np.testing.assert_array_equal(clf.get_bucket_ids(), ref.get_bucket_ids())


class Reentrant:
    """A sequence whose item access calls back into the classifier."""

    def __init__(self, clf, rows, action):
        self.clf, self.rows, self.action = clf, rows, action

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        if i == 1:
            self.action(self.clf)
        return self.rows[i]


@pytest.mark.parametrize(
    "action,message",
    [
        (lambda c: c.get_bucket_ids(), "Already mutably borrowed"),
        (lambda c: c.is_fitted(), "Already mutably borrowed"),
        (lambda c: repr(c), "Already mutably borrowed"),
        (lambda c: c.fit(np.zeros((3, 2), np.float32)), "Already borrowed"),
    ],
    ids=["getter", "is_fitted", "repr", "nested-fit"],
)
def test_access_flag_holds_while_converting(action, message):
    clf = _core.PyDensityClassifier(2, num_bits=2)
    rows = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
    with pytest.raises(RuntimeError, match=message):
        clf.fit_list(Reentrant(clf, rows, action))
    # The flag is released again and nothing changed.
    assert not clf.is_fitted()
    clf.fit_list(rows)
    assert clf.is_fitted()


def test_results_are_fresh_owned_copies(data):
    clf = _core.PyDensityClassifier(12, num_bits=4)
    clf.fit(data)
    ids = clf.get_bucket_ids()
    assert ids.dtype == np.uint64 and ids.flags.c_contiguous and ids.flags.owndata
    ids[:] = 0
    assert clf.get_bucket_ids().any()
    for arr, dtype in [(clf.get_bucket_sizes(), np.uint32), (clf.get_isolation_scores(), np.float32),
                       (clf.get_hyperplanes(), np.float32), (clf.get_eigenvalues(), np.float32)]:
        assert arr.dtype == dtype and arr.flags.c_contiguous and arr.flags.writeable


def test_input_is_read_in_place_not_modified(data):
    x = data.copy()
    clf = _core.PyDensityClassifier(12, num_bits=4)
    clf.fit(x)
    np.testing.assert_array_equal(x, data)


def test_bucket_id_index_conversion(data):
    clf = _core.PyDensityClassifier(12, num_bits=4)
    clf.fit(data[:5])
    assert isinstance(clf.get_bucket_id(4), int)
    assert clf.get_bucket_id(np.uint8(4)) == clf.get_bucket_id(4)
    assert clf.get_bucket_id(5) is None
    assert clf.get_bucket_id(2**64 - 1) is None
    with pytest.raises(OverflowError):
        clf.get_bucket_id(-1)
    with pytest.raises(OverflowError):
        clf.get_bucket_id(2**64)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# Forking a process whose pool threads exist is what this test is about.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_parallel_work_in_forked_child(data):
    big = np.random.default_rng(5).standard_normal((20000, 32)).astype(np.float32)
    clf = _core.PyDensityClassifier(32, num_bits=8)
    clf.fit(big)  # the parent's pool exists now
    expected = clf.get_bucket_ids()
    pid = os.fork()
    if pid == 0:  # child: must rebuild the pool, not hang on the parent's
        code = 1
        try:
            child = _core.PyDensityClassifier(32, num_bits=8)
            child.fit(big)
            code = 0 if np.array_equal(child.get_bucket_ids(), expected) else 2
        finally:
            os._exit(code)
    import time
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("forked child hung in a parallel call")


@pytest.mark.parametrize("threads", ["1", "3"])
def test_results_do_not_depend_on_thread_count(tmp_path, threads):
    import subprocess
    script = (
        "import numpy as np, zem\n"
        "x = np.random.default_rng(9).standard_normal((5000, 24)).astype(np.float32)\n"
        "c = zem.PyDensityClassifier(24, num_bits=6, num_stability_seeds=2)\n"
        "c.fit(x)\n"
        "import sys; sys.stdout.buffer.write(c.get_bucket_ids().tobytes() + c.get_isolation_scores().tobytes()"
        " + c.get_centroid_similarities().tobytes() + c.get_hyperplanes().tobytes())\n"
    )
    outs = []
    for t in [threads, "8"]:
        env = dict(os.environ, ZEM_NUM_THREADS=t)
        outs.append(subprocess.run([sys.executable, "-c", script], env=env, check=True,
                                   capture_output=True).stdout)
    assert outs[0] == outs[1]
