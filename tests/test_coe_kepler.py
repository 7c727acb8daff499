"""Kepler's equation: the Newton iteration's results inside one turn of the elliptic
domain, and termination with a defined result everywhere else. The C entry keeps
the C library's scalar sine and cosine, so it is the plain iteration to the bit;
the array functions use vector maths and stay within a few ulp of it."""

import ctypes
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvanthium.state.coe as coe
from support import c_entry

TWO_PI = 6.283185307179586


def _div(a, b):
    """IEEE division, as the C code divides."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def plain_iteration(mea, ecc, max_updates):
    """The unguarded iteration: E0 = mea +- ecc, updates until |d / E_prev| <= 1e-7.

    Returns (E, updates), or (None, iterates) when it has not ended after
    `max_updates`."""
    if mea == 0.0 or mea == math.pi or ecc == 0.0:
        return mea, 0
    E = mea + ecc if mea < math.pi else mea - ecc
    seen = []
    for k in range(1, max_updates + 1):
        num = (math.sin(E) * ecc) + (mea - E)
        den = 1.0 - (math.cos(E) * ecc)
        d = _div(num, den)
        q = _div(d, E)
        E = E + d
        if not abs(q) > 1e-7:
            return E, k
        seen.append(E)
    return None, seen


def bits(x):
    return np.asarray(x, np.float64).view(np.int64)


def in_domain_samples(seed):
    rng = np.random.default_rng(seed)
    n = 4000
    families = [
        (rng.uniform(0, TWO_PI, n), rng.uniform(0, 1, n)),
        (rng.uniform(0, TWO_PI, n), 1 - 10 ** -rng.uniform(0, 8, n)),
        (10 ** -rng.uniform(0, 300, n), rng.uniform(0, 1, n)),
        (TWO_PI - 10 ** -rng.uniform(0, 15, n), rng.uniform(0, 1, n)),
        (np.pi + rng.normal(0, 1e-6, n), rng.uniform(0, 1, n)),
        (10 ** -rng.uniform(0, 30, n), 1 - 10 ** -rng.uniform(0, 12, n)),
    ]
    m = np.concatenate([f[0] for f in families])
    e = np.concatenate([f[1] for f in families])
    keep = (m >= 0) & (m < TWO_PI)
    return m[keep], e[keep]


@pytest.fixture(scope="module")
def c_eca_from_mea():
    return c_entry(coe, "c_eca_from_mea", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))


@pytest.mark.parametrize("seed", [1, 2])
def test_c_entry_is_the_iteration_to_the_bit_and_arrays_within_a_few_ulp(seed, c_eca_from_mea):
    m, e = in_domain_samples(seed)
    entry = np.array([c_eca_from_mea(mi, ei) for mi, ei in zip(m.tolist(), e.tolist())])
    expected = np.empty_like(m)
    unended = 0
    for i, (mi, ei) in enumerate(zip(m.tolist(), e.tolist())):
        E, _ = plain_iteration(mi, ei, 100000)
        if E is None:  # the iteration itself never ends: nothing to be identical to
            unended += 1
            expected[i] = entry[i]
        else:
            expected[i] = E
    assert unended < len(m) * 1e-3
    np.testing.assert_array_equal(bits(entry), bits(expected))
    # The array path: other last bits of sin and cos move the iterate by a few
    # ulp where Kepler's equation is well conditioned. Where it is not (ecc near
    # 1, E near 0: 1 - ecc cos(E) tiny) the stop test leaves both iterations a
    # part in 1e4 or so from the root, each on its own path.
    got = coe.eca_from_mea(m, e)
    assert np.isfinite(got).all()
    well = (1 - e * np.cos(expected)) > 0.1
    assert (np.abs(got - expected)[well] <= 8 * np.spacing(np.maximum(expected[well], 1.0))).all()
    assert (np.abs(got - expected)[~well] <= 1e-3 * np.abs(expected[~well])).all()
    # the scalar call gives the element's array value; tra_from_mea is tra_from_eca of it
    for i in range(0, len(m), 97):
        assert bits(coe.eca_from_mea(float(m[i]), float(e[i]))) == bits(got[i])
    tra = coe.tra_from_mea(m, e)
    np.testing.assert_array_equal(bits(tra), bits(coe.tra_from_eca(got, e)))


def test_identical_even_after_thousands_of_updates(c_eca_from_mea):
    # Rounding keeps this iteration wandering for about 3000 updates before it ends.
    m, e = 1.1864497486355248e-17, 0.99999999999523115
    E, updates = plain_iteration(m, e, 100000)
    assert updates > 1000
    assert bits(c_eca_from_mea(m, e)) == bits(E)
    # with vector maths the iteration wanders elsewhere, and still ends on a solution
    got = coe.eca_from_mea(m, e)
    assert abs((got - m) - e * math.sin(got)) <= 1e-30
    assert got == pytest.approx(E, rel=1e-4)


def cycles(mea, ecc, max_updates=200000):
    E, seen = plain_iteration(mea, ecc, max_updates)
    return E is None and len(set(seen[-1000:])) < 1000


@pytest.mark.parametrize(
    "mea, ecc",
    [
        (21747.0, 0.9),  # large mean anomalies, high eccentricity
        (85610.0, 0.99),
        (-21747.0, 0.9),
        (4.5454039417394682e-322, 0.90547998650808637),  # subnormal, inside one turn
    ],
)
def test_where_the_iteration_cycles_an_elliptic_result_still_solves_kepler(mea, ecc):
    assert cycles(mea, ecc)
    E = coe.eca_from_mea(mea, ecc)
    assert math.isfinite(E)
    assert abs(E - mea) <= ecc + abs(mea) * 1e-15  # on mea's turn
    residual = (E - mea) - ecc * math.sin(E)
    assert abs(residual) <= 1e-12 * max(1.0, abs(mea))
    assert math.isfinite(coe.tra_from_mea(mea, ecc))


@pytest.mark.parametrize("mea, ecc", [(1.402, 3.0)])
def test_where_the_iteration_cycles_above_one_the_result_is_nan(mea, ecc):
    assert cycles(mea, ecc)
    assert math.isnan(coe.eca_from_mea(mea, ecc))
    assert math.isnan(coe.tra_from_mea(mea, ecc))  # NaN from the square root too


def test_whole_turns_are_added_back_exactly():
    m = np.linspace(0.01, TWO_PI - 0.01, 101)
    for e in (0.2, 0.5, 0.8):
        base = coe.eca_from_mea(m, e)
        for k in (1, -1, 7, -40, 10**6):
            shifted = coe.eca_from_mea(m + k * TWO_PI, e)
            np.testing.assert_allclose(shifted - k * TWO_PI, base, rtol=0, atol=4 * np.spacing(abs(k) * TWO_PI + TWO_PI))


def check_solutions(mea, ecc, E):
    finite = np.isfinite(E)
    resid = np.abs((E - mea) - ecc * np.sin(E))
    tol = (1 + abs(ecc)) * (1e-13 * np.maximum(1, np.abs(mea)) + 4 * np.spacing(np.abs(mea)))
    ok = resid <= tol
    return finite, ok


def test_large_mean_anomalies_with_high_eccentricity():
    M = np.concatenate([np.geomspace(10, 1e15, 3000), -np.geomspace(10, 1e15, 3000), np.arange(-30000.0, 30000.0, 1.0)])
    for e in (0.8, 0.85, 0.9, 0.99, 0.999999):
        E = coe.eca_from_mea(M, e)
        finite, ok = check_solutions(M, e, E)
        assert finite.all() and ok.all()
        assert (np.abs(E - M) <= e + np.spacing(np.abs(M))).all()


def test_every_call_ends_in_a_fresh_interpreter():
    # A hang would fail here through the timeout instead of stalling the run.
    code = textwrap.dedent(
        """
        import numpy as np
        import corvanthium.state.coe as coe
        rng = np.random.default_rng(0)
        M = np.concatenate([rng.uniform(-1e7, 1e7, 100000), rng.uniform(0, 2 * np.pi, 100000)])
        for e in (1.0, 1.0 + 1e-9, 1.5, 2.0, 3.0, 10.0, -0.5, -1.5):
            E = coe.eca_from_mea(M, e)
            resid = np.abs((E - M) - e * np.sin(E))
            bad = np.isfinite(E) & ~(resid <= 1e-6 * np.maximum(1, np.abs(M)))
            assert not bad.any(), (e, M[bad][:5], E[bad][:5])
            coe.tra_from_mea(M[:20000], e)
        E = coe.eca_from_mea(M, rng.uniform(0.8, 1.0, M.size))
        assert np.isfinite(E).all()
        print("ended")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ended"


def test_hyperbolic_results_are_nan_or_solutions():
    # Out of the elliptic domain only termination is promised: a finite result
    # is a converged Newton iterate, NaN means no convergence.
    M = np.linspace(-50, 50, 20001)
    for e in (1.0, 1.2, 2.0, 5.0):
        E = coe.eca_from_mea(M, e)
        finite = np.isfinite(E)
        assert np.isnan(E[~finite]).all()
        resid = np.abs((E - M) - e * np.sin(E))[finite]
        assert (resid <= 1e-9 * (1 + e) * np.maximum(1, np.abs(M[finite]))).all()
