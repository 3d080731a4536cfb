"""Damaged footers under the searcher: every variant either searches or raises
ValueError, never crashes or hangs.

A valid file with a multi-level tree is damaged many times, mostly inside the
footer (flipped bits and random bytes land in node tables: child indices,
bucket ids, num_bits, hyperplane vectors, batch indices, the root). Each
variant is opened eagerly and lazily and searched with fixed and adaptive
probing. It runs in a child interpreter so that a crash fails the test
instead of killing pytest.
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SCRIPT = r"""
import os, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import zem_writer as zw
from zem import _core

work = sys.argv[2]
src = os.path.join(work, "valid.zem")
rng = np.random.default_rng(4321)
emb = rng.standard_normal((80, 4)).astype(np.float32)
tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=3, min_leaf_size=2, seed=2)
layout = zw.write_zem(src, [(i, emb[i]) for i in leaves], tree=tree)
valid = open(src, "rb").read()
F, size = layout.footer_offset, len(valid)
queries = np.vstack([emb[:5], np.zeros((1, 4), np.float32)])

path = os.path.join(work, "v.zem")
counts = {"searched": 0, "refused": 0}
for _ in range(700):
    b = bytearray(valid)
    for _ in range(int(rng.integers(1, 4))):
        pos = int(rng.integers(F, size - 16))
        if rng.random() < 0.5:
            b[pos] ^= 1 << int(rng.integers(0, 8))
        else:
            b[pos] = int(rng.integers(0, 256))
    with open(path, "wb") as f:
        f.write(bytes(b))
    for lazy in (False, True):
        try:
            s = _core.PyZemSearcher.open(path, lazy=lazy, cache_size=2)
            for kw in (dict(nprobe=3), dict(adaptive=True, max_probes=4)):
                ids, scores, routing = s.search_batch(queries, k=4, return_routing=True, **kw)
                assert ids.shape == (6, 4) and scores.shape == (6, 4)
                assert ((ids >= -1) & (ids < 2 ** 32)).all()
            counts["searched"] += 1
        except ValueError:
            counts["refused"] += 1
print(counts["searched"], counts["refused"])
"""


def test_mutated_footers_search_or_raise_valueerror(tmp_path):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(HERE), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    searched, refused = map(int, proc.stdout.split())
    # Both outcomes occur: the damage is neither always fatal nor always harmless.
    assert searched > 0 and refused > 0
