"""Propagator base class, the package's lazy names, and the SGP4 Jacobian."""

import numpy as np
import pytest

from corvanthium.propagators.propagators import SGP4, Propagator
from corvanthium.propagators._propagators_impl import WGS72_GM, WGS72_J2, WGS72_RE, j2_system_matrices
from support import run_forked


def test_propagate_reaches_the_subclass():
    class Fixed(Propagator):
        def propagate_state(self, time, state, **kwargs):
            return (time, state)

    assert Fixed().propagate(1, 2) == (1, 2)
    with pytest.raises(NotImplementedError):
        Propagator().propagate(1, 2)
    with pytest.raises(NotImplementedError):
        Propagator().jacobian(None)
    assert isinstance(SGP4(), Propagator)


LAZY = """
import sys
import corvanthium.propagators as package
package.__path__.append({extra!r})
import corvanthium.propagators.analytical as analytical  # the package may already exist
analytical.__path__.append({extra!r} + "/analytical")
{first}
import corvanthium.propagators.analytical.keplerian.keplerian as kep
from corvanthium.propagators import Keplerian, Propagator, SGP4
assert Keplerian is kep.Keplerian and issubclass(Keplerian, Propagator)
assert package.Keplerian is Keplerian and package.SGP4 is SGP4
print("ok")
"""

KEPLERIAN = """
from corvanthium.propagators import Propagator  # while the package may still be loading this one
import corvanthium.propagators

class Keplerian(Propagator):
    pass
"""


ORDERS = ["import corvanthium.propagators.analytical.keplerian.keplerian", "from corvanthium.propagators import Keplerian"]

FIRST_USE = """
import sys
import corvanthium.propagators as p
print("corvanthium.propagators.propagators" in sys.modules)
print(p.Propagator is sys.modules["corvanthium.propagators.propagators"].Propagator)
print(sorted(set(p.__all__) & set(dir(p))))
sys.modules["corvanthium.propagators.analytical.keplerian.keplerian"] = None  # not importable
try:
    from corvanthium.propagators import Keplerian
except ImportError as e:
    print(type(e).__name__, e.name)
"""

BOTH_ORDERS = ["import corvanthium.propagators.analytical.keplerian.keplerian",
               "from corvanthium.propagators import Keplerian, SGP4"]

THROUGH_THE_PACKAGE = """
{first}
import corvanthium.propagators as p
import corvanthium.propagators.analytical.keplerian.keplerian as kep
print(p.Keplerian is kep.Keplerian, issubclass(p.Keplerian, p.Propagator), p.SGP4.__name__)
"""


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Every fresh interpreter of this file, forked from one parent."""
    extra = tmp_path_factory.mktemp("lazy")
    for d in ("analytical", "analytical/keplerian"):
        (extra / d).mkdir()
        (extra / d / "__init__.py").write_text("")
    (extra / "analytical/keplerian/keplerian.py").write_text(KEPLERIAN)
    codes = {f"lazy {first}": LAZY.format(extra=str(extra), first=first) for first in ORDERS}
    codes.update({f"package {first}": THROUGH_THE_PACKAGE.format(first=first) for first in BOTH_ORDERS})
    codes["first use"] = FIRST_USE
    return run_forked(codes)


@pytest.mark.xdist_group("propagators_children")
@pytest.mark.parametrize("first", ORDERS)
def test_keplerian_resolves_in_either_import_order(children, first):
    proc = children[f"lazy {first}"]
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.xdist_group("propagators_children")
def test_package_binds_on_first_use_and_a_missing_keplerian_names_its_module(children):
    proc = children["first use"]
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "False", "True", "['Keplerian', 'Propagator', 'SGP4']",
        "ModuleNotFoundError corvanthium.propagators.analytical.keplerian.keplerian",
    ]


def j2_acceleration(r):
    rn = np.linalg.norm(r)
    z2 = (r[2] / rn) ** 2
    k = -1.5 * WGS72_J2 * WGS72_GM * WGS72_RE**2 / rn**5
    return -WGS72_GM * r / rn**3 + k * r * np.array([1 - 5 * z2, 1 - 5 * z2, 3 - 5 * z2])


def test_j2_jacobian_against_central_differences():
    rng = np.random.default_rng(7)
    r = rng.normal(size=(5, 3))
    r *= (6.8e6 + 3e7 * rng.random(5))[:, None] / np.linalg.norm(r, axis=1)[:, None]
    a = j2_system_matrices(r)
    assert a.shape == (5, 6, 6)
    for n in range(5):
        np.testing.assert_array_equal(a[n, :3, :3], 0.0)
        np.testing.assert_array_equal(a[n, :3, 3:], np.eye(3))
        np.testing.assert_array_equal(a[n, 3:, 3:], 0.0)
        h = 1.0
        fd = np.column_stack([(j2_acceleration(r[n] + h * e) - j2_acceleration(r[n] - h * e)) / (2 * h)
                              for e in np.eye(3)])
        np.testing.assert_allclose(a[n, 3:, :3], fd, rtol=1e-6, atol=1e-16)
        np.testing.assert_allclose(a[n, 3:, :3], a[n, 3:, :3].T, rtol=1e-12)


def test_j2_term_is_small_beside_two_body():
    r = np.array([[7.0e6, 0.0, 0.0]])
    g = j2_system_matrices(r)[0, 3:, :3]
    two_body = WGS72_GM / 7.0e6**3 * np.diag([2.0, -1.0, -1.0])
    rel = np.abs(g - two_body).max() / np.abs(two_body).max()
    assert 1e-4 < rel < 1e-2


@pytest.mark.xdist_group("propagators_children")
@pytest.mark.parametrize("first", BOTH_ORDERS)
def test_the_two_body_propagator_through_the_package_in_either_order(children, first):
    proc = children[f"package {first}"]
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "SGP4"]
