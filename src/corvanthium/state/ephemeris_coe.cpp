// `COEEphemeris`: classical orbital elements of one object over time, with one
// gravitational parameter `GM` and one reference radius `Re`. The constructor
// stores frame, epochs, GM, Re and masses, then `_resolve_parameters` derives the
// seven stored elements from whichever element keywords were given.
#include <cmath>
#include <string>
#include <vector>

#include "corvanthium/state/coe.hpp"
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

#define QUAL "COEEphemeris."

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

// numpy.array(value).reshape(-1) as a one-dimensional double view, which must
// hold one value per epoch: a read never goes past the array.
View convert(PyObject* value, int key, Py_ssize_t n) {
    Ref arr = array_copy(value);
    Ref flat = call_method(arr, g_names.reshape, g_names.minus_one);
    View v(flat, cvrt::kDouble, 1);
    if (v.shape(0) != n) {
        PyErr_Format(PyExc_ValueError, "'%s' needs one value per epoch: got %zd values for %zd epochs",
                     kKeyNames[key], v.shape(0), n);
        cvrt::raise_here();
    }
    return v;
}

inline double& at(const Slice& s, Py_ssize_t i) { return cvrt::at<double>(s, i); }

void resolve(PyObject* self, PyObject* kwargs) {
    auto* c = as_coe(self);
    const double GM = c->GM, Re = c->Re;
    bool has[kKeys];
    for (int k = 0; k < kKeys; ++k) has[k] = cvrt::chk(PyDict_Contains(kwargs, cvrt::py_str(kKeyNames[k]))) == 1;
    const Plan p = make_plan(has);

    // Every value the resolution reads is converted and its length tested
    // before anything is stored, in the order the steps read them.
    Py_ssize_t n = size_value(self);
    View given[kKeys];
    auto take = [&](int key) {
        if (key == kNone) return;
        PyObject* value = PyDict_GetItemString(kwargs, kKeyNames[key]);  // borrowed, present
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

    // 1. Reset every element to N zeros.
    Slice* el = elements(c);
    for (int k = 0; k < kElements; ++k) assign(el[k], std::move(cvrt::zeros({n}).view));
    Slice &ecc = c->_ecc, &sma = c->_sma;

    // 2. Semimajor axis.
    if (p.sma == SMA) {
        assign(sma, std::move(given[SMA]));
    } else if (p.sma == ORP) {
        for (Py_ssize_t i = 0; i < n; ++i) at(sma, i) = coe::c_sma_from_orp(at(given[ORP].slice(), i), GM);
    } else if (p.sma == MNM) {
        for (Py_ssize_t i = 0; i < n; ++i) at(sma, i) = coe::c_sma_from_mnm(at(given[MNM].slice(), i), GM);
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
            for (Py_ssize_t i = 0; i < n; ++i) at(ecc, i) = 1.0 - (at(pge, i) + Re) / at(sma, i);
        } else {
            const Slice& apg = given[APG].slice();
            for (Py_ssize_t i = 0; i < n; ++i) at(ecc, i) = (at(apg, i) + Re) / at(sma, i) - 1.0;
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
                for (Py_ssize_t i = 0; i < n; ++i) at(sma, i) = (at(pge, i) + Re) / (1.0 - at(ecc, i));
            } else {
                const Slice& apg = given[APG].slice();
                for (Py_ssize_t i = 0; i < n; ++i) at(sma, i) = c_sma_from_apg_ecc(at(ecc, i), at(apg, i), Re);
            }
        } else {
            const Slice &pge = given[PGE].slice(), &apg = given[APG].slice();
            for (Py_ssize_t i = 0; i < n; ++i) {
                at(ecc, i) = c_ecc_from_pge_apg(at(pge, i), at(apg, i), Re);
                at(sma, i) = c_sma_from_pge_apg(at(pge, i), at(apg, i), Re);
            }
        }
    }

    // 5. Consistency: elliptic orbits have a positive semimajor axis, hyperbolic
    // ones a negative one; a parabolic (or NaN) eccentricity gives +inf.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double e = at(ecc, i);
        if (e < 1.0) {
            cvrt::assert_that(at(sma, i) > 0.0);
        } else if (e > 1.0) {
            cvrt::assert_that(at(sma, i) < 0.0);
        } else {
            at(sma, i) = kInf;
        }
    }

    // 6. Semilatus rectum.
    if (p.slr) {
        assign(c->_slr, std::move(given[SLR]));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double e = at(ecc, i);
            at(c->_slr, i) = e == 1.0 ? kNaN : (1.0 - e * e) * at(sma, i);
        }
    }

    // 7. True anomaly.
    if (p.fail_step == 7)
        cvrt::raise(PyExc_ValueError,
                    "tra couldn't be resolved from given inputs: expected 'tra' or 'mea' or 'eca', but none was "
                    "given.");
    if (p.anomaly == TRA) {
        assign(c->_tra, std::move(given[TRA]));
    } else {
        const bool from_mea = p.anomaly == MEA;
        const Slice& anomaly = given[p.anomaly].slice();
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double a = at(anomaly, i), e = at(ecc, i);
            const double tra = from_mea ? coe::c_tra_from_mea(a, e) : coe::c_tra_from_eca(a, e);
            if (tra == -1.0 && PyErr_Occurred()) cvrt::raise_here();
            at(c->_tra, i) = tra;
        }
    }

    // 8. Angles taken as given.
    Slice* angle_fields[] = {&c->_inc, &c->_raa, &c->_arp};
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

PyObject* resolve_parameters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return cvrt::guard(QUAL "_resolve_parameters", (PyObject*)nullptr, [&]() -> PyObject* {
        PyObject* self = take_self(cls(), "_resolve_parameters", args, nargs);
        static const cvrt::ArgSpec spec{"_resolve_parameters", {}, 0, 0, false, true};
        Ref kwargs;
        cvrt::parse_args(spec, args, nargs, kwnames, nullptr, nullptr, &kwargs);
        resolve(self, kwargs);
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------------------
// Construction, run by the allocation

const cvrt::ArgSpec kCinit{"__cinit__", {"epoch", "frame", "GM", "Re", "mass"}, 5, 1, false, true};
const cvrt::ArgSpec kInit{"__init__", {"epoch", "frame", "GM", "Re", "mass"}, 5, 1, false, true};

struct Parsed {
    PyObject* a[5];
    double GM, Re;
};

Parsed parse(const cvrt::ArgSpec& spec, PyObject* args, PyObject* kwds, Ref* kwargs) {
    Parsed p;
    cvrt::parse_args(spec, args, kwds, p.a, nullptr, kwargs);
    p.GM = p.a[2] ? cvrt::as_double(p.a[2]) : g_defaults.GM;
    p.Re = p.a[3] ? cvrt::as_double(p.a[3]) : g_defaults.Re;
    return p;
}

void construct(PyObject* self, PyObject* args, PyObject* kwds) {
    Ref kwargs;
    Parsed p = parse(kCinit, args, kwds, &kwargs);
    auto* c = as_coe(self);
    EphemerisObject* e = &c->base;
    Ref resolved = resolve_frame(p.a[1] ? p.a[1] : g_defaults.gcrf);
    Py_XSETREF(e->frame, resolved.release());
    Ref epoch = make_time(p.a[0]);
    Py_XSETREF(e->epoch, epoch.release());
    c->GM = p.GM;
    c->Re = p.Re;
    Py_ssize_t n = size_value(self);
    store_mass(e, p.a[4] ? p.a[4] : g_defaults.nan, n, n);
    Ref method(PyObject_GetAttr(self, g_names.resolve_parameters));
    Ref empty(PyTuple_New(0));
    Ref copied(PyDict_Copy(kwargs));
    Ref done(PyObject_Call(method, empty, copied));
}

constexpr char kCinitQual[] = QUAL "__cinit__";

int coe_init(PyObject*, PyObject* args, PyObject* kwds) {
    return cvrt::guard(QUAL "__init__", -1, [&] {
        Ref kwargs;
        parse(kInit, args, kwds, &kwargs);
        return 0;
    });
}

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
    static const std::string qual = std::string(QUAL) + kRecordFields[K] + ".__get__";
    return cvrt::guard(qual.c_str(), (PyObject*)nullptr, [&] { return element_copy(self, K).release(); });
}

// Derived quantities through the orbital-elements module's functions (looked up
// in the module's globals at each read), with this ephemeris' GM.
enum Derived { ORP_D, MNM_D, MEA_D, ECA_D };
constexpr const char* kDerivedNames[] = {"orp", "mnm", "mea", "eca"};
constexpr const char* kDerivedFunctions[] = {"orp_from_sma", "mnm_from_sma", "mea_from_tra", "eca_from_tra"};

template <int D>
PyObject* get_derived(PyObject* self, void*) {
    static const std::string qual = std::string(QUAL) + kDerivedNames[D] + ".__get__";
    return cvrt::guard(qual.c_str(), (PyObject*)nullptr, [&] {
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
    return cvrt::guard(kApogee ? QUAL "apg.__get__" : QUAL "pge.__get__", (PyObject*)nullptr, [&] {
        auto* c = as_coe(self);
        Ref sma_object = view_object(c->_sma);
        if (!c->_ecc.memview) raise_unset();
        const Py_ssize_t n = c->_sma.shape[0];
        if (c->_ecc.shape[0] != n) {
            PyErr_Format(PyExc_ValueError, "ecc holds %zd values and sma %zd", c->_ecc.shape[0], n);
            cvrt::raise_here();
        }
        cvrt::NewArray out = cvrt::zeros_like(sma_object, cvrt::kDouble, 1);
        const double Re = c->Re;
        for (Py_ssize_t i = 0; i < n && i < out.view.shape(0); ++i) {
            const double e = at(c->_ecc, i), a = at(c->_sma, i);
            out.view.at<double>(i) = kApogee ? (e + 1.0) * a - Re : (1.0 - e) * a - Re;
        }
        return cvrt::asarray(out.view).release();
    });
}

// N records of COE_dt filled from the element properties.
Ref to_numpy_records(PyObject* self) {
    Ref size = size_of(self);
    Ref dtype = cvrt::module_global(cvrt::this_module(), "COE_dt");
    PyObject* argv[] = {size, dtype};
    Ref kwnames(PyTuple_Pack(1, g_names.dtype));
    Ref records(PyObject_Vectorcall(numpy_attr("zeros"), argv, 1, kwnames));
    for (int k = 0; k < kElements; ++k) {
        Ref value(PyObject_GetAttrString(self, kRecordFields[k]));
        cvrt::chk(PyObject_SetItem(records, cvrt::py_str(kRecordFields[k]), value));
    }
    return records;
}

// COEEphemeris(epoch, frame=, GM=, Re=, mass=, <field>=...) or COE(...) of the
// records selected by `key` (everything when `key` is NULL).
Ref build(PyObject* self, PyObject* target, PyObject* key) {
    auto* c = as_coe(self);
    Ref mass = stored_array(c->base._mass);
    if (key) mass = Ref(PyObject_GetItem(mass, key));
    Ref GM = cvrt::py_float(c->GM), Re = cvrt::py_float(c->Re);
    return call_with_records(self, target, key, "COE_dt",
                             {{g_names.frame, c->base.frame}, {g_names.GM, GM}, {g_names.Re, Re}, {g_names.mass, mass}});
}

Ref to_numpy(PyObject* self, PyObject* const*) { return to_numpy_records(self); }

// Converted with this ephemeris' own GM.
Ref to_sv(PyObject* self, PyObject* const*) {
    auto* c = as_coe(self);
    Ref convert = cvrt::module_global(cvrt::this_module(), "sv_from_coe");
    Ref records(call_method(self, g_names.to_numpy));
    Ref GM = cvrt::py_float(c->GM);
    Ref rv = cvrt::call(convert, records.get(), GM.get());
    auto [r, v] = unpack_two(rv);
    Ref mass = stored_array(c->base._mass);
    return cvrt::call(reinterpret_cast<PyObject*>(g_classes.state_vector), c->base.epoch, r.get(), v.get(),
                      c->base.frame, mass.get());
}


using Hooks = RecordHooks<build, &g_bound.coe, &g_classes.coe>;

// ---------------------------------------------------------------------------
// Text

Ref get_header(PyObject*, PyObject* const*) { return cvrt::py_str("COE Ephemeris"); }

Ref get_body(PyObject* self, PyObject* const*) {
    return body_of_properties(self, {{"ecc", "ecc"},
                                     {"sma [m]", "sma"},
                                     {"inc [rad]", "inc"},
                                     {"raa [rad]", "raa"},
                                     {"arp [rad]", "arp"},
                                     {"tra [rad]", "tra"},
                                     {"mass [kg]", "mass"}});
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

#define CV_ELEMENT(K, NAME, TEXT)                                                                       \
    {NAME, get_element<K>, nullptr, "COEEphemeris." NAME ": ndarray[double]\n\n" TEXT " (a new array).", nullptr}
PyGetSetDef getset[] = {CV_ELEMENT(0, "ecc", "Eccentricity"),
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
                        {"mea", get_derived<MEA_D>, nullptr,
                         "COEEphemeris.mea: ndarray[double]\n\nMean anomaly [rad].", nullptr},
                        {"eca", get_derived<ECA_D>, nullptr,
                         "COEEphemeris.eca: ndarray[double]\n\nEccentric anomaly [rad].", nullptr},
                        {"pge", get_apsis<false>, nullptr,
                         "COEEphemeris.pge: ndarray[double]\n\nPerigee altitude above Re [m]: (1 - ecc) sma - Re.",
                         nullptr},
                        {"apg", get_apsis<true>, nullptr,
                         "COEEphemeris.apg: ndarray[double]\n\nApogee altitude above Re [m]: (ecc + 1) sma - Re.",
                         nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef CV_ELEMENT

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_new<kCinitQual, construct>)},
                       {Py_tp_getset, getset},
                       {Py_tp_init, reinterpret_cast<void*>(coe_init)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(coe_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(ephemeris_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(ephemeris_clear)},
                       {Py_tp_members, members},
                       {0, nullptr}};

PyType_Spec spec = {CV_EPH "COEEphemeris", sizeof(COEEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

#define CV_METHOD(SPEC, NAME, ...) const MethodSpec SPEC{&g_classes.coe, QUAL NAME, {NAME, __VA_ARGS__}};
CV_METHOD(kHeader, "_get_header", {}, 0, 0)
CV_METHOD(kBody, "_get_body", {}, 0, 0)
CV_METHOD(kIntegral, "_getitem_integral", {"item"}, 1, 1)
CV_METHOD(kSlice, "_getitem_integral_slice", {"item"}, 1, 1)
CV_METHOD(kSelection, "_getitem_selection", {"selection"}, 1, 1)
CV_METHOD(kToNumpy, "to_numpy", {}, 0, 0)
CV_METHOD(kToSv, "to_sv", {}, 0, 0)
CV_METHOD(kCopy, "copy", {}, 0, 0)
#undef CV_METHOD

}  // namespace

void ready_coe(PyObject* m) { g_classes.coe = cvrt::make_class(m, spec, g_classes.ephemeris); }

void body_coe(PyObject* m) {
    PyTypeObject* t = cls();
    cvrt::add_method(t, m, {"_resolve_parameters", "COEEphemeris._resolve_parameters", resolve_parameters,
                            "COEEphemeris._resolve_parameters(self, **kwargs) -> None\n\n"
                            "Sets the seven elements from element keywords (see the class), with this\n"
                            "ephemeris' size, GM and Re. The caller's dictionary is not changed.",
                            {{"return", "None"}}});
    cvrt::add_method(t, m, {"_get_header", "COEEphemeris._get_header", method<kHeader, get_header>,
                            "COEEphemeris._get_header(self) -> str\n\nThe header of the text form.",
                            {{"return", "str"}}});
    cvrt::add_method(t, m, {"_get_body", "COEEphemeris._get_body", method<kBody, get_body>,
                            "COEEphemeris._get_body(self) -> str\n\n"
                            "The body of the text form: frame and size, then a table of the elements.",
                            {{"return", "str"}}});
    cvrt::add_method(t, m, {"_getitem_integral", "COEEphemeris._getitem_integral", method<kIntegral, Hooks::integral>,
                            "COEEphemeris._getitem_integral(self, item: numbers.Integral) -> COE\n\n"
                            "The COE at one position (counted from the end when negative).",
                            {{"item", "numbers.Integral"}, {"return", "COE"}}});
    cvrt::add_method(t, m, {"_getitem_integral_slice", "COEEphemeris._getitem_integral_slice",
                            method<kSlice, Hooks::integral_slice>,
                            "COEEphemeris._getitem_integral_slice(self, slice item: slice) -> COEEphemeris\n\n"
                            "A new ephemeris of the positions of a slice.",
                            {{"item", "slice"}, {"return", "COEEphemeris"}}});
    cvrt::add_method(t, m, {"_getitem_selection", "COEEphemeris._getitem_selection",
                            method<kSelection, Hooks::selection>,
                            "COEEphemeris._getitem_selection(self, selection: ndarray[bool | int]) -> COEEphemeris"
                            "\n\nA new ephemeris of a boolean mask or an array of positions.",
                            {{"selection", "ndarray[bool | int]"}, {"return", "COEEphemeris"}}});
    cvrt::add_method(t, m, {"to_numpy", "COEEphemeris.to_numpy", method<kToNumpy, to_numpy>,
                            "COEEphemeris.to_numpy(self) -> ndarray[COE_dt]\n\nA new array of N element records.",
                            {{"return", "ndarray[COE_dt]"}}});
    cvrt::add_method(t, m, {"to_sv", "COEEphemeris.to_sv", method<kToSv, to_sv>,
                            "COEEphemeris.to_sv(self) -> StateVectorEphemeris\n\n"
                            "The state vectors of the elements, converted with this ephemeris' GM, in the\n"
                            "same frame, with the same epochs and masses.",
                            {{"return", "StateVectorEphemeris"}}});
    cvrt::add_method(t, m, {"copy", "COEEphemeris.copy", method<kCopy, Hooks::copy>,
                            "COEEphemeris.copy(self) -> COEEphemeris\n\nA new, independent ephemeris.",
                            {{"return", "COEEphemeris"}}});
    cvrt::add_method(t, m, {"__reduce__", "COEEphemeris.__reduce__", refuse_reduce,
                            "COEEphemeris.__reduce__(self)\n\nRefused: use copy()."});
    cvrt::add_method(t, m, {"__setstate__", "COEEphemeris.__setstate__", refuse_setstate,
                            "COEEphemeris.__setstate__(self, state)\n\nRefused: use copy()."});
}

}  // namespace corvanthium::ephemeris::impl
