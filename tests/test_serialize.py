"""Byte images of the classifier and the result objects: round trips, pickling
and copies, and refusal of damaged bytes (header, checksum, structure)."""

import copy
import pickle
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import zem
from zem import _core

RNG = np.random.default_rng(5)
X = RNG.standard_normal((300, 12)).astype(np.float32)
XU = X / np.linalg.norm(X, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def fitted():
    c = _core.PyDensityClassifier(12, num_bits=5, num_stability_seeds=2)
    c.fit(X)
    return c


def _objects(c):
    return {
        "classifier": c,
        "unfitted": _core.PyDensityClassifier(7, num_bits=3, seed=2**64 - 1),
        "report": c.report(),
        "bit_depth_stats": _core.py_analyze_bit_depths(X, min_bits=3, max_bits=4)[0],
        "bridge_analysis": c.analyze_bridges(XU, bridge_threshold=0.6, connection_threshold=0.2),
        "bridge_persistence": c.bridge_persistence(XU),
        "multi_resolution": c.multi_resolution_analysis(dense_threshold=4),
        "empty_bridges": c.analyze_bridges(np.zeros((0, 12), np.float32)),
        "empty_persistence": c.bridge_persistence(np.zeros((0, 12), np.float32)),
    }


KINDS = ["classifier", "unfitted", "report", "bit_depth_stats", "bridge_analysis",
         "bridge_persistence", "multi_resolution", "empty_bridges", "empty_persistence"]


def _observable(obj):
    """Everything Python can read of an object, for comparing copies."""
    out = [str(obj), repr(obj)]
    if isinstance(obj, _core.PyDensityClassifier):
        if obj.is_fitted():
            out += [obj.get_bucket_ids().tolist(), obj.get_bucket_sizes().tolist(),
                    obj.get_centroid_similarities().tolist(), obj.get_isolation_scores().tolist(),
                    obj.get_stability_scores().tolist(), obj.get_eigenvalues().tolist(),
                    obj.get_hyperplanes().tolist()]
    elif isinstance(obj, _core.PyBridgeAnalysis):
        out += [obj.bridge_indices, obj.bucket_ids, obj.top_connected_pairs(10**6),
                [obj.get_bridge_connections(i) for i in range(len(obj.bridge_indices))],
                [a.tolist() for a in obj.adjacency_pairs()]]
    elif isinstance(obj, _core.PyBridgePersistence):
        out += [obj.bridge_persistence, obj.bridge_ratio, obj.pairs_per_depth,
                obj.top_persistent_pairs(10**6)]
    elif isinstance(obj, _core.PyMultiResolutionAnalysis):
        out += [obj.recovery_depth, obj.recovery_ratio, obj.mean_size_per_depth]
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_round_trip_pickle_and_copies_keep_everything(fitted, kind):
    obj = _objects(fitted)[kind]
    data = obj.to_bytes()
    for again in (type(obj).from_bytes(data), type(obj).from_bytes(bytearray(data)),
                  type(obj).from_bytes(memoryview(data)), pickle.loads(pickle.dumps(obj)),
                  copy.copy(obj), copy.deepcopy(obj)):
        assert type(again) is type(obj)
        assert again is not obj
        assert again.to_bytes() == data
        assert _observable(again) == _observable(obj)


def test_copies_of_the_classifier_are_independent(fitted):
    ids = fitted.get_bucket_ids().copy()
    for dup in (copy.copy(fitted), copy.deepcopy(fitted), pickle.loads(pickle.dumps(fitted))):
        dup.fit(X[:40])
        dup.voronoi_refine(XU[:40])
    assert np.array_equal(fitted.get_bucket_ids(), ids)
    assert fitted.report().corpus_size == 300


def test_the_pickle_names_only_the_restore_function_and_the_class():
    c = _core.PyDensityClassifier(3)
    restore, (name, data) = c.__reduce__()
    assert restore is zem._pickle.restore
    assert name == "PyDensityClassifier" and data == c.to_bytes()


@pytest.mark.parametrize("name", ["os.system", "PyZemFile", "__class__", "", 3, "py_build_knn_graph"])
def test_restore_refuses_every_other_name(name):
    with pytest.raises(ValueError, match="not a restorable zem class"):
        zem._pickle.restore(name, _core.PyDensityClassifier(3).to_bytes())


# ---------------------------------------------------------------------------
# The format, written independently of the native writer.

def _frame(kind, payload, version=1):
    head = b"ZEMS" + struct.pack("<HHQ", version, kind, len(payload)) + payload
    return head + struct.pack("<I", zlib.crc32(head))


def _vec(fmt, values):
    return struct.pack("<Q", len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)


def classifier_bytes(dim=2, num_bits=1, seed=31, stab=0, skip=False, planes=((1.0, 0.0),),
                     eig=(), var=0.0, ids=(0, 1, 1), sizes=(1, 2, 2), num_buckets=2,
                     sims=None, iso=None, stability=None, fitted=True, plane_shape=None):
    n = len(ids)
    sims = sims if sims is not None else [1.0] * len(sizes)
    iso = iso if iso is not None else [0.0] * len(sizes)
    stability = stability if stability is not None else [1.0] * len(sizes)
    p = struct.pack("<QQQQ?", dim, num_bits, seed, stab, skip)
    if planes is None:
        p += b"\x00"
    else:
        rows, cols = plane_shape or (len(planes), len(planes[0]) if planes else dim)
        p += b"\x01" + struct.pack("<QQ", rows, cols) + _vec("f", [v for r in planes for v in r])
    p += _vec("f", eig) + struct.pack("<f", var) + _vec("Q", ids) + _vec("I", sizes)
    p += struct.pack("<Q", num_buckets) + _vec("f", sims) + _vec("f", iso) + _vec("f", stability)
    p += struct.pack("<?", fitted)
    assert n >= 0
    return _frame(1, p)


def test_unfitted_classifiers_keep_any_configuration():
    data = classifier_bytes(num_bits=2**64 - 1, planes=None, ids=(), sizes=(), num_buckets=0, fitted=False)
    assert _core.PyDensityClassifier.from_bytes(data).to_bytes() == data


def test_independent_writer_matches_and_loads():
    c = _core.PyDensityClassifier.from_bytes(classifier_bytes())
    assert c.get_bucket_ids().tolist() == [0, 1, 1]
    assert c.get_bucket_sizes().tolist() == [1, 2, 2]
    assert c.get_hyperplanes().tolist() == [[1.0, 0.0]]
    assert c.to_bytes() == classifier_bytes()
    assert c.hash_rows(np.array([[1, 0], [-1, 0]], np.float32)).tolist() == [1, 0]


@pytest.mark.parametrize("fields,message", [
    (dict(sizes=(1, 2, 1)), "bucket_sizes of item 2: expected 2, found 1"),
    (dict(num_buckets=3), "num_buckets: expected 2, found 3"),
    (dict(sizes=(1, 2)), "bucket_sizes entries: expected 3, found 2"),
    (dict(iso=[0.0]), "isolation_scores entries: expected 3, found 1"),
    (dict(stability=[1.0] * 4), "stability_scores entries: expected 3, found 4"),
    (dict(sims=[]), "centroid_similarities entries: expected 3, found 0"),
    (dict(planes=((1.0, 0.0, 0.0),)), "hyperplane columns: expected 2, found 3"),
    (dict(plane_shape=(5, 2)), "hyperplane values"),
    (dict(plane_shape=(2**63, 2)), "hyperplane values"),
    (dict(fitted=False), "per-item state on a classifier marked unfitted"),
    (dict(num_bits=2**63), "num_bits: expected at most 16777216 for a fitted classifier, found 9223372036854775808"),
    (dict(dim=0, planes=(), plane_shape=(2**40, 0)), "hyperplane columns: expected at least 1, found 0"),
], ids=lambda v: v if isinstance(v, str) else ",".join(v))
def test_inconsistent_fields_are_refused_with_what_is_wrong(fields, message):
    with pytest.raises(ValueError, match=message):
        _core.PyDensityClassifier.from_bytes(classifier_bytes(**fields))


def _resign(data):
    return data[:-4] + struct.pack("<I", zlib.crc32(data[:-4]))


@pytest.mark.parametrize("damage,message", [
    (lambda b: b[:10], "expected at least 20 bytes, found 10"),
    (lambda b: b"ZEMX" + b[4:], "expected magic ZEMS"),
    (lambda b: _resign(b[:4] + struct.pack("<H", 2) + b[6:]), "unsupported format version 2"),
    (lambda b: _resign(b[:6] + struct.pack("<H", 3) + b[8:]), "expected a PyDensityClassifier record, found PyBitDepthStats"),
    (lambda b: _resign(b[:6] + struct.pack("<H", 99) + b[8:]), "found unknown record"),
    (lambda b: b[:-5] + b[-4:], r"\(truncated\)"),
    (lambda b: b + b"\x00", "payload bytes, found"),
    (lambda b: b[:20] + bytes([b[20] ^ 1]) + b[21:], "checksum mismatch"),
    (lambda b: _resign(b[:16 + 32] + b"\x07" + b[16 + 33:]), "skip_isolation: expected 0 or 1, found 7"),
    (lambda b: _resign(b[:8] + struct.pack("<Q", len(b) - 20 + 1) + b[16:-4] + b"\x00" + b[-4:]),
     "unread payload bytes"),
], ids=["short", "magic", "version", "kind", "unknown-kind", "truncated", "trailing", "checksum",
        "bool", "extra-payload"])
def test_damaged_frames_are_refused(damage, message):
    good = classifier_bytes()
    with pytest.raises(ValueError, match=message):
        _core.PyDensityClassifier.from_bytes(damage(good))


def test_every_truncation_is_refused(fitted):
    for obj in _objects(fitted).values():
        data = obj.to_bytes()
        for cut in range(0, len(data), max(1, len(data) // 97)):
            with pytest.raises(ValueError):
                type(obj).from_bytes(data[:cut])


def test_claimed_counts_beyond_the_bytes_are_refused_before_allocating():
    # ids claims 2^61 values: the reader must not try to allocate them.
    data = bytearray(classifier_bytes())
    at = data.index(struct.pack("<Q", 3) + struct.pack("<Q", 0) + struct.pack("<Q", 1))
    data[at:at + 8] = struct.pack("<Q", 2**61)
    with pytest.raises(ValueError, match="values claimed"):
        _core.PyDensityClassifier.from_bytes(_resign(bytes(data)))


@pytest.mark.parametrize("cls", [_core.PyDensityClassifier, _core.PyBridgeAnalysis])
@pytest.mark.parametrize("arg", ["text", 12, None, [1, 2]])
def test_from_bytes_takes_a_buffer(cls, arg):
    with pytest.raises(TypeError, match="argument 'data'"):
        cls.from_bytes(arg)


# ---------------------------------------------------------------------------
# Bounded mutation fuzz, in a child interpreter so a crash fails the test.

FUZZ = textwrap.dedent(
    """
    import random, struct, sys, time, zlib
    import numpy as np
    from zem import _core
    rng = np.random.default_rng(1)
    x = rng.standard_normal((120, 6)).astype(np.float32)
    xu = x / np.linalg.norm(x, axis=1, keepdims=True)
    c = _core.PyDensityClassifier(6, num_bits=4)
    c.fit(x)
    objs = [c, c.report(), _core.py_analyze_bit_depths(x, min_bits=2, max_bits=3)[0],
            c.analyze_bridges(xu, 0.7, 0.1), c.bridge_persistence(xu), c.multi_resolution_analysis(3)]
    r = random.Random(7)
    deadline = time.monotonic() + 8.0
    loaded = refused = 0
    for trial in range(3000):
        if time.monotonic() > deadline:
            break
        obj = objs[trial % len(objs)]
        data = bytearray(obj.to_bytes())
        for _ in range(r.randint(1, 4)):
            op = r.random()
            pos = r.randrange(16, len(data) - 4) if len(data) > 20 else 0
            if op < 0.6:
                data[pos] = r.randrange(256)
            elif op < 0.8:
                width = r.choice((4, 8))
                data[pos:pos + width] = struct.pack("<Q", r.choice((0, 1, 2**32, 2**63, r.randrange(2**64))))[:width]
            elif op < 0.9:
                del data[pos:pos + r.randint(1, 16)]
            else:
                data[pos:pos] = bytes(r.randrange(256) for _ in range(r.randint(1, 16)))
        if len(data) >= 20:
            data[8:16] = struct.pack("<Q", len(data) - 20)
            if trial % 5:  # most trials re-sign, so the structure checks are reached
                data[-4:] = struct.pack("<I", zlib.crc32(bytes(data[:-4])))
        try:
            again = type(obj).from_bytes(bytes(data))
        except ValueError:
            refused += 1
            continue
        loaded += 1
        # Whatever loads must be usable without reading out of range.
        str(again); repr(again)
        b = again.to_bytes()
        assert type(obj).from_bytes(b).to_bytes() == b
        if hasattr(again, "as_arrays"):
            again.as_arrays()
        if isinstance(again, _core.PyBridgeAnalysis):
            again.top_connected_pairs(5); again.adjacency_pairs()
            for i in range(min(3, len(again.bridge_indices))):
                again.get_bridge_connections(i)
        if isinstance(again, _core.PyBridgePersistence):
            again.top_persistent_pairs(5)
            if again.n_items: again.item_profile(again.n_items - 1)
        if isinstance(again, _core.PyMultiResolutionAnalysis) and again.n_items:
            again.item_profile(again.n_items - 1)
        if isinstance(again, _core.PyDensityClassifier) and again.is_fitted():
            again.report()
            if struct.unpack_from("<Q", b, 24)[0] <= 128:  # num_bits: one pass per depth
                again.multi_resolution_analysis()
            n = len(again.get_bucket_ids())
            if n and again.get_hyperplanes() is not None and again.get_hyperplanes().shape[1] == 6:
                again.hash_rows(x[:3])
            if n == 120:
                again.voronoi_refine(xu); again.analyze_bridges(xu)
    print(loaded, refused)
    """
)


def test_mutated_bytes_are_refused_or_load_into_a_usable_object():
    proc = subprocess.run([sys.executable, "-c", FUZZ], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    loaded, refused = map(int, proc.stdout.split())
    assert refused > 0
