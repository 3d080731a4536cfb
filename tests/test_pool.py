"""The process-wide worker pool and the row-blocked BLAS products, through
the native probe."""

import os

import pytest

from native_probe import run


def expected_checksum(n):
    return sum(i * i for i in range(n))


@pytest.mark.parametrize("threads", [1, 2, 7, 32])
@pytest.mark.parametrize("n,chunk", [(1, 1), (10, 3), (1000, 1), (100003, 64), (5, 0)],
                         ids=["one", "ragged-chunks", "many-chunks", "large", "chunk-zero"])
def test_parallel_for_covers_every_index_once(probe, threads, n, chunk):
    assert int(run(probe, "pool", n, chunk, threads=threads)[0]) == expected_checksum(n)


def test_thread_count_from_environment_or_affinity(probe):
    assert run(probe, "threads", threads=3) == ["3"]
    default = int(run(probe, "threads")[0])
    assert default == len(os.sched_getaffinity(0))
    # Nonsense values fall back to the affinity mask.
    env_backup = os.environ.get("ZEM_NUM_THREADS")
    try:
        for bad in ["0", "-2", "many", ""]:
            os.environ["ZEM_NUM_THREADS"] = bad
            from subprocess import run as sprun
            out = sprun([str(probe), "threads"], capture_output=True, text=True, check=True).stdout
            assert int(out) == default, bad
    finally:
        if env_backup is None:
            os.environ.pop("ZEM_NUM_THREADS", None)
        else:
            os.environ["ZEM_NUM_THREADS"] = env_backup


@pytest.mark.parametrize("threads", [1, 4])
def test_task_exception_reaches_caller_and_pool_survives(probe, threads):
    out = run(probe, "pool_error", threads=threads)
    assert out[0] == "caught: task 700 failed"
    assert int(out[1]) == expected_checksum(1000)


def test_nested_parallel_call_runs_inline(probe):
    out = run(probe, "pool_nested", threads=4)
    assert int(out[0]) == sum(expected_checksum(100 + b) for b in range(64))


def test_forked_child_rebuilds_pool(probe):
    out = run(probe, "pool_fork", threads=4)
    assert out[0].startswith("child ")
    assert out[1] == f"parent {expected_checksum(100000)} exit 0"


@pytest.mark.parametrize("m,k,n", [(1, 5, 3), (300, 17, 9), (1000, 64, 33), (257, 1, 1), (20000, 32, 8)])
def test_blocked_product_independent_of_thread_count(probe, m, k, n):
    # Regression: concurrent calls into a BLAS without guarded work buffers
    # returned corrupted blocks now and then; repeat the threaded run.
    one = run(probe, "gemm", m, k, n, threads=1)
    for _ in range(3):
        assert run(probe, "gemm", m, k, n, threads=8) == one
    assert len(one) == m * n


@pytest.mark.parametrize("n", [1, 2, 5, 16])
def test_square_svd_reconstructs(probe, n):
    info, err, ordered = run(probe, "svd", n)[0].split()
    assert info == "0" and float(err) < 1e-4 and ordered == "1"


@pytest.mark.parametrize("command,args,expected", [
    ("pool", (100000, 10), str(expected_checksum(100000))),
    ("pool_error", (), "caught: task 700 failed"),
], ids=["checksum", "task-error"])
def test_pool_keeps_the_workers_it_could_start(probe, command, args, expected):
    # Regression: when the system refused one of the requested threads (here
    # an address-space limit against ZEM_NUM_THREADS=64, 8 MiB of stack
    # each), the half-built pool unwound with joinable threads and the
    # process aborted (or hung destroying a condition variable in use).
    import resource
    import subprocess

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20))

    env = dict(os.environ, ZEM_NUM_THREADS="64", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([str(probe), command, *map(str, args)], env=env,
                          preexec_fn=limit_address_space, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0] == expected
    threads = subprocess.run([str(probe), "threads"], env=env, preexec_fn=limit_address_space,
                             capture_output=True, text=True, timeout=60)
    assert threads.returncode == 0 and 1 <= int(threads.stdout) < 64


@pytest.mark.parametrize("value,expected", [
    ("5", 5), (" 5", 5), ("5 ", 5), ("\t6\n", 6), ("1", 1),
    ("2000", None), ("99999999999999999999", None), ("64", 64),
    ("1.5", None), ("0x10", None), ("5 x", None), ("-0", None), (" ", None),
], ids=["plain", "leading-space", "trailing-space", "tab-newline", "one",
        "above-limit", "past-long-range", "at-limit", "fraction", "hex", "trailing-text",
        "minus-zero", "blank"])
def test_odd_thread_count_settings(probe, value, expected):
    # None: the setting is ignored and the pool takes one thread per CPU.
    import subprocess
    env = dict(os.environ, ZEM_NUM_THREADS=value)
    out = subprocess.run([str(probe), "threads"], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert int(out) == (len(os.sched_getaffinity(0)) if expected is None else expected)


def test_callers_on_two_outside_threads_take_turns(probe):
    # Regression: the pool holds one job at a time; a second caller outside
    # the pool (a C++ user of the core with its own threads) overwrote the
    # running job. Callers now queue for the pool.
    assert run(probe, "pool_concurrent", threads=4) == ["wrong 0"]


@pytest.mark.parametrize("m,k", [(1, 1), (5, 3), (3000, 70), (200, 33)])
def test_gram_product_matches_numpy_at_any_thread_count(probe, m, k):
    import numpy as np
    one = run(probe, "gram", m, k, threads=1)
    assert run(probe, "gram", m, k, threads=6) == one
    vals = np.array([int(v) for v in one], dtype=np.uint32).view(np.float32)
    a, c = vals[: m * k].reshape(m, k), vals[m * k:].reshape(k, k)
    ref = a.astype(np.float64).T @ a.astype(np.float64)
    np.testing.assert_allclose(c, ref, rtol=1e-4, atol=1e-3 * m ** 0.5)
