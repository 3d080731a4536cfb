"""Runs tests/native/probe.cpp (built by CMake with the module)."""

import os
import subprocess
from pathlib import Path

from support.native import native_exe


def build(out_dir: Path) -> Path:
    return native_exe("probe")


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
