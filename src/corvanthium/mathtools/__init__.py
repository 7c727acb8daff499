"""Numeric kernels: angle folding, minimum search, vector and matrix operations."""

from corvanthium._lazy import lazy_exports

__all__ = ["find_minima"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.mathtools.numaux.numaux"))
