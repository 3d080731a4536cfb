"""Random corruption of real item payloads: every mutant either decodes or
raises ValueError. Run in a subprocess so that a crash fails the test instead
of killing the test run."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = textwrap.dedent(r'''
    import struct, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import zem_writer as zw
    from zem import _core

    rng = np.random.default_rng(int(sys.argv[3]))
    emb = rng.standard_normal((9, 5)).astype(np.float32)
    payloads = [zw.item_batch(np.arange(9), emb, dtype, comp, rows_per_record_batch=4)
                for dtype in ("float16", "float32") for comp in (None, "lz4", "zstd")]
    path = sys.argv[2]
    q = rng.standard_normal((2, 5)).astype(np.float32)
    outcomes = {"ok": 0, "error": 0}
    for trial in range(int(sys.argv[4])):
        data = bytearray(payloads[trial % len(payloads)])
        kind = rng.integers(4)
        if kind == 0:  # flip a few bytes
            for _ in range(rng.integers(1, 5)):
                data[rng.integers(len(data))] ^= 1 << int(rng.integers(8))
        elif kind == 1:  # overwrite an aligned 64-bit word (lengths, offsets)
            pos = int(rng.integers(len(data) // 8)) * 8
            value = int(rng.choice([0, 1, -1, 1 << 31, 1 << 40, -(1 << 62), int(rng.integers(1 << 20))]))
            struct.pack_into("<q", data, pos, value)
        elif kind == 2:  # overwrite an aligned 32-bit word (counts, vtable entries)
            pos = int(rng.integers(len(data) // 4)) * 4
            struct.pack_into("<I", data, pos, int(rng.integers(1 << 32)))
        else:  # truncate
            data = data[: int(rng.integers(len(data)))]
        zw.write_zem(path, [zw.RawBatch(bytes(data), 9)], tree=zw.one_leaf_tree(5),
                     embedding_dim=5, total_items=9)
        for lazy in (False, True):
            try:
                s = _core.PyZemSearcher.open(path, lazy=lazy)
                s.search_batch(q, k=3, nprobe=4)
                outcomes["ok"] += 1
            except ValueError:
                outcomes["error"] += 1
    print(outcomes["ok"], outcomes["error"])
''')


@pytest.mark.parametrize("seed", [11, 12])
def test_mutated_payloads_never_crash(tmp_path, seed):
    tests_dir = Path(__file__).resolve().parent
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(tests_dir), str(tmp_path / "m.zem"), str(seed), "300"],
        capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-2000:]
    ok, errors = map(int, proc.stdout.split())
    assert ok + errors == 600
    assert errors > 0  # the mutations do reach the decoder's checks
