"""Binding between modules at load: class imports with the instance-size check,
C entries published and bound through their capsules, and C method tables."""

import ctypes
import sys

import pytest

import corvanthium._runtime_probe as probe
import corvanthium.mathtools.numaux.numaux as numaux
import corvanthium.time.time
from capsules import REGISTRY, capsule_name, private_capi
from support import report_import, fake_time_module, output, capsule_address, capsule_get_name, capsule_new

NUMAUX = "corvanthium.mathtools.numaux.numaux"
VECOPS = "corvanthium.mathtools.vecops.vecops"
PROBE = "corvanthium._runtime_probe"
ATAN2_SIG = "double (double const , double const )"
ARRAY_SIG = "__Pyx_memviewslice (__Pyx_memviewslice)"


# ---------------------------------------------------------------------------
# Class imports with the instance-size check


DECLARED_TIME_SIZE = corvanthium.time.time.Time.__basicsize__


def size_message(got):
    return (
        f"corvanthium.time.time.Time size changed, may indicate binary incompatibility. "
        f"Expected {DECLARED_TIME_SIZE} from C header, got {got} from PyObject"
    )


def test_undersized_class_fails_the_import(run_py):
    lines = output(run_py(fake_time_module("class Time:\n    __slots__ = ()") + report_import(NUMAUX)))
    got = int(lines[0].split()[1])
    assert got < DECLARED_TIME_SIZE
    assert lines[1] == "ValueError: " + size_message(got)
    assert f"'init {NUMAUX}'" in lines[2]
    assert lines[3] == "left behind: False"


def test_oversized_class_warns(run_py):
    # One pointer-sized slot per 8 declared bytes: larger than the declared layout.
    definition = f"class Time:\n    __slots__ = tuple(f's{{i}}' for i in range({DECLARED_TIME_SIZE // 8}))"
    lines = output(run_py(fake_time_module(definition) + report_import(NUMAUX)))
    got = int(lines[0].split()[1])
    assert got > DECLARED_TIME_SIZE
    assert lines[1:] == ["loaded", "warning: RuntimeWarning: " + size_message(got)]


def test_name_that_is_not_a_class(run_py):
    lines = output(run_py(fake_time_module("Time = 42") + report_import(NUMAUX)))
    assert lines[1] == "TypeError: corvanthium.time.time.Time is not a type object"
    assert f"'init {NUMAUX}'" in lines[2]


@pytest.mark.parametrize(
    "size, warn, outcome",
    [
        (sys.getsizeof(object()), True, None),
        (10_000, True, ValueError),
        (8, True, RuntimeWarning),
        (8, False, None),  # NumPy's classes are accepted larger without a word
    ],
)
def test_import_class_size_rules(recwarn, size, warn, outcome):
    if outcome is ValueError:
        with pytest.raises(ValueError, match=r"^builtins\.object size changed"):
            probe.import_class("builtins", "object", size, warn)
        return
    assert probe.import_class("builtins", "object", size, warn) is object
    warned = [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    assert len(warned) == (1 if outcome is RuntimeWarning else 0)


def test_numpy_classes_are_accepted_larger_silently(run_py):
    lines = output(run_py(report_import("corvanthium.mathtools.matrix.matrix")))
    assert lines == ["loaded"]


# ---------------------------------------------------------------------------
# C entries: publication and binding


def test_bind_function_returns_the_published_pointer():
    assert probe.bind_function(NUMAUX, "atan2_asymmetric", ATAN2_SIG) == capsule_address(numaux, "atan2_asymmetric")


def test_bind_variable_reaches_the_variable():
    address = probe.bind_variable(PROBE, "counter", "long")
    assert address == capsule_address(probe, "counter")
    assert ctypes.c_long.from_address(address).value == 7
    assert list(probe.__pyx_capi__) == ["counter", "twice"]
    twice = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)(probe.bind_function(PROBE, "twice", "double (double)"))
    assert twice(21.0) == 42.0


@pytest.mark.parametrize(
    "binder, module, name, sig, error, message",
    [
        (
            probe.bind_function,
            NUMAUX,
            "atan2_symmetric",
            ATAN2_SIG,
            ImportError,
            f"{NUMAUX} does not export expected C function atan2_symmetric",
        ),
        (
            probe.bind_function,
            NUMAUX,
            "atan2_asymmetric",
            "double (double const, double const)",  # byte for byte: blanks count
            TypeError,
            f"C function {NUMAUX}.atan2_asymmetric has wrong signature "
            f"(expected double (double const, double const), got {ATAN2_SIG})",
        ),
        (probe.bind_variable, PROBE, "total", "long", ImportError, f"{PROBE} does not export expected C variable total"),
        (
            probe.bind_function,
            "corvanthium.mathtools",  # a module that publishes nothing
            "find_minima",
            ATAN2_SIG,
            AttributeError,
            "module 'corvanthium.mathtools' has no attribute '__pyx_capi__'",
        ),
        (
            probe.bind_variable,
            PROBE,
            "counter",
            "int",
            TypeError,
            f"C variable {PROBE}.counter has wrong signature (expected int, got long)",
        ),
    ],
)
def test_binding_errors(binder, module, name, sig, error, message):
    with pytest.raises(error) as info:
        binder(module, name, sig)
    assert str(info.value) == message


FAKE_VECOPS = """
import ctypes, sys, types
from capsules import capsule_new as new_capsule
NAME = None if {name!r} is None else ctypes.create_string_buffer({name!r})  # outlives the capsule
fake = types.ModuleType("{module}")
fake.__pyx_capi__ = {{}} if NAME is None else {{"norm_array": new_capsule(16, NAME, None)}}
sys.modules["{module}"] = fake
"""


@pytest.mark.parametrize(
    "name, message",
    [
        (None, f"ImportError: {VECOPS} does not export expected C function norm_array"),
        (
            b"void (void)",
            f"TypeError: C function {VECOPS}.norm_array has wrong signature (expected {ARRAY_SIG}, got void (void))",
        ),
        (
            b"__Pyx_memviewslice (__Pyx_memviewslice )",
            f"TypeError: C function {VECOPS}.norm_array has wrong signature "
            f"(expected {ARRAY_SIG}, got __Pyx_memviewslice (__Pyx_memviewslice ))",
        ),
    ],
)
def test_missing_or_misdeclared_capsule_fails_the_import(run_py, name, message):
    code = FAKE_VECOPS.format(name=name, module=VECOPS) + report_import(PROBE)
    lines = output(run_py(code))
    assert lines[0] == message
    assert f"'init {PROBE}'" in lines[1]
    assert lines[2] == "left behind: False"


# ---------------------------------------------------------------------------
# Private C entries: in the runtime registry, keyed by module path and name,
# never in the publishing module's namespace.

PRIVATE = f"{PROBE}.thrice"


def test_private_entry_lives_in_the_registry_only():
    capsule = private_capi()[PRIVATE]
    assert capsule_name(capsule) == "double (double)"
    assert "thrice" not in probe.__pyx_capi__ and "thrice" not in vars(probe)
    address = probe.bind_private_function(PROBE, "thrice", "double (double)")
    assert address == capsule_address(probe, "thrice")
    assert ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)(address)(7.0) == 21.0


@pytest.mark.parametrize(
    "binder, module, name, sig, error, message",
    [
        (probe.bind_private_function, PROBE, "quadruple", "double (double)", ImportError,
         f"{PROBE} does not export expected C function quadruple"),
        (probe.bind_private_function, PROBE, "thrice", "double (double const)", TypeError,
         f"C function {PROBE}.thrice has wrong signature (expected double (double const), got double (double))"),
        # Each road reaches its own entries only.
        (probe.bind_private_function, PROBE, "twice", "double (double)", ImportError,
         f"{PROBE} does not export expected C function twice"),
        (probe.bind_function, PROBE, "thrice", "double (double)", ImportError,
         f"{PROBE} does not export expected C function thrice"),
        (probe.bind_private_function, "corvanthium.mathtools", "find_minima", ATAN2_SIG, ImportError,
         "corvanthium.mathtools does not export expected C function find_minima"),
        (probe.bind_private_function, "corvanthium.no_such_module", "thrice", "double (double)",
         ModuleNotFoundError, "No module named 'corvanthium.no_such_module'"),
    ],
)
def test_private_binding_errors(binder, module, name, sig, error, message):
    with pytest.raises(error) as info:
        binder(module, name, sig)
    assert str(info.value) == message


def test_private_binding_imports_the_publisher_first(run_py):
    eph, sig = "corvanthium.state.ephemeris", "PyObject *(PyTypeObject *, PyObject *const *, size_t, PyObject *, PyObject *)"
    code = f"""
import sys
import {PROBE} as probe
print("{eph}" in sys.modules)
address = probe.bind_private_function("{eph}", "c_ephemeris_given_up", "{sig}")
from capsules import capsule_address
print("{eph}" in sys.modules, address == capsule_address(sys.modules["{eph}"], "c_ephemeris_given_up"))
"""
    assert output(run_py(code)) == ["False", "True True"]


def test_private_binding_without_any_private_entry(run_py):
    code = f"""
import sys
import {PROBE} as probe
del sys.modules["{REGISTRY}"].private_capi
try:
    probe.bind_private_function("{PROBE}", "thrice", "double (double)")
except ImportError as e:
    print(e)
"""
    assert output(run_py(code)) == [f"{PROBE} does not export expected C function thrice"]


HAS_PRIVATE = f"""
def has_private():
    return "{PRIVATE}" in getattr(sys.modules.get("{REGISTRY}"), "private_capi", {{}})
"""


def test_failed_load_withdraws_its_private_entries(run_py):
    # The probe publishes, then fails in its bind step (vecops publishes nothing):
    # its entry goes with it, and the retry publishes it again.
    code = (FAKE_VECOPS.format(name=None, module=VECOPS) + HAS_PRIVATE + report_import(PROBE)
            + f'print("after failure:", has_private())\n'
            + f'del sys.modules["{VECOPS}"]\nimport {PROBE}\nprint("after retry:", has_private())\n')
    lines = output(run_py(code))
    assert lines[0] == f"ImportError: {VECOPS} does not export expected C function norm_array"
    assert lines[2:] == ["left behind: False", "after failure: False", "after retry: True"]


def test_sub_interpreter_has_its_own_registry(run_py):
    pytest.importorskip("_testcapi", reason="needs the interpreter's C-API test module")
    # The probe publishes in the sub-interpreter, then fails there (vecops belongs
    # to the main one): the sub-interpreter's registry keeps no entry, and the
    # probe then loads and publishes in the main one.
    sub = f"""
import sys
{HAS_PRIVATE}
try:
    import {PROBE}
except ImportError as e:
    print("sub:", e)
print("sub:", has_private())
"""
    code = (f"import sys, _testcapi\nimport {VECOPS}\n{HAS_PRIVATE}\n_testcapi.run_in_subinterp({sub!r})\n"
            f"print('main:', has_private())\nimport {PROBE} as probe\nprint('main:', has_private(), "
            f"probe.bind_private_function('{PROBE}', 'thrice', 'double (double)') > 0)\n")
    lines = output(run_py(code))
    assert lines == [
        "sub: Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "sub: False",
        "main: False",
        "main: True True",
    ]


# ---------------------------------------------------------------------------
# C method tables


def test_vtable_published_and_copied_by_derived_class():
    p, d = probe.Probe(), probe.Derived()
    p.value = d.value = 3.0
    assert probe.call_scaled(p) == 3.0
    assert probe.call_scaled(d) == 6.0  # the derived class overrides its slot
    assert probe.fetch_vtable(probe.Probe) != probe.fetch_vtable(probe.Derived)
    assert capsule_get_name(probe.Probe.__dict__["__pyx_vtable__"]) is None
    # Immutable classes publish their tables all the same.
    for cls in (probe.Probe, probe.Derived):
        with pytest.raises(TypeError, match="immutable"):
            cls.extra = 1
    assert capsule_get_name(probe.Derived.__dict__["__pyx_vtable__"]) is None


def make_named_capsule():
    return capsule_new(16, b"corvanthium.vtable", None)  # a static name: bytes literals are kept


class NoTable:
    pass


class NotACapsule:
    __pyx_vtable__ = 5


class NamedCapsule:
    __pyx_vtable__ = make_named_capsule()


class InheritsOnly(probe.Probe):
    pass


@pytest.mark.parametrize(
    "cls, error, message",
    [
        (NoTable, KeyError, "'__pyx_vtable__'"),
        (InheritsOnly, KeyError, "'__pyx_vtable__'"),  # looked up in the class's own dictionary
        (NotACapsule, ValueError, "PyCapsule_GetPointer called with invalid PyCapsule object"),
        (NamedCapsule, ValueError, "PyCapsule_GetPointer called with incorrect name"),
    ],
)
def test_vtable_fetch_errors(cls, error, message):
    with pytest.raises(error) as info:
        probe.fetch_vtable(cls)
    assert str(info.value) == message
