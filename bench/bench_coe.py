"""Speed of corvanthium.state.coe on 1e6 elements, side by side with its peers in
the same run, for each instruction set the machine has (the module's choice is
capped through CORVANTHIUM_SIMD, one fresh interpreter each):

- eca_from_mea against a NumPy-vectorised Newton iteration with the same start
  and stopping test, and against the scalar C entry in a bare C++ loop;
- coe_from_sv and sv_from_coe against the NumPy-vectorised textbook formulas;
- each against the floor: NumPy moving the same bytes (reading the inputs,
  writing a new result of the same size) with no arithmetic to speak of.

Targets (AVX2 and wider): at least 8x NumPy for each; within 3x of the floor.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from functools import partial

import numpy as np

import corvanthium.state.coe as coe

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import capsule_address  # noqa: E402  (the shared capsule helpers)
from corvanthium.constants import EARTH_GM
from corvanthium.datamodel import COE_dt

import timing  # the shared timing helpers, bench/timing.py

N = 1_000_000
REPEAT = 5
best = partial(timing.best, repeat=REPEAT)

LOOP = r"""
extern "C" void loop(double (*solve)(double, double), const double* m, const double* e, double* out, long n) {
    for (long i = 0; i < n; ++i) out[i] = solve(m[i], e[i]);
}
"""


def bare_loop():
    """The C entry c_eca_from_mea called from a plain C++ loop, or None without a compiler."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        return None
    d = Path(tempfile.mkdtemp())
    (d / "loop.cpp").write_text(LOOP)
    lib = d / "loop.so"
    subprocess.run([cxx, "-O2", "-shared", "-fPIC", str(d / "loop.cpp"), "-o", str(lib)], check=True)
    dll = ctypes.CDLL(str(lib))
    solver = capsule_address(coe, "c_eca_from_mea")
    dll.loop.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
    dll.loop.restype = None

    def run(m, e):
        out = np.empty_like(m)
        dll.loop(solver, m.ctypes.data, e.ctypes.data, out.ctypes.data, m.size)
        return out

    return run


def numpy_kepler(m, e):
    """Newton's iteration, vectorised, with the same start and stopping test."""
    E = np.where(m < np.pi, m + e, m - e)
    active = np.ones(m.shape, bool)
    with np.errstate(divide="ignore", invalid="ignore"):
        while active.any():
            Ea, ea = E[active], e[active]
            d = (np.sin(Ea) * ea + (m[active] - Ea)) / (1.0 - np.cos(Ea) * ea)
            q = d / Ea
            E[active] = Ea + d
            idx = np.flatnonzero(active)
            active[idx[~(np.abs(q) > 1e-7)]] = False
    return E


def numpy_coe_from_sv(r, v, gm):
    h = np.cross(r, v)
    hn = np.linalg.norm(h, axis=1)
    inc = np.arccos(h[:, 2] / hn)
    rn = np.linalg.norm(r, axis=1)
    evec = np.cross(v, h) / gm - r / rn[:, None]
    ecc = np.linalg.norm(evec, axis=1)
    slr = hn**2 / gm
    sma = slr / (1 - ecc**2)
    raa = np.arctan2(h[:, 0], -h[:, 1]) % (2 * np.pi)
    n = np.stack([np.cos(raa), np.sin(raa), np.zeros_like(raa)], axis=1)
    q = np.cross(h, n) / hn[:, None]
    arp = np.arctan2(np.einsum("ij,ij->i", q, evec), np.einsum("ij,ij->i", n, evec)) % (2 * np.pi)
    p = evec / ecc[:, None]
    w = np.cross(h, p) / hn[:, None]
    tra = np.arctan2(np.einsum("ij,ij->i", w, r), np.einsum("ij,ij->i", p, r)) % (2 * np.pi)
    out = np.empty(len(r), COE_dt)
    out["ecc"], out["sma"], out["inc"], out["raa"], out["arp"], out["tra"], out["slr"] = ecc, sma, inc, raa, arp, tra, slr
    return out


def numpy_sv_from_coe(el, gm):
    ci, si = np.cos(el["inc"]), np.sin(el["inc"])
    cO, sO = np.cos(el["raa"]), np.sin(el["raa"])
    cw, sw = np.cos(el["arp"]), np.sin(el["arp"])
    cv, sv = np.cos(el["tra"]), np.sin(el["tra"])
    p = el["slr"] / (1 + el["ecc"] * cv)
    s = np.sqrt(gm / el["slr"])
    P = np.stack([cO * cw - sO * sw * ci, sO * cw + cO * sw * ci, sw * si], axis=1)
    Q = np.stack([-cO * sw - sO * cw * ci, -sO * sw + cO * cw * ci, cw * si], axis=1)
    r = (p * cv)[:, None] * P + (p * sv)[:, None] * Q
    v = (-s * sv)[:, None] * P + (s * (el["ecc"] + cv))[:, None] * Q
    return r, v


def report(label, value, target=None, ok=True):
    goal = f"   (target {target}) {'met' if ok else 'MISSED'}" if target else ""
    print(f"  {label:<52} {value:>9.2f}{goal}")


def floor_anomaly(m, e):
    return np.add(m, e)


def floor_coe_from_sv(r, v):
    return np.concatenate((r.ravel(), v.ravel(), r[:, 0]))  # 56 bytes in and out per state


def floor_sv_from_coe(el):
    rec = el.view(np.float64)
    n = len(el)
    return rec[: 3 * n].copy(), rec[3 * n : 6 * n].copy()  # 48 bytes in and out per record


def compare(label, ours, numpy_time, floor_time, vector):
    report(f"{label}: ns per element", ours / N * 1e9)
    report(f"{label}: NumPy / ours (speed-up)", numpy_time / ours, ">= 8" if vector else None, numpy_time / ours >= 8)
    report(f"{label}: ours / memory floor", ours / floor_time, "<= 3" if vector else None, ours / floor_time <= 3)


def one():
    rng = np.random.default_rng(0)
    m = rng.uniform(0, 2 * np.pi, N)
    e = rng.uniform(0, 0.9, N)
    vector = coe._simd != "scalar"
    print(f"[{coe._simd}] {N} elements, best of {REPEAT} ({sys.version.split()[0]}, numpy {np.__version__})")

    ours = best(coe.eca_from_mea, m, e)
    compare("eca_from_mea", ours, best(numpy_kepler, m, e), best(floor_anomaly, m, e), vector)
    run = bare_loop()
    if run is not None:
        report("eca_from_mea: ours / scalar C entry in a C++ loop", ours / best(run, m, e))
    # strided inputs: no slower than contiguous ones
    ms, es = np.repeat(m, 2)[::2], np.repeat(e, 2)[::2]
    assert np.array_equal(coe.eca_from_mea(ms, es), coe.eca_from_mea(m, e))
    strided = best(coe.eca_from_mea, ms, es)
    report("eca_from_mea: time strided / contiguous", strided / ours, "<= 1.3", strided / ours <= 1.3)
    for name in ("tra_from_mea", "eca_from_tra", "mea_from_eca"):
        report(f"{name}: ns per element", best(getattr(coe, name), m, e) / N * 1e9)

    el = np.zeros(N, COE_dt)
    el["ecc"] = rng.uniform(0, 0.9, N)
    el["slr"] = rng.uniform(6.6e6, 4.2e7, N)
    el["inc"] = rng.uniform(0, np.pi, N)
    el["raa"], el["arp"], el["tra"] = rng.uniform(0, 2 * np.pi, (3, N))
    r, v = coe.sv_from_coe(el)

    ours = best(coe.coe_from_sv, r, v)
    compare("coe_from_sv", ours, best(numpy_coe_from_sv, r, v, EARTH_GM), best(floor_coe_from_sv, r, v), vector)
    ours = best(coe.sv_from_coe, el)
    compare("sv_from_coe", ours, best(numpy_sv_from_coe, el, EARTH_GM), best(floor_sv_from_coe, el), vector)


def main():
    if os.environ.get("CORVANTHIUM_SIMD"):
        one()
        return
    print("corvanthium.state.coe")
    for simd in ("avx512", "avx2", "scalar"):
        env = dict(os.environ, CORVANTHIUM_SIMD=simd)
        chosen = subprocess.run([sys.executable, "-c", "import corvanthium.state.coe as c; print(c._simd)"],
                                env=env, capture_output=True, text=True, check=True).stdout.strip()
        if chosen != simd:
            print(f"[{simd}] not on this machine")
            continue
        subprocess.run([sys.executable, __file__], env=env, check=True)


if __name__ == "__main__":
    main()
