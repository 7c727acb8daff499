"""Array methods of ``Ellipsoid`` (installed on the compiled class at load).

Positions convert with ERFA's ``gc2gde`` and ``gd2gce`` (Fukushima's method).
Rates use the analytic Jacobian of the geodetic-to-Cartesian map, whose columns
(d/dlon, d/dlat, d/dalt) are the east, north and up directions scaled by
(N + h) cos(lat), M + h and 1, with N and M the prime-vertical and meridian radii
of curvature: the inverse is therefore three dot products.
"""

import erfa
import numpy as np

from corvanthium.datamodel import GeoState_dt


def as_rows(x, what):
    """A new N x 3 float64 array of ``x`` (a single 3-vector counts as one row)."""
    a = np.array(x, dtype=np.float64, copy=True)
    if a.ndim == 1 and a.shape[0] == 3:
        a = a.reshape(1, 3)
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError(f"{what} must be N x 3, got shape {a.shape}")
    return a


def _basis(lon, lat):
    """East, north and up unit vectors (N x 3 each)."""
    sl, cl = np.sin(lon), np.cos(lon)
    sp, cp = np.sin(lat), np.cos(lat)
    east = np.stack([-sl, cl, np.zeros_like(sl)], axis=1)
    north = np.stack([-sp * cl, -sp * sl, cp], axis=1)
    up = np.stack([cp * cl, cp * sl, sp], axis=1)
    return east, north, up


def _radii(a, f, lat):
    """Prime-vertical and meridian radii of curvature."""
    e2 = f * (2.0 - f)
    w2 = 1.0 - e2 * np.sin(lat) ** 2
    n = a / np.sqrt(w2)
    return n, n * (1.0 - e2) / w2


class EllipsoidMethods:
    def geodetic_state_from_state_vector(self, r, v):
        """Ellipsoid.geodetic_state_from_state_vector(self, r: ndarray[double], v: ndarray[double]) -> ndarray[GeoState_dt]

        Geodetic longitude, latitude [rad], height [m] and their rates [rad/s,
        m/s] of Earth-fixed positions [m] and velocities [m/s] (N x 3 each), as N
        records of ``GeoState_dt``. Longitudes lie in (-pi, pi]. On the polar axis
        (within 1e-16 a of it) the longitude is 0 and its rate, undefined there,
        is NaN. A row with a non-finite component in r or v is NaN throughout.
        """
        r = as_rows(r, "r")
        v = as_rows(v, "v")
        if r.shape != v.shape:
            raise ValueError(f"r and v must have the same shape, got {r.shape} and {v.shape}")
        out = np.zeros(r.shape[0], dtype=GeoState_dt)
        # Non-finite rows are overwritten below: their warnings say nothing.
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            lon, lat, alt = erfa.gc2gde(self.a, self.f, r)
            east, north, up = _basis(lon, lat)
            n, m = _radii(self.a, self.f, lat)
            out["lon"], out["lat"], out["alt"] = lon, lat, alt
            out["lon_dot"] = np.einsum("ij,ij->i", v, east) / ((n + alt) * np.cos(lat))
            out["lat_dot"] = np.einsum("ij,ij->i", v, north) / (m + alt)
            out["alt_dot"] = np.einsum("ij,ij->i", v, up)
        # gc2gde's own test for the axis: the squared distance from it.
        out["lon_dot"][r[:, 0] ** 2 + r[:, 1] ** 2 <= self.a**2 * 1e-32] = np.nan
        # gc2gde returns a finite polar point for a NaN component: no row may pass
        # for a position.
        bad = ~(np.isfinite(r).all(axis=1) & np.isfinite(v).all(axis=1))
        for name in GeoState_dt.names:
            out[name][bad] = np.nan
        return out

    def state_vector_from_geodetic_state(self, geo):
        """Ellipsoid.state_vector_from_geodetic_state(self, geo: ndarray[GeoState_dt]) -> tuple[ndarray[double], ndarray[double]]

        Earth-fixed positions [m] and velocities [m/s] (two new N x 3 arrays) of
        geodetic states given as records with the fields of ``GeoState_dt``.
        """
        # Records of any shape count as a flat sequence, so r and v keep one row each.
        geo = np.asarray(geo).reshape(-1)
        lon = np.asarray(geo["lon"], dtype=np.float64)
        lat = np.asarray(geo["lat"], dtype=np.float64)
        alt = np.asarray(geo["alt"], dtype=np.float64)
        r = np.array(erfa.gd2gce(self.a, self.f, lon, lat, alt), dtype=np.float64).reshape(-1, 3)
        east, north, up = _basis(lon, lat)
        n, m = _radii(self.a, self.f, lat)
        v = (
            east * ((n + alt) * np.cos(lat) * np.asarray(geo["lon_dot"], dtype=np.float64))[:, None]
            + north * ((m + alt) * np.asarray(geo["lat_dot"], dtype=np.float64))[:, None]
            + up * np.asarray(geo["alt_dot"], dtype=np.float64)[:, None]
        )
        return r, v

    def __repr__(self):
        name = _NAMES.get((self.a, self.f))
        return name if name else f"Ellipsoid(a={self.a!r}, f={self.f!r})"

    def __eq__(self, other):
        if not isinstance(other, type(self)) and not isinstance(self, type(other)):
            return NotImplemented
        return self.a == other.a and self.f == other.f

    def __hash__(self):
        return hash((self.a, self.f))

    def __reduce__(self):
        return (type(self), (self.a, self.f))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


_NAMES = {}

_DOC = """Ellipsoid(a, f): a reference ellipsoid of revolution.

``a`` is the equatorial radius [m], ``f`` the flattening, ``b`` the polar radius.
Converts Earth-fixed Cartesian states to geodetic ones and back.
"""


def install(module):
    from corvanthium._runtime import install_methods

    cls = module.Ellipsoid
    install_methods(
        cls,
        EllipsoidMethods,
        (
            "geodetic_state_from_state_vector",
            "state_vector_from_geodetic_state",
            "__repr__",
            "__eq__",
            "__hash__",
            "__reduce__",
            "__copy__",
            "__deepcopy__",
        ),
    )
    cls.__doc__ = _DOC
    for name in ("GRS80", "WGS72", "WGS84"):
        e = getattr(module, name)
        _NAMES[(e.a, e.f)] = name
