"""Every vector variant of the kNN similarity kernel against an exact
single-precision NumPy oracle, through a small probe compiled from the core
sources (only the widest variant the CPU offers is reachable from Python)."""

import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent

PROBE = r"""
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "communities/knn_kernel.hpp"

using namespace zem::knn;

// usage: probe in.bin out_prefix row0 num_rows panel0 num_panels
// in.bin: uint64 n, uint64 dim, then n * dim float32.
// Writes <out_prefix>.<isa> with num_rows x (num_panels * 16) float32 per
// supported variant and prints the names of those variants.
int main(int argc, char** argv) {
  if (argc != 7) return 2;
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 3;
  unsigned long long hdr[2];
  if (std::fread(hdr, sizeof hdr, 1, f) != 1) return 4;
  const size_t n = hdr[0], dim = hdr[1];
  std::vector<float> data(n * dim);
  if (n * dim && std::fread(data.data(), 4, n * dim, f) != n * dim) return 5;
  std::fclose(f);
  const size_t row0 = std::strtoull(argv[3], nullptr, 10);
  const size_t num_rows = std::strtoull(argv[4], nullptr, 10);
  const size_t panel0 = std::strtoull(argv[5], nullptr, 10);
  const size_t num_panels = std::strtoull(argv[6], nullptr, 10);
  const std::vector<float> panels = pack_panels(data.data(), n, dim);
  const size_t ld = num_panels * kPanelWidth + 3;  // a padded stride on purpose
  const struct { TileIsa isa; const char* name; } variants[] = {
      {TileIsa::kGeneric, "generic"}, {TileIsa::kAvx2, "avx2"}, {TileIsa::kAvx512, "avx512"}};
  for (const auto& v : variants) {
    if (!tile_isa_supported(v.isa)) continue;
    std::vector<float> out(num_rows * ld, -1.0f);
    score_tile_isa(v.isa, data.data(), dim, row0, num_rows, panels.data(), panel0, num_panels,
                   out.data(), ld);
    std::string path = std::string(argv[2]) + "." + v.name;
    FILE* o = std::fopen(path.c_str(), "wb");
    for (size_t r = 0; r < num_rows; ++r)
      std::fwrite(out.data() + r * ld, 4, num_panels * kPanelWidth, o);
    std::fclose(o);
    std::printf("%s\n", v.name);
  }
  // The scalar reference, for the same rows and the real nodes only.
  std::string path = std::string(argv[2]) + ".scalar";
  FILE* o = std::fopen(path.c_str(), "wb");
  for (size_t r = 0; r < num_rows; ++r)
    for (size_t c = 0; c < num_panels * kPanelWidth; ++c) {
      const size_t j = panel0 * kPanelWidth + c;
      const float w = j < n ? pair_weight(&data[(row0 + r) * dim], &data[j * dim], dim) : 0.0f;
      std::fwrite(&w, 4, 1, o);
    }
  std::fclose(o);
  return 0;
}
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out = tmp_path_factory.mktemp("knn_probe")
    src = out / "probe.cpp"
    src.write_text(PROBE)
    exe = out / "knn_probe"
    cmd = ["g++", "-std=c++20", "-O3", "-ffp-contract=off", "-I", str(ROOT / "core"), str(src),
           str(ROOT / "core/communities/knn_kernel.cpp"), str(ROOT / "core/compute/pool.cpp"),
           str(ROOT / "core/compute/cancel.cpp"),
           "-o", str(exe), "-lpthread"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return exe


def exact_weights(rows, cols):
    """Dimension-ordered float32 sums of products, then max(s, 0) with NaN -> 0."""
    s = np.zeros((rows.shape[0], cols.shape[0]), np.float32)
    with np.errstate(all="ignore"):
        for d in range(rows.shape[1]):
            s = s + rows[:, d][:, None] * cols[:, d][None, :]
    return np.where(s > 0, s, np.float32(0))


def special_rows(rng, n, dim):
    x = rng.standard_normal((n, dim)).astype(np.float32)
    flat = x.reshape(-1)
    picks = rng.choice(flat.size, size=min(flat.size, 12), replace=False)
    values = [np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-42, -0.0, 0.0, 1e20, -1e20, 7.0, -7.0]
    flat[picks] = np.array(values[:picks.size], np.float32)
    return x


CASES = [
    # n, dim, row0, num_rows, panel0, num_panels, data kind
    pytest.param(37, 5, 0, 37, 0, 3, "gaussian", id="tails"),
    pytest.param(70, 33, 9, 23, 1, 3, "gaussian", id="offsets"),
    pytest.param(50, 1, 0, 50, 0, 4, "gaussian", id="one-dim"),
    pytest.param(20, 0, 0, 20, 0, 2, "gaussian", id="no-dims"),
    pytest.param(64, 40, 0, 64, 0, 4, "special", id="nan-inf-overflow"),
    pytest.param(48, 7, 3, 45, 0, 3, "integer", id="ties"),
]


@pytest.mark.parametrize("n, dim, row0, num_rows, panel0, num_panels, kind", CASES)
def test_every_variant_matches_the_exact_order(probe, tmp_path, n, dim, row0, num_rows, panel0,
                                               num_panels, kind):
    rng = np.random.default_rng(n * 100 + dim)
    if kind == "special":
        x = special_rows(rng, n, dim)
    elif kind == "integer":
        x = rng.integers(-2, 3, (n, dim)).astype(np.float32)
    else:
        x = rng.standard_normal((n, dim)).astype(np.float32)
    inp = tmp_path / "in.bin"
    with open(inp, "wb") as f:
        f.write(np.array([n, dim], np.uint64).tobytes())
        f.write(np.ascontiguousarray(x).tobytes())
    prefix = tmp_path / "out"
    args = [probe, inp, prefix, row0, num_rows, panel0, num_panels]
    proc = subprocess.run([str(a) for a in args],
                          check=True, capture_output=True, text=True)
    variants = proc.stdout.split()
    assert "generic" in variants

    cols = np.zeros((num_panels * 16, dim), np.float32)
    real = x[panel0 * 16:(panel0 + num_panels) * 16]
    cols[:real.shape[0]] = real
    want = exact_weights(x[row0:row0 + num_rows], cols).view(np.uint32)
    for name in variants + ["scalar"]:
        got = np.fromfile(f"{prefix}.{name}", np.float32).reshape(num_rows, num_panels * 16)
        np.testing.assert_array_equal(got.view(np.uint32), want, err_msg=name)
