"""Python code run in the middle of a call (a subclass hook or property, a `Time`
subclass's operator or indexing, a replaced `numpy`, `pandas` or record-type
global, a value's `__array__` or `__str__`, a generator closed from inside its own
step) that changes or frees what the call is working on, or walks every list and
tuple the collector holds. Each case must raise cleanly or give the result of the
same call on an unmolested object, never crash or read freed or foreign memory.
They run in fresh interpreters, so that a crash fails one case only."""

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
    # The list the satellite numbers were read from no longer holds the element sets.
    assert got == ["refused: ValueError"]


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


EMPTYING = """
class Emptying:
    # An element value whose conversion empties every dictionary holding the
    # 'ecc' value, as Python reaching the call's keywords through gc would.
    def __init__(self, values):
        self.values = values
        self.ran = False
    def __array__(self, dtype=None, copy=None):
        self.ran = True
        for holder in gc.get_referrers(ECC):
            if type(holder) is dict and "ecc" in holder:
                holder.clear()
        return np.array(self.values, dtype=dtype)

ECC = np.array(ELEMENTS["ecc"])
hostile = Emptying(ELEMENTS["sma"])
kwargs = dict(ELEMENTS, sma=hostile, ecc=ECC)
want = coe_eph()
def same(eph):
    return all(np.array_equal(getattr(eph, k), getattr(want, k)) for k in ("ecc", "sma", "inc", "raa", "arp", "tra", "slr"))
"""


GIVEN_UP_ENTRY = """
import ctypes
from support import c_entry
proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                          ctypes.c_void_p)
entry = c_entry(ephemeris_module, "c_ephemeris_given_up", proto)

def given_up_call(cls, args, kwargs, given_up):
    # cls(*args, **kwargs) through the C entry, giving up the tuple `given_up`.
    values = [*args, *kwargs.values()]
    stack = (ctypes.py_object * len(values))(*values)
    kwnames = tuple(kwargs)
    return entry(id(cls), ctypes.addressof(stack), len(args), id(kwnames), id(given_up))
"""


@pytest.mark.parametrize(
    "call",
    [
        "eph = COEEphemeris(Time(stamps), **kwargs)",
        "eph = coe_eph(); eph._resolve_parameters(**kwargs)",
        "eph = given_up_call(COEEphemeris, (Time(stamps),), kwargs, (ECC,))",
    ],
    ids=["construction", "resolution", "given-up"],
)
def test_element_keywords_emptied_by_a_conversion_are_read_as_given(call):
    # The keywords are read together before any value is converted: read one by
    # one, an element after the emptying would be a freed or missing value.
    got = run(EMPTYING + GIVEN_UP_ENTRY + call + """
print(hostile.ran, kwargs == {}, same(eph))
""")
    assert got == ["True True True"]



WALKER = """
walked = []

def walk():
    # Reads every slot of every list and tuple the collector sees: a container
    # filled item by item while Python runs shows empty slots there.
    for obj in gc.get_objects():
        if type(obj) in (list, tuple):
            list(obj)
    walked.append(1)

class WalkingSV(StateVectorEphemeris):
    @property
    def epoch(self):
        walk()
        return Ephemeris.epoch.__get__(self)

class WalkingCOE(COEEphemeris):
    @property
    def mass(self):
        walk()
        return Ephemeris.mass.__get__(self)

class WalkingRecords(np.ndarray):
    def __getitem__(self, key):
        walk()
        return np.ndarray.__getitem__(self, key)

class WalkingPandas:
    def to_datetime(self, *args, **kwargs):
        walk()
        return real_pandas.to_datetime(*args, **kwargs)
    def __getattr__(self, name):
        return getattr(real_pandas, name)

from corvanthium.state.ephemeris import read_sp_ephemeris_file
real_pandas = ephemeris_module.pandas
from_sv = ephemeris_module.coe_from_sv
sv = StateVectorEphemeris(Time(stamps), R, V, mass=np.arange(4.0))
"""

# Records of three epochs, the second of a form only pandas reads.
SP_TEXT = (
    "created:2024-001T00:00:00 UTC  ephemeris_start:2024-001 stop:2024-002 step:60 EphemerisType:SP\n"
    + "".join(f"{stamp} 7000.0 0.0 0.0 0 0 0 0\n{stamp} 0.0 7.5 0.0 0 0 0 0\n"
              for stamp in ("24001000000.000", "24001000001.1234567", "24001000002.000"))
    + "end\n"
)


@pytest.mark.parametrize(
    "call, walking",
    [
        ("StateVectorEphemeris.concatenate(sv, sv[:2])",
         "sv = WalkingSV(Time(stamps), R, V, mass=np.arange(4.0))"),
        ("sv.to_coe()", "ephemeris_module.coe_from_sv = lambda *a: from_sv(*a).view(WalkingRecords)"),
        ("coe_eph().copy()", "coe_eph = lambda: WalkingCOE(Time(stamps), **ELEMENTS)"),
        ("coe_eph()[1:3]", "coe_eph = lambda: WalkingCOE(Time(stamps), **ELEMENTS)"),
        ("read_sp_ephemeris_file(path)", "ephemeris_module.pandas = WalkingPandas()"),
    ],
    ids=["concatenate", "to_coe", "copy", "slice", "sp-file"],
)
def test_containers_are_complete_before_python_sees_them(tmp_path, call, walking):
    # Python run while a list or tuple is filled (a subclass's property, the
    # records' item access, pandas) walks every container the collector holds.
    path = tmp_path / "sat.e"
    path.write_text(SP_TEXT)
    got = run(WALKER + f"""
path = {str(path)!r}
want = repr({call})
{walking}
got = repr({call})
print(bool(walked), got == want or (got, want))
""")
    assert got == ["True True"]


@pytest.mark.parametrize(
    "setup, call",
    [
        # A missing value (a NaN float) of a text column, whose text empties the
        # lists holding it: the column's value list, which the texts are made from.
        ("""
class Missing(float):
    def __str__(self):
        if hooked:
            called.append(1)
            for holder in gc.get_referrers(self):
                if type(holder) is list:
                    holder.clear()
        return "gone"
data = {"a": [Missing("nan"), Missing("nan"), "text"]}
""", "R._create_formatted_frame({'a': list(data['a'])})"),
        # Styling a name empties the caller's form and every list of its
        # (name, value) pairs.
        ("""
class Value:
    def __format__(self, spec):
        return "value"
data = {"a": Value(), "b": Value()}
plain = R._format_as_property
def styling(text):
    if hooked:
        called.append(text)
        for holder in gc.get_objects():
            if type(holder) is list and any(type(x) is tuple and len(x) == 2 and type(x[1]) is Value for x in holder):
                holder.clear()
        form.clear()
    return plain(text)
R._format_as_property = staticmethod(styling)
""", "R._create_formatted_form(form := dict(data))"),
    ],
    ids=["frame-value-texts", "form-names"],
)
def test_representable_texts_walk_lists_of_their_own(setup, call):
    got = run(f"""
from corvanthium.utils.representable import Representable as R
called, hooked = [], False
{setup}
want = {call}
hooked = True
got = {call}
print(bool(called), got == want or (got, want))
""")
    assert got == ["True True"]


def test_element_values_read_in_place_are_read_after_every_conversion():
    # The conversion of the eccentricity resizes the semimajor axes, read in
    # place, freeing their data: they are read after it, or refused.
    got = run("""
        n = 100000
        epochs = Time(np.datetime64("2024-01-01", "ns") + np.arange(n) * np.timedelta64(1, "s"))
        sma = np.full(n, 7e6)
        class Resizing:
            def __array__(self, dtype=None, copy=None):
                sma.resize((1,), refcheck=False)
                return np.full(n, 0.01)
        try:
            COEEphemeris(epochs, sma=sma, ecc=Resizing(), inc=np.zeros(n), raa=np.zeros(n), arp=np.zeros(n),
                         tra=np.zeros(n))
        except ValueError as exc:
            print("refused:", exc)
    """)
    assert got == ["refused: 'sma' changed while the elements were read"]
