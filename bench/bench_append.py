"""What durable appends cost: appends per second of 1 MiB batches.

Each mode appends the same batches to its own fresh corpus file in a child
interpreter:

  - "no sync": journal and lock as usual, every flush to stable storage
    skipped (ZEM_BENCH_NO_SYNC=1, a switch for this measurement only: the
    writes are then no safer than before the journal existed);
  - "durable": the shipped behaviour (journal flushed with its directory
    entry, corpus file flushed, journal removal flushed).

The two modes alternate for several rounds and the median of each is
reported, with the ratio measured in the same run. The files live in the
directory given by --dir (default: a temporary directory beside the
repository, i.e. on the disk the data would be on, not on tmpfs).

    python bench/bench_append.py [--batches 200] [--batch-mib 1] [--rounds 5]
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
sys.path.insert(0, {tests!r})
from support.durability import make_corpus, payload
from zem import _core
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


def run_mode(no_sync, where, batches, size):
    env = dict(os.environ)
    env.pop("ZEM_BENCH_NO_SYNC", None)
    if no_sync:
        env["ZEM_BENCH_NO_SYNC"] = "1"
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
    args = ap.parse_args()
    size = int(args.batch_mib * (1 << 20))
    with tempfile.TemporaryDirectory(dir=args.dir or ROOT, prefix=".bench_append_") as where:
        rates = {False: [], True: []}
        for _ in range(args.rounds):
            for no_sync in (True, False):
                rates[no_sync].append(run_mode(no_sync, where, args.batches, size))
    fast = statistics.median(rates[True])
    durable = statistics.median(rates[False])
    print(f"{args.batches} appends of {size / (1 << 20):g} MiB, median of {args.rounds} rounds")
    print(f"  no sync : {fast:8.1f} appends/s  ({fast * size / (1 << 20):7.1f} MiB/s)")
    print(f"  durable : {durable:8.1f} appends/s  ({durable * size / (1 << 20):7.1f} MiB/s)")
    print(f"  durable / no sync = {durable / fast:.3f}")


if __name__ == "__main__":
    main()
