"""Runs pytest against the sanitizer build's staged package (build/asan/pkg)
instead of the editable install: drops the editable redirect from the import
machinery, then puts the staged package first on sys.path.

Started by scripts/test-asan with libasan preloaded into the interpreter."""

import inspect
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable_skbc_")]
sys.path.insert(0, str(ROOT / "build" / "asan" / "pkg"))

import pytest  # noqa: E402
import zem  # noqa: E402

if Path(zem.__file__).resolve().parent != ROOT / "build" / "asan" / "pkg" / "zem":
    sys.exit(f"zem comes from {zem.__file__}, not from the sanitizer build")


class SkipAllocationFailures:
    """The sanitizer runtime stops the process where an allocation fails
    instead of throwing bad_alloc, and cannot start under a small address
    space limit (its shadow memory is reserved up front), so the cases that
    provoke either (expecting MemoryError, or setting RLIMIT_AS) are skipped
    here; the normal suite covers them."""

    MARKS = ("MemoryError", "RLIMIT_AS", "out_of_memory")

    @classmethod
    def provokes(cls, item):
        try:
            text = inspect.getsource(item.function)
        except (OSError, TypeError, AttributeError):
            text = ""
        # Module-level case tables the test runs (e.g. in a child process).
        func = getattr(item, "function", None)
        for name in getattr(getattr(func, "__code__", None), "co_names", ()):
            value = getattr(func, "__globals__", {}).get(name)
            if isinstance(value, (str, list, tuple, dict)):
                text += repr(value)
        callspec = getattr(item, "callspec", None)
        if callspec is not None:
            text += repr(callspec.params)
        text += item.name
        return any(mark in text for mark in cls.MARKS)

    @classmethod
    def pytest_collection_modifyitems(cls, items):
        skip = pytest.mark.skip(reason="allocation failures and RLIMIT_AS do not work under ASan")
        # Worker processes of a local Dask cluster are fresh interpreters that
        # import the release build; the primitives they call run here anyway.
        cluster = pytest.mark.skip(reason="Dask worker processes do not start under ASan")
        for item in items:
            if cls.provokes(item):
                item.add_marker(skip)
            elif "client" in getattr(item, "fixturenames", ()):
                item.add_marker(cluster)


sys.exit(pytest.main(sys.argv[1:], plugins=[SkipAllocationFailures()]))
