// Coordinate-descent sweeps shared by the lasso and elastic-net solvers
// (internal; not part of the exported interface).
#ifndef VEXAL_REGRESSION_CD_SWEEPS_HPP
#define VEXAL_REGRESSION_CD_SWEEPS_HPP

#include <cmath>

#include "_common/vexal_common.h"
#include "regression/regression.h"

namespace vexal::regression {

// S(z, gamma): z - gamma above gamma, z + gamma below -gamma, else 0 (also for NaN).
inline f64 smooth_threshold(f64 z, f64 gamma) {
    const f64 lo = z < -gamma ? z + gamma : 0.0;
    return z > gamma ? z - gamma : lo;
}

constexpr i64 kSmallK = 32;

// Sweeps of cyclic coordinate descent on 1/2 b'Gb - g'b + a1 |b|_1 + a2/2 |b|^2
// from the iterate in coef, with Gcoef = (G + a2 I) coef kept up to date by a
// column update whenever a coordinate moves by more than tol. Returns
// REGRESSION_OK after the first sweep whose largest move is below tol.
// SMALL (k <= kSmallK): the diagonal and its reciprocals are tabulated on the
// stack, taking the division off the chain of dependent operations from one
// coordinate to the next (results agree with the division to rounding).
// L2 = false drops the a2 terms altogether (the lasso).
template <bool SMALL, bool L2>
i64 cd_sweeps(const f64 *VEXAL_RESTRICT G, const f64 *VEXAL_RESTRICT g, i64 k, f64 alpha_l1,
              f64 alpha_l2, i64 max_iter, f64 tol, f64 *VEXAL_RESTRICT coef,
              f64 *VEXAL_RESTRICT Gcoef) {
    f64 diag_tab[SMALL ? kSmallK : 1], inv_tab[SMALL ? kSmallK : 1];
    if constexpr (SMALL)
        for (i64 j = 0; j < k; ++j) {
            diag_tab[j] = L2 ? G[j * k + j] + alpha_l2 : G[j * k + j];
            inv_tab[j] = 1.0 / diag_tab[j];
        }
    for (i64 it = 0; it < max_iter; ++it) {
        f64 max_delta = 0.0;
        for (i64 j = 0; j < k; ++j) {
            const f64 diag = SMALL ? diag_tab[j] : (L2 ? G[j * k + j] + alpha_l2 : G[j * k + j]);
            if (diag <= 0.0) continue;  // a NaN diagonal is not skipped
            const f64 z = (g[j] - Gcoef[j]) + coef[j] * diag;
            const f64 s = smooth_threshold(z, alpha_l1);
            const f64 next = SMALL ? s * inv_tab[j] : s / diag;
            const f64 delta = next - coef[j];
            const f64 ad = std::fabs(delta);
            if (!(ad > tol)) continue;  // small and NaN moves are not applied
            for (i64 i = 0; i < k; ++i) Gcoef[i] += delta * G[i * k + j];
            if constexpr (L2) Gcoef[j] += alpha_l2 * delta;
            coef[j] = next;
            if (ad > max_delta) max_delta = ad;
        }
        if (max_delta < tol) return REGRESSION_OK;
    }
    return REGRESSION_NON_CONVERGENT;
}

template <bool L2>
inline i64 cd_run(const f64 *G, const f64 *g, i64 k, f64 alpha_l1, f64 alpha_l2, i64 max_iter,
                  f64 tol, f64 *coef, f64 *Gcoef) {
    if (k <= kSmallK)
        return cd_sweeps<true, L2>(G, g, k, alpha_l1, alpha_l2, max_iter, tol, coef, Gcoef);
    return cd_sweeps<false, L2>(G, g, k, alpha_l1, alpha_l2, max_iter, tol, coef, Gcoef);
}

}  // namespace vexal::regression

#endif
