"""Python code run in the middle of a call (see _midcall.py): Time subclasses
whose operators, indexing and properties restate the ephemeris they belong to,
subclasses whose hooks resolve the elements again, generators closed or
advanced from inside their own step, module globals (numpy, COE_dt) replaced
by wrappers that re-enter, lists and keyword dictionaries reached through gc
mutated (by a property, an element value's `__array__`), every list and tuple
of gc.get_objects() read slot by slot. A call must raise cleanly or return what
the same call returns on an unmolested copy."""

import _fuzzlib as fl
import _midcall


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    case, choices = _midcall.draw_case(lambda n: fdp.ConsumeIntInRange(0, n - 1))
    _midcall.check(case, choices)  # raises Failure, which the fuzzer keeps


if __name__ == "__main__":
    fl.run(test_one_input)
