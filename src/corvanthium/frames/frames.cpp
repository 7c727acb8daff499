// corvanthium.frames.frames: the reference frames GCRF, ITRF, TEME and local
// East-North-Up frames. Their layouts and C method table (frames.hpp) are what
// other modules bind when they load; the transformations themselves are written
// in Python (_frames_impl.py, on pyerfa) and installed on the classes at load,
// except for the two array kernels below that carry them at array speed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cvrt/cvrt.hpp"

#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"
#include "corvanthium/time/calendar.hpp"

namespace {

using corvanthium::ellipsoid::EllipsoidObject;
using corvanthium::frames::ENUObject;
using corvanthium::frames::FrameObject;
using corvanthium::frames::FrameVTable;
using corvanthium::frames::NamedFrameObject;
using cvrt::Ref;
using cvrt::View;

namespace ell = corvanthium::ellipsoid;

// The frame objects the C variables point to (set when the module body runs).
NamedFrameObject* GCRF = nullptr;
NamedFrameObject* ITRF = nullptr;
NamedFrameObject* TEME = nullptr;

PyTypeObject* frame_type = nullptr;
PyTypeObject* gcrf_type = nullptr;
PyTypeObject* itrf_type = nullptr;
PyTypeObject* teme_type = nullptr;
PyTypeObject* enu_type = nullptr;
PyTypeObject* ellipsoid_type = nullptr;
EllipsoidObject** wgs84 = nullptr;

// The C method goes through the Python-level method, looked up on the object, so
// that subclasses overriding `transform_to` are honoured from C as well.
PyObject* c_transform_to(FrameObject* self, PyObject* target, PyObject* epoch, PyObject* r, PyObject* v) {
    return cvrt::guard("Frame.transform_to", [&]() -> PyObject* {
        Ref name = cvrt::py_str("transform_to");
        PyObject* argv[] = {reinterpret_cast<PyObject*>(self), target, epoch, r, v};
        return cvrt::chk(PyObject_VectorcallMethod(name, argv, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    });
}

FrameVTable frame_vtable = {c_transform_to};

// ---------------------------------------------------------------------------
// Array kernels of the rotations between the celestial and Earth-fixed frames.
//
// Every rotation here is, per epoch, a turn about the pole by an angle (Earth
// rotation angle, sidereal time or their difference, computed exactly per epoch
// by the caller), optionally after the celestial-to-intermediate matrix Q
// (precession-nutation). Q changes slowly (its fastest terms have periods of
// days): the caller has ERFA compute it exactly on a grid of nodes `step`
// nanoseconds apart, where the epochs are dense, and between nodes it is the
// cubic through the four nearest ones; elsewhere ERFA computes it at the epochs.

using corvanthium::calendar::floor_div;

// Node k's epoch, k * step, when it is representable.
bool node_time(int64_t k, int64_t step, int64_t& t) { return !__builtin_mul_overflow(k, step, &t); }

// Whether the four nodes k-1 .. k+2 around interval k exist as epochs.
bool interval_fits(int64_t k, int64_t step) {
    int64_t t;
    return k > INT64_MIN + 1 && k < INT64_MAX - 2 && node_time(k - 1, step, t) && node_time(k + 2, step, t);
}

int64_t positive_step(PyObject* obj) {
    Ref step = cvrt::as_integer(obj, "step");
    long long value = PyLong_AsLongLong(step);
    if (value == -1 && PyErr_Occurred()) cvrt::raise_here();
    if (value <= 0) cvrt::raise(PyExc_ValueError, "the node step must be positive");
    return value;
}

// A new int64 array of the values.
Ref int64_array(const std::vector<int64_t>& values) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    Ref dtype = cvrt::numpy_attr("int64");
    cvrt::NewArray out = cvrt::empty({n}, cvrt::kInt64, dtype);
    for (Py_ssize_t i = 0; i < n; ++i) out.view.at<int64_t>(i) = values[static_cast<size_t>(i)];
    return std::move(out.array);
}

// Private kernels: the types in their lines are for the reader, not annotations.
constexpr cvrt::Def kCipNodes{
    .sig = "_cip_nodes(epochs: ndarray[int64], step: int) -> tuple[ndarray[int64], ndarray[int64]]",
    .doc = R"(Where the precession-nutation matrix is computed for the epochs: the nodes
(multiples of ``step``) that the epochs between them are interpolated from, and
the epochs that are computed as they are; both sorted.)",
    .annotate = cvrt::Annotate::Nothing};

// (nodes, exact): the sorted epochs [ns] where Q is computed for the epochs
// given (any order, repeats allowed). Interpolating an epoch takes the four
// nodes around it, so where epochs lie far apart computing each one directly is
// up to four times cheaper. Epochs whose intervals lie within three of each
// other share nodes and form a group: m distinct epochs over the intervals
// a .. b need the b - a + 4 nodes a - 1 .. b + 2, and are interpolated when
// m is at least that, each computed directly otherwise. When the call's epochs
// form one group, up to three nodes more than m are taken all the same (a lone
// epoch: four nodes for one): they are kept, so single states and short
// ephemerides transformed one after another share them, and a short call takes
// the way of a dense set it is part of. Epochs whose nodes int64 cannot hold
// are computed directly. The two ways differ by the interpolation error (some
// 5e-15 rad), which is as much as an epoch's result depends on the others.
Ref cip_nodes(cvrt::Args& arg) {
    const int64_t step = positive_step(arg[1]);
    std::vector<int64_t> epochs;
    {
        View t(arg[0], cvrt::kInt64, 1, true);
        epochs.resize(static_cast<size_t>(t.shape(0)));
        for (Py_ssize_t i = 0; i < t.shape(0); ++i) epochs[static_cast<size_t>(i)] = t.load<int64_t>(i);
    }
    if (!std::is_sorted(epochs.begin(), epochs.end())) std::sort(epochs.begin(), epochs.end());
    epochs.erase(std::unique(epochs.begin(), epochs.end()), epochs.end());
    std::vector<int64_t> nodes, exact;  // nodes as numbers k (epoch k * step), ascending
    for (size_t i = 0; i < epochs.size();) {
        const int64_t first = floor_div<int64_t>(epochs[i], step);
        if (!interval_fits(first, step)) {
            exact.push_back(epochs[i++]);
            continue;
        }
        size_t end = i + 1;
        int64_t last = first;
        for (; end < epochs.size(); ++end) {
            const int64_t k = floor_div<int64_t>(epochs[end], step);
            if (static_cast<uint64_t>(k) - static_cast<uint64_t>(last) > 3 || !interval_fits(k, step)) break;
            last = k;
        }
        // Unsigned: the difference of two interval numbers need not fit an int64.
        const uint64_t need = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 4;
        const bool whole_call = i == 0 && end == epochs.size();
        if (end - i >= need || (whole_call && end - i + 3 >= need)) {
            for (int64_t k = first - 1; k <= last + 2; ++k) nodes.push_back(k);
        } else {
            exact.insert(exact.end(), epochs.begin() + static_cast<std::ptrdiff_t>(i),
                         epochs.begin() + static_cast<std::ptrdiff_t>(end));
        }
        i = end;
    }
    for (int64_t& k : nodes) k *= step;  // representable: checked by interval_fits
    Ref node_epochs = int64_array(nodes), exact_epochs = int64_array(exact);
    return Ref(PyTuple_Pack(2, node_epochs.get(), exact_epochs.get()));
}

// Q at any epoch from its values at the nodes and at the exact epochs (N x 9,
// row-major) that `_cip_nodes` named.
class CipTable {
public:
    explicit CipTable(PyObject* table) {
        if (!PyTuple_Check(table) || PyTuple_GET_SIZE(table) != 5)
            cvrt::raise(PyExc_TypeError, "the precession-nutation table must be a tuple of 5 items");
        step_ = positive_step(PyTuple_GET_ITEM(table, 0));
        nodes_ = View(PyTuple_GET_ITEM(table, 1), cvrt::kInt64, 1, true);
        node_q_ = View(PyTuple_GET_ITEM(table, 2), cvrt::kDouble, 2, true);
        exact_ = View(PyTuple_GET_ITEM(table, 3), cvrt::kInt64, 1, true);
        exact_q_ = View(PyTuple_GET_ITEM(table, 4), cvrt::kDouble, 2, true);
        require_rows(nodes_, node_q_);
        require_rows(exact_, exact_q_);
        node_times_ = sorted_times(nodes_);
        exact_times_ = sorted_times(exact_);
    }

    void matrix(int64_t t, double q[9]) {
        const int64_t k = floor_div<int64_t>(t, step_);
        if (k != k_) {
            k_ = k;
            const Py_ssize_t first = find_interval(k);
            interpolate_ = first >= 0;
            for (int j = 0; interpolate_ && j < 4; ++j)
                for (int e = 0; e < 9; ++e) around_[j][e] = node_q_.load<double>(first + j, e);
        }
        if (interpolate_) {
            // Lagrange weights of the nodes k-1 .. k+2 at u in [0, 1); at a node
            // they are exactly 0, 1, 0, 0.
            const double u = static_cast<double>(t - k * step_) / static_cast<double>(step_);
            const double w[4] = {-u * (u - 1.0) * (u - 2.0) / 6.0, (u + 1.0) * (u - 1.0) * (u - 2.0) / 2.0,
                                 -(u + 1.0) * u * (u - 2.0) / 2.0, (u + 1.0) * u * (u - 1.0) / 6.0};
            for (int e = 0; e < 9; ++e) {
                double sum = 0.0;
                for (int j = 0; j < 4; ++j) sum += w[j] * around_[j][e];
                q[e] = sum;
            }
            return;
        }
        auto at = std::lower_bound(exact_times_.begin(), exact_times_.end(), t);
        if (at == exact_times_.end() || *at != t)
            cvrt::raise(PyExc_ValueError, "the precession-nutation table has no value for an epoch");
        const Py_ssize_t row = at - exact_times_.begin();
        for (int e = 0; e < 9; ++e) q[e] = exact_q_.load<double>(row, e);
    }

private:
    static void require_rows(const View& times, const View& q) {
        if (q.shape(0) != times.shape(0) || q.shape(1) != 9)
            cvrt::raise(PyExc_ValueError, "the precession-nutation table needs one row of 9 per epoch");
    }

    static std::vector<int64_t> sorted_times(const View& times) {
        std::vector<int64_t> out(static_cast<size_t>(times.shape(0)));
        for (Py_ssize_t i = 0; i < times.shape(0); ++i) out[static_cast<size_t>(i)] = times.load<int64_t>(i);
        if (std::adjacent_find(out.begin(), out.end(), std::greater_equal<int64_t>()) != out.end())
            cvrt::raise(PyExc_ValueError, "the precession-nutation table's epochs must be strictly increasing");
        return out;
    }

    // The row of node k-1 when the nodes k-1 .. k+2 are all there, else -1.
    Py_ssize_t find_interval(int64_t k) const {
        int64_t lo, hi;
        if (!interval_fits(k, step_) || !node_time(k - 1, step_, lo) || !node_time(k + 2, step_, hi)) return -1;
        auto at = std::lower_bound(node_times_.begin(), node_times_.end(), lo);
        if (node_times_.end() - at < 4 || *at != lo || at[3] != hi) return -1;
        return at - node_times_.begin();  // sorted and distinct: the two between are there too
    }

    int64_t step_ = 1;
    View nodes_, node_q_, exact_, exact_q_;
    std::vector<int64_t> node_times_, exact_times_;
    int64_t k_ = INT64_MIN;  // the interval last looked up,
    bool interpolate_ = false;  // whether it has its four nodes,
    double around_[4][9] = {};  // their matrices
};

constexpr cvrt::Def kRotate{
    .sig =
        "_rotate(epochs: ndarray[int64], r: ndarray[double], v: ndarray[double], angle: ndarray[double], "
        "cip: tuple | None, inverse: bool, omega: float) -> tuple[ndarray[double], ndarray[double]]",
    .doc = R"(Positions and velocities turned by Rz(angle) Q (or back, ``inverse``), with
the Earth-rotation term ``omega`` x r on the Earth-fixed side.)",
    .annotate = cvrt::Annotate::Nothing};

// Positions and velocities: rows of 3, as many of each.
void require_states(const View& r, const View& v) {
    if (r.shape(1) != 3 || v.shape(1) != 3 || r.shape(0) != v.shape(0))
        cvrt::raise(PyExc_ValueError, "r and v must be N x 3 of the same N");
}

// Epochs or angles: one for all n rows, or one per row.
void require_per_row(const View& x, Py_ssize_t n, const char* what) {
    if (x.shape(0) != 1 && x.shape(0) != n) {
        PyErr_Format(PyExc_ValueError, "%zd %s for %zd states", x.shape(0), what, n);
        cvrt::raise_here();
    }
}

// The rows of an N x 3 view, read and written through its strides.
class Rows {
public:
    explicit Rows(const View& v) : data_(v.data()), row_(v.stride(0)), col_(v.stride(1)) {}
    double operator()(Py_ssize_t i, int j) const { return cvrt::load<double>(data_ + i * row_, col_, j); }
    void set(Py_ssize_t i, double x, double y, double z) const {
        char* at = data_ + i * row_;
        std::memcpy(at, &x, sizeof x);
        std::memcpy(at + col_, &y, sizeof y);
        std::memcpy(at + 2 * col_, &z, sizeof z);
    }

private:
    char* data_;
    Py_ssize_t row_, col_;
};

// (r', v'): new N x 3 arrays. Forward (celestial side to Earth-fixed side):
// x' = Rz(angle) Q x, and v' -= omega x r' about the pole; inverse: the
// transposed steps in reverse order. `cip` None leaves Q out, omega 0 the
// rotation term.
Ref rotate(cvrt::Args& arg) {
    View t(arg[0], cvrt::kInt64, 1, true), r(arg[1], cvrt::kDouble, 2, true), v(arg[2], cvrt::kDouble, 2, true);
    View angle(arg[3], cvrt::kDouble, 1, true);
    require_states(r, v);
    const Py_ssize_t n = r.shape(0);
    require_per_row(t, n, "epochs");
    require_per_row(angle, n, "angles");
    std::unique_ptr<CipTable> cip;
    if (arg[4] != Py_None) cip = std::make_unique<CipTable>(arg[4]);
    const bool inverse = cvrt::truth(arg[5]);
    const double omega = cvrt::as_double(arg[6]);
    cvrt::NewArray ro = cvrt::empty({n, 3}), vo = cvrt::empty({n, 3});

    const Rows rin(r), vin(v), rout(ro.view), vout(vo.view);
    const Py_ssize_t t_step = t.shape(0) == 1 ? 0 : 1, angle_step = angle.shape(0) == 1 ? 0 : 1;
    double q[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    int64_t last = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int64_t ti = t.load<int64_t>(i * t_step);
        if (cip && (i == 0 || ti != last)) cip->matrix(ti, q);
        last = ti;
        const double a = angle.load<double>(i * angle_step);
        const double c = std::cos(a), s = std::sin(a);
        const double x[3] = {rin(i, 0), rin(i, 1), rin(i, 2)}, y[3] = {vin(i, 0), vin(i, 1), vin(i, 2)};
        if (!inverse) {
            double qx[3], qy[3];
            for (int j = 0; j < 3; ++j) {
                qx[j] = q[3 * j] * x[0] + q[3 * j + 1] * x[1] + q[3 * j + 2] * x[2];
                qy[j] = q[3 * j] * y[0] + q[3 * j + 1] * y[1] + q[3 * j + 2] * y[2];
            }
            const double rx = c * qx[0] + s * qx[1], ry = c * qx[1] - s * qx[0];
            rout.set(i, rx, ry, qx[2]);
            vout.set(i, c * qy[0] + s * qy[1] + omega * ry, c * qy[1] - s * qy[0] - omega * rx, qy[2]);
        } else {
            const double vx = y[0] - omega * x[1], vy = y[1] + omega * x[0];
            const double tx[3] = {c * x[0] - s * x[1], c * x[1] + s * x[0], x[2]};
            const double ty[3] = {c * vx - s * vy, c * vy + s * vx, y[2]};
            double out_r[3], out_v[3];
            for (int j = 0; j < 3; ++j) {
                out_r[j] = q[j] * tx[0] + q[3 + j] * tx[1] + q[6 + j] * tx[2];
                out_v[j] = q[j] * ty[0] + q[3 + j] * ty[1] + q[6 + j] * ty[2];
            }
            rout.set(i, out_r[0], out_r[1], out_r[2]);
            vout.set(i, out_v[0], out_v[1], out_v[2]);
        }
    }
    return Ref(PyTuple_Pack(2, ro.array.get(), vo.array.get()));
}

// ---------------------------------------------------------------------------
// Object life cycle.

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FrameObject*>(self)->name);
    return 0;
}

int frame_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FrameObject*>(self)->name);
    return 0;
}

// Frame(name=None): a frame named `name` (or by its class name). Subclasses
// outside this module define their own frames this way.
PyObject* frame_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("Frame.__new__", [&]() -> PyObject* {
        static const char* kw[] = {"name", nullptr};
        PyObject* name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:Frame", const_cast<char**>(kw), &name)) cvrt::raise_here();
        Ref fallback = Ref::borrow(name);  // held through the allocation
        if (!name) {
            fallback = cvrt::getattr(reinterpret_cast<PyObject*>(cls), "__name__");
            name = fallback.get();
        }
        PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
        reinterpret_cast<FrameObject*>(self)->name = Py_NewRef(name);
        return self;
    });
}

// _GCRF(), _ITRF(), _TEME(): the one frame object of the class (its subclasses
// get new objects).
NamedFrameObject** singleton_of(PyTypeObject* cls) {
    if (cls == gcrf_type) return &GCRF;
    if (cls == itrf_type) return &ITRF;
    if (cls == teme_type) return &TEME;
    return nullptr;
}

PyObject* make_named(PyTypeObject* cls, const char* name) {
    PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
    auto* f = reinterpret_cast<NamedFrameObject*>(self);
    f->vtab = &frame_vtable;
    f->base.name = PyUnicode_FromString(name);
    if (!f->base.name) {
        Py_DECREF(self);
        cvrt::raise_here();
    }
    return self;
}

const char* named_frame_name(PyTypeObject* cls) {
    for (PyTypeObject* t = cls; t; t = t->tp_base) {
        if (t == gcrf_type) return "GCRF";
        if (t == itrf_type) return "ITRF";
        if (t == teme_type) return "TEME";
    }
    return "?";
}

PyObject* named_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("_Frame.__new__", [&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs)))
            cvrt::raise(PyExc_TypeError, "the named frames take no arguments");
        NamedFrameObject** one = singleton_of(cls);
        if (one && *one) return Py_NewRef(reinterpret_cast<PyObject*>(*one));
        return make_named(cls, named_frame_name(cls));
    });
}

// ENU ---------------------------------------------------------------------------

int enu_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* e = reinterpret_cast<ENUObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(e->base.name);
    Py_VISIT(e->ellipsoid);
    Py_VISIT(e->origin);
    Py_VISIT(e->dict);
    return 0;
}

int enu_clear(PyObject* self) {
    auto* e = reinterpret_cast<ENUObject*>(self);
    Py_CLEAR(e->base.name);
    Py_CLEAR(e->ellipsoid);
    Py_CLEAR(e->origin);
    Py_CLEAR(e->dict);
    return 0;
}

// ENU(lon, lat, alt=0.0, ell=WGS84): the local frame at a geodetic point (rad, rad,
// m) of the ellipsoid; its origin is the point's ITRF position.
PyObject* enu_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("ENU.__new__", [&]() -> PyObject* {
        static const char* kw[] = {"lon", "lat", "alt", "ell", nullptr};
        double geo[3] = {0.0, 0.0, 0.0};
        PyObject* e = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd|dO:ENU", const_cast<char**>(kw), &geo[0], &geo[1], &geo[2],
                                         &e))
            cvrt::raise_here();
        if (e == Py_None) e = reinterpret_cast<PyObject*>(*wgs84);
        Ref held = Ref::borrow(e);  // the call's keyword dict may change while Python runs below
        cvrt::arg_type_test(e, ellipsoid_type, false, "ell", false);
        auto* eo = reinterpret_cast<EllipsoidObject*>(e);
        double xyz[3];
        eo->vtab->cartesian_from_geodetic(eo, geo, xyz);
        Ref numpy = cvrt::import("numpy");
        Ref origin(Py_BuildValue("[ddd]", xyz[0], xyz[1], xyz[2]));
        origin = cvrt::call(cvrt::getattr(numpy, "array"), origin.get());
        PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
        auto* o = reinterpret_cast<ENUObject*>(self);
        o->vtab = &frame_vtable;
        o->base.name = PyUnicode_FromString("ENU");
        o->lon = geo[0];
        o->lat = geo[1];
        o->alt = geo[2];
        o->ellipsoid = Py_NewRef(e);
        o->origin = origin.release();
        if (!o->base.name) {
            Py_DECREF(self);
            cvrt::raise_here();
        }
        return self;
    });
}

// ---------------------------------------------------------------------------
// Classes.

PyMemberDef frame_members[] = {{"name", Py_T_OBJECT_EX, offsetof(FrameObject, name), Py_READONLY, nullptr},
                               {nullptr, 0, 0, 0, nullptr}};

PyType_Slot frame_slots[] = {{Py_tp_new, reinterpret_cast<void*>(frame_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<frame_clear>)},
                             {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
                             {Py_tp_members, frame_members},
                             {0, nullptr}};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Spec frame_spec = {"corvanthium.frames.frames.Frame", sizeof(FrameObject), 0, kFlags, frame_slots};

PyType_Slot named_slots[] = {{Py_tp_new, reinterpret_cast<void*>(named_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<frame_clear>)},
                             {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
                             {0, nullptr}};

PyType_Spec gcrf_spec = {"corvanthium.frames.frames._GCRF", sizeof(NamedFrameObject), 0, kFlags, named_slots};
PyType_Spec itrf_spec = {"corvanthium.frames.frames._ITRF", sizeof(NamedFrameObject), 0, kFlags, named_slots};
PyType_Spec teme_spec = {"corvanthium.frames.frames._TEME", sizeof(NamedFrameObject), 0, kFlags, named_slots};

PyMemberDef enu_members[] = {{"lon", Py_T_DOUBLE, offsetof(ENUObject, lon), Py_READONLY, nullptr},
                             {"lat", Py_T_DOUBLE, offsetof(ENUObject, lat), Py_READONLY, nullptr},
                             {"alt", Py_T_DOUBLE, offsetof(ENUObject, alt), Py_READONLY, nullptr},
                             {"ell", Py_T_OBJECT_EX, offsetof(ENUObject, ellipsoid), Py_READONLY, nullptr},
                             {"origin", Py_T_OBJECT_EX, offsetof(ENUObject, origin), Py_READONLY, nullptr},
                             {"__dictoffset__", Py_T_PYSSIZET, offsetof(ENUObject, dict), Py_READONLY, nullptr},
                             {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ENUObject, weakrefs), Py_READONLY, nullptr},
                             {nullptr, 0, 0, 0, nullptr}};

PyType_Slot enu_slots[] = {{Py_tp_new, reinterpret_cast<void*>(enu_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<enu_clear>)},
                           {Py_tp_traverse, reinterpret_cast<void*>(enu_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(enu_clear)},
                           {Py_tp_members, enu_members},
                           {0, nullptr}};

PyType_Spec enu_spec = {"corvanthium.frames.frames.ENU", sizeof(ENUObject), 0, kFlags, enu_slots};

void publish(PyObject* m) {
    namespace fr = corvanthium::frames;
    cvrt::publish_variable(m, "GCRF", &GCRF, fr::kGCRFSig);
    cvrt::publish_variable(m, "ITRF", &ITRF, fr::kITRFSig);
    cvrt::publish_variable(m, "TEME", &TEME, fr::kTEMESig);
}

void ready(PyObject* m) {
    frame_type = cvrt::make_class(m, frame_spec);
    gcrf_type = cvrt::make_class(m, gcrf_spec, frame_type);
    itrf_type = cvrt::make_class(m, itrf_spec, frame_type);
    teme_type = cvrt::make_class(m, teme_spec, frame_type);
    enu_type = cvrt::make_class(m, enu_spec, frame_type);
    for (PyTypeObject* t : {gcrf_type, itrf_type, teme_type, enu_type}) cvrt::publish_vtable(t, &frame_vtable);
}

// The default ellipsoid of ENU frames, and the class its argument is tested against.
void bind(PyObject*) {
    ellipsoid_type = cvrt::import_type(ell::kModule, "Ellipsoid", sizeof(EllipsoidObject));
    cvrt::bind_variable(ell::kModule, "WGS84", wgs84, ell::kEllipsoidSig);
}

void body(PyObject* m) {
    GCRF = reinterpret_cast<NamedFrameObject*>(make_named(gcrf_type, "GCRF"));
    ITRF = reinterpret_cast<NamedFrameObject*>(make_named(itrf_type, "ITRF"));
    TEME = reinterpret_cast<NamedFrameObject*>(make_named(teme_type, "TEME"));
    cvrt::set_global(m, "GCRF", Ref::borrow(reinterpret_cast<PyObject*>(GCRF)));
    cvrt::set_global(m, "ITRF", Ref::borrow(reinterpret_cast<PyObject*>(ITRF)));
    cvrt::set_global(m, "TEME", Ref::borrow(reinterpret_cast<PyObject*>(TEME)));
    cvrt::set_global(m, "numpy", cvrt::import("numpy"));
    cvrt::def_function<kCipNodes, cip_nodes>(m);
    cvrt::def_function<kRotate, rotate>(m);
    cvrt::install_from("corvanthium.frames._frames_impl", m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.frames.frames",
    .doc =
        "Reference frames: GCRF, ITRF, TEME and local East-North-Up frames.\n\n"
        "GCRF <-> ITRF follows the IAU 2006/2000A CIO-based model (through pyerfa) without\n"
        "Earth-orientation data: UT1 is taken equal to UTC and polar motion is zero. The\n"
        "missing UT1 - UTC (within 0.9 s) turns Earth-fixed positions by up to 6.6e-5 rad,\n"
        "about 420 m at the equator and proportionally more farther out; polar motion adds\n"
        "some tens of metres. TEME <-> ITRF is one turn by GMST 1982 about the pole (the\n"
        "pseudo-Earth-fixed frame); TEME <-> GCRF goes through it. The precession-nutation\n"
        "matrix is ERFA's at each epoch or, where epochs are dense, on an hourly grid and\n"
        "interpolated between (within rounding); the Earth rotation angle and sidereal\n"
        "time are ERFA's at every epoch. Velocities include the Earth-rotation term;\n"
        "accelerations, light time and aberration are not modelled.",
    .publish = publish,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(frames, kSpec)
