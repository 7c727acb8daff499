"""Reference ellipsoids and geodetic coordinates."""

from corvanthium.mathtools.ellipsoid.ellipsoid import GRS80, WGS72, WGS84, Ellipsoid

__all__ = ["Ellipsoid", "GRS80", "WGS72", "WGS84"]
