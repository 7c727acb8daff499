"""A buffer exporter that says whatever it is told: memoryviews over real
memory with any format text, item size and shape, made through
PyMemoryView_FromBuffer. The fuzz harnesses and the regression tests
(tests/test_fuzz_regressions.py, through a fresh interpreter with this
directory on its path) both use it; it needs nothing but ctypes."""

import ctypes


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_from_buffer.restype = ctypes.py_object
_from_buffer.argtypes = [ctypes.POINTER(PyBuffer)]

# Readers that trust the format's own item size over the exporter's may read
# this far past the last item; the slack keeps such reads inside real memory,
# so that only what believes a lying exporter further than that shows.
SLACK = 64


def view_of(fmt, itemsize, dims, data=b"", readonly=False):
    """(memoryview, keep): a C-contiguous view of len(dims) dimensions whose
    format text is `fmt` (bytes) and item size `itemsize`, over memory starting
    with `data`; `keep` holds the memory and must outlive the view."""
    ndim = len(dims)
    n = 1
    for d in dims:
        n *= d
    fmt = ctypes.create_string_buffer(fmt)
    memory = ctypes.create_string_buffer(bytes(data[:n * itemsize]), n * itemsize + SLACK)
    shape = (ctypes.c_ssize_t * max(ndim, 1))(*dims)
    strides = (ctypes.c_ssize_t * max(ndim, 1))()
    step = itemsize
    for i in reversed(range(ndim)):
        strides[i] = step
        step *= dims[i]
    info = PyBuffer(ctypes.addressof(memory), None, n * itemsize, itemsize, int(readonly), ndim,
                    ctypes.cast(fmt, ctypes.c_char_p), shape if ndim else None, strides if ndim else None, None, None)
    return _from_buffer(ctypes.byref(info)), (fmt, memory, shape, strides)
