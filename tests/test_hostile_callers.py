"""Callers who change the library's objects under its feet (deleted fields, Python
code run in the middle of a call that replaces stored views, data that shrinks while
it is read, cycles through a caller's buffer, odd classes and counts) and callers'
unaligned arrays: each is refused cleanly or handled, never a crash or a wrong read.
The crashing cases run in fresh interpreters, so that a crash fails one test only."""

import gc

import numpy as np
import pytest

from support import output, run_forked

STAMPS = np.array(["2024-01-01T00:00", "2024-01-01T00:10", "2024-01-01T00:20"], "M8[ns]")


ROW_RECHECK = """
import numpy as np
from corvanthium.time.time import Time
from corvanthium.state.ephemeris import StateVectorEphemeris, Ephemeris
stamps = np.array(["2024-01-01T00:00", "2024-01-01T00:10", "2024-01-01T00:20"], "M8[ns]")
eph = StateVectorEphemeris(Time(stamps), np.ones((3, 3)) * 7e6, np.ones((3, 3)), mass=1.0)
one = memoryview(bytearray(8)).cast("d")[::1 << 40]

class Swapping(Time):
    def __getitem__(self, key):
        Ephemeris.__setstate__(eph, (one, self, eph.frame, 0))
        return Time.__getitem__(self, key)

Ephemeris.__setstate__(eph, (eph.mass, Swapping(stamps), eph.frame, 0))
print(eph[0].mass)
try:
    eph[2]
except IndexError as exc:
    print("refused:", exc)
"""

SHRINKING_FRAME = """
from corvanthium.utils.representable import Representable
data = {"a": ["x", "y", None], "b": [None, 1, 2]}

class Shrinking:
    def __str__(self):
        if len(data["a"]) == 3:
            del data["a"][1:], data["b"][1:]
        return "shrinking"

data["b"][0] = Shrinking()
try:
    Representable()._create_formatted_frame(data)
except ValueError as exc:
    print("refused:", exc)
else:
    print("made")
"""

LARGEST_CURSOR = """
import sys
import numpy as np
from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris
from corvanthium.time.time import Time

stamps = np.array(["2024-01-01T00:00", "2024-01-01T00:10"], "M8[ns]")
eph = StateVectorEphemeris(Time(stamps), np.ones((2, 3)), np.ones((2, 3)))

class Huge(Time):
    @property
    def size(self):
        return 1 << 70

Ephemeris.__setstate__(eph, (eph.mass, Huge(stamps), eph.frame, sys.maxsize))
try:
    next(eph)
except OverflowError as exc:
    print("refused:", exc)
print(Ephemeris.__reduce__(eph)[2][3] == sys.maxsize)
"""


WITHOUT_EPOCH = {
    "deleted": "c = COE(T0, ecc=0.1, sma=7e6, inc=0.5, raa=0.1, arp=0.2, tra=0.3)\ndel c._epoch",
    "never-set": "class Bare(COE):\n    def _setup(self, *args, **kwargs): pass\nc = Bare()",
}


def without_epoch(make):
    lines = "\n".join("    " + line for line in make.splitlines())
    return ("from corvanthium.propagators import Keplerian\n"
            "from corvanthium.state.state import COE\n"
            "from corvanthium.time.time import Time\n"
            "T0 = Time('2024-01-01T00:00:00')\n"
            "if True:\n" + lines + "\n"
            "try:\n"
            "    Keplerian().propagate_state(Time(['2024-01-01T00:10:00']), c)\n"
            "except AttributeError as exc:\n"
            "    print('refused:', exc)\n")


@pytest.fixture(scope="module")
def children():
    """The crashing cases, each in a fresh child (a crash fails one test only),
    all forked from one parent interpreter."""
    codes = {make: without_epoch(code) for make, code in WITHOUT_EPOCH.items()}
    return run_forked(codes | {"row": ROW_RECHECK, "frame": SHRINKING_FRAME, "cursor": LARGEST_CURSOR})


@pytest.mark.xdist_group("hostile_children")
@pytest.mark.parametrize("make", list(WITHOUT_EPOCH))
def test_propagating_elements_without_epoch_is_refused(children, make):
    assert output(children[make]) == ["refused: the element set has no epoch"]


@pytest.mark.xdist_group("hostile_children")
def test_state_vector_row_rechecks_views_replaced_by_epoch_indexing(children):
    # The epoch's own indexing swaps in one stored mass with a stride that lands
    # far away: the row must be checked against the views as they are when read.
    proc = children["row"]
    assert output(proc) == ["0.0", "refused: index 2 is out of range for 1 stored rows"]


@pytest.mark.xdist_group("hostile_children")
def test_formatted_frame_refuses_data_changed_while_its_texts_are_made(children):
    proc = children["frame"]
    # Either outcome is sound as long as nothing is read past the data's end.
    assert output(proc)[0] in ("refused: the table's data changed while its texts were made", "made")


def _misaligned(values):
    values = np.asarray(values, dtype=np.float64)
    a = np.ndarray(values.shape, dtype=np.float64, buffer=bytearray(values.nbytes + 1), offset=1)
    assert not a.flags.aligned
    a[...] = values
    return a


@pytest.mark.parametrize(
    "module, name, args",
    [
        ("corvanthium.mathtools.matrix.matrix", "exp", (np.eye(3) * 0.1 + 0.01,)),
        ("corvanthium.time.format", "dtf_from_jd12", ([[2460000.0, 0.25], [2460001.0, 0.5]], "UTC")),
        ("corvanthium.time.format", "byear_from_jd12", ([[2460000.0, 0.25], [2460001.0, 0.5]],)),
        ("corvanthium.time.format", "jyear_from_jd12", ([[2460000.0, 0.25], [2460001.0, 0.5]],)),
        ("corvanthium.time.format", "jd12_from_byear", ([2000.5, 2024.25],)),
    ],
)
def test_unaligned_arrays_read_as_aligned_ones(module, name, args):
    # Unaligned reads are undefined behaviour (the sanitized build halts on them).
    import importlib

    f = getattr(importlib.import_module(module), name)
    array, rest = args[0], args[1:]
    got = f(_misaligned(array), *rest)
    want = f(np.array(array, dtype=np.float64), *rest)
    np.testing.assert_array_equal(got, want)


def test_mass_buffer_referring_back_to_its_ephemeris_is_collected():
    from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris
    from corvanthium.time.time import Time

    class Owned(np.ndarray):
        pass

    class Marker:
        pass

    epochs = Time(STAMPS[:2])

    def make():
        eph = StateVectorEphemeris(epochs, np.ones((2, 3)), np.ones((2, 3)))
        mass = np.ones(2).view(Owned)
        mass.owner, mass.marker = eph, Marker()
        Ephemeris.__setstate__(eph, (mass, eph.epoch, eph.frame, 0))

    for _ in range(10):
        make()
    gc.collect()
    assert not [o for o in gc.get_objects() if isinstance(o, Marker)]


def test_shared_mass_buffer_stays_readable_through_collections():
    # One buffer as the masses of two ephemerides: collecting neither frees it.
    from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris
    from corvanthium.time.time import Time

    epochs = Time(STAMPS[:2])
    a = StateVectorEphemeris(epochs, np.ones((2, 3)), np.ones((2, 3)), mass=3.0)
    b = StateVectorEphemeris(epochs, np.ones((2, 3)), np.ones((2, 3)))
    Ephemeris.__setstate__(b, (a.mass, b.epoch, b.frame, 0))
    gc.collect()
    del a
    gc.collect()
    assert [s.mass for s in b] == [3.0, 3.0]


@pytest.mark.xdist_group("hostile_children")
def test_iteration_cursor_at_its_largest_value_does_not_wrap(children):
    proc = children["cursor"]
    assert output(proc) == ["refused: the iteration cursor is at its largest value", "True"]


def test_solution_unpickler_refuses_other_classes():
    import corvanthium.ssa.maneuver_solver.solver as solver

    class Plain:
        pass

    with pytest.raises(TypeError, match=r"ManeuverSolution.__new__\(Plain\): Plain is not a subtype of ManeuverSolution"):
        solver.__pyx_unpickle_ManeuverSolution(Plain, 0xE3B0C44, ({"a": 1},))

    class Derived(solver.ManeuverSolution):
        pass

    made = solver.__pyx_unpickle_ManeuverSolution(Derived, 0xE3B0C44, ({"a": 1},))
    assert type(made) is Derived and made.a == 1


@pytest.mark.parametrize("n_points", [2**63 - 1, 2**63])
def test_time_range_of_impossible_length_is_refused(n_points):
    from corvanthium.time.time import Time

    t = Time(STAMPS[:2])
    with pytest.raises(ValueError, match="more epochs than an array can hold"):
        Time.range(start=t[0], end=t[1], n_points=n_points)
