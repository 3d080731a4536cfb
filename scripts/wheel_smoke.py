"""Checks an installed (non-editable) zem: run with the interpreter of a fresh
venv, from outside the source tree.

1. zem imports from that venv's site-packages, not from a source tree.
2. The native module needs nothing but the C/C++ runtime of the system
   (glibc, libstdc++, libm, libgcc) and libraries inside site-packages (the
   wheel's own and its declared dependencies'): ldd resolves every other
   library into site-packages, or the check fails naming it.
3. A smoke run of the BLAS-backed fits and the communities.
"""

import subprocess
import sys
import sysconfig
from pathlib import Path

SYSTEM_RUNTIME = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libstdc++.so.6",
    "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1",
}


def check_location(zem):
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    where = Path(zem.__file__).resolve()
    if site not in where.parents:
        sys.exit(f"zem was imported from {where}, not from the installed {site}")
    return site


def check_libraries(core_path, site):
    out = subprocess.run(["ldd", str(core_path)], check=True, capture_output=True, text=True).stdout
    bad = []
    for line in out.splitlines():
        line = line.strip()
        if not line:
            continue
        name = line.split()[0]
        target = line.split("=>", 1)[1].split("(")[0].strip() if "=>" in line else ""
        if "not found" in line:
            bad.append(f"{name}: not found")
        elif Path(name).name in SYSTEM_RUNTIME:
            continue
        elif not target or site not in Path(target).resolve().parents:
            bad.append(f"{name} => {target or '?'} (outside site-packages, not the C/C++ runtime)")
    print(out, end="")
    if bad:
        sys.exit("the installed module needs libraries from outside the wheel:\n  " + "\n  ".join(bad))


def smoke(zem):
    import numpy as np

    rng = np.random.default_rng(0)
    x = rng.standard_normal((3000, 64), dtype=np.float32)
    clf = zem.DensityClassifier(64)
    clf.fit(x)
    assert clf.is_fitted() and clf.get_bucket_ids().shape == (3000,)
    iso = clf.get_isolation_scores()
    assert np.isfinite(iso).all()
    itq = zem.DensityClassifier(64)
    itq.fit_itq(x, max_iterations=5)
    assert itq.get_bucket_ids().shape == (3000,)
    labels, count = zem.py_louvain_from_centroids(x[:500], k=10)
    assert labels.shape == (500,) and 1 <= count <= 500
    print(f"smoke: zem {zem.__version__}: fit, ITQ fit, communities ok; "
          f"{clf.report().num_buckets} buckets")


def main():
    import zem
    import zem._core as core

    site = check_location(zem)
    check_libraries(Path(core.__file__), site)
    smoke(zem)


if __name__ == "__main__":
    main()
