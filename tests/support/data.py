"""Data generators shared by the suites."""

import numpy as np


def clustered(n, dim, centers=6, spread=0.15, seed=0, *, rng=None, center_scale=1.0,
              float32_centers=False, float32_noise=False, row_scale=None, noise_seed=None):
    """n float32 rows around `centers` Gaussian centres.

    Draws, in order: the centres (standard normal, times `center_scale`; kept
    in float32 when `float32_centers`), per-row scale factors uniform in
    `row_scale` (lo, hi) when given, then the labels and the noise (times
    `spread`; in float32 when `float32_noise`) -- from `rng`, or a generator
    seeded with `seed`. `noise_seed` draws labels and noise from a generator
    of their own: fresh rows of the same clusters.
    """
    rng = np.random.default_rng(seed) if rng is None else rng
    c = rng.standard_normal((centers, dim))
    c = c.astype(np.float32) * np.float32(center_scale) if float32_centers else center_scale * c
    scale = None
    if row_scale is not None:
        scale = rng.uniform(row_scale[0], row_scale[1], size=(n, 1)).astype(np.float32)
    if noise_seed is not None:
        rng = np.random.default_rng(noise_seed)
    labels = rng.integers(0, centers, size=n)
    noise = rng.standard_normal((n, dim))
    noise = np.float32(spread) * noise.astype(np.float32) if float32_noise else spread * noise
    x = c[labels] + noise
    if scale is not None:
        x = x * scale
    return x.astype(np.float32)
