"""Builds and runs tests/native/probe.cpp against the core sources."""

import os
import shlex
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [
    "tests/native/probe.cpp",
    "core/compute/random.cpp",
    "core/compute/pool.cpp",
    "core/compute/blas.cpp",
]


def build(out_dir: Path) -> Path:
    exe = out_dir / "zem_probe"
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    blas_dir = Path(f"/usr/lib/{multiarch}/openblas-pthread")
    if (blas_dir / "libopenblas.so").exists():
        flags = (f"-I/usr/include/{multiarch}/openblas-pthread -L{blas_dir} "
                 f"-Wl,-rpath,{blas_dir} -lopenblas")
    else:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "openblas"], check=True,
                               capture_output=True, text=True).stdout
    cmd = (
        ["g++", "-std=c++20", "-O2", "-ffp-contract=off", "-I", str(ROOT / "core")]
        + [str(ROOT / s) for s in SOURCES]
        + ["-o", str(exe)]
        + shlex.split(flags)
        + ["-lpthread"]
    )
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return exe


def run(exe: Path, *args, threads=None) -> list[str]:
    env = dict(os.environ)
    if threads is not None:
        env["ZEM_NUM_THREADS"] = str(threads)
    else:
        env.pop("ZEM_NUM_THREADS", None)
    proc = subprocess.run(
        [str(exe), *map(str, args)], check=True, capture_output=True, text=True, env=env, timeout=60
    )
    return proc.stdout.split("\n")[:-1]
