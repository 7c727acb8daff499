"""Reference frames: GCRF, ITRF, TEME and local East-North-Up frames."""

from corvanthium.frames.frames import ENU, GCRF, ITRF, TEME, Frame, UnknownFrameError

__all__ = ["Frame", "ENU", "GCRF", "ITRF", "TEME", "UnknownFrameError"]
