"""PyZemFile: reads, in-place appends, metadata, footer rewrites, compaction."""

import os

import numpy as np
import pytest

import zem_writer as zw
from zem import _core

ZemFile = _core.PyZemFile
DIM = 8


@pytest.fixture
def corpus(tmp_path):
    """100 base items in 3 batches, one field layer, two metadata pairs."""
    rng = np.random.default_rng(7)
    emb = rng.standard_normal((100, DIM)).astype(np.float32)
    parts = [np.arange(0, 40), np.arange(40, 70), np.arange(70, 100)]
    path = tmp_path / "corpus.zem"
    layout = zw.write_zem(
        path, [(i, emb[i]) for i in parts],
        field_layers=[("community_id", [("cid", "int32")], [zw.field_batch("cid", [1, 2])])],
        metadata={"model": "mini", "created": "today"})
    return path, layout, emb


def new_rows(start, n, seed=0):
    rng = np.random.default_rng(seed)
    return zw.item_batch(np.arange(start, start + n), rng.standard_normal((n, DIM)))


def assert_file_layout_consistent(path):
    """The trailer names a footer that ends 16 bytes before the end of file."""
    f_off, f_len = zw.read_trailer(path)
    assert os.path.getsize(path) == f_off + f_len + 16
    return f_off, f_len


# ---------------------------------------------------------------------------
# Open, properties, repr


def test_properties_of_a_fresh_file(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    assert f.path == str(path)
    assert (f.total_items, f.embedding_dim) == (100, DIM)
    assert (f.num_base_batches, f.num_overflow_batches, f.num_field_layers) == (3, 0, 1)
    assert f.field_layer_names == ["community_id"]
    assert f.metadata == {"model": "mini", "created": "today"}
    assert f.fragmentation == 0.0
    assert repr(f) == (f"ZemFile(path='{path}', items=100, dim={DIM}, base_batches=3, "
                       "overflow=0, layers=1)")


def test_repr_inserts_the_path_as_given(tmp_path, corpus):
    path, _, _ = corpus
    os.chdir(path.parent)
    f = ZemFile.open("./corpus.zem")
    assert f.path == "./corpus.zem"
    assert repr(f).startswith("ZemFile(path='./corpus.zem', items=100")


def test_metadata_is_a_fresh_copy(corpus):
    f = ZemFile.open(str(corpus[0]))
    m = f.metadata
    m["model"] = "changed"
    assert f.metadata["model"] == "mini"
    assert f.metadata is not f.metadata


def test_class_is_not_constructible():
    with pytest.raises(TypeError):
        ZemFile()
    assert ZemFile.__doc__ == "Python wrapper for ZemFile (ZEM2 format)."


SIGNATURES = {
    "open": "(path)",
    "append_items": "($self, batch_data, num_rows)",
    "append_field_layer": "($self, name, field_name, arrow_type, batch_data)",
    "update_metadata": "($self, updates)",
    "update_tree": "($self)",
    "compact": "($self)",
    "read_base_batch": "($self, batch_idx)",
    "read_overflow_batch": "($self, batch_idx)",
    "read_field_layer_batch": "($self, layer_idx, batch_idx)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert getattr(ZemFile, name).__text_signature__ == SIGNATURES[name]


METHOD_DOCS = {
    "open": "Open an existing ZEM2 file.",
    "append_items": "Append overflow item batches.\n\nArgs:\n"
                    "    batch_data: List of raw Arrow IPC bytes\n"
                    "    num_rows: List of row counts for each batch",
    "append_field_layer": "Append a field layer with raw Arrow IPC batch bytes.\n\nArgs:\n"
                          "    name: Layer name (e.g., \"community_id\")\n"
                          "    field_name: Field name within the layer\n"
                          "    arrow_type: Arrow type string (e.g., \"int32\", \"float32\")\n"
                          "    batch_data: List of bytes objects, one per batch",
    "update_metadata": "Update metadata key-value pairs.",
    "update_tree": "Rewrite the footer after tree mutations.",
    "compact": "Compact the file: merge overflow batches into base batches.\n"
               "Full rewrite \u2014 use when fragmentation is high.",
    "read_base_batch": "Read a base batch's raw Arrow IPC bytes.",
    "read_overflow_batch": "Read an overflow batch's raw Arrow IPC bytes.",
    "read_field_layer_batch": "Read a field layer batch's raw Arrow IPC bytes.",
}

PROPERTY_DOCS = {
    "path": "File path.",
    "total_items": "Total items in the file.",
    "embedding_dim": "Embedding dimension.",
    "num_base_batches": "Number of base batches.",
    "num_overflow_batches": "Number of overflow batches.",
    "num_field_layers": "Number of field layers.",
    "field_layer_names": "Field layer names.",
    "metadata": "Metadata as a Python dict.",
    "fragmentation": "Fragmentation ratio (overflow_items / total_items).",
}


@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
def test_method_docstrings(name):
    assert getattr(ZemFile, name).__doc__ == METHOD_DOCS[name]


@pytest.mark.parametrize("name", sorted(PROPERTY_DOCS))
def test_property_docstrings_and_read_only(corpus, name):
    assert getattr(ZemFile, name).__doc__ == PROPERTY_DOCS[name]
    f = ZemFile.open(str(corpus[0]))
    with pytest.raises(AttributeError):
        setattr(f, name, getattr(f, name))


# ---------------------------------------------------------------------------
# Reads


def test_reads_return_the_stored_payloads(corpus):
    path, layout, emb = corpus
    raw = path.read_bytes()
    f = ZemFile.open(str(path))
    for i, d in enumerate(layout.batches):
        data = f.read_base_batch(i)
        assert data == raw[8 + d.offset: 8 + d.offset + d.length]
        idx, rows = zw.decode_item_batch(data)
        np.testing.assert_allclose(rows, emb[idx], atol=2e-3)  # float16 storage
    assert zw.decode_item_batch(f.read_base_batch(batch_idx=1))[0].tolist() == list(range(40, 70))
    layer = f.read_field_layer_batch(0, 0)
    assert layer == zw.field_batch("cid", [1, 2])


@pytest.mark.parametrize("call,message", [
    (lambda f: f.read_base_batch(3), "base batch index 3 out of range (3 exist)"),
    (lambda f: f.read_base_batch(2 ** 63), "out of range"),
    (lambda f: f.read_overflow_batch(0), "overflow batch index 0 out of range (0 exist)"),
    (lambda f: f.read_field_layer_batch(1, 0), "field layer index 1 out of range (1 exists)"),
    (lambda f: f.read_field_layer_batch(0, 1),
     "field layer batch index 1 out of range (1 exists)"),
], ids=["base", "base-huge", "overflow", "layer", "layer-batch"])
def test_out_of_range_index_is_an_index_error(corpus, call, message):
    f = ZemFile.open(str(corpus[0]))
    with pytest.raises(IndexError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(f)


@pytest.mark.parametrize("call,exc", [
    (lambda f: f.read_base_batch(-1), OverflowError),
    (lambda f: f.read_base_batch(1.0), TypeError),
    (lambda f: f.read_base_batch("0"), TypeError),
    (lambda f: f.read_field_layer_batch(0), TypeError),
    (lambda f: f.read_base_batch(0, 1), TypeError),
], ids=["negative", "float", "str", "missing", "surplus"])
def test_index_argument_errors(corpus, call, exc):
    with pytest.raises(exc):
        call(ZemFile.open(str(corpus[0])))


def test_numpy_integers_are_accepted_as_indices(corpus):
    f = ZemFile.open(str(corpus[0]))
    assert f.read_base_batch(np.uint8(2)) == f.read_base_batch(2)


def test_descriptor_past_the_file_end_is_an_io_error(tmp_path):
    # Reading trusts no descriptor: the range is checked before allocating.
    p = tmp_path / "d.zem"
    payload = zw.item_batch([0], np.ones((1, DIM)))
    footer = zw.build_footer(embedding_dim=DIM, total_items=1, tree=zw.one_leaf_tree(DIM),
                             batches=[zw.Descriptor(0, 2 ** 62, 1), zw.Descriptor(2 ** 63, 1, 0),
                                      zw.Descriptor(0, len(payload), 1)])
    zw.write_raw(p, payload, footer)
    f = ZemFile.open(str(p))
    for i in (0, 1):
        with pytest.raises(OSError, match="failed to fill whole buffer"):
            f.read_base_batch(i)
    assert f.read_base_batch(2) == payload


def test_reads_keep_working_on_the_file_opened(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    first = f.read_base_batch(0)
    path.unlink()
    assert f.read_base_batch(0) == first
    # A stale object refuses to write to whatever the path names later.
    path.write_bytes(b"not this one")
    with pytest.raises(OSError, match="replaced by another program"):
        f.append_items([b"x"], [1])
    assert path.read_bytes() == b"not this one"


# ---------------------------------------------------------------------------
# append_items


def test_append_places_payloads_where_the_footer_was(corpus):
    path, layout, _ = corpus
    f = ZemFile.open(str(path))
    F = layout.footer_offset
    a, b = new_rows(100, 10, 1), new_rows(110, 5, 2)
    f.append_items([a, b], [10, 5])
    raw = path.read_bytes()
    assert raw[F:F + len(a)] == a
    assert raw[F + len(a):F + len(a) + len(b)] == b
    foot = zw.read_footer(path)
    assert foot["overflow_batches"] == [zw.Descriptor(F - 8, len(a), 10),
                                        zw.Descriptor(F - 8 + len(a), len(b), 5)]
    assert foot["footer_offset"] == F + len(a) + len(b)
    assert_file_layout_consistent(path)
    assert f.read_overflow_batch(1) == b
    assert foot["total_items"] == 115


def test_fragmentation_then_compact(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 10), new_rows(110, 5)], [10, 5])
    assert f.total_items == 115
    assert f.num_overflow_batches == 2
    assert f.fragmentation == float(np.float32(15) / np.float32(115))
    assert f.fragmentation == pytest.approx(0.1304, abs=1e-4)
    f.compact()
    assert (f.fragmentation, f.num_overflow_batches, f.num_base_batches) == (0.0, 0, 5)
    assert f.total_items == 115


def test_appended_items_survive_reopen(corpus):
    path, _, _ = corpus
    a = new_rows(100, 3)
    ZemFile.open(str(path)).append_items([a], [3])
    g = ZemFile.open(str(path))
    assert (g.total_items, g.num_overflow_batches) == (103, 1)
    assert g.read_overflow_batch(0) == a
    assert g.metadata == {"model": "mini", "created": "today"}


def test_append_of_nothing_rewrites_the_footer_in_place(corpus):
    path, layout, _ = corpus
    before = path.read_bytes()
    f = ZemFile.open(str(path))
    f.append_items([], [])
    after = path.read_bytes()
    assert after[:layout.footer_offset] == before[:layout.footer_offset]
    assert zw.read_trailer(path)[0] == layout.footer_offset
    assert (f.total_items, f.num_overflow_batches) == (100, 0)
    assert_file_layout_consistent(path)


def test_repeated_appends_chain(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    payloads = [new_rows(100 + 2 * i, 2, i) for i in range(4)]
    for p in payloads:
        f.append_items([p], [2])
    g = ZemFile.open(str(path))
    assert [g.read_overflow_batch(i) for i in range(4)] == payloads
    assert g.total_items == 108


def test_append_list_lengths_must_match_before_any_io(corpus):
    path, _, _ = corpus
    before = path.read_bytes()
    f = ZemFile.open(str(path))
    with pytest.raises(ValueError, match=r"same length \(got 2 and 1\)"):
        f.append_items([b"a", b"b"], [1])
    assert path.read_bytes() == before
    assert (f.total_items, f.num_overflow_batches) == (100, 0)


@pytest.mark.parametrize("batch_data,num_rows,exc", [
    (b"abc", [1], TypeError),
    ("abc", [1], TypeError),
    ([b"a", "b"], [1, 1], TypeError),
    ([b"a", 5], [1, 1], TypeError),
    (None, [], TypeError),
    ([b"a"], [-1], OverflowError),
    ([b"a"], [2 ** 32], OverflowError),
    ([b"a"], [1.5], TypeError),
    ([b"a"], 1, TypeError),
], ids=["bytes-not-list", "str", "str-item", "int-item", "none", "negative-rows",
        "rows-over-u32", "float-rows", "rows-not-list"])
def test_append_argument_conversion(corpus, batch_data, num_rows, exc):
    path, _, _ = corpus
    before = path.read_bytes()
    f = ZemFile.open(str(path))
    with pytest.raises(exc):
        f.append_items(batch_data, num_rows)
    assert path.read_bytes() == before


def test_append_accepts_bytes_like_payloads(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.append_items((bytearray(b"xy"), memoryview(b"zw")), (np.uint32(1), 2))
    assert [f.read_overflow_batch(0), f.read_overflow_batch(1)] == [b"xy", b"zw"]
    assert f.total_items == 103


def test_append_to_a_read_only_file_changes_nothing(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    os.chmod(path, 0o444)
    try:
        if os.access(path, os.W_OK):
            pytest.skip("running with permission to write anyway")
        with pytest.raises(OSError, match="Permission denied"):
            f.append_items([b"x"], [1])
        assert (f.total_items, f.num_overflow_batches) == (100, 0)
    finally:
        os.chmod(path, 0o644)


# ---------------------------------------------------------------------------
# append_field_layer


def test_append_field_layer(corpus):
    path, layout, _ = corpus
    f = ZemFile.open(str(path))
    F = layout.footer_offset
    p1, p2 = zw.field_batch("score", [1.0, 2.0], zw.pa.float32()), b"opaque"
    f.append_field_layer("scores", "score", "float32", [p1, p2])
    assert f.field_layer_names == ["community_id", "scores"]
    assert (f.read_field_layer_batch(1, 0), f.read_field_layer_batch(1, 1)) == (p1, p2)
    foot = zw.read_footer(path)
    assert foot["field_layers"][1] == zw.FieldLayer(
        "scores", [("score", "float32")],
        [zw.Descriptor(F - 8, len(p1), 0), zw.Descriptor(F - 8 + len(p1), len(p2), 0)])
    assert foot["footer_offset"] == F + len(p1) + len(p2)
    assert f.total_items == 100
    assert_file_layout_consistent(path)


def test_field_layer_without_batches_keeps_the_footer_offset(corpus):
    path, layout, _ = corpus
    f = ZemFile.open(str(path))
    f.append_field_layer(name="empty", field_name="x", arrow_type="int8", batch_data=[])
    foot = zw.read_footer(path)
    assert foot["footer_offset"] == layout.footer_offset
    assert foot["field_layers"][1] == zw.FieldLayer("empty", [("x", "int8")], [])
    assert ZemFile.open(str(path)).field_layer_names == ["community_id", "empty"]


@pytest.mark.parametrize("args", [
    (1, "f", "int32", []), ("n", None, "int32", []), ("n", "f", b"int32", []), ("n", "f", "i", [1]),
], ids=["name", "field", "type", "payload"])
def test_append_field_layer_argument_types(corpus, args):
    f = ZemFile.open(str(corpus[0]))
    with pytest.raises(TypeError):
        f.append_field_layer(*args)
    assert f.num_field_layers == 1


# ---------------------------------------------------------------------------
# update_metadata / update_tree


def test_update_metadata_adds_and_replaces(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.update_metadata({"new": "1"})
    assert ZemFile.open(str(path)).metadata == {"model": "mini", "created": "today", "new": "1"}
    f.update_metadata({"model": "large", "new": "2"})
    assert ZemFile.open(str(path)).metadata == {"model": "large", "created": "today", "new": "2"}
    assert f.metadata == ZemFile.open(str(path)).metadata


@pytest.mark.parametrize("updates", [[("a", "b")], {"a": 1}, {1: "a"}, {"a": b"b"}],
                         ids=["list", "int-value", "int-key", "bytes-value"])
def test_update_metadata_needs_a_str_dict(corpus, updates):
    path, _, _ = corpus
    before = path.read_bytes()
    with pytest.raises(TypeError, match="argument 'updates': "):
        ZemFile.open(str(path)).update_metadata(updates)
    assert path.read_bytes() == before


def test_update_metadata_that_fails_takes_its_pairs_back(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    before = f.metadata
    path.unlink()
    with pytest.raises(OSError):
        f.update_metadata({"k": "v"})
    assert f.metadata == before


def test_update_tree_rewrites_an_identical_footer_image(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.update_tree()
    first = path.read_bytes()
    f.update_tree()
    assert path.read_bytes() == first
    assert_file_layout_consistent(path)


# ---------------------------------------------------------------------------
# compact


def test_compact_merges_overflow_into_base(corpus):
    path, layout, _ = corpus
    f = ZemFile.open(str(path))
    base = [f.read_base_batch(i) for i in range(3)]
    extra = [new_rows(100, 10), new_rows(110, 5)]
    f.append_items(extra, [10, 5])
    f.append_field_layer("late", "v", "int32", [b"late-layer-bytes"])
    f.update_metadata({"k": "v"})
    f.compact()
    assert not os.path.exists(str(path) + ".compact.tmp")
    g = ZemFile.open(str(path))
    for h in (f, g):
        assert [h.read_base_batch(i) for i in range(5)] == base + extra
        assert h.read_field_layer_batch(0, 0) == zw.field_batch("cid", [1, 2])
        assert h.read_field_layer_batch(1, 0) == b"late-layer-bytes"
        assert (h.total_items, h.num_overflow_batches, h.num_field_layers) == (115, 0, 2)
        assert h.metadata == {"model": "mini", "created": "today", "k": "v"}
    foot = zw.read_footer(path)
    # Payloads back to back from offset 0: items first, then layer batches.
    lengths = [len(x) for x in base + extra]
    assert [d.offset for d in foot["batches"]] == list(np.cumsum([0] + lengths[:-1]))
    assert [d.num_rows for d in foot["batches"]] == [40, 30, 30, 10, 5]
    assert foot["field_layers"][0].batches[0].offset == sum(lengths)
    layer_bytes = len(zw.field_batch("cid", [1, 2])) + len(b"late-layer-bytes")
    assert foot["footer_offset"] == 8 + sum(lengths) + layer_bytes
    assert_file_layout_consistent(path)
    # The tree is unchanged.
    assert foot["nodes"][0].batch_index == 0 and foot["nodes"][0].num_items == 100


def test_in_place_writes_after_compact_use_the_new_layout(corpus):
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 4)], [4])
    f.compact()
    more = new_rows(104, 2)
    f.append_items([more], [2])
    g = ZemFile.open(str(path))
    assert (g.num_base_batches, g.num_overflow_batches, g.total_items) == (4, 1, 106)
    assert g.read_overflow_batch(0) == more


def test_compact_without_overflow_touches_nothing(corpus):
    path, _, _ = corpus
    st = os.stat(path)
    before = path.read_bytes()
    f = ZemFile.open(str(path))
    f.compact()
    assert not os.path.exists(str(path) + ".compact.tmp")
    assert os.stat(path).st_ino == st.st_ino
    assert os.stat(path).st_mtime_ns == st.st_mtime_ns
    assert path.read_bytes() == before


def test_compact_does_not_follow_a_symlink_at_the_temp_path(tmp_path, corpus):
    # Regression: a link planted at the temporary path used to be followed,
    # so compact truncated and overwrote the file it pointed to. Whatever sits
    # at the temporary path is a leftover and is removed, never written through.
    path, _, _ = corpus
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"precious")
    os.symlink(victim, str(path) + ".compact.tmp")
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 3)], [3])
    f.compact()
    assert victim.read_bytes() == b"precious"
    assert not os.path.lexists(str(path) + ".compact.tmp")
    assert (f.num_base_batches, f.num_overflow_batches) == (4, 0)


@pytest.mark.parametrize("name,temp", [
    ("corpus.zem", "corpus.zem.compact.tmp"),
    ("corpus", "corpus.zem.compact.tmp"),
    ("my.data.v2", "my.data.zem.compact.tmp"),
    (".hidden", ".hidden.zem.compact.tmp"),
], ids=["zem", "no-extension", "two-dots", "hidden"])
def test_compact_temp_file_name(tmp_path, corpus, name, temp):
    # A directory squatting on the temporary path makes compact fail at the
    # create step, which shows the name it used, and must leave everything as
    # it was.
    src, _, _ = corpus
    path = tmp_path / "d" / name
    path.parent.mkdir()
    path.write_bytes(src.read_bytes())
    (path.parent / temp).mkdir()
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 3)], [3])
    before = path.read_bytes()
    with pytest.raises(OSError, match="Is a directory"):
        f.compact()
    assert path.read_bytes() == before
    assert (f.num_base_batches, f.num_overflow_batches) == (3, 1)
    (path.parent / temp).rmdir()
    f.compact()
    assert (f.num_base_batches, f.num_overflow_batches) == (4, 0)
    assert not (path.parent / temp).exists()
    assert ZemFile.open(str(path)).total_items == 103


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444], ids=oct)
def test_compact_keeps_the_file_permissions(corpus, mode):
    # The copy replaces the corpus: a private corpus must stay private.
    path, _, _ = corpus
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 1)], [1])
    os.chmod(path, mode)
    f.compact()
    assert os.stat(path).st_mode & 0o7777 == mode
    assert ZemFile.open(str(path)).num_base_batches == 4


def test_compact_replaces_a_stale_temp_file(corpus):
    path, _, _ = corpus
    stale = path.parent / "corpus.zem.compact.tmp"
    stale.write_bytes(b"x" * 100000)
    f = ZemFile.open(str(path))
    f.append_items([new_rows(100, 1)], [1])
    f.compact()
    assert not stale.exists()
    assert ZemFile.open(str(path)).num_base_batches == 4


def test_compact_fails_cleanly_on_a_broken_descriptor(tmp_path):
    p = tmp_path / "b.zem"
    good = zw.item_batch([0], np.ones((1, DIM)))
    zw.write_raw(p, good, zw.build_footer(
        embedding_dim=DIM, total_items=2, tree=zw.one_leaf_tree(DIM),
        batches=[zw.Descriptor(0, len(good), 1)],
        overflow_batches=[zw.Descriptor(10 ** 9, 10, 1)]))
    before = p.read_bytes()
    f = ZemFile.open(str(p))
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        f.compact()
    assert p.read_bytes() == before
    assert f.num_overflow_batches == 1


@pytest.mark.parametrize("where", ["base", "overflow", "field_layer"])
def test_compact_refuses_descriptors_that_multiply_the_file(tmp_path, where):
    # Regression: compact holds every payload in memory, so one payload listed
    # 200 times made it read (and write) 200 copies of the file's data. Payloads
    # that do not overlap fit in the file; a larger total is refused before
    # anything is read or written.
    p = tmp_path / "dup.zem"
    good = zw.item_batch(np.arange(4), np.ones((4, DIM)))
    desc = zw.Descriptor(0, len(good), 4)
    lists = dict(base=[desc], overflow=[desc], field_layer=[])
    lists[where] = [desc] * 200
    layers = [zw.FieldLayer("l", [("f", "int32")], lists["field_layer"])]
    zw.write_raw(p, good, zw.build_footer(
        embedding_dim=DIM, total_items=8, tree=zw.one_leaf_tree(DIM), batches=lists["base"],
        overflow_batches=lists["overflow"], field_layers=layers))
    before = p.read_bytes()
    f = ZemFile.open(str(p))
    state = (f.num_base_batches, f.num_overflow_batches, f.total_items)
    with pytest.raises(OSError, match="^batch descriptors overlap: together they claim more "
                                      "than the [0-9]+ bytes of the file's data$"):
        f.compact()
    assert p.read_bytes() == before
    assert (f.num_base_batches, f.num_overflow_batches, f.total_items) == state
    assert not (tmp_path / "dup.zem.compact.tmp").exists()


# ---------------------------------------------------------------------------
# Resources


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_no_file_handle_stays_open(corpus, tmp_path):
    path, _, _ = corpus
    start = open_fds()
    f = ZemFile.open(str(path))
    f.read_base_batch(0)
    f.append_items([new_rows(100, 1)], [1])
    f.append_field_layer("l", "f", "int32", [b"x"])
    f.update_metadata({"a": "b"})
    f.update_tree()
    f.compact()
    for bad in (lambda: ZemFile.open(str(tmp_path / "missing")),
                lambda: ZemFile.open(str(tmp_path)),
                lambda: f.read_base_batch(99)):
        with pytest.raises((OSError, IndexError)):
            bad()
    short = tmp_path / "short.zem"
    short.write_bytes(b"ZEM2")
    with pytest.raises(OSError):
        ZemFile.open(str(short))
    # The object keeps one read handle on the file it opened, and only that.
    assert open_fds() == start + 1
    del f
    assert open_fds() == start
