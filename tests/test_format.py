"""Container layout, footer reading and footer writing of .zem files.

Files are made by tests/zem_writer.py; footers the module writes are decoded
again by zem_writer.parse_footer (a reader written from the schema alone).
"""

import os
import struct

import numpy as np
import pytest

import zem_writer as zw
from zem import _core

ZemFile = _core.PyZemFile
DIM = 4


def small_file(path, **kw):
    rng = np.random.default_rng(1)
    emb = rng.standard_normal((6, DIM)).astype(np.float32)
    return zw.write_zem(path, [emb], **kw)


def raw_file(path, footer, data=b"", **kw):
    zw.write_raw(path, data, footer, **kw)
    return str(path)


def footer_with(**kw):
    args = dict(embedding_dim=DIM, total_items=0, tree=zw.one_leaf_tree(DIM))
    args.update(kw)
    return zw.build_footer(**args)


def open_error(path):
    with pytest.raises(OSError) as info:
        ZemFile.open(str(path))
    return str(info.value)


# ---------------------------------------------------------------------------
# Header and trailer


@pytest.mark.parametrize("size", [0, 1, 8, 23], ids=lambda n: f"{n}B")
def test_file_below_24_bytes_is_too_small(tmp_path, size):
    p = tmp_path / "short.zem"
    p.write_bytes((b"ZEM2" + bytes(20))[:size])
    assert open_error(p) == "File too small for ZEM2"


def test_24_byte_file_gets_to_the_trailer(tmp_path):
    # Header plus a trailer naming an empty footer right after the header:
    # what fails is the footer itself, not the size check.
    p = tmp_path / "t.zem"
    p.write_bytes(b"ZEM2" + bytes(4) + struct.pack("<QQ", 8, 0))
    assert open_error(p).startswith("FlatBuffers parse error: ")


@pytest.mark.parametrize("magic", [b"PK\x03\x04", b"ZEM1", b"zem2", bytes(4)],
                         ids=["zip", "ZEM1", "lowercase", "zeros"])
def test_wrong_magic_lists_the_four_bytes(tmp_path, magic):
    p = tmp_path / "m.zem"
    raw_file(p, footer_with(), magic=magic)
    expected = "Invalid magic: expected ZEM2, got [" + ", ".join(str(b) for b in magic) + "]"
    assert open_error(p) == expected


def test_zip_header_message_exactly(tmp_path):
    p = tmp_path / "m.zem"
    raw_file(p, footer_with(), magic=bytes([80, 75, 3, 4]))
    assert open_error(p) == "Invalid magic: expected ZEM2, got [80, 75, 3, 4]"


@pytest.mark.parametrize("offset,length", [
    (8, 10 ** 6),                      # footer longer than the file
    (10 ** 6, 10),                     # footer starting after the end
    (8, 2 ** 62),                      # would be a huge allocation
    (2 ** 64 - 8, 16),                 # offset + length wraps around
    (2 ** 63, 2 ** 63),
], ids=["long", "late", "huge", "wraps", "both-huge"])
def test_trailer_pointing_past_the_end(tmp_path, offset, length):
    p = tmp_path / "t.zem"
    raw_file(p, footer_with(), footer_offset=offset, footer_length=length)
    assert open_error(p) == "failed to fill whole buffer"


def test_footer_ending_exactly_at_the_file_end_is_read(tmp_path):
    # F + L may reach the end of the file (covering the trailer itself): the
    # read succeeds, and bytes after the FlatBuffers data do not matter.
    p = tmp_path / "t.zem"
    footer = footer_with(total_items=3)
    raw_file(p, footer, footer_length=len(footer) + 16)
    assert ZemFile.open(str(p)).total_items == 3


@pytest.mark.parametrize("offset", [0, 4, 7])
def test_footer_inside_the_header_is_refused(tmp_path, offset):
    # Appending would place payloads at offset - 8 of the data region.
    p = tmp_path / "t.zem"
    raw_file(p, footer_with(), footer_offset=offset)
    assert open_error(p) == f"Footer offset {offset} lies inside the file header"


def test_footer_found_through_the_trailer_only(tmp_path):
    # Slack between the last payload and the footer is allowed: readers
    # take F from the trailer and assume nothing else.
    p = tmp_path / "t.zem"
    payload = zw.item_batch([0, 1], np.ones((2, DIM)))
    footer = footer_with(batches=[zw.Descriptor(0, len(payload), 2)], total_items=2)
    raw_file(p, footer, data=payload + b"\xee" * 37)
    f = ZemFile.open(str(p))
    assert f.total_items == 2
    assert f.read_base_batch(0) == payload


def test_os_errors_carry_the_system_text(tmp_path):
    assert "No such file or directory" in open_error(tmp_path / "missing.zem")
    assert "Is a directory" in open_error(tmp_path)


def test_path_must_be_a_str(tmp_path):
    p = tmp_path / "a.zem"
    small_file(p)
    with pytest.raises(TypeError, match="argument 'path': "):
        ZemFile.open(p)
    with pytest.raises(TypeError, match="argument 'path': "):
        ZemFile.open(bytes(str(p), "utf-8"))


def test_path_with_nul_byte_is_refused(tmp_path):
    # Passed to the OS it would name a different file.
    p = tmp_path / "a.zem"
    small_file(p)
    with pytest.raises(ValueError, match="null byte"):
        ZemFile.open(str(p) + "\0ignored")


# ---------------------------------------------------------------------------
# Verification


def valid_footer():
    return footer_with(metadata={"k": "v"},
                       field_layers=[zw.FieldLayer("layer", [("f", "int32")], [])])


@pytest.mark.parametrize("make", [
    lambda: b"",
    lambda: bytes(3),
    lambda: bytes(64),
    lambda: b"\xff" * 64,
    lambda: np.random.default_rng(5).integers(0, 256, 300, dtype=np.uint8).tobytes(),
    lambda: valid_footer()[:-12],
    lambda: valid_footer()[: len(valid_footer()) // 2],
    lambda: struct.pack("<I", 1) + valid_footer()[4:],          # misaligned root
    lambda: struct.pack("<I", 10 ** 6) + valid_footer()[4:],    # root beyond the buffer
], ids=["empty", "3B", "zeros", "ones", "random", "cut-tail", "cut-half", "misaligned-root",
        "root-out"])
def test_broken_footer_is_a_parse_error(tmp_path, make):
    p = tmp_path / "f.zem"
    raw_file(p, make())
    assert open_error(p).startswith("FlatBuffers parse error: ")


BAD_UTF8 = b"ok\xff"


@pytest.mark.parametrize("where", [
    dict(metadata=[(BAD_UTF8, "v")]),
    dict(metadata=[("k", BAD_UTF8)]),
    dict(metadata=[("k", b"\xed\xa0\x80")]),          # encoded surrogate
    dict(metadata=[("k", b"\xc0\xaf")]),              # overlong "/"
    dict(metadata=[("k", b"\xf4\x90\x80\x80")]),      # above U+10FFFF
    dict(metadata=[("k", b"\xe2\x82")]),              # cut sequence
    dict(version=BAD_UTF8),
    dict(build_params=zw.BuildParams(quantization=BAD_UTF8)),
    dict(build_params=zw.BuildParams(compression=BAD_UTF8)),
    dict(field_layers=[zw.FieldLayer(BAD_UTF8, [], [])]),
    dict(field_layers=[zw.FieldLayer("l", [(BAD_UTF8, "int32")], [])]),
    dict(field_layers=[zw.FieldLayer("l", [("f", BAD_UTF8)], [])]),
], ids=["meta-key", "meta-value", "surrogate", "overlong", "too-high", "cut", "version",
        "quantization", "compression", "layer-name", "field-name", "arrow-type"])
def test_invalid_utf8_anywhere_is_a_parse_error(tmp_path, where):
    p = tmp_path / "u.zem"
    raw_file(p, footer_with(**where))
    assert open_error(p).startswith("FlatBuffers parse error: ")


def test_valid_multibyte_utf8_round_trips(tmp_path):
    p = tmp_path / "u.zem"
    meta = {"clé": "värde ✓", "emoji": "\U0001F600", "nul": "a\0b"}
    raw_file(p, footer_with(metadata=meta,
                            field_layers=[zw.FieldLayer("séries", [("ü", "int32")], [])]))
    f = ZemFile.open(str(p))
    assert f.metadata == meta
    assert f.field_layer_names == ["séries"]


def test_footer_without_nodes(tmp_path):
    p = tmp_path / "n.zem"
    raw_file(p, footer_with(tree=zw.Tree(None, 0)))
    assert open_error(p) == "Index must have nodes"


def test_nodes_without_centroids_cannot_claim_unbounded_memory(tmp_path):
    # Regression: a node without a centroid reads as embedding_dim zeros, so
    # 40000 tiny nodes at dim 65535 (a footer under 0.5 MB) asked for 10 GB.
    # Such a tree could never be written back either, so it is refused.
    nodes = [zw.Node(batch_index=0)] * 40000
    path = raw_file(tmp_path / "c.zem", footer_with(embedding_dim=65535, tree=zw.Tree(nodes)))
    assert open_error(path) == ("40000 nodes without a centroid would take 10485600000 bytes of "
                                "zero centroids (dim 65535), more than a footer can hold")
    with pytest.raises(ValueError, match="^ZemFile::open: 40000 nodes without a centroid"):
        _core.PyZemSearcher.open(path, lazy=True)
    # Below that bound the default centroids are read (and written back) as usual.
    few = raw_file(tmp_path / "few.zem", footer_with(embedding_dim=65535,
                                                     tree=zw.Tree([zw.Node(batch_index=0)] * 3)))
    ZemFile.open(few).update_tree()
    centroids = [n.centroid for n in zw.read_footer(few)["nodes"]]
    assert [len(c) for c in centroids] == [65535] * 3 and not any(np.any(c) for c in centroids)


def test_footer_without_any_field_but_nodes(tmp_path):
    # Every absent vector reads as empty, every absent scalar as 0.
    p = tmp_path / "n.zem"
    raw_file(p, zw.build_footer(embedding_dim=None, total_items=None, tree=zw.Tree([], None),
                                batches=None, overflow_batches=None, field_layers=None,
                                build_params=None, metadata=None, version=None))
    f = ZemFile.open(str(p))
    assert (f.total_items, f.embedding_dim, f.num_base_batches, f.num_overflow_batches,
            f.num_field_layers, f.metadata, f.fragmentation) == (0, 0, 0, 0, 0, {}, 0.0)


# ---------------------------------------------------------------------------
# Decoded records, observed through the footer the module writes back


def rewritten(path):
    """Opens, rewrites the footer from the decoded state, returns the new footer."""
    f = ZemFile.open(str(path))
    f.update_tree()
    return zw.read_footer(path)


def test_absent_build_params_take_the_documented_defaults(tmp_path):
    p = tmp_path / "b.zem"
    raw_file(p, footer_with(build_params=None))
    assert rewritten(p)["build_params"] == zw.BuildParams(10, 3, 4, 42, "float16", "none")


def test_empty_build_params_read_as_zeros_and_default_strings(tmp_path):
    p = tmp_path / "b.zem"
    raw_file(p, footer_with(build_params=zw.BuildParams.empty()))
    bp = rewritten(p)["build_params"]
    # Zeros are the schema default and are therefore not stored (None).
    assert [bp.max_depth or 0, bp.num_bits or 0, bp.min_leaf_size or 0, bp.seed or 0] == [0] * 4
    assert (bp.quantization, bp.compression) == ("float16", "none")


def test_build_params_are_kept_verbatim(tmp_path):
    p = tmp_path / "b.zem"
    params = zw.BuildParams(7, 5, 123456, 2 ** 64 - 1, "int8-custom", "zstd:19")
    raw_file(p, footer_with(build_params=params))
    assert rewritten(p)["build_params"] == params


def test_metadata_later_duplicate_wins_and_incomplete_pairs_are_skipped(tmp_path):
    p = tmp_path / "m.zem"
    raw_file(p, footer_with(metadata=[("a", "1"), ("b", "2"), ("a", "3"), (None, "x"),
                                      ("c", None), ("", "")]))
    assert ZemFile.open(str(p)).metadata == {"a": "3", "b": "2", "": ""}


def rich_file(path):
    """Several levels, overflow batches, field layers, metadata, odd scalars."""
    rng = np.random.default_rng(3)
    emb = rng.standard_normal((120, DIM)).astype(np.float32)
    tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=3, min_leaf_size=3, seed=2)
    for i, n in enumerate(tree.nodes):
        n.depth = 3  # stored by the writer; must come back as not stored
        if n.children:
            n.eigenvalues = np.arange(n.num_bits, dtype=np.float32) + i
    extra = rng.standard_normal((5, DIM)).astype(np.float32)
    layout = zw.write_zem(
        path, [(idx, emb[idx]) for idx in leaves], tree=tree,
        overflow=[(np.arange(120, 125), extra)],
        field_layers=[("community_id", [("cid", "int32")],
                       [zw.field_batch("cid", [1, 2, 3]), zw.field_batch("cid", [4])]),
                      ("empty", [("x", "float32"), ("y", "utf8")], [])],
        metadata={"model": "m", "n": "125"},
        build_params=zw.BuildParams(3, 2, 3, 2, "float32", "lz4"),
        version="1.9")
    return tree, layout


def test_footer_round_trip_keeps_every_record(tmp_path):
    p = tmp_path / "r.zem"
    tree, layout = rich_file(p)
    before = zw.read_footer(p)
    after = rewritten(p)
    assert after["footer_offset"] == before["footer_offset"]
    for key in ["embedding_dim", "total_items", "batches", "overflow_batches", "field_layers",
                "build_params"]:
        assert after[key] == before[key], key
    assert dict(after["metadata"]) == dict(before["metadata"])
    assert after["version"] == "2.0"
    assert after["num_leaves"] == sum(1 for n in tree.nodes if not n.children)
    assert (after["root"] or 0) == 0
    assert len(after["nodes"]) == len(tree.nodes)
    for i, (a, b) in enumerate(zip(after["nodes"], before["nodes"])):
        assert a.depth is None, i
        for name in ["children", "hyperplanes", "bucket_ids", "centroid", "eigenvalues"]:
            x, y = getattr(a, name), getattr(b, name)
            assert (x is None) == (y is None), (i, name)
            if x is not None:
                np.testing.assert_array_equal(x, y, err_msg=f"{i} {name}")
        assert (a.num_items, a.num_bits, a.batch_index) == (b.num_items, b.num_bits,
                                                            b.batch_index), i


def test_rewritten_footer_has_every_vector_even_when_empty(tmp_path):
    p = tmp_path / "e.zem"
    raw_file(p, zw.build_footer(embedding_dim=DIM, total_items=0, tree=zw.one_leaf_tree(DIM),
                                batches=None, overflow_batches=None, field_layers=None,
                                metadata=None))
    after = rewritten(p)
    for key in ["nodes", "batches", "overflow_batches", "field_layers", "metadata"]:
        assert after[key] is not None, key
    assert after["build_params"] is not None


def test_shorter_footer_leaves_no_stale_bytes(tmp_path):
    p = tmp_path / "s.zem"
    small_file(p, version="v" * 5000)  # readers ignore it; rewrites store "2.0"
    old_f, old_l = zw.read_trailer(p)
    data_before = p.read_bytes()[:old_f]
    ZemFile.open(str(p)).update_tree()
    new_f, new_l = zw.read_trailer(p)
    assert new_f == old_f and new_l < old_l - 4000
    assert os.path.getsize(p) == new_f + new_l + 16
    assert p.read_bytes()[:old_f] == data_before
    assert ZemFile.open(str(p)).total_items == 6


def test_header_is_kept_by_in_place_writes(tmp_path):
    # Reserved header bytes are never checked and never rewritten in place.
    p = tmp_path / "h.zem"
    small_file(p)
    b = bytearray(p.read_bytes())
    b[4:8] = b"\x01\x02\x03\x04"
    p.write_bytes(bytes(b))
    f = ZemFile.open(str(p))
    f.update_metadata({"x": "y"})
    assert p.read_bytes()[:8] == b"ZEM2\x01\x02\x03\x04"


def test_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    # Opening a FIFO for reading would block until a writer appears; run in
    # a child so that a regression shows as a timeout, not a hung suite.
    import subprocess
    import sys
    fifo = tmp_path / "pipe.zem"
    os.mkfifo(fifo)
    code = ("from zem import _core\n"
            "try:\n"
            f"    _core.PyZemFile.open({str(fifo)!r})\n"
            "except OSError as e:\n"
            "    print(e)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=30)
    assert proc.stdout.strip() == f"not a regular file: {fifo}", proc.stderr
