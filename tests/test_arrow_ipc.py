"""Decoding of stored item batches (Arrow IPC streams) by PyZemSearcher.

Payloads come from pyarrow; the decoded rows are read back through searches
with unit basis queries (the score of item i for query e_c is its stored,
normalised value at column c) and compared with a NumPy model of the
normalisation.
"""

import struct

import numpy as np
import pyarrow as pa
import pytest

import zem_writer as zw
from test_search_model import normalize_rows
from zem import _core

F32 = np.float32


# ---------------------------------------------------------------------------
# Helpers


def stream(columns, names, compression=None, legacy=False, rows_per_batch=None):
    """An IPC stream holding the columns, split into record batches."""
    batch = pa.record_batch(columns, names=names)
    sink = pa.BufferOutputStream()
    opts = pa.ipc.IpcWriteOptions(compression=compression, use_legacy_format=legacy)
    with pa.ipc.new_stream(sink, batch.schema, options=opts) as w:
        n = batch.num_rows
        step = rows_per_batch or max(n, 1)
        for start in range(0, max(n, 1), step):
            w.write_batch(batch.slice(start, step))
    return sink.getvalue().to_pybytes()


def item_columns(items, emb, dtype="float32"):
    vtype = pa.float16() if dtype == "float16" else pa.float32()
    values = pa.array(np.asarray(emb, dtype=dtype).reshape(-1), type=vtype)
    return [pa.array(np.asarray(items, np.uint32), pa.uint32()),
            pa.FixedSizeListArray.from_arrays(values, np.asarray(emb).shape[1])]


def write_one_leaf(path, payload, dim, n, num_rows=0):
    zw.write_zem(path, [zw.RawBatch(payload, num_rows)], tree=zw.one_leaf_tree(dim),
                 embedding_dim=dim, total_items=n)
    return str(path)


def decoded_rows(searcher, n, dim):
    """item -> decoded unit row, read back with basis queries."""
    ids, scores, _ = searcher.search_batch(np.eye(dim, dtype=F32), k=max(n, 1), nprobe=1)
    rows = {}
    for c in range(dim):
        for i, s in zip(ids[c], scores[c]):
            if i >= 0:
                rows.setdefault(int(i), np.zeros(dim, F32))[c] = s
    return rows


def open_both(path):
    return [_core.PyZemSearcher.open(path), _core.PyZemSearcher.open(path, lazy=True)]


# ---------------------------------------------------------------------------
# Valid payloads


@pytest.mark.parametrize("compression", [None, "lz4", "zstd"])
@pytest.mark.parametrize("dtype", ["float16", "float32"])
@pytest.mark.parametrize("legacy", [False, True], ids=["continuation", "legacy"])
def test_two_record_batches_decode_in_stream_order(tmp_path, compression, dtype, legacy):
    rng = np.random.default_rng(3)
    emb = rng.standard_normal((5, 6)).astype(dtype)
    items = np.array([4, 0, 2, 1, 3])
    data = stream(item_columns(items, emb, dtype), ["item_index", "embedding"], compression,
                  legacy, rows_per_batch=3)
    path = write_one_leaf(tmp_path / "c.zem", data, 6, 5)
    expected = normalize_rows(emb.astype(F32))
    for s in open_both(path):
        rows = decoded_rows(s, 5, 6)
        assert sorted(rows) == [0, 1, 2, 3, 4]
        for j, item in enumerate(items):
            np.testing.assert_array_equal(rows[item], expected[j])
        _, _, routing = s.search_batch(np.ones((1, 6), F32), k=1, nprobe=1, return_routing=True)
        assert routing["candidates_scored"][0] == 5


def test_float16_values_convert_exactly(tmp_path):
    # Subnormals, the smallest normal, the largest finite value, signed zeros.
    specials = np.array([
        [2.0 ** -24, -(2.0 ** -24), 3 * 2.0 ** -24, 1023 * 2.0 ** -24],  # subnormals only
        [2.0 ** -14, -(2.0 ** -14), 1.0, -0.0],
        [65504.0, -65504.0, 0.0, 1.5],
        [0.333, -2.0, 1e-3, 7.0],
    ], np.float16)
    data = stream(item_columns(np.arange(4), specials, "float16"), ["item_index", "embedding"])
    path = write_one_leaf(tmp_path / "h.zem", data, 4, 4)
    rows = decoded_rows(_core.PyZemSearcher.open(path), 4, 4)
    expected = normalize_rows(specials.astype(F32))
    for i in range(4):
        np.testing.assert_array_equal(rows[i], expected[i])


@pytest.mark.parametrize("row,unchanged", [
    ([0.0, 0.0, 0.0], True),
    ([2e-13, 0.0, 0.0], True),       # length 2e-13: not above 1e-12, left as is
    ([3.0, 4.0, 0.0], False),
], ids=["zero", "tiny", "regular"])
def test_normalisation_threshold(tmp_path, row, unchanged):
    emb = np.array([row], F32)
    data = stream(item_columns([0], emb), ["item_index", "embedding"])
    path = write_one_leaf(tmp_path / "z.zem", data, 3, 1)
    ids, scores, _ = _core.PyZemSearcher.open(path).search_batch(np.eye(3, dtype=F32), k=1,
                                                                   nprobe=1)
    assert (ids == 0).all()
    expected = emb[0] if unchanged else normalize_rows(emb)[0]
    np.testing.assert_array_equal(scores[:, 0], expected)


def test_item_stored_twice_in_one_payload_keeps_the_later_row(tmp_path):
    emb = np.array([[1, 0], [0, 1], [1, 1]], F32)
    data = stream(item_columns([0, 1, 0], emb), ["item_index", "embedding"], rows_per_batch=2)
    path = write_one_leaf(tmp_path / "d.zem", data, 2, 2)
    rows = decoded_rows(_core.PyZemSearcher.open(path), 2, 2)
    np.testing.assert_array_equal(rows[0], normalize_rows(emb[2:3])[0])


def test_stream_without_record_batches_holds_no_items(tmp_path):
    schema = pa.schema([("item_index", pa.uint32()),
                        ("embedding", pa.list_(pa.float32(), 2))])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema):
        pass
    path = write_one_leaf(tmp_path / "e.zem", sink.getvalue().to_pybytes(), 2, 3)
    for s in open_both(path):
        ids, scores, r = s.search_batch(np.ones((1, 2), F32), k=2, return_routing=True)
        assert (ids == -1).all() and np.isneginf(scores).all()
        assert r["leaves_probed"][0] == 1 and r["candidates_scored"][0] == 0


def _extra_columns(n):
    """Columns of other types the reader must step over."""
    ints = pa.array(np.arange(n, dtype=np.int64))
    strs = pa.array([f"s{i}" * (i % 3) for i in range(n)])
    return {
        "null": pa.nulls(n),
        "bool": pa.array([i % 2 == 0 for i in range(n)]),
        "string": strs,
        "large_string": strs.cast(pa.large_string()),
        "binary": pa.array([b"x" * i for i in range(n)]),
        "fixed_binary": pa.array([b"ab"] * n, pa.binary(2)),
        "list": pa.array([[i] * (i % 3) for i in range(n)], pa.list_(pa.int32())),
        "large_list": pa.array([[i, i] for i in range(n)], pa.large_list(pa.int16())),
        "fixed_list_f64": pa.array([[1.0, 2.0]] * n, pa.list_(pa.float64(), 2)),
        "struct": pa.StructArray.from_arrays([ints, strs], names=["a", "b"]),
        "nested": pa.array([{"x": [[i]]} for i in range(n)]),
        "dictionary": strs.dictionary_encode(),
        "decimal": pa.array([i for i in range(n)], pa.decimal128(10, 2)),
        "timestamp": pa.array(np.arange(n), pa.timestamp("ms", tz="UTC")),
        "map": pa.array([[("k", i)] for i in range(n)], pa.map_(pa.string(), pa.int64())),
        "sparse_union": pa.UnionArray.from_sparse(pa.array(np.zeros(n, np.int8)), [ints, strs]),
        "dense_union": pa.UnionArray.from_dense(pa.array(np.zeros(n, np.int8)),
                                                pa.array(np.arange(n, dtype=np.int32)),
                                                [ints]),
        "string_view": strs.cast(pa.string_view()),
        "binary_view": pa.array([b"long enough to be out of line %d" % i for i in range(n)],
                                pa.binary_view()),
        "run_end": pa.compute.run_end_encode(pa.array([1, 1, 2, 2, 2][:n] + [3] * max(0, n - 5))),
        "list_view": pa.array([[i] for i in range(n)], pa.list_view(pa.int32())),
    }


EXTRA = _extra_columns(4)


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("extra", sorted(EXTRA) + ["all"])
def test_columns_of_other_types_are_skipped(tmp_path, extra, compression):
    emb = np.arange(12, dtype=F32).reshape(4, 3) + 1
    item_col, emb_col = item_columns([3, 1, 0, 2], emb)
    others = EXTRA if extra == "all" else {extra: EXTRA[extra]}
    names = list(others)
    # Extra columns before, between and after the two item columns.
    cols = list(others.values())
    half = len(cols) // 2
    columns = cols[:half] + [item_col] + cols[half:] + [emb_col] + cols[:half]
    col_names = names[:half] + ["item_index"] + names[half:] + ["embedding"] + [
        f"{n}_again" for n in names[:half]]
    data = stream(columns, col_names, compression)
    path = write_one_leaf(tmp_path / "x.zem", data, 3, 4)
    rows = decoded_rows(_core.PyZemSearcher.open(path), 4, 3)
    expected = normalize_rows(emb)
    for j, item in enumerate([3, 1, 0, 2]):
        np.testing.assert_array_equal(rows[item], expected[j])


# ---------------------------------------------------------------------------
# Rejected payloads: eager open raises the decoder's message, a lazy search
# raises it in printed form.

f64_list = pa.array([[1.0, 2.0]], pa.list_(pa.float64(), 2))
f32_list = pa.array([[1.0, 2.0]], pa.list_(pa.float32(), 2))
u32 = pa.array([0], pa.uint32())

BAD_COLUMNS = [
    ("f64_values", [u32, f64_list], ["item_index", "embedding"],
     "embedding values neither f16 nor f32"),
    ("plain_f32_embedding", [u32, pa.array([1.0], pa.float32())], ["item_index", "embedding"],
     "embedding column missing/not fixed_size_list"),
    ("variable_list", [u32, pa.array([[1.0, 2.0]], pa.list_(pa.float32()))],
     ["item_index", "embedding"], "embedding column missing/not fixed_size_list"),
    ("no_embedding", [u32, f32_list], ["item_index", "vectors"],
     "embedding column missing/not fixed_size_list"),
    ("int64_items", [pa.array([0], pa.int64()), f32_list], ["item_index", "embedding"],
     "item_index column missing/not u32"),
    ("int32_items", [pa.array([0], pa.int32()), f32_list], ["item_index", "embedding"],
     "item_index column missing/not u32"),
    ("dictionary_items", [u32.dictionary_encode(), f32_list], ["item_index", "embedding"],
     "item_index column missing/not u32"),
    ("no_items", [u32, f32_list], ["id", "embedding"], "item_index column missing/not u32"),
    ("list_size_3_for_dim_2", [u32, pa.array([[1.0, 2.0, 3.0]], pa.list_(pa.float32(), 3))],
     ["item_index", "embedding"], "embedding list size 3 does not match embedding_dim 2"),
]


@pytest.mark.parametrize("columns,names,message", [c[1:] for c in BAD_COLUMNS],
                         ids=[c[0] for c in BAD_COLUMNS])
def test_wrong_columns_are_rejected(tmp_path, columns, names, message):
    path = write_one_leaf(tmp_path / "bad.zem", stream(columns, names), 2, 1)
    with pytest.raises(ValueError) as exc:
        _core.PyZemSearcher.open(path)
    assert str(exc.value) == message
    lazy = _core.PyZemSearcher.open(path, lazy=True)
    with pytest.raises(ValueError) as exc:
        lazy.search_batch(np.ones((1, 2), F32))
    assert str(exc.value) == "ValueError: " + message
    assert lazy.cache_len == 0


# --- byte-level corruption ---------------------------------------------------


def _u32(buf, pos):
    return struct.unpack_from("<I", buf, pos)[0]


def _field(buf, table, field_id):
    """Absolute position of a FlatBuffers table field, or None when absent."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    slot = 4 + 2 * field_id
    if slot >= struct.unpack_from("<H", buf, vtable)[0]:
        return None
    off = struct.unpack_from("<H", buf, vtable + slot)[0]
    return table + off if off else None


def messages(data):
    """(metadata start, metadata length, body start, body length, header type,
    header table) of each message of a continuation-marker stream."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        length = _u32(data, pos + 4)
        if length == 0:
            break
        meta = pos + 8
        root = meta + _u32(data, meta)
        header_type = data[_field(data, root, 1)]
        header_pos = _field(data, root, 2)
        header = header_pos + _u32(data, header_pos)
        body_field = _field(data, root, 3)
        body_len = struct.unpack_from("<q", data, body_field)[0] if body_field else 0
        out.append((meta, length, meta + length, body_len, header_type, header))
        pos = meta + length + body_len
    return out


def batch_buffers(data):
    """Absolute positions of the (offset, length) structs of the first record batch."""
    _, _, body, body_len, _, rb = [m for m in messages(data) if m[4] == 3][0]
    vec_pos = _field(data, rb, 2)
    vec = vec_pos + _u32(data, vec_pos)
    return body, body_len, [vec + 4 + 16 * i for i in range(_u32(data, vec))], rb


def simple_payload(compression=None, n=6, dim=4, dtype="float32"):
    emb = (np.arange(n * dim, dtype=F32).reshape(n, dim) % 7) + 1
    return stream(item_columns(np.arange(n), emb, dtype), ["item_index", "embedding"],
                  compression)


def patched(data, pos, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, pos, value)
    return bytes(out)


def expect_open_error(tmp_path, data, prefix, fragment=""):
    path = write_one_leaf(tmp_path / "m.zem", data, 4, 6)
    with pytest.raises(ValueError) as exc:
        _core.PyZemSearcher.open(path)
    assert str(exc.value).startswith(prefix), str(exc.value)
    assert fragment in str(exc.value)
    return str(exc.value)


def test_control_payload_loads(tmp_path):
    for comp in (None, "lz4", "zstd"):
        path = write_one_leaf(tmp_path / "ok.zem", simple_payload(comp), 4, 6)
        assert len(decoded_rows(_core.PyZemSearcher.open(path), 6, 4)) == 6


@pytest.mark.parametrize("data,fragment", [
    (b"", "no schema"),
    (b"\xff\xff\xff\xff", "truncated"),
    (b"\xff\xff\xff\xff\x10\x00\x00\x00abc", "runs past the end"),
    (b"\xff\xff\xff\xff\x80\xff\xff\xff", "negative metadata length"),
    (bytes(range(256)) * 4, ""),
], ids=["empty", "marker_only", "short_metadata", "negative_length", "random_bytes"])
def test_unreadable_streams(tmp_path, data, fragment):
    expect_open_error(tmp_path, data, "ipc StreamReader: ", fragment)


def test_truncations_are_reported(tmp_path):
    data = simple_payload("zstd")
    msgs = messages(data)
    schema_end = msgs[0][2] + msgs[0][3]
    # A stream may end at a message boundary without its end-of-stream marker.
    complete = {m[2] + m[3]: 6 for m in msgs[1:]}
    complete[schema_end] = 0
    for cut in range(1, len(data) - 1):
        if cut in complete:
            path = write_one_leaf(tmp_path / "m.zem", data[:cut], 4, 6)
            assert len(decoded_rows(_core.PyZemSearcher.open(path), 6, 4)) == complete[cut]
            continue
        msg = expect_open_error(tmp_path, data[:cut], "ipc ")
        assert msg.startswith("ipc StreamReader: " if cut < schema_end else "ipc batch: ")


def test_buffer_past_the_body(tmp_path):
    data = simple_payload()
    body, body_len, bufs, _ = batch_buffers(data)
    bad = patched(data, bufs[4], "<q", body_len)  # values buffer starts at the body's end
    expect_open_error(tmp_path, bad, "ipc batch: ", "lies outside the message body")
    bad = patched(data, bufs[1] + 8, "<q", body_len + 64)
    expect_open_error(tmp_path, bad, "ipc batch: ", "lies outside the message body")
    bad = patched(data, bufs[1], "<q", -8)
    expect_open_error(tmp_path, bad, "ipc batch: ", "lies outside the message body")


def test_buffer_shorter_than_the_rows(tmp_path):
    data = simple_payload()
    _, _, bufs, _ = batch_buffers(data)
    bad = patched(data, bufs[4] + 8, "<q", 4 * 4 * 6 - 4)  # one value short
    expect_open_error(tmp_path, bad, "ipc batch: ", "holds 92 bytes, needs 96")


def test_record_batch_claiming_more_rows(tmp_path):
    data = simple_payload()
    _, _, _, rb = batch_buffers(data)
    bad = patched(data, _field(data, rb, 0), "<q", 1 << 40)
    expect_open_error(tmp_path, bad, "ipc batch: ")


@pytest.mark.parametrize("compression", ["lz4", "zstd"])
@pytest.mark.parametrize("declared,fragment", [
    (4 * 4 * 6 + 4, "decompressed"),   # longer than the frame holds
    (4 * 4 * 6 - 4, "needs 96"),        # shorter than the rows need
    (1 << 40, "declares"),              # far beyond what the bytes can hold
    (-7, "declares decompressed length -7"),
], ids=["longer", "shorter", "huge", "negative"])
def test_lying_decompressed_lengths(tmp_path, compression, declared, fragment):
    data = simple_payload(compression)
    body, _, bufs, _ = batch_buffers(data)
    values_offset = struct.unpack_from("<q", data, bufs[4])[0]
    bad = patched(data, body + values_offset, "<q", declared)
    expect_open_error(tmp_path, bad, "ipc batch: ", fragment)


def test_corrupted_compressed_bytes(tmp_path):
    for comp in ("lz4", "zstd"):
        data = simple_payload(comp)
        body, _, bufs, _ = batch_buffers(data)
        off, length = struct.unpack_from("<qq", data, bufs[4])
        bad = bytearray(data)
        bad[body + off + 8: body + off + length] = b"\x5a" * (length - 8)
        expect_open_error(tmp_path, bytes(bad), "ipc batch: ")


def test_decompression_bomb_is_refused(tmp_path):
    # 48 MiB of zeros compress with zstd to a few kilobytes: far beyond any
    # plausible expansion of an embedding column, so it is refused before
    # allocating. (LZ4 frames cannot expand by more than about 255:1.)
    compression = "zstd"
    n, dim = 3 << 20, 4
    values = pa.array(np.zeros(n * dim, F32))
    cols = [pa.array(np.zeros(n, np.uint32)), pa.FixedSizeListArray.from_arrays(values, dim)]
    data = stream(cols, ["item_index", "embedding"], compression)
    assert len(data) < 1 << 20
    path = write_one_leaf(tmp_path / "bomb.zem", data, dim, 1)
    with pytest.raises(ValueError, match="^ipc batch: buffer .* declares"):
        _core.PyZemSearcher.open(path)
