// The docstrings of corvanthium.state.coe as help() shows them below each function's
// signature line; the line itself is part of the function's declaration in
// coe.cpp, which points here. Included by coe.cpp alone. The accuracy notes
// give the worst errors measured against extended precision, the figures
// tests/test_coe_accuracy.py holds each set of kernels to.
#pragma once

namespace corvanthium::coe::docs {

inline constexpr const char* kOrpFromSma = R"(Compute orbital period(s) from semimajor axis (or axes).

Parameters
----------
sma : float or ndarray of shape (N,)
    Semimajor axis (or array of semimajor axes) [meters].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
orp : float or ndarray of shape (N,)
    Orbital period(s) [seconds].

Notes
-----
- Accepts single values or arrays of values.
- Formula:
    ORP = 2π * a * sqrt(a / GM)
)";

// Undoes the period formula: 5828.5 s over 2π is 927.64, its square times GM = 3.986e14 is about
// 3.43e20, and the cube root returns 7.0e6 m. Doubling the period therefore scales the axis by
// 2^(2/3), about 1.587.
inline constexpr const char* kSmaFromOrp = R"(Compute semimajor axis (or axes) from orbital period(s).

Parameters
----------
orp : float or ndarray of shape (N,)
    Orbital period(s) [seconds].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
sma : float or ndarray of shape (N,)
    Semimajor axis (or axes) [meters].

Notes
-----
- Accepts single values or arrays of values.
- Formula (inversion of period equation):
    SMA = [GM * (ORP / 2π)^2]^{1/3}
)";

// Equals 2π over the orbital period. The root is the speed on a circular orbit of radius a, so
// dividing by a gives an angular rate: for a = 7.0e6 and GM = 3.986e14, 7546 m/s over 7.0e6 m is
// about 1.078e-3 rad/s.
inline constexpr const char* kMnmFromSma = R"(Compute mean motion(s) from semimajor axis (or axes).

Parameters
----------
sma : float or ndarray of shape (N,)
    Semimajor axis (or array of semimajor axes) [meters].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
mnm : float or ndarray of shape (N,)
    Mean motion(s) [radians/second].

Notes
-----
- Accepts single values or arrays.
- Formula:
    MNM = sqrt(GM / a) / a
)";

// Squaring the mean motion drops its sign, so in this formula -1.078e-3 and 1.078e-3 rad/s both
// lead to about 7.0e6 m for GM = 3.986e14.
inline constexpr const char* kSmaFromMnm = R"(Compute semimajor axis (or axes) from mean motion(s).

Parameters
----------
mnm : float or ndarray of shape (N,)
    Mean motion(s) [radians/second].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
sma : float or ndarray of shape (N,)
    Semimajor axis (or axes) [meters].

Notes
-----
- Accepts single values or arrays.
- Formula (inversion of mean motion equation):
    a = [GM / mnm^2]^{1/3}
)";

// The kernel starts at mea + ecc below π and at mea - ecc from π on, and stops once an update is
// at most 1e-7 of the previous iterate. For mea = 1, ecc = 0.5 it starts at 1.5 and the first
// update gives 1.4987. A mea of 7.0 is solved at 0.7168 and its turn added back, so the result
// stays on mea's turn. Without convergence, an ecc outside [0, 1) gives NaN, while one inside
// falls back to bisection.
inline constexpr const char* kEcaFromMea = R"(Compute the eccentric anomaly from the mean anomaly.

Parameters
----------
mea : float or ndarray of shape (N,)
    Mean anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
eca : float or ndarray of shape (N,)
    Eccentric anomaly [radians].

Notes
-----
- Accepts scalars or arrays.
- Uses a Newton-Raphson iterative solution for Kepler's equation.
- Accuracy: within 5e-13 rad of the root for 0 <= ecc <= 0.9 (worst of 1e5 random
  values in [0, 2π)): the stopping test's share. Nearer ecc = 1 the
  equation is ill-conditioned and the stopping test leaves more.
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// One direct evaluation with no folding, so an eccentric anomaly of several turns keeps them in
// the result. For eca = 1.4987 and ecc = 0.5, 1.4987 - 0.5 * 0.9974 gives 1.0.
inline constexpr const char* kMeaFromEca = R"(Compute the mean anomaly from the eccentric anomaly.

Parameters
----------
eca : float or ndarray of shape (N,)
    Eccentric anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
mea : float or ndarray of shape (N,)
    Mean anomaly [radians].

Notes
-----
- Accepts scalars or arrays.
- Uses the analytical relation: MEA = ECA - e * sin(ECA).
- Accuracy: within 1.5e-15 rad for 0 <= ecc <= 0.9 (worst of
  1e5 random values in [0, 2π)).
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// Takes atan2 of sin(tra) * sqrt(1 - ecc^2) over cos(tra) + ecc and adds 2π to a negative angle,
// so whole turns in tra are lost. With ecc = 0.5, tra = π/2 gives π/3 and tra = 3π/2 gives 5π/3.
// An ecc above 1 makes the root, and so the result, NaN.
inline constexpr const char* kEcaFromTra = R"(Compute the eccentric anomaly from the true anomaly.

Parameters
----------
tra : float or ndarray of shape (N,)
    True anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
eca : float or ndarray of shape (N,)
    Eccentric anomaly [radians].

Notes
-----
- Accuracy: within 4e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// Uses cos(eca) - ecc where the inverse adds ecc. The common divisor 1 - ecc * cos(eca) is left
// out because it is positive for ecc < 1 and cannot change the angle. For eca = π/3, ecc = 0.5 the
// pair is (0.75, 0), giving π/2.
inline constexpr const char* kTraFromEca = R"(Compute the true anomaly from the eccentric anomaly.

Parameters
----------
eca : float or ndarray of shape (N,)
    Eccentric anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
tra : float or ndarray of shape (N,)
    True anomaly [radians].

Notes
-----
- Accuracy: within 4e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// The second step folds its angle, so the turns that the Kepler step preserves are dropped here.
// At periapsis an error in the eccentric anomaly is multiplied by sqrt((1 + ecc) / (1 - ecc)),
// about 4.36 at ecc = 0.9. A NaN from the Kepler step carries through.
inline constexpr const char* kTraFromMea = R"(Compute the true anomaly from the mean anomaly.

Parameters
----------
mea : float or ndarray of shape (N,)
    Mean anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
tra : float or ndarray of shape (N,)
    True anomaly [radians].

Notes
-----
- Composite function: true anomaly is computed via eccentric anomaly.
- Accuracy: within 1e-12 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values in
  [0, 2π)): Kepler's equation's share, grown near periapsis.
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// No iteration is involved, hence the tighter figure than for the reverse direction. The eccentric
// anomaly is folded first: with ecc = 0.5, tra = π/2 gives 1.0472 - 0.4330 = 0.6142, and tra =
// -π/2 gives 5.6690, not -0.6142.
inline constexpr const char* kMeaFromTra = R"(Compute the mean anomaly from the true anomaly.

Parameters
----------
tra : float or ndarray of shape (N,)
    True anomaly [radians].
ecc : float or ndarray of shape (N,)
    Eccentricity.

Returns
-------
mea : float or ndarray of shape (N,)
    Mean anomaly [radians].

Notes
-----
- Composite function: mean anomaly is computed via eccentric anomaly.
- Accuracy: within 5e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).
  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the
  C library's scalar functions.
)";

// The special cases rest on exact comparisons, so an eccentricity of 1e-16 still takes the
// ordinary path. Zero angular momentum covers a zero position, a zero velocity and parallel
// vectors. For a circular orbit the kernel sets the argument of periapsis to 0 and puts the node
// direction in place of the periapsis direction.
inline constexpr const char* kCoeFromSv = R"(Convert Cartesian state vectors to classical orbital elements.

Parameters
----------
r : ndarray of shape (N, 3) or (3,)
    Position(s) [meters].
v : ndarray of shape (N, 3) or (3,)
    Velocity (or velocities) [meters/second].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
coe : ndarray of shape (N,) and dtype COE_dt
    Per state: eccentricity, semimajor axis [meters], inclination, right
    ascension of the ascending node, argument of periapsis, true anomaly
    [radians] and semilatus rectum [meters].

Notes
-----
- A single state of shape (3,) gives an array of one record.
- A state without angular momentum gives a record of seven NaN.
- The semimajor axis is +inf for an eccentricity of exactly 1 and negative
  for a hyperbolic state.
- An equatorial orbit measures the argument of periapsis from the +x axis; a
  circular orbit measures the true anomaly from the ascending node.
- Accuracy, against the same formulas in extended precision (worst of 1e5
  random states, eccentricities 0.01 to 0.9, inclinations 0.05 to pi - 0.05):
  inc 6e-15, raa 2e-15, arp and tra 5e-14 radians. Vector maths where the
  processor has AVX2 or AVX-512, a few ulp from the C library's functions.
)";

// Changing only the semimajor axis of a record has no effect here; the semilatus rectum must
// change too. With slr = 7.0e6, ecc = 0.5, tra = 0 and GM = 3.986e14, the radius is 7.0e6 / 1.5 =
// 4.667e6 m and the speed sqrt(GM / slr) * 1.5, about 11319 m/s. A record of seven NaN converts to
// NaN vectors.
inline constexpr const char* kSvFromCoe = R"(Convert classical orbital elements to Cartesian state vectors.

Parameters
----------
coe : ndarray of shape (N,) and dtype COE_dt
    Element records; strided arrays are accepted.
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
r : ndarray of shape (N, 3)
    Positions [meters].
v : ndarray of shape (N, 3)
    Velocities [meters/second].

Notes
-----
- The size of the orbit comes from the semilatus rectum; the semimajor axis
  is not read, so parabolic and hyperbolic records convert like elliptic ones.
- Accuracy, against the same formulas in extended precision (worst of 1e5
  random records, eccentricities up to 0.9): each component of r and v within
  16 * 2**-52 of the vector's norm (vector maths where the processor has AVX2
  or AVX-512; 5 with the C library's scalar functions alone).
)";

}  // namespace corvanthium::coe::docs
