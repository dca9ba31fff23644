// OLS, ridge and the ridge penalty grid on Cholesky factors of the normal
// equations. Nothing allocates; every buffer belongs to the caller.
#include "regression/regression.h"

#include <cmath>
#include <limits>

#include "_common/vexal_dense.hpp"
#include "_common/vexal_linalg.h"
#include "regression/regression_internal.hpp"

using vexal::regression::copy;
using vexal::regression::fill;

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// G = X'X (both triangles) and g = X'y in one pass over X: the blocked
// symmetric rank-k kernel of the shared dense kernels, one triangle then
// mirrored, with X'y added from each chunk of rows while it is in cache.
inline void normal_equations(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y, i64 n, i64 p,
                             f64 *VEXAL_RESTRICT G, f64 *VEXAL_RESTRICT g) {
    vexal::dense::gram_with_rhs(X, y, G, g, n, p, false);
}

// G = X'X/n and g = X'y/n.
// (The division of the exactly symmetric G happens on its lower triangle,
// before the mirror: the same p*p quotients.)
inline void scaled_normal_equations(const f64 *X, const f64 *y, i64 n, i64 p, f64 *G, f64 *g) {
    vexal::dense::gram_with_rhs(X, y, G, g, n, p, true);
}

inline void penalise(f64 *G, i64 p, f64 alpha, i64 intercept) {
    for (i64 j = intercept != 0 ? 1 : 0; j < p; ++j) G[j * p + j] += alpha;
}

// coef = (L L')^-1 g.
inline void solve_with_factor(const f64 *L, const f64 *g, f64 *coef, i64 p) {
    vexal_forward_subst(L, g, coef, p);
    vexal_backward_subst_chol_t(L, coef, coef, p);
}

// tr((L L')^-1 G_unpen): for every column j of G_unpen, forward substitution
// with L, then back substitution with L' from the last entry down to entry j,
// the only one the trace needs. The columns are solved together, row by row
// of the p x p scratch Z: Z = L^-1 G_unpen (every column needs its whole
// forward solution), then the lower triangle of Z is overwritten by the back
// substitutions, row i over columns 0..i. Both passes go in blocks of kDofBlock
// rows: what the rows outside the block contribute is one blocked product
// (subtracted), the rest a vector update per row. col receives the diagonal,
// entry j of solution j, and the trace is its sum. Z's contents are left
// undefined.
constexpr i64 kDofBlock = 32;

template <int W>
VEXAL_INLINE f64 ridge_eff_dof_body(const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT G_unpen,
                                    i64 p, f64 *VEXAL_RESTRICT col, f64 *VEXAL_RESTRICT Z) {
    using vexal::dense::gemm;
    using vexal::dense::solve_row;
    for (i64 i0 = 0; i0 < p; i0 += kDofBlock) {
        const i64 i1 = i0 + kDofBlock < p ? i0 + kDofBlock : p;
        copy(Z + i0 * p, G_unpen + i0 * p, (i1 - i0) * p);
        if (i0 > 0)  // Z_I -= L[I, 0:i0] Z[0:i0, :]
            gemm<W, true, false, false, true>(i1 - i0, p, i0, L + i0 * p, p, Z, p, Z + i0 * p, p,
                                              true);
        for (i64 i = i0; i < i1; ++i)
            solve_row<W>(Z + i * p, L + i * p + i0, 1, Z + i0 * p, p, i - i0, L[i * p + i],
                         Z + i * p, p);
    }
    for (i64 i1 = p; i1 > 0; i1 -= kDofBlock) {
        const i64 i0 = i1 - kDofBlock > 0 ? i1 - kDofBlock : 0;
        if (i1 < p)  // Z[I, 0:i1] -= L[i1:p, I]' Z[i1:p, 0:i1]
            gemm<W, false, false, false, true>(i1 - i0, i1, p - i1, L + i1 * p + i0, p, Z + i1 * p,
                                               p, Z + i0 * p, p, true);
        for (i64 i = i1 - 1; i >= i0; --i)
            solve_row<W>(Z + i * p, L + (i + 1) * p + i, p, Z + (i + 1) * p, p, i1 - 1 - i,
                         L[i * p + i], Z + i * p, i + 1);
    }
    f64 sum = 0.0;
    for (i64 j = 0; j < p; ++j) {
        col[j] = Z[j * p + j];
        sum += col[j];
    }
    return sum;
}
VEXAL_DISPATCH(f64, vexal_ridge_eff_dof, ridge_eff_dof_body,
               (const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT G_unpen, i64 p,
                f64 *VEXAL_RESTRICT col, f64 *VEXAL_RESTRICT Z),
               (L, G_unpen, p, col, Z))

template <int W>
VEXAL_INLINE f64 rss_body(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                          const f64 *VEXAL_RESTRICT coef, i64 n, i64 p) {
    f64 rss = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 e = y[t] - vexal::dense::dot<W>(X + t * p, coef, p);
        rss += e * e;
    }
    return rss;
}
VEXAL_DISPATCH(f64, residual_sum_of_squares, rss_body,
               (const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                const f64 *VEXAL_RESTRICT coef, i64 n, i64 p),
               (X, y, coef, n, p))

// The ridge grid's objective for rss and dof degrees of freedom.
inline f64 vexal_ridge_objective(i64 criterion, f64 rss, i64 n, f64 dof) {
    return vexal::regression::grid_objective(criterion, rss, n, dof);
}

}  // namespace

void vexal_ols_chol_solve(const f64 *X, const f64 *y, i64 n, i64 p, f64 *coef, f64 *L, i64 *status,
                          f64 *G, f64 *g) {
    normal_equations(X, y, n, p, G, g);
    if (vexal_chol_solve(G, g, coef, L, p) == 0) {
        *status = REGRESSION_OK;
    } else {
        fill(coef, p, kNaN);
        *status = REGRESSION_RANK_DEFICIENT;
    }
}

void vexal_chol_solve_L2(const f64 *X, const f64 *y, i64 n, i64 p, f64 alpha, i64 intercept,
                         f64 *coef, f64 *L, f64 *dof, i64 *status, f64 *G, f64 *G_unpen, f64 *g,
                         f64 *col) {
    scaled_normal_equations(X, y, n, p, G, g);
    copy(G_unpen, G, p * p);
    penalise(G, p, alpha, intercept);
    if (vexal_chol(G, 0.0, L, p) != 0) {
        fill(coef, p, kNaN);
        *dof = kNaN;
        *status = REGRESSION_RANK_DEFICIENT;
        return;
    }
    solve_with_factor(L, g, coef, p);
    // G serves as the p x p scratch of the trace and then gets its
    // penalised matrix back, by the same operations as before.
    *dof = vexal_ridge_eff_dof(L, G_unpen, p, col, G);
    copy(G, G_unpen, p * p);
    penalise(G, p, alpha, intercept);
    *status = REGRESSION_OK;
}

void vexal_ridge_grid_search(const f64 *X, const f64 *y, i64 n, i64 p, const f64 *alphas, i64 num,
                             i64 criterion, i64 intercept, f64 *out_alpha, f64 *out_coef,
                             f64 *out_obj, i64 *out_status, f64 *G_base, f64 *G, f64 *g, f64 *L,
                             f64 *coef, f64 *col) {
    scaled_normal_equations(X, y, n, p, G_base, g);
    if (num < 1) return;
    f64 best = kInf;
    for (i64 i = 0; i < num; ++i) {
        const f64 a = alphas[i];
        copy(G, G_base, p * p);
        penalise(G, p, a, intercept);
        if (vexal_chol(G, 0.0, L, p) != 0) {
            // A failed first value is reported until a later fit beats +inf;
            // later failures are skipped.
            fill(coef, p, kNaN);
            if (i == 0) {
                *out_alpha = a;
                *out_obj = kInf;
                *out_status = REGRESSION_RANK_DEFICIENT;
                copy(out_coef, coef, p);
                best = kInf;
            }
            continue;
        }
        solve_with_factor(L, g, coef, p);
        const f64 dof = vexal_ridge_eff_dof(L, G_base, p, col, G);  // G as scratch, then restored
        copy(G, G_base, p * p);
        penalise(G, p, a, intercept);
        const f64 rss = residual_sum_of_squares(X, y, coef, n, p);
        const f64 obj = vexal_ridge_objective(criterion, rss, n, dof);
        if (i == 0 || obj < best) {
            *out_alpha = a;
            *out_obj = obj;
            *out_status = REGRESSION_OK;
            copy(out_coef, coef, p);
            best = obj;
        }
    }
}
