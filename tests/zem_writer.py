"""Writer of .zem corpus files for tests and benchmarks.

The module under test only opens, appends to and compacts existing files, so
the first version of every test file comes from here. It is written from the
file layout alone:

    [0, 4)     b"ZEM2"          [4, 8)  four zero bytes
    [8, F)     batch payloads (Arrow IPC streams), back to back
    [F, F+L)   footer: FlatBuffers buffer, root table Index (zem.schema.v_2)
    F+L        F as little-endian u64, then L as little-endian u64

Descriptor offsets are relative to file offset 8; F is absolute.

Typical use::

    tree, leaves = build_lsh_tree(emb, num_bits=2, max_depth=3, min_leaf_size=8)
    write_zem(path, [(idx, emb[idx]) for idx in leaves], tree=tree)

`write_zem` consumes `batches` lazily and writes each payload as soon as it is
made, so a generator keeps memory at one batch (the benchmarks write 1e6 x 384).

Everything that the footer may leave out can be left out here too: pass None
for a field to omit it (nodes=None gives a footer without nodes,
build_params=None one without the build_params table, and so on).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence, Union

import flatbuffers
import numpy as np
import pyarrow as pa

MAGIC = b"ZEM2"
HEADER = MAGIC + b"\0\0\0\0"
HEADER_SIZE = 8
TRAILER_SIZE = 16


# ---------------------------------------------------------------------------
# Records


@dataclass
class Node:
    """One tree node. None means "field not stored" for every vector field."""

    children: Optional[Sequence[int]] = None
    hyperplanes: Optional[np.ndarray] = None  # (num_bits, dim) or flat, float32
    num_bits: int = 0
    bucket_ids: Optional[Sequence[int]] = None  # entry j routes to children[j]
    centroid: Optional[np.ndarray] = None
    num_items: int = 0
    batch_index: Optional[int] = None  # None: not stored (no batch); may be negative
    depth: int = 0  # stored only when non-zero
    eigenvalues: Optional[np.ndarray] = None


@dataclass
class Tree:
    nodes: Optional[list]  # list of Node; None writes a footer without nodes
    root: Optional[int] = 0  # None: root field not stored


@dataclass
class BuildParams:
    """Each field None = not stored. BuildParams.empty() has no fields at all."""

    max_depth: Optional[int] = 10
    num_bits: Optional[int] = 3
    min_leaf_size: Optional[int] = 4
    seed: Optional[int] = 42
    quantization: Optional[str] = "float16"
    compression: Optional[str] = "none"

    @staticmethod
    def empty() -> "BuildParams":
        return BuildParams(None, None, None, None, None, None)


@dataclass
class Descriptor:
    offset: int  # relative to file offset 8
    length: int
    num_rows: int = 0


@dataclass
class FieldLayer:
    name: Optional[str]
    fields: Sequence[tuple] = ()  # (name, arrow_type)
    batches: Sequence[Descriptor] = ()


@dataclass
class RawBatch:
    """An opaque payload written as is, with the row count its descriptor gets."""

    data: bytes
    num_rows: int = 0


@dataclass
class Layout:
    """Where write_zem put things."""

    batches: list = field(default_factory=list)  # Descriptor per base batch
    overflow_batches: list = field(default_factory=list)
    field_layers: list = field(default_factory=list)  # FieldLayer with descriptors
    footer_offset: int = 0
    footer_length: int = 0
    total_items: int = 0


# ---------------------------------------------------------------------------
# Arrow payloads


def item_batch(item_index, embeddings, dtype: str = "float16",
               compression: Optional[str] = None,
               rows_per_record_batch: Optional[int] = None) -> bytes:
    """One Arrow IPC stream with columns item_index (uint32) and embedding
    (fixed_size_list<dtype>[dim]). compression: None, "lz4" or "zstd" (body
    compression of the IPC messages). rows_per_record_batch splits the rows
    over several record-batch messages."""
    np_dtype = {"float16": np.float16, "float32": np.float32}[dtype]
    emb = np.ascontiguousarray(embeddings, dtype=np_dtype)
    if emb.ndim != 2:
        raise ValueError("embeddings must be 2-D")
    n, dim = emb.shape
    idx = pa.array(np.asarray(item_index, dtype=np.uint32).reshape(-1), type=pa.uint32())
    if len(idx) != n:
        raise ValueError("item_index and embeddings differ in length")
    values = pa.array(emb.reshape(-1), type=pa.float16() if dtype == "float16" else pa.float32())
    emb_col = pa.FixedSizeListArray.from_arrays(values, dim)
    batch = pa.record_batch([idx, emb_col], names=["item_index", "embedding"])
    sink = pa.BufferOutputStream()
    options = pa.ipc.IpcWriteOptions(compression=compression)
    with pa.ipc.new_stream(sink, batch.schema, options=options) as writer:
        step = rows_per_record_batch or max(n, 1)
        if n == 0:
            writer.write_batch(batch)
        for start in range(0, n, step):
            writer.write_batch(batch.slice(start, step))
    return sink.getvalue().to_pybytes()


def decode_item_batch(data: bytes):
    """(item_index uint32 array, embeddings float32 (n, dim)) of a payload."""
    table = pa.ipc.open_stream(data).read_all()
    idx = table.column("item_index").to_numpy()
    col = table.column("embedding").combine_chunks()
    dim = col.type.list_size
    emb = col.flatten().to_numpy(zero_copy_only=False).astype(np.float32).reshape(-1, dim)
    return idx, emb


def field_batch(name: str, values, type: pa.DataType = pa.int32()) -> bytes:
    """An Arrow IPC stream with one column, for field layers."""
    batch = pa.record_batch([pa.array(values, type=type)], names=[name])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


# ---------------------------------------------------------------------------
# Trees


def one_leaf_tree(dim: int, batch_index: Optional[int] = 0, num_items: int = 0) -> Tree:
    """A root that is a leaf holding base batch `batch_index`."""
    return Tree([Node(centroid=np.zeros(dim, np.float32), num_items=num_items,
                      batch_index=batch_index)], root=0)


def build_lsh_tree(embeddings, num_bits: int = 2, max_depth: int = 3,
                   min_leaf_size: int = 4, seed: int = 0):
    """Splits rows recursively by the signs of random hyperplanes.

    A node becomes internal when it has more than 4 * min_leaf_size rows, is
    above max_depth and its rows fall into at least two buckets; bucket bit i
    is 1 when the projection on hyperplane i is >= 0. Nodes are numbered in
    pre-order (root 0), children in ascending bucket id; leaves get batch
    indices 0, 1, ... in pre-order.

    Returns (Tree, leaves) where leaves[b] is the uint32 array of row indices
    stored in base batch b.
    """
    emb = np.ascontiguousarray(embeddings, dtype=np.float32)
    dim = emb.shape[1]
    rng = np.random.default_rng(seed)
    nodes: list = []
    leaves: list = []

    def centroid_of(idx):
        if len(idx) == 0:
            return np.zeros(dim, np.float32)
        c = emb[idx].mean(axis=0, dtype=np.float64).astype(np.float32)
        norm = np.linalg.norm(c)
        return c / norm if norm > 0 else c

    def make(idx, depth):
        me = len(nodes)
        nodes.append(None)
        node = Node(centroid=centroid_of(idx), num_items=len(idx))
        nodes[me] = node
        if len(idx) > 4 * min_leaf_size and depth < max_depth:
            planes = rng.standard_normal((num_bits, dim)).astype(np.float32)
            proj = emb[idx] @ planes.T
            bits = (proj >= 0).astype(np.uint64)
            bucket = (bits << np.arange(num_bits, dtype=np.uint64)).sum(axis=1, dtype=np.uint64)
            ids = np.unique(bucket)
            if len(ids) > 1:
                node.hyperplanes = planes
                node.num_bits = num_bits
                node.children, node.bucket_ids = [], []
                for b in ids:
                    child = make(idx[bucket == b], depth + 1)
                    node.children.append(child)
                    node.bucket_ids.append(int(b))
                return me
        node.batch_index = len(leaves)
        leaves.append(np.asarray(idx, dtype=np.uint32))
        return me

    make(np.arange(emb.shape[0], dtype=np.uint32), 0)
    return Tree(nodes, 0), leaves


# ---------------------------------------------------------------------------
# Footer


def _floats(b, values):
    return b.CreateNumpyVector(np.ascontiguousarray(values, dtype="<f4").reshape(-1))


def _offsets(b, offs):
    b.StartVector(4, len(offs), 4)
    for off in reversed(offs):
        b.PrependUOffsetTRelative(off)
    return b.EndVector()


def _string(b, s):
    return b.CreateString(s)  # str (UTF-8 encoded) or raw bytes


def _string_pair(b, first, second):
    """A table of two string fields (slots 0 and 1); None leaves a field out."""
    fo = _string(b, first) if first is not None else None
    so = _string(b, second) if second is not None else None
    b.StartObject(2)
    if fo is not None:
        b.PrependUOffsetTRelativeSlot(0, fo, 0)
    if so is not None:
        b.PrependUOffsetTRelativeSlot(1, so, 0)
    return b.EndObject()


def _node(b, n: Node):
    children = (b.CreateNumpyVector(np.asarray(n.children, dtype="<u4"))
                if n.children is not None else None)
    hyper = _floats(b, n.hyperplanes) if n.hyperplanes is not None else None
    buckets = (b.CreateNumpyVector(np.asarray(n.bucket_ids, dtype="<u8"))
               if n.bucket_ids is not None else None)
    centroid = _floats(b, n.centroid) if n.centroid is not None else None
    eig = _floats(b, n.eigenvalues) if n.eigenvalues is not None else None
    b.StartObject(9)
    if children is not None:
        b.PrependUOffsetTRelativeSlot(0, children, 0)
    if hyper is not None:
        b.PrependUOffsetTRelativeSlot(1, hyper, 0)
    b.PrependUint8Slot(2, n.num_bits, 0)
    if buckets is not None:
        b.PrependUOffsetTRelativeSlot(3, buckets, 0)
    if centroid is not None:
        b.PrependUOffsetTRelativeSlot(4, centroid, 0)
    b.PrependUint32Slot(5, n.num_items, 0)
    if n.batch_index is not None:
        b.ForceDefaults(True)
        b.PrependInt32Slot(6, n.batch_index, -1)
        b.ForceDefaults(False)
    b.PrependUint8Slot(7, n.depth, 0)
    if eig is not None:
        b.PrependUOffsetTRelativeSlot(8, eig, 0)
    return b.EndObject()


def _descriptor(b, d: Descriptor):
    b.StartObject(3)
    b.PrependUint64Slot(0, d.offset, 0)
    b.PrependUint64Slot(1, d.length, 0)
    b.PrependUint32Slot(2, d.num_rows, 0)
    return b.EndObject()


def _descriptors(b, ds):
    if ds is None:
        return None
    return _offsets(b, [_descriptor(b, d) for d in ds])


def _field_layer(b, layer: FieldLayer):
    name = _string(b, layer.name) if layer.name is not None else None
    fields = []
    for fname, ftype in layer.fields:
        fields.append(_string_pair(b, fname, ftype))
    fields_vec = _offsets(b, fields)
    batches_vec = _descriptors(b, layer.batches)
    b.StartObject(3)
    if name is not None:
        b.PrependUOffsetTRelativeSlot(0, name, 0)
    b.PrependUOffsetTRelativeSlot(1, fields_vec, 0)
    b.PrependUOffsetTRelativeSlot(2, batches_vec, 0)
    return b.EndObject()


def _build_params(b, p: BuildParams):
    q = _string(b, p.quantization) if p.quantization is not None else None
    c = _string(b, p.compression) if p.compression is not None else None
    b.StartObject(6)
    b.ForceDefaults(True)  # a stored 0 is still "present"
    if p.max_depth is not None:
        b.PrependUint8Slot(0, p.max_depth, 0)
    if p.num_bits is not None:
        b.PrependUint8Slot(1, p.num_bits, 0)
    if p.min_leaf_size is not None:
        b.PrependUint32Slot(2, p.min_leaf_size, 0)
    if p.seed is not None:
        b.PrependUint64Slot(3, p.seed, 0)
    b.ForceDefaults(False)
    if q is not None:
        b.PrependUOffsetTRelativeSlot(4, q, 0)
    if c is not None:
        b.PrependUOffsetTRelativeSlot(5, c, 0)
    return b.EndObject()


def build_footer(*, embedding_dim: Optional[int], total_items: Optional[int],
                 tree: Tree, batches=(), overflow_batches=(), field_layers=(),
                 build_params: Optional[BuildParams] = BuildParams(),
                 metadata=None, version: Optional[str] = "2.0",
                 num_leaves: Optional[int] = None) -> bytes:
    """Footer bytes (root table Index). metadata: dict or list of (key, value)
    pairs; a None key or value leaves that string out of its KeyValue.
    batches / overflow_batches / field_layers: None leaves the vector out."""
    b = flatbuffers.Builder(4096)
    node_vec = None
    if tree.nodes is not None:
        node_vec = _offsets(b, [_node(b, n) for n in tree.nodes])
    batches_vec = _descriptors(b, batches)
    overflow_vec = _descriptors(b, overflow_batches)
    layers_vec = (_offsets(b, [_field_layer(b, layer) for layer in field_layers])
                  if field_layers is not None else None)
    params = _build_params(b, build_params) if build_params is not None else None
    meta_vec = None
    if metadata is not None:
        pairs = list(metadata.items()) if isinstance(metadata, dict) else list(metadata)
        kvs = []
        for k, v in pairs:
            kvs.append(_string_pair(b, k, v))
        meta_vec = _offsets(b, kvs)
    version_off = _string(b, version) if version is not None else None
    if num_leaves is None and tree.nodes is not None:
        num_leaves = sum(1 for n in tree.nodes if not n.children)
    b.StartObject(11)
    if version_off is not None:
        b.PrependUOffsetTRelativeSlot(0, version_off, 0)
    if embedding_dim is not None:
        b.PrependUint16Slot(1, embedding_dim, 0)
    if total_items is not None:
        b.PrependUint64Slot(2, total_items, 0)
    if num_leaves is not None:
        b.PrependUint32Slot(3, num_leaves, 0)
    if tree.root is not None:
        b.PrependUint32Slot(4, tree.root, 0)
    for slot, off in ((5, node_vec), (6, batches_vec), (7, params), (8, meta_vec),
                      (9, overflow_vec), (10, layers_vec)):
        if off is not None:
            b.PrependUOffsetTRelativeSlot(slot, off, 0)
    b.Finish(b.EndObject())
    return bytes(b.Output())


def trailer(footer_offset: int, footer_length: int) -> bytes:
    return struct.pack("<QQ", footer_offset, footer_length)


def read_trailer(path) -> tuple:
    """(F, L) from the last 16 bytes of the file."""
    with open(path, "rb") as f:
        f.seek(-TRAILER_SIZE, 2)
        return struct.unpack("<QQ", f.read(TRAILER_SIZE))


# ---------------------------------------------------------------------------
# Whole files

BatchLike = Union[np.ndarray, tuple, RawBatch, bytes]


def write_zem(path, batches: Iterable[BatchLike] = (), *, tree: Optional[Tree] = None,
              embedding_dim: Optional[int] = None, dtype: str = "float16",
              compression: Optional[str] = None,
              rows_per_record_batch: Optional[int] = None,
              overflow: Iterable[BatchLike] = (),
              field_layers: Sequence[tuple] = (),
              metadata=None, build_params: Optional[BuildParams] = BuildParams(),
              total_items: Optional[int] = None, version: Optional[str] = "2.0") -> Layout:
    """Writes a complete .zem file and returns its Layout.

    batches / overflow: each item is an (n, dim) array (item indices continue
    from the rows written before), an (item_index, embeddings) pair, a RawBatch
    or bytes (a RawBatch with num_rows 0), written in order as base / overflow
    batches.
    field_layers: (name, [(field_name, arrow_type), ...], [payload bytes, ...]).
    tree: defaults to one leaf holding base batch 0.
    embedding_dim: defaults to the column count of the first array batch.
    total_items: defaults to the sum of num_rows over base and overflow batches.
    """
    layout = Layout()
    next_index = 0
    dim = embedding_dim

    def payload(item):
        nonlocal next_index, dim
        if isinstance(item, bytes):
            return item, 0
        if isinstance(item, RawBatch):
            return item.data, item.num_rows
        if isinstance(item, tuple):
            idx, emb = item
        else:
            emb = np.asarray(item)
            idx = np.arange(next_index, next_index + emb.shape[0], dtype=np.uint32)
        emb = np.asarray(emb)
        if dim is None:
            dim = emb.shape[1]
        next_index += emb.shape[0]
        return item_batch(idx, emb, dtype, compression, rows_per_record_batch), emb.shape[0]

    with open(path, "wb") as f:
        f.write(HEADER)
        pos = 0

        def put(data, num_rows):
            nonlocal pos
            f.write(data)
            d = Descriptor(pos, len(data), num_rows)
            pos += len(data)
            return d

        for item in batches:
            layout.batches.append(put(*payload(item)))
        for item in overflow:
            layout.overflow_batches.append(put(*payload(item)))
        for name, fields, datas in field_layers:
            descs = [put(data, 0) for data in datas]
            layout.field_layers.append(FieldLayer(name, list(fields), descs))
        layout.total_items = sum(d.num_rows for d in layout.batches + layout.overflow_batches)
        if tree is None:
            tree = one_leaf_tree(dim or 0, 0, layout.total_items)
        footer = build_footer(
            embedding_dim=dim or 0,
            total_items=layout.total_items if total_items is None else total_items,
            tree=tree, batches=layout.batches, overflow_batches=layout.overflow_batches,
            field_layers=layout.field_layers, build_params=build_params,
            metadata=metadata, version=version)
        layout.footer_offset = HEADER_SIZE + pos
        layout.footer_length = len(footer)
        f.write(footer)
        f.write(trailer(layout.footer_offset, len(footer)))
    return layout


def write_raw(path, data_region: bytes, footer: bytes, footer_offset: Optional[int] = None,
              footer_length: Optional[int] = None, magic: bytes = MAGIC) -> None:
    """Header, data region, footer and trailer exactly as given: for files
    whose trailer lies (pass footer_offset / footer_length)."""
    f_off = HEADER_SIZE + len(data_region) if footer_offset is None else footer_offset
    f_len = len(footer) if footer_length is None else footer_length
    with open(path, "wb") as f:
        f.write(magic + b"\0\0\0\0" + data_region + footer + trailer(f_off, f_len))


# ---------------------------------------------------------------------------
# Reading footers back (an oracle for footers written by the module)


class _T:
    """Minimal FlatBuffers table access: absent fields come back as None."""

    def __init__(self, buf, pos):
        from flatbuffers.table import Table
        self.t = Table(buf, pos)

    def _off(self, slot):
        return self.t.Offset(4 + 2 * slot)

    def scalar(self, slot, flags):
        o = self._off(slot)
        return self.t.Get(flags, self.t.Pos + o) if o else None

    def string(self, slot):
        o = self._off(slot)
        return self.t.String(self.t.Pos + o) if o else None  # raw bytes

    def numbers(self, slot, flags):
        o = self._off(slot)
        return self.t.GetVectorAsNumpy(flags, o).copy() if o else None

    def table(self, slot):
        o = self._off(slot)
        return _T(self.t.Bytes, self.t.Indirect(self.t.Pos + o)) if o else None

    def tables(self, slot):
        o = self._off(slot)
        if not o:
            return None
        n = self.t.VectorLen(o)
        start = self.t.Vector(o)
        return [_T(self.t.Bytes, self.t.Indirect(start + 4 * i)) for i in range(n)]


def parse_footer(buf: bytes) -> dict:
    """Decodes a footer into plain values; None marks an absent field.
    Strings are decoded as UTF-8 (metadata keys and values included)."""
    from flatbuffers import number_types as N
    buf = bytearray(buf)
    root = _T(buf, N.UOffsetTFlags.py_type(struct.unpack_from("<I", buf, 0)[0]))

    def s(v):
        return None if v is None else v.decode("utf-8")

    def descs(ts):
        if ts is None:
            return None
        return [Descriptor(t.scalar(0, N.Uint64Flags) or 0, t.scalar(1, N.Uint64Flags) or 0,
                           t.scalar(2, N.Uint32Flags) or 0) for t in ts]

    nodes = None
    if root.tables(5) is not None:
        nodes = []
        for t in root.tables(5):
            nodes.append(Node(
                children=t.numbers(0, N.Uint32Flags),
                hyperplanes=t.numbers(1, N.Float32Flags),
                num_bits=t.scalar(2, N.Uint8Flags) or 0,
                bucket_ids=t.numbers(3, N.Uint64Flags),
                centroid=t.numbers(4, N.Float32Flags),
                num_items=t.scalar(5, N.Uint32Flags) or 0,
                batch_index=t.scalar(6, N.Int32Flags),
                depth=t.scalar(7, N.Uint8Flags),
                eigenvalues=t.numbers(8, N.Float32Flags)))
    bp = root.table(7)
    params = None
    if bp is not None:
        params = BuildParams(bp.scalar(0, N.Uint8Flags), bp.scalar(1, N.Uint8Flags),
                             bp.scalar(2, N.Uint32Flags), bp.scalar(3, N.Uint64Flags),
                             s(bp.string(4)), s(bp.string(5)))
    meta = None
    if root.tables(8) is not None:
        meta = [(s(t.string(0)), s(t.string(1))) for t in root.tables(8)]
    layers = None
    if root.tables(10) is not None:
        layers = []
        for t in root.tables(10):
            fields = [(s(f.string(0)), s(f.string(1))) for f in (t.tables(1) or [])]
            layers.append(FieldLayer(s(t.string(0)), fields, descs(t.tables(2)) or []))
    return {
        "version": s(root.string(0)),
        "embedding_dim": root.scalar(1, N.Uint16Flags),
        "total_items": root.scalar(2, N.Uint64Flags),
        "num_leaves": root.scalar(3, N.Uint32Flags),
        "root": root.scalar(4, N.Uint32Flags),
        "nodes": nodes,
        "batches": descs(root.tables(6)),
        "build_params": params,
        "metadata": meta,
        "overflow_batches": descs(root.tables(9)),
        "field_layers": layers,
    }


def read_footer(path) -> dict:
    """parse_footer of the footer the trailer points at, plus its F and L."""
    f_off, f_len = read_trailer(path)
    with open(path, "rb") as f:
        f.seek(f_off)
        out = parse_footer(f.read(f_len))
    out["footer_offset"], out["footer_length"] = f_off, f_len
    return out
