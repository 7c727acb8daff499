"""Key-value forms of Representable (_create_formatted_form)."""

import pytest

from corvanthium.utils.representable import Representable

pytestmark = pytest.mark.usefixtures("settings")

form = Representable._create_formatted_form
ESC = "\x1b"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (({"a": 1, "bbb": 2},), {}, "a:      1\nbbb:    2"),
        (({"a": 1, "bbb": 2},), {"min_gap": 0}, "a:  1\nbbb:2"),
        (({"a": 1, "bbb": 2}, None, 1.9), {}, "a:   1\nbbb: 2"),
        # A recurring styled name keeps the first position and the last value.
        (({"Name": 1, "x": 0, "NAME": 2},), {"uppercase": True}, "NAME:    2\nX:       0"),
        (({"dAta rate": 5},), {"capitalise": True}, "Data rate:    5"),
        (({"dAta rate": 5},), {"capitalize": 1}, "Data rate:    5"),
        (({"dAta rate": 5},), {"capitalise": True, "uppercase": True}, "DATA RATE:    5"),
        (({"a": 1, "b": 2, "c": 3}, ["c", "a"]), {}, "c:    3\na:    1"),
        (({"a": 1, "b": 2}, ["b", "a", "b"]), {}, "b:    2\na:    1"),
        (({"speed": 1.5, "t": "x\ny"},), {}, "speed:    1.5\nt:        x\ny"),
        (({"k": [1, "2"]},), {}, "k:    [1, '2']"),
    ],
)
def test_forms(args, kwargs, expected):
    assert form(*args, **kwargs) == expected


def test_values_start_in_one_column():
    data = {"a": 1, "bbb": 2, "cc": 3}
    lines = form(data, min_gap=3).split("\n")
    assert [line.index(str(v)) for line, v in zip(lines, data.values())] == [7, 7, 7]


def test_arguments_are_not_modified():
    data = {"b": 1, "a": 2}
    order = ["a", "b", "a"]
    form(data, order, uppercase=True)
    assert data == {"b": 1, "a": 2} and order == ["a", "b", "a"]


def test_styled_names_line_up(settings):
    settings(properties_color="red")
    expected = f"{ESC}[91ma{ESC}[0m:      1\n{ESC}[91mbbb{ESC}[0m:    2"
    assert form({"a": 1, "bbb": 2}) == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (({},), {}, ValueError, "empty"),
        (({"a": 1}, []), {}, ValueError, "empty"),
        (({"a": 1}, ["z"]), {}, KeyError, "z"),
        (({1: "x"},), {}, TypeError, r"^Argument 'text' has incorrect type \(expected str, got int\)$"),
        (({1: "x"},), {"uppercase": True}, AttributeError, "upper"),
        ((None,), {}, TypeError, r"^Argument 'data' has incorrect type \(expected dict, got NoneType\)$"),
        (({"a": 1}, ("a",)), {}, TypeError, r"^Argument 'order' has incorrect type \(expected list, got tuple\)$"),
        (({"a": 1},), {"min_gap": "4"}, TypeError, r"^Argument 'min_gap' has incorrect type \(expected int, got str\)$"),
        ((), {}, TypeError, r"^_create_formatted_form\(\) takes at least 1 positional argument \(0 given\)$"),
        (({"a": 1}, None, 4, 0, 0, 0, 0), {}, TypeError, r"takes at most 6 positional arguments \(7 given\)$"),
        (({"a": 1},), {"data": {}}, TypeError, r"got multiple values for keyword argument 'data'"),
    ],
)
def test_form_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        form(*args, **kwargs)


def test_data_subclass_refused_with_note():
    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got Mapping") as info:
        form(Mapping(a=1))
    assert info.value.__notes__


def test_defaults_and_signature():
    function = Representable.__dict__["_create_formatted_form"].__func__
    assert function.__defaults__ == (None, 4, False, False, False)
    assert function.__doc__.splitlines()[0] == (
        "Representable._create_formatted_form(dict data: dict[str, Any], list order: Optional[list[str]] = None, "
        "int min_gap: int = 4, bool uppercase: bool = False, bool capitalise: bool = False, "
        "bool capitalize: bool = False) -> str"
    )
    assert "Creates a :py:class:`string <str>` representation of a form" in function.__doc__
    assert function.__annotations__ == {
        "data": "dict[str, Any]", "order": "Optional[list[str]]", "min_gap": "int", "uppercase": "bool",
        "capitalise": "bool", "capitalize": "bool", "return": "str",
    }


def test_called_through_an_instance():
    class Report(Representable):
        def _get_header(self):
            return "Report"

        def _get_body(self):
            return self._create_formatted_form({"epoch": "2025-01-01", "n": 3})

    assert str(Report()) == (
        "====================\nReport\n--------------------\nepoch:    2025-01-01\nn:        3\n====================\n"
    )


@pytest.mark.parametrize("styled", [1, None, b"a", ["a"]])
def test_property_hook_returning_a_non_text_is_refused(monkeypatch, styled):
    # The hook is looked up on the class at each call, so it may be replaced.
    monkeypatch.setattr(Representable, "_format_as_property", staticmethod(lambda text: styled))
    message = rf"^_format_as_property returned {type(styled).__name__}, expected str$"
    with pytest.raises(TypeError, match=message):
        form({"a": 1})
    with pytest.raises(TypeError, match=message):
        Representable._create_formatted_frame({"a": [1]})


def test_replaced_property_hook_styles_the_names(monkeypatch):
    monkeypatch.setattr(Representable, "_format_as_property", staticmethod(lambda text: f"<{text}>"))
    assert form({"a": 1, "bb": 2}) == "<a>:     1\n<bb>:    2"
    assert Representable._create_formatted_frame({"a": [1]}) == "<   a>\n0  1"
