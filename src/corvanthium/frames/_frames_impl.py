"""Behaviour of the frame classes of ``corvanthium.frames.frames``.

The compiled module defines the classes (their layouts and C method table) and
the three frame objects; ``install`` puts the registry and the transformations
below on them when the module loads.

Model:

- GCRF <-> ITRF: IAU 2006/2000A, CIO based (``c2i06a``, ``era00``, ``sp00``, ``pom00``
  of ERFA: the factors of ``c2t06a``). No Earth-orientation data is used: UT1 = UTC, the
  pole coordinates are zero and there are no celestial-pole offsets. Against real
  EOP the missing UT1 - UTC (up to 0.9 s) turns Earth-fixed positions by up to
  6.6e-5 rad (about 420 m at the equator, 1.7 km at GPS altitudes); polar motion
  adds some tens of metres.
- TEME <-> ITRF: TEME turns into the pseudo-Earth-fixed frame by GMST 1982 about
  the pole (GMST 1982 = GAST - equation of the equinoxes), which without polar
  motion is the ITRF. TEME <-> GCRF: that turn, then ITRF -> GCRF as above.
- ITRF velocities carry the Earth-rotation term omega x r (omega nominal, no LOD).
- TEME is treated as quasi-inertial: velocities turn with the same matrix.
- ENU frames are fixed to the ITRF at a geodetic point of an ellipsoid.

At array speed: the Earth rotation angle, s' and GMST 1982 are ERFA's at every
epoch. The celestial-to-intermediate matrix (precession-nutation, ``c2i06a``) is
ERFA's on an hourly grid of nodes and the cubic through the four nearest nodes
between them, where enough epochs share those nodes: its fastest terms have
periods of days, so the cubic is off by at most some 5e-15 rad, rounding (0.04
micrometres at 7,000 km). Elsewhere (epochs far apart) ERFA computes it at each
epoch, a quarter of the four nodes an epoch would need. So an epoch's result
depends on the other epochs of the call, by no more than that rounding. A short
call (a single state, a few within hours) takes the nodes all the same. The
matrices computed are kept (a bounded cache of the most recently used), so that
single states transformed one after another share their nodes. The compiled
``_rotate`` applies the rotations.
"""

import warnings
from collections import OrderedDict

import erfa
import numpy as np

from corvanthium._runtime import install_methods

_NS_PER_DAY = 86_400_000_000_000
_UNIX_EPOCH_JD = 2440587.5
# Nominal Earth rotation rate [rad/s] (no length-of-day variation).
OMEGA_EARTH = 7.292115146706979e-5


class UnknownFrameError(ValueError, AttributeError):
    """No frame is registered under the name.

    A ValueError for callers that test names, and an AttributeError so that
    attribute fallbacks built on the registry keep ``hasattr``, ``getattr`` with a
    default and ``copy.deepcopy`` working.
    """


_REGISTRY = {}


# ---------------------------------------------------------------------------
# Epochs


def _epoch_ns(epoch):
    """UTC nanoseconds since 1970 of the epochs, as a 1-d int64 array."""
    from corvanthium.time.time import Time

    if not isinstance(epoch, Time):
        epoch = Time(epoch)
    return np.atleast_1d(np.asarray(epoch.int64, dtype=np.int64))


def _jd12(ns):
    """Two-part Julian dates (day, fraction) of nanoseconds since 1970."""
    days = ns // _NS_PER_DAY
    frac = (ns - days * _NS_PER_DAY) / _NS_PER_DAY
    return days + _UNIX_EPOCH_JD, frac


def _utc_jd12(epoch):
    """UTC two-part Julian dates (day, fraction) of the epochs, as 1-d arrays."""
    return _jd12(_epoch_ns(epoch))


def _tt_jd12(utc1, utc2):
    with warnings.catch_warnings():
        # ERFA warns of "dubious year" outside its leap-second table; the result
        # is still its best (last known) offset.
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        tai1, tai2 = erfa.utctai(utc1, utc2)
    return erfa.taitt(tai1, tai2)


def _ut1_jd12(utc1, utc2, dut1=0.0):
    if np.all(np.asarray(dut1) == 0.0):
        return utc1, utc2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        return erfa.utcut1(utc1, utc2, dut1)


# ---------------------------------------------------------------------------
# Rotations (passive, N x 3 x 3: r_target = M @ r_source)


def itrf_matrices(utc1, utc2, dut1=0.0, xp=0.0, yp=0.0):
    """(Q, R, W): GCRS->CIRS, CIRS->TIRS (Earth rotation angle) and TIRS->ITRS.

    ``dut1`` [s] and the pole coordinates ``xp``, ``yp`` [rad] default to zero,
    which is what the frames use; other values serve checks against published
    examples.
    """
    tt1, tt2 = _tt_jd12(utc1, utc2)
    ut11, ut12 = _ut1_jd12(utc1, utc2, dut1)
    q = erfa.c2i06a(tt1, tt2)
    r = erfa.rz(erfa.era00(ut11, ut12), np.eye(3))
    w = erfa.pom00(xp, yp, erfa.sp00(tt1, tt2))
    n = np.size(utc1)
    return (np.broadcast_to(q, (n, 3, 3)), np.broadcast_to(r, (n, 3, 3)), np.broadcast_to(w, (n, 3, 3)))


def _apply_t(m, x):
    return np.einsum("nji,nj->ni", m, x)


def _omega_cross(r):
    return OMEGA_EARTH * np.stack([-r[:, 1], r[:, 0], np.zeros(len(r))], axis=1)


def gcrf_from_itrf(r, v, mats):
    """ITRF -> GCRF by the matrices of `itrf_matrices`, one epoch after another
    (the reference reduction, with any Earth-orientation values)."""
    q, rot, w = mats
    r_tirs = _apply_t(w, r)
    v_tirs = _apply_t(w, v) + _omega_cross(r_tirs)
    return _apply_t(q, _apply_t(rot, r_tirs)), _apply_t(q, _apply_t(rot, v_tirs))


# ---------------------------------------------------------------------------
# The rotations at array speed

# Nodes of the precession-nutation matrix, in UTC nanoseconds: hourly.
CIP_STEP_NS = 3600 * 1_000_000_000

_cip_nodes = None  # the compiled kernels, set by `install`
_rotate = None


# Matrices computed so far, at nodes and at epochs computed as they are (epoch
# -> the 9 doubles of its row, as bytes), least recently used first: states
# transformed one after another within some hours (single states, short
# ephemerides) share their nodes, and states transformed again (back and forth
# between frames) their matrices. A matrix depends on its epoch alone, so
# whether it comes from here or from ERFA anew changes no bit. At most
# `_C2I_CACHE_SIZE` matrices (some 4 MB) are kept, also when a call needs more.
# Entries are immutable and only added or dropped whole, so a call that runs in
# between (another thread, a finalizer) at worst costs a matrix again.
_C2I_CACHE = OrderedDict()
_C2I_CACHE_SIZE = 20_000


def _c2i(ns):
    """ERFA's GCRS -> CIRS matrices at UTC epochs [ns], as rows of 9."""
    if not ns.size:
        return np.empty((0, 9))
    return erfa.c2i06a(*_tt_jd12(*_jd12(ns))).reshape(-1, 9)


def _keep(keys, rows, q):
    """Makes the epochs ``keys`` of one call the most recently used: the kept
    ones (``rows`` not None) move, the others are added with their matrices
    ``q``; the least recently used make way first. Of more than the cache holds,
    the last ones are kept."""
    size = _C2I_CACHE_SIZE
    start = max(0, len(keys) - size)
    added = [i for i in range(start, len(keys)) if rows[i] is None]
    if len(added) < len(keys) - start:
        move = _C2I_CACHE.move_to_end
        for i in range(start, len(keys)):
            if rows[i] is not None:
                try:
                    move(keys[i])
                except KeyError:  # dropped meanwhile (another thread)
                    added.append(i)
    while len(_C2I_CACHE) > size - len(added):
        try:
            _C2I_CACHE.popitem(last=False)
        except KeyError:  # emptied meanwhile (another thread)
            break
    blob = q[added].tobytes()
    _C2I_CACHE.update(zip([keys[i] for i in added], [blob[j : j + 72] for j in range(0, len(blob), 72)]))


def _matrices(nodes, exact):
    """The matrices at the node epochs and at the exact epochs: kept ones from
    the cache, the others from one call of ERFA. The nodes come last, so that
    they are kept rather than the exact epochs of a call of more than the cache
    holds."""
    epochs = np.concatenate([exact, nodes])
    keys = epochs.tolist()
    rows = list(map(_C2I_CACHE.get, keys))
    missing = [i for i, row in enumerate(rows) if row is None]
    q = np.empty((len(keys), 9))
    if len(missing) < len(keys):
        kept = np.ones(len(keys), dtype=bool)
        kept[missing] = False
        q[kept] = np.frombuffer(b"".join(row for row in rows if row is not None)).reshape(-1, 9)
    q[missing] = _c2i(epochs[missing])
    _keep(keys, rows, q)
    return q[exact.size :], q[: exact.size]


def cip_table(ns):
    """The precession-nutation table `_rotate` reads for the epochs ``ns``.

    (step, node epochs, their matrices, exact epochs, their matrices), each
    matrix a row of 9 (GCRS -> CIRS, row-major), all from ERFA's ``c2i06a``.
    """
    nodes, exact = _cip_nodes(ns, CIP_STEP_NS)
    node_q, exact_q = _matrices(nodes, exact)
    return (CIP_STEP_NS, nodes, node_q, exact, exact_q)


def _earth_angle(jd):
    """Earth rotation angle plus the TIO locator s' (both about the pole) at UTC dates.

    UT1 = UTC. s' wants TT, but it moves 47 microarcseconds a century: the
    minute between UTC and TT changes it by 5e-18 rad.
    """
    return erfa.era00(*jd) + erfa.sp00(*jd)


# Celestial first: a turn towards the Earth-fixed frame runs forward.
_ORDER = {"GCRF": 0, "TEME": 1, "ITRF": 2}


def rotate(source, target, ns, r, v):
    """Positions and velocities in ``source`` expressed in ``target`` (two of
    "GCRF", "TEME", "ITRF", distinct) at the epochs ``ns`` (one or one per row)."""
    jd = _jd12(ns)
    pair = {source, target}
    if pair == {"GCRF", "ITRF"}:
        angle, cip, omega = _earth_angle(jd), cip_table(ns), OMEGA_EARTH
    elif pair == {"TEME", "ITRF"}:
        angle, cip, omega = erfa.gmst82(*jd), None, OMEGA_EARTH
    else:
        # TEME <-> GCRF: PEF -> TIRS -> CIRS undoes the sidereal turn by the Earth
        # rotation angle; TEME is quasi-inertial (no rotation term).
        angle, cip, omega = _earth_angle(jd) - erfa.gmst82(*jd), cip_table(ns), 0.0
    return _rotate(ns, r, v, angle, cip, _ORDER[target] < _ORDER[source], omega)


# ---------------------------------------------------------------------------
# Per-frame steps


def _kind(frame):
    return "ENU" if isinstance(frame, ENU_CLASS) else frame.name


def _base(frame, direction):
    """The frame `rotate` takes for ``frame``: its own name, ITRF for ENU frames."""
    kind = _kind(frame)
    if kind in _ORDER:
        return kind
    if kind == "ENU":
        return "ITRF"
    raise NotImplementedError(f"no transformation {direction} frame {frame.name!r}")


def _rows(x, what):
    """``x`` as N x 3 float64 rows, without a copy where it already is one (a
    single 3-vector counts as one row)."""
    a = np.asarray(x, dtype=np.float64)
    if a.ndim == 1 and a.shape[0] == 3:
        a = a.reshape(1, 3)
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError(f"{what} must be N x 3, got shape {a.shape}")
    return a


def enu_matrix(lon, lat):
    """Rows east, north, up at a geodetic longitude and latitude (ITRF -> ENU)."""
    sl, cl = np.sin(lon), np.cos(lon)
    sp, cp = np.sin(lat), np.cos(lat)
    return np.array([[-sl, cl, 0.0], [-sp * cl, -sp * sl, cp], [cp * cl, cp * sl, sp]])


def _itrf_from_enu(frame, r, v):
    m = enu_matrix(frame.lon, frame.lat)
    return r @ m + frame.origin, v @ m


def _enu_from_itrf(frame, r, v):
    m = enu_matrix(frame.lon, frame.lat)
    return (r - frame.origin) @ m.T, v @ m.T


def _same_frame(a, b):
    if a is b:
        return True
    if isinstance(a, ENU_CLASS) or isinstance(b, ENU_CLASS):
        return False
    return a.name == b.name


# ---------------------------------------------------------------------------
# Methods installed on the classes


class FrameMethods:
    def transform_to(self, target, epoch, r, v):
        """Frame.transform_to(self, target: Frame | None, epoch: Time, r: ndarray[double], v: ndarray[double]) -> tuple[ndarray[double], ndarray[double]]

        Positions [m] and velocities [m/s] given in this frame at the epochs of
        ``epoch`` (N epochs, or one for all rows), expressed in ``target`` (None
        means this frame). Returns two new N x 3 arrays; the inputs are not written.
        """
        r = _rows(r, "r")
        v = _rows(v, "v")
        if r.shape != v.shape:
            raise ValueError(f"r and v must have the same shape, got {r.shape} and {v.shape}")
        if isinstance(target, str):
            target = _lookup(target)
        if target is not None and not isinstance(target, FRAME_CLASS):
            raise TypeError(f"Cannot convert {type(target).__name__} to a frame")
        if target is None or _same_frame(self, target):
            return r.copy(), v.copy()
        ns = _epoch_ns(epoch)
        n = r.shape[0]
        if ns.size not in (1, n):
            raise ValueError(f"{ns.size} epochs for {n} states")
        source, dest = _base(self, "from"), _base(target, "to")
        if _kind(self) == "ENU":
            r, v = _itrf_from_enu(self, r, v)
        if source != dest:
            r, v = rotate(source, dest, ns, r, v)
        if _kind(target) == "ENU":
            r, v = _enu_from_itrf(target, r, v)
        return np.ascontiguousarray(r), np.ascontiguousarray(v)

    def __repr__(self):
        return f"Frame('{self.name}')"

    def __str__(self):
        return self.name

    def __reduce__(self):
        return (_frame_by_name, (self.name,))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


class ENUMethods:
    def __repr__(self):
        return f"ENU(lon={self.lon!r}, lat={self.lat!r}, alt={self.alt!r}, ell={self.ell!r})"

    def __reduce__(self):
        return (type(self), (self.lon, self.lat, self.alt, self.ell))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


def _frame_by_name(name):
    return _lookup(name)


def _lookup(name):
    if isinstance(name, FRAME_CLASS):
        return name
    try:
        return _REGISTRY[name]
    except (KeyError, TypeError):
        raise UnknownFrameError(f"No frame registered with name {name}") from None


def _class_getitem(cls, name):
    """Frame[name]: the frame registered under ``name``; Frame[None] is None (no frame)."""
    # Holders of states accept "no frame" and resolve every non-frame value
    # through this subscript, so None must come back as None, not as an unknown name.
    if name is None:
        return None
    return _lookup(name)


def _is_frame(cls, name):
    """Frame.is_frame(name: str) -> bool: whether a frame is registered under ``name``."""
    try:
        return name in _REGISTRY
    except TypeError:
        return False


def _register(cls, frame, name=None):
    """Frame.register(frame: Frame, name: str | None = None) -> Frame

    Registers ``frame`` under ``name`` (by default its own name) and returns it.
    A name holds one frame: registering another frame under a taken name raises
    ValueError; registering the same frame again changes nothing.
    """
    if not isinstance(frame, FRAME_CLASS):
        raise TypeError(f"Cannot register {type(frame).__name__} as a frame")
    key = frame.name if name is None else str(name)
    taken = _REGISTRY.get(key)
    if taken is not None and taken is not frame:
        raise ValueError(f"another frame is already registered under the name {key!r}: {taken!r}")
    _REGISTRY[key] = frame
    return frame


FRAME_CLASS = None
ENU_CLASS = None

_FRAME_DOC = """A reference frame.

``Frame[name]`` gives the frame registered under ``name`` (GCRF, ITRF, TEME, and
whatever ``Frame.register`` adds), raising UnknownFrameError (a ValueError and an
AttributeError) for an unknown name, and None for None (no frame);
``Frame.is_frame(name)`` tests a name.
``transform_to(target, epoch, r, v)`` expresses positions and velocities in
another frame (see the module for the model and what it leaves out).
"""


def install(module):
    global FRAME_CLASS, ENU_CLASS, Frame, _cip_nodes, _rotate
    _cip_nodes, _rotate = module._cip_nodes, module._rotate
    Frame = FRAME_CLASS = module.Frame
    ENU_CLASS = module.ENU
    install_methods(module.Frame, FrameMethods, ("transform_to", "__repr__", "__str__", "__reduce__", "__copy__", "__deepcopy__"))
    install_methods(module.ENU, ENUMethods, ("__repr__", "__reduce__", "__copy__", "__deepcopy__"))
    module.Frame.__doc__ = _FRAME_DOC
    module.Frame.__class_getitem__ = classmethod(_class_getitem)
    module.Frame.is_frame = classmethod(_is_frame)
    module.Frame.register = classmethod(_register)
    # Shown (and pickled) under the module that publishes it.
    UnknownFrameError.__module__ = module.__name__
    module.UnknownFrameError = UnknownFrameError
    module._frame_by_name = _frame_by_name
    for frame in (module.GCRF, module.ITRF, module.TEME):
        _REGISTRY[frame.name] = frame
