// The element kernels of corvanthium.state.coe written once for a lane type L:
// L = one double (the C entries, and machines without vector units) or a vector
// of doubles whose maths functions come from the C library's vector maths
// library (coe_simd_avx2.cpp, coe_simd_avx512.cpp).
//
// Every lane computes exactly what one double would, with the same operations
// in the same order: lanes never mix, and a block's tail is padded to a whole
// vector, so a value never depends on its neighbours, its place or the length
// of the block. Branches become selections: both sides are computed and each
// lane keeps its own.
//
// Everything here is a template of L, and every L lives in an anonymous
// namespace: each instantiation is private to its translation unit, so code
// compiled for one instruction set is never shared with code compiled for
// another. The translation units of the vector lanes include this file after
// their `#pragma GCC target`, with every header it needs already included.
//
// L provides: W (lanes), V (W doubles), M (W lane masks: the type of V < V);
// load(p), store(p, v), broadcast(x), lane(v, i), with_lane(v, i, x), on(m, i),
// select(m, a, b), any(m), and_, or_, not_, abs, sqrt, sin, cos, acos, and
// angle(y, x) = atan2(y, x) with 2*pi added to a strictly negative result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanthium::coe::lanes {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// A block of states or of element records, one contiguous array per component.
struct States {
    const double* r[3];
    const double* v[3];
};
struct StatesOut {
    double* r[3];
    double* v[3];
};
// Fields in record order: ecc, sma, inc, raa, arp, tra, slr.
struct Records {
    const double* f[7];
};
struct RecordsOut {
    double* f[7];
};

using Block2 = void (*)(const double* x, const double* y, double* out, std::ptrdiff_t n);
using CoeFromSvBlock = void (*)(const States& in, double GM, const RecordsOut& out, std::ptrdiff_t n);
using SvFromCoeBlock = void (*)(const Records& in, double GM, const StatesOut& out, std::ptrdiff_t n);

// The block kernels of one lane type.
struct Kernels {
    const char* name;
    Block2 eca_from_mea, mea_from_eca, eca_from_tra, tra_from_eca, tra_from_mea, mea_from_tra;
    CoeFromSvBlock coe_from_sv;
    SvFromCoeBlock sv_from_coe;
};

// The vector kernels (coe_simd_avx2.cpp, coe_simd_avx512.cpp): only for
// processors that have the instruction set.
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

// ---------------------------------------------------------------------------
// Kepler's equation

// Inside the elliptic domain the Newton iteration itself is the contract. It
// needs a few dozen updates at most, except where rounding keeps it wandering
// (eccentricities within about 1e-10 of 1 with tiny mean anomalies), where it
// may still end after thousands of updates: the bound is far out. Outside the
// domain convergence is luck, and the bound is short.
inline constexpr long kMaxUpdatesElliptic = 100000;
inline constexpr long kMaxUpdatesOther = 500;
// Updates made side by side; a lane still going after them (rare) goes on alone.
inline constexpr int kLaneUpdates = 64;

// One value through the lanes' own functions, so that a lane finished alone
// gives what it would have given among others.
template <class L>
double sin1(double x) {
    return L::lane(L::sin(L::broadcast(x)), 0);
}
template <class L>
double cos1(double x) {
    return L::lane(L::cos(L::broadcast(x)), 0);
}

// The root of the increasing E - ecc sin(E) - mea (0 < ecc < 1) lies within ecc
// of mea; halves the bracket until it stops shrinking.
template <class L>
double bisect_kepler(double mea, double ecc) {
    double lo = mea - ecc, hi = mea + ecc;
    for (int k = 0; k < 2100; ++k) {
        double mid = lo + (hi - lo) * 0.5;
        if (!(mid > lo && mid < hi)) break;
        double residual = (sin1<L>(mid) * ecc) + (mea - mid);  // mea - f(mid)
        if (residual > 0.0)
            lo = mid;
        else if (residual < 0.0)
            hi = mid;
        else
            return mid;
    }
    return lo + (hi - lo) * 0.5;
}

// One lane's iteration from E after `done` updates, with two guards that never
// change a result the plain iteration reaches: the update bound, and Brent's
// cycle test (the next iterate depends on the current one alone, so a repeated
// iterate can only cycle forever). Without convergence: NaN for an
// eccentricity outside [0, 1), there the bracketed root.
template <class L>
double finish_kepler(double mea, double ecc, double E, long done) {
    const bool elliptic = ecc >= 0.0 && ecc < 1.0;
    const long max_updates = elliptic ? kMaxUpdatesElliptic : kMaxUpdatesOther;
    uint64_t mark = __builtin_bit_cast(uint64_t, E);
    long power = 1, since_mark = 0;
    for (long k = done; k < max_updates; ++k) {
        double num = (sin1<L>(E) * ecc) + (mea - E);
        double den = 1.0 - (cos1<L>(E) * ecc);
        double d = num / den;
        double q = d / E;
        E = E + d;
        if (!(__builtin_fabs(q) > 1e-7)) return E;
        if (__builtin_bit_cast(uint64_t, E) == mark) break;
        if (++since_mark == power) {
            mark = __builtin_bit_cast(uint64_t, E);
            power *= 2;
            since_mark = 0;
        }
    }
    return elliptic ? bisect_kepler<L>(mea, ecc) : __builtin_nan("");
}

// Newton's iteration as the contract writes it: start at mea +- ecc, stop once
// an update is at most 1e-7 of the previous iterate; mea 0, pi or ecc 0 return
// mea. A lane that has stopped keeps its value while the others go on. K
// vectors go side by side, so that the latency of one's divisions and maths
// calls hides behind the others'.
template <class L, int K>
void solve_kepler(const typename L::V* mea, const typename L::V* ecc, typename L::V* E) {
    using V = typename L::V;
    using M = typename L::M;
    M active[K];
    bool any = false;
    for (int j = 0; j < K; ++j) {
        const M early = L::or_(L::or_(mea[j] == 0.0, mea[j] == kPi), ecc[j] == 0.0);
        E[j] = L::select(early, mea[j], L::select(mea[j] < kPi, mea[j] + ecc[j], mea[j] - ecc[j]));
        active[j] = L::not_(early);
        any = any || L::any(active[j]);
    }
    for (int k = 0; k < kLaneUpdates && any; ++k) {
        V s[K], c[K];
        for (int j = 0; j < K; ++j) s[j] = L::sin(E[j]);
        for (int j = 0; j < K; ++j) c[j] = L::cos(E[j]);
        any = false;
        for (int j = 0; j < K; ++j) {
            const V num = (s[j] * ecc[j]) + (mea[j] - E[j]);
            const V den = 1.0 - (c[j] * ecc[j]);
            const V d = num / den;
            const V q = d / E[j];
            E[j] = L::select(active[j], E[j] + d, E[j]);
            active[j] = L::and_(active[j], L::abs(q) > 1e-7);
            any = any || L::any(active[j]);
        }
    }
    if (!any) return;
    for (int j = 0; j < K; ++j)
        for (int i = 0; i < L::W; ++i)
            if (L::on(active[j], i))
                E[j] = L::with_lane(
                    E[j], i, finish_kepler<L>(L::lane(mea[j], i), L::lane(ecc[j], i), L::lane(E[j], i), kLaneUpdates));
}

// A mean anomaly outside [0, 2*pi) is solved on its reduction to one turn and
// the whole turns are added back, as mea + (E - m), which keeps the result on
// mea's turn and as accurate as mea itself over long propagations.
template <class L, int K>
void eca_from_mea(const typename L::V* mea, const typename L::V* ecc, typename L::V* E) {
    using V = typename L::V;
    using M = typename L::M;
    M plain[K];
    bool all_plain = true;
    for (int j = 0; j < K; ++j) {
        const M within = L::and_(mea[j] >= 0.0, mea[j] < kTwoPi);
        plain[j] = L::or_(within, L::or_(ecc[j] == 0.0, L::not_(mea[j] - mea[j] == 0.0)));  // or not finite
        all_plain = all_plain && !L::any(L::not_(plain[j]));
    }
    if (all_plain) return solve_kepler<L, K>(mea, ecc, E);
    V m[K];
    for (int j = 0; j < K; ++j) {
        m[j] = mea[j];
        for (int i = 0; i < L::W; ++i) {
            if (L::on(plain[j], i)) continue;
            double turn = __builtin_fmod(L::lane(mea[j], i), kTwoPi);  // exact
            if (turn < 0.0) turn = turn + kTwoPi;
            m[j] = L::with_lane(m[j], i, turn);
        }
    }
    solve_kepler<L, K>(m, ecc, E);
    for (int j = 0; j < K; ++j) E[j] = L::select(plain[j], E[j], mea[j] + (E[j] - m[j]));
}

// ---------------------------------------------------------------------------
// Anomaly conversions (1 - e*e, not (1 - e)(1 + e)), K vectors at a time

template <class L, int K>
void eca_from_tra(const typename L::V* tra, const typename L::V* ecc, typename L::V* out) {
    for (int j = 0; j < K; ++j) {
        const typename L::V y = L::sin(tra[j]) * L::sqrt(1.0 - ecc[j] * ecc[j]);
        out[j] = L::angle(y, L::cos(tra[j]) + ecc[j]);
    }
}

template <class L, int K>
void tra_from_eca(const typename L::V* eca, const typename L::V* ecc, typename L::V* out) {
    for (int j = 0; j < K; ++j) {
        const typename L::V x = L::cos(eca[j]) - ecc[j];
        out[j] = L::angle(L::sin(eca[j]) * L::sqrt(1.0 - ecc[j] * ecc[j]), x);
    }
}

template <class L, int K>
void mea_from_eca(const typename L::V* eca, const typename L::V* ecc, typename L::V* out) {
    for (int j = 0; j < K; ++j) out[j] = eca[j] - (L::sin(eca[j]) * ecc[j]);
}

template <class L, int K>
void tra_from_mea(const typename L::V* mea, const typename L::V* ecc, typename L::V* out) {
    typename L::V eca[K];
    eca_from_mea<L, K>(mea, ecc, eca);
    tra_from_eca<L, K>(eca, ecc, out);
}

template <class L, int K>
void mea_from_tra(const typename L::V* tra, const typename L::V* ecc, typename L::V* out) {
    typename L::V eca[K];
    eca_from_tra<L, K>(tra, ecc, eca);
    mea_from_eca<L, K>(eca, ecc, out);
}

// The fold of `angle` for lanes that compute atan2 themselves.
template <class L>
typename L::V folded(typename L::V a) {
    return L::select(0.0 > a, a + kTwoPi, a);
}

// ---------------------------------------------------------------------------
// State vector <-> elements

template <class L>
typename L::V dot(const typename L::V* a, const typename L::V* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// (a x b) / s, componentwise.
template <class L>
void cross_over(const typename L::V* a, const typename L::V* b, typename L::V s, typename L::V* out) {
    out[0] = (a[1] * b[2] - a[2] * b[1]) / s;
    out[1] = (a[2] * b[0] - a[0] * b[2]) / s;
    out[2] = (a[0] * b[1] - a[1] * b[0]) / s;
}

// `v` times the reciprocal of its norm (no zero test).
template <class L>
void normalize(const typename L::V* v, typename L::V* out) {
    const typename L::V inv = 1.0 / L::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) out[i] = v[i] * inv;
}

// Position [m], velocity [m/s] -> ecc, sma, inc, raa, arp, tra, slr. All tests
// are exact comparisons; a state without angular momentum gives seven NaN.
template <class L>
void coe_from_sv(const typename L::V* r, const typename L::V* v, double GM, typename L::V* out) {
    using V = typename L::V;
    using M = typename L::M;
    const V h[3] = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const V h2 = (h[0] * h[0] + h[1] * h[1]) + h[2] * h[2];
    const V hn = L::sqrt(h2);
    const V inc = L::acos(h[2] / hn);
    V rhat[3];
    normalize<L>(r, rhat);
    V e[3];
    e[0] = (v[1] * h[2] - v[2] * h[1]) / GM - rhat[0];
    e[1] = (v[2] * h[0] - v[0] * h[2]) / GM - rhat[1];
    e[2] = (v[0] * h[1] - v[1] * h[0]) / GM - rhat[2];
    const V ecc = L::sqrt((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]);
    const V slr = h2 / GM;
    const V sma = L::select(ecc == 1.0, L::broadcast(__builtin_inf()), slr / (1.0 - ecc * ecc));
    const V zero = L::broadcast(0.0);
    const V raa = L::select(inc == 0.0, zero, L::angle(h[0], -h[1]));
    const V n[3] = {L::cos(raa), L::sin(raa), zero};
    // Circular: the anomaly is counted from the node.
    const M circular = ecc == 0.0;
    V q[3];
    cross_over<L>(h, n, hn, q);
    const V arp = L::select(circular, zero, L::angle(dot<L>(q, e), dot<L>(n, e)));
    V p[3];
    normalize<L>(e, p);
    for (int i = 0; i < 3; ++i) p[i] = L::select(circular, n[i], p[i]);
    V w[3];
    cross_over<L>(h, p, hn, w);
    const V tra = L::angle(dot<L>(w, r), dot<L>(p, r));
    const V fields[7] = {ecc, sma, inc, raa, arp, tra, slr};
    const M degenerate = h2 == 0.0;
    for (int i = 0; i < 7; ++i) out[i] = L::select(degenerate, L::broadcast(__builtin_nan("")), fields[i]);
}

// Perifocal state turned by arp about z, inc about x, raa about z. The size
// comes from slr; sma is never read.
template <class L>
void sv_from_coe(typename L::V ecc, typename L::V inc, typename L::V raa, typename L::V arp, typename L::V tra,
                 typename L::V slr, double GM, typename L::V* r, typename L::V* v) {
    using V = typename L::V;
    const V ci = L::cos(inc), si = L::sin(inc);
    const V cO = L::cos(raa), sO = L::sin(raa);
    const V cw = L::cos(arp), sw = L::sin(arp);
    const V cv = L::cos(tra), sv = L::sin(tra);
    const V p = slr / (cv * ecc + 1.0);
    const V s = L::sqrt(GM / slr);
    const V R11 = cw * cO - (sw * sO) * ci;
    const V R12 = -cO * sw - ci * (cw * sO);
    const V R21 = (sw * cO) * ci + cw * sO;
    const V R22 = -sO * sw + ci * (cw * cO);
    const V R31 = sw * si;
    const V R32 = cw * si;
    r[0] = (R12 * sv + R11 * cv) * p;
    r[1] = (R22 * sv + R21 * cv) * p;
    r[2] = (R32 * sv + R31 * cv) * p;
    const V c = cv + ecc;
    v[0] = (-R11 * sv + R12 * c) * s;
    v[1] = (-R21 * sv + R22 * c) * s;
    v[2] = (-R31 * sv + R32 * c) * s;
}

// ---------------------------------------------------------------------------
// Blocks: whole vectors, then the tail padded with zeros to one more.

// K vectors of pairs per step.
template <class L, int K, void (*F)(const typename L::V*, const typename L::V*, typename L::V*)>
void block2(const double* x, const double* y, double* out, std::ptrdiff_t n) {
    using V = typename L::V;
    constexpr int W = L::W;
    V xv[K], yv[K], ov[K];
    std::ptrdiff_t i = 0;
    for (; i + K * W <= n; i += K * W) {
        for (int j = 0; j < K; ++j) xv[j] = L::load(x + i + j * W), yv[j] = L::load(y + i + j * W);
        F(xv, yv, ov);
        for (int j = 0; j < K; ++j) L::store(out + i + j * W, ov[j]);
    }
    if (i == n) return;
    double bx[K * W] = {}, by[K * W] = {}, bo[K * W];
    for (std::ptrdiff_t k = i; k < n; ++k) bx[k - i] = x[k], by[k - i] = y[k];
    for (int j = 0; j < K; ++j) xv[j] = L::load(bx + j * W), yv[j] = L::load(by + j * W);
    F(xv, yv, ov);
    for (int j = 0; j < K; ++j) L::store(bo + j * W, ov[j]);
    for (std::ptrdiff_t k = i; k < n; ++k) out[k] = bo[k - i];
}

// Loads `count` (<= W) lanes of each of `n` arrays from `start`, zeros beyond.
template <class L, int n>
void load_lanes(const double* const* src, std::ptrdiff_t start, std::ptrdiff_t count, typename L::V* dst) {
    for (int c = 0; c < n; ++c) {
        if (count == L::W) {
            dst[c] = L::load(src[c] + start);
        } else {
            double b[L::W] = {};
            for (std::ptrdiff_t k = 0; k < count; ++k) b[k] = src[c][start + k];
            dst[c] = L::load(b);
        }
    }
}

template <class L, int n>
void store_lanes(double* const* dst, std::ptrdiff_t start, std::ptrdiff_t count, const typename L::V* src) {
    for (int c = 0; c < n; ++c) {
        if (count == L::W) {
            L::store(dst[c] + start, src[c]);
        } else {
            double b[L::W];
            L::store(b, src[c]);
            for (std::ptrdiff_t k = 0; k < count; ++k) dst[c][start + k] = b[k];
        }
    }
}

template <class L>
void coe_from_sv_block(const States& in, double GM, const RecordsOut& out, std::ptrdiff_t n) {
    using V = typename L::V;
    for (std::ptrdiff_t i = 0; i < n; i += L::W) {
        const std::ptrdiff_t count = n - i < L::W ? n - i : L::W;
        V r[3], v[3], el[7];
        load_lanes<L, 3>(in.r, i, count, r);
        load_lanes<L, 3>(in.v, i, count, v);
        coe_from_sv<L>(r, v, GM, el);
        store_lanes<L, 7>(out.f, i, count, el);
    }
}

template <class L>
void sv_from_coe_block(const Records& in, double GM, const StatesOut& out, std::ptrdiff_t n) {
    using V = typename L::V;
    for (std::ptrdiff_t i = 0; i < n; i += L::W) {
        const std::ptrdiff_t count = n - i < L::W ? n - i : L::W;
        V el[7], r[3], v[3];
        load_lanes<L, 7>(in.f, i, count, el);
        sv_from_coe<L>(el[0], el[2], el[3], el[4], el[5], el[6], GM, r, v);
        store_lanes<L, 3>(out.r, i, count, r);
        store_lanes<L, 3>(out.v, i, count, v);
    }
}

// K: vectors side by side in Kepler's equation.
template <class L, int K>
constexpr Kernels make_kernels(const char* name) {
    return Kernels{.name = name,
                   .eca_from_mea = block2<L, K, eca_from_mea<L, K>>,
                   .mea_from_eca = block2<L, 1, mea_from_eca<L, 1>>,
                   .eca_from_tra = block2<L, 1, eca_from_tra<L, 1>>,
                   .tra_from_eca = block2<L, 1, tra_from_eca<L, 1>>,
                   .tra_from_mea = block2<L, K, tra_from_mea<L, K>>,
                   .mea_from_tra = block2<L, 1, mea_from_tra<L, 1>>,
                   .coe_from_sv = coe_from_sv_block<L>,
                   .sv_from_coe = sv_from_coe_block<L>};
}

}  // namespace corvanthium::coe::lanes
