"""The shared module runtime: start-up, binding between modules, the shared function
type, argument parsing, typed views, tracebacks and pickling helpers.

Load-time behaviour runs in fresh interpreters with small fake outside modules;
facilities that no library module uses yet are driven through the test-support
module `corvanthium._runtime_probe`.
"""

import abc
import ctypes
import hashlib
import pathlib
import pickle
import sys
import tracemalloc
import traceback

import numpy as np
import pytest

import corvanthium._runtime_probe as probe
import corvanthium.mathtools.matrix.matrix as matrix
import corvanthium.mathtools.numaux.numaux as numaux
import corvanthium.time.time
from corvanthium.time import Time

from conftest import capsule_name

NUMAUX = "corvanthium.mathtools.numaux.numaux"
VECOPS = "corvanthium.mathtools.vecops.vecops"
PROBE = "corvanthium._runtime_probe"
ATAN2_SIG = "double (double const , double const )"
ARRAY_SIG = "__Pyx_memviewslice (__Pyx_memviewslice)"
SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def report_import(target):
    """Child-side code: import `target`, print the outcome, traceback entry names and warnings."""
    return f"""
import sys, traceback, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import {target}
        print("loaded")
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
        print("entries:", [f.name for f in traceback.extract_tb(e.__traceback__)])
        print("left behind:", "{target}" in sys.modules)
for w in caught:
    print("warning:", w.category.__name__ + ": " + str(w.message))
"""


def fake_time_module(definition):
    return f"""
import sys, types
fake = types.ModuleType("corvanthium.time.time")
{definition}
fake.Time = Time
sys.modules["corvanthium.time.time"] = fake
print("size:", getattr(Time, "__basicsize__", None))
"""


def output(proc):
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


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


def capsule_address(module, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    cap = module.__pyx_capi__[name]
    return get(cap, capsule_name(cap).encode())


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
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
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
    assert capsule_name_or_none(probe.Probe.__dict__["__pyx_vtable__"]) is None
    # Immutable classes publish their tables all the same.
    for cls in (probe.Probe, probe.Derived):
        with pytest.raises(TypeError, match="immutable"):
            cls.extra = 1
    assert capsule_name_or_none(probe.Derived.__dict__["__pyx_vtable__"]) is None


def capsule_name_or_none(cap):
    get = ctypes.pythonapi.PyCapsule_GetName
    get.restype, get.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return get(cap)


def make_named_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(16, b"corvanthium.vtable", None)  # a static name: bytes literals are kept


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


# ---------------------------------------------------------------------------
# The shared function type


def test_one_function_type_for_all_modules(run_py):
    lines = output(
        run_py(
            f"""
            import sys
            import corvanthium.mathtools.matrix.matrix as m
            import corvanthium.mathtools.numaux.numaux
            import {PROBE} as p
            registry = sys.modules["_corvanthium_runtime_v1"]
            ft = registry.function
            print(type(m.exp) is ft, type(p.echo) is ft, type(sys.modules["{NUMAUX}"].find_minima) is ft)
            print(ft.__name__, ft.__qualname__)
            """
        )
    )
    assert lines == ["True True True", "function function"]
    assert type(numaux.find_minima) is type(matrix.exp) is type(probe.echo)


def test_defaults_and_kwdefaults():
    f = probe.with_defaults
    assert f.__defaults__ == (2.5,)
    assert f.__kwdefaults__ == {"c": "x"}
    assert f.__annotations__ == {"b": "float", "c": "str", "return": "tuple"}
    assert f.__doc__.split("\n")[0] == "with_defaults(a, b: float = 2.5, *, c: str = 'x') -> tuple"
    assert numaux.find_minima.__defaults__ is None


def test_defaults_are_built_on_first_read_and_replaceable(run_py):
    lines = output(
        run_py(
            f"""
            import {PROBE} as p
            f = p.with_defaults
            print(f.__kwdefaults__ is f.__kwdefaults__, f.__defaults__ is f.__defaults__)
            f.__kwdefaults__ = None
            f.__defaults__ = None
            print(f.__kwdefaults__, f.__defaults__)
            f.__kwdefaults__ = {{"c": "y"}}
            print(f.__kwdefaults__, f(1))  # the defaults in use live on the C side
            """
        )
    )
    assert lines == ["True True", "None None", "{'c': 'y'} (1, 2.5, 'x')"]


def test_names_module_and_globals():
    f = probe.echo
    assert (f.__name__, f.__qualname__, f.__module__) == ("echo", "echo", PROBE)
    assert f.__globals__ is vars(probe)
    assert "echo" in repr(f)
    assert probe.Point.__reduce__.__qualname__ == "Point.__reduce__"
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        f.__qualname__ = 3
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        f.__defaults__ = [1]


def test_writable_dict_lets_abstractmethod_mark_functions():
    f = probe.text_length
    try:
        marked = abc.abstractmethod(f)
        assert marked is f and f.__isabstractmethod__ is True
        assert f.__dict__ == {"__isabstractmethod__": True}

        class Base(abc.ABC):
            length = marked

        with pytest.raises(TypeError, match="abstract method '?length"):
            Base()
    finally:
        f.__dict__ = {}
    assert not hasattr(f, "__isabstractmethod__")


def test_binds_as_a_method_and_takes_keywords():
    class Host:
        call = probe.echo

    host = Host()
    assert host.call(1, k=2) == ((host, 1), {"k": 2})
    assert Host.call(1) == ((1,), {})
    assert probe.echo(*range(3), a=1, **{"b": 2}) == ((0, 1, 2), {"a": 1, "b": 2})
    assert probe.head(1, 2, 3) == (1, (2, 3)) and probe.head(x=1) == (1, ())


def test_pickles_by_reference():
    for f in (numaux.find_minima, matrix.exp, probe.echo):
        assert pickle.loads(pickle.dumps(f)) is f


def test_vectorcall_keyword_names_must_be_strings():
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    args = (ctypes.py_object * 2)(1, 2)
    assert vectorcall(probe.with_defaults, ctypes.addressof(args), 1, ("b",)) == (1, 2, "x")
    with pytest.raises(TypeError) as info:
        vectorcall(probe.with_defaults, ctypes.addressof(args), 1, (5,))
    assert str(info.value) == "with_defaults() keywords must be strings"


def test_function_type_cannot_be_instantiated():
    function_type = type(matrix.exp)
    with pytest.raises(TypeError, match="cannot create '_corvanthium_runtime_v1.function' instances"):
        function_type()


# ---------------------------------------------------------------------------
# Argument errors


class Text(str):
    pass


SUBCLASS_NOTE = "Subclasses of built-in types are rejected here: pass an instance of the built-in type itself."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.with_defaults(1, c="z"), None),
        (lambda: probe.with_defaults(), "with_defaults() takes at least 1 positional argument (0 given)"),
        (lambda: probe.with_defaults(b=1), "with_defaults() takes at least 1 positional argument (0 given)"),
        (lambda: probe.with_defaults(1, 2, 3), "with_defaults() takes at most 2 positional arguments (3 given)"),
        (lambda: probe.with_defaults(1, d=3), "with_defaults() got an unexpected keyword argument 'd'"),
        (lambda: probe.with_defaults(1, a=3), "with_defaults() got multiple values for keyword argument 'a'"),
        (lambda: probe.text_length(), "text_length() takes exactly 1 positional argument (0 given)"),
        (lambda: probe.text_length("a", "b"), "text_length() takes exactly 1 positional argument (2 given)"),
        # A *args catch-all leaves no upper bound.
        (lambda: probe.head(), "head() takes at least 1 positional argument (0 given)"),
        (lambda: probe.head(rest=1), "head() got an unexpected keyword argument 'rest'"),
        (lambda: probe.text_length(b"ab"), "Argument 's' has incorrect type (expected str, got bytes)"),
        (lambda: probe.text_length(None), "Argument 's' has incorrect type (expected str, got NoneType)"),
        (lambda: probe.not_none(None), "Argument 'x' must not be None"),
        (lambda: probe.convert(1, str), "Cannot convert int to str"),
        (lambda: probe.convert([], np.ndarray), "Cannot convert list to numpy.ndarray"),
    ],
)
def test_argument_error_texts(call, message):
    if message is None:
        assert call() == (1, 2.5, "z")
        return
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_in_implementation_class_test_passes_none_and_subclasses():
    assert probe.convert(None, str) is None
    assert probe.convert(True, int) is True


def test_builtin_argument_must_be_exact_with_note():
    assert probe.text_length("abc") == 3
    with pytest.raises(TypeError) as info:
        probe.text_length(Text("abc"))
    assert str(info.value) == "Argument 's' has incorrect type (expected str, got Text)"
    assert info.value.__notes__ == [SUBCLASS_NOTE]


# ---------------------------------------------------------------------------
# Tracebacks


def source_line(relative, lineno):
    return (SRC / relative).read_text().splitlines()[lineno - 1]


@pytest.mark.parametrize(
    "call, qualname, source, statement",
    [
        (
            lambda: numaux.find_minima(None, np.zeros(3)),
            f"{NUMAUX}.find_minima",
            "corvanthium/mathtools/numaux/numaux.cpp",
            "arg_type_test(time",
        ),
        (
            lambda: matrix.exp(np.zeros((2, 3))),
            "corvanthium.mathtools.matrix.matrix.exp",
            "corvanthium/mathtools/matrix/matrix.cpp",
            "raise_here",
        ),
        (
            lambda: probe.with_defaults(),
            f"{PROBE}.with_defaults",
            "corvanthium/_runtime_probe/probe.cpp",
            "parse_args",
        ),
    ],
)
def test_traceback_entry_names_function_file_and_line(call, qualname, source, statement):
    with pytest.raises(Exception) as info:
        call()
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == qualname
    assert entry.filename == source
    assert statement in source_line(source, entry.lineno)


# ---------------------------------------------------------------------------
# Typed views

SAMPLE = np.arange(24.0).reshape(4, 6)


def test_view_of_strided_array():
    shape, strides, obj = probe.view(SAMPLE[::-2, 1::2])
    assert shape == (2, 3) and strides == (-96, 16)
    assert obj.shape == (2, 3) and obj.ndim == 2 and obj.base is not None
    np.testing.assert_array_equal(np.asarray(obj), SAMPLE[::-2, 1::2])
    assert probe.acquisitions(obj) == 0  # released before the call returned


def test_none_becomes_an_empty_view():
    assert probe.view(None) == ((0, 0), (0, 0), None)


@pytest.mark.parametrize(
    "obj, kwargs, message",
    [
        (np.zeros(3), {}, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (np.zeros((2, 2)), {"ndim": 3}, "Buffer has wrong number of dimensions (expected 3, got 2)"),
        (np.zeros((2, 2), np.float32), {}, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.zeros((2, 2), np.int32), {}, "Buffer dtype mismatch, expected 'double' but got 'int'"),
        (np.zeros((2, 2), np.bool_), {}, "Buffer dtype mismatch, expected 'double' but got 'bool'"),
        (np.zeros(2, np.int32), {"dtype": "Py_ssize_t", "ndim": 1}, "Buffer dtype mismatch, expected 'Py_ssize_t' but got 'int'"),
        (np.zeros(2, np.float64), {"dtype": "int64_t", "ndim": 1}, "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    ],
)
def test_view_layout_errors(obj, kwargs, message):
    with pytest.raises(ValueError) as info:
        probe.view(obj, **kwargs)
    assert str(info.value) == message


def test_record_views_compare_fields_by_type_and_offset_not_name():
    ok = np.zeros(3, dtype=[("first", "f8"), ("second", "i8")])
    assert probe.view(ok, "rec_t", 1)[0] == (3,)
    with pytest.raises(ValueError, match=r"'rec_t\.n'"):
        probe.view(np.zeros(3, dtype=[("x", "f8"), ("n", "f8")]), "rec_t", 1)
    with pytest.raises(ValueError) as info:
        probe.view(np.zeros(3, dtype=[("x", "f8"), ("n", "i8"), ("extra", "f8")]), "rec_t", 1)
    assert str(info.value) == "Buffer dtype mismatch, expected end but got 'double'"


def test_read_only_views():
    ro = np.ones((2, 2))
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        probe.view(ro)
    _, _, obj = probe.view(ro, readonly=True)
    assert memoryview(obj).readonly
    assert not np.asarray(obj).flags.writeable
    _, _, obj = probe.view(np.ones((2, 2)))
    assert np.asarray(obj).flags.writeable


def test_view_object_exports_contiguous_memory_only_as_asked():
    data = np.arange(8.0)
    _, _, compact = probe.view(data[2:6], ndim=1)
    assert hashlib.sha256(compact).digest() == hashlib.sha256(data[2:6].tobytes()).digest()
    _, _, strided = probe.view(data[::-2], ndim=1)
    with pytest.raises(BufferError):
        hashlib.sha256(strided)  # wants one contiguous block
    assert bytes(memoryview(strided)) == data[::-2].tobytes()


def test_view_object_refuses_pickling():
    _, _, obj = probe.view(np.ones((2, 2)))
    with pytest.raises(TypeError) as info:
        pickle.dumps(obj)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_view_type_cannot_be_instantiated():
    _, _, obj = probe.view(np.ones((2, 2)))
    with pytest.raises(TypeError, match="cannot create '_corvanthium_runtime_v1.array_view' instances"):
        type(obj)()


def test_kernel_results_called_from_c_are_released():
    # vecops' kernels called directly from C through the probe: each result view
    # is released when the next replaces it, so its array is freed.
    rows = np.random.default_rng(0).normal(size=(1000, 3))
    out = probe.repeat_kernel("normalize_array", rows, 2)
    np.testing.assert_allclose(out, rows / np.linalg.norm(rows, axis=1)[:, None], rtol=1e-15)
    np.testing.assert_allclose(probe.repeat_kernel("norm_array", rows, 1), np.linalg.norm(rows, axis=1), rtol=1e-15)
    tracemalloc.start()
    try:
        out = probe.repeat_kernel("normalize_array", rows, 200)
        current, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert current < 5 * out.nbytes  # 200 kept results would hold 40 times more


# ---------------------------------------------------------------------------
# Pickling helpers


def reference_checksums(names):
    data = names.encode()
    return tuple(int(getattr(hashlib, algo)(data).hexdigest()[:7], 16) for algo in ("sha256", "sha1", "md5"))


@pytest.mark.parametrize("names", ["x y", "_r _v epoch frame mass", ""])
def test_pickle_checksums(names):
    assert probe.pickle_checksums(names) == reference_checksums(names)


def test_pickling_through_module_unpickler():
    p = probe.Point()
    p.x, p.y = 1.5, -2.0
    p.label = "a"
    func, args = p.__reduce__()
    assert func is probe.__pyx_unpickle_Point
    assert args == (probe.Point, reference_checksums("x y")[0], (1.5, -2.0, {"label": "a"}))
    q = pickle.loads(pickle.dumps(p))
    assert (type(q), q.x, q.y, q.label) == (probe.Point, 1.5, -2.0, "a")


@pytest.mark.parametrize("which", [0, 1, 2])
def test_unpickler_accepts_each_checksum(which):
    q = probe.__pyx_unpickle_Point(probe.Point, reference_checksums("x y")[which], (3.0, 4.0))
    assert (q.x, q.y) == (3.0, 4.0)


def test_unpickler_refuses_other_checksum():
    with pytest.raises(pickle.PickleError) as info:
        probe.__pyx_unpickle_Point(probe.Point, 0x5, None)
    sha256, sha1, md5 = reference_checksums("x y")
    assert str(info.value) == f"Incompatible checksums (0x5 vs ({sha256:#x}, {sha1:#x}, {md5:#x}) = (x, y))"


def test_class_with_setup_arguments_refuses_pickling():
    with pytest.raises(TypeError) as info:
        pickle.dumps(probe.Sealed())
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
