"""The element kernels' vector maths: worst errors against long-double references on
large random sets, for each instruction set this machine has (chosen in a fresh
interpreter through CORVANTHIUM_SIMD), and values that depend on nothing but
their own inputs."""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

import corvanthium.state.coe as coe
from corvanthium.datamodel import COE_dt
from support import NUMERIC, run_forked

LD = np.longdouble
TWO_PI = 2 * np.arccos(LD(-1))
EPS = np.finfo(np.float64).eps
GM = 3.986004418e14
N = 100_000
ANOMALY = ["eca_from_mea", "mea_from_eca", "eca_from_tra", "tra_from_eca", "tra_from_mea", "mea_from_tra"]

# Worst errors allowed, in radians for angles and in units of 2**-52 of the
# vector's norm for states (the docstrings state the same figures). The C
# library's scalar functions measure about 3.2e-13 (Kepler: the stop test's
# share), 1.1e-15 / 1.1e-15 / 5.5e-16 / 1.9e-15 / 7.5e-13 for the anomalies,
# 4 / 3 for the states and 4e-15 / 1.1e-15 / 3.1e-14 / 3.1e-14 for inc, raa,
# arp and tra; vector maths (libmvec: up to 1.7 * 2**-52 in sin and cos
# within a turn) add a few ulp to each.
BOUNDS = {
    "eca_from_mea": 5e-13,
    "mea_from_eca": 1.5e-15,
    "eca_from_tra": 4e-15,
    "tra_from_eca": 4e-15,
    "tra_from_mea": 1e-12,
    "mea_from_tra": 5e-15,
    "r": 16,
    "v": 16,
    "inc": 6e-15,
    "raa": 2e-15,
    "arp": 5e-14,
    "tra": 5e-14,
}


def fold(a):
    return np.where(a < 0, a + TWO_PI, a)


def angle_error(got, ref):
    d = (np.asarray(got, LD) - ref) % TWO_PI
    return np.abs(np.where(d > TWO_PI / 2, d - TWO_PI, d)).astype(np.float64)


def kepler_root(m, e, start):
    E = np.asarray(start, LD)
    for _ in range(5):
        E = E - (E - e * np.sin(E) - m) / (1 - e * np.cos(E))
    return E


def inputs(seed=7):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 2 * np.pi, N)
    e = rng.uniform(0, 0.9, N)
    el = np.zeros(N, COE_dt)
    el["ecc"] = rng.uniform(0.01, 0.9, N)
    el["slr"] = rng.uniform(6.6e6, 4.2e7, N)
    el["inc"] = rng.uniform(0.05, np.pi - 0.05, N)  # away from the poles of acos
    el["raa"], el["arp"], el["tra"] = rng.uniform(0, 2 * np.pi, (3, N))
    return x, e, el


def outputs(x, e, el):
    out = {name: getattr(coe, name)(x, e) for name in ANOMALY}
    out["r"], out["v"] = coe.sv_from_coe(el, GM)
    out["coe"] = coe.coe_from_sv(out["r"], out["v"], GM)
    return out


def errors(x, e, el, out):
    """Worst error of each output against the same formulas in long double."""
    xl, l_e = np.asarray(x, LD), np.asarray(e, LD)
    s = np.sqrt(1 - l_e * l_e)
    root = kepler_root(xl, l_e, out["eca_from_mea"])
    eca_t = fold(np.arctan2(np.sin(xl) * s, np.cos(xl) + l_e))
    ref = {
        "eca_from_mea": root,
        "mea_from_eca": xl - l_e * np.sin(xl),
        "eca_from_tra": eca_t,
        "tra_from_eca": fold(np.arctan2(np.sin(xl) * s, np.cos(xl) - l_e)),
        "tra_from_mea": fold(np.arctan2(np.sin(root) * s, np.cos(root) - l_e)),
        "mea_from_tra": eca_t - l_e * np.sin(eca_t),
    }
    worst = {name: angle_error(out[name], ref[name]).max() for name in ANOMALY}

    f = {k: np.asarray(el[k], LD) for k in COE_dt.names}
    ci, si, cO, sO = np.cos(f["inc"]), np.sin(f["inc"]), np.cos(f["raa"]), np.sin(f["raa"])
    cw, sw, cv, sv = np.cos(f["arp"]), np.sin(f["arp"]), np.cos(f["tra"]), np.sin(f["tra"])
    p = f["slr"] / (1 + f["ecc"] * cv)
    sp = np.sqrt(LD(GM) / f["slr"])
    P = np.stack([cO * cw - sO * sw * ci, sO * cw + cO * sw * ci, sw * si], 1)
    Q = np.stack([-cO * sw - sO * cw * ci, -sO * sw + cO * cw * ci, cw * si], 1)
    r_ref = (p * cv)[:, None] * P + (p * sv)[:, None] * Q
    v_ref = (-sp * sv)[:, None] * P + (sp * (f["ecc"] + cv))[:, None] * Q
    for name, got, want in (("r", out["r"], r_ref), ("v", out["v"], v_ref)):
        norm = np.sqrt((want * want).sum(1))
        worst[name] = float((np.abs(got - want).max(1) / norm).max() / EPS)

    R, V = np.asarray(out["r"], LD), np.asarray(out["v"], LD)
    h = np.cross(R, V)
    hn = np.sqrt((h * h).sum(1))
    ev = np.cross(V, h) / LD(GM) - R / np.sqrt((R * R).sum(1))[:, None]
    raa = fold(np.arctan2(h[:, 0], -h[:, 1]))
    n = np.stack([np.cos(raa), np.sin(raa), np.zeros_like(raa)], 1)
    q = np.cross(h, n) / hn[:, None]
    pe = ev / np.sqrt((ev * ev).sum(1))[:, None]
    w = np.cross(h, pe) / hn[:, None]
    ref_el = {
        "inc": np.arccos(h[:, 2] / hn),
        "raa": raa,
        "arp": fold(np.arctan2((q * ev).sum(1), (n * ev).sum(1))),
        "tra": fold(np.arctan2((w * R).sum(1), (pe * R).sum(1))),
    }
    for name, want in ref_el.items():
        worst[name] = angle_error(out["coe"][name], want).max()
    return {k: float(v) for k, v in worst.items()}


TESTS_DIR = str(Path(__file__).resolve().parent)

# Each child chooses its instruction set before the module loads.
SIMD = 'import os\nos.environ["CORVANTHIUM_SIMD"] = {simd!r}\n'

RUN_ONE = SIMD + f"""
import json, sys
import numpy as np
sys.path.insert(0, {TESTS_DIR!r})
import corvanthium.state.coe as coe
from test_coe_accuracy import inputs, outputs, errors
x, e, el = inputs()
print(json.dumps({{{{"simd": coe._simd, "worst": errors(x, e, el, outputs(x, e, el))}}}}))
"""

# Without vector instruction sets the array functions are the C entries and
# the header's kernels, to the bit.
SCALAR_LANES = SIMD.format(simd="scalar") + f"""
import ctypes, sys
import numpy as np
sys.path.insert(0, {TESTS_DIR!r})
import corvanthium.state.coe as coe
from support import c_entry
assert coe._simd == "scalar"
f = c_entry(coe, "c_eca_from_mea", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
rng = np.random.default_rng(3)
m, e = rng.uniform(-20, 20, 5000), rng.uniform(0, 0.99, 5000)
want = np.array([f(a, b) for a, b in zip(m.tolist(), e.tolist())])
assert coe.eca_from_mea(m, e).tobytes() == want.tobytes()
assert coe.mea_from_eca(m, e).tobytes() == (m - np.sin(m) * e).tobytes()
print("same")
"""

INSTRUCTION_SETS = ["scalar", "avx2", "avx512"]


@pytest.fixture(scope="module")
def children():
    """Every child of this file, forked from one parent interpreter."""
    codes = {simd: RUN_ONE.format(simd=simd) for simd in INSTRUCTION_SETS}
    codes["scalar lanes"] = SCALAR_LANES
    codes["unknown"] = SIMD.format(simd="sse9") + "import corvanthium.state.coe as coe; print(coe._simd)"
    return run_forked(codes, preload=NUMERIC)


def child_output(proc):
    assert proc.returncode == 0, f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.mark.xdist_group("coe_accuracy")
@pytest.mark.parametrize("simd", INSTRUCTION_SETS)
def test_worst_errors_of_each_instruction_set(simd, children):
    result = json.loads(child_output(children[simd]).strip().splitlines()[-1])
    if result["simd"] != simd:
        pytest.skip(f"this machine has no {simd}")
    over = {k: (v, BOUNDS[k]) for k, v in result["worst"].items() if not v <= BOUNDS[k]}
    assert not over, over


@pytest.mark.xdist_group("coe_accuracy")
def test_scalar_lanes_are_the_c_library_functions(children):
    assert child_output(children["scalar lanes"]).strip() == "same"


@pytest.mark.xdist_group("coe_accuracy")
def test_an_unknown_limit_leaves_the_choice_to_the_processor(children):
    assert child_output(children["unknown"]).strip() == coe._simd


# ---------------------------------------------------------------------------
# Consistency on this machine's own choice


@pytest.mark.parametrize("name", ANOMALY)
def test_a_value_depends_on_its_own_inputs_alone(name):
    f = getattr(coe, name)
    rng = np.random.default_rng(11)
    n = 203  # not a multiple of any vector width or block
    x = np.concatenate([rng.uniform(-30, 30, n - 6), [0.0, -0.0, np.pi, np.nan, np.inf, 1e-300]])
    e = np.concatenate([rng.uniform(0, 0.99, n - 6), [0.5, 0.3, 0.9, 0.5, 0.5, 0.999]])
    whole = f(x, e)
    bits = whole.view(np.int64)
    # alone, as Python floats
    alone = np.array([f(float(a), float(b)) for a, b in zip(x, e)])
    np.testing.assert_array_equal(alone.view(np.int64), bits)
    # at every offset and length, reversed and strided, beside other neighbours
    for start, stop in ((1, n), (5, 17), (n - 3, n), (0, 1), (100, 101)):
        np.testing.assert_array_equal(f(x[start:stop], e[start:stop]).view(np.int64), bits[start:stop])
    np.testing.assert_array_equal(f(x[::-1], e[::-1]).view(np.int64), bits[::-1])
    np.testing.assert_array_equal(f(x[::3], e[::3]).view(np.int64), bits[::3])
    shuffled = rng.permutation(n)
    np.testing.assert_array_equal(f(x[shuffled], e[shuffled]).view(np.int64), bits[shuffled])
    # a scalar partner gives what an array of it gives
    np.testing.assert_array_equal(f(x, 0.5).view(np.int64), f(x, np.full(n, 0.5)).view(np.int64))


def test_conversions_depend_on_each_state_alone():
    x, e, el = inputs(seed=12)
    el = el[:203]
    r, v = coe.sv_from_coe(el, GM)
    back = coe.coe_from_sv(r, v, GM)
    for start, stop in ((1, 203), (7, 20), (202, 203)):
        r2, v2 = coe.sv_from_coe(el[start:stop], GM)
        assert r2.tobytes() == r[start:stop].tobytes() and v2.tobytes() == v[start:stop].tobytes()
        assert coe.coe_from_sv(r[start:stop], v[start:stop], GM).tobytes() == back[start:stop].tobytes()
    for j in (0, 5, 202):
        assert coe.coe_from_sv(r[j], v[j], GM).tobytes() == back[j : j + 1].tobytes()
    order = np.random.default_rng(1).permutation(203)
    r3, _ = coe.sv_from_coe(el[order], GM)
    assert r3.tobytes() == r[order].tobytes()


def test_special_values_follow_the_c_library():
    # Signed zeros, infinities and NaN come out as the C library's functions give
    # them, through vector maths too: compared here with the C entries' formulas
    # evaluated by NumPy.
    z = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324])
    with np.errstate(invalid="ignore"):
        for e in (0.0, 0.5):
            got = coe.mea_from_eca(z, e)
            want = z - np.sin(z) * e
            assert got.tobytes() == want.tobytes() or np.array_equal(got, want, equal_nan=True)
            assert np.array_equal(np.signbit(got[:2]), np.signbit(want[:2]))
            y, x = np.sin(z) * np.sqrt(1 - e * e), np.cos(z) - e
            a = np.arctan2(y, x)
            np.testing.assert_array_equal(coe.tra_from_eca(z, e), np.where(0.0 > a, a + 2 * np.pi, a))
    # atan2 of signed zeros: the retrograde equatorial node
    (rec,) = coe.coe_from_sv(np.array([7e6, 0.0, 0.0]), np.array([0.0, -7.5e3, 0.0]))
    assert rec["inc"] == np.pi
    assert rec["raa"] in (0.0, np.pi)


if __name__ == "__main__":  # prints this machine's worst errors
    x, e, el = inputs()
    print(coe._simd, json.dumps(errors(x, e, el, outputs(x, e, el)), indent=1))
    sys.exit(0)
