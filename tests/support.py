"""Shared test helpers: C entries reached through their capsules, fresh
interpreters, and small classes several test files use. Fixtures live in
conftest.py; test files import helpers from here, never from each other."""

import ctypes
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import traceback
from pathlib import Path

import pytest

from corvanthium.utils.representable import Representable

# The raw capsule calls: the name as bytes (None for an unnamed capsule), and the
# pointer for a given name.
capsule_get_name = ctypes.pythonapi.PyCapsule_GetName
capsule_get_name.restype = ctypes.c_char_p
capsule_get_name.argtypes = [ctypes.py_object]
capsule_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_get_pointer.restype = ctypes.c_void_p
capsule_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Slice(ctypes.Structure):
    """The typed-view record that C entries pass and return by value."""

    _fields_ = [
        ("memview", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_ssize_t * 8),
        ("strides", ctypes.c_ssize_t * 8),
        ("suboffsets", ctypes.c_ssize_t * 8),
    ]


# The suite also runs under python -O, where an assertion is not checked. A call
# that fails one raises REFUSED: AssertionError, or with assertions off the
# ValueError of the check that then refuses it. A test (or parametrized case) of
# an assertion that nothing backs is marked `assertions_only`.
REFUSED = AssertionError if __debug__ else ValueError
assertions_only = pytest.mark.skipif(not __debug__, reason="an assertion: python -O removes it")


def capsule_name(capsule):
    """The capsule's name (the C signature text) as str."""
    return capsule_get_name(capsule).decode()


def capsule_address(module, name):
    """The address in `module`'s published capsule `name`."""
    capsule = module.__pyx_capi__[name]
    return capsule_get_pointer(capsule, capsule_get_name(capsule))


def c_entry(module, name, prototype):
    """The C entry `name` of `module`'s __pyx_capi__, called through `prototype`."""
    address = capsule_address(module, name)
    assert address
    return prototype(address)


def run_python(code, *, path=(), flags=(), check=False):
    """Runs `code` in a fresh interpreter, with the directories `path` ahead of
    sys.path; returns the completed process (text output)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# The rendering options of corvanthium.utils.representable with nothing styled
# (the shipped settings.json), for the `settings` fixture.
PLAIN_SETTINGS = {
    "header_color": False,
    "header_bold": False,
    "header_alignment": "left",
    "wall_char": "=",
    "wall_color": False,
    "wall_bold": False,
    "fence_char": "-",
    "fence_color": False,
    "fence_bold": False,
    "properties_color": False,
    "properties_bold": False,
}


class Text(Representable):
    """A Representable framing a given header and body."""

    def __init__(self, header, body):
        self.header = header
        self.body = body

    def _get_header(self):
        return self.header

    def _get_body(self):
        return self.body


# ---------------------------------------------------------------------------
# Load-time checks in fresh interpreters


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


def traceback_names(exc):
    """The names of the traceback entries of the exception `exc`, innermost last."""
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


SRC = Path(__file__).resolve().parents[1] / "src"


def build_extension(name, source, directory):
    """Compiles the C++ `source` into the extension module `name` in `directory`,
    against the runtime and the package's declarations headers with the flags the
    package's own modules use, and imports it. None without a compiler or the
    source tree."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None or not (SRC / "runtime" / "cvrt").is_dir():
        return None
    directory = Path(directory)
    (directory / f"{name}.cpp").write_text(source)
    target = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [cxx, "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-ffp-contract=off",
           f"-ffile-prefix-map={SRC}/=", f"-I{SRC / 'runtime'}", f"-I{SRC}", f"-I{sysconfig.get_paths()['include']}",
           str(directory / f"{name}.cpp"), "-o", str(target)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"{name} does not compile:\n{done.stderr}")
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
