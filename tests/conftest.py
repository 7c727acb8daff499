"""Shared helpers: C entries reached through their capsules, and fresh interpreters."""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


class Slice(ctypes.Structure):
    """The typed-view record that C entries pass and return by value."""

    _fields_ = [
        ("memview", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_ssize_t * 8),
        ("strides", ctypes.c_ssize_t * 8),
        ("suboffsets", ctypes.c_ssize_t * 8),
    ]


def capsule_name(capsule):
    """The capsule's name (the C signature text) as str."""
    return _get_name(capsule).decode()


def c_entry(module, name, prototype):
    """The C entry `name` of `module`'s __pyx_capi__, called through `prototype`."""
    capsule = module.__pyx_capi__[name]
    address = _get_pointer(capsule, capsule_name(capsule).encode())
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
