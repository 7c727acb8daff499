"""Inputs the coverage-guided fuzz runs (`./dev fuzz --coverage`) found. Each
case is the smallest call that showed the fault; the sanitized suite
(`./dev sanitize`) halts on the undefined behaviour they once had. What the
mid-call harness (fuzz/fuzz_midcall.py) finds is kept as a named shape in
fuzz/_midcall.py's KNOWN, which test_midcall_harness.py checks."""

from fractions import Fraction

import numpy as np
import pytest

from corvanthium.time.time import Time

NS_PER_DAY = 86400 * 10**9
UNIX_EPOCH_JD = Fraction(4881175, 2)  # 2440587.5


@pytest.mark.parametrize(
    "ns",
    [
        -(2**63) + 1,  # the first day of the range: days * ns-per-day lay below int64's least value
        -(2**63) + NS_PER_DAY // 2,
        -9223372000000000000,
        2**63 - 1,
        -1,
        0,
    ],
)
@pytest.mark.parametrize("form", ["scalar", "array"])
def test_julian_dates_at_the_ends_of_the_range(ns, form):
    t = Time(np.int64(ns) if form == "scalar" else np.array([ns, 0], np.int64))
    jd = Fraction(ns, NS_PER_DAY) + UNIX_EPOCH_JD
    got_jd, got_mjd = np.ravel(t.jd)[0], np.ravel(t.mjd)[0]
    # Whole days plus the day's fraction, each rounded once.
    assert abs(Fraction(float(got_jd)) - jd) <= Fraction(2**-30)
    assert abs(Fraction(float(got_mjd)) - (jd - Fraction(4800001, 2))) <= Fraction(2**-35)
