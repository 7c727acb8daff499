"""Signatures of the compiled functions: `inspect.signature` and `help()` see
their parameters, defaults and annotations."""

import importlib
import inspect
import pkgutil
import pydoc

import pytest

import corvanthium
import corvanthium._runtime_probe as probe
import corvanthium.mathtools.matrix.matrix as matrix
import corvanthium.mathtools.numaux.numaux as numaux
import corvanthium.state.coe as coe
import corvanthium.time.format as fmt
from corvanthium.constants import EARTH_GM
from corvanthium.utils.representable import Representable

P = inspect.Parameter
FUNCTION = type(matrix.exp)


def compiled_functions():
    """Every function of the shared type in the package's modules and classes."""
    found = {}

    def visit(namespace, where, classes):
        for key, value in list(vars(namespace).items()):
            if isinstance(value, staticmethod):
                value = value.__func__
            if isinstance(value, FUNCTION):
                found.setdefault(id(value), (f"{where}.{key}", value))
            elif isinstance(value, type) and value.__module__.startswith("corvanthium") and value not in classes:
                classes.add(value)
                visit(value, f"{where}.{key}", classes)

    classes = set()
    for info in pkgutil.walk_packages(corvanthium.__path__, "corvanthium."):
        visit(importlib.import_module(info.name), info.name, classes)
    return sorted(found.values(), key=lambda item: item[0])


ALL = compiled_functions()


def test_the_walk_finds_the_modules_functions():
    names = {name for name, _ in ALL}
    assert {"corvanthium.mathtools.numaux.numaux.find_minima", "corvanthium.state.coe.coe_from_sv",
            "corvanthium.utils.representable.Representable._create_formatted_frame"} <= names
    assert len(ALL) > 50


class Unusable:
    """An argument no function accepts: calls with it fail before doing anything."""


@pytest.mark.parametrize("name, func", ALL, ids=[name for name, _ in ALL])
def test_every_function_has_a_signature_true_to_its_arguments(name, func):
    sig = inspect.signature(func)
    assert sig.return_annotation == func.__annotations__.get("return", inspect.Signature.empty)
    for p in sig.parameters.values():
        assert p.annotation == func.__annotations__.get(p.name, P.empty)
    # Every named parameter is one the function's own argument parsing knows.
    for p in sig.parameters.values():
        if p.kind not in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY):
            continue
        try:
            func(**{p.name: Unusable()})
        except Exception as e:  # the call itself must fail, never on the keyword
            assert "unexpected keyword argument" not in str(e), (p.name, e)
    if not any(p.kind == P.VAR_KEYWORD for p in sig.parameters.values()):
        with pytest.raises(TypeError):
            func(no_such_parameter=1)


@pytest.mark.parametrize(
    "func, text",
    [
        (numaux.find_minima,
         "(time: 'Time', signal: 'NDArray[numpy.double]', **kwargs) -> 'tuple[Time, NDArray[numpy.double]]'"),
        (matrix.exp, "(a: 'ndarray[double]') -> 'ndarray[double]'"),
        (fmt.jd12_from_dtf, "(dtf: 'ndarray[DTF]', scale: 'str') -> 'ndarray[jd_t]'"),
        (fmt.jd_from_jd12, "(jd12)"),
        (coe.orp_from_sma,
         f"(sma: 'double | ndarray[double]', GM: 'double' = {EARTH_GM!r}) -> 'double | ndarray[double]'"),
        (Representable._create_formatted_form,
         "(data: 'dict[str, Any]', order: 'Optional[list[str]]' = None, min_gap: 'int' = 4, "
         "uppercase: 'bool' = False, capitalise: 'bool' = False, capitalize: 'bool' = False) -> 'str'"),
        (Representable._get_header, "(self) -> 'str'"),
        (Representable.__dict__["_Representable__wall"], "(length: 'int') -> 'str'"),
        # Annotations are the function's own (the docstring's types are text).
        (Representable.__setstate__, "(self, state)"),
        (probe.with_defaults, "(a, b: 'float' = 2.5, *, c: 'str' = 'x') -> 'tuple'"),
        (probe.echo, "(*args, **kwargs)"),
        (probe.head, "(x, *rest)"),
        (probe.not_none, "(x)"),
        # Defaults shown only in the docstring are read from it.
        (probe.view, "(obj, dtype='double', ndim=2, readonly=False)"),
        (fmt.__pyx_unpickle_Enum, "(*args, **kwargs)"),
    ],
)
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_bound_methods_drop_self_and_defaults_are_the_functions_own():
    assert str(inspect.signature(Representable()._get_body)) == "() -> 'str'"
    sig = inspect.signature(coe.coe_from_sv)
    assert sig.parameters["GM"].default is coe.coe_from_sv.__defaults__[0]
    assert sig.bind([1.0, 0, 0], [0, 1.0, 0]).arguments.keys() == {"r", "v"}
    with pytest.raises(TypeError):
        sig.bind([1.0, 0, 0])


def test_signature_follows_replaced_defaults_and_annotations():
    f = probe.with_defaults
    saved = f.__defaults__, f.__kwdefaults__, f.__annotations__
    try:
        f.__defaults__ = (7,)
        f.__kwdefaults__ = {"c": "y"}
        f.__annotations__ = {"a": "int"}
        assert str(inspect.signature(f)) == "(a: 'int', b=7, *, c='y')"
    finally:
        f.__defaults__, f.__kwdefaults__, f.__annotations__ = saved


def test_help_shows_the_parameters():
    text = pydoc.render_doc(numaux.find_minima, renderer=pydoc.plaintext)
    assert "find_minima(time: 'Time', signal: 'NDArray[numpy.double]', **kwargs)" in text
    text = pydoc.render_doc(Representable, renderer=pydoc.plaintext)
    assert "parse_color(color: 'str') -> 'str'" in text
    assert "__setstate__(self, state)" in text
