"""Unit factors (the C variables importers bind and their values in SI units),
constants and the record types of the data model."""

import ctypes
import math

import pytest

from corvanthium.units import units

from support import capsule_get_name as _name
from support import capsule_get_pointer as _ptr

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


def test_constants():
    from corvanthium import constants

    assert constants.EARTH_GM == 3.986004418e14 and type(constants.EARTH_GM) is float
    assert constants.EARTH_Re == 6378137.0 and type(constants.EARTH_Re) is float


@pytest.mark.parametrize(
    "name, fields, itemsize",
    [
        # Compiled-in records read these arrays field by field at these offsets.
        ("COE_dt", [(n, "<f8", 8 * i) for i, n in enumerate(("ecc", "sma", "inc", "raa", "arp", "tra", "slr"))], 56),
        (
            "GeoState_dt",
            [(n, "<f8", 8 * i) for i, n in enumerate(("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot"))],
            48,
        ),
        (
            "DTF_dtype",
            [("year", "<u2", 0), ("month", "|u1", 2), ("day", "|u1", 3), ("hour", "|u1", 4), ("minute", "|u1", 5),
             ("second", "<f8", 6)],
            14,
        ),
    ],
)
def test_record_types(name, fields, itemsize):
    import corvanthium.datamodel as dm

    dt = getattr(dm, name)
    assert dt.itemsize == itemsize and not dt.isalignedstruct
    assert [(n, dt.fields[n][0].str, dt.fields[n][1]) for n in dt.names] == fields


def test_typing_alias_names_date_like_values():
    import datetime
    import typing

    import numpy as np

    from corvanthium.typing import DatetimeLike

    assert set(typing.get_args(DatetimeLike)) >= {str, datetime.datetime, np.datetime64}
