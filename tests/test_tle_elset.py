"""ELSET: one satellite's element sets in epoch order, its element arrays, its
indexing (positions, positional slices, epoch windows, masks, position arrays)
and its iteration with the one shared cursor."""

import ctypes
import pickle

import numpy as np
import pytest

from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.time.time import Time

ELEMENTS = ["ecc", "sma", "inc", "raa", "arp", "tra", "mnm", "orp", "eca", "mea", "pge", "apg"]

LINE1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
LINE2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"


def element_set(day, satno="25544", ecc="0006703", mnm="15.72125391"):
    """An ISS element set with another epoch day (of 2008), number, eccentricity or mean motion."""
    line1 = LINE1[:2] + satno + LINE1[7:20] + f"{day:012.8f}" + LINE1[32:]
    line2 = LINE2[:26] + ecc + LINE2[33:52] + mnm.rjust(11) + LINE2[63:]
    return TLE(line1, line2)


@pytest.fixture
def sets():
    """Five element sets of one satellite with increasing epochs and eccentricities."""
    return [element_set(100 + 10 * k, ecc=f"00{k}0000") for k in range(5)]


@pytest.fixture
def elset(sets):
    return ELSET(*sets[::-1], satname="ISS")


def test_construction_sorts_by_epoch(sets):
    latest, earliest, middle = sets[4], sets[0], sets[2]
    e = ELSET(latest, earliest, middle)
    assert e.size == 3 and e.satno == 25544 and e.satname is None
    assert [e[k] for k in range(3)] == [earliest, middle, latest]
    assert list(e.epoch.int64) == [t.epoch.int64 for t in (earliest, middle, latest)]
    for name in ELEMENTS:
        values = getattr(e, name)
        assert values.dtype == np.float64 and values.shape == (3,)
        assert list(values) == [getattr(t, name) for t in (earliest, middle, latest)]


def test_equal_epochs_keep_their_order():
    a, b, c = (element_set(150, ecc=e) for e in ("0010000", "0020000", "0030000"))
    early = element_set(120)
    e = ELSET(b, a, early, c)
    assert [e[k] for k in range(4)] == [early, b, a, c]


def test_many_equal_epochs_keep_their_order():
    # Enough sets that an unstable sort reorders equal keys (small ranges are
    # sorted by insertion, which is stable): 48 on one epoch, with others around
    # and between them, in a scrambled order.
    days = [150] * 48 + [120, 180, 90, 200, 150.5, 149.5] * 3
    order = np.random.default_rng(29).permutation(len(days))
    given = [element_set(days[k], ecc=f"{k + 1:07d}") for k in order]
    e = ELSET(*given)
    # Python's sort is stable: the reference order.
    expected = sorted(given, key=lambda t: t.epoch.int64)
    assert [e[k] for k in range(len(given))] == expected
    assert list(e.ecc) == [t.ecc for t in expected]


def test_arrays_are_writable_views():
    t = element_set(100)
    e = ELSET(t, element_set(200))
    ecc, sma = e.ecc, e.sma.copy()
    assert ecc is not e.ecc and np.shares_memory(ecc, e.ecc) and ecc.flags.writeable
    e.ecc[0] = 0.5
    assert e.ecc[0] == 0.5 and ecc[0] == 0.5
    assert t.ecc == 0.0006703 and np.array_equal(e.sma, sma)
    assert e.epoch is e.epoch and isinstance(e.epoch, Time)
    del e
    assert ecc[0] == 0.5  # the array keeps its memory alive


def test_text(elset, sets):
    assert elset._get_header() == "ELSET ISS (25544)"
    assert ELSET(sets[0])._get_header() == "ELSET None (25544)"
    assert ELSET(sets[0])._get_body() == "1 elements"
    assert elset._get_body() == "5 elements"
    assert "ELSET ISS (25544)" in str(elset)

    class Renamed(ELSET):
        satname = "other"

    assert Renamed(sets[0], satname="ISS")._get_header() == "ELSET other (25544)"


def test_no_length_and_no_pickling(elset):
    with pytest.raises(TypeError):
        len(elset)
    for attempt in (lambda: pickle.dumps(elset), elset.__reduce__, lambda: elset.__setstate__(())):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()


def test_properties_are_read_only(elset):
    for name in ["epoch", "satno", "satname", "size"] + ELEMENTS:
        with pytest.raises(AttributeError):
            setattr(elset, name, None)
    assert ELSET.size.__doc__ == "ELSET.size: int" and ELSET.ecc.__doc__ == "ELSET.ecc: ndarray[double]"
    assert ELSET.satname.__doc__ == "ELSET.satname: str" and ELSET.epoch.__doc__ is None


class Text(str):
    pass


class Stamped:
    """Has what the sort and the number need, but is no element set."""

    def __init__(self, epoch, satno):
        self.epoch, self.satno = epoch, satno


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda s: ELSET(), AssertionError, None),
        (lambda s: ELSET(s[0], element_set(120, satno="11111")), AssertionError, None),
        (lambda s: ELSET(s[0], "ISS"), AttributeError, "epoch"),
        (lambda s: ELSET(s[0], satname=5), TypeError,
         r"Argument 'satname' has incorrect type \(expected str, got int\)"),
        (lambda s: ELSET(s[0], satname=Text("ISS")), TypeError,
         r"Argument 'satname' has incorrect type \(expected str, got Text\)"),
        (lambda s: ELSET(s[0], name="ISS"), TypeError, r"__cinit__\(\) got an unexpected keyword argument 'name'"),
        (lambda s: ELSET(element_set(100, satno="A1234")), TypeError, "an integer is required"),
        (lambda s: ELSET(Stamped(s[0].epoch, 25544)), TypeError,
         "Cannot convert Stamped to corvanthium.propagators.analytical.sgp4.tle.TLE"),
        (lambda s: ELSET(s[1], Stamped(s[0].epoch, 25544)), TypeError, "Cannot convert Stamped"),
        (lambda s: ELSET(Stamped(s[0].epoch, 2**40)), OverflowError, "value too large to convert to int"),
        # epochs that are no Time are sorted by their own `<`
        (lambda s: ELSET(Stamped(2.0, 25544), Stamped(1.0, 25544)), TypeError, "Cannot convert Stamped"),
        (lambda s: ELSET(s[0], Stamped("2008", 25544)), TypeError, None),
    ],
)
def test_refusals(sets, make, error, message):
    if error is AssertionError and not __debug__:
        pytest.skip("an assertion: python -O removes it (see the test with assertions off)")
    with pytest.raises(error, match=message) as info:
        make(sets)
    if error is TypeError and "Text" in (message or ""):
        assert any("Subclasses of built-in types" in note for note in info.value.__notes__)


def test_refusals_with_assertions_off(run_py):
    proc = run_py(
        f"""
        from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
        a = TLE({LINE1!r}, {LINE2!r})
        b = TLE({LINE1.replace("25544", "11111", 1)!r}, {LINE2!r})
        pair = ELSET(a, a)
        for make in (lambda: ELSET(), lambda: ELSET(a, b), lambda: pair[1:1], lambda: pair["2009-01-01":],
                     lambda: pair[[False, False]]):
            try:
                make()
            except Exception as e:
                print(type(e).__name__, e)
        print(ELSET(a, a).size)
        """,
        flags=["-O"],
    )
    assert proc.stdout.splitlines() == [
        "KeyError 'pop from an empty set'",
        "ValueError the element sets belong to more than one satellite",
        "KeyError 'pop from an empty set'",
        "KeyError 'pop from an empty set'",
        "KeyError 'pop from an empty set'",
        "2",
    ], proc.stderr


# ---------------------------------------------------------------------------
# Indexing


def test_integer_positions(elset, sets):
    n = len(sets)
    assert elset[0] is sets[0] and elset[-n] is sets[0]
    assert elset[-1] is sets[-1] and elset[n - 1] is sets[-1]
    assert elset[True] is sets[1] and elset[np.int64(2)] is sets[2] and elset[np.uint8(3)] is sets[3]
    for bad in (n, -n - 1, 2**70):
        with pytest.raises(IndexError):
            elset[bad]


def collection(e):
    assert type(e) is ELSET and e.satname is None
    return [e[k] for k in range(e.size)]


@pytest.mark.parametrize(
    "item, picked",
    [
        (slice(1, None), [1, 2, 3, 4]),
        (slice(None, None, -1), [0, 1, 2, 3, 4]),
        (slice(-2, None), [3, 4]),
        (slice(0, 100, 2), [0, 2, 4]),
        (slice(None, None), [0, 1, 2, 3, 4]),
        ([0, 0], [0, 0]),
        ([4, -5, 2], [0, 2, 4]),
        ([True, False, True, False, False], [0, 2]),
        (np.array([False, True, False, True, True]), [1, 3, 4]),
        (np.array([3]), [3]),
    ],
)
def test_selections(elset, sets, item, picked):
    assert collection(elset[item]) == [sets[k] for k in picked]


def test_epoch_windows(elset, sets):
    e1, e3 = sets[1].epoch, sets[3].epoch
    assert collection(elset[e1:e3]) == sets[1:3]  # [start, stop)
    assert collection(elset[e1:]) == sets[1:]
    assert collection(elset[:e3]) == sets[:3]
    assert collection(elset["2008-04-19":"2008-05-01"]) == sets[1:3]  # days 110 to 130 of 2008
    assert collection(elset[np.datetime64("2008-04-20"):None:"ignored"]) == sets[2:]
    assert collection(elset[e1:e3:2.5]) == sets[1:3]


@pytest.mark.parametrize(
    "item, error",
    [
        (slice("2008-01-01", None, 1), TypeError),
        (slice("not a date", None), ValueError),
        ([True, False], IndexError),
        (np.array([0.5]), IndexError),
        ("text", IndexError),
        (None, IndexError),
    ],
)
def test_selection_failures(elset, item, error):
    with pytest.raises(error):
        elset[item]


# Keys that select no element set, each in its own form: the empty collection
# they would make cannot be made (ELSET() fails the same way).
SELECT_NOTHING = {
    "positional slice": slice(2, 2),
    "window after the last epoch": slice("2009-01-01", None),
    "window before the first epoch": slice(None, "2008-01-01"),
    "window between two epochs": slice("2008-04-11", "2008-04-12"),
    "window of one instant": slice(np.datetime64("2008-04-19T00:00"), np.datetime64("2008-04-19T00:00")),
    "empty mask": np.zeros(5, dtype=bool),
    "no positions": np.array([], dtype=np.int64),
}


@pytest.mark.parametrize("item", SELECT_NOTHING.values(), ids=SELECT_NOTHING.keys())
def test_a_key_that_selects_nothing_fails_like_an_empty_collection(elset, item):
    error = AssertionError if __debug__ else KeyError
    with pytest.raises(error) as info:
        elset[item]
    if not __debug__:
        assert info.value.args == ("pop from an empty set",)


@pytest.mark.parametrize(
    "item, error, message",
    [
        (np.True_, TypeError, r"^ELSET indices are integers, .* not a single numpy\.bool"),
        (np.array(True), TypeError, r"^ELSET indices are integers, .* not a single numpy\.ndarray$"),
        (np.float64(1.0), IndexError, None),  # NumPy's own refusal, as before
    ],
)
def test_single_values_that_are_no_key_say_so(elset, item, error, message):
    with pytest.raises(error, match=message):
        elset[item]


@pytest.mark.parametrize("position", [np.array(0), np.array(-1), np.array(2, dtype=np.uint8)])
def test_a_zero_dimensional_integer_array_is_a_position(elset, sets, position):
    assert elset[position] is sets[int(position)]


def test_methods_directly(elset, sets):
    assert elset._getitem_integral(-1) is sets[-1]
    assert elset._getitem_integral(item=0) is sets[0]
    assert collection(elset._getitem_integral_slice(item=slice(3, None))) == sets[3:]
    assert collection(elset._getitem_selection(selection=[1])) == [sets[1]]
    for bad in (None, [1, 2], range(3)):
        with pytest.raises(TypeError, match=f"Argument 'item' has incorrect type \\(expected slice, got "
                                            f"{type(bad).__name__}\\)"):
            elset._getitem_integral_slice(bad)
    with pytest.raises(TypeError, match=r"_getitem_integral\(\) takes exactly 1 positional argument \(0 given\)"):
        elset._getitem_integral()


def test_subclass_overrides_and_sub_collections(sets):
    class Mine(ELSET):
        def _getitem_integral(self, item):
            return ("mine", item)

    e = Mine(*sets, satname="ISS")
    assert e[3] == ("mine", 3)
    sub = e[1:3]
    assert type(sub) is ELSET and sub.satname is None and sub[0] is sets[1]


def test_sequence_protocol_item(elset, sets):
    get = ctypes.pythonapi.PySequence_GetItem
    get.restype, get.argtypes = ctypes.py_object, [ctypes.py_object, ctypes.c_ssize_t]
    assert get(elset, 2) is sets[2]


# ---------------------------------------------------------------------------
# Iteration


def test_iteration(elset, sets):
    assert iter(elset) is elset and elset.index == 0
    assert list(elset) == sets and elset.index == len(sets)
    assert [t for t in elset] == sets
    assert sets[2] in elset and elset.index == 3
    elset.index = 3
    assert next(elset) is sets[3]
    with pytest.raises(StopIteration):
        next(elset), next(elset)
    with pytest.raises(StopIteration):
        elset.__next__()


def test_one_shared_cursor(elset):
    outer = []
    for a in elset:
        outer.append(a)
        for _ in elset:
            pass
    assert len(outer) == 1  # the inner loop ran the cursor to the end


def test_next_before_iter(sets):
    with pytest.raises(AttributeError):
        next(ELSET(*sets))


def test_pairwise(elset, sets):
    pairs = list(elset.pairwise())
    assert pairs == list(zip(sets[:-1], sets[1:]))
    assert pairs[0][1] is pairs[1][0]
    assert list(ELSET(sets[0]).pairwise()) == []
    gen = elset.pairwise()
    assert iter(gen) is gen
    iter(elset)
    assert next(gen) == (sets[0], sets[1]) and elset.index == 0  # independent of the cursor
    assert len(list(gen)) == 3
    assert list(gen) == []


def test_docstrings_and_annotations():
    assert ELSET.__getitem__.__doc__.startswith("ELSET.__getitem__(self, item: Any) -> Ephemeris | State\n")
    assert ELSET.__iter__.__doc__.startswith("ELSET.__iter__(self) -> ELSET")
    assert ELSET.__next__.__doc__.startswith("ELSET.__next__(self) -> TLE")
    expected = {
        "_getitem_integral": ("ELSET._getitem_integral(self, item: numbers.Integral) -> TLE",
                              {"item": "numbers.Integral", "return": "TLE"}),
        "_getitem_integral_slice": ("ELSET._getitem_integral_slice(self, slice item: slice) -> ELSET",
                                    {"item": "slice", "return": "ELSET"}),
        "_getitem_selection": ("ELSET._getitem_selection(self, selection: ndarray[bool | int]) -> ELSET",
                               {"selection": "ndarray[bool | int]", "return": "ELSET"}),
        "_get_header": ("ELSET._get_header(self) -> str", {"return": "str"}),
        "_get_body": ("ELSET._get_body(self) -> str", {"return": "str"}),
        "pairwise": ("ELSET.pairwise(self) -> Iterator[tuple[TLE, TLE]]", {"return": "Iterator[tuple[TLE, TLE]]"}),
    }
    for name, (first_line, annotations) in expected.items():
        f = ELSET.__dict__[name]
        assert f.__doc__.split("\n")[0] == first_line
        assert f.__annotations__ == annotations
        assert f.__qualname__ == f"ELSET.{name}" and f.__module__ == "corvanthium.propagators.analytical.sgp4.tle"


def test_a_subclass_size_never_reads_past_the_element_sets(sets):
    class Bigger(ELSET):
        size = 100

    with pytest.raises(IndexError):
        Bigger(*sets)

    class Smaller(ELSET):
        @property
        def size(self):
            return 2 if getattr(self, "built", False) else len(sets)

    e = Smaller(*sets)
    e.built = True
    assert e[1] is sets[1]
    with pytest.raises(IndexError):
        e[2]
    assert list(e) == sets[:2]
    e.__class__.size = property(lambda self: 100)
    with pytest.raises(IndexError):
        e[50]
