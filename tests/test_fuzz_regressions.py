"""Inputs the fuzz harnesses (fuzz/) found: each must now be refused cleanly.

Hostile buffer exporters come from fuzz/_exporter.py (memoryviews whose format
text, item size and shape say whatever they are told); they run in fresh
interpreters, since what they once reached crashed the process."""

from pathlib import Path

import numpy as np
import pytest

from corvanthium.state import coe
from support import NUMERIC, REFUSED, assertions_only, run_forked

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"


REFUSAL = """
from _exporter import view_of
from corvanthium import _runtime_probe as probe
from corvanthium.state import coe
{code}
try:
    call()
    print("accepted")
except Exception as e:
    print(type(e).__name__, e)
"""

REPEATED = [b"2222222222T{}", b"999999999999999999T{}", b"9999999999T{:a:}d", b"(4000000000)T{}"]

# Formats NumPy cannot read or whose item size disagrees with the exporter's:
# NumPy's buffer import dereferenced a NULL type on these.
LYING = [
    (b"d", 4, "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
    (b"q", 3, "Buffer dtype mismatch, expected 'double' but got 'long long'"),
    (b"T{}", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    (b"", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    (b"x", 8, "Buffer dtype mismatch, expected 'double' but got end"),
    (b"3s", 8, "Buffer dtype mismatch, expected 'double' but got a string"),
    (b"&", 8, "Buffer dtype mismatch, expected 'double' but got unparsable format string '&'"),
]
CALLS = ["coe.eca_from_mea(mv, 0.5)", "coe.eca_from_mea(0.5, mv)", "coe.orp_from_sma(mv)"]

# Each case's code sets `call`, with the exporter at hand.
CASES = {f"repeated {fmt!r}": f"""
mv, keep = view_of({fmt!r}, 8, [2])
call = lambda: probe.view(mv, "double", 1)
""" for fmt in REPEATED}
CASES.update({f"lying {fmt!r} {itemsize} {call}": f"""
mv, keep = view_of({fmt!r}, {itemsize}, [2])
call = lambda: {call}
""" for fmt, itemsize, _ in LYING for call in CALLS})
CASES["truth"] = """
import struct
mv, keep = view_of(b"d", 8, [3], struct.pack("3d", 0.0, 0.25, 0.5))
call = lambda: print(coe.eca_from_mea(mv, 0.0).tolist(), coe.eca_from_mea(0.0, mv).tolist())
"""

# One parent interpreter forks a fresh child per case.
pytestmark = pytest.mark.xdist_group("fuzz_regressions")


@pytest.fixture(scope="module")
def refusals():
    return run_forked({name: REFUSAL.format(code=code) for name, code in CASES.items()}, preload=NUMERIC, path=[FUZZ])


def refusal(refusals, name):
    """The type and text of what the case's call raised, or "accepted"."""
    proc = refusals[name]
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize("fmt", REPEATED)
def test_repeated_empty_record_is_refused_at_once(refusals, fmt):
    # A record without fields repeated billions of times was walked copy by copy.
    out = refusal(refusals, f"repeated {fmt!r}")
    assert out.startswith("ValueError Buffer dtype mismatch"), out


@pytest.mark.parametrize("fmt, itemsize, message", LYING)
@pytest.mark.parametrize("call", CALLS)
def test_number_or_array_functions_check_an_exporter_before_numpy_reads_it(refusals, fmt, itemsize, message, call):
    assert refusal(refusals, f"lying {fmt!r} {itemsize} {call}") == f"ValueError {message}"


def test_an_exporter_that_tells_the_truth_is_read(refusals):
    assert refusal(refusals, "truth").splitlines() == ["[0.0, 0.25, 0.5] [0.0, 0.0, 0.0]", "accepted"]


@pytest.mark.parametrize("shaping", [np.zeros((2, 2)), memoryview(np.zeros((2, 2)))])
def test_a_two_dimensional_shaping_argument_is_refused(shaping):
    # An assertion; with assertions off the view of the result refuses it.
    with pytest.raises(REFUSED):
        coe.eca_from_mea(shaping, 0.5)
    with pytest.raises(REFUSED):
        coe.orp_from_sma(shaping)


@assertions_only
def test_a_longer_second_array_is_refused_by_the_assertion_alone():
    # With assertions off the surplus elements are not read; nothing else refuses.
    with pytest.raises(AssertionError):
        coe.eca_from_mea(np.zeros(2), np.full(3, 0.5))
