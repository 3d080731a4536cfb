"""The blocked leaf x queries products of the search, bit for bit against the
scalar reference on every ISA level this CPU supports (tests/native/dot8_block.cpp)."""

from support.native import run_native


def test_every_level_matches_the_reference_bit_for_bit():
    lines = run_native("dot8_block", timeout=60)
    levels = [line.split()[1] for line in lines if line.startswith("ok ")]
    assert "baseline" in levels, lines
    assert all(line.startswith("ok ") for line in lines), lines
