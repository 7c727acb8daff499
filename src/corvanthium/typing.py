"""Annotation aliases used in the package's signatures."""

import datetime
from typing import Union

import numpy as np

DatetimeLike = Union[str, datetime.datetime, np.datetime64, np.ndarray]

__all__ = ["DatetimeLike"]
