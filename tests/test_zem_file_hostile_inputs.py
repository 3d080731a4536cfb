"""Every Python-facing entry point of the corpus file and the searches, called
with a table of hostile arguments: wrong types, out-of-range integers, lying
sequences, re-entrant callbacks, odd array layouts and structurally broken
flat trees. Each call must raise an ordinary Python exception or return; a
crash, a hang or a SystemError (an error returned without an exception set)
fails.

The calls run in one child interpreter, so that a crash fails the test
instead of killing pytest; the child names each case before running it, so
the last name printed is the culprit. Memory is capped in the child so that
a call trusting a claimed size fails fast with MemoryError.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent

SCRIPT = r"""
import json, os, resource, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import zem_writer as zw
from zem import _core

resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
tmp = sys.argv[2]
dim = 4
emb = np.random.default_rng(0).standard_normal((40, dim)).astype(np.float32)
tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=2, min_leaf_size=2)
path = os.path.join(tmp, "h.zem")


def fresh():
    zw.write_zem(path, [(idx, emb[idx]) for idx in leaves], tree=tree,
                 field_layers=[("layer", [("f", "int32")], [b"abc"])], metadata={"k": "v"})
    return _core.PyZemFile.open(path)


class HugeLen:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return b"x" if i < 2 else self[i - 1]


class LyingLen:  # claims 5 items, has 1
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return b"x"


class BadLen:
    def __len__(self):
        raise ZeroDivisionError("len")

    def __getitem__(self, i):
        return b"x"


class BadItem:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


class Reentrant:
    # Calls back into the file object under change (the current `f`).
    def __init__(self, method):
        self.method = method

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        getattr(f, self.method)()
        return b"x"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


results = []


def case(name, fn):
    print("CASE", name, flush=True)
    try:
        fn()
        outcome = "returned"
    except SystemError as e:  # an error returned without an exception: a bug
        outcome = "SystemError: " + str(e)
    except Exception as e:
        outcome = type(e).__name__
    results.append((name, outcome))


# --- PyZemFile ------------------------------------------------------------
Z = _core.PyZemFile
for label, arg in [("none", None), ("int", 1), ("bytes", path.encode()),
                   ("pathlike", __import__("pathlib").Path(path)), ("empty", ""),
                   ("missing", os.path.join(tmp, "nope.zem")), ("nul", path + "\0x"),
                   ("directory", tmp), ("surrogate", "\udc80.zem")]:
    case("file.open/" + label, lambda arg=arg: Z.open(arg))

f = fresh()
bad_indices = [("negative", -1), ("2**64", 2 ** 64), ("float", 1.5), ("none", None),
               ("str", "0"), ("beyond", 10 ** 6), ("np_negative", np.int64(-1)),
               ("index_obj", Index(10 ** 30))]
for label, idx in bad_indices:
    case("read_base_batch/" + label, lambda idx=idx: f.read_base_batch(idx))
    case("read_overflow_batch/" + label, lambda idx=idx: f.read_overflow_batch(idx))
    case("read_field_layer_batch/layer_" + label,
         lambda idx=idx: f.read_field_layer_batch(idx, 0))
    case("read_field_layer_batch/batch_" + label,
         lambda idx=idx: f.read_field_layer_batch(0, idx))

for label, args in [
        ("none", (None, [])), ("str", ("abc", [1])), ("bytes", (b"abc", [1])),
        ("length_mismatch", ([b"x"], [1, 2])), ("int_item", ([1], [1])),
        ("negative_rows", ([b"x"], [-1])), ("rows_2**32", ([b"x"], [2 ** 32])),
        ("float_rows", ([b"x"], [1.5])), ("rows_str", ([b"x"], "1")),
        ("huge_len_batches", (HugeLen(), [1])), ("huge_len_rows", ([b"x"], HugeLen())),
        ("lying_len", (LyingLen(), [1] * 5)), ("bad_len", (BadLen(), [1])),
        ("bad_item", (BadItem(), [1, 1])), ("memoryview", ([memoryview(b"ab")], [0])),
        ("noncontiguous_view", ([memoryview(b"abcd")[::2]], [0])),
        ("reentrant_read", (Reentrant("update_tree"), [1])),
        ("reentrant_repr", (Reentrant("__repr__"), [1]))]:
    case("append_items/" + label, lambda args=args: f.append_items(*args))
    f = fresh()

for label, args in [
        ("none_name", (None, "f", "int32", [])), ("bytes_type", ("l", "f", b"int32", [])),
        ("surrogate", ("\udc80", "f", "int32", [])), ("huge_len", ("l", "f", "t", HugeLen())),
        ("object_item", ("l", "f", "t", [object()])), ("str_batches", ("l", "f", "t", "ab")),
        ("reentrant", ("l", "f", "t", Reentrant("compact")))]:
    case("append_field_layer/" + label, lambda args=args: f.append_field_layer(*args))
    f = fresh()

for label, arg in [("none", None), ("list", [("a", "b")]), ("int_key", {1: "a"}),
                   ("int_value", {"a": 1}), ("surrogate", {"\udc80": "x"}),
                   ("bytes_value", {"a": b"b"})]:
    case("update_metadata/" + label, lambda arg=arg: f.update_metadata(arg))
f = fresh()
for name in ["update_tree", "compact"]:
    case(name + "/surplus_arg", lambda name=name: getattr(f, name)(1))
    case(name + "/keyword", lambda name=name: getattr(f, name)(x=1))
for name in ["path", "total_items", "embedding_dim", "num_base_batches",
             "num_overflow_batches", "num_field_layers", "field_layer_names", "metadata",
             "fragmentation"]:
    case("getter/" + name, lambda name=name: getattr(f, name))
case("repr", lambda: repr(f))
case("construct", lambda: Z())
case("unbound_method", lambda: Z.read_base_batch(object(), 0))
os.remove(path)
case("read_after_delete", lambda: f.read_base_batch(0))
case("append_after_delete", lambda: f.append_items([b"x"], [1]))
case("compact_after_delete", lambda: f.compact())

# --- PyZemSearcher --------------------------------------------------------
S = _core.PyZemSearcher
fresh()
for label, kwargs in [("none_path", dict(path=None)), ("missing", dict(path=path + ".x")),
                      ("lazy_int", dict(path=path, lazy=1)),
                      ("cache_negative", dict(path=path, lazy=True, cache_size=-1)),
                      ("cache_2**64", dict(path=path, lazy=True, cache_size=2 ** 64)),
                      ("cache_max", dict(path=path, lazy=True, cache_size=2 ** 64 - 1))]:
    case("searcher.open/" + label, lambda kwargs=kwargs: S.open(**kwargs))

q = emb[:3].copy()
nan_q = q.copy()
nan_q[0, 0] = np.nan
bad_queries = [("none", None), ("list", q.tolist()), ("float64", q.astype(np.float64)),
               ("1d", q[0]), ("3d", q[None]), ("fortran", np.asfortranarray(q)),
               ("strided", emb[::2]), ("wrong_cols", np.ones((2, dim + 1), np.float32)),
               ("no_rows", np.zeros((0, dim), np.float32)),
               ("no_rows_no_cols", np.zeros((0, 0), np.float32)), ("nan", nan_q),
               ("inf", np.full((1, dim), np.inf, np.float32)),
               ("huge", np.full((1, dim), 3e38, np.float32))]
bad_kwargs = [("k0", dict(k=0)), ("k_negative", dict(k=-1)), ("k_2**64", dict(k=2 ** 64)),
              ("k_2**62", dict(k=2 ** 62)), ("k_huge", dict(k=2 ** 64 - 1)),
              ("nprobe_negative", dict(nprobe=-1)), ("nprobe_max", dict(nprobe=2 ** 64 - 1)),
              ("adaptive_int", dict(adaptive=1)), ("margin_str", dict(margin_lo="x")),
              ("margin_nan", dict(adaptive=True, margin_lo=float("nan"), margin_hi=float("nan"))),
              ("margin_inf", dict(adaptive=True, margin_lo=-float("inf"), margin_hi=float("inf"))),
              ("margins_reversed", dict(adaptive=True, margin_lo=1.0, margin_hi=0.0)),
              ("probes_max", dict(adaptive=True, min_probes=2 ** 64 - 1, max_probes=2 ** 64 - 1)),
              ("probes_zero", dict(adaptive=True, min_probes=0, max_probes=0)),
              ("routing_int", dict(return_routing=1)), ("unknown_kw", dict(kk=1))]
for mode in ["eager", "lazy"]:
    s = S.open(path, lazy=mode == "lazy", cache_size=1)
    for label, qq in bad_queries:
        case(f"search_batch/{mode}/queries_{label}",
             lambda qq=qq: s.search_batch(qq, k=3, return_routing=True))
    for label, kw in bad_kwargs:
        case(f"search_batch/{mode}/{label}", lambda kw=kw: s.search_batch(q, **kw))
    for name in ["n", "dim", "lazy", "cache_len"]:
        case(f"searcher_getter/{mode}/{name}", lambda name=name: getattr(s, name))
case("searcher.construct", lambda: S())
os.remove(path)
case("search_after_delete", lambda: s.search_batch(q, k=3))

# --- py_dense_search_batch ------------------------------------------------
i64 = lambda *v: np.array(v, np.int64)
corpus = emb[:6].copy()
base = dict(
    is_leaf=np.array([0, 1, 1], np.uint8), num_bits=np.array([1, 0, 0], np.int32),
    hp_off=i64(0, dim, dim, dim), hp_data=np.ones(dim, np.float32),
    child_off=i64(0, 2, 2, 2), child_ids=i64(1, 2), child_bids=i64(0, 1),
    leaf_off=i64(0, 0, 3, 6), leaf_items=i64(0, 1, 2, 3, 4, 5),
    embeddings=corpus, queries=q, k=3, nprobe=2)
order = list(base)


def dense(**changes):
    args = dict(base, **changes)
    return _core.py_dense_search_batch(*[args[n] for n in order])


case("dense/valid", dense)
for name in order[:11]:
    for label, value in [("none", None), ("list", [0]), ("wrong_dtype", np.zeros(3, np.float64)),
                         ("2d", np.zeros((3, 1), base[name].dtype)),
                         ("empty", np.zeros((0,) * base[name].ndim, base[name].dtype)),
                         ("strided", np.repeat(base[name], 2, axis=0)[::2])]:
        case(f"dense/{name}_{label}", lambda name=name, value=value: dense(**{name: value}))
for label, changes in [
        ("k0", dict(k=0)), ("k_huge", dict(k=2 ** 62)), ("nprobe_max", dict(nprobe=2 ** 64 - 1)),
        ("hp_off_decreasing", dict(hp_off=i64(dim, 0, dim, dim))),
        ("hp_off_beyond", dict(hp_off=i64(0, 10 ** 12, 10 ** 12, 10 ** 12))),
        ("hp_off_negative", dict(hp_off=i64(-4, 0, 0, 0))),
        ("hp_too_short", dict(num_bits=np.array([2, 0, 0], np.int32))),
        ("num_bits_negative", dict(num_bits=np.array([-1, 0, 0], np.int32))),
        ("num_bits_huge", dict(num_bits=np.array([2 ** 31 - 1, 0, 0], np.int32))),
        ("num_bits_huge_dim0", dict(num_bits=np.array([2 ** 31 - 1, 0, 0], np.int32),
                                    hp_off=i64(0, 0, 0, 0), embeddings=np.zeros((6, 0), np.float32),
                                    queries=np.zeros((3, 0), np.float32))),
        ("child_out_of_range", dict(child_ids=i64(1, 3))),
        ("child_negative", dict(child_ids=i64(-1, 2))),
        ("child_self_cycle", dict(child_ids=i64(0, 0), is_leaf=np.array([0, 0, 0], np.uint8))),
        ("child_bids_short", dict(child_bids=i64(0))),
        ("child_off_short", dict(child_off=i64(0, 2, 2))),
        ("child_off_beyond", dict(child_off=i64(0, 2 ** 62, 2 ** 62, 2 ** 62))),
        ("leaf_item_out_of_range", dict(leaf_items=i64(0, 1, 2, 3, 4, 6))),
        ("leaf_item_negative", dict(leaf_items=i64(0, 1, 2, 3, 4, -1))),
        ("leaf_off_decreasing", dict(leaf_off=i64(0, 3, 0, 6))),
        ("queries_cols", dict(queries=np.ones((2, dim + 1), np.float32))),
        ("no_queries", dict(queries=np.zeros((0, dim), np.float32))),
        ("no_corpus_rows", dict(embeddings=np.zeros((0, dim), np.float32))),
        ("nan_corpus", dict(embeddings=np.full((6, dim), np.nan, np.float32))),
        ("is_leaf_2", dict(is_leaf=np.array([2, 1, 1], np.uint8)))]:
    case("dense/" + label, lambda changes=changes: dense(**changes))

print("RESULTS", json.dumps(results), flush=True)
"""

ALLOWED = {"returned", "TypeError", "ValueError", "OverflowError", "OSError", "IndexError",
           "RuntimeError", "MemoryError", "FileNotFoundError", "IsADirectoryError",
           "UnicodeEncodeError", "CorpusNotFoundError",
           # raised by the callers' own __len__ / __getitem__ and passed through
           "ZeroDivisionError", "KeyError"}


def test_hostile_arguments_raise_python_exceptions(tmp_path):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), str(HERE),
                           str(tmp_path)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    cases = [line[5:] for line in proc.stdout.splitlines() if line.startswith("CASE ")]
    assert proc.returncode == 0, (
        f"child died in case {cases[-1] if cases else '?'}: {proc.stderr[-2000:]}")
    line = next(line for line in proc.stdout.splitlines() if line.startswith("RESULTS "))
    results = json.loads(line[len("RESULTS "):])
    unexpected = [(name, outcome) for name, outcome in results if outcome not in ALLOWED]
    assert not unexpected, unexpected
    outcomes = dict(results)
    # A few outcomes the table pins down beyond "no crash".
    assert outcomes["append_items/huge_len_batches"] == "MemoryError"
    assert outcomes["append_items/huge_len_rows"] == "MemoryError"
    assert outcomes["append_field_layer/huge_len"] == "MemoryError"
    assert outcomes["append_items/reentrant_read"] == "RuntimeError"
    assert outcomes["append_items/reentrant_repr"] == "RuntimeError"
    assert outcomes["append_field_layer/reentrant"] == "RuntimeError"
    assert outcomes["dense/valid"] == "returned"
    assert outcomes["dense/num_bits_huge_dim0"] == "returned"
    assert outcomes["search_batch/eager/k0"] == "ValueError"
    assert outcomes["search_batch/lazy/queries_fortran"] == "TypeError"
