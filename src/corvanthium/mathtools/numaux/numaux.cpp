// corvanthium.mathtools.numaux.numaux: the angle fold `atan2_asymmetric` (a C
// entry for other modules) and the spline-refined minimum search `find_minima`.
#include <cmath>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"

#include "corvanthium/mathtools/numaux/numaux.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using cvrt::Ref;

// ---------------------------------------------------------------------------
// Kernels

// The strict, ordered comparison lets -0.0 and NaN through unchanged.
double atan2_asymmetric(double y, double x) {
    // The result lies in [-pi, pi], and both arguments being zero is no error: atan2(0, 0) is 0.
    double a = std::atan2(y, x);
    // Only the lower half-plane is shifted: y = -1, x = 0 gives -pi/2, which becomes about 4.712
    // (3*pi/2). The upper end can be reached, because a tiny negative angle such as -1e-20 is lost
    // in the addition and gives the constant itself.
    if (0.0 > a) a = a + 6.283185307179586;
    return a;
}

// ---------------------------------------------------------------------------
// Bindings

PyTypeObject* g_time_type = nullptr;

// ---------------------------------------------------------------------------
// find_minima

constexpr cvrt::Def kFindMinima{.sig =
                                    "find_minima(Time time: Time, signal: NDArray[numpy.double], **kwargs) "
                                    "-> tuple[Time, NDArray[numpy.double]]",
                                .doc = R"(Find local minima of a time-dependent signal using cubic-spline refinement.

Parameters
----------
time : Time
    Instants at which the signal is sampled (strictly increasing).
signal : NDArray[numpy.double]
    One sample per instant of `time`.
**kwargs
    Passed unchanged to ``scipy.signal.find_peaks`` (e.g. ``distance``,
    ``prominence``, ``height``), which looks for peaks of ``-signal``.

Returns
-------
tuple[Time, NDArray[numpy.double]]
    The refined instants of the minima and the spline's values there, in the
    order in which the candidates are found.

Notes
-----
Each candidate sample is refined by minimising a cubic spline through all
samples (``scipy.interpolate.CubicSpline``) with ``scipy.optimize.minimize_scalar``
inside the bracket of the candidate and its two neighbours. A flat minimum, whose
neighbours do not bracket it, is refined by a bounded search between them.
Minima at the first or the last sample are never reported.

Examples
--------
>>> import numpy as np
>>> from corvanthium.mathtools import find_minima
>>> from corvanthium.time import Time
>>> t = Time.range(start='2025-01-01', end='2025-01-02', n_points=1000)
>>> signal = np.sin(np.linspace(0, 10*np.pi, t.size))
>>> t_min, s_min = find_minima(t, signal, distance=10)
>>> print(t_min.size)
5
)"};

// Candidates come from the samples alone; the spline then moves each one off the sampling grid.
// All the searching is done on plain float64 offsets from the first instant, and only the final
// addition turns the results back into times.
Ref find_minima(cvrt::Args& a) {
    PyObject *time = a[0], *signal = a[1];
    Ref& kwargs = a.varkw;
    cvrt::arg_type_test(time, g_time_type, false, "time", false);
    PyObject* m = cvrt::this_module();
    PyTypeObject* ndarray = cvrt::numpy_types().ndarray;

    // Offsets from the first instant.
    Ref zero = cvrt::py_int(0);
    Ref t0(PyObject_GetItem(time, zero));
    // The difference must be a one-dimensional float64 array, since the loop reads it directly
    // through `tv` and the spline uses the same values as its abscissae.
    Ref t(PyNumber_Subtract(time, t0));
    cvrt::type_test(t, ndarray);
    cvrt::View tv(t, cvrt::kDouble, 1);

    // Candidates: peaks of the negated signal.
    Ref neg(PyNumber_Negative(signal));
    // Fetched from the module by name at call time, so the name must match the one that `body`
    // stores.
    Ref find_peaks = cvrt::module_global(m, "find_peaks");
    Ref peaks_args(PyTuple_Pack(1, neg.get()));
    // The call gets its own copy of the keywords, so `a.varkw` stays as it was.
    Ref kw_copy(PyDict_Copy(kwargs));
    Ref peaks(PyObject_Call(find_peaks, peaks_args, kw_copy));
    // find_peaks returns a pair of the peak indices and a dict of properties; only the indices are
    // used. For a plateau it reports the middle sample, rounded down.
    Ref index_minima(PySequence_GetItem(peaks, 0));
    cvrt::type_test(index_minima, ndarray);
    cvrt::View iv(index_minima, cvrt::kSsize, 1);
    Py_ssize_t n_minima = iv.shape(0);

    // Without candidates both arrays have length zero, the loop is skipped and the function
    // returns an empty result rather than an error.
    cvrt::NewArray t_minima = cvrt::zeros({n_minima});
    cvrt::View& tmv = t_minima.view;
    cvrt::NewArray s_minima = cvrt::zeros({n_minima});
    cvrt::View& smv = s_minima.view;

    Ref cubic = cvrt::module_global(m, "CubicSpline");
    Ref axis = cvrt::py_int(0);
    // Built before the loop even when there are no candidates, so input that CubicSpline refuses,
    // such as repeated instants or a signal whose length differs from the time's, raises in that
    // case too. Samples run along axis 0.
    Ref spline = cvrt::call_kw(cubic, {t.get(), signal}, {{"axis", axis}});

    Py_ssize_t n_samples = tv.shape(0);
    for (Py_ssize_t i = 0; i < n_minima; ++i) {
        Py_ssize_t index = iv.load<Py_ssize_t>(i);
        // A candidate needs a neighbour on each side to bracket it.
        if (index < 1 || index > n_samples - 2) {
            PyErr_Format(PyExc_ValueError,
                         "minimum candidate at sample %zd has no neighbour on each side (%zd samples)", index,
                         n_samples);
            cvrt::raise_here();
        }
        double xa = tv.load<double>(index - 1), xb = tv.load<double>(index), xc = tv.load<double>(index + 1);
        Ref bracket(Py_BuildValue("(ddd)", xa, xb, xc));
        // A flat minimum (plateau) is not bracketed by its neighbours: search
        // between them instead of letting the bracketed search refuse it.
        // One evaluation of the spline at the three points decides it.
        Ref f3 = cvrt::call(spline, bracket.get());
        // The spline passes through the samples, so up to rounding these are the signal's own
        // values at the candidate and its two neighbours.
        double va = cvrt::as_double(Ref(PySequence_GetItem(f3, 0)));
        double vb = cvrt::as_double(Ref(PySequence_GetItem(f3, 1)));
        double vc = cvrt::as_double(Ref(PySequence_GetItem(f3, 2)));
        // Looked up where the call reaches it: a replaced attribute counts, and a
        // call without candidates never needs it.
        Ref minimize = cvrt::module_global(m, "minimize_scalar");
        Ref result;
        // Both comparisons are strict because minimize_scalar raises for a bracket whose middle
        // value is not below both ends. Samples 3, 1, 1, 3 give candidate 1 with va = 3, vb = 1,
        // vc = 1: vb < vc fails, so the bounded search runs.
        if (vb < va && vb < vc) {
            result = cvrt::call_kw(minimize, {spline.get()}, {{"bracket", bracket}});
        } else {
            // The bounded method takes just the two outer points and keeps its answer between
            // them.
            Ref bounds(Py_BuildValue("(dd)", xa, xc));
            Ref method = cvrt::py_str("bounded");
            result = cvrt::call_kw(minimize, {spline.get()}, {{"bounds", bounds}, {"method", method}});
        }
        // Still an offset from the first instant, in the same unit as `tv`; `fun` is the spline's
        // value there, not a sample of the signal.
        tmv.at<double>(i) = cvrt::as_double(cvrt::getattr(result, "x"));
        smv.at<double>(i) = cvrt::as_double(cvrt::getattr(result, "fun"));
    }

    Ref first(PyObject_GetItem(time, zero));
    // Undoes the subtraction made at the start, for all minima at once.
    Ref instants(PyNumber_Add(first, t_minima.array));
    return Ref(PyTuple_Pack(2, instants.get(), s_minima.array.get()));
}

// ---------------------------------------------------------------------------
// Start-up

void publish(PyObject* m) {
    // The signature text comes from the header that importers include, so both sides work with the
    // same string. It has to change together with the function's parameters.
    cvrt::publish_function(m, "atan2_asymmetric", &atan2_asymmetric, corvanthium::numaux::kAtan2AsymmetricSig);
}

// Must have run before `find_minima` is called, which relies on both the numpy types and
// `g_time_type`.
void bind(PyObject*) {
    cvrt::import_numpy_types();
    g_time_type = cvrt::import_type(corvanthium::time::kModule, "Time", sizeof(corvanthium::time::TimeObject));
}

void body(PyObject* m) {
    // `find_minima` looks up CubicSpline, find_peaks and minimize_scalar under exactly these
    // names, so renaming one here breaks it at call time.
    cvrt::set_global(m, "numpy", cvrt::import("numpy"));
    cvrt::set_global(m, "CubicSpline", cvrt::import_from("scipy.interpolate", "CubicSpline"));
    cvrt::set_global(m, "find_peaks", cvrt::import_from("scipy.signal", "find_peaks"));
    cvrt::set_global(m, "minimize_scalar", cvrt::import_from("scipy.optimize", "minimize_scalar"));
    cvrt::set_global(m, "NDArray", cvrt::import_from("numpy.typing", "NDArray"));
    cvrt::def_function<kFindMinima, find_minima>(m);
    // The doctest sees the text as it follows the signature line.
    Ref test(PyDict_New());
    Ref doc(PyUnicode_FromFormat("\n%s", kFindMinima.doc));
    // doctest also collects strings from a module's `__test__` dict; the key serves as the label
    // of the example.
    cvrt::chk(PyDict_SetItemString(test, "find_minima (line 36)", doc));
    cvrt::set_global(m, "__test__", test);
}

const cvrt::ModuleSpec kSpec{.path = "corvanthium.mathtools.numaux.numaux",
                             .doc = "Angle folding onto the full turn and spline-refined minimum search.",
                             .publish = publish,
                             .bind = bind,
                             .body = body};

}  // namespace

CVRT_MODULE(numaux, kSpec)
