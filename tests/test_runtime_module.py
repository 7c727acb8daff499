"""Module start-up: one module object per process, refused re-initialisation and
second interpreters, a failed load that leaves nothing behind, the assertion
flag read at load. Load-time behaviour runs in fresh interpreters."""

from pathlib import Path

import pytest

from support import output

SRC = Path(__file__).resolve().parent.parent / "src"

NUMAUX = "corvanthium.mathtools.numaux.numaux"
VECOPS = "corvanthium.mathtools.vecops.vecops"
PROBE = "corvanthium._runtime_probe"


# ---------------------------------------------------------------------------
# Module start-up


def test_reimport_returns_the_same_module(run_py):
    lines = output(
        run_py(
            f"""
            import importlib, sys
            import {NUMAUX} as first
            del sys.modules["{NUMAUX}"]
            import {NUMAUX} as second
            print(first is second, importlib.reload(second) is first)
            print(first.__name__, first.__package__, first.__file__ == first.__spec__.origin)
            print(type(first.__loader__).__name__)
            """
        )
    )
    assert lines == ["True True", f"{NUMAUX} corvanthium.mathtools.numaux True", "ExtensionFileLoader"]


def test_second_module_object_is_refused(run_py):
    lines = output(
        run_py(
            f"""
            import importlib.util
            spec = importlib.util.find_spec("{VECOPS}")
            other = importlib.util.module_from_spec(spec)  # made, never run
            import {VECOPS} as real
            print(other is real)
            try:
                spec.loader.exec_module(other)
            except ImportError as e:
                print(e)
            spec.loader.exec_module(real)  # the module already run: nothing happens
            print("again")
            """
        )
    )
    assert lines == [
        "False",
        "Module 'vecops' has already been imported. Re-initialisation is not supported.",
        "again",
    ]


def test_failure_then_successful_retry(run_py, fake_modules):
    path = fake_modules({"scipy/__init__.py": "raise ImportError('scipy is absent here')\n"})
    lines = output(
        run_py(
            f"""
            import ctypes, importlib, sys, traceback
            sys.path.insert(0, {str(path)!r})
            try:
                import {NUMAUX}
            except ImportError as e:
                print("failed:", e)
                print([f.name for f in traceback.extract_tb(e.__traceback__) if f.name.startswith("init ")])
            print("{NUMAUX}" in sys.modules, "corvanthium.mathtools" in sys.modules)
            sys.path.remove({str(path)!r})
            importlib.invalidate_caches()
            import corvanthium.mathtools.numaux.numaux
            numaux = sys.modules["{NUMAUX}"]
            print(corvanthium.mathtools.find_minima is numaux.find_minima)
            import numpy as np
            from corvanthium.time import Time
            t = Time.range(start="2025-01-01", end="2025-01-02", n_points=200)
            print(numaux.find_minima(t, np.sin(np.linspace(0, 6 * np.pi, 200)))[1].size)
            print(list(numaux.__pyx_capi__))
            """
        )
    )
    assert lines == [
        "failed: scipy is absent here",
        f"['init {NUMAUX}']",
        "False True",  # the package itself imports nothing and stays
        "True",
        "3",
        "['atan2_asymmetric']",
    ]


def test_legacy_subinterpreter_is_refused(run_py):
    lines = output(
        run_py(
            """
            import os
            try:
                import _testcapi
            except ImportError:
                print("skip")
                raise SystemExit
            import corvanthium.mathtools.matrix.matrix
            r, w = os.pipe()
            _testcapi.run_in_subinterp(f'''
            import os
            try:
                import corvanthium.mathtools.matrix.matrix
                os.write({w}, b"loaded")
            except ImportError as e:
                os.write({w}, str(e).encode())
            ''')
            print(os.read(r, 1000).decode())
            """
        )
    )
    if lines == ["skip"]:
        pytest.skip("this interpreter has no _testcapi")
    assert lines == [
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    ]


def test_assertion_flag_read_at_load(run_py):
    code = f"""
        import {PROBE} as probe
        try:
            print(probe.assert_positive(-1.0))
        except AssertionError as e:
            print("AssertionError", repr(str(e)))
        """
    assert output(run_py(code)) == ["AssertionError ''"]
    assert output(run_py(code, flags=["-O"])) == ["-1.0"]



@pytest.mark.parametrize(
    "module, name", [("corvanthium.frames.rotations", "rot_GCRF_from_ITRF"), ("corvanthium.typing", "DatetimeLike")]
)
def test_a_failing_body_import_names_its_own_row(run_py, module, name):
    # The entry names the line of the body's import that failed, in the
    # module's own source (not the runtime's).
    target = "corvanthium.scenario.scenario"
    lines = output(run_py(f"""
        import importlib, traceback
        for path in ("numpy", "corvanthium.time.time", "corvanthium.bodies.bodies", "corvanthium.frames.frames",
                     "corvanthium.mathtools.ellipsoid.ellipsoid", "corvanthium.frames.rotations"):
            importlib.import_module(path)  # what the module binds, loaded before one name goes
        delattr(importlib.import_module("{module}"), "{name}")
        try:
            import {target}
        except ImportError as e:
            entry = traceback.extract_tb(e.__traceback__)[-1]
            print(e, entry.name, entry.filename, entry.lineno, sep="|")
        """))
    message, entry, filename, lineno = lines[0].split("|")
    assert message == f"cannot import name {name}"
    assert (entry, filename) == (f"init {target}", "corvanthium/scenario/scenario.cpp")
    row = (SRC / filename).read_text().splitlines()[int(lineno) - 1]
    assert "import_globals" in row and f'"{module}", {{"{name}"}}' in row
