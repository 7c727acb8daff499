"""State transition matrix: Runge-Kutta integration of dPhi/dt = A(t) Phi."""

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm

from corvanthium.mathtools.stm.stm import StateTransitionMatrix
from corvanthium.time.time import Time

T0 = Time("2024-05-01T00:00:00")


def assert_close(got, want, rel):
    """Agreement relative to the largest entry (Runge-Kutta errors scale with the matrix, not per entry)."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    assert np.abs(got - want).max() <= rel * np.abs(want).max()
EPOCHS = Time.range(start=T0, end=T0 + 3600.0, n_points=13)


def two_body_like():
    a = np.zeros((6, 6))
    a[:3, 3:] = np.eye(3)
    a[3:, :3] = 1.16e-6 * np.diag([2.0, -1.0, -1.0])  # gravity gradient at 7000 km
    a[3:, 3:] = [[0.0, 2e-4, 0.0], [-2e-4, 0.0, 0.0], [0.0, 0.0, -1e-5]]
    return a


def test_constant_system_matrix_against_expm():
    a = two_body_like()
    stm = StateTransitionMatrix(EPOCHS, np.broadcast_to(a, (13, 6, 6)), step=60.0)
    offsets = np.array([0.0, 30.0, 1000.0, 2345.6, 3600.0])
    got = stm.jac(T0 + offsets)
    assert got.shape == (5, 6, 6)
    for phi, dt in zip(got, offsets):
        assert_close(phi, expm(a * dt), 1e-5)
    np.testing.assert_array_equal(stm.jac(T0), np.eye(6))
    assert stm.jac(T0 + 100.0).shape == (6, 6)
    own = stm.jac(None)
    assert own.shape == (13, 6, 6)
    assert_close(own[-1], expm(a * 3600.0), 1e-5)


def test_outside_the_epochs_integrates_on_from_the_ends():
    a = two_body_like()
    stm = StateTransitionMatrix(EPOCHS, np.broadcast_to(a, (13, 6, 6)), step=60.0)
    for dt in (-500.0, 5000.0):
        assert_close(stm.jac(T0 + dt), expm(a * dt), 1e-5)


def test_time_varying_system_matrix_against_an_ode_solver():
    base = two_body_like()
    t = np.asarray(EPOCHS - T0)
    w = 2 * np.pi / 5400.0

    def a_of(s):
        a = base.copy()
        a[3:, :3] = 1.16e-6 * np.array([[1 + 3 * np.cos(w * s) ** 2, 1.5 * np.sin(2 * w * s), 0.0],
                                        [1.5 * np.sin(2 * w * s), 1 + 3 * np.sin(w * s) ** 2 - 2, 0.0],
                                        [0.0, 0.0, -1.0]])
        return a

    dense = Time.range(start=T0, end=T0 + 3600.0, n_points=121)
    stm = StateTransitionMatrix(dense, np.array([a_of(s) for s in np.asarray(dense - T0)]), step=10.0)
    ref = solve_ivp(lambda s, y: (a_of(s) @ y.reshape(6, 6)).ravel(), (0.0, 3600.0), np.eye(6).ravel(),
                    t_eval=t, rtol=1e-12, atol=1e-14).y.T.reshape(-1, 6, 6)
    # the spline through 30 s samples stands for A(t): agreement to its interpolation error
    assert_close(stm.jac(EPOCHS), ref, 1e-6)


def test_single_epoch_and_step_invariance():
    a = two_body_like()
    one = StateTransitionMatrix(T0, a, step=30.0)
    assert_close(one.jac(T0 + 120.0), expm(a * 120.0), 1e-7)
    fine = StateTransitionMatrix(EPOCHS, np.broadcast_to(a, (13, 6, 6)), step=20.0)
    want = expm(a * 3600.0)
    errors = [np.abs(StateTransitionMatrix(EPOCHS, np.broadcast_to(a, (13, 6, 6)), step=h).jac(None)[-1]
                     - want).max() for h in (120.0, 60.0, 30.0)]
    # fourth order: halving the step divides the error by about 16
    assert 12 < errors[0] / errors[1] < 20 and 12 < errors[1] / errors[2] < 20
    assert fine.step == 20.0 and fine.epoch is EPOCHS


@pytest.mark.parametrize(
    "epoch, jac, step, text",
    [
        (EPOCHS, np.zeros((12, 6, 6)), 60.0, "13 x 6 x 6"),
        (EPOCHS, np.zeros((13, 6, 5)), 60.0, "13 x 6 x 6"),
        (EPOCHS, np.zeros((13, 6, 6)), 0.0, "positive"),
        (EPOCHS, np.zeros((13, 6, 6)), float("nan"), "positive"),
        (Time([T0, T0]), np.zeros((2, 6, 6)), 60.0, "strictly increasing"),
    ],
)
def test_refused_inputs(epoch, jac, step, text):
    with pytest.raises(ValueError, match=text):
        StateTransitionMatrix(epoch, jac, step=step)


def two_body_path(x0, t, gm=3.986004418e14):
    def f(_, x):
        r = x[:3]
        return np.concatenate([x[3:], -gm * r / np.linalg.norm(r) ** 3])

    return solve_ivp(f, (0.0, t[-1]), x0, t_eval=t, rtol=1e-13, atol=1e-9, method="DOP853").y.T


def test_two_body_transition_against_finite_differences():
    from corvanthium.propagators import Keplerian
    from corvanthium.state.ephemeris import StateVectorEphemeris

    gm = 3.986004418e14
    x0 = np.array([7.0e6, 1.0e5, -2.0e5, 100.0, 7.3e3, 1.2e3])
    grid = Time.range(start=T0, end=T0 + 2700.0, n_points=91)
    t = np.asarray(grid - T0)
    path = two_body_path(x0, t, gm)
    jac = Keplerian(GM=gm).jacobian(StateVectorEphemeris(grid, path[:, :3], path[:, 3:]))
    stm = StateTransitionMatrix(grid, jac, step=15.0)
    fd = np.empty((6, 6))
    for j, h in enumerate([1.0, 1.0, 1.0, 1e-3, 1e-3, 1e-3]):
        e = np.zeros(6)
        e[j] = h
        fd[:, j] = (two_body_path(x0 + e, t, gm)[-1] - two_body_path(x0 - e, t, gm)[-1]) / (2 * h)
    phi = stm.jac(grid[90])
    # column by column: position and velocity columns differ in scale by the time span
    for j in range(6):
        assert np.abs(phi[:, j] - fd[:, j]).max() <= 1e-6 * np.abs(fd[:, j]).max()


def test_keplerian_jacobians_against_finite_differences_of_keplerian_propagation():
    from corvanthium.propagators import Keplerian
    from corvanthium.state.state import StateVector

    x0 = np.array([7.0e6, 1.0e5, -2.0e5, 100.0, 7.3e3, 1.2e3])
    grid = Time.range(start=T0, end=T0 + 2700.0, n_points=91)
    kep = Keplerian()
    eph = kep.propagate(grid, StateVector(T0, x0[:3], x0[3:]))
    stm = StateTransitionMatrix(grid, kep.jacobian(eph), step=15.0)

    def last(x):
        return kep.propagate(grid, StateVector(T0, x[:3], x[3:])).x[90]

    fd = np.empty((6, 6))
    for j, h in enumerate([1.0, 1.0, 1.0, 1e-3, 1e-3, 1e-3]):
        e = np.zeros(6)
        e[j] = h
        fd[:, j] = (last(x0 + e) - last(x0 - e)) / (2 * h)
    phi = stm.jac(grid[90])
    for j in range(6):
        assert np.abs(phi[:, j] - fd[:, j]).max() <= 1e-6 * np.abs(fd[:, j]).max()
