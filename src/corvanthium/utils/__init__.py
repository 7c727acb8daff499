"""Utilities: the framed text rendering that the package's classes inherit."""

from corvanthium._lazy import lazy_exports

__all__ = ["Representable"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.utils.representable"))
