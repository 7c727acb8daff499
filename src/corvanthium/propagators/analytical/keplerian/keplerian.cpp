// corvanthium.propagators.analytical.keplerian.keplerian: `Keplerian`, the
// two-body propagator. It advances the mean anomaly of an element set linearly
// over a grid of epochs, solves Kepler's equation at each, and returns the
// state vectors of the resulting element ephemeris; `jacobian` gives the system
// matrix of two-body motion along an ephemeris.
//
// The class derives from `Propagator` and plugs in through its C method table
// (keplerian.hpp): slot 0, the gravity gradient, is overridden; the three slots
// of its own carry the true-anomaly loop, the element propagation and the
// system matrix.
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/view_pickle.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "corvanthium/bind_groups.hpp"
#include "corvanthium/propagators/analytical/keplerian/keplerian.hpp"
#include "corvanthium/propagators/propagators.hpp"
#include "corvanthium/state/coe.hpp"
#include "corvanthium/state/ephemeris.hpp"
#include "corvanthium/state/state.hpp"
#include "corvanthium/time/time.hpp"
#include "corvanthium/utils/representable.hpp"

namespace {

namespace kp = corvanthium::keplerian;
namespace coe = corvanthium::coe;
namespace eph = corvanthium::ephemeris;
namespace st = corvanthium::state;
using corvanthium::propagators::PropagatorObject;
using cvrt::Ref;
using cvrt::View;
using kp::KeplerianObject;
using kp::KeplerianVTable;

PyTypeObject* g_propagator = nullptr;  // the base class
PyTypeObject* g_keplerian = nullptr;
KeplerianVTable g_vtable;
double g_default_gm = 0.0;  // Earth.GM, read once when the module body runs

// Everything the declarations used here declare must exist, used or not: the
// platform groups, and the classes of the state and ephemeris modules.
struct Bound : corvanthium::bind_groups::Bound {
    PyTypeObject* representable = nullptr;
};
Bound g_bound{};

// The ephemeris module's C entry that makes an ephemeris keeping the arrays its
// caller gives up (bound at load).
eph::c_ephemeris_given_up_t* g_ephemeris_given_up = nullptr;

KeplerianVTable& table_of(KeplerianObject* self) { return *static_cast<KeplerianVTable*>(self->base.vtab); }

// ---------------------------------------------------------------------------
// Two-body gravity gradient and system matrix

// G(r) = GM/|r|^5 (3 r r^T - |r|^2 I); r = 0 gives NaN (0 * inf), not an error.
// Always inlined: in the Jacobian's loop over fresh matrices a call per matrix
// (with its 3 x 3 result passed through memory) cost a fifth of the time.
inline __attribute__((always_inline)) void gravity_gradient_of(double gm, const double r[3], double g[3][3]) {
    const double r2 = (r[1] * r[1] + r[0] * r[0]) + r[2] * r[2];
    const double rho = std::sqrt(r2);
    const double k = gm / (rho * (r2 * r2));
    for (int i = 0; i < 3; ++i) g[i][i] = ((r[i] * r[i]) * 3.0 - r2) * k;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) g[i][j] = g[j][i] = ((r[i] * 3.0) * r[j]) * k;
}

// Slot 0: the time and the velocity play no part in two-body gravity.
void c_gravity_gradient(PropagatorObject* self, double, const double r[3], const double*, double out[3][3]) {
    gravity_gradient_of(reinterpret_cast<KeplerianObject*>(self)->GM, r, out);
}

void c_jacobian(KeplerianObject* self, const double r[3], double out[6][6]) {
    double g[3][3];
    gravity_gradient_of(self->GM, r, g);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) out[i][j] = 0.0;
    for (int i = 0; i < 3; ++i) {
        out[i][i + 3] = 1.0;
        for (int j = 0; j < 3; ++j) out[i + 3][j] = g[i][j];
    }
}

// ---------------------------------------------------------------------------
// Propagation

// Kepler's equation is solved for all epochs in one call of the element
// module's array conversion `tra_from_mea`: it works through blocks of epochs in
// the machine's vector lanes, several times faster than one call of the C entry
// per epoch, and like the C entry it reduces each mean anomaly by whole turns
// first, so long spans keep their accuracy. Bound when the module body runs.
PyObject* g_tra_from_mea = nullptr;

cvrt::Slice propagate_tra(KeplerianObject*, cvrt::Slice dt, double tra0, double ecc, double mnm) {
    View res;
    cvrt::guard("Keplerian.propagate_tra", 0, [&] {
        const Py_ssize_t n = dt.shape[0];
        const double m0 = coe::c_mea_from_tra(tra0, ecc);
        if (m0 == -1.0) cvrt::chk_pending();
        cvrt::NewArray mea = cvrt::zeros({n});
        for (Py_ssize_t i = 0; i < n; ++i) mea.view.at<double>(i) = mnm * cvrt::load<double>(dt, i) + m0;
        Ref tra = cvrt::call(g_tra_from_mea, mea.array.get(), cvrt::py_float(ecc).get());
        View out(tra, cvrt::kDouble, 1);
        if (out.shape(0) != n) {
            PyErr_Format(PyExc_ValueError, "tra_from_mea gave %zd true anomalies for %zd epochs", out.shape(0), n);
            cvrt::raise_here();
        }
        res = std::move(out);
        return 0;
    });
    return res.take();
}

PyObject* c_propagate_state(KeplerianObject* self, corvanthium::time::TimeObject* time, st::COEObject* coe0) {
    return cvrt::guard("Keplerian.c_propagate_state", [&]() -> Ref {
        PyObject* t = reinterpret_cast<PyObject*>(time);
        // A deleted `_epoch`, or a subclass whose `_setup` never set it, leaves NULL.
        if (!coe0->base.epoch) cvrt::raise(PyExc_AttributeError, "the element set has no epoch");
        // The elements, epoch and frame as they are now: the subtraction runs the
        // epoch's operators, which may set the element set's fields anew.
        const corvanthium::datamodel::COE_t el = st::elements(coe0);
        Ref epoch = Ref::borrow(coe0->base.epoch);
        Ref frame = Ref::borrow(coe0->base.frame ? coe0->base.frame : Py_None);
        Ref diff(PyNumber_Subtract(t, epoch));
        Ref flat = cvrt::call_method(diff, "reshape", cvrt::py_int(-1).get());
        View dt(flat, cvrt::kDouble, 1);
        const Py_ssize_t n = dt.shape(0);
        const double mnm = std::sqrt(self->GM / el.sma) / el.sma;

        // The five constant elements and the semilatus rectum, in keyword order.
        const double constant[6] = {el.ecc, el.sma, el.inc, el.raa, el.arp, el.slr};
        Ref arrays[6];
        View views[6];
        for (int k = 0; k < 6; ++k) {
            cvrt::NewArray a = cvrt::zeros({n});
            for (Py_ssize_t i = 0; i < n; ++i) a.view.at<double>(i) = constant[k];
            arrays[k] = std::move(a.array);
            views[k] = std::move(a.view);
        }
        View tra = cvrt::chk(View(table_of(self).propagate_tra(self, dt.slice(), el.tra, el.ecc, mnm)));

        Ref gm = cvrt::py_float(self->GM);
        Ref kwnames(Py_BuildValue("(sssssssss)", "frame", "GM", "ecc", "sma", "inc", "raa", "arp", "tra", "slr"));
        Ref tra_obj = tra.object();
        Ref v[6];
        for (int k = 0; k < 6; ++k) v[k] = views[k].object();
        PyObject* argv[] = {nullptr, t, frame, gm, v[0], v[1], v[2], v[3], v[4], tra_obj, v[5]};
        // The seven arrays were made here for the element ephemeris alone: they
        // are given up, to become its storage rather than be copied.
        Ref given_up(
            PyTuple_Pack(7, v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get(), tra_obj.get(), v[5].get()));
        return Ref(g_ephemeris_given_up(g_bound.coe_ephemeris, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames,
                                        given_up));
    });
}

// ---------------------------------------------------------------------------
// Python-facing methods

double keplerian_gm(PyObject* self) { return reinterpret_cast<KeplerianObject*>(self)->GM; }

// The initial elements: a COE itself; otherwise the state's elements for this
// propagator's GM, from a StateVector directly and from any other state through
// its state vector.
Ref initial_elements(PyObject* state, double gm) {
    Ref kwnames(Py_BuildValue("(s)", "GM"));
    Ref gm_value = cvrt::py_float(gm);
    auto to_coe = [&](PyObject* sv) {
        Ref name = cvrt::py_str("to_coe");
        PyObject* argv[] = {sv, gm_value};
        return Ref(PyObject_VectorcallMethod(name, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    };
    Ref coe0;
    if (PyObject_TypeCheck(state, g_bound.coe))
        coe0 = Ref::borrow(state);
    else if (PyObject_TypeCheck(state, g_bound.state_vector))
        coe0 = to_coe(state);
    else
        coe0 = to_coe(cvrt::call_method(state, "to_sv"));
    if (!PyObject_TypeCheck(coe0.get(), g_bound.coe)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(coe0.get())->tp_name,
                     g_bound.coe->tp_name);
        cvrt::raise_here();
    }
    return coe0;
}

Ref propagate_state(PyObject* self, cvrt::Args& a) {
    cvrt::arg_type_test(a[1], g_bound.state, false, "state", false);
    Ref time = cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), a[0]);
    cvrt::type_test(time, g_bound.time);
    auto* k = reinterpret_cast<KeplerianObject*>(self);
    Ref coe0 = initial_elements(a[1], k->GM);
    auto* elements = reinterpret_cast<st::COEObject*>(coe0.get());
    // Only parabolic and hyperbolic orbits are refused: NaN (a state at rest,
    // say) fails the comparison and propagates to NaN states, and a negative
    // eccentricity goes through the same formulas.
    if (elements->ecc >= 1.0) {
        PyErr_SetNone(PyExc_NotImplementedError);
        cvrt::raise_here();
    }
    Ref propagated(
        table_of(k).c_propagate_state(k, reinterpret_cast<corvanthium::time::TimeObject*>(time.get()), elements));
    Ref sv = cvrt::call_method(propagated, "to_sv");
    cvrt::type_test(sv, g_bound.sv_ephemeris);
    return sv;
}

// Raises AttributeError for an unset view, as the ephemeris' own properties do.
void require_view(const cvrt::Slice& s) {
    if (!eph::view_is_set(s)) cvrt::raise(PyExc_AttributeError, "Memoryview is not initialized");
}

Ref jacobian(PyObject* self, cvrt::Args& a) {
    PyObject* e = a[0];
    cvrt::arg_type_test(e, g_bound.sv_ephemeris, false, "eph", false);
    const Py_ssize_t n = cvrt::as_ssize(cvrt::getattr(e, "size"));
    if (n < 0) cvrt::raise(PyExc_ValueError, "an ephemeris has no negative number of epochs");
    cvrt::NewArray jac = cvrt::zeros({n, 6, 6});
    const auto* sv = reinterpret_cast<eph::StateVectorEphemerisObject*>(e);
    if (n > 0) {
        require_view(sv->_r);
        require_view(sv->_v);
    }
    // The positions are read for the epochs the ephemeris reports; a view of
    // another extent (a state applied by hand) is refused rather than overrun.
    if (n > 0 && (sv->_r.shape[0] != n || sv->_r.shape[1] != 3)) {
        PyErr_Format(PyExc_ValueError, "the ephemeris' positions have shape (%zd, %zd), expected (%zd, 3)",
                     sv->_r.shape[0], sv->_r.shape[1], n);
        cvrt::raise_here();
    }
    auto* k = reinterpret_cast<KeplerianObject*>(self);
    auto* c_jac = table_of(k).c_jacobian;
    // A local copy: a system matrix slot of a derived class may run Python.
    const View r_held = cvrt::hold(sv->_r);
    const cvrt::Slice& r = r_held.slice();
    const cvrt::Slice& out = jac.view.slice();
    // A new array from numpy.zeros is one aligned block of 6x6 matrices: each
    // matrix is then written in place. Anything else goes through a local copy.
    const bool packed = out.strides[2] == sizeof(double) && out.strides[1] == 6 * sizeof(double) &&
                        out.strides[0] == 36 * sizeof(double) &&
                        reinterpret_cast<uintptr_t>(out.data) % alignof(double) == 0;
    if (packed && c_jac == c_jacobian) {
        // The class's own system matrix into fresh zeros: only the identity and
        // the gravity gradient are written, with no call per matrix.
        auto* a = reinterpret_cast<double(*)[6][6]>(out.data);
        const double gm = k->GM;  // read once: the stores below could alias it
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double pos[3] = {cvrt::load<double>(r, i, 0), cvrt::load<double>(r, i, 1),
                                   cvrt::load<double>(r, i, 2)};
            double g[3][3];
            gravity_gradient_of(gm, pos, g);
            for (int p = 0; p < 3; ++p) {
                a[i][p][p + 3] = 1.0;
                for (int q = 0; q < 3; ++q) a[i][p + 3][q] = g[p][q];
            }
        }
        return cvrt::asarray(jac.view);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double pos[3] = {cvrt::load<double>(r, i, 0), cvrt::load<double>(r, i, 1), cvrt::load<double>(r, i, 2)};
        char* dst = out.data + i * out.strides[0];
        if (packed) {
            c_jac(k, pos, reinterpret_cast<double(*)[6]>(dst));
            cvrt::chk_pending();
            continue;
        }
        double m[6][6];
        c_jac(k, pos, m);
        cvrt::chk_pending();
        for (int p = 0; p < 6; ++p)
            for (int q = 0; q < 6; ++q)
                std::memcpy(dst + p * out.strides[1] + q * out.strides[2], &m[p][q], sizeof(double));
    }
    return cvrt::asarray(jac.view);
}

// ---------------------------------------------------------------------------
// The class

constexpr cvrt::ArgSpec kCinitArgs{
    .funcname = "__cinit__", .params = {"GM"}, .nrequired = 0, .qualname = "Keplerian.__cinit__"};

void keplerian_cinit(PyObject* self, cvrt::Args& a) {
    if (a.given(0)) reinterpret_cast<KeplerianObject*>(self)->GM = cvrt::as_double(a[0]);
}

// The base's allocation receives the same arguments; then the table, then GM.
PyObject* keplerian_new(PyTypeObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* self = g_propagator->tp_new(cls, args, kwds);
    if (!self) return nullptr;
    auto* k = reinterpret_cast<KeplerianObject*>(self);
    k->base.vtab = &g_vtable;
    k->GM = g_default_gm;
    return cvrt::finish_allocation<kCinitArgs, keplerian_cinit>(self, args, kwds);
}

PyObject* get_gm(PyObject* self, void*) {
    return cvrt::guard("Keplerian.GM.__get__", [&] { return cvrt::py_float(keplerian_gm(self)); });
}

PyGetSetDef keplerian_getset[] = {
    {"GM", get_gm, nullptr, "Keplerian.GM: float (gravitational parameter [m^3/s^2], read-only)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr const char* kKeplerianDoc = R"(Keplerian (two-body) orbit propagator.

Propagates a state under unperturbed two-body motion: the state is converted to
classical orbital elements, the mean anomaly advances at the mean motion of the
semimajor axis, Kepler's equation is solved at every epoch and the elements
are converted back to positions and velocities.

Parameters
----------
GM : float, optional
    Gravitational parameter in m^3/s^2, by default Earth's. It sets the mean
    motion and the conversions between state vectors and elements.

Notes
-----
All perturbations are ignored. The propagator is not valid for parabolic or
hyperbolic orbits (ecc >= 1.0).

Examples
--------
>>> propagator = Keplerian(GM=398600.4418e9)
>>> eph = propagator.propagate(time_array, initial_state)
)";

constexpr cvrt::Def kPropagateState{
    .sig = "propagate_state(self, time: DatetimeLike, State state: State, **kwargs) -> StateVectorEphemeris",
    .doc = R"(Propagate a single initial state to one or more epochs (public API).

Parameters
----------
time : DatetimeLike
    Target epochs: anything ``Time`` accepts, one epoch or an array of epochs.
state : State
    The initial state: a ``COE``, a ``StateVector`` or any other ``State``.
**kwargs
    Ignored.

Returns
-------
StateVectorEphemeris
    The propagated trajectory as position / velocity states at the epochs of
    ``time``, in the frame of the state's elements: the state's own frame,
    or GCRF for a state in a frame that rotates with the Earth (ITRF, a
    local frame), whose elements would describe no orbit.

Raises
------
NotImplementedError
    If the eccentricity is 1.0 or more.

Notes
-----
A state that is not a ``COE`` is converted to elements with this propagator's
``GM``. Only elliptical orbits are supported. Elements of no orbit (NaN values,
a state at rest) are not refused: they give NaN states.
)"};

constexpr cvrt::Def kJacobian{.sig = "jacobian(self, StateVectorEphemeris eph: StateVectorEphemeris) -> numpy.ndarray",
                              .doc = R"(Compute the Jacobian matrices (∂f/∂x) along an ephemeris trajectory.

Parameters
----------
eph : StateVectorEphemeris
    The ephemeris for which to compute Jacobians.

Returns
-------
jac : ndarray, shape (N, 6, 6)
    Jacobian matrices at each epoch: [[0, I], [G, 0]] with the gravity
    gradient G = GM/|r|^5 (3 r r^T - |r|^2 I) at each position.
)"};

PyType_Slot keplerian_slots[] = {{Py_tp_doc, const_cast<char*>(kKeplerianDoc)},
                                 {Py_tp_new, reinterpret_cast<void*>(keplerian_new)},
                                 {Py_tp_getset, keplerian_getset},
                                 {0, nullptr}};
PyType_Spec keplerian_spec = {"corvanthium.propagators.analytical.keplerian.keplerian.Keplerian",
                              sizeof(KeplerianObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, keplerian_slots};

// ---------------------------------------------------------------------------
// Start-up

void ready(PyObject* m) {
    namespace pr = corvanthium::propagators;
    g_propagator = cvrt::import_type(pr::kModule, "Propagator", sizeof(PropagatorObject));
    g_vtable = cvrt::inherit_vtable<pr::PropagatorVTable, KeplerianVTable>(g_propagator);
    g_vtable.gravity_gradient = c_gravity_gradient;
    g_vtable.propagate_tra = propagate_tra;
    g_vtable.c_propagate_state = c_propagate_state;
    g_vtable.c_jacobian = c_jacobian;
    g_keplerian = cvrt::make_class(m, keplerian_spec, g_propagator);
    cvrt::publish_vtable(g_keplerian, &g_vtable);
    cvrt::refuse_pickling(m, g_keplerian, "Keplerian");
}

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    namespace rep = corvanthium::representable;
    cvrt::import_numpy_types();
    Bound& b = g_bound;
    bg::bind_time(b);
    bg::bind_ellipsoid(b);
    bg::bind_frames(b);
    bg::bind_bodies(b);
    b.representable = cvrt::import_type(rep::kModule, "Representable", sizeof(rep::RepresentableObject));
    bg::bind_states(b);
    bg::bind_ephemerides(b);
    cvrt::bind_private_function(eph::kModule, "c_ephemeris_given_up", g_ephemeris_given_up, eph::kEphemerisGivenUpSig);
    bg::bind_variables(b);
    coe::bind_atan2_asymmetric();
    coe::bind_c_eca_from_mea();
}

void body(PyObject* m) {
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "corvanthium.typing", {"DatetimeLike"});
    g_tra_from_mea = cvrt::import_from(coe::kModule, "tra_from_mea").release();  // kept for the process
    // Read once: a later change of Earth.GM leaves the default as it was.
    g_default_gm = cvrt::as_double(cvrt::getattr(reinterpret_cast<PyObject*>(g_bound.earth), "GM"));
    cvrt::def_method<kPropagateState, &g_keplerian, propagate_state>(m);
    cvrt::def_method<kJacobian, &g_keplerian, jacobian>(m);
    cvrt::add_view_unpickler(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.propagators.analytical.keplerian.keplerian",
    .doc =
        "The two-body propagator Keplerian: propagate_state(time, state) gives the\n"
        "state-vector ephemeris of unperturbed Keplerian motion over a grid of epochs,\n"
        "jacobian(eph) the two-body system matrices along an ephemeris.",
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(keplerian, kSpec)
