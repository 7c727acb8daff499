"""Behaviour of ``Propagator`` and the SGP4 propagator (installed at load).

``Propagator.propagate(time, state)`` calls the subclass's
``propagate_state(time, state)``; the base class has no propagation and no
equations of motion of its own.

``SGP4`` runs the ``sgp4`` package's compiled ``Satrec`` (WGS72 constants, the
constants of the published SGP4 verification data) on the element set's two
lines. Epochs are taken as UTC Julian dates, as the element sets' epochs are.
The result is a ``StateVectorEphemeris`` in TEME.
"""

import numpy as np

from corvanthium._runtime import install_methods
from corvanthium.time.time import Time

# WGS72 constants of SGP4.
WGS72_GM = 398600.8e9  # m^3/s^2
WGS72_RE = 6378135.0  # m
WGS72_J2 = 0.001082616

_NS_PER_DAY = 86_400_000_000_000
_UNIX_EPOCH_JD = 2440587.5


class PropagatorMethods:
    def propagate(self, time, state):
        """Propagator.propagate(self, time: DatetimeLike, state: State) -> StateVectorEphemeris

        The trajectory of ``state`` at the epochs of ``time``: what the subclass's
        ``propagate_state(time, state)`` returns.
        """
        return self.propagate_state(time, state)

    def propagate_state(self, time, state, **kwargs):
        """Propagator.propagate_state(self, time: DatetimeLike, state: State, **kwargs) -> StateVectorEphemeris

        The subclass's propagation; the base class has none.
        """
        raise NotImplementedError(f"{type(self).__name__} does not propagate states")

    def jacobian(self, eph):
        """Propagator.jacobian(self, eph: StateVectorEphemeris) -> numpy.ndarray

        N x 6 x 6 system matrices df/dx of the equations of motion along the
        ephemeris; the base class has no equations of motion.
        """
        raise NotImplementedError(f"{type(self).__name__} has no equations of motion")


def j2_system_matrices(r, gm=WGS72_GM, re=WGS72_RE, j2=WGS72_J2):
    """N x 6 x 6 system matrices [[0, I], [G, 0]] of two-body motion with J2.

    ``r``: N x 3 positions [m]. G = d(a)/d(r) of a = -gm r/|r|^3 plus the J2 term
    -(3/2) j2 gm re^2 / |r|^5 [x (1 - 5 z^2/|r|^2), y (1 - 5 z^2/|r|^2), z (3 - 5 z^2/|r|^2)].
    """
    r = np.asarray(r, dtype=np.float64).reshape(-1, 3)
    n = r.shape[0]
    rr = np.einsum("ij,ij->i", r, r)
    rn = np.sqrt(rr)
    eye = np.eye(3)
    # Two-body: gm/|r|^5 (3 r r^T - |r|^2 I).
    g = (gm / (rn * rr * rr))[:, None, None] * (3.0 * np.einsum("ni,nj->nij", r, r) - rr[:, None, None] * eye)
    # J2: a_i = k x_i f_i with f = (f1, f1, f3).
    k = -1.5 * j2 * gm * re * re
    z = r[:, 2]
    r5, r7, r9 = rn ** -5, rn ** -7, rn ** -9
    f1 = r5 - 5.0 * z * z * r7
    f3 = 3.0 * r5 - 5.0 * z * z * r7
    f = np.stack([f1, f1, f3], axis=1)
    common = (35.0 * z * z * r9)[:, None] * r  # d/dx_j of the z^2 r^-7 terms, x_j part
    df = np.empty((n, 3, 3))  # df[n, i, j] = d f_i / d x_j
    for i, c in enumerate((5.0, 5.0, 15.0)):
        df[:, i, :] = -c * r7[:, None] * r + common
        df[:, i, 2] -= 10.0 * z * r7
    g += k * (np.einsum("ij,ni->nij", eye, f) + r[:, :, None] * df)
    a = np.zeros((n, 6, 6))
    a[:, 0:3, 3:6] = eye
    a[:, 3:6, 0:3] = g
    return a


# The elements the ``sgp4`` package reads from the lines, against those the TLE
# shows, in the order of line 2's fields: (TLE attribute, Satrec attribute,
# factor from the TLE's unit to Satrec's, absolute tolerance, relative
# tolerance). The tolerances are far below what the fields can express and far
# above rounding.
_SATREC_ELEMENTS = (
    ("inc", "inclo", 1.0, 1e-12, 1e-12),
    ("raa", "nodeo", 1.0, 1e-12, 1e-12),
    ("ecc", "ecco", 1.0, 1e-12, 0.0),
    ("arp", "argpo", 1.0, 1e-12, 1e-12),
    ("mea", "mo", 1.0, 1e-12, 1e-12),
    ("mnm", "no_kozai", 60.0, 0.0, 1e-12),  # rad/s -> rad/min
)


def _check_satrec_elements(tle, sat):
    """Refuses lines that the ``sgp4`` package reads otherwise than ``TLE`` did,
    naming every element read otherwise.

    Both read fixed columns, but not alike: an eccentricity field of
    ``"    1e5"`` is 0 for the TLE and 1 for ``sgp4``, and a blank inside one
    field shifts every later field for ``sgp4``. Propagating then would give
    the states of elements the TLE does not show (or NaN without an error code).
    """
    differ = []
    for name, attr, factor, atol, rtol in _SATREC_ELEMENTS:
        shown = getattr(tle, name) * factor
        read = float(getattr(sat, attr))
        if not abs(read - shown) <= atol + rtol * abs(shown):
            differ.append(f"{name} is {getattr(tle, name)!r} in the TLE, "
                          f"{read / factor!r} as the sgp4 package reads it")
    if differ:
        raise ValueError("SGP4 reads other elements from the lines than the TLE holds: " + "; ".join(differ))


def _failure_text(code, sat, SGP4_ERRORS):
    code = code or int(getattr(sat, "error", 0) or 0)
    if code:
        return SGP4_ERRORS.get(code, f"error {code}")
    return "a non-finite state without an error code"


class SGP4Methods:
    def propagate_state(self, time, state, **kwargs):
        """SGP4.propagate_state(self, time: DatetimeLike, state: TLE, **kwargs) -> StateVectorEphemeris

        Positions and velocities in TEME of the element set ``state`` at the
        epochs of ``time`` (a scalar epoch gives one row). Raises ValueError
        naming the first epoch where SGP4 fails (decayed orbit, eccentricity out
        of range, ...) or gives a non-finite state, with the ``sgp4`` package's
        error text; and ValueError, before propagating, naming every element
        that the ``sgp4`` package reads otherwise from the two lines than the
        TLE shows (fields such as ``"    1e5"`` that the two read differently).
        Extra keywords are ignored.
        """
        from sgp4.api import SGP4_ERRORS, WGS72, Satrec

        from corvanthium.frames.frames import TEME
        from corvanthium.propagators.analytical.sgp4.tle import TLE
        from corvanthium.state.ephemeris import StateVectorEphemeris

        if not isinstance(state, TLE):
            raise TypeError(f"Argument 'state' has incorrect type (expected TLE, got {type(state).__name__})")
        time = time if isinstance(time, Time) else Time(time)
        sat = Satrec.twoline2rv(state.line1, state.line2, WGS72)
        _check_satrec_elements(state, sat)
        ns = np.asarray(time.int64, dtype=np.int64).reshape(-1)
        days = ns // _NS_PER_DAY
        jd = days + _UNIX_EPOCH_JD
        fr = (ns - days * _NS_PER_DAY) / _NS_PER_DAY
        err, r, v = sat.sgp4_array(jd, fr)
        bad = np.flatnonzero((err != 0) | ~np.isfinite(r).all(axis=1) | ~np.isfinite(v).all(axis=1))
        if bad.size:
            i = bad[0]
            raise ValueError(f"SGP4 failed at epoch {i} ({time[i] if time.shape else time!r}): "
                             f"{_failure_text(int(err[i]), sat, SGP4_ERRORS)}")
        r *= 1e3
        v *= 1e3
        return StateVectorEphemeris(time, r, v, frame=TEME)

    def jacobian(self, eph):
        """SGP4.jacobian(self, eph: StateVectorEphemeris) -> numpy.ndarray

        N x 6 x 6 system matrices df/dx along the ephemeris for two-body motion
        plus the J2 zonal term with WGS72 constants (GM = 398600.8 km^3/s^2,
        Re = 6378.135 km, J2 = 0.001082616): an approximation of the SGP4
        dynamics for state-transition matrices, not the derivative of the SGP4
        theory itself. Only positions enter.
        """
        return j2_system_matrices(eph.r)

    def __repr__(self):
        return "SGP4()"


_SGP4_DOC = """SGP4()

The SGP4 propagator of two-line element sets (the ``sgp4`` package's compiled
Satrec, WGS72 constants, epochs taken as UTC). ``propagate(time, tle)`` gives a
StateVectorEphemeris in TEME; ``jacobian(eph)`` the two-body plus J2 (WGS72)
system matrices along an ephemeris.
"""


def install(module):
    install_methods(module.Propagator, PropagatorMethods, ("propagate", "propagate_state", "jacobian"))
    module.Propagator.__doc__ = (
        "Propagator()\n\nBase class of the propagators. propagate(time, state) returns the subclass's\n"
        "propagate_state(time, state); jacobian(eph) gives N x 6 x 6 system matrices of\n"
        "the equations of motion along an ephemeris.")
    sgp4 = type("SGP4", (module.Propagator,), {"__module__": module.__name__, "__doc__": _SGP4_DOC})
    install_methods(sgp4, SGP4Methods, ("propagate_state", "jacobian", "__repr__"))
    module.SGP4 = sgp4
