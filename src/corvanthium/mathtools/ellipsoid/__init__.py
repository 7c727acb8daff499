"""Reference ellipsoids and geodetic coordinates."""

from corvanthium._lazy import lazy_exports

__all__ = ["Ellipsoid", "GRS80", "WGS72", "WGS84"]

# Bound on first use: importing a submodule loads only what it needs.
__getattr__, __dir__ = lazy_exports(__name__, dict.fromkeys(__all__, "corvanthium.mathtools.ellipsoid.ellipsoid"))
