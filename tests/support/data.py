"""Data generators shared by the suites."""

import numpy as np


def clustered(n, dim, clusters=6, spread=0.15, seed=0, scale=1.0):
    """n float32 rows around `clusters` Gaussian centres (centres drawn
    first, then the labels, then the noise, all from one generator)."""
    rng = np.random.default_rng(seed)
    centres = scale * rng.standard_normal((clusters, dim))
    labels = rng.integers(0, clusters, size=n)
    return (centres[labels] + spread * rng.standard_normal((n, dim))).astype(np.float32)
