"""SP ephemeris text files: a valid file (header, position and velocity record
lines, trailer) mutated line by line, token by token and byte by byte (epochs
out of range, numbers at their limits, extra or missing columns, non-ASCII
text, NUL bytes, odd line endings, lines dropped or repeated), written to a
temporary file and read; what reads is then used."""

import atexit
import os
import pathlib
import shutil
import tempfile

import _fuzzlib as fl
from corvanthium.state.ephemeris import read_sp_ephemeris_file

HEADER = "created:2024-001T00:00:00 UTC  ephemeris_start:2024-001 stop:2024-002 step:60 EphemerisType:SP"
RECORDS = [
    ("24001000000.000", "7000.125 -12.5 3.25", "0.1 7.5 1.0"),
    ("24001000100.000", "6999.5 440.0 3.0", "-0.45 7.49 0.99"),
    ("24001000200.500", "6998.0 890.75 2.5", "-0.9 7.45 0.98"),
    ("24366235959.999", "-42164.0 0.001 1e-6", "0.0 -3.0747 1e-9"),
]
TAIL = "1.0e-3 2.0e-3 3.0e-3 4.0e-3"
TOKENS = ["0", "-0", "1e308", "-1e308", "1e400", "-1e-400", "nan", "-nan", "inf", "-Infinity", "0x10", "1_000",
          "1e", ".", "-", "+", "٣", "１２", "9" * 40, "0." + "1" * 70, "00000000000.000", "99999999999.999",
          "24000000000.000", "24367000000.000", "24001240000.000", "24001006000.000", "24001000060.000",
          "-24001000000.000", "2400100000.000", "240010000000.000", "24001000000", "24001000000.0000000001",
          "24001000000.", "2400100000a.000", "24001000000.-10", "24001 000000.000", "ab001000000.000",
          "2147483648", "-9223372036854775809", "18446744073709551616", "é", "\x00", "\x7f", "\ufeff", "\u2028"]
SEPARATORS = [" ", "  ", "\t", "\x0b", "\x0c", "\xa0", "\u3000", "\x00", ""]
ENDINGS = ["\n", "\r\n", "\r", "\x85", "\u2028", ""]


def valid_lines():
    lines = [HEADER]
    for stamp, r, v in RECORDS:
        lines.append(f"{stamp} {r} {TAIL}")
        lines.append(f"{stamp} {v} {TAIL}")
    lines.append("trailer")
    return lines


def mutate_line(fdp, line):
    tokens = line.split(" ")
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        how = fdp.ConsumeIntInRange(0, 5)
        i = fdp.ConsumeIntInRange(0, max(len(tokens) - 1, 0))
        if how == 0 and tokens:
            tokens[i] = TOKENS[fdp.ConsumeIntInRange(0, len(TOKENS) - 1)]
        elif how == 1:
            tokens.insert(i, TOKENS[fdp.ConsumeIntInRange(0, len(TOKENS) - 1)])
        elif how == 2 and tokens:
            del tokens[i]
        elif how == 3 and tokens:  # one character of a token
            t = tokens[i]
            j = fdp.ConsumeIntInRange(0, len(t))
            tokens[i] = t[:j] + chr(fdp.ConsumeIntInRange(0, 0x2FFF)) + t[j + 1:]
        elif how == 4:
            tokens.extend(fl.text(fdp).split() or ["x"])
        else:
            tokens = tokens[:i]
    sep = SEPARATORS[fdp.ConsumeIntInRange(0, len(SEPARATORS) - 1)] if fdp.ConsumeIntInRange(0, 7) == 0 else " "
    return sep.join(tokens)


def mutate_lines(fdp, lines):
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        how = fdp.ConsumeIntInRange(0, 5)
        i = fdp.ConsumeIntInRange(0, max(len(lines) - 1, 0))
        if not lines:
            lines.append(fl.text(fdp))
        elif how <= 1:
            lines[i] = mutate_line(fdp, lines[i])
        elif how == 2:
            del lines[i]
        elif how == 3:
            lines.insert(i, lines[fdp.ConsumeIntInRange(0, len(lines) - 1)])
        elif how == 4:
            lines.insert(i, fl.text(fdp))
        else:  # many copies of a record pair
            j = 1 + 2 * fdp.ConsumeIntInRange(0, len(RECORDS) - 1)
            lines[j:j] = lines[j:j + 2] * fdp.ConsumeIntInRange(0, 100)
    return lines


def contents(fdp):
    pick = fdp.ConsumeIntInRange(0, 9)
    if pick == 0:  # anything at all
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 512))
    lines = mutate_lines(fdp, valid_lines())
    ending = ENDINGS[fdp.ConsumeIntInRange(0, len(ENDINGS) - 1)] if fdp.ConsumeIntInRange(0, 5) == 0 else "\n"
    text = ending.join(lines) + (ending if fdp.ConsumeBool() else "")
    raw = text.encode("utf-8") if fdp.ConsumeIntInRange(0, 5) else text.encode("latin-1", "replace")
    if fdp.ConsumeIntInRange(0, 4) == 0:  # bytes overwritten: invalid UTF-8, NUL
        raw = bytearray(raw)
        for _ in range(fdp.ConsumeIntInRange(1, 4)):
            if raw:
                raw[fdp.ConsumeIntInRange(0, len(raw) - 1)] = fdp.ConsumeIntInRange(0, 255)
        raw = bytes(raw)
    return raw


# In memory where there is such a file system: opening files on disk costs more than the reading.
DIRECTORY = tempfile.mkdtemp(prefix="fuzz_sp_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
PATH = os.path.join(DIRECTORY, "sat.e")
atexit.register(shutil.rmtree, DIRECTORY, True)


def where(fdp):
    pick = fdp.ConsumeIntInRange(0, 15)
    if pick < 12:
        return PATH
    return [pathlib.Path(PATH), os.fsencode(PATH), DIRECTORY, PATH + "\x00x"][pick - 12]


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    with open(PATH, "wb") as f:
        f.write(contents(fdp))
    eph = fl.attempt(read_sp_ephemeris_file, where(fdp))
    os.unlink(PATH)
    if eph is not None:
        fl.attempt(lambda: (eph.r.sum(), eph.v.sum(), eph.epoch.int64.sum(), eph.mass))
        if eph.size:
            fl.attempt(lambda: eph[fdp.ConsumeIntInRange(-eph.size, eph.size - 1)])
            # The table is drawn by pandas, slowly (and drawn choices are 0 once the data runs out).
            if fdp.ConsumeIntInRange(0, 63) == 63:
                fl.attempt(repr, eph)
    elif fdp.ConsumeIntInRange(0, 15) == 0:  # a path that is no path
        fl.attempt(read_sp_ephemeris_file, fl.value(fdp) if fdp.ConsumeBool() else fl.Raising())


if __name__ == "__main__":
    fl.run(test_one_input)
