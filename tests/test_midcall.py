"""Python code run in the middle of a call (a subclass hook, a `Time` subclass's
operator or indexing, a replaced `numpy` or record-type global, a generator closed
from inside its own step) that changes or frees what the call is working on. Each
case must raise cleanly or give the result of the same call on an unmolested
object, never crash or read freed or foreign memory. They run in fresh
interpreters, so that a crash fails one case only."""

import inspect
import sys
import textwrap

import numpy as np
import pytest

from support import output, run_python

SETUP = """
import gc
import numpy as np
from corvanthium.time.time import Time
from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris, COEEphemeris
import corvanthium.state.ephemeris as ephemeris_module
stamps = np.array(["2024-01-01T00:00", "2024-01-01T00:10", "2024-01-01T00:20", "2024-01-01T00:30"], "M8[ns]")
R = np.array([[7e6, 0, 0], [0, 7e6, 0], [-7e6, 0, 0], [0, -7e6, 0]], float)
V = np.array([[0, 7.5e3, 0], [-7.5e3, 0, 0], [0, -7.5e3, 0], [7.5e3, 0, 0]], float)
ELEMENTS = dict(sma=[7e6, 7.1e6, 7.2e6, 7.3e6], ecc=[0.01, 0.02, 0.03, 0.04], inc=[0.1] * 4,
                raa=[0.2] * 4, arp=[0.3] * 4, tra=[0.4, 0.5, 0.6, 0.7])

def coe_eph():
    return COEEphemeris(Time(stamps), **ELEMENTS)

def shrink(eph):
    # The elements of one epoch in place of four.
    Ephemeris.__setstate__(eph, (np.full(1, np.nan), Time(stamps[:1]), eph.frame, 0))
    eph._resolve_parameters(**{k: v[:1] for k, v in ELEMENTS.items()})

class NumpyWith:
    # The module's `numpy`, with one function replaced.
    def __init__(self, **replaced):
        self.__dict__.update(replaced)
    def __getattr__(self, name):
        return getattr(np, name)
"""

LINES = """
from corvanthium.propagators.analytical.sgp4.tle import TLE, ELSET
L1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
L2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"
"""


def run(code):
    # The child runs as this suite does, with assertions or under -O.
    flags = ("-O",) if sys.flags.optimize else ()
    return output(run_python(SETUP + LINES + textwrap.dedent(code), flags=flags))


def test_elset_satellite_check_survives_the_list_emptied_by_satno():
    # `satno` empties the list of the sorted element sets while it is read.
    got = run("""
        class T(TLE):
            @property
            def satno(self):
                for holder in gc.get_referrers(self):
                    if type(holder) is list:
                        holder.clear()
                return TLE.satno.__get__(self)

        try:
            e = ELSET(T(L1, L2), T(L1, L2), T(L1, L2))
        except (IndexError, KeyError, ValueError) as exc:
            print("refused:", type(exc).__name__)
        else:
            print("made", e.satno, e.size)
    """)
    # The first satellite number was read; the list it emptied leaves no element set.
    assert got == ["made 25544 0"]


def test_interpolation_keeps_the_epoch_its_indexing_replaces():
    got = run("""
        eph = StateVectorEphemeris(Time(stamps), R, V, mass=1.0)
        want = eph.interpolate(Time(stamps[1:3]) + 30.0)
        swapped = []

        class Swapping(Time):
            def __getitem__(self, key):
                if not swapped:
                    swapped.append(1)
                    Ephemeris.__setstate__(eph, (eph.mass, Time(stamps), eph.frame, 0))
                return Time.__getitem__(self, key)

        Ephemeris.__setstate__(eph, (eph.mass, Swapping(stamps), eph.frame, 0))
        gc.collect()
        got = eph.interpolate(Time(stamps[1:3]) + 30.0)
        print(bool(swapped), np.array_equal(got.r, want.r), np.array_equal(got.v, want.v),
              np.array_equal(got.mass, want.mass))
    """)
    assert got == ["True True True True"]


@pytest.mark.parametrize("change", ["coe._epoch = Time('2024-01-01T00:00:00')", "coe._ecc = 2.0"])
def test_keplerian_propagation_reads_the_elements_as_they_were(change):
    got = run(f"""
        from corvanthium.propagators import Keplerian
        from corvanthium.state.state import COE
        T0 = "2024-01-01T00:00:00"
        times = Time(stamps)
        plain = COE(Time(T0), ecc=0.1, sma=7e6, inc=0.5, raa=0.1, arp=0.2, tra=0.3)
        want = Keplerian().propagate_state(times, plain)
        coe = COE(Time(T0), ecc=0.1, sma=7e6, inc=0.5, raa=0.1, arp=0.2, tra=0.3)
        changed = []

        class Rebinding(Time):
            def __rsub__(self, other):
                if not changed:
                    changed.append(1)
                    {change}
                return NotImplemented

        coe._epoch = Rebinding(T0)
        got = Keplerian().propagate_state(times, coe)
        print(bool(changed), np.array_equal(got.r, want.r), np.array_equal(got.v, want.v))
    """)
    assert got == ["True True True"]


@pytest.mark.parametrize("step", ["gen.close()", "next(gen)", "gen.send(None)", "gen.throw(KeyError('x'))"])
@pytest.mark.parametrize("kind", ["ephemeris", "elset"])
def test_pairwise_reentered_from_its_own_step_is_refused(kind, step):
    made = {
        "ephemeris": """
class Reentering(StateVectorEphemeris):
    def _getitem_integral(self, item):
        if item == 1:
            reenter()
        return super()._getitem_integral(item)
obj = Reentering(Time(stamps), R, V)
""",
        "elset": """
class Reentering(ELSET):
    def __getitem__(self, item):
        if item == 1:
            reenter()
        return super().__getitem__(item)
obj = Reentering(TLE(L1, L2), TLE(L1, L2))
""",
    }[kind]
    got = run(made + f"""
def reenter():
    {step}
gen = obj.pairwise()
try:
    list(gen)
except ValueError as exc:
    print("refused:", exc)
print(list(gen))
""")
    assert got == ["refused: generator already executing", "[]"]


def _series(kind):
    """A series of three items that pairwise() fetches, and its generators' qualified name."""
    from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
    from corvanthium.state.ephemeris import StateVectorEphemeris

    if kind == "elset":
        line1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
        line2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"
        return ELSET(*(TLE(line1.replace("08264", day), line2) for day in ("08264", "08265", "08266"))), "ELSET.pairwise"
    stamps = np.array(["2024-01-01T00:00", "2024-01-01T00:10", "2024-01-01T00:20"], "M8[ns]")
    return StateVectorEphemeris(stamps, np.ones((3, 3)), np.ones((3, 3))), "Ephemeris.pairwise"


@pytest.mark.parametrize("kind", ["ephemeris", "elset"])
def test_pairwise_is_a_generator(kind):
    series, qualname = _series(kind)
    gen = series.pairwise()
    assert inspect.isgenerator(gen)
    assert (gen.__name__, gen.__qualname__) == ("pairwise", qualname)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CREATED
    with pytest.raises(TypeError, match="just-started generator"):
        gen.send(1)
    a, b = gen.send(None)
    c, d = next(gen)
    assert b is c and inspect.getgeneratorstate(gen) == inspect.GEN_SUSPENDED
    with pytest.raises(StopIteration):
        gen.send("ignored")
    thrown = series.pairwise()
    next(thrown)
    with pytest.raises(KeyError, match="from outside"):
        thrown.throw(KeyError("from outside"))
    assert inspect.getgeneratorstate(thrown) == inspect.GEN_CLOSED and list(thrown) == []
    closed = series.pairwise()
    next(closed)
    assert closed.close() is None and list(closed) == []


@pytest.mark.parametrize("name", ["pge", "apg"])
def test_apsides_read_the_elements_they_sized(name):
    # numpy.zeros_like, replaced, resolves the elements for fewer epochs.
    got = run(f"""
        eph = coe_eph()
        want = eph.{name}
        def zeros_like(*args, **kwargs):
            shrink(eph)
            return np.zeros_like(*args, **kwargs)
        ephemeris_module.numpy = NumpyWith(zeros_like=zeros_like)
        got = eph.{name}
        ephemeris_module.numpy = np
        print(np.array_equal(got, want), eph.size, len(eph.sma))
    """)
    assert got == ["True 1 1"]


def test_resolution_writes_only_what_it_sized():
    # numpy.zeros, replaced, resolves the elements again for one epoch while
    # the outer resolution (four epochs, from perigee and apogee) is under way.
    got = run("""
        eph = coe_eph()
        want = coe_eph()
        given = dict(pge=want.pge, apg=want.apg, mea=want.mea, inc=want.inc, raa=want.raa, arp=want.arp)
        want._resolve_parameters(**given)
        calls = []
        def zeros(*args, **kwargs):
            calls.append(1)
            if len(calls) == 2:
                ephemeris_module.numpy = np
                shrink(eph)
                Ephemeris.__setstate__(eph, (np.full(4, np.nan), Time(stamps), eph.frame, 0))
            return np.zeros(*args, **kwargs)
        ephemeris_module.numpy = NumpyWith(zeros=zeros)
        eph._resolve_parameters(**given)
        ephemeris_module.numpy = np
        print(all(np.array_equal(getattr(eph, k), getattr(want, k)) for k in ("ecc", "sma", "inc", "raa", "arp", "tra", "slr")))
    """)
    assert got == ["True"]


SHRINKING_FIELDS = """
from corvanthium.state.ephemeris import GeoStateEphemeris
listed = []

class Fields:
    # A record type whose field names come as a list that item access empties.
    def __init__(self, dtype):
        self.dtype = dtype
    @property
    def names(self):
        listed.append(list(self.dtype.names))
        return listed[-1]
    def __getattr__(self, name):
        return getattr(self.dtype, name)

class Records(np.ndarray):
    def __getitem__(self, key):
        for fields in listed:
            fields.clear()
        return np.ndarray.__getitem__(self, key)

class COESub(COEEphemeris):
    def to_numpy(self):
        return COEEphemeris.to_numpy(self).view(Records)

class GeoSub(GeoStateEphemeris):
    def to_numpy(self):
        return GeoStateEphemeris.to_numpy(self).view(Records)

g = StateVectorEphemeris(Time(stamps), R, V).to_geostate()
made = {
    "coe": lambda: COESub(Time(stamps), **ELEMENTS),
    "geo": lambda: GeoSub(g.epoch, g.lon, g.lat, g.alt, g.lon_dot, g.lat_dot, g.alt_dot, frame=g.frame),
    "sv": lambda: StateVectorEphemeris(Time(stamps), R, V),
}
"""


@pytest.mark.parametrize(
    "source, call",
    [
        ("coe", "eph[1]"),
        ("coe", "eph[1:3].sma.tolist()"),
        ("coe", "eph.copy().sma.tolist()"),
        ("geo", "eph[1]"),
        ("geo", "eph[1:3].lat.tolist()"),
        ("sv", "eph.to_coe().sma.tolist()"),
    ],
    ids=["coe-row", "coe-slice", "coe-copy", "geo-row", "geo-slice", "to_coe"],
)
def test_record_builders_walk_field_names_that_shrink(source, call):
    got = run(SHRINKING_FIELDS + f"""
eph = made["{source}"]()
want = repr({call})
from_sv = ephemeris_module.coe_from_sv
ephemeris_module.coe_from_sv = lambda *a: from_sv(*a).view(Records)
for dt in ("COE_dt", "GeoState_dt"):
    setattr(ephemeris_module, dt, Fields(getattr(ephemeris_module, dt)))
got = repr({call})
print(got == want or (got, want))
""")
    assert got == ["True"]


def test_calendar_records_refuse_epochs_resized_by_numpy_zeros():
    # The module's numpy.zeros resizes the caller's array in place (freeing its
    # data) while the records are made.
    got = run("""
        import corvanthium.time.format as fm
        start = np.datetime64("2024-01-01", "ns")
        given = start + np.arange(100000) * np.timedelta64(1, "s")
        def zeros(*args, **kwargs):
            given.resize((1,), refcheck=False)
            return np.zeros(*args, **kwargs)
        fm.numpy = NumpyWith(zeros=zeros)
        try:
            fm.dtf_from_datetime64(given)
        except ValueError as exc:
            print("refused:", exc)
    """)
    assert got == ["refused: the datetime64 array changed size while its records were made"]


def test_epoch_texts_refuse_an_array_resized_by_the_general_reader():
    # The general reader (through its module's numpy, replaced) resizes the
    # caller's array of texts in place while the compiled reader walks it.
    got = run("""
        import corvanthium.time._time_impl as impl
        given = np.array(["2024-01-01t00:00"] + ["2024-01-01T00:00:00"] * 100000)
        def datetime64(*args, **kwargs):
            given.resize((1,), refcheck=False)
            return np.datetime64(*args, **kwargs)
        impl.np = NumpyWith(datetime64=datetime64)
        try:
            Time(given)
        except RuntimeError as exc:
            print("refused:", exc)
    """)
    assert got == ["refused: array of epochs changed during reading"]
