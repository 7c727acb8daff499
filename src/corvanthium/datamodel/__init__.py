"""Structured NumPy types of the package's records.

- ``COE_dt``: classical orbital elements, seven float64 fields ``ecc``, ``sma`` [m],
  ``inc``, ``raa``, ``arp``, ``tra`` [rad], ``slr`` [m], packed (56 bytes).
- ``GeoState_dt``: geodetic states ``lon``, ``lat`` [rad], ``alt`` [m] and their rates.
- ``DTF_dtype``: packed 14-byte calendar fields ``year`` (uint16), ``month``, ``day``,
  ``hour``, ``minute`` (uint8) and ``second`` (float64).

The C++ layouts of ``COE_t`` and ``DTF`` are in ``structured.hpp`` beside this file.
Only the record layouts live here: no units are attached and no values are checked.
"""

import numpy as np

COE_dt = np.dtype([(name, np.float64) for name in ("ecc", "sma", "inc", "raa", "arp", "tra", "slr")])

GeoState_dt = np.dtype([(name, np.float64) for name in ("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot")])

DTF_dtype = np.dtype(
    [
        ("year", np.uint16),
        ("month", np.uint8),
        ("day", np.uint8),
        ("hour", np.uint8),
        ("minute", np.uint8),
        ("second", np.float64),
    ],
    align=False,
)

__all__ = ["COE_dt", "GeoState_dt", "DTF_dtype"]
