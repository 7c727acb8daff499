"""Tables of Representable over pandas (_create_formatted_frame). The expected
texts are pandas' own layout of the header aliases and value texts that the
alignment entries produce; with row labels shown, each aligned value follows one
space (the layout of pandas 2, which the table keeps on every pandas)."""

import datetime

import numpy as np
import pandas as pd
import pytest

from corvanthium.utils.representable import Representable

pytestmark = pytest.mark.usefixtures("settings")

frame = Representable._create_formatted_frame
ESC = "\x1b"
A = {"a": [3, 10, 2]}  # value texts "3", "10", "2": W = 2


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, "    a\n0   3\n1  10\n2   2"),
        # Sorting compares texts; the labels are those the rows had before.
        ({"sort_values_by": "a"}, "    a\n1  10\n2   2\n0   3"),
        ({"sort_values_by": ["a"], "index_offset": 5}, "    a\n1  10\n2   2\n0   3"),
        ({"index": False}, " a\n 3\n10\n 2"),
        ({"index": 0}, " a\n 3\n10\n 2"),
        # Left: header alias "a " and values "3 ", "10", "2 ".
        ({"alignment": {"a": {"header": "left", "values": "left"}}}, "   a \n0  3 \n1  10\n2  2 "),
        ({"alignment": {"a": {"header": "LEFT", "values": "L"}}}, "   a \n0  3 \n1  10\n2  2 "),
        ({"alignment": {"a": {"header": "left", "values": "left"}}, "index": False}, "a \n3 \n10\n2 "),
        # Header only: values right-aligned after two spaces ("   3", "  10").
        ({"alignment": {"a": {"header": "left"}}}, "     a \n0     3\n1    10\n2     2"),
        # An entry with neither key right-aligns both: alias "   a".
        ({"alignment": {"a": {"other": 1}}}, "      a\n0     3\n1    10\n2     2"),
        ({"alignment": {"a": {}}}, "    a\n0   3\n1  10\n2   2"),
        ({"alignment": {"a": None}}, "    a\n0   3\n1  10\n2   2"),
        ({"alignment": {}}, "    a\n0   3\n1  10\n2   2"),
    ],
)
def test_single_column_tables(kwargs, expected):
    assert frame(A, **kwargs) == expected


def test_centre_and_mixed_alignment():
    data = {"name": ["x", "yyy"], "v": [1.5, -2]}
    alignment = {"name": {"header": "left", "values": "left"}, "v": {"header": "centre", "values": "right"}}
    # name: W = 3, alias "name" (not cut), values "x  ", "yyy";
    # v: texts "1.5", "-2.0", W = 4, alias " v  ", values "   1.5", "  -2.0".
    assert frame(data, alignment=alignment) == "  name     v  \n0  x       1.5\n1  yyy    -2.0"
    centred = frame({"c": ["1", "333"]}, alignment={"c": {"header": "c", "values": "center"}})
    # c: W = 3, alias " c ", values " 1 ", "333".
    assert centred == "    c \n0   1 \n1  333"


def test_width_is_measured_over_all_rows_at_use():
    data = {"a": [str(i) for i in range(12)]}
    text = frame(data, max_rows=4, alignment={"a": {"values": "left"}})
    # W = 2 over all twelve rows, although the first shown ones are shorter.
    assert text == "      a\n0    0 \n1    1 \n..  ...\n10   10\n11   11"


# Missing values print as their own texts, and aligned columns are measured on
# those texts, whatever the pandas (pandas 3 keeps them missing through astype(str)).
@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        ({"a": [1.5, np.nan]}, {}, "     a\n0  1.5\n1  nan"),
        ({"a": [1.5, np.nan]}, {"alignment": {"a": {"header": "left", "values": "left"}}}, "   a  \n0  1.5\n1  nan"),
        ({"a": [np.nan, np.nan]}, {}, "     a\n0  nan\n1  nan"),
        # An all-NaN column has texts of width 3: its format is "  {:>3s}".
        ({"a": [np.nan, np.nan]}, {"alignment": {"a": {"values": "right"}}}, "       a\n0    nan\n1    nan"),
        ({"b": ["x", None]}, {}, "      b\n0     x\n1  None"),
        ({"b": ["xyz", None]}, {"alignment": {"b": {"values": "left"}}}, "       b\n0   xyz \n1   None"),
        ({"c": [None, None]}, {"alignment": {"c": {"values": "centre"}}}, "       c\n0   None\n1   None"),
        ({"n": [np.nan, "y"]}, {}, "     n\n0  nan\n1    y"),
        ({"t": [datetime.datetime(2020, 1, 1), None]}, {}, "            t\n0  2020-01-01\n1         NaT"),
        ({"i": pd.array([1, None], dtype="Int64")}, {}, "      i\n0     1\n1  <NA>"),
        # Sorting compares the texts: "1" < "None" < "nan" < "s".
        ({"m": [1, "s", None, np.nan]}, {"sort_values_by": "m"}, "      m\n0     1\n2  None\n3   nan\n1     s"),
        (
            {"a": [np.nan, 2.5], "b": [None, "q"]},
            {"alignment": {"a": {"values": "left"}, "b": {"header": "left", "values": "left"}}, "index": False},
            "    a b   \n  nan None\n  2.5 q   ",
        ),
        (pd.DataFrame({"b": pd.Series(["x", None], dtype=object)}), {}, "      b\n0     x\n1  None"),
    ],
)
def test_missing_values_print_as_their_texts(data, kwargs, expected):
    assert frame(data, **kwargs) == expected


def test_rows_from_a_one_pass_iterable():
    rows = iter([["x", None], ["yy", "z"]])
    assert frame(rows, columns=["a", "b"]) == "    a     b\n0   x  None\n1  yy     z"


@pytest.mark.parametrize(
    "offset, labels",
    [({}, ["1", "2", "3"]), ({"index_offset": 0}, ["0", "1", "2"]), ({"index_offset": 7.5}, ["7", "8", "9"])],
)
def test_nullable_integer_index_is_renumbered(offset, labels):
    table = pd.DataFrame({"a": [3, 10, 2]}, index=pd.Index([40, 50, 60], dtype="Int64"))
    lines = frame(table, **offset).split("\n")
    assert [line.split()[0] for line in lines[1:]] == labels


def test_nullable_integer_index_renumbered_after_sorting():
    table = pd.DataFrame({"a": [3, 10, 2]}, index=pd.Index([40, 50, 60], dtype="Int64"))
    assert frame(table, sort_values_by="a") == "    a\n1  10\n2   2\n3   3"


def test_columns_and_row_dicts():
    assert frame({"b": [1, 2], "a": [3, 4]}, columns=["a", "b"]) == "   a  b\n0  3  1\n1  4  2"
    assert frame({"a": {"r1": 1, "r2": 22}}) == "     a\nr1   1\nr2  22"


def test_pandas_shortens_long_tables_and_values():
    assert frame({"a": list(range(10))}, max_rows=4) == "    a\n0   0\n1   1\n.. ..\n8   8\n9   9"
    assert frame({"a": ["abcdefghij"]}, max_colwidth=6) == "       a\n0  ab..."
    lines = frame({"a": ["x" * 60] * 40}).split("\n")
    assert len(lines) == 1 + 30 + 1
    assert lines[1].endswith("x" * 46 + "...")


def test_empty_table():
    assert frame({"a": []}) == "Empty DataFrame\nColumns: [a]\nIndex: []"
    with pytest.raises(ValueError):
        frame({"a": []}, alignment={"a": {"header": "left"}})


def test_alignment_entries_are_consumed():
    entry = {"header": "left", "values": "left", "note": 1}
    alignment = {"a": entry, "zz": {"header": "right"}}
    first = frame(A, alignment=alignment)
    assert first == "   a \n0  3 \n1  10\n2  2 "
    assert alignment == {"zz": {"header": "right"}}
    assert entry == {"note": 1}
    alignment["a"] = entry
    assert frame(A, alignment=alignment) == "      a\n0     3\n1    10\n2     2"


@pytest.mark.parametrize(
    "entry, message",
    [
        ({"header": "middle"}, r"^Unexpected value for header alignment: middle$"),
        ({"header": "Middle"}, r"^Unexpected value for header alignment: middle$"),
        ({"header": "left", "values": "MIDDLE"}, r"middle"),
    ],
)
def test_unexpected_alignment_words(entry, message):
    with pytest.raises(ValueError, match=message):
        frame(A, alignment={"a": entry})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"columns": ("a",)}, TypeError, r"^Argument 'columns' has incorrect type \(expected list, got tuple\)$"),
        ({"alignment": [("a", {})]}, TypeError, r"^Argument 'alignment' has incorrect type \(expected dict, got list\)$"),
        ({"index_offset": "1"}, TypeError, r"^Argument 'index_offset' has incorrect type \(expected int, got str\)$"),
        ({"max_rows": None}, TypeError, r"^Argument 'max_rows' has incorrect type \(expected int, got NoneType\)$"),
        ({"alignment": {"a": ["left"]}}, TypeError, r"pop"),
        ({"alignment": {"a": 5}}, AttributeError, r"pop"),
        ({"alignment": {"a": {"header": 1}}}, AttributeError, r"lower"),
        ({"sort_values_by": "missing"}, KeyError, r"missing"),
    ],
)
def test_table_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        frame(A, **kwargs)


def test_integer_column_name_with_alignment_fails_in_format():
    with pytest.raises(ValueError):
        frame({0: [1]}, alignment={0: {"header": "left"}})


def test_styled_header_line_only(settings):
    settings(properties_color="purple", properties_bold=True)
    text = frame(A)
    assert text == f"{ESC}[1m{ESC}[95m    a{ESC}[0m{ESC}[0m\n0   3\n1  10\n2   2"


def test_defaults_and_signature():
    function = Representable.__dict__["_create_formatted_frame"].__func__
    assert function.__defaults__ == (None, None, None, True, 1, 50, 30)
    assert function.__doc__.splitlines()[0] == (
        "Representable._create_formatted_frame(data: dict | pandas.DataFrame, list columns: Optional[list[str]] = None, "
        "sort_values_by: Optional[str | list[str]] = None, dict alignment: Optional[dict[str, dict]] = None, "
        "bool index: bool = True, int index_offset: int = 1, int max_colwidth: int = 50, int max_rows: int = 30) -> str"
    )
    assert "Creates a :py:class:`string <str>` representation of a table" in function.__doc__
    assert "{'col1': {'header': 'left', 'values': 'left'}" in function.__doc__
    assert function.__annotations__ == {
        "data": "dict | pandas.DataFrame", "columns": "Optional[list[str]]",
        "sort_values_by": "Optional[str | list[str]]", "alignment": "Optional[dict[str, dict]]",
        "index": "bool", "index_offset": "int", "max_colwidth": "int", "max_rows": "int", "return": "str",
    }


def test_form_and_table_in_one_body():
    # As a state-vector ephemeris builds its body: a form, a fence, a table.
    class Ephemeris(Representable):
        def _get_header(self):
            return "Ephemeris"

        def _get_body(self):
            summary = self._create_formatted_form({"size": 2, "frame": "GCRF"})
            table = self._create_formatted_frame({"t": ["0", "60"], "x": [7000.0, 7001.5]})
            return summary + "\n{fence}\n" + table

    assert str(Ephemeris()) == (
        "==============\n"
        "Ephemeris\n"
        "--------------\n"
        "size:     2\n"
        "frame:    GCRF\n"
        "--------------\n"
        "    t       x\n"
        "0   0  7000.0\n"
        "1  60  7001.5\n"
        "==============\n"
    )
