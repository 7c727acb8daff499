"""Unit factors (each the size of its unit in SI units)."""

from corvanthium._lazy import lazy_exports

__all__ = ["day", "deg", "hour", "kg", "km", "m", "minute", "rad", "rev", "s", "sday", "sec", "second"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.units.units"))
