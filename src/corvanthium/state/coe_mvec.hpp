// Vector lanes for coe_lanes.hpp whose maths functions come from the C
// library's vector maths library (glibc's libmvec), called by their names in
// the x86-64 vector function ABI. Included after the instruction set's
// `#pragma GCC target`, like coe_lanes.hpp; `Sqrt` has internal linkage in each
// including file, which keeps every instantiation private to it.
#pragma once

namespace corvanthium::coe::lanes {

template <int kW, class Native, Native (*Sin)(Native), Native (*Cos)(Native), Native (*Atan2)(Native, Native),
          Native (*Acos)(Native), Native (*Sqrt)(Native)>
struct Mvec {
    static constexpr int W = kW;
    using V = Native;
    using M = decltype(V{} < V{});

    static V load(const double* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
    static V broadcast(double x) {
        V v;
        for (int i = 0; i < W; ++i) v[i] = x;  // keeps the sign of a zero
        return v;
    }
    static double lane(V v, int i) { return v[i]; }
    static V with_lane(V v, int i, double x) {
        v[i] = x;
        return v;
    }
    static bool on(M m, int i) { return m[i] != 0; }
    static V select(M m, V a, V b) { return m ? a : b; }
    static bool any(M m) {
        for (int i = 0; i < W; ++i)
            if (m[i]) return true;
        return false;
    }
    static M and_(M a, M b) { return a & b; }
    static M or_(M a, M b) { return a | b; }
    static M not_(M a) { return ~a; }
    static V abs(V v) { return reinterpret_cast<V>(reinterpret_cast<M>(v) & 0x7fffffffffffffffLL); }
    static V sqrt(V v) { return Sqrt(v); }
    static V sin(V v) { return Sin(v); }
    static V cos(V v) { return Cos(v); }
    static V acos(V v) { return Acos(v); }
    static V angle(V y, V x) { return folded<Mvec>(Atan2(y, x)); }
};

}  // namespace corvanthium::coe::lanes
