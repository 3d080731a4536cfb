"""What durable appends cost: appends per second of 1 MiB batches.

Each mode appends the same batches to its own fresh corpus file in a child
interpreter:

  - "no sync": journal and lock as usual, every flush to stable storage
    skipped (ZEM_BENCH_NO_SYNC=1, a switch for this measurement only: the
    writes are then no safer than before the journal existed);
  - "durable": the shipped behaviour (journal flushed with its directory
    entry, then the corpus file flushed);
  - "earlier build" (with --baseline PKG_DIR): the same appends through
    another build of the package, e.g. the landed main branch built with
    plain CMake (its <build>/pkg), which writes in place with no journal,
    lock or flush.

The two modes alternate for several rounds and the median of each is
reported, with the ratio measured in the same run. The files live in the
directory given by --dir (default: a temporary directory beside the
repository, i.e. on the disk the data would be on, not on tmpfs).

    python bench/bench_append.py [--batches 200] [--batch-mib 1] [--rounds 5]
                                 [--baseline /path/to/build/pkg]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import os, sys, time
baseline = os.environ.get("ZEM_BENCH_BASELINE")
if baseline:
    # Import the other build instead of this checkout's editable install.
    sys.meta_path = [f for f in sys.meta_path if "skbc" not in type(f).__module__]
    sys.path.insert(0, baseline)
sys.path.insert(0, {tests!r})
from support.durability import make_corpus, payload
from zem import _core
if baseline:
    assert _core.__file__.startswith(baseline), _core.__file__
path, batches, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
make_corpus(path)
f = _core.PyZemFile.open(path)
data = [payload("b", i, size) for i in range(batches)]
start = time.perf_counter()
for b in data:
    f.append_items([b], [1])
elapsed = time.perf_counter() - start
assert _core.PyZemFile.open(path).num_overflow_batches == batches
print(batches / elapsed)
"""


def run_mode(mode, where, batches, size, baseline):
    env = dict(os.environ)
    env.pop("ZEM_BENCH_NO_SYNC", None)
    env.pop("ZEM_BENCH_BASELINE", None)
    if mode == "no sync":
        env["ZEM_BENCH_NO_SYNC"] = "1"
    if mode == "earlier build":
        env["ZEM_BENCH_BASELINE"] = baseline
    path = os.path.join(where, "bench_append.zem")
    script = CHILD.format(tests=str(ROOT / "tests"))
    try:
        out = subprocess.run([sys.executable, "-c", script, path, str(batches), str(size)],
                             check=True, capture_output=True, text=True, env=env).stdout
    finally:
        for leftover in (path, path + ".journal"):
            if os.path.exists(leftover):
                os.unlink(leftover)
    return float(out.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--batches", type=int, default=200)
    ap.add_argument("--batch-mib", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--baseline", default=None,
                    help="package directory of another build (e.g. main's <build>/pkg)")
    args = ap.parse_args()
    size = int(args.batch_mib * (1 << 20))
    modes = (["earlier build"] if args.baseline else []) + ["no sync", "durable"]
    with tempfile.TemporaryDirectory(dir=args.dir or ROOT, prefix=".bench_append_") as where:
        rates = {mode: [] for mode in modes}
        for _ in range(args.rounds):
            for mode in modes:
                rates[mode].append(run_mode(mode, where, args.batches, size, args.baseline))
    median = {mode: statistics.median(r) for mode, r in rates.items()}
    print(f"{args.batches} appends of {size / (1 << 20):g} MiB, median of {args.rounds} rounds")
    for mode in modes:
        rate = median[mode]
        print(f"  {mode:13s}: {rate:8.1f} appends/s  ({rate * size / (1 << 20):7.1f} MiB/s)")
    for mode in modes[:-1]:
        print(f"  durable / {mode} = {median['durable'] / median[mode]:.3f}")


if __name__ == "__main__":
    main()
