"""Annotation aliases used in the package's signatures.

Aliases only: nothing here checks or converts values (``Time`` decides what it
accepts at run time).
"""

import datetime
from typing import Union

import numpy as np

DatetimeLike = Union[str, datetime.datetime, np.datetime64, np.ndarray]

__all__ = ["DatetimeLike"]
