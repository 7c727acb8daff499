"""Float64 arrays are read in place; every other input through indexing and float().
Both ways must give bit-identical results."""

from fractions import Fraction

import numpy as np
import pytest

import corvanthium.state.coe as coe
from corvanthium.datamodel import COE_dt

ANOMALY = [coe.eca_from_mea, coe.mea_from_eca, coe.eca_from_tra, coe.tra_from_eca, coe.tra_from_mea, coe.mea_from_tra]
PERIOD = [coe.orp_from_sma, coe.sma_from_orp, coe.mnm_from_sma, coe.sma_from_mnm]


class Indexed(np.ndarray):
    """An ndarray subclass: its elements are read through indexing."""


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


def strided(x, step=3):
    holder = np.full(x.size * step, np.nan)
    holder[::step] = x
    return holder[::step]


@pytest.mark.parametrize("f", ANOMALY)
def test_anomaly_reads_agree(f):
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.uniform(-40, 40, 2000), [0.0, -0.0, np.pi, np.nan, np.inf]])
    e = np.concatenate([rng.uniform(0, 0.99, 2000), [0.3, 0.0, 0.99, 0.5, 0.5]])
    expected = f(x, e)
    assert not expected.flags.owndata  # filled through a typed view of its buffer
    same(f(x.view(Indexed), e.view(Indexed)), expected)
    same(f(x, e.astype(object)), expected)
    same(f(strided(x), strided(e, 2)), expected)
    same(f(x[::-1], e[::-1]), expected[::-1])
    for scalar in (0.5, np.float64(0.5), np.float32(0.5), Fraction(1, 2)):
        same(f(x, scalar), f(x.view(Indexed), 0.5))
        same(f(scalar, e), f(0.5, e.view(Indexed)))
    same(f(x, 0), f(x.view(Indexed), 0.0))
    same(f(x, True), f(x.view(Indexed), 1.0))


@pytest.mark.parametrize("f", PERIOD)
def test_period_reads_agree(f):
    x = np.concatenate([np.geomspace(1e-3, 1e9, 999), [0.0, -1.0, np.nan]])
    expected = f(x, 3.986004418e14)
    same(f(x.view(Indexed), 3.986004418e14), expected)
    same(f(strided(x), 3.986004418e14), expected)
    same(f(x, Fraction(398600441800000)), expected)
    same(f(x, np.int64(398600441800000)), expected)
    same(f(x), expected)
    assert not expected.flags.owndata


class FloatGM(float):
    """A float subclass: its value is read directly, __float__ is never called."""

    def __float__(self):
        raise AssertionError("__float__ called")


def test_unusual_scalars_convert_at_every_element():
    same(coe.orp_from_sma(np.ones(5), FloatGM(4e14)), coe.orp_from_sma(np.ones(5), 4e14))
    same(coe.eca_from_mea(np.ones(5), FloatGM(0.25)), coe.eca_from_mea(np.ones(5), 0.25))

    # Other numbers are converted anew at every element, as indexing reads them.
    class Real(Fraction):
        calls = 0

        def __float__(self):
            Real.calls += 1
            return super().__float__()

    out = coe.eca_from_mea(np.linspace(0, 1, 7), Real(1, 4))
    assert Real.calls == 7
    same(out, coe.eca_from_mea(np.linspace(0, 1, 7), 0.25))


def states(n, seed=11):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3)) * 7e6
    v = rng.normal(size=(n, 3)) * 7e3
    r[:5] = [[1, 0, 0], [0, 1, 0], [0, 0, 0], [1, 2, 3], [7e6, 0, 0]]
    v[:5] = [[0, 1, 0], [-1, 0, 0], [1, 2, 3], [2, 4, 6], [0, 0, 7.5e3]]
    return r, v


def test_coe_from_sv_reads_agree():
    r, v = states(1000)
    expected = coe.coe_from_sv(r, v)
    same(coe.coe_from_sv(np.asfortranarray(r), np.asfortranarray(v)), expected)
    same(coe.coe_from_sv(np.ascontiguousarray(r.T).T, v), expected)
    same(coe.coe_from_sv(r.view(Indexed), v.view(Indexed)), expected)
    same(coe.coe_from_sv(r.astype(object), v), expected)
    wide = np.hstack([r, np.ones((1000, 2))])
    same(coe.coe_from_sv(wide[:, :3], np.repeat(v, 2, axis=0)[::2]), expected)
    # other element types: the values read are the same doubles
    r32, v32 = r.astype(np.float32), v.astype(np.float32)
    same(coe.coe_from_sv(r32, v32), coe.coe_from_sv(r32.astype(np.float64), v32.astype(np.float64)))
    same(coe.coe_from_sv(r[7], v[7]), expected[7:8])


def test_sv_from_coe_strided_and_reversed():
    r, v = states(200)
    el = coe.coe_from_sv(r, v)
    rr, vv = coe.sv_from_coe(el)
    for sl in (slice(None, None, -1), slice(1, None, 3)):
        r2, v2 = coe.sv_from_coe(el[sl])
        same(r2, rr[sl])
        same(v2, vv[sl])
    padded = np.zeros(200, np.dtype({"names": list(COE_dt.names), "formats": [np.float64] * 7,
                                     "offsets": [8 * i for i in range(7)], "itemsize": 64}))
    for name in COE_dt.names:
        padded[name] = el[name]
    with pytest.raises(ValueError):  # a record of another size is not a COE_t
        coe.sv_from_coe(padded)
