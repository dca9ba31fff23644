// Significance level of the CUSUM statistic: the probability that a standard
// Brownian motion on [0, 1] leaves the band +-(a + 2a*s).
#include <cmath>

#include "diag/diag.h"

namespace {

constexpr f64 kSqrt2 = 1.4142135623730951;

inline f64 norm_sf(f64 x) { return 0.5 * std::erfc(x / kSqrt2); }
inline f64 norm_cdf(f64 x) { return 0.5 * (1.0 + std::erf(x / kSqrt2)); }
inline f64 alpha_from_a(f64 a) {
    return 2.0 * (norm_sf(3.0 * a) + std::exp(-4.0 * a * a) * norm_cdf(a));
}

}  // namespace

f64 vexal_cusum_sf(f64 a) {
    const f64 q = alpha_from_a(a);
    return q < 1.0 ? q : 1.0;  // NaN maps to 1
}

void vexal_cusum_sf_into(const f64 *a, i64 n, f64 *out) {
    for (i64 i = 0; i < n; ++i) out[i] = vexal_cusum_sf(a[i]);
}
