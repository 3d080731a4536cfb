"""Damaged files: every variant either opens or raises OSError, never crashes.

A valid file with a multi-level tree, overflow batches, field layers and
metadata is damaged many times (flipped bytes, anywhere but mostly in the
footer and trailer; truncations; trailers rewritten to random values) and
each variant is opened. The variants that open are also read and compacted,
which exercises descriptors that point anywhere. It runs in a child
interpreter so that a crash fails the test instead of killing pytest.
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SCRIPT = r"""
import os, struct, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import zem_writer as zw
from zem import _core

work = sys.argv[2]
src = os.path.join(work, "valid.zem")
rng = np.random.default_rng(1234)
emb = rng.standard_normal((60, 4)).astype(np.float32)
tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=2, min_leaf_size=2, seed=1)
layout = zw.write_zem(src, [(i, emb[i]) for i in leaves], tree=tree,
                      overflow=[emb[:3]], metadata={"a": "b", "c": "d"},
                      field_layers=[("l", [("f", "int32")], [b"payload"])])
valid = open(src, "rb").read()
F = layout.footer_offset
size = len(valid)

def variants():
    for _ in range(1500):          # flipped bytes, mostly in footer and trailer
        b = bytearray(valid)
        for _ in range(int(rng.integers(1, 5))):
            pos = int(rng.integers(F, size)) if rng.random() < 0.85 else int(rng.integers(0, size))
            b[pos] ^= 1 << int(rng.integers(0, 8))
        yield bytes(b)
    for _ in range(300):           # random byte values in the footer
        b = bytearray(valid)
        pos = int(rng.integers(F, size - 16))
        b[pos] = int(rng.integers(0, 256))
        yield bytes(b)
    for cut in list(range(0, 40)) + [int(x) for x in rng.integers(0, size, 150)]:
        yield valid[:cut]          # truncations
        yield valid[:size - 1 - cut]
    for _ in range(200):           # trailers naming arbitrary footers
        f_off = int(rng.integers(0, size + 10))
        f_len = int(rng.integers(0, size + 10))
        yield valid[:-16] + struct.pack("<QQ", f_off, f_len)

path = os.path.join(work, "v.zem")
opened = failed = 0
for data in variants():
    with open(path, "wb") as f:
        f.write(data)
    try:
        z = _core.PyZemFile.open(path)
    except OSError:
        failed += 1
        continue
    opened += 1
    repr(z); z.metadata; z.field_layer_names; z.fragmentation
    for i in range(min(z.num_base_batches, 64)):
        try:
            z.read_base_batch(i)
        except OSError:
            pass
    for i in range(z.num_field_layers):
        try:
            z.read_field_layer_batch(i, 0)
        except (OSError, IndexError):
            pass
    try:
        z.compact()
    except OSError:
        pass
print(opened, failed)
"""


def test_mutated_files_open_or_raise_oserror(tmp_path):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(HERE), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    opened, failed = map(int, proc.stdout.split())
    # Both outcomes occur: the damage is neither always fatal nor always harmless.
    assert opened > 0 and failed > 0
