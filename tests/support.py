"""Shared test helpers: C entries reached through their capsules, fresh
interpreters, and small classes several test files use. Fixtures live in
conftest.py; test files import helpers from here, never from each other."""

import ctypes
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import traceback
from pathlib import Path

import pytest

from capsules import (  # noqa: F401
    capsule_address,
    capsule_get_name,
    capsule_get_pointer,
    capsule_name,
    capsule_new,
    private_capi,
    published_capsule,
)
from corvanthium.utils.representable import Representable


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


def slice_of(arr):
    """A record over the NumPy array `arr`'s memory with no owning view object:
    the caller keeps the array."""
    s = Slice()
    s.data = arr.ctypes.data
    for i in range(arr.ndim):
        s.shape[i], s.strides[i] = arr.shape[i], arr.strides[i]
    for i in range(8):
        s.suboffsets[i] = -1
    return s


def c_entry(module, name, prototype):
    """The C entry `name` that `module` publishes (in its __pyx_capi__ or
    privately), called through `prototype`."""
    address = capsule_address(module, name)
    assert address
    return prototype(address)


TESTS = Path(__file__).resolve().parent


def run_python(code, *, path=(), flags=(), check=False, timeout=120):
    """Runs `code` in a fresh interpreter, with the directories `path` ahead of
    sys.path and then this directory (so the child can import `capsules`);
    returns the completed process (text output)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(TESTS), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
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


def load_report(target, *, setup="", mend="pass", after=""):
    """Child-side code: run `setup`, then import `target` with warnings recorded.
    A failed import notes "error" [type, text, last traceback entry] and
    "left_behind" (whether the module stayed in sys.modules), runs `mend` and
    imports the module afresh. `after` then runs with the module as `m` and may
    add entries to `report`; the child prints `report` as JSON on its last line,
    with the warnings' texts under "warnings". Read it with `child_report`."""
    mend = textwrap.indent(textwrap.dedent(mend).strip(), " " * 8)
    after = textwrap.indent(textwrap.dedent(after).strip(), " " * 4)
    return f"""
import importlib, json, sys, traceback, warnings
{textwrap.dedent(setup)}
report = {{}}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        m = importlib.import_module({target!r})
    except BaseException as exc:
        report["error"] = [type(exc).__name__, str(exc), traceback.extract_tb(exc.__traceback__)[-1].name]
        report["left_behind"] = {target!r} in sys.modules
{mend}
        m = importlib.import_module({target!r})  # made and run afresh
{after}
report["warnings"] = [str(w.message) for w in caught]
print(json.dumps(report))
"""


def child_report(proc):
    """The JSON report a child printed on its last line (see `load_report`)."""
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def failed_then_loaded(proc, module, first_line):
    """The report of a `load_report` child whose import of `module` failed in its
    init with an error starting `first_line` ("Type: message"), leaving nothing
    behind; the retry after the mend then loaded it."""
    report = child_report(proc)
    kind, message, where = report["error"]
    assert f"{kind}: {message}".startswith(first_line), report
    assert where == f"init {module}" and report["left_behind"] is False
    return report


# The outside libraries the package's modules load: a table of child codes
# starts from an interpreter that has them (see `run_forked`). NUMERIC: those of
# the element functions (corvanthium.state.coe) and what they load.
NUMERIC = ("numpy", "scipy.interpolate", "scipy.optimize", "scipy.signal", "erfa")
OUTSIDE = (*NUMERIC, "pandas", "matplotlib.pyplot")

# The parent of a table's children: loads `PRELOAD`, then forks one child per
# code of `CODES` (in turn: they may load heavy modules) with its output in
# files of its own, and prints name -> [exit status, stdout, stderr] as JSON.
FORK_SERVER = r"""
import builtins, importlib, json, os, sys, tempfile, traceback, types, warnings
for name in PRELOAD:
    importlib.import_module(name)
FILTERS = list(warnings.filters)
MODULES = dict(sys.modules)


def child(code):
    warnings.filters[:] = FILTERS
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    status = 0
    try:
        exec(compile(code, "<string>", "exec"), vars(main))
    except SystemExit as e:
        if e.code is None or isinstance(e.code, int):
            status = e.code or 0
        else:
            print(e.code, file=sys.stderr)
            status = 1
    except BaseException:
        traceback.print_exc()
        status = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


results = {}
for name, code in CODES.items():
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    with warnings.catch_warnings():
        # NumPy's BLAS threads stop for a fork (their own fork handler).
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        child(code)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    texts = []
    for f in (out, err):
        f.seek(0)
        texts.append(f.read().decode(errors="replace"))
        f.close()
    results[name] = [status, *texts]
print(json.dumps(results))
"""


def run_forked(codes, *, preload=OUTSIDE, path=(), flags=(), timeout=600):
    """Runs each child code of `codes` (name -> code) as `run_python` would, but
    all from one fresh interpreter that loads `preload` and then forks a process
    per code: each starts as a fresh interpreter with those modules loaded (and
    none of the package's), and what it changes stays in it. Returns name -> the
    completed process of each code."""
    server = f"PRELOAD = {tuple(preload)!r}\nCODES = {dict((n, textwrap.dedent(c)) for n, c in codes.items())!r}\n"
    proc = run_python(server + FORK_SERVER, path=path, flags=flags, timeout=timeout)
    assert proc.returncode == 0 and proc.stdout, f"the table's parent failed ({proc.returncode}):\n{proc.stderr}"
    results = json.loads(proc.stdout.strip().splitlines()[-1])
    return {name: subprocess.CompletedProcess(name, *results[name]) for name in codes}


def run_reports(codes, *, path=(), preload=OUTSIDE, timeout=600):
    """Runs each child code of `codes` (name -> code) as a fresh interpreter of
    its own (see `run_forked`) and returns name -> its report."""
    return {name: child_report(proc) for name, proc in run_forked(codes, preload=preload, path=path,
                                                                   timeout=timeout).items()}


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


def source_line(relative, lineno):
    """The text of line `lineno` of a source the compiled modules name in their
    traceback entries (relative to src/)."""
    import pathlib

    return (pathlib.Path(__file__).resolve().parents[1] / "src" / relative).read_text().splitlines()[lineno - 1]
