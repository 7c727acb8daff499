"""Frame changes at array speed against the full ERFA computation at every
epoch (IAU 2006/2000A with UT1 = UTC and no polar motion, the TEME turn by GMST
1982), over 1980-2060: within 1 mm in position and 1 micrometre/s in velocity at
7,000 km, for single epochs, unsorted and repeated epochs and spans of seconds
to decades."""

import tracemalloc
import warnings
from collections import OrderedDict

import erfa
import numpy as np
import pytest

from corvanthium.frames import frames as fr
from corvanthium.frames.frames import ENU, GCRF, ITRF, TEME, Frame
from corvanthium.time.time import Time

OMEGA = 7.292115146706979e-5
NS_PER_DAY = 86_400_000_000_000
HOUR = 3600 * 1_000_000_000
STEP = HOUR  # the node step of the frames


def ns_of(text):
    return np.datetime64(text, "ns").astype(np.int64)


START, END = ns_of("1980-01-01"), ns_of("2060-01-01")


def epoch_sets():
    rng = np.random.default_rng(28)
    day = ns_of("2024-03-01T05:17:00") + np.arange(8641) * 10_000_000_000  # one day at 10 s
    return {
        "one epoch": np.array([ns_of("2059-12-31T23:59:59.5")]),
        "a day at 10 s": day,
        "seconds at 1 ms": ns_of("1980-01-01T00:00:03") + np.arange(2000) * 1_000_000,
        "unsorted, repeated": rng.permutation(np.repeat(day[::7], 3)),
        "decades, random": rng.integers(START, END, 800),
        "a year hourly": ns_of("2041-06-01T00:17:29") + np.arange(24 * 365) * HOUR,
        "dense day and scattered": np.concatenate([day[:3000], rng.integers(START, END, 300)]),
        "1980 to 2060 every 11 days": np.arange(START + 1_234_500_000_000, END, 11 * NS_PER_DAY),
    }


EPOCHS = epoch_sets()


def jd12(ns):
    days = ns // NS_PER_DAY
    return days + 2440587.5, (ns - days * NS_PER_DAY) / NS_PER_DAY


def reference_matrices(ns):
    """(C2T, GMST 1982) at every epoch: ERFA's complete celestial-to-terrestrial
    matrix (c2t06a, TT from UTC, UT1 = UTC, no polar motion) and sidereal time."""
    u1, u2 = jd12(ns)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        tt = erfa.taitt(*erfa.utctai(u1, u2))
    return erfa.c2t06a(*tt, u1, u2, 0.0, 0.0), erfa.gmst82(u1, u2)


def omega_cross(r):
    return OMEGA * np.stack([-r[:, 1], r[:, 0], np.zeros(len(r))], axis=1)


def reference(source, target, ns, r, v, mats):
    """The transformation one epoch after another, from ERFA's matrices.

    Through the ITRF axes, with velocities there taken against inertial space
    (the Earth-rotation term added only for the ITRF itself); TEME velocities
    turn with the same matrix as positions (TEME is quasi-inertial)."""
    c2t, gmst = mats
    pef = erfa.rz(gmst, np.broadcast_to(np.eye(3), (len(ns), 3, 3)))  # TEME -> PEF, the ITRF here
    to_itrf = {"GCRF": c2t, "TEME": pef}

    def apply(m, x):
        return np.einsum("nij,nj->ni", m, x)

    def apply_t(m, x):
        return np.einsum("nji,nj->ni", m, x)

    if source == "ITRF":
        ri, wi = r, v + omega_cross(r)
    else:
        ri, wi = apply(to_itrf[source], r), apply(to_itrf[source], v)
    if target == "ITRF":
        return ri, wi - omega_cross(ri)
    return apply_t(to_itrf[target], ri), apply_t(to_itrf[target], wi)


_MATS = {}


def mats_of(name):
    if name not in _MATS:
        _MATS[name] = reference_matrices(EPOCHS[name])
    return _MATS[name]


def states(n, seed):
    """Positions of 7,000 km and velocities of 7.5 km/s in random directions."""
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3))
    v = rng.normal(size=(n, 3))
    return 7.0e6 * r / np.linalg.norm(r, axis=1)[:, None], 7.5e3 * v / np.linalg.norm(v, axis=1)[:, None]


PAIRS = [("GCRF", "ITRF"), ("ITRF", "GCRF"), ("TEME", "ITRF"), ("ITRF", "TEME"), ("TEME", "GCRF"), ("GCRF", "TEME")]


@pytest.mark.parametrize("name", list(EPOCHS))
@pytest.mark.parametrize("source, target", PAIRS)
def test_agrees_with_erfa_at_every_epoch(name, source, target):
    ns = EPOCHS[name]
    r, v = states(ns.size, seed=len(name))
    got_r, got_v = Frame[source].transform_to(Frame[target], Time(ns.astype("datetime64[ns]")), r, v)
    want_r, want_v = reference(source, target, ns, r, v, mats_of(name))
    assert np.abs(got_r - want_r).max() < 1e-3
    assert np.abs(got_v - want_v).max() < 1e-6


@pytest.mark.parametrize("source, target", PAIRS)
def test_one_epoch_for_many_states(source, target):
    ns = EPOCHS["one epoch"]
    r, v = states(50, seed=3)
    got = Frame[source].transform_to(Frame[target], Time(ns.astype("datetime64[ns]"))[0], r, v)
    mats = tuple(np.repeat(m, 50, axis=0) for m in mats_of("one epoch"))
    want = reference(source, target, np.repeat(ns, 50), r, v, mats)
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=1e-3)
    np.testing.assert_allclose(got[1], want[1], rtol=0, atol=1e-6)


def test_unsorted_repeated_epochs_give_the_sorted_results():
    ns = EPOCHS["unsorted, repeated"]
    order = np.argsort(ns, kind="stable")
    r, v = states(ns.size, seed=5)
    shuffled = GCRF.transform_to(TEME, Time(ns.astype("datetime64[ns]")), r, v)
    ordered = GCRF.transform_to(TEME, Time(ns[order].astype("datetime64[ns]")), r[order], v[order])
    np.testing.assert_array_equal(shuffled[0][order], ordered[0])
    np.testing.assert_array_equal(shuffled[1][order], ordered[1])


def test_enu_goes_through_the_fast_itrf():
    ns = EPOCHS["a day at 10 s"]
    t = Time(ns.astype("datetime64[ns]"))
    r, v = states(ns.size, seed=9)
    e = ENU(0.3, -0.7, 120.0)
    got = GCRF.transform_to(e, t, r, v)
    ri, vi = reference("GCRF", "ITRF", ns, r, v, mats_of("a day at 10 s"))
    want = ITRF.transform_to(e, t, ri, vi)
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=1e-3)
    np.testing.assert_allclose(got[1], want[1], rtol=0, atol=1e-6)


# --- where the precession-nutation matrix is computed --------------------------


def nodes(ns):
    return fr._cip_nodes(np.asarray(ns, dtype=np.int64), STEP)


H1 = ns_of("2020-01-01T01:00")
FAR = ns_of("2044-04-04T04:04")
MINUTE = 60_000_000_000


@pytest.mark.parametrize(
    "ns, n_nodes, n_exact",
    [
        ([], 0, 0),
        # A call of one group takes its nodes for up to three matrices more than
        # its epochs (they are kept for the calls after it): a lone epoch, three
        # of one hour, five over hours 0 .. 3 (seven nodes), a year hourly.
        ([H1], 4, 0),
        ([H1] * 50, 4, 0),
        ([H1] * 5 + [H1 + 20 * MINUTE, H1 + 59 * MINUTE], 4, 0),
        ([H1 + j * MINUTE for j in (0, 10, 20, 30, 180)], 7, 0),
        (EPOCHS["a year hourly"], 24 * 365 + 3, 0),
        # Not for more: two epochs three hours apart would need seven.
        ([H1, H1 + 180 * MINUTE], 0, 2),
        # Beside other groups, nodes only where they are no more than the epochs.
        # Hours up to three apart share nodes: five epochs over hours 0 .. 3 need
        # seven; four hours apart they share none, and the four of one hour take
        # their four.
        ([H1 + j * MINUTE for j in (0, 10, 20, 30, 180)] + [FAR], 0, 6),
        ([H1 + j * MINUTE for j in (0, 10, 20, 30, 240)] + [FAR], 4, 2),
        ([H1 + j * MINUTE for j in (0, 10, 20)] + [FAR], 0, 4),
        # One day at 10 s: the nodes from the hour before the first to two after the last.
        (EPOCHS["a day at 10 s"], 24 + 4, 0),
        # Far apart: each epoch computed as it is.
        (EPOCHS["1980 to 2060 every 11 days"], 0, EPOCHS["1980 to 2060 every 11 days"].size),
        (EPOCHS["decades, random"], 0, EPOCHS["decades, random"].size),
    ],
)
def test_node_choice(ns, n_nodes, n_exact):
    got_nodes, got_exact = nodes(ns)
    assert got_nodes.dtype == got_exact.dtype == np.int64
    assert (got_nodes.size, got_exact.size) == (n_nodes, n_exact)
    assert np.all(got_nodes % STEP == 0) and np.all(np.diff(got_nodes) > 0) and np.all(np.diff(got_exact) > 0)
    ns = np.asarray(ns, dtype=np.int64)
    around = np.all([np.isin((ns // STEP + j) * STEP, got_nodes) for j in (-1, 0, 1, 2)], axis=0)
    assert np.all(around | np.isin(ns, got_exact))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_node_choice_never_costs_more_matrices_than_epochs(seed):
    # Bursts of epochs (some dense, some not) among scattered ones: every epoch
    # has its four nodes or is computed as it is, and ERFA computes no more
    # matrices than there are distinct epochs.
    rng = np.random.default_rng(seed)
    parts = [rng.integers(START, END, 40)]
    for _ in range(60):
        first = ns_of("2030-01-01") + rng.integers(0, 200) * HOUR
        parts.append(first + rng.integers(0, rng.choice([HOUR, 5 * HOUR]), rng.integers(1, 9)))
    ns = np.concatenate(parts)
    got_nodes, got_exact = nodes(ns)
    around = np.all([np.isin((ns // STEP + j) * STEP, got_nodes) for j in (-1, 0, 1, 2)], axis=0)
    assert np.all(around | np.isin(ns, got_exact))
    assert 0 < got_nodes.size and got_nodes.size + got_exact.size <= np.unique(ns).size


@pytest.mark.parametrize("source, target", PAIRS)
def test_an_epoch_depends_on_the_others_by_the_interpolation_error_only(source, target):
    # The whole set and its parts, down to one epoch. The matrix is interpolated
    # where epochs are dense (or the call short) and computed at each epoch where
    # they are far apart, so a part can take the other way than the whole set (a
    # scattered epoch alone): then they differ by the interpolation error, below
    # 1e-14 rad (7e-8 m at 7,000 km). Epochs that take the same way give the same
    # bits, as do short parts of the dense day.
    ns = EPOCHS["dense day and scattered"]
    t = Time(ns.astype("datetime64[ns]"))
    r, v = states(ns.size, seed=11)
    whole = Frame[source].transform_to(Frame[target], t, r, v)
    whole_exact = nodes(ns)[1]
    for part, same_way in ((slice(0, 3), True), (slice(2990, 3010), True), (slice(3000, None), True),
                           (slice(1234, 1235), True), (slice(3100, 3101), False)):
        part_exact = nodes(ns[part])[1]
        assert np.array_equal(np.isin(ns[part], part_exact), np.isin(ns[part], whole_exact)) == same_way
        got = Frame[source].transform_to(Frame[target], t[part], r[part], v[part])
        if same_way:
            np.testing.assert_array_equal(got[0], whole[0][part])
            np.testing.assert_array_equal(got[1], whole[1][part])
        else:
            np.testing.assert_allclose(got[0], whole[0][part], rtol=0, atol=1e-14 * 7.0e6)
            np.testing.assert_allclose(got[1], whole[1][part], rtol=0, atol=1e-14 * (7.5e3 + OMEGA * 7.0e6))


def test_interpolation_stays_within_1e_14_rad_of_erfa():
    # A year of epochs between hourly nodes (every phase of the fastest terms),
    # interpolated and computed at the epochs themselves.
    from corvanthium.frames._frames_impl import _c2i

    ns = EPOCHS["a year hourly"]
    grid = np.arange(ns[0] // STEP - 1, ns[-1] // STEP + 3) * STEP
    none = np.empty(0, dtype=np.int64), np.empty((0, 9))
    interpolated = (STEP, grid, _c2i(grid), *none)
    direct = (STEP, *none, ns, _c2i(ns))
    for axis in np.eye(3):
        x = np.tile(axis, (ns.size, 1))
        a = fr._rotate(ns, x, x, np.zeros(1), interpolated, False, 0.0)[0]
        b = fr._rotate(ns, x, x, np.zeros(1), direct, False, 0.0)[0]
        assert np.abs(a - b).max() < 1e-14


I64 = np.iinfo(np.int64)
LAST = I64.max // STEP  # the last node int64 holds
FIRST = -(-I64.min // STEP)  # the first


@pytest.mark.parametrize(
    "k, interpolated",
    [
        # Interval k (from node k to k+1) is interpolated from the nodes k-1 .. k+2.
        (LAST - 2, True),
        (LAST - 1, False),  # node k+2 lies beyond int64: two to one hours before its end
        (LAST, False),
        (FIRST + 1, True),
        (FIRST, False),  # node k-1 lies below
        (FIRST - 1, False),
    ],
)
def test_intervals_at_the_ends_of_int64(k, interpolated):
    # Ten epochs of the interval, enough to share nodes: interpolated only where
    # all four nodes exist, else computed at the epochs; ERFA's matrix either way.
    from corvanthium.frames._frames_impl import cip_table

    lo, hi = max(k * STEP, I64.min + 1), min((k + 1) * STEP - 1, I64.max)
    ns = np.array([lo + (hi - lo) * j // 9 for j in range(10)], dtype=np.int64)
    got_nodes, got_exact = nodes(ns)
    assert (got_nodes.size, got_exact.size) == ((4, 0) if interpolated else (0, 10))
    u1, u2 = jd12(ns)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        want = erfa.c2i06a(*erfa.taitt(*erfa.utctai(u1, u2)))
    table = cip_table(ns)
    for axis in np.eye(3):
        x = np.tile(axis, (ns.size, 1))
        got = fr._rotate(ns, x, x, np.zeros(1), table, False, 0.0)[0]
        assert np.abs(got - want @ axis).max() < 1e-14


def test_epochs_at_the_ends_of_int64_are_computed_exactly():
    # Their nodes would not be representable.
    ends = np.iinfo(np.int64).max - np.arange(10) * 1000
    got_nodes, got_exact = nodes(np.concatenate([ends, -ends]))
    assert got_nodes.size == 0 and got_exact.size == 20


def test_interpolation_reproduces_a_node_exactly():
    # An epoch on a node takes the node's matrix as it is: the same bits as the
    # epoch computed alone (exactly).
    day = EPOCHS["a day at 10 s"]
    on_node = (day[4000] // STEP) * STEP
    assert on_node in day
    r, v = states(1, seed=2)
    t = Time(day.astype("datetime64[ns]"))
    i = int(np.flatnonzero(day == on_node)[0])
    many = GCRF.transform_to(ITRF, t, np.repeat(r, day.size, axis=0), np.repeat(v, day.size, axis=0))
    alone = GCRF.transform_to(ITRF, t[i], r, v)
    np.testing.assert_array_equal(many[0][i], alone[0][0])
    np.testing.assert_array_equal(many[1][i], alone[1][0])


# --- the kept matrices -------------------------------------------------------


@pytest.fixture
def cache(monkeypatch):
    """A cache of 30 nodes, and the number of matrices ERFA computes in each call."""
    from corvanthium.frames import _frames_impl as impl

    monkeypatch.setattr(impl, "_C2I_CACHE", OrderedDict())
    monkeypatch.setattr(impl, "_C2I_CACHE_SIZE", 30)
    computed = []
    c2i = impl._c2i

    def counted(ns):
        computed.append(ns.size)
        return c2i(ns)

    monkeypatch.setattr(impl, "_c2i", counted)
    return impl, computed


def day_call():
    day = EPOCHS["a day at 10 s"]
    r, v = states(day.size, seed=12)
    return GCRF.transform_to(ITRF, Time(day.astype("datetime64[ns]")), r, v)


def test_kept_node_matrices_change_no_bit(cache):
    impl, computed = cache
    first = day_call()
    assert len(impl._C2I_CACHE) == 24 + 4 and computed == [24 + 4]
    again = day_call()  # from the kept matrices
    assert computed[1:] == [0]
    impl._C2I_CACHE.clear()
    fresh = day_call()
    for got in (again, fresh):
        np.testing.assert_array_equal(got[0], first[0])
        np.testing.assert_array_equal(got[1], first[1])


def test_a_call_uses_kept_nodes_beside_new_ones(cache):
    # A lone epoch elsewhere adds its four nodes to the 28 of the day: the two
    # least recently used make way, and the day again computes only those two.
    impl, computed = cache
    day_call()
    r, v = states(1, seed=4)
    GCRF.transform_to(ITRF, Time(np.datetime64("1999-09-09T09:09", "ns")), r, v)
    assert computed == [28, 4] and len(impl._C2I_CACHE) == 30
    day_call()
    assert computed[2:] == [2] and len(impl._C2I_CACHE) == 30


def test_matrices_at_the_epochs_themselves_are_kept_too(cache):
    # Epochs far apart have their own matrices computed; transformed back, none again.
    impl, computed = cache
    ns = EPOCHS["decades, random"][:20]
    t = Time(ns.astype("datetime64[ns]"))
    r, v = states(ns.size, seed=13)
    there = GCRF.transform_to(ITRF, t, r, v)
    back = ITRF.transform_to(GCRF, t, *there)
    assert computed == [20, 0] and sorted(impl._C2I_CACHE) == sorted(ns.tolist())
    np.testing.assert_allclose(back[0], r, rtol=0, atol=1e-6)


def test_a_call_of_more_nodes_than_the_cache_holds_keeps_its_last_ones(cache):
    # Some 5,000 nodes (a quarter at 20 minutes): 30 stay, the last ones, and
    # they hold on to none of the call's arrays.
    impl, computed = cache
    ns = ns_of("2031-02-03T04:05") + np.arange(3 * 24 * 7 * 30) * 20 * MINUTE
    r, v = states(ns.size, seed=6)
    t = Time(ns.astype("datetime64[ns]"))
    GCRF.transform_to(ITRF, t[:1], r[:1], v[:1])  # whatever is set up once, before measuring
    impl._C2I_CACHE.clear()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        GCRF.transform_to(ITRF, t, r, v)
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    grid = nodes(ns)[0]
    assert grid.size == computed[-1] > 5000
    assert list(impl._C2I_CACHE) == grid[-30:].tolist()
    assert held < 40_000  # the matrices computed take 360 kB


# --- the kernels refuse what they cannot read ----------------------------------


def table(ns):
    from corvanthium.frames._frames_impl import cip_table

    return cip_table(np.asarray(ns, dtype=np.int64))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda a: a.update(r=np.zeros((3, 2))), "N x 3"),
        (lambda a: a.update(v=np.zeros((2, 3))), "N x 3"),
        (lambda a: a.update(epochs=np.zeros(2, dtype=np.int64)), "2 epochs for 3 states"),
        (lambda a: a.update(angle=np.zeros(2)), "2 angles for 3 states"),
        (lambda a: a.update(cip=(STEP,) + a["cip"][1:4]), "tuple of 5"),
        (lambda a: a.update(cip=(0,) + a["cip"][1:]), "positive"),
        (lambda a: a.update(cip=a["cip"][:2] + (np.zeros((1, 9)),) + a["cip"][3:]), "one row of 9"),
        (lambda a: a.update(cip=a["cip"][:1] + (a["cip"][1][::-1].copy(),) + a["cip"][2:]), "strictly increasing"),
        (lambda a: a.update(cip=a["cip"][:3] + (a["cip"][3][::-1].copy(),) + a["cip"][4:]), "strictly increasing"),
        # An epoch the table was not made for.
        (lambda a: a.update(epochs=a["epochs"] + 10 * NS_PER_DAY), "no value for an epoch"),
    ],
)
def test_rotate_refusals(change, message):
    ns = np.array([ns_of("2001-01-01"), ns_of("2011-01-01"), ns_of("2021-01-01")])
    # Nodes for the first epoch (with nine more of its hour), the others exact.
    cip = table(np.concatenate([ns, ns[0] + np.arange(1, 10) * MINUTE]))
    assert cip[1].size == 4 and cip[3].size == 2
    args = {"epochs": ns, "r": np.ones((3, 3)), "v": np.ones((3, 3)), "angle": np.zeros(3), "cip": cip,
            "inverse": False, "omega": 0.0}
    change(args)
    with pytest.raises((ValueError, TypeError), match=message):
        fr._rotate(**args)


def test_cip_nodes_refuses_a_step_below_one():
    with pytest.raises(ValueError, match="positive"):
        fr._cip_nodes(np.zeros(3, dtype=np.int64), 0)


def test_rotate_reads_strided_rows_and_writes_new_arrays():
    ns = EPOCHS["a day at 10 s"][:40]
    wide = np.arange(40 * 6, dtype=np.float64).reshape(40, 6) * 1e5
    r, v = wide[:, ::2], wide[:, 1::2]
    keep = wide.copy()
    angle = np.linspace(0.0, 6.0, 40)
    got = fr._rotate(ns, r, v, angle, table(ns), True, OMEGA)
    want = fr._rotate(ns, r.copy(), v.copy(), angle, table(ns), True, OMEGA)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(wide, keep)
    assert got[0].flags.c_contiguous and not np.shares_memory(got[0], wide)
