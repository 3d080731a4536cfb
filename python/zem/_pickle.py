"""Unpickling of zem objects.

A pickle of a zem object names only :func:`restore`, one of the class names
below and the object's own ``to_bytes()`` image. ``restore`` looks the name up
in this fixed table (never an arbitrary attribute) and hands the bytes to the
class's ``from_bytes``, which verifies them like any other untrusted input.
"""

from __future__ import annotations

from . import _core

_RESTORABLE = {
    name: getattr(_core, name)
    for name in (
        "PyDensityClassifier",
        "PyDensityReport",
        "PyBitDepthStats",
        "PyBridgeAnalysis",
        "PyBridgePersistence",
        "PyMultiResolutionAnalysis",
    )
}


def restore(class_name: str, data: bytes) -> object:
    """Rebuild the object of class ``class_name`` from its ``to_bytes()`` image."""
    cls = _RESTORABLE.get(class_name) if isinstance(class_name, str) else None
    if cls is None:
        raise ValueError(f"not a restorable zem class: {class_name!r}")
    return cls.from_bytes(data)
