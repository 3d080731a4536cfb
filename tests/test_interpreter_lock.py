"""Long calls run without the interpreter lock: other Python threads keep
running, the same object used meanwhile from another thread gets the
access-flag errors, several callers share the worker pool correctly, and
SIGINT stops a long call with KeyboardInterrupt and leaves the object usable."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zem
import zem_writer as zw
from zem import _core

F32 = np.float32
ROOT = os.path.dirname(os.path.abspath(__file__))


def rows(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(F32)


def one_leaf_searcher(tmp_path, n, dim, seed=0):
    path = tmp_path / f"one_leaf_{n}_{dim}.zem"
    zw.write_zem(path, [rows(n, dim, seed)], dtype="float32")
    return _core.PyZemSearcher.open(str(path))


def dense_one_leaf(n):
    """CSR arrays of a tree whose root is one leaf holding items 0..n-1."""
    return [np.array([1], np.uint8), np.array([0], np.int32), np.array([0, 0], np.int64),
            np.zeros(0, F32), np.array([0, 0], np.int64), np.zeros(0, np.int64),
            np.zeros(0, np.int64), np.array([0, n], np.int64), np.arange(n, dtype=np.int64)]


class Counter:
    """A Python thread counting while the main thread is inside a call."""

    def __init__(self):
        self.inside = False
        self.during = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop:
            if self.inside:
                self.during += 1

    def __enter__(self):
        self.thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join(timeout=10)


# (id, setup(tmp_path) -> callable making one long call)
LONG_CALLS = [
    ("fit", lambda tmp: (lambda c, x: lambda: c.fit(x))(
        zem.PyDensityClassifier(64, num_bits=12), rows(100_000, 64, 1))),
    ("fit_itq", lambda tmp: (lambda c, x: lambda: c.fit_itq(x, max_iterations=200))(
        zem.PyDensityClassifier(32, num_bits=10), rows(20_000, 32, 2))),
    ("search_batch", lambda tmp: (lambda s, q: lambda: s.search_batch(q, k=10))(
        one_leaf_searcher(tmp, 40_000, 64), rows(1000, 64, 3))),
    ("dense_search", lambda tmp: (lambda e, q: lambda: _core.py_dense_search_batch(
        *dense_one_leaf(len(e)), e, q, 10, 1))(rows(40_000, 64, 4), rows(1000, 64, 5))),
    ("knn_graph", lambda tmp: (lambda x: lambda: _core.py_build_knn_graph(x, 10))(
        rows(12_000, 64, 6))),
]


@pytest.mark.parametrize("setup", [c[1] for c in LONG_CALLS], ids=[c[0] for c in LONG_CALLS])
def test_other_threads_run_during_a_long_call(tmp_path, setup):
    call = setup(tmp_path)
    with Counter() as counter:
        counter.inside = True
        call()
        counter.inside = False
    # Holding the lock for the whole call left the counter at (almost) zero.
    assert counter.during > 1000


def run_in_thread(fn):
    out = {}

    def target():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            out["error"] = e

    t = threading.Thread(target=target)
    t.start()
    return t, out


def wait_for_refusal(thread, attempt, deadline_s=20):
    """Calls attempt() until it raises RuntimeError or the thread ends;
    returns the messages seen."""
    seen = []
    end = time.monotonic() + deadline_s
    while thread.is_alive() and time.monotonic() < end and not seen:
        try:
            attempt()
        except RuntimeError as e:
            seen.append(str(e))
        time.sleep(0.001)
    return seen


def test_same_classifier_from_another_thread_gets_the_flag_errors():
    x = rows(60_000, 64, 7)
    expected = zem.PyDensityClassifier(64, num_bits=12)
    expected.fit_itq(x, max_iterations=300)
    c = zem.PyDensityClassifier(64, num_bits=12)
    thread, out = run_in_thread(lambda: c.fit_itq(x, max_iterations=300))
    attempts = [
        (lambda: c.get_bucket_ids(), "Already mutably borrowed"),
        (lambda: c.is_fitted(), "Already mutably borrowed"),
        (lambda: repr(c), "Already mutably borrowed"),
        (lambda: c.fit(x[:500]), "Already borrowed"),
        (lambda: c.voronoi_refine(x[:500]), "Already borrowed"),
    ]
    seen = [wait_for_refusal(thread, attempt) for attempt, _ in attempts]
    thread.join(timeout=120)
    assert "error" not in out
    assert seen == [[message] for _, message in attempts]
    # The refused calls changed nothing: the running fit's result stands.
    np.testing.assert_array_equal(c.get_bucket_ids(), expected.get_bucket_ids())


def test_file_compaction_holds_the_file_exclusively(tmp_path):
    path = tmp_path / "f.zem"
    emb = rows(60_000, 32, 8)
    zw.write_zem(path, [emb], overflow=[rows(60_000, 32, 9) for _ in range(4)], dtype="float32")
    f = _core.PyZemFile.open(str(path))
    thread, out = run_in_thread(f.compact)
    seen = wait_for_refusal(thread, lambda: f.total_items)
    thread.join(timeout=120)
    assert "error" not in out
    # Compaction may finish before the reader comes round on a fast machine;
    # what the reader may never see is a half-compacted file.
    assert seen in ([], ["Already mutably borrowed"])
    assert f.total_items == 300_000 and f.num_overflow_batches == 0


def test_several_callers_share_the_pool_and_get_their_own_results(tmp_path):
    xs = [rows(30_000, 48, 10 + i) for i in range(4)]
    expected = []
    for x in xs:
        c = zem.PyDensityClassifier(48, num_bits=10)
        c.fit(x)
        expected.append(c.get_bucket_ids())
    searcher = one_leaf_searcher(tmp_path, 20_000, 48)
    queries = rows(800, 48, 20)
    expected_search = searcher.search_batch(queries, k=5)

    def fit(x):
        c = zem.PyDensityClassifier(48, num_bits=10)
        c.fit(x)
        return c.get_bucket_ids()

    runs = [run_in_thread(lambda x=x: fit(x)) for x in xs]
    searches = [run_in_thread(lambda: searcher.search_batch(queries, k=5)) for _ in range(3)]
    for t, _ in runs + searches:
        t.join(timeout=120)
    for (_, out), ids in zip(runs, expected):
        np.testing.assert_array_equal(out["result"], ids)
    for _, out in searches:
        for got, want in zip(out["result"][:2], expected_search[:2]):
            np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------
# SIGINT in a child process

CHILD_PRELUDE = textwrap.dedent("""
    import sys, time
    import numpy as np
    import zem, zem_writer as zw
    from zem import _core
    from test_interpreter_lock import rows, dense_one_leaf
""")

CHILD_CASE = textwrap.dedent("""
    SETUP
    print("ready", flush=True)
    try:
        LONG
        print("finished", flush=True)
        sys.exit(3)
    except KeyboardInterrupt:
        caught = time.monotonic()
    AFTER
    cpu = time.process_time()
    time.sleep(0.2)
    idle_cpu = time.process_time() - cpu
    print(f"interrupted {caught:.6f} {idle_cpu:.4f}", flush=True)
""")

# (id, setup, long call, check that the object is as before and usable)
INTERRUPT_CASES = [
    ("fit_itq",
     "x = rows(20000, 32, 1); c = zem.PyDensityClassifier(32, num_bits=8); c.fit(x[:2000]); "
     "before = c.get_bucket_ids()",
     "c.fit_itq(x, max_iterations=2**62)",
     "assert (c.get_bucket_ids() == before).all(); c.fit_itq(x[:2000], max_iterations=2); "
     "assert c.is_fitted()"),
    ("analyze_bit_depths",
     "x = rows(20000, 32, 2)",
     "_core.py_analyze_bit_depths(x, 60, 2**40)",
     "assert len(_core.py_analyze_bit_depths(x[:500], 4, 6)) == 2"),
    ("search_batch",
     "import pathlib, tempfile; p = pathlib.Path(tempfile.mkdtemp()) / 'a.zem'; "
     "zw.write_zem(p, [rows(60000, 64, 3)], dtype='float32'); "
     "s = _core.PyZemSearcher.open(str(p)); q = rows(200000, 64, 4); "
     "before = s.search_batch(q[:50], k=5)[0]",
     "s.search_batch(q, k=10)",
     "assert (s.search_batch(q[:50], k=5)[0] == before).all()"),
    ("dense_search",
     "e = rows(60000, 64, 5); q = rows(200000, 64, 6); t = dense_one_leaf(60000); "
     "before = _core.py_dense_search_batch(*t, e, q[:50], 5, 1)[0]",
     "_core.py_dense_search_batch(*t, e, q, 10, 1)",
     "assert (_core.py_dense_search_batch(*t, e, q[:50], 5, 1)[0] == before).all()"),
    ("knn_graph",
     "x = rows(150000, 64, 7)",
     "_core.py_build_knn_graph(x, 10)",
     "assert len(_core.py_build_knn_graph(x[:300], 3)) == 300"),
    # The interrupted call shares the pool with another thread's long call:
    # it stops whether it is waiting for its turn or running its chunks.
    ("sharing_the_pool",
     "import threading; x = rows(20000, 64, 8); e = rows(60000, 64, 9); q = rows(200000, 64, 10); "
     "t = dense_one_leaf(60000); other = threading.Thread(target=_core.py_build_knn_graph, "
     "args=(x, 10)); other.start()",
     "_core.py_dense_search_batch(*t, e, q, 10, 1)",
     "other.join(); assert len(_core.py_dense_search_batch(*t, e, q[:5], 5, 1)[0]) == 5"),
]


@pytest.fixture(scope="module")
def interrupted_cases():
    """Runs every case in one child: each long call gets SIGINT 0.3 s after it
    started; maps case id -> ("interrupted", seconds from the signal to the
    KeyboardInterrupt, CPU time of the next 0.2 s), plus the child's error."""
    script = CHILD_PRELUDE + "".join(
        CHILD_CASE.replace("SETUP", setup).replace("LONG", call).replace("AFTER", after)
        for _, setup, call, after in INTERRUPT_CASES)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [ROOT, os.path.join(ROOT, "support"), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    results = {}
    try:
        for case_id, *_ in INTERRUPT_CASES:
            line = proc.stdout.readline().strip()
            if line != "ready":
                break
            time.sleep(0.3)
            sent = time.monotonic()  # the same clock in both processes
            proc.send_signal(signal.SIGINT)
            fields = proc.stdout.readline().split()
            if len(fields) == 3:
                fields[1] = str(float(fields[1]) - sent)
            results[case_id] = fields
        proc.stdout.close()
        err = proc.stderr.read() if proc.wait(timeout=60) != 0 else ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return results, err


@pytest.mark.parametrize("case_id", [c[0] for c in INTERRUPT_CASES])
def test_sigint_stops_a_long_call_and_leaves_the_object_usable(interrupted_cases, case_id):
    results, err = interrupted_cases
    assert case_id in results, err
    word, latency, idle_cpu = (results[case_id] + ["", "", ""])[:3]
    assert word == "interrupted", (results[case_id], err)
    # Bounded, with room for a loaded machine; the figure itself is measured
    # by bench/bench_interrupts.py.
    assert float(latency) < 2.0
    # No worker keeps computing after the call returned.
    assert float(idle_cpu) < 0.1
