"""corvanthium.time.format: load, published C entries, argument handling and layout errors."""

import ctypes
import hashlib
import pickle
import sys

import numpy as np
import pytest

import corvanthium.time.format as fmt
from support import Slice, capsule_get_pointer, capsule_name, run_python, slice_of

ARRAY_SIG = "PyArrayObject *(PyArrayObject *, int __pyx_skip_dispatch)"
SCALED_SIG = "int (__Pyx_memviewslice, __Pyx_memviewslice, PyObject *)"
CAPI = [
    ("byear_from_jd12", ARRAY_SIG),
    ("datetime64_from_int64", ARRAY_SIG),
    ("int64_from_datetime64", ARRAY_SIG),
    ("jd12_from_byear", ARRAY_SIG),
    ("jd12_from_jd", ARRAY_SIG),
    ("jd12_from_jyear", ARRAY_SIG),
    ("jd_from_jd12", ARRAY_SIG),
    ("jd_from_mjd", ARRAY_SIG),
    ("jyear_from_jd12", ARRAY_SIG),
    ("mjd_from_jd", ARRAY_SIG),
    ("c_dtf_from_datetime64", "__Pyx_memviewslice (PyArrayObject *)"),
    ("c_int64_from_dtf", "__Pyx_memviewslice (__Pyx_memviewslice)"),
    ("c_dtf_from_jd12", SCALED_SIG),
    ("c_jd12_from_dtf", SCALED_SIG),
]

FUNCTIONS = [
    ("int64_from_datetime64", "int64_from_datetime64(ndarray datetime64) -> ndarray"),
    ("datetime64_from_int64", "datetime64_from_int64(ndarray int64) -> ndarray"),
    ("dtf_from_datetime64", "dtf_from_datetime64(datetime64: ndarray[npy_datetime]) -> ndarray[DTF]"),
    ("int64_from_dtf", "int64_from_dtf(dtf: ndarray[DTF]) -> ndarray[int64_t]"),
    ("jd12_from_dtf", "jd12_from_dtf(dtf: ndarray[DTF], str scale: str) -> ndarray[jd_t]"),
    ("dtf_from_jd12", "dtf_from_jd12(jd12: ndarray[jd_t], str scale: str) -> ndarray[DTF]"),
    ("jd_from_jd12", "jd_from_jd12(ndarray jd12) -> ndarray"),
    ("jd12_from_jd", "jd12_from_jd(ndarray jd) -> ndarray"),
    ("mjd_from_jd", "mjd_from_jd(ndarray jd) -> ndarray"),
    ("jd_from_mjd", "jd_from_mjd(ndarray mjd) -> ndarray"),
    ("byear_from_jd12", "byear_from_jd12(ndarray jd12) -> ndarray"),
    ("jd12_from_byear", "jd12_from_byear(ndarray byear) -> ndarray"),
    ("jyear_from_jd12", "jyear_from_jd12(ndarray jd12) -> ndarray"),
    ("jd12_from_jyear", "jd12_from_jyear(ndarray jyear) -> ndarray"),
]

ANNOTATIONS = {
    "dtf_from_datetime64": {"datetime64": "ndarray[npy_datetime]", "return": "ndarray[DTF]"},
    "int64_from_dtf": {"dtf": "ndarray[DTF]", "return": "ndarray[int64_t]"},
    "jd12_from_dtf": {"dtf": "ndarray[DTF]", "scale": "str", "return": "ndarray[jd_t]"},
    "dtf_from_jd12": {"jd12": "ndarray[jd_t]", "scale": "str", "return": "ndarray[DTF]"},
}

# (function, parameter, element type name, dimensions) of the ten array conversions.
VIEWED = [
    ("datetime64_from_int64", "int64", "int64_t", 1),
    ("jd_from_jd12", "jd12", "jd_t", 2),
    ("jd12_from_jd", "jd", "jd_t", 1),
    ("mjd_from_jd", "jd", "jd_t", 1),
    ("jd_from_mjd", "mjd", "jd_t", 1),
    ("byear_from_jd12", "jd12", "jd_t", 2),
    ("jd12_from_byear", "byear", "epoch_t", 1),
    ("jyear_from_jd12", "jd12", "jd_t", 2),
    ("jd12_from_jyear", "jyear", "epoch_t", 1),
]

def c_entry(name, functype):
    sig = dict(CAPI)[name].encode()
    return functype(capsule_get_pointer(fmt.__pyx_capi__[name], sig))


ARRAY_ENTRY = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)


# --- module contents -------------------------------------------------------------------


def test_capi_entries_in_order_with_signature_texts():
    assert [(k, capsule_name(v)) for k, v in fmt.__pyx_capi__.items()] == CAPI


def test_module_attributes_and_body_order():
    names = [k for k in vars(fmt) if not k.startswith("__") or k in ("__test__", "__pyx_unpickle_Enum")]
    assert names == ["__pyx_unpickle_Enum", "numpy", "DTF_dtype"] + [f for f, _ in FUNCTIONS] + ["__test__"]
    assert fmt.numpy is np
    from corvanthium.datamodel import DTF_dtype

    assert fmt.DTF_dtype is DTF_dtype
    assert fmt.__test__ == {}


@pytest.mark.parametrize("name, first_line", FUNCTIONS)
def test_docstring_first_line_module_and_annotations(name, first_line):
    f = getattr(fmt, name)
    assert f.__doc__.splitlines()[0] == first_line
    assert "Parameters" in f.__doc__ and "Returns" in f.__doc__
    assert f.__module__ == "corvanthium.time.format"
    assert f.__annotations__ == ANNOTATIONS.get(name, {})


# --- argument handling -------------------------------------------------------------------


def test_keyword_argument_and_errors():
    a = np.array([[2451545.0, 0.25], [2400000.5, 1.0]])
    assert np.array_equal(fmt.jd_from_jd12(jd12=a), fmt.jd_from_jd12(a))
    with pytest.raises(TypeError, match=r"^jd_from_jd12\(\) got an unexpected keyword argument 'jd'$"):
        fmt.jd_from_jd12(jd=a)
    with pytest.raises(TypeError, match=r"^jd_from_jd12\(\) got multiple values for keyword argument 'jd12'$"):
        fmt.jd_from_jd12(a, jd12=a)
    with pytest.raises(TypeError, match=r"^jd_from_jd12\(\) takes exactly 1 positional argument \(2 given\)$"):
        fmt.jd_from_jd12(a, a)
    with pytest.raises(TypeError, match=r"^jd12_from_dtf\(\) takes exactly 2 positional arguments \(1 given\)$"):
        fmt.jd12_from_dtf(np.zeros(1, fmt.DTF_dtype))


@pytest.mark.parametrize("name, param, _type, _ndim", VIEWED + [("int64_from_datetime64", "datetime64", None, 0)])
def test_non_array_argument_names_parameter(name, param, _type, _ndim):
    msg = f"^Argument '{param}' has incorrect type \\(expected numpy.ndarray, got list\\)$"
    with pytest.raises(TypeError, match=msg):
        getattr(fmt, name)([1.0])


@pytest.mark.parametrize("name, param, type_name, ndim", VIEWED)
def test_layout_errors(name, param, type_name, ndim):
    wrong = np.zeros((3, 2)[:ndim], np.float32 if type_name != "int64_t" else np.float64)
    got = "'float'" if type_name != "int64_t" else "'double'"
    with pytest.raises(ValueError, match=f"^Buffer dtype mismatch, expected '{type_name}' but got {got}$"):
        getattr(fmt, name)(wrong)
    good = np.float64 if type_name != "int64_t" else np.int64
    flat = np.zeros((2, 2, 2)[: ndim + 1], good)
    msg = f"^Buffer has wrong number of dimensions \\(expected {ndim}, got {ndim + 1}\\)$"
    with pytest.raises(ValueError, match=msg):
        getattr(fmt, name)(flat)
    swapped = np.zeros((3, 2)[:ndim], np.dtype(good).newbyteorder(">"))
    with pytest.raises(ValueError):
        getattr(fmt, name)(swapped)


def test_strided_and_read_only_arguments_are_read_through_strides():
    base = np.arange(12.0).reshape(4, 3) + 2451545.0
    col = base[:, 1]
    assert not col.flags.c_contiguous
    assert np.array_equal(fmt.mjd_from_jd(col), col - 2400000.5)
    ro = base.copy()
    ro.setflags(write=False)
    assert np.array_equal(fmt.jd_from_jd12(ro), base.sum(axis=1))
    t = np.ascontiguousarray(base[:, :2].T).T  # (4, 2) over a transposed layout
    assert np.array_equal(fmt.jyear_from_jd12(t), fmt.jyear_from_jd12(base[:, :2].copy()))


def test_array_subclass_passes_and_result_test_guards_subclass_operators():
    class Weird(np.ndarray):
        def __sub__(self, other):
            return "not an array"

    w = np.array([2451545.0]).view(Weird)
    with pytest.raises(TypeError, match="^Cannot convert str to numpy.ndarray$"):
        fmt.mjd_from_jd(w)
    assert np.array_equal(fmt.jd_from_mjd(w), [2451545.0 + 2400000.5])


# --- C entries ----------------------------------------------------------------------------


@pytest.mark.parametrize("flag", [0, 1, -7])
def test_c_entry_array_conversion_ignores_flag(flag):
    entry = c_entry("jd_from_jd12", ARRAY_ENTRY)
    a = np.array([[2451545.0, 0.5]])
    assert np.array_equal(entry(a, flag), [2451545.5])
    with pytest.raises(ValueError, match="expected 'jd_t'"):
        entry(np.zeros((1, 2), np.float32), flag)


SCALED_ENTRY = ctypes.PYFUNCTYPE(ctypes.c_int, Slice, Slice, ctypes.py_object)


def test_c_scaled_kernels_fill_caller_views_and_refuse_row_mismatch():
    jd12_from_dtf = c_entry("c_jd12_from_dtf", SCALED_ENTRY)
    dtf_from_jd12 = c_entry("c_dtf_from_jd12", SCALED_ENTRY)
    dtf = np.array([(2000, 1, 1, 12, 0, 0.0)] * 3, fmt.DTF_dtype)
    jd12 = np.zeros((3, 2))
    assert jd12_from_dtf(slice_of(dtf), slice_of(jd12), "TT") == 0
    assert np.array_equal(jd12, [[2451544.5, 0.5]] * 3)
    back = np.zeros(3, fmt.DTF_dtype)
    assert dtf_from_jd12(slice_of(jd12), slice_of(back), "TT") == 0
    assert np.array_equal(back, dtf)
    # More jd12 rows than records: refused before anything is read or written.
    wide = np.zeros((5, 2))
    with pytest.raises(ValueError, match="row counts differ"):
        jd12_from_dtf(slice_of(dtf), slice_of(wide), "TT")
    with pytest.raises(ValueError, match="row counts differ"):
        dtf_from_jd12(slice_of(wide), slice_of(back), "TT")
    assert not wide.any() and np.array_equal(back, dtf)
    # A view without an owner is tested for its columns all the same.
    narrow = np.zeros((3, 1))
    for entry, views in ((jd12_from_dtf, (dtf, narrow)), (dtf_from_jd12, (narrow, back))):
        with pytest.raises(ValueError, match="^jd12 needs at least 2 columns, got 1$"):
            entry(*map(slice_of, views), "TT")
    assert not narrow.any() and np.array_equal(back, dtf)
    with pytest.raises(TypeError):
        jd12_from_dtf(slice_of(dtf), slice_of(jd12), b"TT")


# --- load --------------------------------------------------------------------------------


def test_missing_dtf_dtype_fails_import_and_a_later_import_starts_afresh():
    r = run_python(
        """
        import sys, types, traceback
        import corvanthium.datamodel as real
        fake = types.ModuleType("corvanthium.datamodel")
        sys.modules["corvanthium.datamodel"] = fake
        try:
            import corvanthium.time.format
        except ImportError as e:
            print("ERR", e)
            print("TB", "init corvanthium.time.format" in "".join(traceback.format_tb(e.__traceback__)))
        assert "corvanthium.time.format" not in sys.modules
        sys.modules["corvanthium.datamodel"] = real
        import corvanthium.time.format as f
        print("OK", f.DTF_dtype is real.DTF_dtype)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ERR cannot import name DTF_dtype", "TB True", "OK True"]


def test_importer_binds_entry_by_signature_text_in_fresh_interpreter():
    r = run_python(
        """
        import ctypes, numpy as np
        from capsules import capsule_get_pointer as get
        import corvanthium.time.format as f
        cap = f.__pyx_capi__["mjd_from_jd"]
        try:
            get(cap, b"PyArrayObject *(PyArrayObject *, int)")
        except ValueError:
            print("refused")
        p = get(cap, b"PyArrayObject *(PyArrayObject *, int __pyx_skip_dispatch)")
        fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(p)
        print(fn(np.array([2451545.0]), 99).tolist())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["refused", "[51544.5]"]


# --- typed-view unpickler --------------------------------------------------------------------


def _checksums():
    return [int(getattr(hashlib, h)(b"name").hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5")]


def test_view_unpickler_restores_layout_names_and_checks_checksums():
    enum_type = sys.modules["_corvanthium_runtime_v1"].Enum
    unpickle = fmt.__pyx_unpickle_Enum
    for checksum in _checksums():
        e = unpickle(enum_type, checksum, ("strided",))
        assert e.name == "strided" and repr(e) == "<strided>"
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is enum_type and again.name == "strided"
    sha256, sha1, md5 = _checksums()
    msg = f"Incompatible checksums (0x1 vs (0x{sha256:x}, 0x{sha1:x}, 0x{md5:x}) = (name))"
    with pytest.raises(pickle.PickleError) as info:
        unpickle(enum_type, 1, ("x",))
    assert str(info.value) == msg
    with pytest.raises(TypeError, match="not a subtype of Enum"):
        unpickle(int, sha256, None)


def test_view_unpickler_is_shared_by_subclasses_with_instance_dict():
    enum_type = sys.modules["_corvanthium_runtime_v1"].Enum

    class Tagged(enum_type):
        pass

    Tagged.__qualname__ = "Tagged"
    globals()["Tagged"] = Tagged  # picklable by reference
    try:
        t = Tagged("contiguous")
        t.extra = 5
        u = pickle.loads(pickle.dumps(t))
        assert type(u) is Tagged and u.name == "contiguous" and u.extra == 5
    finally:
        del globals()["Tagged"]


def test_view_unpickler_survives_a_module_without_name():
    # The traceback entry is named from the module's path, whatever __name__ holds.
    r = run_python(
        """
        import sys, traceback
        import corvanthium.time.format as f
        E = sys.modules["_corvanthium_runtime_v1"].Enum
        del f.__name__
        try:
            f.__pyx_unpickle_Enum(E, 1, None)
        except Exception as e:
            print(type(e).__name__, traceback.extract_tb(e.__traceback__)[-1].name)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["PickleError", "corvanthium.time.format.__pyx_unpickle_Enum"]
