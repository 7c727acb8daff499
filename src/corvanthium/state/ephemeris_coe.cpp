// `COEEphemeris`: classical orbital elements of one object over time, with one
// gravitational parameter `GM` and one reference radius `Re`. The constructor
// stores frame, epochs, GM, Re and masses, then `_resolve_parameters` derives the
// seven stored elements from whichever element keywords were given.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvanthium/state/coe.hpp"
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

PyTypeObject* cls() { return g_classes.coe; }

COEEphemerisObject* as_coe(PyObject* o) { return reinterpret_cast<COEEphemerisObject*>(o); }

constexpr double kInf = std::numeric_limits<double>::infinity();

// The element views in the order of COE_t.
Slice* elements(COEEphemerisObject* c) { return &c->_ecc; }
constexpr int kElements = 7;

// ---------------------------------------------------------------------------
// Small kernels of the perigee / apogee relations, in this order of operations.

inline double c_sma_from_apg_ecc(double ecc, double apg, double Re) { return (apg + Re) / (ecc + 1.0); }
inline double c_ecc_from_pge_apg(double pge, double apg, double Re) { return (apg - pge) / (((pge + apg) + Re) + Re); }
inline double c_sma_from_pge_apg(double pge, double apg, double Re) { return (pge + apg) * 0.5 + Re; }

// ---------------------------------------------------------------------------
// Element resolution

enum Key { SMA, ORP, MNM, ECC, PGE, APG, SLR, TRA, MEA, ECA, INC, RAA, ARP, kKeys };
constexpr const char* kKeyNames[kKeys] = {"sma", "orp", "mnm", "ecc", "pge", "apg", "slr",
                                          "tra", "mea", "eca", "inc", "raa", "arp"};
constexpr int kNone = -1;

// The keys as str objects, made once by ready_coe.
PyObject* g_key_names[kKeys] = {};

// Which keys the resolution reads, decided by their presence alone, and the
// step at which it fails for want of a key (0 when it does not).
struct Plan {
    int sma = kNone;                // SMA, ORP or MNM
    int ecc = kNone;                // with a semimajor axis: ECC, PGE or APG
    int first = kNone, second = kNone;  // without one: ECC+PGE, ECC+APG or PGE+APG
    bool slr = false;
    int anomaly = kNone;            // TRA, MEA or ECA
    int fail_step = 0;              // 3, 4 or 7: a ValueError; 8: a KeyError
    int missing = kNone;            // the key of a step-8 failure
};

Plan make_plan(const bool has[kKeys]) {
    Plan p;
    p.sma = has[SMA] ? SMA : has[ORP] ? ORP : has[MNM] ? MNM : kNone;
    if (p.sma != kNone) {
        p.ecc = has[ECC] ? ECC : has[PGE] ? PGE : has[APG] ? APG : kNone;
        if (p.ecc == kNone) {
            p.fail_step = 3;
            return p;
        }
    } else if (has[ECC] && has[PGE]) {
        p.first = ECC, p.second = PGE;
    } else if (has[ECC] && has[APG]) {
        p.first = ECC, p.second = APG;
    } else if (has[PGE] && has[APG]) {
        p.first = PGE, p.second = APG;
    } else {
        p.fail_step = 4;
        return p;
    }
    p.slr = has[SLR];
    p.anomaly = has[TRA] ? TRA : has[MEA] ? MEA : has[ECA] ? ECA : kNone;
    if (p.anomaly == kNone) {
        p.fail_step = 7;
        return p;
    }
    for (int k : {INC, RAA, ARP}) {
        if (!has[k]) {
            p.fail_step = 8;
            p.missing = k;
            return p;
        }
    }
    return p;
}

void require_length(Py_ssize_t got, int key, Py_ssize_t n) {
    if (got == n) return;
    PyErr_Format(PyExc_ValueError, "'%s' needs one value per epoch: got %zd values for %zd epochs", kKeyNames[key], got,
                 n);
    cvrt::raise_here();
}

// numpy.array(value).reshape(-1) as a one-dimensional double view, which must
// hold one value per epoch: a read never goes past the array.
View convert(PyObject* value, int key, Py_ssize_t n) {
    Ref arr = array_copy(value);
    Ref flat = call_method(arr, g_names.reshape, g_names.minus_one);
    View v(flat, cvrt::kDouble, 1);
    require_length(v.shape(0), key, n);
    return v;
}

// A value that already is one dimension of native doubles, as an exact NumPy
// array or a typed view object: numpy.array(value).reshape(-1) would only copy
// its values. Such values are read where they lie and copied together, in one
// pass (the element fields of one record array then cost one read of the
// records, not one each).
struct Direct {
    Py_buffer buf;
    bool held = false;
    Direct() = default;
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;
    ~Direct() {
        if (held) PyBuffer_Release(&buf);
    }
    // Takes `value` when it is such a buffer; anything else is left to convert().
    bool take(PyObject* value) {
        PyTypeObject* t = Py_TYPE(value);
        if (t != cvrt::numpy_types().ndarray && t != cvrt::array_view_type()) return false;
        if (PyObject_GetBuffer(value, &buf, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            PyErr_Clear();  // convert() meets the same refusal and reports it
            return false;
        }
        held = true;
        const bool plain = buf.ndim == 1 && buf.itemsize == sizeof(double) && buf.format &&
                           std::strcmp(buf.format, "d") == 0 && (!buf.suboffsets || buf.suboffsets[0] < 0);
        if (!plain) {
            PyBuffer_Release(&buf);
            held = false;
        }
        return plain;
    }
    Py_ssize_t length() const { return buf.shape[0]; }
};

// One column of doubles to copy: n values from `in` to `out`, each with its stride.
struct Column {
    const char* in;
    Py_ssize_t in_stride;
    char* out;
    Py_ssize_t out_stride;
};

// Copies the columns block by block, so that values lying side by side (the
// fields of one record) are read from memory once.
void copy_columns(const Column* cols, int m, Py_ssize_t n) {
    constexpr Py_ssize_t kBlock = 256;
    for (Py_ssize_t i0 = 0; i0 < n; i0 += kBlock) {
        const Py_ssize_t i1 = std::min(n, i0 + kBlock);
        for (int k = 0; k < m; ++k) {
            const Column& c = cols[k];
            const char* in = c.in + i0 * c.in_stride;
            char* out = c.out + i0 * c.out_stride;
            if (c.out_stride == sizeof(double) && c.in_stride == sizeof(double)) {
                std::memcpy(out, in, static_cast<size_t>(i1 - i0) * sizeof(double));
                continue;
            }
            for (Py_ssize_t i = i0; i < i1; ++i, in += c.in_stride, out += c.out_stride)
                std::memcpy(out, in, sizeof(double));
        }
    }
}

// Writes into the elements being resolved (reads go through cvrt::load).
inline double& at(const Slice& s, Py_ssize_t i) { return cvrt::at<double>(s, i); }

// Whether `value` is among the arrays a caller gave up (`objects`, a tuple), or
// a view of one of them.
bool is_given_up(PyObject* value, PyObject* objects) {
    auto among = [&](PyObject* o) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(objects); ++i)
            if (PyTuple_GET_ITEM(objects, i) == o) return true;
        return false;
    };
    if (among(value)) return true;
    if (Py_TYPE(value) != cvrt::numpy_types().ndarray) return false;
    PyObject* base = PyObject_GetAttrString(value, "base");
    if (!base) {
        PyErr_Clear();
        return false;
    }
    const bool found = among(base);
    Py_DECREF(base);
    return found;
}

// The elements from the keywords `kwargs`. Element values among the arrays the
// caller gave up (`given_up`: see construct()), or views of one of them, are
// kept as they are instead of copied.
void resolve(PyObject* self, PyObject* kwargs, PyObject* given_up) {
    auto* c = as_coe(self);
    const double GM = c->GM, Re = c->Re;
    // Every element keyword is read, and its value held, before any value is
    // converted: a conversion (a value's `__array__`) runs Python, which may
    // change the dictionary (reached through gc). The plan and the values are
    // then those of the dictionary as it was.
    Ref values[kKeys];
    bool has[kKeys];
    for (int k = 0; k < kKeys; ++k) {
        values[k] = Ref::borrow(PyDict_GetItemWithError(kwargs, g_key_names[k]));
        if (!values[k]) cvrt::chk_pending();
        has[k] = static_cast<bool>(values[k]);
    }
    const Plan p = make_plan(has);

    // Every value the resolution reads is converted and its length tested
    // before anything is stored, in the order the steps read them.
    Py_ssize_t n = size_value(self);
    View given[kKeys];
    bool in_place[kKeys] = {};   // values read where they lie, once every conversion ran
    const char* adopted[kKeys];  // the data of the values kept as they are
    int nadopted = 0;
    auto take = [&](int key) {
        if (key == kNone) return;
        PyObject* value = values[key];
        Direct direct;
        if (direct.take(value)) {
            require_length(direct.length(), key, n);
            const char* data = static_cast<const char*>(direct.buf.buf);
            if (given_up && !direct.buf.readonly && is_given_up(value, given_up) &&
                std::find(adopted, adopted + nadopted, data) == adopted + nadopted) {
                // Given up: kept as the element's storage (one element each).
                given[key] = View(value, cvrt::kDouble, 1);
                adopted[nadopted++] = data;
            } else {
                in_place[key] = true;
            }
            return;
        }
        given[key] = convert(value, key, n);
    };
    take(p.sma);
    take(p.ecc);
    take(p.first);
    take(p.second);
    if (p.slr) take(SLR);
    take(p.anomaly);
    if (p.fail_step == 0 || p.fail_step == 8) {
        for (int k : {INC, RAA, ARP}) {
            if (k == p.missing) break;
            take(k);
        }
    }
    {
        // The copies are made first (numpy.empty, the module's global, may run
        // Python), then the buffers are taken again and copied with no Python
        // in between: a conversion or numpy.empty may have resized a value
        // read earlier (its data freed) or changed its type.
        for (int k = 0; k < kKeys; ++k)
            if (in_place[k]) given[k] = std::move(cvrt::empty({n}).view);
        Direct direct[kKeys];
        Column cols[kKeys];
        int m = 0;
        for (int k = 0; k < kKeys; ++k) {
            if (!in_place[k]) continue;
            if (!direct[k].take(values[k]) || direct[k].length() != n) {
                PyErr_Format(PyExc_ValueError, "'%s' changed while the elements were read", kKeyNames[k]);
                cvrt::raise_here();
            }
            cols[m++] = {static_cast<const char*>(direct[k].buf.buf), direct[k].buf.strides[0], given[k].data(),
                         given[k].stride(0)};
        }
        copy_columns(cols, m, n);
    }

    // 1. Every element starts as N zeros. They are worked on as local views and
    // stored together when the resolution ends: numpy.zeros (the module's
    // global) may run Python that resolves the elements again, for another
    // number of epochs, and the steps write N values.
    View out[kElements];
    for (int k = 0; k < kElements; ++k) out[k] = std::move(cvrt::zeros({n}).view);
    // Stored also when a step fails: the elements keep what was reached.
    struct Store {
        COEEphemerisObject* c;
        View* out;
        ~Store() {
            for (int k = 0; k < kElements; ++k) assign(elements(c)[k], std::move(out[k]));
        }
    } store{c, out};
    Slice &ecc = out[0].slice(), &sma = out[1].slice(), &inc = out[2].slice(), &raa = out[3].slice(),
          &arp = out[4].slice(), &tra = out[5].slice(), &slr = out[6].slice();

    // 2. Semimajor axis.
    if (p.sma == SMA) {
        assign(sma, std::move(given[SMA]));
    } else if (p.sma == ORP) {
        for (Py_ssize_t i = 0; i < n; ++i)
            at(sma, i) = coe::c_sma_from_orp(cvrt::load<double>(given[ORP].slice(), i), GM);
    } else if (p.sma == MNM) {
        for (Py_ssize_t i = 0; i < n; ++i)
            at(sma, i) = coe::c_sma_from_mnm(cvrt::load<double>(given[MNM].slice(), i), GM);
    }

    if (p.sma != kNone) {
        // 3. Eccentricity from the semimajor axis.
        if (p.fail_step == 3)
            cvrt::raise(PyExc_ValueError,
                        "ecc value couldn't be resolved from given inputs: expected 'ecc' or 'pge' or 'apg', but "
                        "none was given.");
        if (p.ecc == ECC) {
            assign(ecc, std::move(given[ECC]));
        } else if (p.ecc == PGE) {
            const Slice& pge = given[PGE].slice();
            for (Py_ssize_t i = 0; i < n; ++i)
                at(ecc, i) = 1.0 - (cvrt::load<double>(pge, i) + Re) / cvrt::load<double>(sma, i);
        } else {
            const Slice& apg = given[APG].slice();
            for (Py_ssize_t i = 0; i < n; ++i)
                at(ecc, i) = (cvrt::load<double>(apg, i) + Re) / cvrt::load<double>(sma, i) - 1.0;
        }
    } else {
        // 4. Eccentricity and semimajor axis together.
        if (p.fail_step == 4)
            cvrt::raise(PyExc_ValueError,
                        "ecc and sma value couldn't be resolved from given inputs. Refer to documentation to "
                        "understand how they're constructed.");
        if (p.first == ECC) {
            assign(ecc, std::move(given[ECC]));
            if (p.second == PGE) {
                const Slice& pge = given[PGE].slice();
                for (Py_ssize_t i = 0; i < n; ++i)
                    at(sma, i) = (cvrt::load<double>(pge, i) + Re) / (1.0 - cvrt::load<double>(ecc, i));
            } else {
                const Slice& apg = given[APG].slice();
                for (Py_ssize_t i = 0; i < n; ++i)
                    at(sma, i) = c_sma_from_apg_ecc(cvrt::load<double>(ecc, i), cvrt::load<double>(apg, i), Re);
            }
        } else {
            const Slice &pge = given[PGE].slice(), &apg = given[APG].slice();
            for (Py_ssize_t i = 0; i < n; ++i) {
                at(ecc, i) = c_ecc_from_pge_apg(cvrt::load<double>(pge, i), cvrt::load<double>(apg, i), Re);
                at(sma, i) = c_sma_from_pge_apg(cvrt::load<double>(pge, i), cvrt::load<double>(apg, i), Re);
            }
        }
    }

    // 5. Consistency: elliptic orbits have a positive semimajor axis, hyperbolic
    // ones a negative one; a parabolic (or NaN) eccentricity gives +inf.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double e = cvrt::load<double>(ecc, i);
        if (e < 1.0) {
            cvrt::assert_that(cvrt::load<double>(sma, i) > 0.0);
        } else if (e > 1.0) {
            cvrt::assert_that(cvrt::load<double>(sma, i) < 0.0);
        } else {
            at(sma, i) = kInf;
        }
    }

    // 6. Semilatus rectum.
    if (p.slr) {
        assign(slr, std::move(given[SLR]));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double e = cvrt::load<double>(ecc, i);
            at(slr, i) = e == 1.0 ? kNaN : (1.0 - e * e) * cvrt::load<double>(sma, i);
        }
    }

    // 7. True anomaly.
    if (p.fail_step == 7)
        cvrt::raise(PyExc_ValueError,
                    "tra couldn't be resolved from given inputs: expected 'tra' or 'mea' or 'eca', but none was "
                    "given.");
    if (p.anomaly == TRA) {
        assign(tra, std::move(given[TRA]));
    } else {
        const bool from_mea = p.anomaly == MEA;
        const Slice& anomaly = given[p.anomaly].slice();
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double a = cvrt::load<double>(anomaly, i), e = cvrt::load<double>(ecc, i);
            const double value = from_mea ? coe::c_tra_from_mea(a, e) : coe::c_tra_from_eca(a, e);
            if (value == -1.0 && PyErr_Occurred()) cvrt::raise_here();
            at(tra, i) = value;
        }
    }

    // 8. Angles taken as given.
    Slice* angle_fields[] = {&inc, &raa, &arp};
    const int angle_keys[] = {INC, RAA, ARP};
    for (int j = 0; j < 3; ++j) {
        if (angle_keys[j] == p.missing) {
            Ref key = cvrt::py_str(kKeyNames[p.missing]);
            PyErr_SetObject(PyExc_KeyError, key);
            cvrt::raise_here();
        }
        assign(*angle_fields[j], std::move(given[angle_keys[j]]));
    }
}

constexpr cvrt::Def kResolve{.sig = "_resolve_parameters(self, **kwargs) -> None",
                             .doc = R"(Sets the seven elements from element keywords (see the class), with this
ephemeris' size, GM and Re. The caller's dictionary is not changed.

Every value the resolution reads is converted and its length tested before any
element changes: a value that fails there (no number, another length) leaves every
element as it was. A resolution that fails later (an element no keyword gives)
has reset the elements to zeros and keeps those it derived before failing.)"};

Ref resolve_parameters(PyObject* self, cvrt::Args& a) {
    resolve(self, a.varkw, nullptr);
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Construction, run by the allocation

// The element keywords are gathered by **kwargs.
constexpr cvrt::ArgSpec kCinit{.funcname = "__cinit__",
                               .params = {"epoch", "frame", "GM", "Re", "mass"},
                               .nrequired = 1,
                               .star_kwargs = true,
                               .qualname = "COEEphemeris.__cinit__"};
constexpr cvrt::ArgSpec kInit{.funcname = "__init__",
                              .params = {"epoch", "frame", "GM", "Re", "mass"},
                              .nrequired = 1,
                              .star_kwargs = true,
                              .qualname = "COEEphemeris.__init__"};

enum Arg { EPOCH, FRAME, GM_ARG, RE_ARG, MASS };

// GM and Re of a construction's arguments, in this order.
struct Constants {
    double GM, Re;
};

Constants constants(const cvrt::Args& a) {
    return {a[GM_ARG] ? cvrt::as_double(a[GM_ARG]) : g_defaults.GM,
            a[RE_ARG] ? cvrt::as_double(a[RE_ARG]) : g_defaults.Re};
}

PyObject* g_own_resolve = nullptr;

// Whether `self._resolve_parameters` is this class's own method.
bool own_resolution(PyObject* self) { return cvrt::still_installed(self, "_resolve_parameters", g_own_resolve); }

void construct(PyObject* self, cvrt::Args& a, PyObject* given_up) {
    const Constants k = constants(a);
    auto* c = as_coe(self);
    EphemerisObject* e = &c->base;
    Ref resolved = resolve_frame(a.get(FRAME, g_defaults.gcrf));
    Py_XSETREF(e->frame, resolved.release());
    Ref epoch = make_time(a[EPOCH]);
    Py_XSETREF(e->epoch, epoch.release());
    c->GM = k.GM;
    c->Re = k.Re;
    Py_ssize_t n = size_value(self);
    store_mass(e, a.get(MASS, g_defaults.nan), n, n);
    Ref method(PyObject_GetAttr(self, g_names.resolve_parameters));
    Ref empty(PyTuple_New(0));
    Ref copied(PyDict_Copy(a.varkw));
    // Arrays given up reach this class's own resolution only, run here as the
    // method call would run it: nothing else sees them.
    if (given_up && own_resolution(self) && PyMethod_Check(method.get()) &&
        PyMethod_GET_FUNCTION(method.get()) == g_own_resolve && PyMethod_GET_SELF(method.get()) == self) {
        cvrt::traced("COEEphemeris._resolve_parameters", [&] { resolve(self, copied, given_up); });
        return;
    }
    Ref done(PyObject_Call(method, empty, copied));
}

}  // namespace

GivenUpNew* coe_given_up_new(PyTypeObject* type) {
    return type == cls() && type->tp_new == concrete_slot<kCinit, construct> ? concrete_new<kCinit, construct>
                                                                             : nullptr;
}

namespace {

// `__init__` converts GM and Re again, as the construction did.
void init_check(PyObject*, cvrt::Args& a) { constants(a); }

void coe_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    for (int k = 0; k < kElements; ++k) release_field(elements(as_coe(self))[k]);
    ephemeris_dealloc(self);
}

// ---------------------------------------------------------------------------
// Elements, records and conversions

// A new array of the stored element k.
Ref element_copy(PyObject* self, int k) {
    Ref view = view_object(elements(as_coe(self))[k]);
    return array_copy(view);
}

constexpr const char* kRecordFields[kElements] = {"ecc", "sma", "inc", "raa", "arp", "tra", "slr"};

template <int K>
PyObject* get_element(PyObject* self, void*) {
    static const std::string qual = std::string("COEEphemeris.") + kRecordFields[K] + ".__get__";
    return cvrt::guard(qual.c_str(), [&] { return element_copy(self, K).release(); });
}

// Derived quantities through the orbital-elements module's functions (looked up
// in the module's globals at each read), with this ephemeris' GM.
enum Derived { ORP_D, MNM_D, MEA_D, ECA_D };
constexpr const char* kDerivedNames[] = {"orp", "mnm", "mea", "eca"};
constexpr const char* kDerivedFunctions[] = {"orp_from_sma", "mnm_from_sma", "mea_from_tra", "eca_from_tra"};

template <int D>
PyObject* get_derived(PyObject* self, void*) {
    static const std::string qual = std::string("COEEphemeris.") + kDerivedNames[D] + ".__get__";
    return cvrt::guard(qual.c_str(), [&] {
        Ref convert = cvrt::module_global(cvrt::this_module(), kDerivedFunctions[D]);
        if (D == ORP_D || D == MNM_D) {
            Ref sma(PyObject_GetAttrString(self, "sma"));
            Ref GM = cvrt::py_float(as_coe(self)->GM);
            return cvrt::call(convert, sma.get(), GM.get()).release();
        }
        Ref tra(PyObject_GetAttrString(self, "tra"));
        Ref ecc(PyObject_GetAttrString(self, "ecc"));
        return cvrt::call(convert, tra.get(), ecc.get()).release();
    });
}

// Perigee (1 - e) a - Re and apogee (e + 1) a - Re altitudes, read straight from
// the stored views; the loop is bounded by the views' own lengths.
template <bool kApogee>
PyObject* get_apsis(PyObject* self, void*) {
    return cvrt::guard(kApogee ? "COEEphemeris.apg.__get__" : "COEEphemeris.pge.__get__", [&] {
        auto* c = as_coe(self);
        Ref sma_object = view_object(c->_sma);
        if (!c->_ecc.memview) raise_unset();
        // Local copies: zeros_like (the module's numpy) may resolve the elements anew.
        const View ecc = cvrt::hold(c->_ecc), sma = cvrt::hold(c->_sma);
        const double Re = c->Re;
        const Py_ssize_t n = sma.shape(0);
        if (ecc.shape(0) != n) {
            PyErr_Format(PyExc_ValueError, "ecc holds %zd values and sma %zd", ecc.shape(0), n);
            cvrt::raise_here();
        }
        cvrt::NewArray out = cvrt::zeros_like(sma_object, cvrt::kDouble, 1);
        for (Py_ssize_t i = 0; i < n && i < out.view.shape(0); ++i) {
            const double e = ecc.load<double>(i), a = sma.load<double>(i);
            out.view.at<double>(i) = kApogee ? (e + 1.0) * a - Re : (1.0 - e) * a - Re;
        }
        return cvrt::asarray(out.view).release();
    });
}

// The element properties as the class was made with them, by element.
PyObject* g_own_properties[kElements] = {};

// Whether the element properties of `self` are this class's own (not replaced
// on the class, nor overridden by a subclass), so that they give copies of the
// stored views.
bool own_element_properties(PyObject* self) {
    try {
        for (int k = 0; k < kElements; ++k)
            if (!cvrt::still_installed(self, kRecordFields[k], g_own_properties[k])) return false;
    } catch (cvrt::Error&) {
        PyErr_Clear();  // the property read below meets the same failure
        return false;
    }
    return true;
}

// Fills `records`, fresh records of the seven elements in their order, from the
// stored views in one pass over the records (rather than one pass per field),
// when that gives what reading the properties would. False when it does not
// apply: then nothing was written.
bool fill_records(PyObject* self, PyObject* records) {
    static constexpr char kLayout[] = "T{d:ecc:d:sma:d:inc:d:raa:d:arp:d:tra:d:slr:}";
    auto* c = as_coe(self);
    if (Py_TYPE(records) != cvrt::numpy_types().ndarray || !own_element_properties(self)) return false;
    Py_buffer b;
    if (PyObject_GetBuffer(records, &b, PyBUF_RECORDS) < 0) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = b.ndim == 1 ? b.shape[0] : -1;
    bool fits = n >= 0 && b.itemsize == kElements * sizeof(double) && b.format && std::strcmp(b.format, kLayout) == 0;
    for (int k = 0; k < kElements && fits; ++k) fits = view_is_set(elements(c)[k]) && rows(elements(c)[k]) == n;
    if (fits) {
        Column cols[kElements];
        for (int k = 0; k < kElements; ++k) {
            const Slice& el = elements(c)[k];
            cols[k] = {el.data, el.strides[0], static_cast<char*>(b.buf) + k * sizeof(double), b.strides[0]};
        }
        copy_columns(cols, kElements, n);
    }
    PyBuffer_Release(&b);
    return fits;
}

// N records of COE_dt filled from the element properties.
Ref to_numpy_records(PyObject* self) {
    Ref size = size_of(self);
    Ref dtype = cvrt::module_global(cvrt::this_module(), "COE_dt");
    PyObject* argv[] = {size, dtype};
    Ref kwnames(PyTuple_Pack(1, g_names.dtype));
    Ref records(PyObject_Vectorcall(numpy_attr("zeros"), argv, 1, kwnames));
    if (fill_records(self, records)) return records;
    for (int k = 0; k < kElements; ++k) {
        Ref value(PyObject_GetAttrString(self, kRecordFields[k]));
        same_size(self, size);
        cvrt::chk(PyObject_SetItem(records, cvrt::py_str(kRecordFields[k]), value));
    }
    same_size(self, size);
    return records;
}

// COEEphemeris(epoch, frame=, GM=, Re=, mass=, <field>=...) or COE(...) of the
// records selected by `key` (everything when `key` is NULL).
Ref build(PyObject* self, PyObject* target, PyObject* key) {
    auto* c = as_coe(self);
    Ref seen = Ref::borrow(c->base.epoch);
    Ref GM = cvrt::py_float(c->GM), Re = cvrt::py_float(c->Re);
    Ref frame = Ref::borrow(c->base.frame);  // held: the records and masses are read through Python
    return call_with_records(self, seen, target, key, "COE_dt",
                             {{g_names.frame, frame}, {g_names.GM, GM}, {g_names.Re, Re}});
}

Ref to_numpy(PyObject* self, cvrt::Args&) { return to_numpy_records(self); }

// Converted with this ephemeris' own GM.
Ref to_sv(PyObject* self, cvrt::Args&) {
    auto* c = as_coe(self);
    Ref convert = cvrt::module_global(cvrt::this_module(), "sv_from_coe");
    Ref records(call_method(self, g_names.to_numpy));
    Ref GM = cvrt::py_float(c->GM);
    Ref rv = cvrt::call(convert, records.get(), GM.get());
    auto [r, v] = unpack_two(rv);
    Ref mass = cvrt::getattr(self, "mass");
    Ref epoch = Ref::borrow(c->base.epoch), frame = Ref::borrow(c->base.frame);
    return cvrt::call(reinterpret_cast<PyObject*>(g_classes.state_vector), epoch.get(), r.get(), v.get(), frame.get(),
                      mass.get());
}

using Hooks = RecordHooks<build, &g_bound.coe, &g_classes.coe>;

// ---------------------------------------------------------------------------
// Text

Ref get_header(PyObject*, cvrt::Args&) { return cvrt::py_str("COE Ephemeris"); }

Ref get_body(PyObject* self, cvrt::Args&) {
    return body_of_properties(self, {{"ecc", "ecc"},
                                     {"sma [m]", "sma"},
                                     {"inc [rad]", "inc"},
                                     {"raa [rad]", "raa"},
                                     {"arp [rad]", "arp"},
                                     {"tra [rad]", "tra"},
                                     {"mass [kg]", "mass"}});
}

// ---------------------------------------------------------------------------
// Plot

Ref plot(PyObject* self, cvrt::Args& arg) {
    constexpr const char* kTitle = "Osculating Classical Orbital Elements";
    return property_plot(self, arg, 5, kTitle, [&](PyObject* axes, PyObject* x, bool op) {
        const double length = unit(op ? "km" : "m"), angle = unit(op ? "deg" : "rad");
        const double time = unit(op ? "hour" : "s");
        const std::string length_label = op ? "km" : "m", angle_label = op ? "deg" : "rad";
        const std::string time_label = op ? "hour" : "sec";
        property_panel(self, axes, 0, x, {{"ecc", nullptr}}, 1.0, "Eccentricity --- $e$", "Values", false);
        property_panel(self, axes, 1, x,
                       {{"sma", "Semimajor axis $a$"}, {"pge", "Perigee Altitude"}, {"apg", "Apogee Altitude"}}, length,
                       "Length Quantities", "Values [" + length_label + "]", true);
        property_panel(self, axes, 2, x,
                       {{"inc", "Inclination $i$"}, {"raa", "RAAN $\\Omega$"}, {"arp", "Arg. of Perigee $\\omega$"}},
                       angle, "Angular Quantities", "Values [" + angle_label + "]", true);
        property_panel(self, axes, 3, x,
                       {{"tra", "True Anomaly $\\nu$"}, {"mea", "Mean Anomaly $M$"}, {"eca", "Ecc. Anomaly $E$"}},
                       angle, "Anomalies", "Values [" + angle_label + "]", true);
        property_panel(self, axes, 4, x, {{"orp", nullptr}}, time, "Orbital Period", "Values [" + time_label + "]",
                       false);
    });
}

// ---------------------------------------------------------------------------
// Class

constexpr const char* kClassDoc =
    "COEEphemeris(epoch: DatetimeLike, frame: Frame | str = GCRF, double GM: float = EARTH_GM, "
    "double Re: float = EARTH_Re, mass: float | ArrayLike = float('nan'), **kwargs: dict[str, ArrayLike]) -> None\n\n"
    "Classical orbital elements of one object over time.\n\n"
    "Parameters\n----------\n"
    "epoch : DatetimeLike\n    The N epochs (anything Time accepts; a new Time is always made).\n"
    "frame : Frame | str\n    Reference frame of the elements, or the name of a registered frame.\n"
    "GM : float\n    Gravitational parameter [m^3/s^2] of every conversion.\n"
    "Re : float\n    Reference radius [m] of perigee and apogee altitudes.\n"
    "mass : float | ArrayLike\n    Mass [kg]: one number for every epoch, or N float64 values.\n"
    "**kwargs : ArrayLike\n    The elements, N float64 values each (one number for one epoch):\n\n"
    "    - size: ``sma`` [m], else ``orp`` (period [s]), else ``mnm`` (mean motion [rad/s]);\n"
    "    - shape: ``ecc``, else ``pge`` or ``apg`` (perigee / apogee altitude above Re [m]);\n"
    "      without a size, two of ``ecc``, ``pge``, ``apg`` give both;\n"
    "    - ``slr`` (semilatus rectum [m]), derived when not given;\n"
    "    - anomaly: ``tra``, else ``mea`` or ``eca`` (true, mean, eccentric [rad]);\n"
    "    - ``inc``, ``raa``, ``arp`` [rad], required.\n\n"
    "Where the eccentricity is exactly 1 or NaN the semimajor axis is +inf. Other\n"
    "keywords are ignored. The arrays are copied. Pickling is refused.\n";

PyMemberDef members[] = {
    {"GM", Py_T_DOUBLE, offsetof(COEEphemerisObject, GM), Py_READONLY, "Gravitational parameter [m^3/s^2]."},
    {"Re", Py_T_DOUBLE, offsetof(COEEphemerisObject, Re), Py_READONLY, "Reference radius [m]."},
    {nullptr, 0, 0, 0, nullptr}};

#define CV_ELEMENT(K, NAME, TEXT) \
    {NAME, get_element<K>, nullptr, "COEEphemeris." NAME ": ndarray[double]\n\n" TEXT " (a new array).", nullptr}
PyGetSetDef getset[] = {
    CV_ELEMENT(0, "ecc", "Eccentricity"),
    CV_ELEMENT(1, "sma", "Semimajor axis [m]"),
    CV_ELEMENT(2, "inc", "Inclination [rad]"),
    CV_ELEMENT(3, "raa", "Right ascension of the ascending node [rad]"),
    CV_ELEMENT(4, "arp", "Argument of periapsis [rad]"),
    CV_ELEMENT(5, "tra", "True anomaly [rad]"),
    CV_ELEMENT(6, "slr", "Semilatus rectum [m]"),
    {"orp", get_derived<ORP_D>, nullptr,
     "COEEphemeris.orp: ndarray[double]\n\nOrbital period [s], with this ephemeris' GM.", nullptr},
    {"mnm", get_derived<MNM_D>, nullptr,
     "COEEphemeris.mnm: ndarray[double]\n\nMean motion [rad/s], with this ephemeris' GM.", nullptr},
    {"mea", get_derived<MEA_D>, nullptr, "COEEphemeris.mea: ndarray[double]\n\nMean anomaly [rad].", nullptr},
    {"eca", get_derived<ECA_D>, nullptr, "COEEphemeris.eca: ndarray[double]\n\nEccentric anomaly [rad].", nullptr},
    {"pge", get_apsis<false>, nullptr,
     "COEEphemeris.pge: ndarray[double]\n\nPerigee altitude above Re [m]: (1 - ecc) sma - Re.", nullptr},
    {"apg", get_apsis<true>, nullptr,
     "COEEphemeris.apg: ndarray[double]\n\nApogee altitude above Re [m]: (ecc + 1) sma - Re.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef CV_ELEMENT

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_slot<kCinit, construct>)},
                       {Py_tp_getset, getset},
                       {Py_tp_init, reinterpret_cast<void*>(cvrt::wrap_init<kInit, init_check>)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(coe_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(ephemeris_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(ephemeris_clear)},
                       {Py_tp_members, members},
                       {0, nullptr}};

PyType_Spec spec = {"corvanthium.state.ephemeris.COEEphemeris", sizeof(COEEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

// The texts of the shared declarations (ephemeris_module.hpp).
const cvrt::Replacements kTexts{
    {"{item}", "COE"},
    {"{row}", "COE"},
    {"{rows}", "elements"},
    {"{copy}", "COEEphemeris"},
    {"{dtype}", "COE_dt"},
    {"{record}", "element"},
    {"{to_sv}", R"(The state vectors of the elements, converted with this ephemeris' GM, in the
same frame, with the same epochs and masses.)"},
    {"{plot}", R"(Eccentricity, lengths (sma, perigee and apogee altitudes), angles, anomalies,
period and masses over time, one panel each. ``units='op'`` shows km, deg and
hours, any other text m, rad and s. Returns the figure and its axes;
``show=True`` also shows the figure.)"}};

}  // namespace

void ready_coe(PyObject* m) {
    g_classes.coe = cvrt::make_class(m, spec, g_classes.ephemeris);
    for (int k = 0; k < kKeys; ++k) g_key_names[k] = cvrt::chk(PyUnicode_InternFromString(kKeyNames[k]));
    for (int k = 0; k < kElements; ++k)
        g_own_properties[k] = Py_NewRef(cvrt::chk(PyDict_GetItemString(g_classes.coe->tp_dict, kRecordFields[k])));
}

void body_coe(PyObject* m) {
    g_own_resolve = cvrt::def_method<kResolve, &g_classes.coe, resolve_parameters>(m).release();
    Hooks::def_methods<get_header, get_body, to_numpy, to_sv, plot>(m, kTexts);
    cvrt::refuse_pickling(m, cls(), "COEEphemeris", "Refused: use copy().");
}

}  // namespace corvanthium::ephemeris::impl
