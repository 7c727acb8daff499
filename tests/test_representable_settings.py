"""The settings file beside corvanthium.utils.representable: shipped values,
reading at every use, and its failures. The `settings` fixture (conftest) points
the module at a file of the test's own."""

import json
from pathlib import Path

import pytest

from corvanthium.utils import representable
from corvanthium.utils.representable import Representable
from support import PLAIN_SETTINGS as PLAIN
from support import Text

SETTINGS_PATH = Path(representable.__file__).parent / "settings.json"

get_option = Representable._Representable__get_option


def test_shipped_settings_are_plain_and_complete():
    shipped = json.loads(SETTINGS_PATH.read_text())
    assert list(shipped) == list(PLAIN)
    for key, value in shipped.items():
        if key.endswith(("_color", "_bold")):
            assert not value, key
    assert shipped["wall_char"] == "="
    assert shipped["fence_char"] == "-"
    assert shipped["header_alignment"] not in ("centre", "right")


def test_shipped_settings_render_plain_frame():
    # No fixture here: the installed file itself.
    assert str(Text("AB", "x")) == "==\nAB\n--\nx\n==\n"


def test_fixture_points_the_module_at_its_own_file(settings):
    installed = SETTINGS_PATH.read_bytes()
    settings(wall_char="#")
    assert get_option("wall_char") == "#"
    settings.path.unlink()
    with pytest.raises(FileNotFoundError):
        get_option("wall_char")
    assert SETTINGS_PATH.read_bytes() == installed


def test_option_values_as_stored(settings):
    settings(wall_char="#", header_bold=True, header_color=None)
    assert get_option("wall_char") == "#"
    assert get_option("header_bold") is True
    assert get_option("header_color") is None


def test_edit_between_two_renderings_shows(settings):
    obj = Text("AB", "x")
    assert str(obj) == "==\nAB\n--\nx\n==\n"
    settings(wall_char="*", fence_char="~")
    assert str(obj) == "**\nAB\n~~\nx\n**\n"


def test_missing_key_raises_key_error(settings):
    options = dict(PLAIN)
    del options["fence_bold"]
    settings.raw(json.dumps(options))
    with pytest.raises(KeyError, match="fence_bold"):
        str(Text("AB", "x"))
    # The wall is made before the fence, so its keys alone still answer.
    assert Representable._Representable__wall(2) == "=="


def test_missing_file_raises(settings):
    settings.path.unlink()
    with pytest.raises(FileNotFoundError):
        get_option("wall_char")


def test_invalid_json_raises_parser_error(settings):
    settings.raw("{not json")
    with pytest.raises(json.JSONDecodeError):
        str(Text("AB", "x"))


def test_header_hook_runs_before_any_option_lookup(settings):
    settings.path.unlink()
    asked = []

    class Failing(Representable):
        def _get_header(self):
            asked.append("header")
            raise RuntimeError("no header")

    with pytest.raises(RuntimeError, match="no header"):
        str(Failing())
    assert asked == ["header"]


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"header_color": "Blue"}, KeyError, "Blue"),
        ({"wall_color": "magenta"}, KeyError, "magenta"),
        (
            {"fence_color": True},
            TypeError,
            r"^Argument 'color' has incorrect type \(expected str, got bool\)$",
        ),
        ({"wall_char": 5}, TypeError, r"^Expected str, got int$"),
        (
            {"fence_char": ["-"], "fence_bold": True},
            TypeError,
            r"^Argument 'text' has incorrect type \(expected str, got list\)$",
        ),
    ],
)
def test_bad_option_values(settings, options, error, message):
    settings(**options)
    with pytest.raises(error, match=message):
        str(Text("AB", "x"))


def test_option_tag_must_be_exactly_str():
    class Tag(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Tag") as info:
        get_option(Tag("wall_char"))
    assert any("Subclasses of built-in types" in note for note in info.value.__notes__)
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        get_option(None)
