"""Thread control from Python: set_num_threads / get_num_threads, the
threadpoolctl controller and the ZEM_NUM_THREADS setting."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zem

threadpoolctl = pytest.importorskip("threadpoolctl")


@pytest.fixture
def restore_threads():
    before = zem.get_num_threads()
    yield
    zem.set_num_threads(before)


def fitted_ids(x):
    c = zem.PyDensityClassifier(x.shape[1], num_bits=10)
    c.fit(x)
    return c.get_bucket_ids()


def test_set_num_threads_resizes_the_pool_and_keeps_results(restore_threads):
    x = np.random.default_rng(0).standard_normal((40_000, 32)).astype(np.float32)
    reference = fitted_ids(x)
    for n in (1, 3, 2 * len(os.sched_getaffinity(0))):
        zem.set_num_threads(n)
        assert zem.get_num_threads() == n
        np.testing.assert_array_equal(fitted_ids(x), reference)


@pytest.mark.parametrize("value,error", [
    (0, ValueError), (10**6, ValueError), (-1, OverflowError), (2.0, TypeError), ("4", TypeError),
], ids=["zero", "above-limit", "negative", "float", "str"])
def test_set_num_threads_refuses(restore_threads, value, error):
    before = zem.get_num_threads()
    with pytest.raises(error):
        zem.set_num_threads(value)
    assert zem.get_num_threads() == before


def test_threadpool_limits_limits_the_pool(restore_threads):
    before = zem.get_num_threads()
    info = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "zem"]
    assert len(info) == 1 and info[0]["num_threads"] == before
    with threadpoolctl.threadpool_limits(1):
        assert zem.get_num_threads() == 1
    assert zem.get_num_threads() == before
    with threadpoolctl.threadpool_limits(limits=2, user_api="zem"):
        assert zem.get_num_threads() == 2
    assert zem.get_num_threads() == before


CHILD = ("import warnings, zem\n"
         "print(zem.get_num_threads())\n")


@pytest.mark.parametrize("value,warns,threads", [
    ("4", False, 4),
    (" 4 ", False, 4),
    ("1000", True, None),
    ("99999999999999999999", True, None),
    ("0", True, None),
    ("-3", True, None),
    ("four", True, None),
    ("", True, None),
], ids=["plain", "spaces", "above-limit", "past-long-range", "zero", "negative", "word", "empty"])
def test_unusable_thread_setting_warns_once_and_falls_back(value, warns, threads):
    env = dict(os.environ, ZEM_NUM_THREADS=value)
    proc = subprocess.run([sys.executable, "-W", "always", "-c", CHILD], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    warnings = [line for line in proc.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warnings) == (1 if warns else 0), proc.stderr
    if warns:
        assert "ZEM_NUM_THREADS" in warnings[0]
    expected = threads if threads is not None else len(os.sched_getaffinity(0))
    assert int(proc.stdout) == expected


def test_resizing_while_another_thread_fits_waits_and_keeps_results(restore_threads):
    import threading
    x = np.random.default_rng(1).standard_normal((60_000, 32)).astype(np.float32)
    reference = fitted_ids(x)
    out = {}

    def fit_many():
        out["ids"] = [fitted_ids(x) for _ in range(3)]

    t = threading.Thread(target=fit_many)
    t.start()
    for n in (2, 5, 1, 3):
        zem.set_num_threads(n)
        assert zem.get_num_threads() == n
    t.join(timeout=120)
    assert not t.is_alive()
    for ids in out["ids"]:
        np.testing.assert_array_equal(ids, reference)
