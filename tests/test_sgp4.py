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


def test_every_verification_set_reads_alike_in_both_parsers():
    # The element check must let every well-formed line through: each set of the
    # verification file that TLE accepts propagates (or fails with SGP4's own
    # error code), never refused for reading otherwise.
    checked = 0
    for line1, line2, _ in DATA.values():
        try:
            tle = TLE(line1, line2)
        except ValueError:
            continue  # eccentricities of 1 or more: refused at construction
        try:
            SGP4().propagate(tle.epoch, tle)
        except ValueError as e:
            assert "reads other elements" not in str(e), (line1, line2)
        checked += 1
    assert checked > 20


ISS_LINES = ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
             "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")


REFUSAL = "SGP4 reads other elements from the lines than the TLE holds: "


@pytest.mark.parametrize(
    "column, field, names",
    [
        (27, "    1e5", ["ecc"]),  # 0 here, 1 for the sgp4 package
        # A blank inside a field shifts every later field for the sgp4 package.
        (27, "    nan", ["arp", "mea", "mnm"]),
        (27, "-000001", ["arp", "mea", "mnm"]),
        (9, " 51.6 16", ["raa", "ecc", "arp", "mea", "mnm"]),  # the inclination reads alike
        (18, "      -1", ["raa", "ecc"]),
        # 15.7212545 rev/day for the sgp4 package, 15.721254 here.
        (53, "  15.721254", ["mnm"]),
    ],
)
def test_lines_that_sgp4_reads_otherwise_are_refused(column, field, names):
    line2 = ISS_LINES[1][:column - 1] + field + ISS_LINES[1][column - 1 + len(field):]
    tle = TLE(ISS_LINES[0], line2)
    time = tle.epoch + np.arange(0.0, 600.0, 60.0)
    with pytest.raises(ValueError) as info:
        SGP4().propagate(time, tle)
    text = str(info.value)
    assert text.startswith(REFUSAL)
    # Every element read otherwise, in the order of the line's fields, each with both values.
    parts = text[len(REFUSAL):].split("; ")
    assert [part.split(" is ")[0] for part in parts] == names
    assert all(part.endswith(" as the sgp4 package reads it") and " in the TLE, " in part for part in parts)


@pytest.mark.parametrize(
    "part, column, value",
    [("r", 1, np.nan), ("v", 0, np.nan), ("v", 2, np.inf), ("r", 2, -np.inf)],
)
def test_non_finite_states_without_error_code_are_refused(monkeypatch, part, column, value):
    import sgp4.api

    tle = TLE(*ISS_LINES)
    real = sgp4.api.Satrec

    class NonFiniteAtThird:
        """The real satellite record, whose third position or velocity comes back
        non-finite with code 0 (the other vector of that state finite)."""

        @staticmethod
        def twoline2rv(line1, line2, gravity):
            sat = real.twoline2rv(line1, line2, gravity)
            return NonFiniteAtThird.Wrapped(sat)

        class Wrapped:
            def __init__(self, sat):
                self._sat = sat

            def __getattr__(self, name):
                return getattr(self._sat, name)

            def sgp4_array(self, jd, fr):
                err, r, v = self._sat.sgp4_array(jd, fr)
                (r if part == "r" else v)[2, column] = value
                assert np.isfinite(v if part == "r" else r).all()
                return err, r, v

    monkeypatch.setattr(sgp4.api, "Satrec", NonFiniteAtThird)
    time = tle.epoch + np.arange(0.0, 300.0, 60.0)
    with pytest.raises(ValueError, match=r"SGP4 failed at epoch 2 \(.*\): a non-finite state without an error code"):
        SGP4().propagate(time, tle)
