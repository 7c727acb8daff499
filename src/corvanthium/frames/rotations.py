"""Rotation matrices between the frames of ``corvanthium.frames.frames``.

Same model as the frames (IAU 2006/2000A CIO based through pyerfa, UT1 = UTC, no
polar motion): ``r_GCRF = M @ r_ITRF``. Rotation rates are left out.
"""

import numpy as np

from corvanthium.frames._frames_impl import _utc_jd12, itrf_matrices


def rot_GCRF_from_ITRF(time):
    """rot_GCRF_from_ITRF(time: Time) -> ndarray[double]

    The ITRF -> GCRF rotation at each epoch: 3 x 3 for a scalar ``Time``, N x 3 x 3
    for an array ``Time``.
    """
    from corvanthium.time.time import Time

    t = time if isinstance(time, Time) else Time(time)
    q, r, w = itrf_matrices(*_utc_jd12(t))
    m = np.einsum("nji,nkj,nlk->nil", q, r, w)
    return m[0] if t.shape == () else m
