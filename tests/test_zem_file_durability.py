"""Crashes, failing system calls and concurrent writers against the corpus file.

The heavy checks run in a child interpreter (tests/support/durability_child.py)
that reports what it found; the fault modes preload the fault shim built from
tests/native/fault_shim.c. Every loop there is bounded in trials.
"""

import errno
import fcntl
import json
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.durability import (BASE_ITEMS, ZemFile, compact_tmp_path, leftovers, make_corpus,
                                payload, read_state, state_of)
from support.native import native_lib
from zem import _core

HERE = Path(__file__).resolve().parent
DRIVER = HERE / "support" / "durability_child.py"


def shim_env(**extra):
    env = dict(os.environ)
    shim = str(native_lib("fault_shim"))
    env.update(LD_PRELOAD=shim, ZEM_FAULT_SHIM=shim, **extra)
    return env


LOOP_OPS = ("append_items", "append_field_layer", "update_metadata", "compact")


@pytest.fixture(scope="module")
def driven(tmp_path_factory):
    """Runs every driver mode at once, each in its own child and directory
    (they are independent, and together they would take several seconds)."""
    # The writers wait for each other's flushes, which a busy disk can make
    # slow: a generous bound keeps that from reading as a lock conflict.
    runs = {"faults": shim_env(), "kill_points": shim_env(),
            "two_writers": dict(os.environ, ZEM_LOCK_TIMEOUT_MS="60000")}
    for op in LOOP_OPS:
        runs[f"random_kills:{op}"] = dict(os.environ, ZEM_CRASH_TRIALS="40")
    procs = {}
    for mode, env in runs.items():
        where = tmp_path_factory.mktemp(mode.replace(":", "_"))
        procs[mode] = subprocess.Popen([sys.executable, str(DRIVER), mode, str(where)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, env=env)
    results = {}
    for mode, proc in procs.items():
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        results[mode] = (proc.returncode, out, err)
    return results


def report_of(driven, mode):
    code, out, err = driven[mode]
    assert code == 0, out[-2000:] + err[-4000:]
    line = next(line for line in out.splitlines() if line.startswith("RESULT "))
    result = json.loads(line[len("RESULT "):])
    assert result["problems"] == []
    return result["report"]


def test_each_failing_call_leaves_the_before_state_at_once(driven):
    report = report_of(driven, "faults")
    for op in ("append_items", "append_field_layer", "update_metadata", "update_tree"):
        # Journal, payloads, footer and trailer are written; the file is cut
        # once; journal, directory and file are flushed, all before the
        # commit point.
        assert report[f"{op}/write"]["calls"] >= 3
        assert report[f"{op}/write"]["before"] == report[f"{op}/write"]["calls"]
        assert report[f"{op}/ftruncate"] == {"calls": 1, "before": 1, "after": 0}
        fsync = report[f"{op}/fsync"]
        assert fsync["calls"] >= 3 and fsync["before"] == fsync["calls"]
        assert report[f"{op}/rename"]["calls"] == 0  # in place, no renames
        # Removing the journal comes after it: the write is reported done,
        # and the journal left behind is dropped by the next open.
        assert report[f"{op}/unlink"] == {"calls": 1, "before": 0, "after": 1}
    assert report["compact/rename"] == {"calls": 1, "before": 1, "after": 0}
    # The rename is the commit point of compact; only the last flush follows.
    assert report["compact/fsync"]["after"] == 1


def test_a_crash_at_any_write_flush_or_cut_leaves_one_of_the_two_states(driven):
    report = report_of(driven, "kill_points")
    for op, counts in report.items():
        assert counts["points"] >= 7, op
        assert counts["before"] + counts["after"] == counts["points"], op


@pytest.mark.parametrize("op", LOOP_OPS)
def test_random_kills_during_looped_writes(driven, op):
    counts = report_of(driven, f"random_kills:{op}")[op]
    assert counts["survived"] == counts["trials"] == 40


def test_two_processes_appending_in_turn_keep_every_batch(driven):
    assert report_of(driven, "two_writers") == {"kept": 100, "written": 100}


# ---------------------------------------------------------------------------
# Other writers, seen from one process


@pytest.fixture
def corpus(tmp_path):
    path = tmp_path / "c.zem"
    make_corpus(path)
    return path


def test_a_stale_object_appends_after_the_other_writers_data(corpus):
    first, second = ZemFile.open(str(corpus)), ZemFile.open(str(corpus))
    first.append_items([payload("a", 0, 5000)], [2])
    first.update_metadata({"by": "first"})  # same footer length as before
    second.append_items([payload("b", 0, 300)], [1])
    first.append_field_layer("late", "v", "int32", [payload("l", 0, 77)])
    s = read_state(corpus)
    assert s.overflow == [payload("a", 0, 5000), payload("b", 0, 300)]
    assert s.layers == [("late", [payload("l", 0, 77)])]
    assert s.total_items == BASE_ITEMS + 3 and s.metadata["by"] == "first"
    assert state_of(first) == s
    second.update_metadata({"by": "second"})  # does not undo the layer
    assert read_state(corpus).layers == s.layers


@pytest.mark.parametrize("damage", ["truncate", "rewrite_footer"])
def test_a_file_cut_or_rewritten_by_someone_else_is_not_written(corpus, damage):
    f = ZemFile.open(str(corpus))
    f.append_items([payload("a", 0, 4000)], [1])
    if damage == "truncate":
        os.truncate(corpus, 100)
    else:  # a foreign writer's footer that no longer lists our batch
        other = corpus.with_name("other.zem")
        make_corpus(other)
        with open(corpus, "r+b") as out:
            out.truncate(0)
            out.write(other.read_bytes())
    before = corpus.read_bytes()
    with pytest.raises(OSError, match="truncated or rewritten by another program"):
        f.append_items([payload("a", 1, 4000)], [1])
    assert corpus.read_bytes() == before
    assert not leftovers(corpus)


def hold_ofd_lock(f, start, length):
    # An open-file-description lock: a traditional one would be released by
    # the first descriptor of the file this process closes.
    flock = struct.pack("hh4xqqi4x", fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
    fcntl.fcntl(f, fcntl.F_OFD_SETLK, flock)


def test_a_second_writer_waits_a_bounded_time(corpus, monkeypatch):
    monkeypatch.setenv("ZEM_LOCK_TIMEOUT_MS", "100")
    f = ZemFile.open(str(corpus))
    before = corpus.read_bytes()
    seen = state_of(f)
    with open(corpus, "r+b") as holder:
        hold_ofd_lock(holder, 0, 2)  # what a writer in place holds
        # Writers and new readers wait for the writer; open objects read on.
        for call in (lambda: f.append_items([b"x"], [1]), f.update_tree,
                     lambda: ZemFile.open(str(corpus))):
            with pytest.raises(OSError, match="is locked by another writer"):
                call()
        assert state_of(f) == seen
    assert corpus.read_bytes() == before
    f.append_items([b"x"], [1])  # free again
    assert read_state(corpus).overflow == [b"x"]


def test_readers_do_not_wait_for_a_compaction(corpus, monkeypatch):
    monkeypatch.setenv("ZEM_LOCK_TIMEOUT_MS", "100")
    f = ZemFile.open(str(corpus))
    with open(corpus, "r+b") as holder:
        hold_ofd_lock(holder, 0, 1)  # what a compaction holds
        assert read_state(corpus) == state_of(f)
        _core.PyZemSearcher.open(str(corpus))
        with pytest.raises(OSError, match="is locked by another writer"):
            f.update_tree()


def test_readers_keep_the_inode_across_another_objects_compact(corpus):
    writer = ZemFile.open(str(corpus))
    writer.append_items([payload("a", 0, 3000)], [1])
    reader = ZemFile.open(str(corpus))
    seen = state_of(reader)
    writer.compact()
    assert state_of(reader) == seen
    with pytest.raises(OSError, match="replaced by another program"):
        reader.append_items([b"x"], [1])
    assert read_state(corpus).base == seen.base + seen.overflow


def test_compact_removes_a_temporary_file_left_by_a_crash(corpus):
    f = ZemFile.open(str(corpus))
    f.append_items([payload("a", 0, 100)], [1])
    tmp = compact_tmp_path(str(corpus))
    Path(tmp).write_bytes(b"half a file")
    f.compact()
    assert not os.path.lexists(tmp)
    assert read_state(corpus).overflow == []


# ---------------------------------------------------------------------------
# Errors of the system, as Python exceptions

CHILD = """
import ctypes, errno, os, sys
sys.path.insert(0, {tests!r})
from support.durability import ZemFile, make_corpus, payload, read_state, state_of
from zem import _core
lib = ctypes.CDLL(os.environ["ZEM_FAULT_SHIM"])
lib.zem_fault_arm.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
lib.zem_fault_disarm.restype = ctypes.c_long
path = sys.argv[1]
make_corpus(path)

def crash_appending(name):
    # A child appending through `name` dies writing the first payload.
    pid = os.fork()
    if pid == 0:
        f = ZemFile.open(name)
        lib.zem_fault_arm(b"write", 2, -1)
        f.append_items([payload("a", 0, 9000)], [1])
        os._exit(0)
    os.waitpid(pid, 0)
"""


def run_child(tmp_path, body):
    script = CHILD.format(tests=str(HERE)) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path / "c.zem")],
                          capture_output=True, text=True, timeout=60, env=shim_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_refused_permission_is_a_permission_error_naming_the_file(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        lib.zem_fault_arm(b"open_write", 1, errno.EACCES)
        try:
            f.append_items([b"x"], [1])
        except PermissionError as e:
            assert e.errno == errno.EACCES and e.filename == path, e
        else:
            raise AssertionError("no PermissionError")
        lib.zem_fault_arm(b"open_write", 0, 0)
        assert f.num_overflow_batches == 0
    """)


def test_a_hot_journal_that_cannot_be_rolled_back_is_a_clear_error(tmp_path):
    run_child(tmp_path, """
        before = read_state(path)
        crash_appending(path)
        assert os.path.exists(path + ".journal")
        for opener in (ZemFile.open, lambda p: _core.PyZemSearcher.open(p, lazy=True)):
            lib.zem_fault_arm(b"open_write", 1, errno.EROFS)
            try:
                opener(path)
            except OSError as e:
                assert "cannot be rolled back" in str(e) and e.errno == errno.EROFS, e
            else:
                raise AssertionError("opened a half-written file")
        lib.zem_fault_arm(b"open_write", 0, 0)
        assert read_state(path) == before  # rolled back once writing is possible
        assert not os.path.exists(path + ".journal")
    """)


def test_a_journal_left_by_a_finished_write_needs_no_write_access(tmp_path):
    run_child(tmp_path, """
        f = ZemFile.open(path)
        lib.zem_fault_arm(b"unlink", 1, errno.EIO)  # the journal stays behind
        f.append_items([payload("a", 0, 9000)], [1])
        lib.zem_fault_arm(b"unlink", 0, 0)
        assert os.path.exists(path + ".journal")
        lib.zem_fault_arm(b"open_write", 1, errno.EROFS)
        g = ZemFile.open(path)  # cannot drop the journal, and need not
        assert lib.zem_fault_disarm() == 1
        assert state_of(g).overflow == [payload("a", 0, 9000)]
        assert os.path.exists(path + ".journal")
        f.append_items([b"next"], [1])  # the next writer drops it
        assert not os.path.exists(path + ".journal")
        assert read_state(path).overflow == [payload("a", 0, 9000), b"next"]
    """)


def test_a_crash_through_a_symbolic_link_is_rolled_back_through_any_name(tmp_path):
    run_child(tmp_path, """
        link = path + ".link"
        os.symlink(path, link)
        before = read_state(path)
        crash_appending(link)
        assert os.path.exists(path + ".journal") and not os.path.exists(link + ".journal")
        assert read_state(path) == before
    """)


@pytest.mark.parametrize("opener,types", [
    (ZemFile.open, (FileNotFoundError,)),
    (_core.PyZemSearcher.open, (FileNotFoundError, ValueError,
                                _core.PyZemSearcher.CorpusNotFoundError)),
])
def test_a_missing_file_is_file_not_found_with_its_name(tmp_path, opener, types):
    missing = str(tmp_path / "missing.zem")
    with pytest.raises(types[0]) as info:
        opener(missing)
    assert isinstance(info.value, types) and info.value.filename == missing
    assert info.value.errno == errno.ENOENT


def test_searcher_permission_error_is_also_a_value_error(tmp_path):
    run_child(tmp_path, """
        lib.zem_fault_arm(b"open", 1, errno.EACCES)
        try:
            _core.PyZemSearcher.open(path)
        except ValueError as e:
            assert isinstance(e, PermissionError) and e.filename == path, e
            assert type(e) is _core.PyZemSearcher.CorpusPermissionError
        else:
            raise AssertionError("opened")
    """)
