"""threadpoolctl controller for zem's worker pool.

Registered on import of ``zem`` when threadpoolctl is installed, so that
``threadpoolctl.threadpool_limits(n)`` and ``threadpool_info()`` cover zem's
pool like the BLAS and OpenMP pools. threadpoolctl finds the controller by
the file name of the loaded native module; the exported entry points tell it
apart from other libraries whose files are also called ``_core``.
"""

import ctypes

import threadpoolctl

from . import _core


class ZemController(threadpoolctl.LibController):
    user_api = "zem"
    internal_api = "zem"
    filename_prefixes = ("_core",)
    check_symbols = ("zem_get_num_threads", "zem_set_num_threads")

    def set_additional_attributes(self):
        self.dynlib.zem_get_num_threads.restype = ctypes.c_int
        self.dynlib.zem_set_num_threads.argtypes = [ctypes.c_int]
        self.dynlib.zem_set_num_threads.restype = None

    def get_num_threads(self):
        return self.dynlib.zem_get_num_threads()

    def set_num_threads(self, num_threads):
        self.dynlib.zem_set_num_threads(int(num_threads))

    def get_version(self):
        try:
            from importlib.metadata import version
            return version("zem")
        except Exception:  # an uninstalled checkout has no metadata
            return None


def register():
    threadpoolctl.register(ZemController)
