"""Physical constants in SI units: the Earth's gravitational parameter and
equatorial radius. Other bodies, higher zonal harmonics and the constants' own
uncertainties are not provided."""

EARTH_GM = 3.986004418e14  # m^3/s^2 (WGS 84 / IERS)
EARTH_Re = 6378137.0  # m, equatorial radius (WGS 84)
