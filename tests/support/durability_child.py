"""Driver of the crash, fault-injection and two-writer checks.

Run as a script in a child interpreter (the fault modes with the fault shim in
LD_PRELOAD): `durability_child.py MODE DIR [SEED]`. It prints one line
"RESULT <json>" with what it counted and every mismatch it found; the pytest
side asserts on that. Every loop is bounded in trials.
"""

import ctypes
import errno
import json
import os
import random
import select
import shutil
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from support.durability import (BASE_ITEMS, ZemFile, leftovers, make_corpus,  # noqa: E402
                                payload, read_state, state_of)
from zem import _core  # noqa: E402

KINDS = ("write", "fsync", "ftruncate", "rename", "unlink")


def shim():
    lib = ctypes.CDLL(os.environ["ZEM_FAULT_SHIM"])
    lib.zem_fault_arm.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
    lib.zem_fault_disarm.restype = ctypes.c_long
    return lib


# ---------------------------------------------------------------------------
# One call of each operation, on a file that already has an overflow batch
# and a field layer (so that compact has work)

SINGLE_OPS = {
    "append_items": lambda f: f.append_items(
        [payload("a", 0, 300_000), payload("a", 1, 5000)], [3, 2]),
    "append_field_layer": lambda f: f.append_field_layer(
        "L", "v", "int32", [payload("l", 0, 70_000), payload("l", 1, 100)]),
    "update_metadata": lambda f: f.update_metadata({"n": "1", "pad": "p" * 5000}),
    "update_tree": lambda f: f.update_tree(),
    "compact": lambda f: f.compact(),
}


def prepared(dirpath) -> Path:
    base = Path(dirpath) / "prepared.zem"
    if not base.exists():
        make_corpus(base)
        f = ZemFile.open(str(base))
        f.append_items([payload("o", 0, 20_000)], [4])
        f.append_field_layer("old", "v", "int32", [payload("k", 0, 3000)])
    return base


def fresh_copy(dirpath, name="t.zem") -> Path:
    path = Path(dirpath) / name
    for stale in leftovers(path):
        os.unlink(stale)
    shutil.copyfile(prepared(dirpath), path)
    return path


def states_around(dirpath, op):
    """The states before and after one successful `op`."""
    path = fresh_copy(dirpath, "ref.zem")
    before = read_state(path)
    SINGLE_OPS[op](ZemFile.open(str(path)))
    return before, read_state(path)


def check_follow_up(f, path, problems, label):
    """The object and the file take another append and keep everything."""
    try:
        expected = state_of(f)
        f.append_items([b"tail"], [1])
        now = read_state(path)
        if now.overflow != expected.overflow + [b"tail"] or now.base != expected.base:
            problems.append(f"{label}: follow-up append lost data")
    except Exception as e:  # noqa: BLE001 - reported, not raised
        problems.append(f"{label}: follow-up append failed: {e!r}")


def count_calls(lib, dirpath, op, kind):
    """How many calls of `kind` one `op` makes."""
    f = ZemFile.open(str(fresh_copy(dirpath)))
    lib.zem_fault_arm(kind.encode(), 0, 0)
    SINGLE_OPS[op](f)
    return lib.zem_fault_disarm()


def mode_faults(dirpath):
    lib = shim()
    problems, report = [], {}
    for op in SINGLE_OPS:
        before, after = states_around(dirpath, op)
        for kind in KINDS:
            calls = count_calls(lib, dirpath, op, kind)
            found = {"calls": calls, "before": 0, "after": 0}
            for n in range(1, calls + 1):
                err = errno.EIO if n % 2 else errno.ENOSPC
                label = f"{op}/{kind}#{n}"
                path = fresh_copy(dirpath)
                f = ZemFile.open(str(path))
                lib.zem_fault_arm(kind.encode(), n, err)
                try:
                    SINGLE_OPS[op](f)
                    raised = None
                except OSError as e:
                    raised = e
                finally:
                    lib.zem_fault_disarm()
                on_disk = read_state(path)
                if raised is not None:
                    found["before"] += 1
                    if raised.errno != err:
                        problems.append(f"{label}: errno {raised.errno} for {err}: {raised}")
                    if on_disk != before:
                        problems.append(f"{label}: failed call did not leave the before-state")
                else:
                    found["after"] += 1
                    if on_disk != after:
                        problems.append(f"{label}: returned but the file is not the after-state")
                if state_of(f) != on_disk:
                    problems.append(f"{label}: object and file disagree")
                if leftovers(path):
                    problems.append(f"{label}: left {leftovers(path)}")
                check_follow_up(f, path, problems, label)
            report[f"{op}/{kind}"] = found
    return {"report": report, "problems": problems}


# ---------------------------------------------------------------------------
# Crashes at every write, flush, cut and rename of each operation

def run_killed(path, op, kind, n, lib):
    pid = os.fork()
    if pid == 0:
        try:
            f = ZemFile.open(str(path))
            lib.zem_fault_arm(kind.encode(), n, -1)
            SINGLE_OPS[op](f)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL


def open_after_crash(path, use_searcher, problems, label):
    """Opens as a reader would; the searcher (lazy) must roll back as well."""
    try:
        if use_searcher:
            _core.PyZemSearcher.open(str(path), lazy=True)
            if os.path.exists(str(path) + ".journal"):
                problems.append(f"{label}: the searcher left the journal")
        return read_state(path)
    except Exception as e:  # noqa: BLE001
        problems.append(f"{label}: file does not open: {e!r}")
        return None


def mode_kill_points(dirpath):
    lib = shim()
    problems, report = [], {}
    trial = 0
    for op in SINGLE_OPS:
        before, after = states_around(dirpath, op)
        counts = {"points": 0, "before": 0, "after": 0}
        for kind in KINDS:
            for n in range(1, count_calls(lib, dirpath, op, kind) + 1):
                label = f"{op}/{kind}#{n}"
                path = fresh_copy(dirpath)
                if not run_killed(path, op, kind, n, lib):
                    problems.append(f"{label}: child was not killed")
                    continue
                counts["points"] += 1
                trial += 1
                now = open_after_crash(path, trial % 2 == 0, problems, label)
                if now == before:
                    counts["before"] += 1
                elif now == after:
                    counts["after"] += 1
                elif now is not None:
                    problems.append(f"{label}: neither the before- nor the after-state")
                if op == "compact":
                    ZemFile.open(str(path)).compact()  # removes a stale temporary file
                if leftovers(path):
                    problems.append(f"{label}: left {leftovers(path)}")
        report[op] = counts
    return {"report": report, "problems": problems}


# ---------------------------------------------------------------------------
# SIGKILL at random moments of a loop of operations

def loop_op(op, f, k):
    if op == "append_items":
        f.append_items([payload("a", k, 1 << 20)], [1])
    elif op == "append_field_layer":
        f.append_field_layer(f"L{k}", "v", "int32", [payload("l", k, 200_000)])
    elif op == "update_metadata":
        f.update_metadata({"n": str(k + 1), "pad": "p" * (k * 997 % 6000)})
    else:  # compact alternating with appends
        if k % 2 == 0:
            f.append_items([payload("c", k // 2, 256 << 10)], [1])
        else:
            f.compact()


def expected_after(op, m, base):
    """Checks of the state after the first m operations of the loop."""
    if op == "append_items":
        return lambda s: (s.base == base.base and s.total_items == BASE_ITEMS + m and
                          s.overflow == [payload("a", j, 1 << 20) for j in range(m)])
    if op == "append_field_layer":
        return lambda s: (s.base == base.base and s.total_items == BASE_ITEMS and
                          s.layers == [(f"L{j}", [payload("l", j, 200_000)]) for j in range(m)])
    if op == "update_metadata":
        want = {"n": "0"} if m == 0 else {"n": str(m), "pad": "p" * ((m - 1) * 997 % 6000)}
        return lambda s: s.base == base.base and s.metadata == want and s.overflow == []
    appended = (m + 1) // 2
    items = base.base + [payload("c", j, 256 << 10) for j in range(appended)]
    return lambda s: (s.base + s.overflow == items and len(s.overflow) == m % 2 and
                      s.total_items == BASE_ITEMS + appended)


LOOP_OPS = ("append_items", "append_field_layer", "update_metadata", "compact")


def mode_random_kills(dirpath, trials, seed, ops=LOOP_OPS):
    rng = random.Random(seed)
    problems, report = [], {}
    for op in ops:
        base_path = Path(dirpath) / "base.zem"
        make_corpus(base_path)
        base = read_state(base_path)
        counts = {"trials": 0, "survived": 0, "ops_committed": 0}
        for trial in range(trials):
            label = f"{op} trial {trial}"
            path = Path(dirpath) / "k.zem"
            for stale in leftovers(path):
                os.unlink(stale)
            shutil.copyfile(base_path, path)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    f = ZemFile.open(str(path))
                    for k in range(10_000):
                        loop_op(op, f, k)
                        os.write(w, b"+")
                finally:
                    os._exit(0)
            os.close(w)
            time.sleep(rng.uniform(0.0, 0.015))
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            done = 0
            while select.select([r], [], [], 0)[0]:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                done += len(chunk)
            os.close(r)
            counts["trials"] += 1
            now = open_after_crash(path, trial % 2 == 1, problems, label)
            if now is None:
                continue
            if expected_after(op, done, base)(now) or expected_after(op, done + 1, base)(now):
                counts["survived"] += 1
                counts["ops_committed"] += done
            else:
                problems.append(f"{label}: state after {done} reported operations is neither "
                                f"that nor the next one")
            if op == "compact":
                ZemFile.open(str(path)).compact()
                if leftovers(path):
                    problems.append(f"{label}: left {leftovers(path)} after the next compact")
        report[op] = counts
    return {"report": report, "problems": problems}


# ---------------------------------------------------------------------------
# Two processes appending to one file

def mode_two_writers(dirpath, batches):
    path = Path(dirpath) / "two.zem"
    make_corpus(path)
    go_r, go_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pids = []
    for who in (0, 1):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                f = ZemFile.open(str(path))  # both open before either writes
                os.write(ready_w, b"r")
                os.read(go_r, 1)
                for i in range(batches):
                    f.append_items([payload(f"w{who}", i, 40_000 + 997 * i)], [1])
                code = 0
            except Exception as e:  # noqa: BLE001
                sys.stderr.write(f"writer {who}: {e!r}\n")
            finally:
                os._exit(code)
        pids.append(pid)
    for _ in pids:
        os.read(ready_r, 1)
    os.write(go_w, b"gg")
    problems = []
    for who, pid in enumerate(pids):
        _, status = os.waitpid(pid, 0)
        if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
            problems.append(f"writer {who} failed")
    s = read_state(path)
    kept = 0
    for who in (0, 1):
        mine = [b for b in s.overflow if b.startswith(f"w{who}:".encode())]
        want = [payload(f"w{who}", i, 40_000 + 997 * i) for i in range(batches)]
        if mine != want:
            problems.append(f"writer {who}: {len(mine)} batches, not its {batches} in order")
        kept += sum(1 for b in mine if b in want)
    if len(s.overflow) != 2 * batches or s.total_items != BASE_ITEMS + 2 * batches:
        problems.append(f"{len(s.overflow)} overflow batches, {s.total_items} items")
    return {"report": {"kept": kept, "written": 2 * batches}, "problems": problems}


def main():
    mode, dirpath = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if mode == "faults":
        result = mode_faults(dirpath)
    elif mode == "kill_points":
        result = mode_kill_points(dirpath)
    elif mode.startswith("random_kills"):  # random_kills or random_kills:<operation>
        ops = (mode.split(":", 1)[1],) if ":" in mode else LOOP_OPS
        result = mode_random_kills(dirpath, int(os.environ.get("ZEM_CRASH_TRIALS", "40")), seed,
                                   ops)
    elif mode == "two_writers":
        result = mode_two_writers(dirpath, 50)
    else:
        raise SystemExit(f"unknown mode {mode}")
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
