"""How the native module is linked: zstd, lz4 and FlatBuffers built in and
private, a threaded OpenBLAS as the only BLAS, no build-machine paths."""

import ctypes
import re
import shutil
import subprocess

import pytest

import zem._core as core

pytestmark = pytest.mark.skipif(not (shutil.which("readelf") and shutil.which("nm")),
                                reason="needs binutils")

SYSTEM_RUNTIME = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                  "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
BLAS_LIBS = {"libscipy_openblas.so", "libopenblas.so.0"}
SANITIZER_RUNTIME = re.compile(r"lib(asan|ubsan)\.so\.\d+$")


def dynamic_section():
    out = subprocess.run(["readelf", "-d", core.__file__], check=True, capture_output=True,
                         text=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", out)
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\).*\[(.+)\]", out)
    return needed, [p for entry in runpath for p in entry.split(":")]


def test_needs_only_the_runtime_and_one_threaded_blas():
    needed, _ = dynamic_section()
    others = {lib for lib in set(needed) - SYSTEM_RUNTIME - BLAS_LIBS
              if not SANITIZER_RUNTIME.match(lib)}
    assert others == set()
    assert len(set(needed) & BLAS_LIBS) == 1


def test_no_search_path_into_a_build_machine_directory():
    if "site-packages" not in core.__file__:
        pytest.skip("a build tree's module finds its libraries where they were built")
    _, paths = dynamic_section()
    for path in paths:
        assert path.startswith("$ORIGIN") or path.startswith("/usr/lib"), path


@pytest.mark.parametrize("prefix", ["ZSTD_", "LZ4_", "LZ4F_", "flatbuffers"])
def test_static_libraries_stay_private(prefix):
    out = subprocess.run(["nm", "-D", "--defined-only", core.__file__], check=True,
                         capture_output=True, text=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split()]
    assert [name for name in exported if prefix in name] == []


def test_the_loaded_blas_is_a_threaded_build():
    # The module's own copy, as the loader resolved it for this process.
    maps = open("/proc/self/maps").read()
    paths = sorted({line.split()[-1] for line in maps.splitlines()
                    if any(lib in line for lib in BLAS_LIBS)})
    assert paths, "no OpenBLAS mapped after importing zem"
    for path in paths:
        lib = ctypes.CDLL(path)
        name = "scipy_openblas_get_parallel" if "scipy_openblas" in path else "openblas_get_parallel"
        assert getattr(lib, name)() != 0, path
