// Coordinate-descent sweeps shared by the lasso and elastic-net solvers
// (internal; not part of the exported interface).
#ifndef VEXAL_REGRESSION_CD_SWEEPS_HPP
#define VEXAL_REGRESSION_CD_SWEEPS_HPP

#include <cmath>

#include "_common/vexal_common.h"
#include "_common/vexal_dense.hpp"
#include "regression/regression.h"

namespace vexal::regression {

// S(z, gamma): z - gamma above gamma, z + gamma below -gamma, else 0 (also for NaN).
inline f64 smooth_threshold(f64 z, f64 gamma) {
    const f64 lo = z < -gamma ? z + gamma : 0.0;
    return z > gamma ? z - gamma : lo;
}

constexpr i64 kSmallK = 32;

// Status 0 promises the optimality conditions to kKktRel times the size of
// the correlations (below).
constexpr f64 kKktRel = 1e-6;

// True when every entry of x (n of them) is finite.
inline bool all_finite(const f64 *x, i64 n) {
    bool ok = true;
    for (i64 i = 0; i < n; ++i) ok &= std::fabs(x[i]) <= 1.7976931348623157e308;
    return ok;
}

// The scales of a coordinate-descent problem, fixed for one call. The move of
// coordinate j is measured in its own scale, as the change |delta_j|
// sqrt(d_j) it makes to the fit (d_j = G_jj + a2, its curvature), relative to
// the size of the fit y_scale = max_i max(|g_i| / sqrt(d_i), |coef_i|
// sqrt(d_i)) over the coordinates that move (the largest fit by one column,
// or the start's): a change of units of y or of one column leaves every
// measured move, and so every decision, as it was; on data of unit scale
// (d_j = 1, y_scale = 1) it is |delta_j| itself, as tol has always meant.
// g_max = max_i |g_i|. sqrt(d_j) is taken as d_j sqrt(1/d_j) throughout, from
// rsq_j = sqrt(1/d_j) (a power-of-two change of d_j changes both exactly).
struct cd_scales {
    f64 y_scale, g_max;
};

template <bool L2> inline f64 cd_diag(const f64 *G, i64 k, f64 alpha_l2, i64 j) {
    return L2 ? G[j * k + j] + alpha_l2 : G[j * k + j];
}

// rsq(j) gives sqrt(1/d_j).
template <bool L2, class Rsq>
inline cd_scales cd_problem_scales(const f64 *G, const f64 *g, i64 k, f64 alpha_l2, const f64 *coef,
                                   const Rsq &rsq) {
    cd_scales s{0.0, 0.0};
    for (i64 j = 0; j < k; ++j) {
        const f64 ag = std::fabs(g[j]);
        if (ag > s.g_max) s.g_max = ag;
        const f64 diag = cd_diag<L2>(G, k, alpha_l2, j);
        if (!(diag > 0.0)) continue;
        const f64 rj = rsq(j);
        const f64 a = ag * rj, b = std::fabs(coef[j]) * (diag * rj);
        if (a > s.y_scale) s.y_scale = a;
        if (b > s.y_scale) s.y_scale = b;
    }
    return s;
}

// The optimality conditions at coef with Gcoef = (G + a2 I) coef: r_j = g_j
// - Gcoef_j is a1 sign(coef_j) where coef_j != 0 and within [-a1, a1] where
// coef_j = 0, to kKktRel times min(g_max, sqrt(d_j) y_scale) (the second the
// size of coordinate j's correlations, the first that of all of them). A
// coordinate that does not move (d_j <= 0) is not checked; a NaN fails.
// rsq(j) gives sqrt(1/d_j).
template <bool L2, class Rsq>
inline bool cd_conditions_hold(const f64 *G, const f64 *g, i64 k, f64 alpha_l1, f64 alpha_l2,
                               const f64 *coef, const f64 *Gcoef, const cd_scales &s,
                               const Rsq &rsq) {
    bool ok = true;
    for (i64 j = 0; j < k; ++j) {
        const f64 diag = cd_diag<L2>(G, k, alpha_l2, j);
        if (diag <= 0.0) continue;
        const f64 own = (diag * rsq(j)) * s.y_scale;
        const f64 e = kKktRel * (own < s.g_max ? own : s.g_max);
        const f64 r = g[j] - Gcoef[j];
        if (coef[j] != 0.0)
            ok &= std::fabs(r - (coef[j] > 0.0 ? alpha_l1 : -alpha_l1)) <= e;
        else
            ok &= std::fabs(r) <= alpha_l1 + e;
    }
    return ok;
}

// Gcoef = (G + a2 I) coef, from G.
template <bool L2>
inline void cd_recompute(const f64 *VEXAL_RESTRICT G, i64 k, f64 alpha_l2,
                         const f64 *VEXAL_RESTRICT coef, f64 *VEXAL_RESTRICT Gcoef) {
    vexal::dense::plain_matvec(G, coef, nullptr, Gcoef, k, k);
    if constexpr (L2)
        for (i64 r = 0; r < k; ++r) Gcoef[r] += alpha_l2 * coef[r];
}

// Sweeps of cyclic coordinate descent on 1/2 b'Gb - g'b + a1 |b|_1 + a2/2 |b|^2
// from the iterate in coef, with Gcoef = (G + a2 I) coef kept up to date by a
// column update whenever a coordinate moves by more than tol in its own
// scale (cd_scales: |delta_j| > tol y_scale / sqrt(d_j)). After the first
// sweep without such a move (the largest move applied is then below tol),
// the optimality conditions are checked (on Gcoef, then on Gcoef recomputed
// from G, which replaces it): REGRESSION_OK when they hold; otherwise the
// moves left were too small for them, and the sweeps go on with tol cut to
// a sixteenth (from at most 1). So status 0 always means the conditions
// hold, and a tol that is fine enough for them changes nothing.
// SMALL (k <= kSmallK): the diagonal, its reciprocals and the move
// thresholds are tabulated on the stack, taking the division off the chain
// of dependent operations from one coordinate to the next (results agree
// with the division to rounding). L2 = false drops the a2 terms altogether
// (the lasso).
template <bool SMALL, bool L2>
i64 cd_sweeps(const f64 *VEXAL_RESTRICT G, const f64 *VEXAL_RESTRICT g, i64 k, f64 alpha_l1,
              f64 alpha_l2, i64 max_iter, f64 tol, f64 *VEXAL_RESTRICT coef,
              f64 *VEXAL_RESTRICT Gcoef) {
    f64 diag_tab[SMALL ? kSmallK : 1], inv_tab[SMALL ? kSmallK : 1], rsq_tab[SMALL ? kSmallK : 1];
    f64 thr_tab[SMALL ? kSmallK : 1];  // ty rsq_j
    if constexpr (SMALL)
        for (i64 j = 0; j < k; ++j) {
            diag_tab[j] = cd_diag<L2>(G, k, alpha_l2, j);
            inv_tab[j] = 1.0 / diag_tab[j];
            rsq_tab[j] = std::sqrt(inv_tab[j]);
        }
    const auto rsq = [&](i64 j) {
        if constexpr (SMALL) return rsq_tab[j];
        return std::sqrt(1.0 / cd_diag<L2>(G, k, alpha_l2, j));
    };
    const cd_scales sc = cd_problem_scales<L2>(G, g, k, alpha_l2, coef, rsq);
    // The largest move of coordinate j left unapplied is ty rsq_j, ty = t
    // y_scale (0 for a problem with nothing to fit: every move is applied);
    // for k > kSmallK the move times sqrt(d_j) is compared with ty.
    f64 t = tol, ty = 0.0;
    const auto set_threshold = [&] {
        ty = t * sc.y_scale;
        if constexpr (SMALL)
            for (i64 j = 0; j < k; ++j) thr_tab[j] = ty * rsq_tab[j];
    };
    set_threshold();
    for (i64 it = 0; it < max_iter; ++it) {
        bool moved = false;
        for (i64 j = 0; j < k; ++j) {
            const f64 diag = SMALL ? diag_tab[j] : cd_diag<L2>(G, k, alpha_l2, j);
            if (diag <= 0.0) continue;  // a NaN diagonal is not skipped
            const f64 z = (g[j] - Gcoef[j]) + coef[j] * diag;
            const f64 s = smooth_threshold(z, alpha_l1);
            const f64 next = SMALL ? s * inv_tab[j] : s / diag;
            const f64 delta = next - coef[j];
            // Small and NaN moves are not applied.
            if (SMALL ? !(std::fabs(delta) > thr_tab[j])
                      : !(std::fabs(delta) * std::sqrt(diag) > ty))
                continue;
            for (i64 i = 0; i < k; ++i) Gcoef[i] += delta * G[i * k + j];
            if constexpr (L2) Gcoef[j] += alpha_l2 * delta;
            coef[j] = next;
            moved = true;
        }
        if (moved || !(t > 0.0)) continue;
        if (cd_conditions_hold<L2>(G, g, k, alpha_l1, alpha_l2, coef, Gcoef, sc, rsq)) {
            cd_recompute<L2>(G, k, alpha_l2, coef, Gcoef);
            if (cd_conditions_hold<L2>(G, g, k, alpha_l1, alpha_l2, coef, Gcoef, sc, rsq))
                return REGRESSION_OK;
        }
        t = (t < 1.0 ? t : 1.0) * 0x1p-4;
        set_threshold();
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
