"""The LSH tree kept in a .zem footer: decoding, parent links, writing back.

What Python cannot see (parent links, item-list presence, routing pairs) is
printed by tests/native/tree_probe.cpp (built with the module); what the module writes back is decoded by zem_writer.
"""

import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import zem_writer as zw
from support.native import native_exe
from zem import _core

ROOT = Path(__file__).resolve().parent.parent
DIM = 3


@pytest.fixture(scope="session")
def tree_probe():
    exe = native_exe("tree_probe")

    def run(*args):
        text = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True,
                              text=True, timeout=30).stdout
        return parse_probe(text)

    return run


def parse_probe(text):
    lines = text.strip().split("\n")
    if lines[0].startswith("error "):
        return {"error": lines[0][6:]}
    head = lines[0].split()
    out = {head[i]: int(head[i + 1]) for i in range(0, len(head), 2)}
    nodes = []
    for line in lines[1:]:
        m = re.match(r"node (\d+) parent (\S+) children \[(.*)\] pairs \[(.*)\] items (\S+) "
                     r"batch (\S+) centroid (\d+) hyper (\S+) eig (\S+) num_items (\d+) "
                     r"num_bits (\d+)", line)
        assert m, line
        opt = lambda s: None if s == "-" else int(s)  # noqa: E731
        nodes.append(dict(
            parent=opt(m[2]),
            children=[int(c) for c in m[3].split(",") if c],
            pairs=[tuple(int(x) for x in p.split(":")) for p in m[4].split(",") if p],
            items=opt(m[5]), batch=opt(m[6]), centroid=int(m[7]), hyper=opt(m[8]),
            eig=opt(m[9]), num_items=int(m[10]), num_bits=int(m[11])))
    out["nodes"] = nodes
    return out


def leaf(batch=None, **kw):
    return zw.Node(centroid=np.zeros(DIM, np.float32), batch_index=batch, **kw)


def inner(children, bucket_ids, num_bits=1, **kw):
    return zw.Node(children=children, bucket_ids=bucket_ids, num_bits=num_bits,
                   hyperplanes=np.ones((num_bits, DIM), np.float32),
                   centroid=np.zeros(DIM, np.float32), **kw)


def write_tree(path, nodes, root=0, build_params=zw.BuildParams()):
    zw.write_raw(path, b"", zw.build_footer(embedding_dim=DIM, total_items=0,
                                            tree=zw.Tree(nodes, root), build_params=build_params))
    return path


# ---------------------------------------------------------------------------
# Decoding


def test_new_tree_is_one_empty_leaf(tree_probe):
    t = tree_probe("new", 5)
    assert (t["root"], t["nodes"], t["leaves"]) == (0, t["nodes"], 1)
    assert (t["dim"], t["bits"], t["min"], t["max"], t["seed"]) == (5, 3, 5, 20, 7)
    assert t["nodes"] == [dict(parent=None, children=[], pairs=[], items=0, batch=None,
                               centroid=5, hyper=None, eig=None, num_items=0, num_bits=0)]


def test_tree_takes_build_params_and_dimension(tree_probe, tmp_path):
    p = write_tree(tmp_path / "t.zem", [leaf(0)],
                   build_params=zw.BuildParams(9, 6, 11, 1234, "float16", "none"))
    t = tree_probe("open", p)
    assert (t["dim"], t["bits"], t["min"], t["max"], t["seed"]) == (DIM, 6, 11, 44, 1234)


def test_parent_of_a_node_listed_twice_is_the_higher_lister(tree_probe, tmp_path):
    # Node 6 is a child of nodes 2 and 5; node 1 lists an out-of-range child.
    nodes = [inner([1, 2], [0, 1]), inner([3, 99], [0, 1]), inner([4, 6], [0, 1]),
             leaf(0), leaf(1), inner([6, 7], [0, 1]), leaf(2), leaf(3)]
    t = tree_probe("open", write_tree(tmp_path / "p.zem", nodes))
    parents = [n["parent"] for n in t["nodes"]]
    assert parents == [None, 0, 0, 1, 2, None, 5, 5]


@pytest.mark.parametrize("children,bucket_ids,pairs", [
    ([1, 2, 3], [10, 11], [(10, 1), (11, 2)]),
    ([1, 2], [10, 11, 12], [(10, 1), (11, 2)]),
    ([1, 2, 3], None, []),
    ([1, 2, 3], [5, 6, 7], [(5, 1), (6, 2), (7, 3)]),
], ids=["3-children-2-ids", "2-children-3-ids", "no-ids", "matched"])
def test_routing_pairs_take_the_shorter_list(tree_probe, tmp_path, children, bucket_ids, pairs):
    nodes = [inner(children, bucket_ids, num_bits=2), leaf(0), leaf(1), leaf(2)]
    p = write_tree(tmp_path / "r.zem", nodes)
    t = tree_probe("open", p)
    assert t["nodes"][0]["children"] == children
    assert t["nodes"][0]["pairs"] == pairs
    # Written back: every child, but only the paired bucket ids.
    _core.PyZemFile.open(str(p)).update_tree()
    back = zw.read_footer(p)["nodes"][0]
    assert list(back.children) == children
    if pairs:
        assert list(back.bucket_ids) == [b for b, _ in pairs]
    else:
        assert back.bucket_ids is None


@pytest.mark.parametrize("stored,expected", [(None, None), (-1, None), (-5, None), (0, 0),
                                             (3, 3), (2 ** 31 - 1, 2 ** 31 - 1)],
                         ids=["absent", "minus-1", "minus-5", "zero", "three", "max"])
def test_leaf_batch_index(tree_probe, tmp_path, stored, expected):
    p = write_tree(tmp_path / "b.zem", [leaf(stored)])
    assert tree_probe("open", p)["nodes"][0]["batch"] == expected
    _core.PyZemFile.open(str(p)).update_tree()
    # A leaf without a batch is written without the field.
    assert zw.read_footer(p)["nodes"][0].batch_index == expected


def test_absent_vectors(tree_probe, tmp_path):
    # No centroid: dim zeros. No hyperplanes / eigenvalues: none. A node
    # without children is a leaf with an (empty) item list.
    nodes = [zw.Node(children=[1], bucket_ids=[0], num_bits=1), zw.Node(), zw.Node(children=[])]
    p = write_tree(tmp_path / "a.zem", nodes)
    t = tree_probe("open", p)
    assert [(n["items"], n["centroid"], n["hyper"], n["eig"]) for n in t["nodes"]] == [
        (None, DIM, None, None), (0, DIM, None, None), (0, DIM, None, None)]
    assert t["leaves"] == 2
    _core.PyZemFile.open(str(p)).update_tree()
    back = zw.read_footer(p)
    assert back["num_leaves"] == 2
    for n in back["nodes"]:
        np.testing.assert_array_equal(n.centroid, np.zeros(DIM, np.float32))
        assert n.hyperplanes is None and n.eigenvalues is None
    assert back["nodes"][2].children is None  # empty children are left out


def test_empty_node_list_keeps_the_stored_root(tree_probe, tmp_path):
    p = write_tree(tmp_path / "e.zem", [], root=7)
    t = tree_probe("open", p)
    assert (t["root"], t["nodes"], t["leaves"]) == (7, [], 0)
    f = _core.PyZemFile.open(str(p))
    f.update_tree()
    back = zw.read_footer(p)
    assert (back["root"], back["nodes"], back["num_leaves"]) == (7, [], None)


def test_multi_level_tree_decodes_as_written(tree_probe, tmp_path):
    rng = np.random.default_rng(0)
    emb = rng.standard_normal((200, DIM)).astype(np.float32)
    tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=3, min_leaf_size=4)
    p = tmp_path / "m.zem"
    zw.write_zem(p, [(idx, emb[idx]) for idx in leaves], tree=tree)
    t = tree_probe("open", p)
    assert len(t["nodes"]) == len(tree.nodes) and t["leaves"] == len(leaves)
    for i, (got, want) in enumerate(zip(t["nodes"], tree.nodes)):
        assert got["children"] == list(want.children or []), i
        assert got["pairs"] == list(zip(want.bucket_ids or [], want.children or [])), i
        assert got["batch"] == want.batch_index, i
        assert got["hyper"] == (None if want.hyperplanes is None else want.hyperplanes.size), i
        assert (got["num_items"], got["num_bits"]) == (want.num_items, want.num_bits), i
        for c in want.children or []:
            assert t["nodes"][c]["parent"] == i
    assert t["nodes"][0]["parent"] is None
    # Every item sits in exactly one leaf batch.
    assert sorted(np.concatenate(leaves).tolist()) == list(range(200))
