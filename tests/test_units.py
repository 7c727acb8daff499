"""Unit factors: the C variables importers bind and their values in SI units."""

import ctypes
import math

import pytest

from corvanthium.units import units

from test_frames import _name, _ptr

EXPECTED = {
    "day": 86400.0,
    "deg": math.pi / 180.0,
    "hour": 3600.0,
    "kg": 1.0,
    "km": 1000.0,
    "m": 1.0,
    "minute": 60.0,
    "rad": 1.0,
    "rev": 2.0 * math.pi,
    "s": 1.0,
    # The mean sidereal day: one turn at the Earth's rotation rate relative to
    # the precessing equinox (IERS value of the rate, 7.2921158553e-5 rad/s).
    "sday": 2.0 * math.pi / 7.2921158553e-5,
    "sec": 1.0,
    "second": 1.0,
}


def test_thirteen_capsules_named_double():
    assert sorted(units.__pyx_capi__) == sorted(EXPECTED)
    assert all(_name(c) == b"double" for c in units.__pyx_capi__.values())


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_values(name):
    cap = units.__pyx_capi__[name]
    value = ctypes.c_double.from_address(_ptr(cap, b"double")).value
    assert value == pytest.approx(EXPECTED[name], rel=1e-10)
    assert getattr(units, name) == value
