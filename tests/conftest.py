"""Fixtures shared by the test files (helpers live in support.py)."""

import json
import textwrap
from pathlib import Path

import pytest

# The helper modules' checks are plain asserts: rewritten by pytest (as the test
# files' are) they hold under python -O too. Registered before the first import.
pytest.register_assert_rewrite("support", "capsules")

from support import PLAIN_SETTINGS, run_python  # noqa: E402

@pytest.fixture
def run_py():
    return run_python


@pytest.fixture
def fake_modules(tmp_path):
    """Writes small outside modules into a temp directory: fake_modules({"scipy/__init__.py": text})
    returns the directory to put ahead of sys.path."""

    def write(files):
        for rel, text in files.items():
            target = tmp_path / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(text))
        return tmp_path

    return write


@pytest.fixture
def settings(tmp_path, monkeypatch):
    """The representable module reading its options from a settings file of the
    test's own (the installed file is never touched): `settings(**options)`
    writes the plain options with `options` replacing some; `settings.raw(text)`
    writes any text; `settings.path` is the file."""
    from corvanthium.utils import representable

    # The module reads settings.json beside its own file, at every use.
    path = tmp_path / "settings.json"
    monkeypatch.setattr(representable, "__file__", str(tmp_path / Path(representable.__file__).name))

    def write(**options):
        path.write_text(json.dumps({**PLAIN_SETTINGS, **options}))

    write.raw = path.write_text
    write.path = path
    write()
    return write
