"""Behaviour of the classes of ``corvanthium.bodies.bodies`` (installed at load).

Positions are geometric and geocentric, in GCRF (axes of the ICRS):

- Sun: minus the heliocentric Earth position of ERFA's ``epv00``.
- Moon: ERFA's ``moon98`` (Meeus' simplified ELP series; a few arc-seconds,
  some kilometres).

Epochs are UTC; ERFA's routines take TDB and TT, for which TT is used (TT - TDB
stays within 2 ms, under 100 m of Moon motion). Light time and aberration are
not applied.
"""

import erfa
import numpy as np

from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.frames._frames_impl import _tt_jd12, _utc_jd12
from corvanthium._runtime import install_methods
from corvanthium.time.time import Time

AU = erfa.DAU  # m
_DAY = 86400.0

# Gravitational parameters [m^3/s^2] (IAU 2015 nominal Sun, DE430 Moon).
SUN_GM = 1.3271244e20
MOON_GM = 4.9028000661e12
SUN_Re = 6.957e8  # m, nominal solar radius
MOON_Re = 1.7374e6  # m, mean lunar radius


def _epoch_shape_pv(epoch, pv, sign=1.0):
    """(r, v) in m and m/s from ERFA pv records (au and au/day)."""
    pv = np.asarray(pv).reshape(-1)
    r = sign * AU * np.asarray(pv["p"], dtype=np.float64).reshape(-1, 3)
    v = sign * (AU / _DAY) * np.asarray(pv["v"], dtype=np.float64).reshape(-1, 3)
    if epoch.shape == ():
        return r[0], v[0]
    return r, v


class BodyMethods:
    def _setup(self, epoch):
        self._epoch = epoch if isinstance(epoch, Time) else Time(epoch)

    @property
    def epoch(self):
        """CelestialBody.epoch: Time

        The epoch (scalar or array) the body was built from.
        """
        return self._epoch

    def __repr__(self):
        return f"{type(self).__name__}({self._epoch!r})"

    def __reduce__(self):
        return (type(self), (self._epoch,))


class MovingMethods:
    def _state(self):
        try:
            return self._r, self._v
        except AttributeError:  # not computed yet
            pass
        r, v = _epoch_shape_pv(self._epoch, *self._pv())
        r.flags.writeable = v.flags.writeable = False
        self._r, self._v = r, v
        return r, v

    @property
    def r(self):
        """r: ndarray[double]

        Geocentric position [m] in GCRF at the epoch: 3 values for a scalar epoch,
        N x 3 for N epochs (read-only array, computed once).
        """
        return self._state()[0]

    @property
    def v(self):
        """v: ndarray[double]

        Geocentric velocity [m/s] in GCRF at the epoch, shaped as ``r``.
        """
        return self._state()[1]


def _sun_pv(self):
    pvh, _ = erfa.epv00(*_tt_jd12(*_utc_jd12(self._epoch)))
    return pvh, -1.0  # the Sun seen from the Earth


def _moon_pv(self):
    return (erfa.moon98(*_tt_jd12(*_utc_jd12(self._epoch))),)




_DOCS = {
    "CelestialBody": "CelestialBody(epoch: Time | DatetimeLike)\n\nA celestial body at an epoch (scalar or array).",
    "Earth": "Earth(epoch: Time | DatetimeLike)\n\nThe Earth at an epoch. Class attributes: GM [m^3/s^2] and Re [m]\n"
    "(equatorial radius), equal to corvanthium.constants.EARTH_GM and EARTH_Re.",
    "Sun": "Sun(epoch: Time | DatetimeLike)\n\nThe Sun at an epoch: geocentric position r [m] and velocity v [m/s] in\n"
    "GCRF from ERFA's epv00 (geometric, no light time or aberration).",
    "Moon": "Moon(epoch: Time | DatetimeLike)\n\nThe Moon at an epoch: geocentric position r [m] and velocity v [m/s] in\n"
    "GCRF from ERFA's moon98 (Meeus' simplified ELP series; a few kilometres).",
}


def install(module):
    install_methods(module.CelestialBody, BodyMethods, ("_setup", "epoch", "__repr__", "__reduce__"))
    for cls in (module.Sun, module.Moon):
        install_methods(cls, MovingMethods, ("_state", "r", "v"))
    module.Sun._pv = _sun_pv
    module.Moon._pv = _moon_pv
    module.Earth.GM = EARTH_GM
    module.Earth.Re = EARTH_Re
    module.Sun.GM, module.Sun.Re = SUN_GM, SUN_Re
    module.Moon.GM, module.Moon.Re = MOON_GM, MOON_Re
    for name, doc in _DOCS.items():
        getattr(module, name).__doc__ = doc
