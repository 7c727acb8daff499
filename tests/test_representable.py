"""corvanthium.utils.representable: framed text, styling, the class surface,
pickling, subclasses in Python and in another C++ module, and loading."""

import ctypes
import gc
import pickle
import subprocess
import sys
import textwrap

import pytest

from corvanthium.utils import representable
from corvanthium.utils._representable_probe import Probe
from corvanthium.utils.representable import Representable
from support import Text

pytestmark = pytest.mark.usefixtures("settings")

ESC = "\x1b"
unpickle = representable.__pyx_unpickle_Representable


def red(text):
    return f"{ESC}[91m{text}{ESC}[0m"


def bold(text):
    return f"{ESC}[1m{text}{ESC}[0m"


# ---------------------------------------------------------------------------
# Frames with plain options


@pytest.mark.parametrize(
    "header, body, expected",
    [
        ("AB", "x", "==\nAB\n--\nx\n==\n"),
        # The placeholder line does not count, although it is the longest.
        ("H", "a\n{fence}\nbcd", "===\nH\n---\na\n---\nbcd\n===\n"),
        ("Orbit", "{fence}", "=====\nOrbit\n-----\n-----\n=====\n"),
        ("Head", "", "====\nHead\n----\n\n====\n"),
        ("", "", "\n\n\n\n\n"),
        ("x", "wide line", "=========\nx\n---------\nwide line\n=========\n"),
        # The header counts all its characters as returned, newlines included.
        ("A\nB", "x", "===\nA\nB\n---\nx\n===\n"),
        # Doubled braces print single ones; other placeholders count as written.
        ("T", "{{x}}", "=====\nT\n-----\n{x}\n=====\n"),
        ("hd", "<{header}>", "==========\nhd\n----------\n<hd>\n==========\n"),
        ("x", "a {wall} b", "==========\nx\n----------\na ========== b\n==========\n"),
        # Only whole lines holding {fence} are skipped.
        ("ab", "{fence}{fence}{fence}", "==\nab\n--\n------\n==\n"),
    ],
)
def test_frames(header, body, expected):
    text = str(Text(header, body))
    assert text == expected
    assert text.count("\n") == body.count("\n") + header.count("\n") + 5


def test_repr_is_str():
    obj = Text("AB", "x")
    assert repr(obj) == str(obj) == "==\nAB\n--\nx\n==\n"


@pytest.mark.parametrize(
    "body, width",
    [
        (red("abc"), 3),
        (bold(red("ab")), 2),
        # A sequence of another code (31) is not this module's: it counts.
        (f"{ESC}[31mab{ESC}[0m", 7),
        # Codes are removed in their list order: removing the reset first can
        # form a bold sequence, which is removed next.
        (f"{ESC}[{ESC}[0m1mab", 2),
    ],
)
def test_escape_codes_not_counted(body, width):
    assert str(Text("H", body)) == f"{'=' * width}\nH\n{'-' * width}\n{body}\n{'=' * width}\n"


def test_property_styled_body_line_counts_visible_characters(settings):
    settings(properties_color="red", properties_bold=True)
    line = Representable._format_as_property("abcd")
    assert line == bold(red("abcd"))
    assert str(Text("H", line)) == f"====\nH\n----\n{line}\n====\n"


@pytest.mark.parametrize(
    "alignment, body, header_line",
    [
        ("centre", "abcdef", "  ab  "),
        ("centre", "abcde", " ab  "),
        ("right", "abcdef", "    ab"),
        ("Centre", "abcdef", "ab"),
        ("center", "abcdef", "ab"),
        ("left", "abcdef", "ab"),
        (None, "abcdef", "ab"),
    ],
)
def test_header_alignment(settings, alignment, body, header_line):
    settings(header_alignment=alignment)
    width = len(body)
    assert str(Text("ab", body)) == f"{'=' * width}\n{header_line}\n{'-' * width}\n{body}\n{'=' * width}\n"


def test_coloured_centred_header_centres_visible_characters(settings):
    settings(header_alignment="centre", header_color="blue", header_bold=True)
    styled = bold(f"{ESC}[94mab{ESC}[0m")
    assert str(Text("ab", "abcdef")) == f"======\n  {styled}  \n------\nabcdef\n======\n"


def test_coloured_rules(settings):
    settings(wall_color="red", wall_bold=True, fence_color="green")
    wall = bold(red("=="))
    fence = f"{ESC}[92m--{ESC}[0m"
    assert str(Text("AB", "x\n{fence}\ny")) == f"{wall}\nAB\n{fence}\nx\n{fence}\ny\n{wall}\n"


def test_rule_character_of_several_characters(settings):
    settings(wall_char="=-")
    assert str(Text("abc", "x")) == "=-=-=-\nabc\n---\nx\n=-=-=-\n"


@pytest.mark.parametrize(
    "body, error",
    [("{x}", KeyError), ("{}", IndexError), ("a { b", ValueError), ("a } b", ValueError)],
)
def test_body_braces_fail_in_second_pass(body, error):
    with pytest.raises(error):
        str(Text("H", body))


def test_header_must_be_text():
    with pytest.raises(TypeError):
        str(Text(5, "x"))


def test_body_must_be_text():
    with pytest.raises(AttributeError):
        str(Text("H", 5))


def test_base_hooks_raise_not_implemented():
    obj = Representable()
    with pytest.raises(NotImplementedError) as info:
        str(obj)
    assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        repr(obj)


def test_header_hook_is_asked_first():
    asked = []

    class OnlyBody(Representable):
        def _get_body(self):
            asked.append("body")
            return "x"

    class OnlyHeader(Representable):
        def _get_header(self):
            asked.append("header")
            return "H"

    with pytest.raises(NotImplementedError):
        str(OnlyBody())
    with pytest.raises(NotImplementedError):
        str(OnlyHeader())
    assert asked == ["header"]


def test_allocation_ignores_arguments():
    obj = Representable(1, 2, key=3)
    assert obj.__dict__ == {}


# ---------------------------------------------------------------------------
# Styling methods


def test_available_colors():
    assert Representable._available_colors == {
        "blue": f"{ESC}[94m{{}}{ESC}[0m",
        "cyan": f"{ESC}[96m{{}}{ESC}[0m",
        "darkcyan": f"{ESC}[36m{{}}{ESC}[0m",
        "green": f"{ESC}[92m{{}}{ESC}[0m",
        "purple": f"{ESC}[95m{{}}{ESC}[0m",
        "red": f"{ESC}[91m{{}}{ESC}[0m",
        "yellow": f"{ESC}[93m{{}}{ESC}[0m",
    }


def test_colour_and_bold_formatting():
    color = Representable._Representable__get_color_formatted_text
    assert color("x", "blue") == f"{ESC}[94mx{ESC}[0m"
    assert color(text="{}", color="darkcyan") == f"{ESC}[36m{{}}{ESC}[0m"
    with pytest.raises(KeyError, match="Blue"):
        color("x", "Blue")
    assert Representable._Representable__get_bold_formatted_text("x") == bold("x")


def test_parse_color():
    assert Representable.parse_color("Blue") == "blue"
    assert Representable().parse_color("YELLOW") == "yellow"
    with pytest.raises(ValueError, match=r"^There is no color named MaGenta available$"):
        Representable.parse_color("MaGenta")


@pytest.mark.parametrize(
    "length, expected",
    [(3, "==="), (7.9, "======="), (True, "="), (0, ""), (-2, "")],
)
def test_wall_length_conversion(length, expected):
    assert Representable._Representable__wall(length) == expected
    assert Representable._Representable__fence(length=length) == expected.replace("=", "-")


def test_wall_length_refuses_text():
    with pytest.raises(TypeError, match=r"^Argument 'length' has incorrect type \(expected int, got str\)$"):
        Representable._Representable__wall("3")


def test_format_as_property_plain_and_styled(settings):
    assert Representable._format_as_property("name") == "name"
    settings(properties_color="cyan")
    assert Representable._format_as_property("name") == f"{ESC}[96mname{ESC}[0m"
    settings(properties_bold=True)
    assert Representable._format_as_property("name") == bold("name")


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (3, "int")])
def test_format_as_property_refuses_non_text(value, got):
    with pytest.raises(TypeError, match=rf"^Argument 'text' has incorrect type \(expected str, got {got}\)$"):
        Representable._format_as_property(value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Representable.parse_color(), r"parse_color\(\) takes exactly 1 positional argument \(0 given\)"),
        (lambda: Representable.parse_color("a", "b"), r"takes exactly 1 positional argument \(2 given\)"),
        (lambda: Representable.parse_color(colour="a"), r"got an unexpected keyword argument 'colour'"),
        (lambda: Representable.parse_color("a", color="b"), r"got multiple values for keyword argument 'color'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_forms_and_tables_style_names_through_the_class(monkeypatch):
    class Shouting(Representable):
        _format_as_property = staticmethod(lambda text: "X")

    # A subclass's own override is not asked ...
    assert Shouting()._create_formatted_form({"a": 1, "bb": 2}) == "a:     1\nbb:    2"
    assert Shouting()._create_formatted_frame({"a": [1]}) == "   a\n0  1"
    # ... the method the class holds at the call is.
    monkeypatch.setattr(Representable, "_format_as_property", staticmethod(lambda text: f"<{text}>"))
    assert Shouting()._create_formatted_form({"a": 1, "bb": 2}) == "<a>:     1\n<bb>:    2"
    assert Representable._create_formatted_frame({"a": [1]}) == "<   a>\n0  1"


# ---------------------------------------------------------------------------
# Class surface


def test_module_attributes():
    public = {name for name in vars(representable) if not name.startswith("__") or name.startswith("__pyx")}
    assert public == {
        "pandas", "json", "collections", "Path", "Optional", "Any", "Representable",
        "__pyx_unpickle_Representable",
    }
    assert representable.__test__ == {}


@pytest.mark.parametrize(
    "attribute, first_line, annotations",
    [
        ("_Representable__get_option", "Representable.__get_option(str option_tag: str) -> str | bool",
         {"option_tag": "str", "return": "str | bool"}),
        ("_Representable__get_color_formatted_text",
         "Representable.__get_color_formatted_text(str text: str, str color: str) -> str",
         {"text": "str", "color": "str", "return": "str"}),
        ("_Representable__get_bold_formatted_text", "Representable.__get_bold_formatted_text(str text: str) -> str",
         {"text": "str", "return": "str"}),
        ("_Representable__wall", "Representable.__wall(int length: int) -> str", {"length": "int", "return": "str"}),
        ("_Representable__fence", "Representable.__fence(int length: int) -> str",
         {"length": "int", "return": "str"}),
        ("_format_as_property", "Representable._format_as_property(str text: str) -> str",
         {"text": "str", "return": "str"}),
        ("_get_header", "Representable._get_header(self) -> str", {"return": "str"}),
        ("_get_body", "Representable._get_body(self) -> str", {"return": "str"}),
        ("parse_color", "Representable.parse_color(str color: str) -> str", {"color": "str", "return": "str"}),
    ],
)
def test_method_docstrings_and_annotations(attribute, first_line, annotations):
    function = Representable.__dict__[attribute]
    function = getattr(function, "__func__", function)
    assert function.__doc__.splitlines()[0] == first_line
    assert function.__annotations__ == annotations


def test_static_and_instance_methods():
    static = [
        "_Representable__get_option", "_Representable__get_color_formatted_text",
        "_Representable__get_bold_formatted_text", "_Representable__wall", "_Representable__fence",
        "_format_as_property", "_create_formatted_frame", "_create_formatted_form", "parse_color",
    ]
    for name in static:
        assert isinstance(Representable.__dict__[name], staticmethod), name
    for name in ("_get_header", "_get_body", "__reduce__", "__setstate__"):
        assert not isinstance(Representable.__dict__[name], (staticmethod, classmethod)), name
    private_docs = [Representable.__dict__[n].__func__.__doc__ for n in static[1:5]]
    assert all("\n" not in doc for doc in private_docs)


def test_class_docstring_tells_the_brace_rule():
    doc = Representable.__doc__
    assert doc.startswith("Objects with a nice representation on console")
    assert "two passes" in doc and "{fence}" in doc and "double every other brace" in doc


def test_instance_dictionary_and_subclassing():
    obj = Representable()
    obj.x = 1
    assert obj.__dict__ == {"x": 1}
    assert Representable.__basicsize__ == object.__basicsize__ + 8
    assert "__pyx_vtable__" not in Representable.__dict__


def clear_slot(obj):
    """Runs the class's garbage-collection clearing on a live object, as the
    collector does to the members of a cycle."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), 51))  # Py_tp_clear
    assert tp_clear(obj) == 0


@pytest.mark.parametrize("make", [lambda: Tagged("H", "b"), lambda: Probe("p"), Representable])
def test_cleared_object_keeps_a_sound_dictionary_slot(make):
    # Clearing empties the slot instead of storing None there: with None in the
    # slot, a later attribute lookup raises SystemError and an assignment crashes.
    obj = make()
    obj.a = 1
    clear_slot(obj)
    with pytest.raises(AttributeError):
        obj.a
    assert obj.__reduce__()[1][2] == ()
    obj.b = 2
    assert obj.__dict__ == {"b": 2}
    again = make()
    clear_slot(again)
    again.__setstate__(({"c": 3},))
    assert again.__dict__ == {"c": 3}


# ---------------------------------------------------------------------------
# Pickling


class Tagged(Text):
    pass


def test_pickle_round_trip_keeps_attributes():
    obj = Tagged("AB", "x")
    obj.extra = [1, 2]
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is Tagged
    assert copy.__dict__ == {"header": "AB", "body": "x", "extra": [1, 2]}
    assert str(copy) == str(obj)


def test_reduce_values():
    empty = Representable()
    assert empty.__reduce__() == (unpickle, (Representable, 0xE3B0C44, ()))
    obj = Representable()
    obj.a = 1
    assert obj.__reduce__() == (unpickle, (Representable, 0xE3B0C44, None), ({"a": 1},))
    again = pickle.loads(pickle.dumps(empty))
    assert type(again) is Representable and again.__dict__ == {}


@pytest.mark.parametrize("checksum", [0xE3B0C44, 0xDA39A3E, 0xD41D8CD])
def test_unpickle_accepts_the_three_checksums(checksum):
    obj = unpickle(Tagged, checksum, ({"header": "H", "body": "b"},))
    assert type(obj) is Tagged and str(obj) == "=\nH\n-\nb\n=\n"
    assert unpickle(__pyx_type=Tagged, __pyx_checksum=checksum, __pyx_state=None).__dict__ == {}


@pytest.mark.parametrize("checksum, shown", [(0x1234, "0x1234"), (-1, "0x-1"), (0xFFFFFFFFF, "0xfffffffff")])
def test_unpickle_refuses_other_checksums(checksum, shown):
    message = f"Incompatible checksums ({shown} vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())"
    with pytest.raises(pickle.PickleError) as info:
        unpickle(Representable, checksum, None)
    assert str(info.value) == message


def test_unpickle_refuses_foreign_class_and_state():
    with pytest.raises(TypeError, match="not a subtype of Representable"):
        unpickle(dict, 0xE3B0C44, None)
    with pytest.raises(TypeError, match=r"Argument '__pyx_state' has incorrect type \(expected tuple, got list\)"):
        unpickle(Representable, 0xE3B0C44, [{"a": 1}])


def test_setstate():
    obj = Representable()
    obj.__setstate__(({"a": 1},))
    obj.__setstate__((None,))
    obj.__setstate__(())
    assert obj.__dict__ == {"a": 1}
    with pytest.raises(TypeError, match=r"^cannot pass None into a C function argument that is declared 'not None'$"):
        obj.__setstate__(None)
    with pytest.raises(TypeError, match=r"expected tuple, got dict"):
        obj.__setstate__({"a": 1})


def test_pickling_methods_check_self():
    # Refused as by every method of a compiled class: by the runtime, before the body.
    needs = r"^descriptor '{}' requires a 'corvanthium\.utils\.representable\.Representable' object but received a '{}'$"
    with pytest.raises(TypeError, match=needs.format("__setstate__", "int")):
        Representable.__setstate__(5, ({"a": 1},))
    with pytest.raises(TypeError, match=needs.format("__reduce__", "str")):
        Representable.__reduce__("x")
    with pytest.raises(TypeError, match=r"^unbound method corvanthium\.utils\.representable\.Representable\.__reduce__\(\) needs an argument$"):
        Representable.__reduce__()


# ---------------------------------------------------------------------------
# A subclass in another C++ module


def test_probe_derives_across_modules():
    assert Probe.__mro__ == (Probe, Representable, object)
    assert Probe.__basicsize__ == Representable.__basicsize__ + 8


def test_probe_renders():
    probe = Probe("x")
    probe.a = 1
    expected = (
        "================\n"
        "Probe x\n"
        "----------------\n"
        "label:         x\n"
        "attributes:    1\n"
        "----------------\n"
        "end\n"
        "================\n"
    )
    assert str(probe) == expected


def test_crafted_pickle_goes_through_the_class_allocation():
    # The object is made by Probe's own allocation, so its C field is set.
    probe = unpickle(Probe, 0xE3B0C44, ({"a": 1, "b": 2},))
    assert type(probe) is Probe and probe.label == "probe"
    assert probe.__dict__ == {"a": 1, "b": 2}
    assert "label:         probe\nattributes:    2\n" in str(probe)


class _Finalised:
    count = 0

    def __del__(self):
        _Finalised.count += 1


@pytest.mark.parametrize("make", [lambda: Tagged("H", "b"), lambda: Probe("p"), Representable])
def test_cycles_through_the_dictionary_are_collected(make):
    before = _Finalised.count
    obj = make()
    obj.me = obj
    obj.marker = _Finalised()
    del obj
    gc.collect()
    assert _Finalised.count == before + 1


# ---------------------------------------------------------------------------
# Loading


def run(code, *, path=None):
    env_path = [str(path)] if path else []
    prelude = f"import sys; sys.path[:0] = {env_path!r}\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True)


def test_loads_in_fresh_interpreter():
    result = run(
        """
        import sys
        import corvanthium.utils._representable_probe as probe
        import corvanthium.utils.representable as rep
        assert probe.Probe.__base__ is rep.Representable
        assert "pandas" in sys.modules
        print(rep.Representable.__module__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "corvanthium.utils.representable"


def test_failed_load_reports_init_and_next_import_starts_afresh(tmp_path):
    (tmp_path / "pandas.py").write_text("raise ImportError('pandas is broken')\n")
    result = run(
        """
        import sys, traceback
        try:
            import corvanthium.utils.representable
        except ImportError as e:
            names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
            print("init corvanthium.utils.representable" in names, e)
        sys.modules.pop("pandas", None)
        sys.path.pop(0)
        import corvanthium.utils.representable as rep
        print(rep.Representable.parse_color("Red"))
        """,
        path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True pandas is broken", "red"]
