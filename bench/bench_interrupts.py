"""Interpreter lock and Ctrl-C: how much a Python thread gets done beside a
long zem call, and how soon SIGINT stops one.

For each call (fit, fit_itq, search_batch, py_dense_search_batch, kNN graph)
prints the rate of a counting Python thread while the call runs, as a ratio
to its rate while the main thread sleeps, and NumPy's matmul as the peer
measured in the same run. Then, in a child process per call, sends SIGINT
0.3 s into a call that would run far longer and prints the time from the
signal to the KeyboardInterrupt.

    python bench/bench_interrupts.py [--scale 1.0]
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import zem_writer as zw  # noqa: E402
from zem import _core  # noqa: E402

F32 = np.float32


def rows(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(F32)


def dense_one_leaf(n):
    return [np.array([1], np.uint8), np.array([0], np.int32), np.array([0, 0], np.int64),
            np.zeros(0, F32), np.array([0, 0], np.int64), np.zeros(0, np.int64),
            np.zeros(0, np.int64), np.array([0, n], np.int64), np.arange(n, dtype=np.int64)]


class Counter(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stop = False

    def run(self):
        while not self.stop:
            self.count += 1


def counter_rate(fn):
    """Counts per second of a Python thread while fn() runs on this one."""
    c = Counter()
    c.start()
    time.sleep(0.05)
    start_count, t0 = c.count, time.perf_counter()
    fn()
    elapsed = time.perf_counter() - t0
    counted = c.count - start_count
    c.stop = True
    c.join()
    return counted / elapsed, elapsed


def calls(scale, tmp):
    n = int(200_000 * scale)
    x = rows(n, 64, 1)
    path = Path(tmp) / "one_leaf.zem"
    zw.write_zem(path, [rows(int(100_000 * scale), 64, 2)], dtype="float32")
    searcher = _core.PyZemSearcher.open(str(path))
    q = rows(int(4000 * scale), 64, 3)
    e = rows(int(100_000 * scale), 64, 4)
    tree = dense_one_leaf(len(e))
    a = rows(3000, 3000, 5)

    def fit():
        _core.PyDensityClassifier(64, num_bits=14).fit(x)

    def fit_itq():
        _core.PyDensityClassifier(64, num_bits=12).fit_itq(x[: n // 4], max_iterations=300)

    return [
        ("numpy matmul (peer)", lambda: a @ a),
        ("fit", fit),
        ("fit_itq", fit_itq),
        ("search_batch", lambda: searcher.search_batch(q, k=10)),
        ("py_dense_search_batch", lambda: _core.py_dense_search_batch(*tree, e, q, 10, 1)),
        ("py_build_knn_graph", lambda: _core.py_build_knn_graph(x[: n // 10], 10)),
    ]


CHILD = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, {tests!r})
    import numpy as np
    import zem_writer as zw
    from zem import _core
    def rows(n, dim, seed):
        return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)
    {setup}
    print("ready", flush=True)
    try:
        {call}
        print("finished")
    except KeyboardInterrupt:
        print(f"{{time.monotonic():.6f}}")
""")

LONG = [
    ("fit_itq(max_iterations=2**62)",
     "x = rows(50000, 64, 1); c = _core.PyDensityClassifier(64, num_bits=12)",
     "c.fit_itq(x, max_iterations=2**62)"),
    ("py_analyze_bit_depths(x, 60, 2**40)", "x = rows(50000, 64, 1)",
     "_core.py_analyze_bit_depths(x, 60, 2**40)"),
    ("search_batch",
     "import tempfile, pathlib; p = pathlib.Path(tempfile.mkdtemp()) / 'a.zem'; "
     "zw.write_zem(p, [rows(100000, 64, 2)], dtype='float32'); "
     "s = _core.PyZemSearcher.open(str(p)); q = rows(300000, 64, 3)",
     "s.search_batch(q, k=10)"),
    ("py_build_knn_graph", "x = rows(200000, 64, 1)", "_core.py_build_knn_graph(x, 10)"),
]


def sigint_latency(setup, call):
    script = CHILD.format(tests=str(ROOT / "tests"), setup=setup, call=call)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
        wall = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
    # CLOCK_MONOTONIC is the same clock in both processes.
    out = out.strip()
    return (f"{float(out) - t0:.4f}" if out != "finished" else out), wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--no-sigint", action="store_true",
                    help="only the counter rates (for builds whose calls cannot be stopped)")
    args = ap.parse_args()
    idle, _ = counter_rate(lambda: time.sleep(0.5))
    print(f"idle counter rate: {idle:,.0f}/s  (threads: {_core.get_num_threads()})"
          if hasattr(_core, "get_num_threads") else f"idle counter rate: {idle:,.0f}/s")
    with tempfile.TemporaryDirectory() as tmp:
        for name, fn in calls(args.scale, tmp):
            rate, elapsed = counter_rate(fn)
            print(f"  {name:24s} {elapsed:6.2f} s   counter at {100 * rate / idle:6.2f}% of idle")
    if args.no_sigint:
        return
    print("SIGINT 0.3 s into a long call:")
    for name, setup, call in LONG:
        out, wall = sigint_latency(setup, call)
        print(f"  {name:38s} to KeyboardInterrupt {out:>8s} s   to child exit {wall:.3f} s")


if __name__ == "__main__":
    main()
