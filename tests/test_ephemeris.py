"""corvanthium.state.ephemeris: the base class (indexing dispatch, iteration with
one cursor, pairs, reduce / set-state and the unpickler) and the state-vector
ephemeris (construction, storage, rows, text)."""

import copy
import gc
import pickle
import weakref

import numpy as np
import pytest

from corvanthium.frames.frames import GCRF, ITRF, Frame
from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.state import ephemeris as ephemeris_module
from corvanthium.time.time import Time

N = 5
STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(N) * np.timedelta64(60, "s")
R = np.arange(N * 3, dtype=float).reshape(N, 3) * 1000.0 + 7.0e6
V = np.arange(N * 3, dtype=float).reshape(N, 3) + 7.5e3
MASS = np.linspace(500.0, 480.0, N)
unpickle = ephemeris_module.__pyx_unpickle_Ephemeris


@pytest.fixture
def eph():
    return StateVectorEphemeris(STAMPS, R, V, mass=MASS)


class Recorder(StateVectorEphemeris):
    """Records what the base's subscript hands to each hook."""

    def __init__(self, *args, **kwargs):
        self.calls = []

    def _getitem_integral(self, item):
        self.calls.append(("integral", item))
        return item

    def _getitem_integral_slice(self, item):
        self.calls.append(("slice", item))
        return item

    def _getitem_selection(self, selection):
        self.calls.append(("selection", selection))
        return selection


# ---------------------------------------------------------------------------
# Subscript dispatch


@pytest.mark.parametrize("item", [0, -1, 3, np.int64(2), True])
def test_integers_reach_the_integral_hook_unchanged(item):
    rec = Recorder(STAMPS, R, V)
    assert rec[item] is item
    assert rec.calls == [("integral", item)]


@pytest.mark.parametrize("item", [slice(1, 5), slice(None, None, 2), slice(None, None, 1), slice(3, None),
                                  slice(None, np.int32(2))])
def test_slices_with_an_integer_part_are_positional(item):
    rec = Recorder(STAMPS, R, V)
    assert rec[item] is item
    assert rec.calls == [("slice", item)]


@pytest.mark.parametrize(
    "start, stop, expected",
    [
        (STAMPS[1], STAMPS[3], [False, True, True, False, False]),  # upper bound excluded, lower included
        ("2024-03-01T00:01:30", None, [False, False, True, True, True]),
        (None, "2024-03-01T00:02:00", [True, True, False, False, False]),
        (None, None, [True] * N),
    ],
)
def test_epoch_windows_are_half_open_masks(start, stop, expected):
    rec = Recorder(STAMPS, R, V)
    rec[start:stop]
    [(kind, mask)] = rec.calls
    assert kind == "selection"
    assert mask.dtype == bool and mask.tolist() == expected


def test_epoch_window_ignores_the_step():
    rec = Recorder(STAMPS, R, V)
    rec[STAMPS[0]:STAMPS[2]:5.0]
    assert rec.calls[0][1].tolist() == [True, True, False, False, False]


@pytest.mark.parametrize("item", [[0, 2], [True, False, True, False, False], np.array([4, 1])])
def test_other_indexes_arrive_as_numpy_arrays(item):
    rec = Recorder(STAMPS, R, V)
    rec[item]
    [(kind, sel)] = rec.calls
    assert kind == "selection"
    assert isinstance(sel, np.ndarray) and sel.tolist() == np.asarray(item).tolist()


def test_sequence_protocol_uses_the_same_operator():
    import operator

    rec = Recorder(STAMPS, R, V)
    # operator.getitem goes through the mapping slot; a C caller of the sequence
    # slot reaches the same hook with a Python int.
    assert operator.getitem(rec, 1) == 1
    assert rec.calls == [("integral", 1)]


def test_a_bad_window_bound_propagates_times_error(eph):
    with pytest.raises(ValueError):
        eph["not a date":]


# ---------------------------------------------------------------------------
# Every index kind against the same selection of NumPy arrays


@pytest.mark.parametrize(
    "item, positions",
    [
        (slice(1, 4), [1, 2, 3]),
        (slice(None, None, 2), [0, 2, 4]),
        (slice(-2, None), [3, 4]),
        (slice(STAMPS[1], STAMPS[4]), [1, 2, 3]),
        (slice("2024-03-01T00:02:00", None), [2, 3, 4]),
        (np.array([True, False, False, True, True]), [0, 3, 4]),
        ([4, 0, 0], [4, 0, 0]),
        (np.array([-1, 1]), [-1, 1]),
    ],
)
def test_selections_match_numpy(eph, item, positions):
    sub = eph[item]
    assert type(sub) is StateVectorEphemeris
    np.testing.assert_array_equal(sub.r, R[positions])
    np.testing.assert_array_equal(sub.v, V[positions])
    np.testing.assert_array_equal(sub.mass, MASS[positions])
    np.testing.assert_array_equal(sub.epoch.int64, STAMPS[positions].astype(np.int64))
    assert sub.frame is eph.frame
    # the selection owns its data
    assert not np.shares_memory(sub.r, eph.r) and not np.shares_memory(sub.mass, eph.mass)


def test_subclass_selections_are_plain_state_vector_ephemerides():
    class Sub(StateVectorEphemeris):
        pass

    sub = Sub(STAMPS, R, V)
    assert type(sub[1:3]) is StateVectorEphemeris
    assert type(sub[[0]]) is StateVectorEphemeris
    assert type(sub.copy()) is StateVectorEphemeris


@pytest.mark.parametrize("item", [N, -N - 1, 10**30])
def test_integer_out_of_range_is_an_index_error(eph, item):
    with pytest.raises(IndexError):
        eph[item]


def test_selection_that_numpy_refuses_propagates(eph):
    with pytest.raises(IndexError):
        eph[[0, N]]


# ---------------------------------------------------------------------------
# Iteration and pairs


class Counting(StateVectorEphemeris):
    def _getitem_integral(self, item):
        return int(item)


def test_iteration_yields_every_state_again_after_iter():
    e = Counting(STAMPS, R, V)
    assert list(e) == list(range(N))
    assert list(e) == list(range(N))
    with pytest.raises(StopIteration):
        next(e)
    with pytest.raises(StopIteration):
        e.__next__()
    assert iter(e) is e
    assert next(e) == 0


def test_iteration_shares_one_cursor():
    e = Counting(STAMPS, R, V)
    seen = []
    for i in e:
        seen.append(i)
        if i == 2 and len(seen) < 6:
            iter(e)  # rewinds the loop that is running
    assert seen == [0, 1, 2, 0, 1, 2, 3, 4]


def test_cursor_moves_before_a_failing_state():
    class Failing(StateVectorEphemeris):
        def _getitem_integral(self, item):
            if item == 1:
                raise KeyError("boom")
            return item

    e = Failing(STAMPS, R, V)
    it = iter(e)
    assert next(it) == 0
    with pytest.raises(KeyError):
        next(it)
    assert next(it) == 2  # the failing position was passed


@pytest.mark.parametrize("n, pairs", [(1, []), (3, [(0, 1), (1, 2)])])
def test_pairwise(n, pairs):
    e = Counting(STAMPS[:n], R[:n], V[:n])
    gen = e.pairwise()
    assert gen.__name__ == "pairwise" and gen.__qualname__ == "Ephemeris.pairwise"
    assert list(gen) == pairs
    assert list(gen) == []


def test_pairwise_shares_states_and_leaves_the_cursor():
    class Objects(StateVectorEphemeris):
        def _getitem_integral(self, item):
            return [item]

    e = Objects(STAMPS[:3], R[:3], V[:3])
    next(iter(e))
    (a, b), (c, d) = e.pairwise()
    assert b is c and a == [0] and d == [2]
    assert next(e) == [1]


def test_pairwise_is_lazy_and_fails_at_its_first_step():
    e = Ephemeris()
    gen = e.pairwise()  # nothing evaluated yet
    with pytest.raises(NotImplementedError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


# ---------------------------------------------------------------------------
# The bare base


def test_bare_ephemeris():
    e = Ephemeris()
    assert e.frame is None and e.epoch is None
    for read in (lambda: e.mass, e.__reduce__):
        with pytest.raises(AttributeError, match="^Memoryview is not initialized$"):
            read()
    with pytest.raises(AttributeError):
        e.size
    with pytest.raises(NotImplementedError):
        e[0]
    with pytest.raises(TypeError):
        len(e)
    Ephemeris(1, 2, x=3)  # the inherited initialiser takes anything


@pytest.mark.parametrize(
    "hook, arg", [("_getitem_integral", 0), ("_getitem_integral_slice", slice(1)), ("_getitem_selection", [0]),
                  ("copy", None)])
def test_abstract_hooks(hook, arg):
    method = getattr(Ephemeris, hook)
    assert method.__isabstractmethod__ is True
    args = () if arg is None else (arg,)
    with pytest.raises(NotImplementedError) as info:
        getattr(Ephemeris(), hook)(*args)
    assert str(info.value) == "" and info.traceback[-1].name == f"corvanthium.state.ephemeris.Ephemeris.{hook}"


@pytest.mark.parametrize("value", [None, 3, "a"])
def test_slice_hook_wants_exactly_a_slice(value):
    with pytest.raises(TypeError, match=rf"^Argument 'item' has incorrect type \(expected slice, got "
                                        rf"{type(value).__name__}\)$"):
        Ephemeris()._getitem_integral_slice(value)


def test_method_argument_errors(eph):
    with pytest.raises(TypeError, match=r"^_getitem_selection\(\) takes exactly 1 positional argument \(2 given\)$"):
        eph._getitem_selection(1, 2)
    with pytest.raises(TypeError, match=r"^copy\(\) takes exactly 0 positional arguments \(1 given\)$"):
        eph.copy(1)
    with pytest.raises(TypeError, match=r"^_get_header\(\) got an unexpected keyword argument 'x'$"):
        eph._get_header(x=1)
    assert eph._getitem_selection(selection=[1]).size == 1


def test_read_only_attributes(eph):
    for name in ("frame", "epoch", "size", "mass", "r", "v", "x"):
        with pytest.raises(AttributeError):
            setattr(eph, name, None)
    eph.note = "kept"  # the instance dictionary takes other attributes
    assert eph.__dict__ == {"note": "kept"}


# ---------------------------------------------------------------------------
# Pickling


@pytest.mark.parametrize("make", [
    lambda: StateVectorEphemeris(STAMPS, R, V),
    lambda: COEEphemeris(STAMPS[0], sma=7e6, ecc=0.0, inc=0.0, raa=0.0, arp=0.0, tra=0.0),
])
def test_concrete_ephemerides_refuse_pickling(make):
    e = make()
    for action in (lambda: pickle.dumps(e), lambda: copy.copy(e), lambda: copy.deepcopy(e), e.__reduce__,
                   lambda: e.__setstate__(())):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action()
    with pytest.raises(TypeError, match="takes exactly 0 positional"):
        e.__reduce__(1)


def test_geostate_refuses_pickling_through_its_class():
    geo = StateVectorEphemeris(STAMPS, R, V).to_geostate()
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        GeoStateEphemeris.__reduce__(geo)
    with pytest.raises(TypeError, match="requires a '.*GeoStateEphemeris' object but received a 'NoneType'"):
        GeoStateEphemeris.__reduce__(None)


def mass_state(mass=None, epoch=None, frame=None, index=0, *extra):
    e = Ephemeris()
    e.__setstate__((mass, epoch, frame, index, *extra))
    return e


def test_checksums_are_the_digests_of_the_member_names():
    import hashlib

    names = b"_mass epoch frame index"
    digests = [int(getattr(hashlib, h)(names).hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5")]
    assert digests == [0x4F9DCFD, 0x8EC2C2, 0xA6F6525]
    for checksum in digests:
        assert type(unpickle(Ephemeris, checksum, None)) is Ephemeris
    with pytest.raises(pickle.PickleError) as info:
        unpickle(Ephemeris, 0x4F9DCFD + 1, None)
    assert str(info.value) == ("Incompatible checksums (0x4f9dcfe vs (0x4f9dcfd, 0x8ec2c2, 0xa6f6525) = "
                               "(_mass, epoch, frame, index))")


def test_reduce_forms():
    masses = np.array([1.0, 2.0])
    e = mass_state(masses)
    func, args = e.__reduce__()
    assert func is unpickle and args[:2] == (Ephemeris, 0x4F9DCFD)
    state = args[2]
    assert state[1:] == (None, None, 0)
    t = Time(STAMPS[:2])
    e = mass_state(masses, t, GCRF, 7)
    func, args, state = e.__reduce__()
    assert args == (Ephemeris, 0x4F9DCFD, None) and state[1:] == (t, GCRF, 7)
    e = mass_state(masses)
    e.tag = 1
    func, args, state = e.__reduce__()
    assert args[2] is None and state[4] == {"tag": 1}


def test_copy_of_an_ephemeris_shares_the_mass_buffer_but_pickling_fails():
    masses = np.array([1.0, 2.0])
    t = Time(STAMPS[:2])
    e = mass_state(masses, t, GCRF, 1, {"tag": "x"})
    c = copy.copy(e)
    assert type(c) is Ephemeris and c is not e
    assert c.epoch is t and c.frame is GCRF and c.tag == "x"
    c.mass[0] = 42.0
    assert masses[0] == 42.0 and e.mass[0] == 42.0
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(e)


def test_none_mass_round_trips():
    e = mass_state(None)
    assert e.mass.shape == () and e.mass.dtype == object and e.mass.item() is None
    assert e.__reduce__()[1][2][0] is None


def test_set_state_checks_each_item_in_order():
    e = mass_state(np.array([1.0]))
    new = np.array([3.0, 4.0])
    with pytest.raises(TypeError, match=r"^Cannot convert str to corvanthium\.time\.time\.Time$"):
        e.__setstate__((new, "2024", None, 0))
    assert e.mass.tolist() == [3.0, 4.0]  # the mass step had already run
    with pytest.raises(TypeError, match="^Cannot convert int to "):
        e.__setstate__((new, None, 5, 0))
    with pytest.raises(ValueError, match="Buffer has wrong number of dimensions"):
        e.__setstate__((np.zeros((2, 2)), None, None, 0))
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        e.__setstate__((np.zeros(2, dtype=np.int64), None, None, 0))


@pytest.mark.parametrize("state", [(), (None,), (None, None, None)])
def test_short_states_are_refused_before_anything_changes(state):
    e = mass_state(np.array([1.0]))
    with pytest.raises(ValueError, match="at least 4 items"):
        e.__setstate__(state)
    with pytest.raises(ValueError, match="at least 4 items"):
        unpickle(Ephemeris, 0x4F9DCFD, state)
    assert e.mass.tolist() == [1.0]


def test_set_state_argument_types():
    e = Ephemeris()
    with pytest.raises(TypeError, match="^cannot pass None into a C function argument that is declared 'not None'$"):
        e.__setstate__(None)
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        e.__setstate__([None, None, None, 0])
    with pytest.raises(TypeError, match=r"^Argument '__pyx_state' has incorrect type \(expected tuple, got list\)$"):
        unpickle(Ephemeris, 0x4F9DCFD, [None, None, None, 0])


def test_unpickler_makes_only_ephemeris_objects():
    with pytest.raises(TypeError):
        unpickle(int, 0x4F9DCFD, (None, None, None, 0))
    # a concrete class has its own allocation: its __new__ is not the base's
    with pytest.raises(TypeError):
        unpickle(StateVectorEphemeris, 0x4F9DCFD, None)

    class Plain(Ephemeris):
        pass

    e = unpickle(Plain, 0x4F9DCFD, (None, None, ITRF, 3))
    assert type(e) is Plain and e.frame is ITRF
    with pytest.raises(OverflowError):
        unpickle(Ephemeris, 2**70, None)


# ---------------------------------------------------------------------------
# State-vector construction


def test_construction_defaults():
    e = StateVectorEphemeris(STAMPS, R, V)
    assert e.frame is GCRF and e.size == N
    assert isinstance(e.epoch, Time) and np.isnan(e.mass).all() and e.mass.shape == (N,)


def test_epoch_is_always_a_new_time():
    t = Time(STAMPS)
    e = StateVectorEphemeris(t, R, V)
    assert e.epoch is not t and e.epoch.int64.tolist() == t.int64.tolist()


@pytest.mark.parametrize("mass, expected", [(500.0, [500.0] * N), (5, [5.0] * N), ([500.0] * N, [500.0] * N),
                                            (np.float32(2.5), [2.5] * N)])
def test_mass_forms(mass, expected):
    e = StateVectorEphemeris(STAMPS, R, V, mass=mass)
    assert e.mass.dtype == np.float64 and e.mass.tolist() == expected


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(mass=[500] * N), ValueError),  # integers do not make a float64 view
        (dict(mass=[500.0] * (N - 1)), AssertionError),
        (dict(r=np.arange(N * 3).reshape(N, 3)), ValueError),
        (dict(r=R[0]), ValueError),
        (dict(v=np.vstack([V, V[:1]])), AssertionError),
        (dict(r=R[:-1], v=V[:-1]), AssertionError),
        (dict(r=np.hstack([R, R[:, :1]]), v=np.hstack([V, V[:, :1]])), AssertionError),
        (dict(frame="NOPE"), ValueError),
        (dict(frame=3.5), ValueError),
        (dict(epoch="not a date"), ValueError),
    ],
)
def test_construction_errors(kwargs, error):
    if error is AssertionError and not __debug__:
        pytest.skip("an assertion: python -O removes it")
    args = dict(epoch=STAMPS, r=R, v=V) | kwargs
    with pytest.raises(error) as info:
        StateVectorEphemeris(**args)
    if error is AssertionError:
        assert str(info.value) == ""
    assert "corvanthium.state.ephemeris.StateVectorEphemeris.__cinit__" in [e.name for e in info.traceback]


def test_frame_by_name_and_lists():
    e = StateVectorEphemeris(STAMPS, R.tolist(), V.tolist(), frame="ITRF")
    assert e.frame is ITRF
    np.testing.assert_array_equal(e.r, R)


def test_frame_subscript_must_give_a_frame(monkeypatch):
    monkeypatch.setattr(Frame, "__class_getitem__", classmethod(lambda cls, name: 42))
    with pytest.raises(TypeError, match=r"^Cannot convert int to corvanthium\.frames\.frames\.Frame$"):
        StateVectorEphemeris(STAMPS, R, V, frame="GCRF")


def test_argument_errors():
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at least 3 positional arguments \(1 given\)$"):
        StateVectorEphemeris(STAMPS)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 5 positional arguments \(6 given\)$"):
        StateVectorEphemeris(STAMPS, R, V, GCRF, 1.0, 2)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got multiple values for keyword argument 'r'$"):
        StateVectorEphemeris(STAMPS, R, V, r=R)


def test_init_reads_its_arguments_again_and_changes_nothing(eph):
    eph.__init__(STAMPS[:2], R[:2], V[:2], frame="ITRF", mass=1.0)
    assert eph.size == N and eph.frame is GCRF
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 3 positional arguments \(2 given\)$"):
        eph.__init__(STAMPS, R)


def test_storage_is_owned_and_shared_through_r_v_mass():
    r, v, m = R.copy(), V.copy(), MASS.copy()
    e = StateVectorEphemeris(STAMPS, r, v, mass=m)
    r[0, 0] = v[0, 0] = m[0] = -1.0
    assert e.r[0, 0] == R[0, 0] and e.v[0, 0] == V[0, 0] and e.mass[0] == MASS[0]
    e.r[0, 0] = 1.0
    e.mass[1] = 2.0
    assert e.x[0, 0] == 1.0 and e.mass[1] == 2.0 and e.r.flags.writeable
    x = e.x
    x[0, 1] = 99.0
    assert e.r[0, 1] != 99.0
    np.testing.assert_array_equal(e.x, np.hstack([e.r, e.v]))


def test_strided_input_is_accepted():
    wide = np.zeros((N, 6))
    wide[:, :3], wide[:, 3:] = R, V
    e = StateVectorEphemeris(STAMPS, wide[:, :3], wide[:, 3:])
    np.testing.assert_array_equal(e.x, wide)


def test_copy_is_equal_and_independent(eph):
    c = eph.copy()
    assert type(c) is StateVectorEphemeris and c.frame is eph.frame
    for name in ("r", "v", "mass"):
        np.testing.assert_array_equal(getattr(c, name), getattr(eph, name))
        assert not np.shares_memory(getattr(c, name), getattr(eph, name))
    np.testing.assert_array_equal(c.epoch.int64, eph.epoch.int64)


def test_text(eph):
    text = str(eph)
    assert text == repr(eph)
    lines = text.splitlines()
    assert lines[1] == "State Vector Ephemeris"
    assert lines[3].split() == ["frame:", "GCRF"] and lines[4].split() == ["size:", str(N)]
    assert set(lines[5]) == set(lines[2])  # the fence line
    header = lines[6]
    for title in ("epoch", "r_x [m]", "r_y [m]", "r_z [m]", "v_x [m/s]", "v_y [m/s]", "v_z [m/s]", "mass [kg]"):
        assert title in header
    assert len(lines) == 8 + N
    assert "2024-03-01 00:04:00" in lines[-2]


def test_body_placeholder(eph):
    body = eph._get_body()
    assert "\n{fence}\n" in body and eph._get_header() == "State Vector Ephemeris"


def test_objects_are_collected():
    e = StateVectorEphemeris(STAMPS, R, V)
    e.me = e  # a cycle through the instance dictionary
    ref = weakref.ref(e.epoch)
    del e
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Single states


@pytest.mark.parametrize("item, row", [(0, 0), (-1, N - 1), (np.int64(2), 2), (-N, 0)])
def test_integer_index_gives_a_state_vector(eph, item, row):
    from corvanthium.state.state import StateVector

    state = eph[item]
    assert type(state) is StateVector
    assert state.epoch.int64 == STAMPS[row].astype(np.int64)
    np.testing.assert_array_equal(state.r, R[row])
    np.testing.assert_array_equal(state.v, V[row])
    assert state.mass == MASS[row] and state.frame is eph.frame


def test_iteration_and_pairs_of_states(eph):
    states = list(eph)
    assert len(states) == N
    np.testing.assert_array_equal([s.r for s in states], R)
    pairs = list(eph.pairwise())
    assert len(pairs) == N - 1
    assert [(a.mass, b.mass) for a, b in pairs] == list(zip(MASS[:-1], MASS[1:]))


# ---------------------------------------------------------------------------
# Masses through the `mass` property; epochs indexed first


def _element_and_geodetic():
    sv = StateVectorEphemeris(Time(STAMPS), R, V, mass=MASS)
    return {"COEEphemeris": sv.to_coe(), "GeoStateEphemeris": sv.to_geostate()}


@pytest.mark.parametrize("cls", ["COEEphemeris", "GeoStateEphemeris"])
@pytest.mark.parametrize(
    "derive, rows",
    [
        (lambda e: e.to_sv(), slice(None)),
        (lambda e: e.copy(), slice(None)),
        (lambda e: e[1:4], slice(1, 4)),
        (lambda e: e[np.array([0, 3])], [0, 3]),
        (lambda e: e[np.array([True, False, True, False, True])], [0, 2, 4]),
    ],
)
def test_a_subclass_mass_is_honoured(cls, derive, rows):
    base = _element_and_geodetic()[cls]
    other = np.linspace(1.0, 5.0, N)

    class Heavier(type(base)):
        @property
        def mass(self):
            return other

    mine = Heavier(**_keywords(base))
    derived = derive(mine)
    np.testing.assert_array_equal(derived.mass, other[rows])


def _keywords(e):
    names = e.to_numpy().dtype.names
    kw = {n: getattr(e, n) for n in names}
    kw.update(epoch=e.epoch, frame=e.frame, mass=e.mass)
    if isinstance(e, COEEphemeris):
        kw.update(GM=e.GM, Re=e.Re)
    else:
        kw.update(ell=e.ell)
    return kw


@pytest.mark.parametrize("cls", ["StateVectorEphemeris", "COEEphemeris", "GeoStateEphemeris"])
@pytest.mark.parametrize("key", [np.array([0, 7]), np.array([True, False])])
def test_a_bad_key_gets_the_epochs_error(cls, key):
    eph = _element_and_geodetic().get(cls) or StateVectorEphemeris(Time(STAMPS), R, V, mass=MASS)
    with pytest.raises(IndexError, match=f"for a Time of {N} epochs"):
        eph[key]


def test_getattr_takes_the_name_positionally_only(eph):
    assert eph.__getattr__("ITRF").frame is ITRF
    with pytest.raises(TypeError, match=r"^__getattr__\(\) takes no keyword arguments$"):
        eph.__getattr__(item="ITRF")


def test_a_cycle_through_the_mass_buffer_is_collected():
    # __setstate__ keeps the mass array it is given as the storage: an array that
    # refers back to the ephemeris makes a cycle only the collector's visit of the
    # mass buffer can break.
    class Tagged(np.ndarray):
        pass

    e = StateVectorEphemeris(STAMPS, R, V)
    mass = np.zeros(N).view(Tagged)
    mass.owner = e
    Ephemeris.__setstate__(e, (mass, e.epoch, e.frame, 0))
    assert e.mass.base is mass or e.mass is mass or np.shares_memory(e.mass, mass)
    ref = weakref.ref(mass)
    del e, mass
    gc.collect()
    assert ref() is None
