"""Time: UTC epochs and conversions between time representations."""

from corvanthium._lazy import lazy_exports

__all__ = ["Time"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.time.time"))
