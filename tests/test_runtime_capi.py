"""Binding between modules at load: class imports with the instance-size check,
C entries published and bound through their capsules, and C method tables."""

import ctypes
import sys

import pytest

import corvanthium._runtime_probe as probe
import corvanthium.mathtools.numaux.numaux as numaux
import corvanthium.time.time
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
