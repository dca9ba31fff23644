// Standard normal quantile by Wichura's AS 241 (PPND16), its array form, and
// the inverse error function derived from it.
#include "_common/vexal_linalg.h"

#include <cmath>
#include <limits>

namespace {

// Numerators (A, C, E) and denominators (B, D, F) of the three degree-7 rational
// approximations, coefficient of power 0 first.
// clang-format off
constexpr f64 AS241_A[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2,
                            1.9715909503065514427e+3, 1.3731693765509461125e+4,
                            4.5921953931549871457e+4, 6.7265770927008700853e+4,
                            3.3430575583588128105e+4, 2.5090809287301226727e+3};
// B, D and F each start with 1.0, so every denominator equals 1 where its argument is 0.
constexpr f64 AS241_B[8] = {1.0,
                            4.2313330701600911252e+1, 6.8718700749205790830e+2,
                            5.3941960214247511077e+3, 2.1213794301586595867e+4,
                            3.9307895800092710610e+4, 2.8729085735721942674e+4,
                            5.2264952788528545610e+3};
constexpr f64 AS241_C[8] = {1.42343711074968357734e0, 4.63033784615654529590e0,
                            5.76949722146069140550e0, 3.64784832476320460504e0,
                            1.27045825245236838258e0, 2.41780725177450611770e-1,
                            2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr f64 AS241_D[8] = {1.0,
                            2.05319162663775882187e0, 1.67638483018380384940e0,
                            6.89767334985100004550e-1, 1.48103976427480074590e-1,
                            1.51986665636164571966e-2, 5.47593808499534494600e-4,
                            1.05075007164441684324e-9};
constexpr f64 AS241_E[8] = {6.65790464350110377720e0, 5.46378491116411436990e0,
                            1.78482653991729133580e0, 2.96560571828504891230e-1,
                            2.65321895265761230930e-2, 1.24266094738807843860e-3,
                            2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr f64 AS241_F[8] = {1.0,
                            5.99832206555887937690e-1, 1.36929880922735805310e-1,
                            1.48753612908506148525e-2, 7.86869131145613259100e-4,
                            1.84631831751005468180e-5, 1.42151175831644588870e-7,
                            2.04426310338993978564e-15};
// clang-format on

inline f64 as241_poly7(const f64 *c, f64 x) {
    // Horner's rule from c[7] down to c[0]: seven multiply-adds give c[0] + c[1]x + ... + c[7]x^7.
    f64 s = c[7];
    for (int k = 6; k >= 0; --k) s = s * x + c[k];
    return s;
}

}  // namespace

f64 vexal_ndtri_as241(f64 p) {
    // The bounds tests are false for NaN, so a NaN p skips both and reaches the tail code.
    if (p <= 0.0) return -std::numeric_limits<f64>::infinity();
    if (p >= 1.0) return std::numeric_limits<f64>::infinity();
    const f64 q = p - 0.5;
    // Central band 0.075 <= p <= 0.925: r = 0.180625 - q*q lies in [0, 0.180625], and the factor q
    // makes the result odd about p = 0.5; p = 0.5 gives exactly 0.
    if (std::fabs(q) <= 0.425) {
        const f64 r = 0.180625 - q * q;
        return q * as241_poly7(AS241_A, r) / as241_poly7(AS241_B, r);
    }
    // NaN p arrives here and stays NaN.
    f64 r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
    f64 x;
    // r = sqrt(-log(min(p, 1 - p))) grows into the tails; r <= 5 takes the C/D ratio, beyond it
    // E/F. Example: p = 0.01 gives r = sqrt(4.605) ≈ 2.146, so C/D with argument 0.546.
    if (r <= 5.0) {
        r -= 1.6;
        x = as241_poly7(AS241_C, r) / as241_poly7(AS241_D, r);
    } else {
        r -= 5.0;
        x = as241_poly7(AS241_E, r) / as241_poly7(AS241_F, r);
    }
    // r depends only on min(p, 1 - p), so p and 1 - p get the same x, and q < 0 flips its sign.
    return q < 0.0 ? -x : x;
}

void vexal_ndtri_as241_into(const f64 *VEXAL_RESTRICT p, i64 n, f64 *VEXAL_RESTRICT out) {
    // Element by element; n <= 0 writes nothing, and p and out must not overlap.
    for (i64 i = 0; i < n; ++i) out[i] = vexal_ndtri_as241(p[i]);
}

// erfinv(y) = ndtri((y + 1) / 2) / sqrt(2): 0 at y = 0, -inf at -1, +inf at 1.
f64 vexal_erfinv_from_as241(f64 y) {
    // y <= -1 or y >= 1 maps p outside (0, 1) and hits the infinite guards; NaN y stays NaN.
    return vexal_ndtri_as241((y + 1.0) * 0.5) / 1.4142135623730951;
}
