"""Package imports: each package binds its public names on first use, so importing
one submodule loads only what that submodule needs (tested in fresh interpreters)."""

import pytest

PACKAGES = {
    "corvanthium.time": ("corvanthium.time.time", ["Time"]),
    "corvanthium.frames": ("corvanthium.frames.frames", ["Frame", "ENU", "GCRF", "ITRF", "TEME", "UnknownFrameError"]),
    "corvanthium.mathtools": ("corvanthium.mathtools.numaux.numaux", ["find_minima"]),
    "corvanthium.mathtools.ellipsoid": ("corvanthium.mathtools.ellipsoid.ellipsoid", ["Ellipsoid", "WGS84"]),
    "corvanthium.units": ("corvanthium.units.units", ["km", "deg", "sday"]),
    "corvanthium.utils": ("corvanthium.utils.representable", ["Representable"]),
}

NO_SCIPY = {"scipy/__init__.py": "raise ImportError('no SciPy here')\n"}


@pytest.mark.parametrize(
    "module", ["corvanthium.mathtools.vecops.vecops", "corvanthium.mathtools.matrix.matrix",
               "corvanthium.mathtools.ellipsoid.ellipsoid", "corvanthium.time.time", "corvanthium.frames.frames"]
)
def test_modules_that_need_no_scipy_import_without_it(run_py, fake_modules, module):
    proc = run_py(
        f"""
        import sys
        import {module}
        print("scipy" in sys.modules, "corvanthium.mathtools.numaux.numaux" in sys.modules)
        """,
        path=[fake_modules(NO_SCIPY)],
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "False"]


def test_names_that_need_scipy_say_so(run_py, fake_modules):
    proc = run_py(
        """
        import corvanthium.mathtools
        try:
            corvanthium.mathtools.find_minima
        except ImportError as e:
            print("refused:", e)
        """,
        path=[fake_modules(NO_SCIPY)],
    )
    assert proc.stdout.strip() == "refused: no SciPy here", proc.stderr


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_packages_import_nothing_until_a_name_is_used(run_py, package):
    module, names = PACKAGES[package]
    proc = run_py(
        f"""
        import importlib, sys
        pkg = importlib.import_module({package!r})
        print({module!r} in sys.modules)
        mod = importlib.import_module({module!r})
        print(all(getattr(pkg, n) is getattr(mod, n) for n in {names!r}))
        print(set({names!r}) <= set(dir(pkg)) and set({names!r}) <= set(pkg.__all__))
        ns = {{}}
        exec("from {package} import *", ns)
        print(set(pkg.__all__) <= set(ns))
        try:
            pkg.no_such_name
        except AttributeError as e:
            print(e)
        """,
    )
    assert proc.stdout.split("\n")[:5] == [
        "False", "True", "True", "True", f"module {package!r} has no attribute 'no_such_name'"
    ], proc.stderr
