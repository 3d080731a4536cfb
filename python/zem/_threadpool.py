"""threadpoolctl controller for zem's worker pool.

Registered on import of ``zem`` when threadpoolctl is installed, so that
``threadpoolctl.threadpool_limits(n)`` and ``threadpool_info()`` cover zem's
pool like the BLAS and OpenMP pools. threadpoolctl finds the controller by
the file name of the loaded native module; the exported entry points tell it
apart from other libraries whose files are also called ``_core``.
"""

import ctypes
from typing import Any

import threadpoolctl  # type: ignore[import-untyped, import-not-found]

from . import _core  # noqa: F401  (the library the controller drives)

def _set_additional_attributes(self: Any) -> None:
    # threadpoolctl builds a controller for every loaded library named like
    # ours (other packages ship a "_core" too) before it checks the symbols.
    if not hasattr(self.dynlib, "zem_get_num_threads"):
        return
    self.dynlib.zem_get_num_threads.restype = ctypes.c_int
    self.dynlib.zem_set_num_threads.argtypes = [ctypes.c_int]
    self.dynlib.zem_set_num_threads.restype = None


def _get_num_threads(self: Any) -> int:
    return int(self.dynlib.zem_get_num_threads())


def _set_num_threads(self: Any, num_threads: int) -> None:
    self.dynlib.zem_set_num_threads(int(num_threads))


def _get_version(self: Any) -> Any:
    try:
        from importlib.metadata import version
        return version("zem")
    except Exception:  # an uninstalled checkout has no metadata
        return None


def _controller_class() -> Any:
    """The controller class. threadpoolctl ships no type information, so
    the class is made with type() rather than stated, for the type checker."""
    return type("ZemController", (threadpoolctl.LibController,), {
        "user_api": "zem",
        "internal_api": "zem",
        "filename_prefixes": ("_core",),
        "check_symbols": ("zem_get_num_threads", "zem_set_num_threads"),
        "set_additional_attributes": _set_additional_attributes,
        "get_num_threads": _get_num_threads,
        "set_num_threads": _set_num_threads,
        "get_version": _get_version,
    })


def register() -> None:
    threadpoolctl.register(_controller_class())
