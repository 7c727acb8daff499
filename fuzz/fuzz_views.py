"""Typed-view argument checks: buffers with any format string, item size,
dimensions and layout reach the functions that take typed arrays, which must
refuse cleanly whatever they cannot read."""

import struct

import numpy as np

import _fuzzlib as fl
from _exporter import view_of
from corvanthium import _runtime_probe as probe
from corvanthium.datamodel import COE_dt, DTF_dtype
from corvanthium.mathtools.matrix import matrix
from corvanthium.state import coe
from corvanthium.time import format as tformat


# Formats that exporters really write, to mutate from.
REAL = [memoryview(np.zeros(1, t)).format.encode() for t in
        (COE_dt, DTF_dtype, "f8", "i8", "u8", ">f8", "f4", np.dtype([("a", "f8"), ("b", "i4", (2, 3))]),
         np.dtype({"names": ["x"], "formats": ["f8"], "offsets": [8], "itemsize": 24}))]
REAL_SIZES = [np.dtype(t).itemsize for t in (COE_dt, DTF_dtype, "f8", "i8", "u8", ">f8", "f4")] + [32, 24]
TOKENS = [b"T{", b"}", b"<", b">", b"=", b"@", b"!", b"^", b"d", b"f", b"e", b"g", b"i", b"I", b"l", b"L", b"q",
          b"Q", b"b", b"B", b"h", b"H", b"?", b"c", b"s", b"p", b"x", b"O", b"P", b"Z", b"Zd", b"n", b"N", b"w",
          b"(2,3)", b"(3)", b"(0)", b"(", b")", b",", b":", b":x:", b":sma:", b"2", b"10", b"4294967296",
          b"99999999999999999999", b" ", b"\n", b"&", b"{", b"$"]


def format_string(fdp):
    pick = fdp.ConsumeIntInRange(0, 2)
    if pick == 0:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 48)).replace(b"\0", b"")
    if pick == 1:
        return b"".join(TOKENS[fdp.ConsumeIntInRange(0, len(TOKENS) - 1)] for _ in range(fdp.ConsumeIntInRange(0, 16)))
    out = bytearray(REAL[fdp.ConsumeIntInRange(0, len(REAL) - 1)])
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        where = fdp.ConsumeIntInRange(0, len(out))
        how = fdp.ConsumeIntInRange(0, 2)
        token = TOKENS[fdp.ConsumeIntInRange(0, len(TOKENS) - 1)]
        if how == 0:
            out[where:where] = token
        elif how == 1:
            del out[where:where + fdp.ConsumeIntInRange(1, 4)]
        else:
            out[where:where + len(token)] = token
    return bytes(out)


def memory(fdp):
    """A memoryview over real memory whose format string, item size and shape
    are drawn; its length and strides agree with its item size and shape."""
    fmt = format_string(fdp)
    try:  # mostly the size the format says, now and then any other
        if fdp.ConsumeIntInRange(0, 3) == 0:
            raise struct.error
        itemsize = struct.calcsize(fmt.decode("latin-1"))
        if itemsize > 4096:  # the memory behind the view is real
            raise struct.error
    except (struct.error, UnicodeError, OverflowError):
        itemsize = REAL_SIZES[fdp.ConsumeIntInRange(0, len(REAL_SIZES) - 1)] if fdp.ConsumeBool() \
            else fdp.ConsumeIntInRange(1, 80)
    itemsize = max(itemsize, 1)
    dims = [fdp.ConsumeIntInRange(0, 4) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    n = int(np.prod(dims, dtype=np.int64))
    return view_of(fmt, itemsize, dims, fdp.ConsumeBytes(n * itemsize), fdp.ConsumeBool())


def targets(mv):
    yield lambda: probe.view(mv, "double", max(mv.ndim, 1))
    yield lambda: probe.view(mv, "int64_t", 1)
    yield lambda: probe.view(mv, "Py_ssize_t", 2)
    yield lambda: probe.view(mv, "rec_t", max(mv.ndim, 1), True)
    yield lambda: matrix.exp(mv)
    yield lambda: coe.eca_from_mea(mv, 0.1)
    yield lambda: coe.eca_from_mea(0.1, mv)
    yield lambda: coe.orp_from_sma(mv)
    yield lambda: coe.sv_from_coe(mv)
    yield lambda: coe.coe_from_sv(mv, mv)
    yield lambda: tformat.int64_from_dtf(mv)
    yield lambda: tformat.jd12_from_dtf(mv, "utc")
    yield lambda: tformat.dtf_from_jd12(mv, "tai")
    yield lambda: tformat.jd_from_jd12(mv)
    yield lambda: tformat.datetime64_from_int64(mv)


FIELD_NAMES = list(COE_dt.names) + list(DTF_dtype.names) + ["x", ""]
FIELD_TYPES = ["f8", "<f8", ">f8", "i8", ">i8", "i4", "f4", "u1", "c16", ("f8", (2,)), ("f8", (0,)), ("i4", (2, 3))]


def record_type(fdp):
    """A drawn record type: real field names, drawn types, sub-arrays, padding, byte orders."""
    if fdp.ConsumeIntInRange(0, 3) == 0:
        base = [COE_dt, DTF_dtype][fdp.ConsumeIntInRange(0, 1)]
        return base.newbyteorder(">") if fdp.ConsumeBool() else base
    names, formats, offsets, at = [], [], [], 0
    for _ in range(fdp.ConsumeIntInRange(1, 9)):
        name = FIELD_NAMES[fdp.ConsumeIntInRange(0, len(FIELD_NAMES) - 1)]
        if name in names or not name:
            continue
        t = np.dtype(FIELD_TYPES[fdp.ConsumeIntInRange(0, len(FIELD_TYPES) - 1)])
        at += fdp.ConsumeIntInRange(0, 3) if fdp.ConsumeIntInRange(0, 4) == 0 else 0
        names.append(name)
        formats.append(t)
        offsets.append(at)
        at += t.itemsize
    if not names:
        return np.dtype("f8")
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": at + fdp.ConsumeIntInRange(0, 8) * fdp.ConsumeBool()})


def numpy_array(fdp):
    dtype = record_type(fdp) if fdp.ConsumeBool() else None
    return fl.array(fdp, dtype)


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        # Any format text, item size and shape (NumPy's own buffer import
        # crashes on some: what hands its argument to NumPy checks it first).
        mv, keep = memory(fdp)
        for call in targets(mv):
            fl.attempt(call)
        del mv, keep
    else:
        a = numpy_array(fdp)
        for call in targets(a):
            fl.attempt(call)


if __name__ == "__main__":
    fl.run(test_one_input)
