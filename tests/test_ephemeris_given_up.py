"""The ephemeris module's C entry `c_ephemeris_given_up`: an ephemeris made as
calling its class makes it, except that arrays the caller gives up become its
storage where the construction would only copy them."""

import ctypes
import weakref

import numpy as np
import pytest

import corvanthium.state.ephemeris as ephemeris
from support import Slice, c_entry, run_python
from corvanthium.frames.frames import TEME
from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris

STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(4) * np.timedelta64(60, "s")
PROTOTYPE = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                              ctypes.c_void_p)
ENTRY = c_entry(ephemeris, "c_ephemeris_given_up", PROTOTYPE)


def given_up_call(cls, args, kwargs, given_up):
    """cls(*args, **kwargs) through the entry, giving up the tuple `given_up` (None: nothing)."""
    values = [*args, *kwargs.values()]
    stack = (ctypes.py_object * max(len(values), 1))(*values)
    kwnames = tuple(kwargs)
    return ENTRY(id(cls), ctypes.addressof(stack), len(args), id(kwnames) if kwnames else None,
                 None if given_up is None else id(given_up))


def read_only(a):
    a.flags.writeable = False
    return a


def rows():
    rng = np.random.default_rng(3)
    return rng.normal(size=(4, 3)) * 7e6, rng.normal(size=(4, 3)) * 7e3


@pytest.mark.parametrize(
    "arrange, kept",
    [
        (lambda r, v: ((r, v), (r, v)), (True, True)),
        (lambda r, v: ((r, v), (r,)), (True, False)),
        (lambda r, v: ((r, v), None), (False, False)),
        (lambda r, v: ((np.asfortranarray(r), v), "all"), (False, True)),
        (lambda r, v: ((r, r), (r,)), (True, False)),
        (lambda r, v: ((read_only(r), v), "all"), (False, True)),
        (lambda r, v: ((r[:, :3], v[::-1]), "all"), (True, False)),
    ],
    ids=["both", "r only", "nothing", "fortran r", "one array twice", "read-only r", "reversed v"],
)
def test_state_vectors_keep_the_given_up_rows_a_copy_would_equal(arrange, kept):
    (r, v), given_up = arrange(*rows())
    if given_up == "all":
        given_up = (r, v)
    expected = StateVectorEphemeris(STAMPS, r, v, frame=TEME, mass=5.0)
    e = given_up_call(StateVectorEphemeris, (STAMPS, r, v), {"frame": TEME, "mass": 5.0}, given_up)
    assert type(e) is StateVectorEphemeris and e.frame is TEME
    assert (e.r.ctypes.data == r.ctypes.data, e.v.ctypes.data == v.ctypes.data) == kept
    for name in ("r", "v", "mass"):
        np.testing.assert_array_equal(getattr(e, name), getattr(expected, name))
    if r is v:
        e.r[0, 0] = 1.0
        assert e.v[0, 0] == expected.v[0, 0]


def element_fields(c):
    """The data addresses of the seven stored element views of `c`."""
    size = ctypes.sizeof(Slice)
    return [Slice.from_address(id(c) + Ephemeris.__basicsize__ + k * size).data for k in range(7)]


ELEMENTS = dict(ecc=[0.1, 0.2, 0.0, 0.3], sma=[7e6, 8e6, 9e6, 1e7], inc=[0.1, 0.2, 0.3, 0.4],
                raa=[0.5, 0.6, 0.7, 0.8], arp=[0.9, 1.0, 1.1, 1.2], tra=[1.3, 1.4, 1.5, 1.6],
                slr=[6e6, 7e6, 8e6, 9e6])
ORDER = ["ecc", "sma", "inc", "raa", "arp", "tra", "slr"]


def test_elements_keep_the_given_up_columns_and_views_of_them():
    records = np.zeros(4, dtype=[(name, "f8") for name in ORDER])
    for name, values in ELEMENTS.items():
        records[name] = values
    columns = {name: records[name] for name in ORDER}  # views of the given-up records
    columns["inc"] = np.array(ELEMENTS["inc"])  # given up itself
    columns["raa"] = np.array(ELEMENTS["raa"])  # not given up
    columns["arp"] = records["arp"].copy()  # neither
    e = given_up_call(COEEphemeris, (STAMPS,), {"GM": 3.0e14, **columns}, (records, columns["inc"]))
    kept = [address == columns[name].ctypes.data for name, address in zip(ORDER, element_fields(e))]
    assert kept == [True, True, True, False, False, True, True]
    expected = COEEphemeris(STAMPS, GM=3.0e14, **ELEMENTS)
    np.testing.assert_array_equal(e.to_numpy(), expected.to_numpy())
    assert e.GM == 3.0e14


def test_one_array_given_up_for_two_elements_is_kept_for_one():
    values = np.array(ELEMENTS["raa"])
    columns = dict(ELEMENTS, raa=values, arp=values)
    e = given_up_call(COEEphemeris, (STAMPS,), columns, (values,))
    raa, arp = element_fields(e)[3:5]
    assert raa == values.ctypes.data and arp != values.ctypes.data
    values[0] = -1.0
    assert e.raa[0] == -1.0 and e.arp[0] == ELEMENTS["raa"][0]


def test_read_only_columns_and_other_classes_are_copied():
    values = np.array(ELEMENTS["inc"])
    values.flags.writeable = False
    e = given_up_call(COEEphemeris, (STAMPS,), dict(ELEMENTS, inc=values), (values,))
    assert element_fields(e)[2] != values.ctypes.data
    lon = np.array([0.1, 0.2, 0.3, 0.4])
    g = given_up_call(GeoStateEphemeris, (STAMPS, lon), {}, (lon,))
    assert type(g) is GeoStateEphemeris and not np.shares_memory(g.lon, lon)
    np.testing.assert_array_equal(g.lon, lon)


@pytest.mark.parametrize(
    "cls, args, kwargs, error, message",
    [
        (StateVectorEphemeris, (STAMPS,), {}, TypeError,
         r"^__cinit__\(\) takes at least 3 positional arguments \(1 given\)$"),
        (StateVectorEphemeris, (STAMPS, np.zeros((4, 3)), np.zeros((3, 3))), {}, (AssertionError, ValueError), None),
        (COEEphemeris, (STAMPS,), {"ecc": ELEMENTS["ecc"]}, ValueError, "couldn't be resolved"),
        (COEEphemeris, (STAMPS,), dict(ELEMENTS, GM="heavy"), TypeError, "must be real number, not str"),
    ],
)
def test_failures_are_those_of_the_class_call(cls, args, kwargs, error, message):
    with pytest.raises(error, match=message) as expected:
        cls(*args, **kwargs)
    with pytest.raises(error, match=message) as got:
        given_up_call(cls, args, kwargs, tuple(kwargs.values()) + args[1:])
    assert type(got.value) is type(expected.value) and str(got.value) == str(expected.value)


def test_replaced_hooks_of_the_class_are_called_as_the_class_call_would():
    """A replaced __init__ runs after the construction; a replaced __new__ or
    _resolve_parameters is called with the arrays, which are then not kept."""
    run_python(
        """
        import ctypes
        import numpy as np
        import corvanthium.state.ephemeris as ephemeris
        from support import c_entry
        from corvanthium.state.ephemeris import COEEphemeris, StateVectorEphemeris

        proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                  ctypes.c_void_p, ctypes.c_void_p)
        entry = c_entry(ephemeris, "c_ephemeris_given_up", proto)
        stamps = np.datetime64("2024-03-01", "ns") + np.arange(2) * np.timedelta64(60, "s")

        def call(cls, r, v):
            stack = (ctypes.py_object * 3)(stamps, r, v)
            given_up = (r, v)
            return entry(id(cls), ctypes.addressof(stack), 3, None, id(given_up))

        seen = []
        def init(self, *args, **kwargs):
            seen.append(len(args))
        StateVectorEphemeris.__init__ = init
        r, v = np.ones((2, 3)), np.ones((2, 3))
        e = call(StateVectorEphemeris, r, v)
        assert seen == [3] and e.r.ctypes.data == r.ctypes.data, seen

        def new(cls, *args, **kwargs):
            seen.append("new")
            return 42
        StateVectorEphemeris.__new__ = new
        assert call(StateVectorEphemeris, r, v) == 42 and seen == [3, "new"], seen

        kept = []
        resolve = COEEphemeris._resolve_parameters
        def spy(self, **kwargs):
            kept.extend(kwargs.values())
            resolve(self, **kwargs)
        COEEphemeris._resolve_parameters = spy
        columns = {k: np.full(2, 0.1) for k in ("ecc", "sma", "inc", "raa", "arp", "tra")}
        stack = (ctypes.py_object * 7)(stamps, *columns.values())
        names, given_up = tuple(columns), tuple(columns.values())
        c = entry(id(COEEphemeris), ctypes.addressof(stack), 1, id(names), id(given_up))
        for value in kept:
            value[...] = 0.0
        assert (c.inc == 0.1).all()
        print("ok")
        """,
        check=True,
    )


@pytest.mark.parametrize("keep", ["strongly", "weakly"])
def test_to_coe_copies_records_held_elsewhere(monkeypatch, keep):
    """Records that a replaced conversion still reaches (a cache of results,
    weak references included) are copied, never kept as the elements."""
    kept = {} if keep == "strongly" else weakref.WeakValueDictionary()
    from_sv = ephemeris.coe_from_sv

    def caching(*args):
        kept["records"] = records = from_sv(*args)
        return records

    r, v = rows()
    sv = StateVectorEphemeris(STAMPS, r, v)
    want = sv.to_coe()
    monkeypatch.setattr(ephemeris, "coe_from_sv", caching)
    got = sv.to_coe()
    for records in list(kept.values()):
        assert not any(np.shares_memory(records, getattr(got, name)) for name in ORDER)
        records["sma"] = 0.0
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
