"""A short tour of corvanthium.

Run with `./dev example`.
"""

import ctypes
import sys
from pathlib import Path

import numpy as np

from corvanthium.mathtools import find_minima
from corvanthium.mathtools.matrix.matrix import exp
from corvanthium.mathtools.numaux import numaux
from corvanthium.state.coe import coe_from_sv, eca_from_mea, orp_from_sma, sv_from_coe, tra_from_mea
from corvanthium.time import Time
from corvanthium.time.format import dtf_from_datetime64, jd12_from_dtf, jd_from_jd12
from corvanthium.utils.representable import Representable

# C entries are reached through their published capsules with the helpers the
# tests use.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import c_entry  # noqa: E402


class OrbitReport(Representable):
    """Classical elements of one state, printed as a framed form."""

    def __init__(self, elements):
        self.elements = elements

    def _get_header(self):
        return "Orbit of Vallado's Example 2-5"

    def _get_body(self):
        e = self.elements
        deg = 180.0 / np.pi
        return self._create_formatted_form(
            {
                "sma [km]": f"{e['sma'] / 1e3:.4f}",
                "ecc": f"{e['ecc']:.7f}",
                "inc [deg]": f"{e['inc'] * deg:.4f}",
                "raa [deg]": f"{e['raa'] * deg:.4f}",
                "arp [deg]": f"{e['arp'] * deg:.4f}",
                "tra [deg]": f"{e['tra'] * deg:.4f}",
                "period [h]": f"{orp_from_sma(float(e['sma'])) / 3600:.4f}",
            }
        )


def main():
    # State vector -> classical elements -> state vector (Vallado, Example 2-5).
    r = np.array([[6524.834e3, 6862.875e3, 6448.296e3]])
    v = np.array([[4.901327e3, 5.533756e3, -1.976341e3]])
    elements = coe_from_sv(r, v)
    print(OrbitReport(elements[0]))
    r2, v2 = sv_from_coe(elements)
    print(f"round trip: |dr| = {np.linalg.norm(r2 - r):.3e} m, |dv| = {np.linalg.norm(v2 - v):.3e} m/s")

    # Kepler's equation (Vallado, Example 2-1: M = 235.4 deg, e = 0.4).
    mea = np.radians(235.4)
    print(f"\nKepler: E = {eca_from_mea(mea, 0.4)!r} rad, true anomaly = {tra_from_mea(mea, 0.4)!r} rad")

    # Calendar fields and two-part Julian dates in UTC, through a leap second.
    stamps = np.array(["2016-12-31T23:59:59.5", "2017-01-01T00:00:00"], dtype="datetime64[ns]")
    jd12 = jd12_from_dtf(dtf_from_datetime64(stamps), "UTC")
    print("\nJulian dates (UTC):", jd_from_jd12(jd12))

    atan2_asymmetric = c_entry(numaux, "atan2_asymmetric", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
    print("\nAngles folded onto [0, 2*pi] by the published C entry:")
    for y, x in [(1.0, 0.0), (-1.0, 0.0), (-0.0, -1.0)]:
        print(f"  atan2_asymmetric({y:5}, {x:5}) = {atan2_asymmetric(y, x)!r}")

    print("\nexp of the rotation generator [[0, 1], [-1, 0]] (cos 1, sin 1):")
    print(exp(np.array([[0.0, 1.0], [-1.0, 0.0]])))

    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=1000)
    signal = np.cos(np.linspace(0.0, 10.0 * np.pi, t.size))
    t_min, s_min = find_minima(t, signal, distance=10)
    print(f"\nMinima of five periods of a cosine over one day ({t_min.size} found):")
    for i in range(t_min.size):
        print(f"  {t_min[i]!r}  value {s_min[i]:.12f}")


if __name__ == "__main__":
    main()
