"""Locates the native test programs that CMake builds into <build>/native.

The editable install builds them with the module (build/<wheel tag>/native);
ZEM_NATIVE_DIR points elsewhere, e.g. at a sanitizer build.
"""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def native_dir() -> Path:
    override = os.environ.get("ZEM_NATIVE_DIR")
    if override:
        return Path(override)
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-"
    candidates = sorted((ROOT / "build").glob(f"{tag}*/native"))
    if not candidates:
        raise FileNotFoundError(
            f"no native test build under {ROOT / 'build'}; build with 'make build' first")
    return candidates[0]


def native_exe(stem: str) -> Path:
    """Path of the executable built from tests/native/<stem>.cpp."""
    path = native_dir() / f"zem_native_{stem}"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing; rebuild (tests/native/{stem}.cpp)")
    return path


def native_lib(stem: str) -> Path:
    """Path of the shared object built from tests/native/<stem>.c."""
    path = native_dir() / f"libzem_native_{stem}.so"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing; rebuild (tests/native/{stem}.c)")
    return path


def run_native(stem: str, *args, env=None, timeout=120) -> list[str]:
    """Runs a native test program; returns its stdout lines."""
    proc = subprocess.run([str(native_exe(stem)), *map(str, args)], check=True,
                          capture_output=True, text=True, env=env, timeout=timeout)
    return proc.stdout.split("\n")[:-1]
