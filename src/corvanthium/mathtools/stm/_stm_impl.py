"""Behaviour of ``StateTransitionMatrix`` (installed on the compiled class at load).

The variational equation dPhi/dt = A(t) Phi, Phi(t0) = I, is integrated with the
classical fourth-order Runge-Kutta method. A(t) is the cubic spline (SciPy's
``CubicSpline``, not-a-knot ends) through the given system matrices at their
epochs; a single epoch means a constant A. For a linear equation one Runge-Kutta
step of size h is a matrix S = I + h/6 (K1 + 2 K2 + 2 K3 + K4), with K1 = A(t),
K2 = A(t + h/2) (I + h/2 K1), K3 = A(t + h/2) (I + h/2 K2), K4 = A(t + h) (I + h K3).

Phi is integrated once, at construction, over nodes spaced by ``step`` from the
first epoch to the last (the last step shortened). ``jac(time)`` starts from the
node at or before each requested instant and integrates the rest in one step
(a step no longer than ``step``). Instants before the first epoch are integrated
backward from it and instants after the last forward from it, over the spline's
extrapolation of A, in as many equal steps as keep each within ``step``.
"""

import math

import numpy as np
from scipy.interpolate import CubicSpline

from corvanthium._runtime import install_methods
from corvanthium.time.time import Time

_EYE = np.eye(6)


def _first(epoch):
    return epoch[0] if epoch.shape != () else epoch


def _constant(a):
    return lambda t: np.broadcast_to(a, np.shape(t) + (6, 6)).copy()


def _rk4_steps(spline, t, h):
    """Runge-Kutta step matrices from t by h (arrays of K instants and sizes): K x 6 x 6."""
    h = np.asarray(h, dtype=np.float64)[:, None, None]
    a1, a2, a3 = spline(t), spline(t + h[:, 0, 0] / 2), spline(t + h[:, 0, 0])
    k1 = a1
    k2 = a2 @ (_EYE + h / 2 * k1)
    k3 = a2 @ (_EYE + h / 2 * k2)
    k4 = a3 @ (_EYE + h * k3)
    return _EYE + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)


class STMMethods:
    def _setup(self, epoch, jac, step=60.0):
        epoch = epoch if isinstance(epoch, Time) else Time(epoch)
        n = epoch.size
        a = np.array(jac, dtype=np.float64)
        if a.shape == (6, 6) and n == 1:
            a = a.reshape(1, 6, 6)
        if a.shape != (n, 6, 6):
            raise ValueError(f"jac must be {n} x 6 x 6 for {n} epochs, got shape {a.shape}")
        step = float(step)
        if not (step > 0.0 and math.isfinite(step)):
            raise ValueError(f"step must be a positive number of seconds, got {step}")
        t = np.atleast_1d(np.asarray(epoch - _first(epoch), dtype=np.float64))
        if n > 1 and not np.all(np.diff(t) > 0.0):
            raise ValueError("the epochs must be strictly increasing")
        spline = _constant(a[0]) if n == 1 else CubicSpline(t, a, axis=0)
        span = t[-1]
        m = max(1, math.ceil(span / step)) if span > 0.0 else 0
        nodes = np.minimum(np.arange(m + 1) * step, span)
        phi = np.empty((m + 1, 6, 6))
        phi[0] = _EYE
        if m:
            steps = _rk4_steps(spline, nodes[:-1], np.diff(nodes))
            for k in range(m):
                phi[k + 1] = steps[k] @ phi[k]
        self._epoch, self._jac, self._step = epoch, a, step
        self._spline, self._nodes, self._phi = spline, nodes, phi

    @property
    def epoch(self):
        """StateTransitionMatrix.epoch: Time

        The epochs of the system matrices; Phi is the identity at the first.
        """
        return self._epoch

    @property
    def step(self):
        """StateTransitionMatrix.step: float

        The integration step [s].
        """
        return self._step

    def jac(self, time):
        """StateTransitionMatrix.jac(self, time: Time | None) -> numpy.ndarray

        Phi(time, t0), the state transition matrix from the first epoch t0 to
        ``time``: 6 x 6 for a scalar Time, K x 6 x 6 for K epochs, and N x 6 x 6 at
        the matrix's own N epochs for None.

        Instants outside the epochs are integrated from the nearest end at the
        fixed ``step`` over the extrapolated system matrices: the cost grows in
        proportion to the distance (about 0.3 s per day at a 30 s step), and the
        accuracy falls with the extrapolation.
        """
        if time is None:
            time = self._epoch
        elif not isinstance(time, Time):
            time = Time(time)
        tau = np.asarray(time - _first(self._epoch), dtype=np.float64)
        out = self._at(tau.reshape(-1))
        return out.reshape(tau.shape + (6, 6))

    def _at(self, tau):
        nodes, step = self._nodes, self._step
        k = np.clip(np.searchsorted(nodes, tau, side="right") - 1, 0, len(nodes) - 1)
        phi = self._phi[k]
        dt = tau - nodes[k]
        if not dt.size or not np.any(dt):
            return phi.copy()
        n_sub = max(1, math.ceil(np.max(np.abs(dt)) / step * (1 - 1e-12)))
        h = dt / n_sub
        t = nodes[k]
        for _ in range(n_sub):
            phi = _rk4_steps(self._spline, t, h) @ phi
            t = t + h
        return phi

    def __repr__(self):
        return f"StateTransitionMatrix({self._epoch.size} epochs, step={self._step})"


_DOC = """StateTransitionMatrix(epoch: Time, jac: ndarray[double], step: float = 60.0)

The state transition matrix Phi(t, t0) of the variational equation
dPhi/dt = A(t) Phi, Phi(t0) = I, with t0 the first of the N epochs and A(t) the
cubic spline through the N x 6 x 6 system matrices ``jac`` given at them,
integrated by fourth-order Runge-Kutta with the fixed step ``step`` [s].
``jac(time)`` gives Phi(time, t0).
"""


def install(module):
    cls = module.StateTransitionMatrix
    install_methods(cls, STMMethods, ("_setup", "epoch", "step", "jac", "_at", "__repr__"))
    cls.__doc__ = _DOC
