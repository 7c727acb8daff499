"""Frame changes at array speed against the full ERFA computation at every
epoch (IAU 2006/2000A with UT1 = UTC and no polar motion, the TEME turn by GMST
1982), over 1980-2060: within 1 mm in position and 1 micrometre/s in velocity at
7,000 km, for single epochs, unsorted and repeated epochs and spans of seconds
to decades."""

import warnings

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


@pytest.mark.parametrize(
    "ns, n_nodes",
    [
        ([], 0),
        # A lone epoch gets the four nodes around it, as every epoch does.
        ([ns_of("2020-01-01T01:00")], 4),
        ([ns_of("2020-01-01T01:00")] * 5 + [ns_of("2020-01-01T01:20"), ns_of("2020-01-01T01:59:59")], 4),
        # One day at 10 s: the nodes from the hour before the first to two after the last.
        (EPOCHS["a day at 10 s"], 24 + 4),
        (EPOCHS["a year hourly"], 24 * 365 + 3),
        # Every 11 days: four each.
        (EPOCHS["1980 to 2060 every 11 days"], 4 * EPOCHS["1980 to 2060 every 11 days"].size),
    ],
)
def test_node_choice(ns, n_nodes):
    got_nodes, got_exact = nodes(ns)
    assert got_nodes.dtype == got_exact.dtype == np.int64
    assert (got_nodes.size, got_exact.size) == (n_nodes, 0)
    assert np.all(got_nodes % STEP == 0) and np.all(np.diff(got_nodes) > 0)
    k = np.asarray(ns, dtype=np.int64) // STEP
    for j in (-1, 0, 1, 2):
        assert np.isin((k + j) * STEP, got_nodes).all()


@pytest.mark.parametrize("source, target", PAIRS)
def test_an_epoch_gives_the_same_bits_whatever_else_is_transformed(source, target):
    # Parts of a set (down to one epoch) give exactly what the whole set gives.
    ns = EPOCHS["dense day and scattered"]
    t = Time(ns.astype("datetime64[ns]"))
    r, v = states(ns.size, seed=11)
    whole = Frame[source].transform_to(Frame[target], t, r, v)
    for part in (slice(0, 3), slice(2990, 3010), slice(3000, None), slice(1234, 1235)):
        got = Frame[source].transform_to(Frame[target], t[part], r[part], v[part])
        np.testing.assert_array_equal(got[0], whole[0][part])
        np.testing.assert_array_equal(got[1], whole[1][part])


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


def test_kept_node_matrices_change_no_bit_and_stay_bounded(monkeypatch):
    from corvanthium.frames import _frames_impl as impl

    monkeypatch.setattr(impl, "_NODE_CACHE", {})
    monkeypatch.setattr(impl, "_NODE_CACHE_SIZE", 30)
    day = EPOCHS["a day at 10 s"]
    t = Time(day.astype("datetime64[ns]"))
    r, v = states(day.size, seed=12)
    first = GCRF.transform_to(ITRF, t, r, v)
    assert len(impl._NODE_CACHE) == 24 + 4
    again = GCRF.transform_to(ITRF, t, r, v)  # from the kept matrices
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[1], again[1])
    lone = Time(np.datetime64("1999-09-09T09:09", "ns"))
    GCRF.transform_to(ITRF, lone, r[:1], v[:1])
    assert len(impl._NODE_CACHE) == 4  # emptied first: 28 + 4 nodes would pass 30
    impl._NODE_CACHE.clear()
    fresh = GCRF.transform_to(ITRF, t, r, v)
    np.testing.assert_array_equal(first[0], fresh[0])
    np.testing.assert_array_equal(first[1], fresh[1])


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
        # An epoch the table was not made for.
        (lambda a: a.update(epochs=a["epochs"] + 10 * NS_PER_DAY), "no value for an epoch"),
    ],
)
def test_rotate_refusals(change, message):
    ns = np.array([ns_of("2001-01-01"), ns_of("2011-01-01"), ns_of("2021-01-01")])
    args = {"epochs": ns, "r": np.ones((3, 3)), "v": np.ones((3, 3)), "angle": np.zeros(3), "cip": table(ns),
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
