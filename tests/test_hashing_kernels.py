"""The panel dot kernel behind hashing and isolation: every SIMD variant the
CPU supports gives exactly the plain scalar loop's sums, for shapes that hit
every tail (item tiles, 16-lane groups, 64-lane blocks, narrow panels)."""

import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

HARNESS = r"""
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include "compute/kernels.hpp"
using namespace zem::compute;
int main() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const size_t counts[] = {1, 3, 14, 16, 17, 63, 64, 65, 130, 1000};
  const size_t dims[] = {1, 5, 16, 33, 384};
  const size_t items[] = {1, 2, 3, 4, 5, 7, 8, 9, 17};
  const PanelIsa isas[] = {PanelIsa::kAvx2, PanelIsa::kAvx512};
  for (PanelIsa isa : isas) {
    if (!panel_isa_supported(isa)) { std::printf("skip %d\n", static_cast<int>(isa)); continue; }
    size_t cases = 0, bad = 0;
    for (size_t count : counts) for (size_t dim : dims) for (size_t na : items) {
      std::vector<float> rows(count * dim), a(na * dim);
      for (auto& v : rows) v = dist(gen);
      for (auto& v : a) v = dist(gen);
      std::vector<size_t> idx(count);
      for (size_t t = 0; t < count; ++t) idx[t] = count - 1 - t;
      const size_t stride = panel_stride(count);
      std::vector<float> panel(dim * stride), ref(na * stride), got(na * stride, 99.0f);
      pack_panel(rows.data(), dim, idx.data(), count, panel.data());
      dots_panel_scalar(a.data(), na, dim, panel.data(), stride, ref.data());
      dots_panel_isa(isa, a.data(), na, dim, panel.data(), stride, got.data());
      // The reference itself is checked against a direct ordered dot.
      for (size_t i = 0; i < na; ++i)
        for (size_t t = 0; t < count; ++t)
          if (ref[i * stride + t] != dot_ordered(a.data() + i * dim, rows.data() + idx[t] * dim, dim)) ++bad;
      if (std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float)) != 0) ++bad;
      ++cases;
    }
    std::printf("isa %d cases %zu bad %zu\n", static_cast<int>(isa), cases, bad);
  }
}
"""


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    d = tmp_path_factory.mktemp("kernels")
    src = d / "harness.cpp"
    src.write_text(HARNESS)
    exe = d / "harness"
    cmd = ["g++", "-std=c++20", "-O2", "-ffp-contract=off", "-I", str(ROOT / "core"),
           str(src), str(ROOT / "core/compute/kernels.cpp"), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return exe


def test_simd_variants_match_scalar_reference(harness):
    out = subprocess.run([str(harness)], check=True, capture_output=True, text=True,
                         timeout=120).stdout.split("\n")
    results = [line.split() for line in out if line.startswith("isa")]
    for _, isa, _, cases, _, bad in results:
        assert int(cases) > 0 and int(bad) == 0, f"variant {isa}: {bad} of {cases} shapes differ"
    assert results or all(line.startswith("skip") for line in out if line), out
