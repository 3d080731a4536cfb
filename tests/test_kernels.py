"""The SIMD kernels of core/compute, every level the CPU has, against their
scalar references bit for bit (tests/native/kernels.cpp), and the ZEM_ISA cap
that lets one machine run every level."""

import os

import pytest

from support.native import run_native

KERNELS = {"dots_panel", "dots_panel_bounds", "rank_bins", "gather_bins", "sum_squares_rows", "dots_rows_vector", "dot", "dot_rows",
           "sum_member_rows", "min_max_nan", "itq_codes", "itq_correlation_rows",
           "halves_to_floats"}
LEVELS = ["baseline", "avx2", "avx512"]


def run(cap=None, *args):
    env = dict(os.environ)
    env.pop("ZEM_ISA", None)
    if cap is not None:
        env["ZEM_ISA"] = cap
    return run_native("kernels", *args, env=env)


@pytest.fixture(scope="module")
def report():
    return run()


def test_every_supported_level_matches_the_scalar_reference(report):
    checks = [line.split()[1:] for line in report if line.startswith("check")]
    unsupported = {line.split()[1] for line in report if line.startswith("unsupported")}
    assert "baseline" not in unsupported
    seen = {}
    for level, kernel, cases, bad in checks:
        assert int(cases) > 0, (level, kernel)
        assert int(bad) == 0, f"{kernel} on {level}: {bad} of {cases} cases differ"
        seen.setdefault(level, set()).add(kernel)
    assert set(seen) == set(LEVELS) - unsupported
    for level, kernels in seen.items():
        assert kernels == KERNELS, level


def test_cap_lowers_the_active_level(report):
    best = report[0].split()[1]
    for cap in LEVELS:
        want = cap if LEVELS.index(cap) <= LEVELS.index(best) else best
        assert run(cap, "active") == [f"active {want}"], cap
    # Unknown values leave the detected level in force.
    assert run("sse9", "active") == [f"active {best}"]
