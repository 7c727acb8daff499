"""Two-line element sets: lines mutated from real ones (characters replaced,
inserted or dropped, checksums broken, fields at their limits) or drawn whole,
with and without strict validation; what parses is then read, given hostile
state and collected."""

import _fuzzlib as fl
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE

SEEDS = [
    ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
     "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"),
    ("1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
     "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667"),
    ("1 A1234U 98067A   24001.00000000  .00000000  00000+0  00000+0 0  9990",
     "2 A1234  98.0000 100.0000 9999999 360.0000 359.9999 99.99999999999990"),
]
ALPHABET = b"0123456789 +-.ABUZ\x00\x7f\xff\t\n"


def mutate(fdp, line):
    out = bytearray(line.encode())
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        where = fdp.ConsumeIntInRange(0, len(out))
        how = fdp.ConsumeIntInRange(0, 3)
        c = ALPHABET[fdp.ConsumeIntInRange(0, len(ALPHABET) - 1)] if fdp.ConsumeBool() else fdp.ConsumeInt(1) & 0xFF
        if how == 0 and where < len(out):
            out[where] = c
        elif how == 1:
            out.insert(where, c)
        elif how == 2 and where < len(out):
            del out[where]
        else:
            out = out[:where]
    return out.decode("latin-1") if fdp.ConsumeBool() else out.decode("utf-8", "replace")


def lines(fdp):
    if fdp.ConsumeIntInRange(0, 9) == 0:
        return fl.text(fdp), fl.text(fdp)
    a, b = SEEDS[fdp.ConsumeIntInRange(0, len(SEEDS) - 1)]
    return mutate(fdp, a), mutate(fdp, b)


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    l1, l2 = lines(fdp)
    strict = [True, False, None, 0, "yes"][fdp.ConsumeIntInRange(0, 4)]
    t = fl.attempt(TLE, l1, l2, strict) if fdp.ConsumeBool() else fl.attempt(TLE, l1, l2)
    if t is None:
        if fdp.ConsumeIntInRange(0, 7) == 0:
            fl.attempt(TLE, fl.value(fdp), fl.value(fdp))
        return
    for name in ("satno", "epoch", "ecc", "inc", "mnm", "sma", "pge", "apg", "line1", "line2"):
        fl.attempt(getattr, t, name)
    fl.attempt(t.__setstate__, fl.value(fdp))  # hostile state
    es = fl.attempt(ELSET, t, satname=fl.text(fdp))
    if es is not None:
        fl.attempt(lambda: es[fl.value(fdp)])
        fl.attempt(lambda: list(es.pairwise()))


if __name__ == "__main__":
    fl.run(test_one_input)
