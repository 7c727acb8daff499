"""Fixtures shared by the test files (helpers live in support.py)."""

import json
import sys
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


# ---------------------------------------------------------------------------
# Parallel runs (pytest-xdist): `-n N` keeps each xdist_group on one worker, and
# the workers run as this interpreter does. xdist starts them as plain `python`,
# which under `python -O` would run the suite with assertions on again.


def pytest_configure(config):
    option = config.option
    if hasattr(config, "workerinput"):
        import corvanthium

        expected = (config.workerinput.get("debug", __debug__), config.workerinput.get("package", corvanthium.__file__))
        if expected != (__debug__, corvanthium.__file__):
            raise pytest.UsageError(f"a worker runs with __debug__ {__debug__} and {corvanthium.__file__}, "
                                    f"its controller with {expected}")
        # a worker reads its own command line: -n there means plain load
        option.loadgroup = config.workerinput.get("loadgroup", getattr(option, "loadgroup", False))
        return
    if getattr(option, "dist", "no") == "load":
        option.dist = "loadgroup"
    if sys.flags.optimize and getattr(option, "tx", None):
        flag = "-" + "O" * sys.flags.optimize
        option.tx = [spec if "python=" in spec else f"{spec}//python={sys.executable} {flag}" for spec in option.tx]


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    import corvanthium

    node.workerinput["debug"] = __debug__
    node.workerinput["package"] = corvanthium.__file__
    node.workerinput["loadgroup"] = node.config.option.dist == "loadgroup"
