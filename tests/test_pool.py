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
