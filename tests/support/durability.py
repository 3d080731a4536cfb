"""Corpus files with recognisable payloads, and the state a reader finds.

The crash, fault-injection and two-writer tests write payloads whose bytes
name the writer and the batch, then check that a file opens and that every
batch reads back byte for byte as one of the states the writes allow.
"""

import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import zem_writer as zw  # noqa: E402
from zem import _core  # noqa: E402

ZemFile = _core.PyZemFile
BASE_ROWS = (30, 20)
BASE_ITEMS = sum(BASE_ROWS)


def payload(tag: str, i: int, size: int) -> bytes:
    """`size` bytes that only batch `i` of writer `tag` has."""
    head = f"{tag}:{i}:".encode()
    return (head * (size // len(head) + 1))[:size]


def make_corpus(path) -> None:
    emb = np.random.default_rng(0).standard_normal((sum(BASE_ROWS), 4)).astype(np.float32)
    cut = BASE_ROWS[0]
    zw.write_zem(str(path), [emb[:cut], emb[cut:]], metadata={"n": "0"})


@dataclass
class State:
    """Everything a reader can see of a corpus file."""
    total_items: int
    base: list
    overflow: list
    layers: list = field(default_factory=list)  # (name, [payload bytes])
    metadata: dict = field(default_factory=dict)


def state_of(f) -> State:
    layers = [(name, [f.read_field_layer_batch(li, bi) for bi in range(_layer_len(f, li))])
              for li, name in enumerate(f.field_layer_names)]
    return State(f.total_items,
                 [f.read_base_batch(i) for i in range(f.num_base_batches)],
                 [f.read_overflow_batch(i) for i in range(f.num_overflow_batches)],
                 layers, f.metadata)


def _layer_len(f, li):
    n = 0
    while True:
        try:
            f.read_field_layer_batch(li, n)
        except IndexError:
            return n
        n += 1


def read_state(path) -> State:
    """Opens the file afresh (rolling back what a crash left) and reads it all."""
    return state_of(ZemFile.open(str(path)))


def leftovers(path) -> list:
    """Journal or temporary files beside the corpus."""
    path = str(path)
    names = [path + ".journal", compact_tmp_path(path)]
    return [n for n in names if os.path.lexists(n)]


def compact_tmp_path(path: str) -> str:
    stem, ext = os.path.splitext(path)
    return (stem if ext else path) + ".zem.compact.tmp"
