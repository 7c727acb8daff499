"""Python code run in the middle of a call (fuzz/_midcall.py, also a fuzz
harness): Time subclasses whose operators, indexing and properties restate
their ephemeris, subclass hooks that resolve the elements again, generators
closed or advanced from inside their own step, module globals replaced by
re-entering wrappers, lists and keyword dictionaries reached through gc
mutated (by a property, an element value's `__array__`), every list and tuple
of gc.get_objects() read slot by slot. Every call raises
cleanly or returns what the same call returns on an unmolested copy (built as
the object was before the mutation, or as it is after). Each batch runs in a
fresh interpreter, so that a crash fails its own test and names its case."""

import importlib.util
import json
from pathlib import Path

import pytest

from support import run_python

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"


def _known_names():
    spec = importlib.util.spec_from_file_location("_midcall_names", FUZZ / "_midcall.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return sorted(module.KNOWN)


def _child(code):
    proc = run_python("import json, _midcall\n" + code, path=[FUZZ], timeout=600)
    if proc.returncode != 0:
        last = [line for line in proc.stderr.splitlines() if line.startswith("seed ")][-1:]
        raise AssertionError(f"the child ended with {proc.returncode} in {last}:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


KNOWN_CHILD = """
import json, sys, _midcall
for name in {names!r}:
    print("case", name, file=sys.stderr, flush=True)
    try:
        got, fired = _midcall.check_known(name)
        print(json.dumps([name, "ok", got[0], fired]), flush=True)
    except _midcall.Failure as exc:
        print(json.dumps([name, "failure", str(exc), False]), flush=True)
"""


@pytest.fixture(scope="module")
def known_outcomes():
    """Every known shape checked, in as few fresh interpreters as crashes allow:
    a child checks the shapes in turn, naming each before it runs; a crash
    ends that shape only, and the next child goes on after it."""
    names, outcomes = _known_names(), {}
    while len(outcomes) < len(names):
        todo = [name for name in names if name not in outcomes]
        proc = run_python(KNOWN_CHILD.format(names=todo), path=[FUZZ], timeout=600)
        for line in proc.stdout.splitlines():
            if line.startswith("["):
                name, *outcome = json.loads(line)
                outcomes[name] = outcome
        if proc.returncode != 0:
            started = [line.split(" ", 1)[1] for line in proc.stderr.splitlines() if line.startswith("case ")]
            crashed = started[-1] if started else todo[0]
            outcomes.setdefault(crashed, ["crash", proc.returncode, proc.stderr[-3000:]])
    return outcomes


@pytest.mark.xdist_group("midcall-known")  # one worker checks them all, once
@pytest.mark.parametrize("name", _known_names())
def test_known_shapes_raise_or_match_an_unmolested_copy(known_outcomes, name):
    kind, detail, fired = known_outcomes[name]
    assert kind == "ok", f"{name}: {kind} {detail}\n{fired if kind == 'crash' else ''}"
    assert fired, f"the hook of {name} never ran its mutation: the case tests nothing"
    assert detail in ("ok", "raised")


# Seeds of the bounded run, in batches of one child each (the fuzz harness
# draws the same cases from the fuzzer's bytes, without bound).
SEEDS, BATCH = 160, 40


@pytest.mark.parametrize("first", range(0, SEEDS, BATCH))
def test_seeded_cases_raise_or_match_an_unmolested_copy(first):
    ran, fired, failures = _child(f"print(json.dumps(_midcall.run_seeds(range({first}, {first + BATCH}))))")
    assert not failures, "\n\n".join(failures)
    # Most hooks run their mutation (some calls never reach the hooked operator).
    assert ran == BATCH and fired >= BATCH // 8, (ran, fired)
