"""SGP4 propagation of two-line element sets against the verification vectors
shipped inside the sgp4 package (SGP4-VER.TLE, tcppver.out)."""

import importlib.resources

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

from corvanthium.frames.frames import TEME
from corvanthium.propagators import SGP4, Propagator
from corvanthium.propagators._propagators_impl import j2_system_matrices
from corvanthium.propagators.analytical.sgp4.tle import TLE
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.time.time import Time


def verification_data():
    """{satellite number: (line1, line2, [(minutes, r km, v km/s)])}"""
    files = importlib.resources.files("sgp4")
    lines = files.joinpath("SGP4-VER.TLE").read_text().splitlines()
    tles = {}
    for a, b in zip(lines, lines[1:]):
        if a.startswith("1 ") and b.startswith("2 "):
            tles[int(b[2:7])] = (a[:69], b[:69], [])
    current = None
    for line in files.joinpath("tcppver.out").read_text().splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[1] == "xx":
            current = tles[int(parts[0])][2]
        elif len(parts) >= 7 and current is not None:
            current.append((float(parts[0]), [float(x) for x in parts[1:4]], [float(x) for x in parts[4:7]]))
    return tles


DATA = verification_data()


def epochs_after(line1, line2, minutes):
    """The instants `minutes` after the element set's epoch as its text gives it, to the nanosecond
    (the epoch of the text itself, independent of how a TLE object rounds it)."""
    sat = Satrec.twoline2rv(line1, line2, WGS72)
    day_ns = 86_400_000_000_000
    epoch_ns = round(sat.jdsatepoch - 2440587.5) * day_ns + round(sat.jdsatepochF * day_ns)
    return Time(np.array([epoch_ns + round(m * 60e9) for m in minutes], dtype=np.int64))


@pytest.mark.parametrize("satno", [5, 4632, 6251, 8195, 9880, 14128, 16925, 22312, 28057])
def test_verification_vectors(satno):
    line1, line2, rows = DATA[satno]
    tle = TLE(line1, line2)
    time = epochs_after(line1, line2, [m for m, _, _ in rows])
    eph = SGP4().propagate(time, tle)
    assert isinstance(eph, StateVectorEphemeris) and eph.frame is TEME and eph.size == len(rows)
    np.testing.assert_allclose(eph.r, np.array([r for _, r, _ in rows]) * 1e3, rtol=0, atol=1e-3)
    np.testing.assert_allclose(eph.v, np.array([v for _, _, v in rows]) * 1e3, rtol=0, atol=1e-6)


def test_epochs_from_the_element_set():
    line1, line2, rows = DATA[5]
    tle = TLE(line1, line2)
    eph = SGP4().propagate(tle.epoch, tle)  # a scalar epoch: one row
    assert eph.size == 1
    # the element set's own epoch object is as good as its text to well under a metre
    np.testing.assert_allclose(eph.r[0], np.array(rows[0][1]) * 1e3, rtol=0, atol=1.0)


def test_failures():
    line1, line2, _ = DATA[5]
    tle = TLE(line1, line2)
    with pytest.raises(TypeError, match="TLE"):
        SGP4().propagate(tle.epoch, "not an element set")
    decays = DATA[28872]  # decays within the verification span
    with pytest.raises(ValueError, match="SGP4 failed at epoch"):
        SGP4().propagate(TLE(decays[0], decays[1]).epoch + np.arange(0.0, 3e5, 6e4), TLE(decays[0], decays[1]))


def test_jacobian_along_the_propagation():
    line1, line2, _ = DATA[5]
    tle = TLE(line1, line2)
    eph = SGP4().propagate(tle.epoch + np.arange(0.0, 3600.0, 60.0), tle)
    jac = SGP4().jacobian(eph)
    assert jac.shape == (60, 6, 6)
    np.testing.assert_array_equal(jac, j2_system_matrices(eph.r))
    assert isinstance(SGP4(), Propagator)
