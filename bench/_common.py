"""What every benchmark of bench/ shares: timing rules for zem and its peers,
the description of the machine and of the peers' BLAS, and the JSON record.

Timing: every contender is warmed up once and then timed best of three in
the same process state (`best_of`). Peers use the same number of threads as
zem (`zem_threads`).

OpenBLAS overrides: OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE (set on some
machines for other tools) would pin the peers' OpenBLAS to a kernel that is
not the best one for the CPU, so `start_without_openblas_overrides` restarts
the benchmark without them, for this command only (pass
--keep-openblas-env to keep them). A peer whose OpenBLAS is too old to know
the CPU is also run with them in a child process, and the faster of its two
timings counts.
"""

import json
import os
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
LEVELS = ["baseline", "avx2", "avx512"]


def real_embeddings_path() -> Path:
    """The 50 000 real sentence embeddings: ../shared/data/ beside the
    project root (a git worktree sits one level deeper). The path beside the
    root when neither exists, for the caller's own fallback or message."""
    root = HERE.parent
    name = Path("shared") / "data" / "sentences-50k.f16.npy"
    for base in (root.parent, root.parent.parent):
        if (base / name).exists():
            return base / name
    return root.parent / name


def start_without_openblas_overrides():
    """Re-executes the running script without the OpenBLAS overrides (before
    NumPy is imported, since OpenBLAS reads them when it loads)."""
    if "--keep-openblas-env" in sys.argv:
        return
    found = {k: os.environ[k] for k in OVERRIDES if k in os.environ}
    if not found:
        return
    env = {k: v for k, v in os.environ.items() if k not in OVERRIDES}
    env["ZEM_BENCH_REMOVED_OVERRIDES"] = json.dumps(found)
    os.execve(sys.executable, [sys.executable, *sys.argv], env)


def removed_overrides():
    """The OpenBLAS overrides this run started without ({} if none)."""
    removed = os.environ.get("ZEM_BENCH_REMOVED_OVERRIDES")
    return json.loads(removed) if removed else {}


def environment_with_overrides():
    """The original environment (overrides restored) for a child that is to
    run a peer as the machine's settings would: an old OpenBLAS that does not
    know the CPU may pick a far slower kernel without them."""
    env = dict(os.environ)
    env.update(removed_overrides())
    env.pop("ZEM_BENCH_REMOVED_OVERRIDES", None)
    return env


def zem_threads():
    env = os.environ.get("ZEM_NUM_THREADS")
    if env and env.isdigit() and int(env) > 0:
        return int(env)
    return len(os.sched_getaffinity(0))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def zem_isa_level():
    """The kernel level zem runs: the best the CPU has (avx512f, avx2),
    capped by ZEM_ISA like the library does."""
    flags = cpu_flags()
    best = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "baseline"
    cap = os.environ.get("ZEM_ISA")
    if cap in LEVELS and LEVELS.index(cap) < LEVELS.index(best):
        return cap
    return best


def peer_blas():
    """The BLAS libraries loaded in this process (the peers' and zem's own)
    with their thread counts."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return [{"note": "threadpoolctl not installed"}]
    return [{k: info.get(k) for k in ("internal_api", "version", "architecture", "num_threads",
                                      "prefix")}
            for info in threadpool_info()]


def machine_info():
    return {"cpu": cpu_model(), "zem_isa": zem_isa_level(), "threads": zem_threads(),
            "peer_blas": peer_blas(), "openblas_overrides_removed": removed_overrides()}


def print_machine(info):
    print(f"CPU: {info['cpu']}; zem ISA level: {info['zem_isa']}; threads: {info['threads']}")
    for lib in info["peer_blas"]:
        print("BLAS loaded: " + ", ".join(f"{k}={v}" for k, v in lib.items()))
    if info["openblas_overrides_removed"]:
        removed = ", ".join(f"{k}={v}" for k, v in info["openblas_overrides_removed"].items())
        print(f"(unset for this run: {removed})")


def best_of(fn, repeats=3, warmup=True):
    """(best seconds, all timings, last result) after one untimed warm-up."""
    if warmup:
        fn()
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), times, out


def write_results(name, info, results):
    """bench/results/<name>-<level>-<time>.json (not committed)."""
    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = out_dir / f"{name}-{info['zem_isa']}-{stamp}.json"
    path.write_text(json.dumps({"machine": info, "results": results}, indent=2, default=str))
    print(f"results written to {path}")
    return path
