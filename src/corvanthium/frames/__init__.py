"""Reference frames: GCRF, ITRF, TEME and local East-North-Up frames."""

from corvanthium._lazy import lazy_exports

__all__ = ["Frame", "ENU", "GCRF", "ITRF", "TEME", "UnknownFrameError"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.frames.frames"))
