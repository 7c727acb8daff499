"""Speed of corvanthium.propagators.analytical.keplerian.keplerian, measured in
the same run as its peers.

- Propagating one state over 1e6 epochs with Keplerian.propagate_state, against
  the two steps it cannot avoid over the same epochs: one Kepler solution per
  epoch (corvanthium.state.coe.tra_from_mea on the mean anomalies) and one
  element-to-state conversion per epoch (sv_from_coe on the element records).
  Goal: cost per epoch within 1.5x of the peer (ratio <= 1.5).
- Keplerian.jacobian over 1e6 states against the same system matrices written
  with NumPy (einsum for the outer products). Goal: at least 5x faster
  (ratio <= 0.2). The cost of a fresh N x 6 x 6 result alone (numpy.zeros and
  one write per matrix, which faults its pages in) is shown beside it.

Ratios are corvanthium time / peer time (below 1 is faster).
"""

import math
from functools import partial

import numpy as np

from corvanthium.constants import EARTH_GM
from corvanthium.datamodel import COE_dt
from corvanthium.propagators import Keplerian
from corvanthium.state.coe import sv_from_coe, tra_from_mea
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.state.state import COE
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

N = 1_000_000
REPEAT = 5
best = partial(timing.best, repeat=REPEAT)

T0 = Time("2024-03-01T12:00:00")
ECC, SMA, INC, RAA, ARP, TRA = 0.2, 1.2e7, 0.9, 0.3, 1.1, 0.4


def peer_propagation(dt, m0, mnm):
    """The Kepler solutions and the element-to-state conversion of the same epochs."""
    tra = tra_from_mea(mnm * dt + m0, ECC)
    records = np.zeros(dt.size, dtype=COE_dt)
    records["ecc"], records["sma"], records["inc"] = ECC, SMA, INC
    records["raa"], records["arp"], records["slr"] = RAA, ARP, SMA * (1 - ECC * ECC)
    records["tra"] = tra
    return sv_from_coe(records, EARTH_GM)


def numpy_jacobian(r, gm):
    rr = np.einsum("ij,ij->i", r, r)
    k = gm / (np.sqrt(rr) * rr * rr)
    g = k[:, None, None] * (3.0 * np.einsum("ni,nj->nij", r, r) - rr[:, None, None] * np.eye(3))
    a = np.zeros((r.shape[0], 6, 6))
    a[:, :3, 3:] = np.eye(3)
    a[:, 3:, :3] = g
    return a


def main():
    k = Keplerian()
    coe = COE(T0, ecc=ECC, sma=SMA, inc=INC, raa=RAA, arp=ARP, tra=TRA)
    period = 2 * math.pi * math.sqrt(SMA**3 / EARTH_GM)
    offsets = np.linspace(0.0, 50 * period, N)
    grid = T0 + offsets
    dt = np.asarray(grid - T0, dtype=np.float64)
    mnm = math.sqrt(EARTH_GM / SMA) / SMA
    e0 = 2 * math.atan2(math.sqrt(1 - ECC) * math.sin(TRA / 2), math.sqrt(1 + ECC) * math.cos(TRA / 2))
    m0 = e0 - ECC * math.sin(e0)

    eph = k.propagate_state(grid, coe)
    r_peer, _ = peer_propagation(dt, m0, mnm)
    assert np.abs(eph.r - r_peer).max() < 1e-3 * SMA  # the same trajectory

    ours = best(lambda: k.propagate_state(grid, coe))
    peer = best(lambda: peer_propagation(dt, m0, mnm))
    ratio = ours / peer
    print(f"propagate_state over {N} epochs")
    print(f"  Keplerian.propagate_state          {ours / N * 1e9:8.1f} ns per epoch")
    print(f"  Kepler solution + sv_from_coe      {peer / N * 1e9:8.1f} ns per epoch")
    print(f"  ratio {ratio:5.2f} (goal <= 1.5) {'ok' if ratio <= 1.5 else 'MISSED'}")

    r = eph.r
    states = StateVectorEphemeris(grid, r, eph.v)
    np.testing.assert_allclose(k.jacobian(states), numpy_jacobian(r, EARTH_GM), rtol=1e-12, atol=1e-18)
    ours = best(lambda: k.jacobian(states))
    peer = best(lambda: numpy_jacobian(r, EARTH_GM))
    floor = best(lambda: np.zeros((N, 6, 6))[:, 0, 0].fill(1.0))
    ratio = ours / peer
    print(f"jacobian over {N} states")
    print(f"  Keplerian.jacobian                 {ours / N * 1e9:8.1f} ns per state")
    print(f"    a fresh result alone             {floor / N * 1e9:8.1f} ns per state")
    print(f"  NumPy einsum formulation           {peer / N * 1e9:8.1f} ns per state")
    print(f"  ratio {ratio:5.2f} (goal <= 0.2) {'ok' if ratio <= 0.2 else 'MISSED'}")


if __name__ == "__main__":
    main()
