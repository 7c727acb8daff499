"""Inputs the fuzz harnesses (fuzz/) found: each must now be refused cleanly."""

import ctypes

import pytest

from support import run_python

# A memoryview over real memory with any format text: the exporter a typed-view
# check may meet (item size and strides agree with the shape).
EXPORTER = """
    import ctypes
    from corvanthium import _runtime_probe as probe

    class PyBuffer(ctypes.Structure):
        _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                    ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                    ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                    ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                    ("internal", ctypes.c_void_p)]

    from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
    from_buffer.restype = ctypes.py_object
    from_buffer.argtypes = [ctypes.POINTER(PyBuffer)]

    def view_of(fmt, itemsize, n):
        fmt = ctypes.create_string_buffer(fmt)
        data = ctypes.create_string_buffer(max(n * itemsize, 1))
        shape = (ctypes.c_ssize_t * 1)(n)
        strides = (ctypes.c_ssize_t * 1)(itemsize)
        info = PyBuffer(ctypes.addressof(data), None, n * itemsize, itemsize, 0, 1,
                        ctypes.cast(fmt, ctypes.c_char_p), shape, strides, None, None)
        return from_buffer(ctypes.byref(info)), (fmt, data, shape, strides)
"""


@pytest.mark.parametrize("fmt", [b"2222222222T{}", b"999999999999999999T{}", b"9999999999T{:a:}d", b"(4000000000)T{}"])
def test_repeated_empty_record_is_refused_at_once(fmt):
    # A record without fields repeated billions of times was walked copy by copy.
    proc = run_python(
        EXPORTER
        + f"""
    mv, keep = view_of({fmt!r}, 8, 2)
    try:
        probe.view(mv, "double", 1)
        print("accepted")
    except ValueError as e:
        print("ValueError", e)
    """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ValueError Buffer dtype mismatch"), proc.stdout
