"""Utilities: the framed text rendering that the package's classes inherit."""

from corvanthium.utils.representable import Representable

__all__ = ["Representable"]
