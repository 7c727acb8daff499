"""Time: UTC epochs and conversions between time representations."""

from corvanthium.time.time import Time

__all__ = ["Time"]
