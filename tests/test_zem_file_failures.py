"""Writes that fail half-way (file size limit reached) and what they leave.

Each scenario runs in a child interpreter with a soft RLIMIT_FSIZE and
SIGXFSZ ignored, so that a write past the limit fails with EFBIG instead of
killing the process; the limit is lifted again inside the child afterwards.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

PRELUDE = """
import os, resource, signal, sys
import numpy as np
sys.path.insert(0, {here!r})
import zem_writer as zw
from zem import _core
ZemFile = _core.PyZemFile
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
_, HARD = resource.getrlimit(resource.RLIMIT_FSIZE)

def limit(n):
    resource.setrlimit(resource.RLIMIT_FSIZE, (n, HARD))

def unlimit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (HARD, HARD))

def state(f):
    return (f.total_items, f.num_base_batches, f.num_overflow_batches, f.num_field_layers,
            f.fragmentation, f.field_layer_names)

path = sys.argv[1]
emb = np.random.default_rng(0).standard_normal((50, 4)).astype(np.float32)
layout = zw.write_zem(path, [emb[:30], emb[30:]], metadata={{"m": "1"}})
F = layout.footer_offset
original = open(path, "rb").read()
"""


def run_child(tmp_path, body):
    script = PRELUDE.format(here=str(HERE)) + textwrap.dedent(body)
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path / "c.zem")],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_failed_append_restores_the_object_and_the_file_at_once(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        before = state(f)
        big = b"x" * 5000
        limit(F + 6000)  # the first payload fits, the second does not
        try:
            f.append_items([big, big], [3, 4])
        except OSError as e:
            assert "File too large" in str(e), e
        else:
            raise AssertionError("append did not fail")
        unlimit()
        assert state(f) == before, (state(f), before)
        # The bytes the payloads overwrote are back: the file is the original.
        assert open(path, "rb").read() == original
        assert not os.path.exists(path + ".journal")
        g = ZemFile.open(path)
        assert state(g) == before and g.metadata == {"m": "1"}
        # And the next append starts at F again.
        f.append_items([b"abc"], [1])
        foot = zw.read_footer(path)
        assert foot["overflow_batches"] == [zw.Descriptor(F - 8, 3, 1)], foot
        assert ZemFile.open(path).total_items == 51
    """)


def test_failed_footer_write_after_append_restores_the_object(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        before = state(f)
        limit(F + 100 + 50)  # payload fits, the footer after it does not
        try:
            f.append_items([b"y" * 100], [2])
        except OSError:
            pass
        else:
            raise AssertionError("append did not fail")
        unlimit()
        assert state(f) == before
        assert open(path, "rb").read() == original
    """)


def test_failed_field_layer_append_restores_the_object(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        before = state(f)
        for size in (5000, 200):  # fails in the payload, then in the footer
            limit(F + 4000 if size == 5000 else F + size + 40)
            try:
                f.append_field_layer("layer", "v", "int32", [b"z" * size])
            except OSError:
                pass
            else:
                raise AssertionError("append_field_layer did not fail")
            unlimit()
            assert state(f) == before, state(f)
            assert open(path, "rb").read() == original
    """)


def test_failed_compact_leaves_file_and_object_unchanged(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        f.append_items([b"q" * 300], [5])
        appended = open(path, "rb").read()
        before = state(f)
        data_len = os.path.getsize(path) - zw.read_trailer(path)[1] - 16
        # The compacted payloads fit; its footer does not.
        limit(data_len + 20)
        try:
            f.compact()
        except OSError as e:
            assert "File too large" in str(e), e
        else:
            raise AssertionError("compact did not fail")
        unlimit()
        assert not os.path.exists(path + ".compact.tmp")  # removed after the failure
        assert open(path, "rb").read() == appended
        assert state(f) == before
        # In-place writes still address the uncompacted file correctly.
        f.append_items([b"r" * 7], [1])
        g = ZemFile.open(path)
        assert (g.num_base_batches, g.num_overflow_batches, g.total_items) == (2, 2, 56)
        assert g.read_overflow_batch(0) == b"q" * 300
        assert g.read_overflow_batch(1) == b"r" * 7
        f.compact()
        assert state(ZemFile.open(path))[:3] == (56, 4, 0)
    """)


def test_compact_running_out_of_memory_removes_its_temp_file(tmp_path):
    # Regression: memory exhaustion after the temporary file was created (the
    # compacted image copies the footer's 64 MB metadata value) unwound past
    # the cleanup and left corpus.zem.compact.tmp behind.
    run_child(tmp_path, """
        big = os.path.join(os.path.dirname(path), "big.zem")
        zw.write_zem(big, [emb[:4]], overflow=[emb[4:8]], metadata={"v": "x" * (64 << 20)})
        original_big = open(big, "rb").read()
        f = ZemFile.open(big)
        before = state(f)

        def vm_size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize"):
                    return int(line.split()[1]) * 1024

        _, hard_as = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (32 << 20), hard_as))
        try:
            f.compact()
        except MemoryError:
            pass
        else:
            raise AssertionError("compact did not run out of memory")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard_as, hard_as))
        assert not os.path.exists(os.path.join(os.path.dirname(path), "big.zem.compact.tmp"))
        assert open(big, "rb").read() == original_big
        assert state(f) == before
        f.compact()
        assert state(ZemFile.open(big))[1:3] == (2, 0)
    """)
