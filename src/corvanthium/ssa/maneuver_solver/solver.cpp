// corvanthium.ssa.maneuver_solver.solver: `ManeuverSolver`, which compares the
// trajectory before a maneuver (propagated forward from `stt_a`) with the one
// after it (propagated backward from `stt_b`) on one time grid, with a reference
// trajectory and the state transition matrix along it; and `ManeuverSolution`,
// an empty, picklable result class.
//
// Everything beyond the stored states is computed on first use and kept: the
// grid, one spline per trajectory, the reference ephemeris and the state
// transition matrix. Members reach `ta`, `tb`, the grid, the reference
// ephemeris, `PhiJ`, `x_fwd` and `x_bwd` by attribute lookup, so a subclass that
// overrides one changes what the others use.
#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"

#include <cmath>

#include "corvanthium/mathtools/stm/stm.hpp"
#include "corvanthium/bind_groups.hpp"
#include "corvanthium/propagators/analytical/keplerian/keplerian.hpp"
#include "corvanthium/propagators/analytical/sgp4/tle.hpp"
#include "corvanthium/propagators/propagators.hpp"
#include "corvanthium/state/ephemeris.hpp"
#include "corvanthium/state/state.hpp"
#include "corvanthium/utils/representable.hpp"

namespace {

namespace rep = corvanthium::representable;
using cvrt::Ref;

// A new object field must be added to kFields as well. Otherwise it would not start as None, and
// the collector and the deallocator would both miss it.
struct ManeuverSolverObject {
    // Must stay first: the base's allocation, traversal, clearing and deallocation are handed the
    // same pointer as this type's own functions.
    rep::RepresentableObject base;
    PyObject* stt_a;       // boundary state before the maneuver
    PyObject* stt_b;       // boundary state after the maneuver
    PyObject* stt_ref;     // reference state (stt_a when not given)
    PyObject* propagator;  // Propagator used for every propagation and the Jacobian
    // Kept as given. Its range is tested when the grid is built, so a bad step does not stop the
    // construction.
    double step_prop;      // grid step [s], also the state transition matrix's step
    // From here on the fields are caches, with None for "not computed yet". The stored fields
    // above have no setters, so a filled cache is not refreshed and needs no invalidation here.
    PyObject* _x_fwd_interp;
    PyObject* _x_bwd_interp;
    PyObject* _x_ref_interp;
    PyObject* _aux_time_cache;  // Time
    PyObject* _eph_ref_cache;   // StateVectorEphemeris
    PyObject* _PhiJ_cache;
};

ManeuverSolverObject* as_solver(PyObject* self) { return reinterpret_cast<ManeuverSolverObject*>(self); }

// The object fields in layout order: traversed, cleared and released alike.
constexpr PyObject* ManeuverSolverObject::* kFields[] = {
    &ManeuverSolverObject::stt_a,         &ManeuverSolverObject::stt_b,           &ManeuverSolverObject::stt_ref,
    &ManeuverSolverObject::propagator,    &ManeuverSolverObject::_x_fwd_interp,   &ManeuverSolverObject::_x_bwd_interp,
    &ManeuverSolverObject::_x_ref_interp, &ManeuverSolverObject::_aux_time_cache, &ManeuverSolverObject::_eph_ref_cache,
    &ManeuverSolverObject::_PhiJ_cache};

// Set in ready, before the solver class is created. The rep::base_ functions below all take it to
// reach the base type's behaviour.
PyTypeObject* g_base = nullptr;  // Representable
PyTypeObject* g_solver = nullptr;
PyTypeObject* g_solution = nullptr;

// Everything the declarations used here declare must exist, used or not.
struct Bound : corvanthium::bind_groups::Bound {
    PyTypeObject *propagator = nullptr, *keplerian = nullptr, *tle = nullptr, *elset = nullptr, *stm = nullptr;
};
// bind fills this. The keplerian entry is not what make_propagator calls: that goes through the
// module's global name.
Bound g_bound{};

cvrt::PickleChecksums g_checksums;
constexpr long kChecksum = 0xe3b0c44;  // no pickled members

PyObject* as_type_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// ---------------------------------------------------------------------------
// ManeuverSolver: allocation runs the whole construction.

constexpr cvrt::ArgSpec kCinitArgs{.funcname = "__cinit__",
                                   .params = {"stt_a", "stt_b", "stt_ref", "propagator", "step_prop"},
                                   .nrequired = 2,
                                   .qualname = "ManeuverSolver.__cinit__"};

// The epoch of stt_b must be later than that of stt_a. Checked with or without
// assertions: equal or reversed epochs give a grid that spans no time or runs
// backwards, and every later member would fail far from the cause.
void check_epoch_order(PyObject* stt_a, PyObject* stt_b) {
    Ref tb = cvrt::getattr(stt_b, "epoch");
    Ref ta = cvrt::getattr(stt_a, "epoch");
    // The comparison is strict, so equal epochs are refused too. It uses the Python-level operator
    // of the epoch objects and takes the truth value of whatever that returns.
    if (cvrt::truth(Ref(PyObject_RichCompare(tb, ta, Py_GT)))) return;
    Ref ra = cvrt::call_method(cvrt::getattr(stt_a, "epoch"), "__repr__");
    Ref rb = cvrt::call_method(cvrt::getattr(stt_b, "epoch"), "__repr__");
    // The message states the relation that was found, ta >= tb, with both epochs in their repr
    // form.
    Ref msg(PyUnicode_FromFormat("%S >= %S", ra.get(), rb.get()));
    // Both branches raise; only the class differs. Running Python with -O turns the AssertionError
    // into a ValueError, so callers that catch the failure have to allow for both.
    PyErr_SetObject(cvrt::assertions_enabled() ? PyExc_AssertionError : PyExc_ValueError, msg);
    cvrt::raise_here();
}

// A propagator made from a module-level name looked up now (rebinding counts).
Ref make_propagator(const char* name) {
    Ref p = cvrt::call(cvrt::module_global(cvrt::this_module(), name));
    // A rebound name may be any callable, so its result is tested before the solver relies on it
    // for propagation.
    cvrt::type_test(p, g_bound.propagator);
    return p;
}

// The order of the tests decides: mixed element sets and other states are refused first, two
// element sets then get SGP4 whatever `given` is, and only for other states does `given` count, as
// a Propagator, as None or as a name.
Ref choose_propagator(PyObject* stt_a, PyObject* stt_b, PyObject* given) {
    // The test accepts subclasses of TLE. Only the two boundary states decide here, not the
    // reference state.
    const bool tle_a = PyObject_TypeCheck(stt_a, g_bound.tle), tle_b = PyObject_TypeCheck(stt_b, g_bound.tle);
    if (tle_a != tle_b) {
        // SGP4 propagates element sets only: the other side would fail at first use.
        Ref name_a(PyType_GetName(Py_TYPE(stt_a))), name_b(PyType_GetName(Py_TYPE(stt_b)));
        PyErr_Format(PyExc_TypeError,
                     "stt_a is a %U and stt_b a %U: both sides must be element sets (TLE, propagated with SGP4) "
                     "or both other states",
                     name_a.get(), name_b.get());
        cvrt::raise_here();
    }
    if (tle_a) return make_propagator("SGP4");
    if (PyObject_TypeCheck(given, g_bound.propagator)) return Ref::borrow(given);
    // Users expect two single states to work without naming a propagator.
    if (given == Py_None) return make_propagator("Keplerian");
    // The name is compared without regard to case: "Keplerian" and "keplerian" both become
    // "KEPLERIAN". An object without an `upper` method fails on this line with the lookup's own
    // error, before the "Unknown propagator" message is reached.
    Ref upper = cvrt::call_method(given, "upper");
    Ref name = cvrt::py_str("KEPLERIAN");
    if (cvrt::truth(Ref(PyObject_RichCompare(upper, name, Py_EQ)))) return make_propagator("Keplerian");
    cvrt::raise(PyExc_TypeError, "Unknown propagator");
}

void cinit(PyObject* self, cvrt::Args& a) {
    ManeuverSolverObject* s = as_solver(self);
    PyObject *stt_a = a[0], *stt_b = a[1];
    // Runs before anything is stored, so reversed epochs are reported ahead of a bad step or
    // propagator.
    check_epoch_order(stt_a, stt_b);
    Py_SETREF(s->stt_a, Py_NewRef(stt_a));
    Py_SETREF(s->stt_b, Py_NewRef(stt_b));
    // An omitted stt_ref and an explicit None are treated alike. The reference is then the same
    // object as stt_a, not a copy.
    PyObject* ref = a[2] && a[2] != Py_None ? a[2] : stt_a;
    Py_SETREF(s->stt_ref, Py_NewRef(ref));
    // Only an omitted step gets the default of 30 s. An explicit None goes to as_double like any
    // other value.
    s->step_prop = a[4] ? cvrt::as_double(a[4]) : 30.0;
    Ref p = choose_propagator(stt_a, stt_b, a[3] ? a[3] : Py_None);
    Py_SETREF(s->propagator, p.release());
}

PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = rep::base_new(g_base, type, args, kwds);
    if (!self) return nullptr;
    ManeuverSolverObject* s = as_solver(self);
    // None has to be in place before cinit runs: its Py_SETREF calls release the old value without
    // a null test, and `cached` recognises an empty cache by None, not by NULL.
    for (auto f : kFields) s->*f = Py_NewRef(Py_None);
    s->step_prop = 0.0;
    // The whole construction happens in tp_new, and solver_slots has no Py_tp_init. The same args
    // and kwds went to the base allocation above; here they are parsed against kCinitArgs.
    return cvrt::finish_allocation<kCinitArgs, cinit>(self, args, kwds);
}

int solver_traverse(PyObject* self, visitproc visit, void* arg) {
    // A nonzero result means that the visitor wants to stop, so it is passed on at once, as
    // Py_VISIT does for the fields below.
    if (int r = rep::base_traverse(g_base, self, visit, arg)) return r;
    ManeuverSolverObject* s = as_solver(self);
    for (auto f : kFields) Py_VISIT(s->*f);
    return 0;
}

int solver_clear(PyObject* self) {
    rep::base_clear(g_base, self);
    ManeuverSolverObject* s = as_solver(self);
    // None and not NULL, because get_field takes a new reference without a null test. After this
    // the caches count as empty, but the states and the propagator are gone too, so a
    // recomputation would fail with a Python error.
    for (auto f : kFields) Py_XSETREF(s->*f, Py_NewRef(Py_None));
    return 0;
}

void solver_dealloc(PyObject* self) {
    // Untracking comes first: releasing the fields can run other code and start a collection,
    // which must not traverse a half-released object. The base's deallocation comes last, since it
    // ends the life of the memory that holds the fields.
    PyObject_GC_UnTrack(self);
    ManeuverSolverObject* s = as_solver(self);
    for (auto f : kFields) Py_CLEAR(s->*f);
    rep::base_dealloc(g_base, self);
}

// ---------------------------------------------------------------------------
// ManeuverSolver: stored fields and the cached quantities.

template <PyObject* ManeuverSolverObject::* F>
PyObject* get_field(PyObject* self, void*) {
    // Relies on the fields never being NULL between solver_new and solver_dealloc. Nothing here
    // can raise, so no cvrt::guard is needed.
    return Py_NewRef(as_solver(self)->*F);
}

PyObject* get_step_prop(PyObject* self, void*) { return PyFloat_FromDouble(as_solver(self)->step_prop); }

// Fills `cache` with make() unless it is full; a failing make() leaves it None.
template <class Make>
Ref cached(PyObject*& cache, Make&& make) {
    // The caches are told apart from results by identity with None, so make() must not return
    // None, or the value would be computed again at each call.
    if (cache != Py_None) return Ref::borrow(cache);
    Ref value = make();
    // Stored only after make() has returned. The cache and the caller each hold their own
    // reference, so the result outlives a later clearing of the cache.
    Py_SETREF(cache, Py_NewRef(value.get()));
    return value;
}

PyObject* get_ta(PyObject* self, void*) {
    // Read from the state at each access and not cached. The guard is there because the
    // interpreter calls getters directly, and a failure has to reach it as NULL with an exception
    // set.
    return cvrt::guard("ManeuverSolver.ta.__get__", [&] { return cvrt::getattr(as_solver(self)->stt_a, "epoch"); });
}

PyObject* get_tb(PyObject* self, void*) {
    return cvrt::guard("ManeuverSolver.tb.__get__", [&] { return cvrt::getattr(as_solver(self)->stt_b, "epoch"); });
}

// Two more instants than whole steps in the span, from ta to tb.
PyObject* get_aux_time(PyObject* self, void*) {
    return cvrt::guard("ManeuverSolver._aux_time.__get__", [&] {
        ManeuverSolverObject* s = as_solver(self);
        return cached(s->_aux_time_cache, [&] {
            const double step = s->step_prop;
            // Zero, negative or non-finite steps would divide by zero or give a
            // nonsensical instant count.
            if (!(step > 0.0 && std::isfinite(step))) {
                PyErr_Format(PyExc_ValueError, "step_prop must be a positive finite number of seconds, got %R",
                             Ref(PyFloat_FromDouble(step)).get());
                cvrt::raise_here();
            }
            // The difference of two Time objects is used as a number of seconds, the unit of
            // step_prop.
            Ref span(PyNumber_Subtract(cvrt::getattr(self, "tb"), cvrt::getattr(self, "ta")));
            Ref q(PyNumber_FloorDivide(span, cvrt::py_float(step)));
            Ref whole(PyNumber_Long(q));
            // For a span of 100 s and a step of 30 s, floor(100 / 30) = 3 gives 5 instants and 4
            // intervals of 25 s. The interval is span / (floor + 1), so it stays below step_prop
            // even for an exact multiple: 90 s gives 5 instants 22.5 s apart. The count is at
            // least 2.
            Ref n(PyNumber_Add(whole, cvrt::py_int(2)));
            Ref range = cvrt::getattr(as_type_object(g_bound.time), "range");
            Ref grid = cvrt::call_kw(
                range, {}, {{"start", cvrt::getattr(self, "ta")}, {"end", cvrt::getattr(self, "tb")}, {"n_points", n}});
            // A Python-level `range` can return anything, so the type is tested before the grid is
            // cached for all the trajectories.
            cvrt::type_test(grid, g_bound.time);
            return grid;
        });
    });
}

PyObject* get_eph_ref(PyObject* self, void*) {
    return cvrt::guard("ManeuverSolver._eph_ref.__get__", [&] {
        ManeuverSolverObject* s = as_solver(self);
        return cached(s->_eph_ref_cache, [&] {
            Ref grid = cvrt::getattr(self, "_aux_time");
            // Starts from stt_ref but runs over the grid of ta and tb. The result serves both
            // x_ref and PhiJ, so the reference is propagated once for the two.
            Ref eph = cvrt::call_method(s->propagator, "propagate", grid.get(), s->stt_ref);
            cvrt::type_test(eph, g_bound.sv_ephemeris);
            return eph;
        });
    });
}

PyObject* get_PhiJ(PyObject* self, void*) {
    return cvrt::guard("ManeuverSolver.PhiJ.__get__", [&] {
        ManeuverSolverObject* s = as_solver(self);
        return cached(s->_PhiJ_cache, [&] {
            // Reading `_eph_ref` first also builds the grid, unless a subclass overrides these
            // members, so a bad step_prop is reported there before it is used as the integration
            // step below.
            Ref jac = cvrt::call_method(s->propagator, "jacobian", cvrt::getattr(self, "_eph_ref").get());
            // The epochs come from the ephemeris and not from `_aux_time`, which keeps them paired
            // with the matrices that were computed from that same ephemeris.
            Ref epoch = cvrt::getattr(cvrt::getattr(self, "_eph_ref"), "epoch");
            // The matrix object gets step_prop itself, not the slightly smaller spacing of the
            // grid.
            return cvrt::call_kw(as_type_object(g_bound.stm), {epoch, jac}, {{"step", cvrt::py_float(s->step_prop)}});
        });
    });
}

// A spline over the grid's offsets from ta of the N x 6 states `x`.
Ref spline_over_grid(PyObject* self, PyObject* x) {
    Ref spline_class = cvrt::module_global(cvrt::this_module(), "CubicSpline");
    // The spline's variable is the offset from ta, so it starts at 0 on the first grid instant.
    // `evaluate` must subtract the same origin; changing one without the other would shift every
    // result in time.
    Ref offsets(PyNumber_Subtract(cvrt::getattr(self, "_aux_time"), cvrt::getattr(self, "ta")));
    return cvrt::call(spline_class, offsets.get(), x);
}

// The trajectory from `state` over the grid, kept as a spline in `cache`.
Ref trajectory_spline(PyObject* self, PyObject*& cache, PyObject* state) {
    return cached(cache, [&] {
        // Runs on the first call only; later calls just evaluate the spline. The same grid serves
        // stt_a and stt_b, so for stt_b the propagation starts at the grid's last instant and
        // covers earlier ones.
        Ref eph =
            cvrt::call_method(as_solver(self)->propagator, "propagate", cvrt::getattr(self, "_aux_time").get(), state);
        return spline_over_grid(self, cvrt::getattr(eph, "x"));
    });
}

Ref evaluate(PyObject* self, PyObject* spline, PyObject* time) {
    // No range test is made: an instant before ta gives a negative offset and one after tb an
    // offset beyond the last knot, and the spline extrapolates for both.
    Ref offsets(PyNumber_Subtract(time, cvrt::getattr(self, "ta")));
    return cvrt::call(spline, offsets.get());
}

void time_test(PyObject* time) { cvrt::arg_type_test(time, g_bound.time, true, "time", false); }

Ref x_fwd(PyObject* self, cvrt::Args& a) {
    time_test(a[0]);
    ManeuverSolverObject* s = as_solver(self);
    // `s` gives the cache and the state as a pair. Mixing the pairs of x_fwd and x_bwd would fill
    // one cache with the other trajectory for the life of the object.
    return evaluate(self, trajectory_spline(self, s->_x_fwd_interp, s->stt_a), a[0]);
}

Ref x_bwd(PyObject* self, cvrt::Args& a) {
    time_test(a[0]);
    ManeuverSolverObject* s = as_solver(self);
    // The backward trajectory equals stt_b at tb, the far end of the grid, where x_fwd has
    // propagated over the whole span.
    return evaluate(self, trajectory_spline(self, s->_x_bwd_interp, s->stt_b), a[0]);
}

Ref x_ref(PyObject* self, cvrt::Args& a) {
    time_test(a[0]);
    // Unlike the other two trajectories this one does not propagate by itself. It takes the states
    // of the shared reference ephemeris, so x_ref and PhiJ describe the same path.
    Ref spline = cached(as_solver(self)->_x_ref_interp, [&] {
        Ref eph = cvrt::getattr(self, "_eph_ref");
        return spline_over_grid(self, cvrt::getattr(eph, "x"));
    });
    return evaluate(self, spline, a[0]);
}

Ref Dx(PyObject* self, cvrt::Args& a) {
    time_test(a[0]);
    // After minus before: if the velocity along x is 7,510 m/s on the backward trajectory and
    // 7,500 m/s on the forward one, the result holds +10 m/s. The first call builds both splines.
    Ref bwd = cvrt::call_method(self, "x_bwd", a[0]);
    Ref fwd = cvrt::call_method(self, "x_fwd", a[0]);
    return Ref(PyNumber_Subtract(bwd, fwd));
}

Ref J(PyObject* self, cvrt::Args& a) {
    time_test(a[0]);
    // The first call can be costly, as it builds the grid, the reference ephemeris and PhiJ in
    // turn. Later calls reuse PhiJ and pay only for `jac`.
    return cvrt::call_method(cvrt::getattr(self, "PhiJ"), "jac", a[0]);
}

// Constant texts that do not touch the instance, so asking for them starts no propagation.
Ref get_header(PyObject*, cvrt::Args&) { return cvrt::py_str("Maneuver Solver"); }
Ref get_body(PyObject*, cvrt::Args&) { return cvrt::py_str(""); }

constexpr cvrt::Def kXFwd{
    .sig = "x_fwd(self, Time time) -> numpy.ndarray",
    .doc =
        R"(The state before the maneuver at `time` (N x 6, m and m/s), from its spline over the grid. Times outside [ta, tb] are extrapolated by the end intervals' cubics: errors grow fast (measured
on a low orbit: 3.6 km five minutes outside the span, 3,360 km after thirty).)"};
constexpr cvrt::Def kXBwd{
    .sig = "x_bwd(self, Time time) -> numpy.ndarray",
    .doc =
        R"(The state after the maneuver at `time` (N x 6, m and m/s), from its spline over the grid. Times outside [ta, tb] are extrapolated by the end intervals' cubics: errors grow fast (measured
on a low orbit: 3.6 km five minutes outside the span, 3,360 km after thirty).)"};
constexpr cvrt::Def kDx{
    .sig = "Dx(self, Time time) -> numpy.ndarray",
    .doc =
        R"(x_bwd(time) - x_fwd(time). Times outside [ta, tb] are extrapolated by the end intervals' cubics: errors grow fast (measured
on a low orbit: 3.6 km five minutes outside the span, 3,360 km after thirty).)"};
constexpr cvrt::Def kXRef{
    .sig = "x_ref(self, Time time) -> numpy.ndarray",
    .doc =
        R"(The reference state at `time` (N x 6, m and m/s), from its spline over the grid. Times outside [ta, tb] are extrapolated by the end intervals' cubics: errors grow fast (measured
on a low orbit: 3.6 km five minutes outside the span, 3,360 km after thirty).)"};
constexpr cvrt::Def kJ{.sig = "J(self, Time time) -> numpy.ndarray",
                       .doc = R"(The Jacobian of the state transition matrix `PhiJ` along the reference at `time`.

Its accuracy follows `step_prop`, the integration step too: against the exact two-body
transition after three low-orbit revolutions the relative error measured 2.5e-4 at 30 s,
4e-3 at 60 s and 7e-2 at 120 s; at 300 s it is unusable. Away from the grid the matrix is
integrated from its nearest epoch at that step, in time proportional to the distance
(about 0.3 s per day at the default step).)"};
constexpr cvrt::Def kHeader{.sig = "_get_header(self) -> str"};
constexpr cvrt::Def kBody{.sig = "_get_body(self) -> str"};

#define FIELD(name) {#name, get_field<&ManeuverSolverObject::name>, nullptr, nullptr, nullptr}

// No entry has a setter. The caches depend on this: a state or step changed after the first use
// would leave them describing the old problem.
PyGetSetDef solver_getset[] = {
    FIELD(stt_a),
    FIELD(stt_b),
    FIELD(stt_ref),
    FIELD(propagator),
    {"step_prop", get_step_prop, nullptr, nullptr, nullptr},
    {"ta", get_ta, nullptr, "ManeuverSolver.ta: Time", nullptr},
    {"tb", get_tb, nullptr, "ManeuverSolver.tb: Time", nullptr},
    {"_aux_time", get_aux_time, nullptr, "ManeuverSolver._aux_time: Time", nullptr},
    {"_eph_ref", get_eph_ref, nullptr, "ManeuverSolver._eph_ref: StateVectorEphemeris", nullptr},
    {"PhiJ", get_PhiJ, nullptr, "ManeuverSolver.PhiJ: StateTransitionMatrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef FIELD

constexpr const char* kSolverDoc =
    "ManeuverSolver(stt_a, stt_b, stt_ref=None, propagator=None, step_prop=30.0)\n\n"
    "The states before (`stt_a`) and after (`stt_b`) a maneuver propagated over one grid from the epoch of\n"
    "`stt_a` to that of `stt_b` (step `step_prop` seconds), as cubic splines: `x_fwd`, `x_bwd`, their\n"
    "difference `Dx`, the reference trajectory `x_ref` from `stt_ref` (default `stt_a`) and the Jacobian\n"
    "`J` of the state transition matrix `PhiJ` along it. Element sets (`TLE`) propagate with SGP4; other\n"
    "states with the given `Propagator`, the name \"KEPLERIAN\", or by default two-body motion. Both\n"
    "sides are element sets or neither is (TypeError otherwise, naming both).\n\n"
    "Limits: the grid has floor(span / step_prop) + 2 evenly spaced epochs, so a span shorter than one\n"
    "step gets a two-point grid, over which every spline is a straight line. Times outside [ta, tb]\n"
    "are extrapolated by the end intervals' cubics, with errors that grow fast (measured on a low\n"
    "orbit: 3.6 km five minutes outside the span, 3,360 km after thirty). The accuracy of `J` follows\n"
    "`step_prop` (see `J`).";

PyType_Slot solver_slots[] = {{Py_tp_doc, const_cast<char*>(kSolverDoc)},
                              {Py_tp_new, reinterpret_cast<void*>(solver_new)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(solver_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void*>(solver_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(solver_clear)},
                              {Py_tp_getset, solver_getset},
                              {0, nullptr}};
PyType_Spec solver_spec = {"corvanthium.ssa.maneuver_solver.solver.ManeuverSolver", sizeof(ManeuverSolverObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, solver_slots};

// ---------------------------------------------------------------------------
// ManeuverSolution: no members; a subclass's instance dictionary is the state.

constexpr cvrt::Def kReduce{.sig = "__reduce__(self)"};
constexpr cvrt::Def kSetstate{.sig = "__setstate__(self, tuple state: tuple) -> None",
                              .annotate = cvrt::Annotate::Nothing};
constexpr cvrt::Def kUnpickle{.sig = "__pyx_unpickle_ManeuverSolution(__pyx_type, long __pyx_checksum, __pyx_state)"};

// Two shapes are returned. A plain instance gives (unpickle, (type, checksum, ())). A subclass
// instance with the attribute a = 1 gives (unpickle, (type, checksum, None), ({"a": 1},)), and
// pickle hands the last item to __setstate__.
Ref reduce(PyObject* self, cvrt::Args&) {
    Ref unpickle = cvrt::module_global(cvrt::this_module(), "__pyx_unpickle_ManeuverSolution");
    // The actual type is recorded, so a subclass instance comes back as that subclass.
    PyObject* type = as_type_object(Py_TYPE(self));
    Ref checksum = cvrt::py_int(kChecksum);
    Ref dict;
    // A type without an instance dictionary has offset 0, as ManeuverSolution itself does; asking
    // it for __dict__ would raise.
    if (Py_TYPE(self)->tp_dictoffset != 0) dict = cvrt::getattr(self, "__dict__");
    if (!dict || !PyDict_Check(dict.get()) || PyDict_GET_SIZE(dict.get()) == 0) {
        Ref empty(PyTuple_New(0));
        return Ref(Py_BuildValue("(O(OOO))", unpickle.get(), type, checksum.get(), empty.get()));
    }
    // The dictionary travels as state and not as an argument, so pickle has already registered the
    // object when it meets the dictionary. An attribute that refers back to the object can then be
    // restored.
    return Ref(Py_BuildValue("(O(OOO)(O))", unpickle.get(), type, checksum.get(), Py_None, dict.get()));
}

// Updates the instance dictionary from the state's first item, when true.
void apply_state(PyObject* self, PyObject* state) {
    // The tuple macros check nothing, so the caller must pass a real tuple. An empty tuple or an
    // empty dictionary ends here, which also keeps __dict__ from being looked up on a type that
    // has none.
    if (PyTuple_GET_SIZE(state) < 1 || !cvrt::truth(PyTuple_GET_ITEM(state, 0))) return;
    cvrt::call_method(cvrt::getattr(self, "__dict__"), "update", PyTuple_GET_ITEM(state, 0));
}

Ref setstate(PyObject* self, cvrt::Args& a) {
    // Has to come before apply_state, which reads the state through unchecked macros.
    cvrt::setstate_tuple_test(a[0]);
    apply_state(self, a[0]);
    return Ref::borrow(Py_None);
}

Ref unpickle(cvrt::Args& a) {
    PyObject *cls = a[0], *state = a[2];
    long checksum = PyLong_AsLong(cvrt::as_integer(a[1], "__pyx_checksum"));
    // PyLong_AsLong returns -1 both for the value -1 and on overflow; only the pending exception
    // tells them apart.
    cvrt::chk_pending();
    cvrt::arg_type_test(state, &PyTuple_Type, true, "__pyx_state", true);
    // Tested before any object is made, so a pickle with another member layout is refused without
    // side effects.
    cvrt::check_pickle_checksum(checksum, g_checksums, "");
    // ManeuverSolution.__new__ is object's, which would make any class: tested here.
    cvrt::unpickle_class_test(cls, g_solution, "ManeuverSolution");
    // `__new__` is taken from ManeuverSolution and called with cls, so neither a subclass's own
    // `__new__` nor its `__init__` runs.
    Ref obj = cvrt::call(cvrt::getattr(as_type_object(g_solution), "__new__"), cls);
    // None is what `reduce` sends when the dictionary follows through __setstate__, and
    // apply_state cannot read it as a tuple.
    if (state != Py_None) apply_state(obj, state);
    return obj;
}

PyType_Slot solution_slots[] = {{Py_tp_doc, const_cast<char*>("ManeuverSolution()\n\nThe result of a maneuver "
                                                              "solution (no members yet).")},
                                {0, nullptr}};
// The instance is a bare object header, so attributes cannot be set on ManeuverSolution itself. An
// ordinary Python subclass adds the instance dictionary that `reduce` looks for.
PyType_Spec solution_spec = {"corvanthium.ssa.maneuver_solver.solver.ManeuverSolution", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, solution_slots};

// ---------------------------------------------------------------------------
// Start-up

void constants(PyObject*) { g_checksums = cvrt::pickle_checksums(""); }

void ready(PyObject* m) {
    // The class pointer is set before the methods are attached, since def_method is given its
    // address to find the class.
    g_solution = cvrt::add_class(m, solution_spec);
    cvrt::def_method<kReduce, &g_solution, reduce>(m);
    cvrt::def_method<kSetstate, &g_solution, setstate>(m);

    // The base must be imported before the solver class is created from it. The size passed is
    // that of the struct embedded at the start of ManeuverSolverObject.
    g_base = cvrt::import_type(rep::kModule, "Representable", sizeof(rep::RepresentableObject));
    g_solver = cvrt::add_class(m, solver_spec, g_base);
    cvrt::refuse_pickling(m, g_solver, "ManeuverSolver");
}

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    namespace pr = corvanthium::propagators;
    namespace kp = corvanthium::keplerian;
    namespace tl = corvanthium::tle;
    namespace stm = corvanthium::stm;
    using bg::import_with_vtable;
    cvrt::import_numpy_types();
    Bound& b = g_bound;
    bg::bind_time(b);
    bg::bind_ellipsoid(b);
    bg::bind_frames(b);
    bg::bind_bodies(b);
    bg::bind_states(b);
    bg::bind_ephemerides(b);
    // The propagator and TLE types drive choose_propagator and its type tests, so they must be
    // bound before the first ManeuverSolver is made.
    b.propagator = import_with_vtable(pr::kModule, "Propagator", sizeof(pr::PropagatorObject));
    b.keplerian = import_with_vtable(kp::kModule, "Keplerian", sizeof(kp::KeplerianObject));
    b.tle = import_with_vtable(tl::kModule, "TLE", sizeof(tl::TLEObject));
    b.elset = cvrt::import_type(tl::kModule, "ELSET", sizeof(tl::ELSETObject));
    b.stm = cvrt::import_type(stm::kModule, "StateTransitionMatrix", sizeof(stm::StateTransitionMatrixObject));
    bg::bind_variables(b);
}

void body(PyObject* m) {
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "scipy.interpolate", {"CubicSpline"});
    // These become module globals, where make_propagator finds "SGP4" and "Keplerian" by name;
    // `CubicSpline` above is found the same way by spline_over_grid. Renaming one here means
    // changing the lookup too.
    cvrt::import_globals(m, "corvanthium.propagators", {"Propagator", "SGP4", "Keplerian"});

    cvrt::def_method<kHeader, &g_solver, get_header>(m);
    cvrt::def_method<kBody, &g_solver, get_body>(m);
    cvrt::def_method<kXFwd, &g_solver, x_fwd>(m);
    cvrt::def_method<kXBwd, &g_solver, x_bwd>(m);
    cvrt::def_method<kDx, &g_solver, Dx>(m);
    cvrt::def_method<kXRef, &g_solver, x_ref>(m);
    cvrt::def_method<kJ, &g_solver, J>(m);
    // Has to be a module-level function under exactly this name: `reduce` looks it up as a global,
    // and pickle stores functions by module and name.
    cvrt::def_function<kUnpickle, unpickle>(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.ssa.maneuver_solver.solver",
    .doc =
        "The maneuver solver: ManeuverSolver compares the trajectories before and after a maneuver on one\n"
        "time grid, with the state transition Jacobian along a reference; ManeuverSolution.",
    .constants = constants,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(solver, kSpec)
