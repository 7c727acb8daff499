"""The shared function type, argument parsing with its fixed texts, and the
traceback entries functions add."""

import abc
import ctypes
import pickle
import traceback
import types

import numpy as np
import pytest

import corvanthium._runtime_probe as probe
import corvanthium.mathtools.matrix.matrix as matrix
import corvanthium.mathtools.numaux.numaux as numaux

from support import child_report, fake_time_module, output, source_line

NUMAUX = "corvanthium.mathtools.numaux.numaux"
PROBE = "corvanthium._runtime_probe"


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


def test_defaults_are_replaceable_and_calls_keep_the_declared_ones(run_py):
    lines = output(
        run_py(
            f"""
            import {PROBE} as p
            f = p.with_defaults
            print(f.__kwdefaults__ is f.__kwdefaults__, f.__defaults__ is f.__defaults__)
            f.__kwdefaults__ = None
            f.__defaults__ = None
            print(f.__kwdefaults__, f.__defaults__, f(1))
            f.__kwdefaults__ = {{"c": "y"}}
            print(f.__kwdefaults__, f(1))  # the defaults in use live on the C side
            """
        )
    )
    assert lines == ["True True", "None None (1, 2.5, 'x')", "{'c': 'y'} (1, 2.5, 'x')"]


# A fresh interpreter imports every compiled module of the package (those the
# probes' included) and reports which of them hold `__builtins__`, and the
# defaults that need the module's names, the default names and the built-ins.
COMPILED_NAMESPACES = """
import importlib, importlib.machinery, importlib.util, json, pkgutil
import corvanthium
holding = {}
for info in pkgutil.walk_packages(corvanthium.__path__, "corvanthium."):
    if isinstance(importlib.util.find_spec(info.name).loader, importlib.machinery.ExtensionFileLoader):
        holding[info.name] = "__builtins__" in vars(importlib.import_module(info.name))
from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.frames.frames import GCRF
import corvanthium.state.coe as coe
from corvanthium.state.ephemeris import StateVectorEphemeris
import corvanthium._runtime_probe as probe
print(json.dumps({
    "holding": holding,
    "coe": [coe.orp_from_sma.__defaults__ == (EARTH_GM,), coe.orp_from_sma(7e6) == coe.orp_from_sma(7e6, EARTH_GM)],
    "to_coe": StateVectorEphemeris.to_coe.__defaults__ == (EARTH_GM, EARTH_Re, GCRF),
    "builtins": [probe.builtin_defaults.__defaults__, probe.builtin_defaults.__kwdefaults__,
                 probe.builtin_defaults()],
}))
"""


def test_compiled_namespaces_hold_no_builtins_and_defaults_still_evaluate(run_py):
    # Default texts are evaluated against the module's names, which must not
    # leave the evaluation's `__builtins__` behind in the namespace.
    report = child_report(run_py(COMPILED_NAMESPACES))
    assert len(report["holding"]) >= 20 and "corvanthium.state.coe" in report["holding"]
    assert [name for name, holds in report["holding"].items() if holds] == []
    assert report["coe"] == [True, True] and report["to_coe"] is True
    assert report["builtins"] == [[4], {"top": 2}, [4, 2]]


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


@pytest.mark.parametrize(
    "call, error, qualname, source, statement",
    [
        (
            lambda: numaux.find_minima(None, np.zeros(3)),
            TypeError,
            f"{NUMAUX}.find_minima",
            "corvanthium/mathtools/numaux/numaux.cpp",
            "arg_type_test(time",
        ),
        (
            lambda: matrix.exp(np.zeros((2, 3))),
            ValueError,
            "corvanthium.mathtools.matrix.matrix.exp",
            "corvanthium/mathtools/matrix/matrix.cpp",
            "raise_here",
        ),
        (
            lambda: probe.with_defaults(),
            TypeError,
            f"{PROBE}.with_defaults",
            "corvanthium/_probes/runtime_probe.cpp",
            "kWithDefaults{",  # argument errors name the declaration's line
        ),
    ],
)
def test_traceback_entry_names_function_file_and_line(call, error, qualname, source, statement):
    with pytest.raises(error) as info:
        call()
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == qualname
    assert entry.filename == source
    assert statement in source_line(source, entry.lineno)


@pytest.mark.parametrize(
    "given, named",
    [
        ("Point.__reduce__", f"{PROBE}.Point.__reduce__"),
        (f"{PROBE}.Point.__reduce__", f"{PROBE}.Point.__reduce__"),  # a full name is not prefixed again
        (f"{PROBE}_other.f", f"{PROBE}.{PROBE}_other.f"),  # only the path followed by a dot is one
    ],
)
def test_entry_names_the_module_path_once(given, named):
    with pytest.raises(ValueError, match="failed on purpose") as info:
        probe.fail_as(given)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == named


def test_load_failure_names_the_module_line_not_the_runtime(run_py):
    code = fake_time_module("class Time:\n    __slots__ = ()") + f"""
import traceback
try:
    import {NUMAUX}
except ValueError as e:
    entry = traceback.extract_tb(e.__traceback__)[-1]
    print(entry.name, entry.filename, entry.lineno, sep="|")
"""
    name, filename, lineno = output(run_py(code))[1].split("|")
    assert (name, filename) == (f"init {NUMAUX}", "corvanthium/mathtools/numaux/numaux.cpp")
    assert "import_type(" in source_line(filename, int(lineno))


def test_each_entry_names_its_own_function_line(monkeypatch):
    # A failing numpy.zeros inside matrix's helper: every entry names the line
    # of its own function that failed, never the helper's or the runtime's.
    def zeros(**kwargs):
        raise MemoryError("no room")

    monkeypatch.setattr(matrix, "numpy", types.SimpleNamespace(zeros=zeros, eye=np.eye, double=np.double))
    with pytest.raises(MemoryError) as info:
        matrix.exp(np.eye(2) * 0.5)
    ours = [e for e in traceback.extract_tb(info.value.__traceback__) if e.name.startswith("corvanthium.")]
    source = "corvanthium/mathtools/matrix/matrix.cpp"
    assert [(e.name.rsplit(".", 1)[1], e.filename) for e in ours] == [
        ("exp", source), ("c_exp", source), ("scalar_mul", source)
    ]
    statements = [source_line(source, e.lineno) for e in ours]
    assert "c_exp(" in statements[0] and "scalar_mul(" in statements[1] and "zeros(" in statements[2]
    assert "View zeros(" not in statements[2]  # the call in scalar_mul, not the helper itself



# ---------------------------------------------------------------------------
# An allocation slot's keyword dict, when Python runs during the parse

# The name of an unknown keyword is stored in the **kwargs dict, which hashes it:
# a str subclass then runs Python, here emptying every dict that holds the key
# (the call's own keyword dict among them), once. The values in that dict must
# stay alive for the parse and the call.
HASH_EMPTIES_KWARGS = """
import gc
import numpy as np
from corvanthium.state.ephemeris import COEEphemeris

class Key(str):
    emptied = False

    def __hash__(self):
        if not Key.emptied:
            holders = [r for r in gc.get_referrers(self) if type(r) is dict and any(k is self for k in r)]
            for d in holders:
                d.clear()
            Key.emptied = bool(holders)
        return str.__hash__(self)

    __eq__ = str.__eq__

stamps = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(2) * np.timedelta64(60, "s")
e = COEEphemeris(stamps, **{"GM": float("3.5e14"), "frame": "".join(["GC", "RF"]), "mass": np.full(2, 5.0),
                            Key("sma"): [7e6, 8e6], "ecc": [0.1, 0.2], "inc": [0.0, 0.1], "raa": [0.0, 0.0],
                            "arp": [0.0, 0.0], "tra": [0.0, 1.0]})
print(Key.emptied, e.GM, e.frame.name, e.mass.tolist(), e.sma.tolist())
"""


def test_slot_keywords_are_held_while_python_runs_in_the_parse(run_py):
    assert output(run_py(HASH_EMPTIES_KWARGS)) == ["True 350000000000000.0 GCRF [5.0, 5.0] [7000000.0, 8000000.0]"]
