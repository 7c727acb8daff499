"""Numeric kernels: angle folding, minimum search, vector and matrix operations."""

from corvanthium.mathtools.numaux.numaux import find_minima

__all__ = ["find_minima"]
