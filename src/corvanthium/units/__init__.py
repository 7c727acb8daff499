"""Unit factors (each the size of its unit in SI units)."""

from corvanthium.units.units import day, deg, hour, kg, km, m, minute, rad, rev, s, sday, sec, second

__all__ = ["day", "deg", "hour", "kg", "km", "m", "minute", "rad", "rev", "s", "sday", "sec", "second"]
