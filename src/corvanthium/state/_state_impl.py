"""Behaviour of the single states of ``corvanthium.state.state`` (installed at load).

A state holds one epoch (a scalar ``Time``) and a frame. Conversions:

- ``StateVector.to_coe(GM)``: ``coe_from_sv`` in the state's own frame when it is
  GCRF or TEME (treated as quasi-inertial); a state in a frame that rotates with
  the Earth (ITRF, local East-North-Up frames) is turned into GCRF first.
- ``COE.to_sv()``: ``sv_from_coe`` with the element set's own ``GM``.
- ``GeoState.to_sv()``: the ellipsoid's geodetic -> Cartesian conversion, in the
  geodetic state's (Earth-fixed) frame; ``GeoState.to_coe`` goes through GCRF,
  since elements in a rotating frame describe no orbit.

Element keywords of ``COE`` follow those of the element ephemeris: the
semimajor axis from ``sma``, ``orp`` or ``mnm``; the eccentricity from ``ecc``,
``pge`` or ``apg`` (perigee and apogee altitudes above ``Re``), or both from a pair
of these; ``slr`` given or derived; the true anomaly from ``tra``, ``mea`` or
``eca``; ``inc``, ``raa`` and ``arp`` required.
"""

import math
import numbers

import numpy as np

import corvanthium.state.coe as _coe
from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.datamodel import COE_dt, GeoState_dt
from corvanthium.frames.frames import ENU, GCRF, ITRF, Frame
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from corvanthium._runtime import install_methods
from corvanthium.time.time import Time

_NAN = float("nan")


def _epoch(value):
    """A scalar Time of ``value`` (a Time of one epoch counts as one)."""
    t = value if isinstance(value, Time) else Time(value)
    if t.shape != ():
        if t.size != 1:
            raise ValueError(f"a single state has one epoch, got {t.size}")
        t = t[0]
    return t


def _frame(value):
    if value is None or isinstance(value, Frame):
        return value
    f = Frame[value]
    if f is not None and not isinstance(f, Frame):
        raise TypeError(f"Cannot convert {type(f).__name__} to Frame")
    return f


def _vector(value, name):
    a = np.array(value, dtype=np.float64)
    if a.size != 3:
        raise ValueError(f"{name} must hold 3 values, got shape {a.shape}")
    a = a.reshape(3)
    a.flags.writeable = False
    return a


def _rotates_with_earth(frame):
    """Whether elements in ``frame`` would describe motion in a rotating frame."""
    return isinstance(frame, ENU) or (isinstance(frame, Frame) and frame.name == "ITRF")


def _make(cls, args, kwargs):
    """Rebuilds a state from its arguments (pickling)."""
    return cls(*args, **kwargs)


class StateMethods:
    def _setup(self, epoch, frame=GCRF):
        self._epoch = _epoch(epoch)
        self._frame = _frame(frame)

    @property
    def epoch(self):
        """State.epoch: Time (scalar)"""
        return self._epoch

    @property
    def frame(self):
        """State.frame: Frame"""
        return self._frame

    def to_sv(self):
        """State.to_sv(self) -> StateVector

        The state as position and velocity.
        """
        raise NotImplementedError(f"{type(self).__name__} has no state-vector form")

    def to_coe(self, GM=EARTH_GM):
        """State.to_coe(self, GM: float = EARTH_GM) -> COE

        The state as classical elements for the gravitational parameter ``GM``
        [m^3/s^2], through its state-vector form.
        """
        return self.to_sv().to_coe(GM)

    def __reduce__(self):
        return (_make, (type(self), (self._epoch,), {"frame": self._frame}))


class StateVectorMethods:
    def _setup(self, epoch, r, v, frame=GCRF, mass=_NAN):
        StateMethods._setup(self, epoch, frame)
        self._r = _vector(r, "r")
        self._v = _vector(v, "v")
        self._mass = float(mass)

    @property
    def r(self):
        """StateVector.r: ndarray[double] (3, m, read-only)"""
        return self._r

    @property
    def v(self):
        """StateVector.v: ndarray[double] (3, m/s, read-only)"""
        return self._v

    @property
    def mass(self):
        """StateVector.mass: float (kg, NaN when unknown)"""
        return self._mass

    def to_sv(self):
        """StateVector.to_sv(self) -> StateVector

        The state itself.
        """
        return self

    def to_coe(self, GM=EARTH_GM):
        """StateVector.to_coe(self, GM: float = EARTH_GM) -> COE

        Classical elements of the position and velocity for the gravitational
        parameter ``GM`` [m^3/s^2], in the state's own frame when that is GCRF or
        TEME. Elements exist only in an inertial frame: a state in a frame that
        rotates with the Earth (ITRF, a local East-North-Up frame) is turned into
        GCRF first, and the elements' frame is then GCRF.
        """
        if _rotates_with_earth(self._frame):
            return self.transform_to(GCRF).to_coe(GM)
        rec = _coe.coe_from_sv(self._r.reshape(1, 3), self._v.reshape(1, 3), float(GM))[0]
        return _COE(self._epoch, frame=self._frame, GM=GM, mass=self._mass,
                    **{k: float(rec[k]) for k in COE_dt.names})

    def transform_to(self, frame):
        """StateVector.transform_to(self, frame: Frame | str) -> StateVector

        The same state expressed in another frame (the frames' own model).
        """
        target = _frame(frame)
        if self._frame is None:
            raise ValueError("a state without a frame cannot change frames")
        r, v = self._frame.transform_to(target, self._epoch, self._r.reshape(1, 3), self._v.reshape(1, 3))
        return _StateVector(self._epoch, r[0], v[0], frame=target, mass=self._mass)

    def __repr__(self):
        return (f"StateVector({self._epoch!r}, r={self._r.tolist()}, v={self._v.tolist()}, "
                f"frame={self._frame}, mass={self._mass})")

    def __reduce__(self):
        return (_make, (type(self), (self._epoch, self._r, self._v), {"frame": self._frame, "mass": self._mass}))


def _take(kw, *names):
    """The first of ``names`` present in ``kw`` (removed), as (name, float), or (None, None)."""
    for name in names:
        if name in kw:
            return name, float(kw.pop(name))
    return None, None


def resolve_elements(kw, GM, Re):
    """The seven elements (dict) from element keywords, by the element ephemeris' rules."""
    kw = dict(kw)
    key, sma = _take(kw, "sma", "orp", "mnm")
    if key == "orp":
        sma = _coe.sma_from_orp(sma, GM)
    elif key == "mnm":
        sma = _coe.sma_from_mnm(sma, GM)
    if sma is not None:
        key, ecc = _take(kw, "ecc", "pge", "apg")
        if key is None:
            raise ValueError("ecc value couldn't be resolved from given inputs: expected 'ecc' or 'pge' or 'apg', "
                             "but none was given.")
        if key == "pge":
            ecc = 1.0 - (ecc + Re) / sma
        elif key == "apg":
            ecc = (ecc + Re) / sma - 1.0
    elif "ecc" in kw and "pge" in kw:
        ecc = float(kw.pop("ecc"))
        sma = (float(kw.pop("pge")) + Re) / (1.0 - ecc)
    elif "ecc" in kw and "apg" in kw:
        ecc = float(kw.pop("ecc"))
        sma = (float(kw.pop("apg")) + Re) / (ecc + 1.0)
    elif "pge" in kw and "apg" in kw:
        pge, apg = float(kw.pop("pge")), float(kw.pop("apg"))
        ecc = (apg - pge) / (((pge + apg) + Re) + Re)
        sma = (pge + apg) * 0.5 + Re
    else:
        raise ValueError("ecc and sma value couldn't be resolved from given inputs. Refer to documentation to "
                         "understand how they're constructed.")
    if ecc < 1.0:
        assert sma > 0.0
    elif ecc > 1.0:
        assert sma < 0.0
    else:  # parabolic or NaN
        sma = math.inf
    if "slr" in kw:
        slr = float(kw.pop("slr"))
    else:
        slr = _NAN if ecc == 1.0 else (1.0 - ecc * ecc) * sma
    key, anomaly = _take(kw, "tra", "mea", "eca")
    if key is None:
        raise ValueError("tra couldn't be resolved from given inputs: expected 'tra' or 'mea' or 'eca', but none "
                         "was given.")
    tra = {"tra": lambda: anomaly, "mea": lambda: _coe.tra_from_mea(anomaly, ecc),
           "eca": lambda: _coe.tra_from_eca(anomaly, ecc)}[key]()
    angles = {name: float(kw[name]) for name in ("inc", "raa", "arp")}
    return {"ecc": ecc, "sma": sma, **angles, "tra": tra, "slr": slr}


class COEMethods:
    def _setup(self, epoch, frame=GCRF, GM=EARTH_GM, Re=EARTH_Re, mass=_NAN, **elements):
        StateMethods._setup(self, epoch, frame)
        self._GM = float(GM)
        self._Re = float(Re)
        self._mass = float(mass)
        for name, value in resolve_elements(elements, self._GM, self._Re).items():
            setattr(self, "_" + name, value)

    GM = property(lambda self: self._GM, doc="COE.GM: float (m^3/s^2)")
    Re = property(lambda self: self._Re, doc="COE.Re: float (m)")
    mass = property(lambda self: self._mass, doc="COE.mass: float (kg, NaN when unknown)")

    def to_numpy(self):
        """COE.to_numpy(self) -> ndarray[COE_dt]

        The seven elements as one record (a 0-d array).
        """
        return np.array(tuple(getattr(self, "_" + n) for n in COE_dt.names), dtype=COE_dt)

    def to_sv(self):
        """COE.to_sv(self) -> StateVector

        Position and velocity of the elements, with the element set's own ``GM``.
        """
        r, v = _coe.sv_from_coe(self.to_numpy().reshape(1), self._GM)
        return _StateVector(self._epoch, r[0], v[0], frame=self._frame, mass=self._mass)

    def to_coe(self, GM=None):
        """COE.to_coe(self, GM: float | None = None) -> COE

        The element set itself; for another ``GM``, the elements of the same
        position and velocity under that ``GM``.
        """
        if GM is None or float(GM) == self._GM:
            return self
        return self.to_sv().to_coe(GM)

    def __repr__(self):
        els = ", ".join(f"{n}={getattr(self, '_' + n)!r}" for n in COE_dt.names)
        return f"COE({self._epoch!r}, frame={self._frame}, GM={self._GM!r}, {els}, mass={self._mass})"

    def __reduce__(self):
        kw = {"frame": self._frame, "GM": self._GM, "Re": self._Re, "mass": self._mass}
        kw.update((n, getattr(self, "_" + n)) for n in COE_dt.names)
        return (_make, (type(self), (self._epoch,), kw))


class GeoStateMethods:
    def _setup(self, epoch, frame=ITRF, ell=WGS84, mass=_NAN, *, lon, lat, alt, lon_dot=0.0, lat_dot=0.0,
               alt_dot=0.0):
        StateMethods._setup(self, epoch, frame)
        if not isinstance(ell, Ellipsoid):
            raise TypeError(f"Argument 'ell' has incorrect type (expected {Ellipsoid.__name__}, "
                            f"got {type(ell).__name__})")
        self._ell = ell
        self._mass = float(mass)
        for name, value in zip(GeoState_dt.names, (lon, lat, alt, lon_dot, lat_dot, alt_dot)):
            setattr(self, "_" + name, float(value))

    ell = property(lambda self: self._ell, doc="GeoState.ell: Ellipsoid")
    mass = property(lambda self: self._mass, doc="GeoState.mass: float (kg, NaN when unknown)")

    def to_numpy(self):
        """GeoState.to_numpy(self) -> ndarray[GeoState_dt]

        The six geodetic values as one record (a 0-d array).
        """
        return np.array(tuple(getattr(self, "_" + n) for n in GeoState_dt.names), dtype=GeoState_dt)

    def to_sv(self):
        """GeoState.to_sv(self) -> StateVector

        Position and velocity on the ellipsoid, in the geodetic state's frame.
        """
        r, v = self._ell.state_vector_from_geodetic_state(self.to_numpy().reshape(1))
        return _StateVector(self._epoch, r[0], v[0], frame=self._frame, mass=self._mass)

    def to_coe(self, GM=EARTH_GM):
        """GeoState.to_coe(self, GM: float = EARTH_GM) -> COE

        Classical elements in GCRF of the state's position and velocity.
        """
        return self.to_sv().transform_to(GCRF).to_coe(GM)

    def __repr__(self):
        vals = ", ".join(f"{n}={getattr(self, '_' + n)!r}" for n in GeoState_dt.names)
        return f"GeoState({self._epoch!r}, frame={self._frame}, {vals}, mass={self._mass})"

    def __reduce__(self):
        kw = {"frame": self._frame, "ell": self._ell, "mass": self._mass}
        kw.update((n, getattr(self, "_" + n)) for n in GeoState_dt.names)
        return (_make, (type(self), (self._epoch,), kw))


def _element_property(cls, name, doc):
    setattr(cls, name, property(lambda self: getattr(self, "_" + name), doc=f"{cls.__name__}.{name}: float ({doc})"))


_StateVector = _COE = None

_DOCS = {
    "State": "State(epoch: DatetimeLike, frame: Frame | str = GCRF)\n\nOne state of an orbiting object at one epoch.",
    "StateVector": "StateVector(epoch: DatetimeLike, r: ArrayLike, v: ArrayLike, frame: Frame | str = GCRF, "
    "mass: float = nan)\n\nPosition r [m] and velocity v [m/s] at one epoch in a frame.",
    "COE": "COE(epoch: DatetimeLike, frame: Frame | str = GCRF, GM: float = EARTH_GM, Re: float = EARTH_Re, "
    "mass: float = nan, **elements: float)\n\nClassical orbital elements at one epoch: ecc, sma [m], inc, raa, "
    "arp, tra [rad], slr [m],\nwith the gravitational parameter GM [m^3/s^2] they refer to and the reference\n"
    "radius Re [m] of perigee and apogee altitudes. Element keywords: sma, orp or mnm;\n"
    "ecc, pge or apg (or two of ecc, pge, apg without a semimajor axis); slr\n"
    "(derived when missing); tra, mea or eca; inc, raa, arp.",
    "GeoState": "GeoState(epoch: DatetimeLike, frame: Frame | str = ITRF, ell: Ellipsoid = WGS84, "
    "mass: float = nan, *, lon, lat, alt, lon_dot=0, lat_dot=0, alt_dot=0)\n\nGeodetic longitude, latitude "
    "[rad], altitude [m] and their rates [rad/s, m/s]\non an ellipsoid, in an Earth-fixed frame.",
}

_ELEMENT_UNITS = {"ecc": "1", "sma": "m", "inc": "rad", "raa": "rad", "arp": "rad", "tra": "rad", "slr": "m"}
_GEO_UNITS = {"lon": "rad", "lat": "rad", "alt": "m", "lon_dot": "rad/s", "lat_dot": "rad/s", "alt_dot": "m/s"}


def install(module):
    global _StateVector, _COE
    _StateVector, _COE = module.StateVector, module.COE
    install_methods(module.State, StateMethods, ("_setup", "epoch", "frame", "to_sv", "to_coe", "__reduce__"))
    install_methods(module.StateVector, StateVectorMethods,
                    ("_setup", "r", "v", "mass", "to_sv", "to_coe", "transform_to", "__repr__", "__reduce__"))
    install_methods(module.COE, COEMethods,
                    ("_setup", "GM", "Re", "mass", "to_numpy", "to_sv", "to_coe", "__repr__", "__reduce__"))
    install_methods(module.GeoState, GeoStateMethods,
                    ("_setup", "ell", "mass", "to_numpy", "to_sv", "to_coe", "__repr__", "__reduce__"))
    for name, unit in _ELEMENT_UNITS.items():
        _element_property(module.COE, name, unit)
    for name, unit in _GEO_UNITS.items():
        _element_property(module.GeoState, name, unit)
    for name, doc in _DOCS.items():
        getattr(module, name).__doc__ = doc
