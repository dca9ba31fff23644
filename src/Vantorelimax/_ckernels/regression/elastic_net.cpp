// Elastic-net kernels on the Gram form: coordinate descent with a warm start,
// the warm-started penalty path and the active-block degrees of freedom.
// Nothing allocates.
#include "regression/elastic_net.h"

#include <cmath>
#include <cstring>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_linalg.h"
#include "regression/cd_sweeps.hpp"
#include "regression/regression.h"
#include "regression/regression_internal.hpp"

namespace {

using vexal::regression::all_finite;
using vexal::regression::cd_run;

inline void vexal_split_penalty(f64 alpha, f64 l1_ratio, f64 *a1, f64 *a2) {
    *a1 = alpha * l1_ratio;
    *a2 = alpha * (1.0 - l1_ratio);
}

// vexal_en_gram_cd, with G already known to be finite when G_finite is set.
i64 en_cd(const f64 *G, const f64 *g, i64 k, f64 alpha_l1, f64 alpha_l2, const f64 *beta0,
          i64 max_iter, f64 tol, f64 *coef, f64 *Gcoef, bool G_finite) {
    if (k > 0) {
        // beta0 may be coef itself (or overlap it): memmove, then everything
        // reads coef only.
        if (coef != beta0) std::memmove(coef, beta0, sizeof(f64) * (size_t)k);
        for (i64 i = 0; i < k; ++i) {
            const f64 *Gi = G + i * k;
            f64 s = 0.0;
            for (i64 j = 0; j < k; ++j) s += Gi[j] * coef[j];
            Gcoef[i] = s + alpha_l2 * coef[i];
        }
    }
    if (max_iter <= 0) return REGRESSION_NON_CONVERGENT;
    // Non-finite data, penalties, start or tol: the start is left as it is,
    // with -2.
    const f64 pen[2] = {alpha_l1, alpha_l2};
    if (!all_finite(pen, 2) || std::isnan(tol) || !all_finite(g, k) || !all_finite(coef, k) ||
        !(G_finite || all_finite(G, k > 0 ? k * k : 0)))
        return REGRESSION_NON_CONVERGENT;
    if (k <= 0) return tol > 0.0 ? REGRESSION_OK : REGRESSION_NON_CONVERGENT;
    return cd_run<true>(G, g, k, alpha_l1, alpha_l2, max_iter, tol, coef, Gcoef);
}

}  // namespace

i64 vexal_en_gram_cd(const f64 *G, const f64 *g, i64 k, f64 alpha_l1, f64 alpha_l2,
                     const f64 *beta0, i64 max_iter, f64 tol, f64 *coef, f64 *Gcoef) {
    return en_cd(G, g, k, alpha_l1, alpha_l2, beta0, max_iter, tol, coef, Gcoef, false);
}

void vexal_en_gram_cd_path(const f64 *G, const f64 *g, i64 k, const f64 *alpha_grid, i64 n_alpha,
                           f64 l1_ratio, i64 max_iter, f64 tol, f64 *coefs, i64 *statuses,
                           f64 *Gcoef, f64 *beta) {
    for (i64 j = 0; j < k; ++j) beta[j] = 0.0;
    if (n_alpha <= 0) return;
    const bool ascending = n_alpha >= 2 && alpha_grid[0] < alpha_grid[n_alpha - 1];
    const bool G_finite = all_finite(G, k > 0 ? k * k : 0);
    for (i64 pos = 0; pos < n_alpha; ++pos) {
        const i64 idx = ascending ? n_alpha - 1 - pos : pos;
        f64 a1, a2;
        vexal_split_penalty(alpha_grid[idx], l1_ratio, &a1, &a2);
        f64 *row = coefs + idx * k;
        statuses[idx] = en_cd(G, g, k, a1, a2, beta, max_iter, tol, row, Gcoef, G_finite);
        if (k > 0) std::memcpy(beta, row, sizeof(f64) * (size_t)k);
    }
}

f64 vexal_en_active_dof(const f64 *G, const f64 *beta, i64 k, f64 alpha_l2, i64 intercept, f64 atol,
                        f64 *work) {
    const f64 ic = intercept != 0 ? 1.0 : 0.0;
    if (k <= 0) return ic;
    i64 na = 0;
    for (i64 j = 0; j < k; ++j)
        if (std::fabs(beta[j]) > atol) ++na;
    if (na == 0) return ic;

    vexal::arena_cursor<f64> cur(work);
    vexal::regression::en_dof_work ws;
    vexal::regression::en_dof_work_layout(cur, k, ws);
    f64 *G_active = ws.G_active, *pen = ws.pen, *L = ws.L, *col = ws.col;
    i64 a = 0;
    for (i64 i = 0; i < k; ++i) {
        if (!(std::fabs(beta[i]) > atol)) continue;
        i64 b = 0;
        for (i64 j = 0; j < k; ++j) {
            if (!(std::fabs(beta[j]) > atol)) continue;
            G_active[a * na + b] = G[i * k + j];
            pen[a * na + b] = G[i * k + j];
            ++b;
        }
        ++a;
    }
    for (i64 i = 0; i < na; ++i) pen[i * na + i] += alpha_l2;
    // The pivot decision of the unit-free rule: a variable in other units
    // than the rest does not turn the block singular.
    if (vexal::chol_unit_free(pen, 0.0, L, na) != 0) return ic + (f64)na;
    f64 dof = 0.0;
    for (i64 c = 0; c < na; ++c) {
        for (i64 i = 0; i < na; ++i) col[i] = G_active[i * na + c];
        vexal_forward_subst(L, col, col, na);
        vexal_backward_subst_chol_t(L, col, col, na);
        dof += col[c];
    }
    return ic + dof;
}
