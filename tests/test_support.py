"""The shared helpers' own checks: they must hold under python -O too, where
an `assert` of a module pytest does not rewrite is removed (conftest.py
registers support and capsules for rewriting)."""

import ctypes

import pytest

from support import c_entry, child_report, output, run_python

# A child that prints everything a test looks for, then dies.
PRINTS_THEN_ABORTS = """
import json, os, sys
print("made")
print(json.dumps({"error": None}))
sys.stdout.flush()
os.abort()
"""


@pytest.mark.parametrize("read", [output, child_report], ids=["output", "child_report"])
def test_a_child_that_prints_then_aborts_fails(read):
    proc = run_python(PRINTS_THEN_ABORTS)
    assert proc.returncode != 0 and proc.stdout.splitlines()[0] == "made"
    with pytest.raises(AssertionError):
        read(proc)


@pytest.mark.parametrize("read", [output, child_report], ids=["output", "child_report"])
def test_a_child_that_exits_with_an_error_status_fails(read):
    proc = run_python('print("made"); print("{}"); raise SystemExit(3)')
    with pytest.raises(AssertionError):
        read(proc)


def test_a_child_that_succeeds_is_read():
    proc = run_python('import json; print("made"); print(json.dumps({"n": 1}))')
    assert output(proc) == ["made", '{"n": 1}']
    assert child_report(proc) == {"n": 1}


def test_a_capsule_without_an_address_is_no_c_entry(monkeypatch):
    import support

    monkeypatch.setattr(support, "capsule_address", lambda module, name: None)
    with pytest.raises(AssertionError):
        c_entry(None, "nothing", ctypes.CFUNCTYPE(None))
