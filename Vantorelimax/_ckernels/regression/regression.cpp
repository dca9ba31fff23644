// OLS, ridge and the ridge penalty grid on Cholesky factors of the normal
// equations. Nothing allocates; every buffer belongs to the caller.
#include "regression.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "vexal_linalg.h"

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

inline void fill(f64 *x, i64 n, f64 v) {
    for (i64 i = 0; i < n; ++i) x[i] = v;
}

inline void copy(f64 *dst, const f64 *src, i64 n) {
    if (n > 0) std::memcpy(dst, src, sizeof(f64) * (size_t)n);
}

// G = X'X (both triangles) and g = X'y in one pass over X, four rows at a
// time: the same sums as vexal_gram and vexal_gram_rhs, with a quarter of the
// loads and stores of G.
void normal_equations(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y, i64 n, i64 p,
                      f64 *VEXAL_RESTRICT G, f64 *VEXAL_RESTRICT g) {
    if (p <= 0) return;
    for (i64 i = 0; i < p * p; ++i) G[i] = 0.0;
    for (i64 a = 0; a < p; ++a) g[a] = 0.0;
    i64 t = 0;
    for (; t + 4 <= n; t += 4) {
        const f64 *VEXAL_RESTRICT x0 = X + t * p;
        const f64 *VEXAL_RESTRICT x1 = x0 + p;
        const f64 *VEXAL_RESTRICT x2 = x1 + p;
        const f64 *VEXAL_RESTRICT x3 = x2 + p;
        for (i64 a = 0; a < p; ++a) {
            const f64 a0 = x0[a], a1 = x1[a], a2 = x2[a], a3 = x3[a];
            f64 *VEXAL_RESTRICT Ga = G + a * p;
            for (i64 b = 0; b <= a; ++b) Ga[b] += (a0 * x0[b] + a1 * x1[b]) + (a2 * x2[b] + a3 * x3[b]);
            g[a] += (a0 * y[t] + a1 * y[t + 1]) + (a2 * y[t + 2] + a3 * y[t + 3]);
        }
    }
    for (; t < n; ++t) {
        const f64 *VEXAL_RESTRICT x0 = X + t * p;
        for (i64 a = 0; a < p; ++a) {
            const f64 a0 = x0[a];
            f64 *VEXAL_RESTRICT Ga = G + a * p;
            for (i64 b = 0; b <= a; ++b) Ga[b] += a0 * x0[b];
            g[a] += a0 * y[t];
        }
    }
    for (i64 a = 0; a < p; ++a)
        for (i64 b = 0; b < a; ++b) G[b * p + a] = G[a * p + b];
}

// G = X'X/n and g = X'y/n.
inline void scaled_normal_equations(const f64 *X, const f64 *y, i64 n, i64 p, f64 *G, f64 *g) {
    normal_equations(X, y, n, p, G, g);
    const f64 nf = (f64)n;
    for (i64 i = 0; i < p * p; ++i) G[i] /= nf;
    for (i64 i = 0; i < p; ++i) g[i] /= nf;
}

inline void penalise(f64 *G, i64 p, f64 alpha, i64 intercept) {
    for (i64 j = intercept != 0 ? 1 : 0; j < p; ++j) G[j * p + j] += alpha;
}

// coef = (L L')^-1 g.
inline void solve_with_factor(const f64 *L, const f64 *g, f64 *coef, i64 p) {
    vexal_forward_subst(L, g, coef, p);
    vexal_backward_subst_chol_t(L, coef, coef, p);
}

// tr((L L')^-1 G_unpen), accumulated one column at a time: col = L^-1 times
// column j of G_unpen, then back substitution with L' from the last entry
// down to entry j, the only one the trace needs. G_unpen is the exactly
// symmetric Gram matrix, so its row j is read (contiguously) for column j.
inline f64 vexal_ridge_eff_dof(const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT G_unpen,
                               i64 p, f64 *VEXAL_RESTRICT col) {
    f64 sum = 0.0;
    for (i64 j = 0; j < p; ++j) {
        const f64 *VEXAL_RESTRICT b = G_unpen + j * p;
        for (i64 i = 0; i < p; ++i) {
            const f64 *VEXAL_RESTRICT Li = L + i * p;
            f64 s = b[i];
            for (i64 k = 0; k < i; ++k) s -= Li[k] * col[k];
            col[i] = s / Li[i];
        }
        for (i64 i = p - 1; i >= j; --i) {
            const f64 *VEXAL_RESTRICT Li = L + i * p;
            const f64 xi = col[i] / Li[i];
            col[i] = xi;
            for (i64 k = j; k < i; ++k) col[k] -= Li[k] * xi;
        }
        sum += col[j];
    }
    return sum;
}

inline f64 vexal_ridge_objective(i64 criterion, f64 rss, i64 n, f64 k) {
    if (criterion == REGRESSION_CRIT_LOSS) return rss;
    if (rss <= 0.0) return -kInf;
    const f64 nf = (f64)n;
    const f64 base = nf * std::log(rss / nf);
    if (criterion == REGRESSION_CRIT_AIC) return base + 2.0 * k;
    return base + std::log(nf) * k;
}

inline f64 residual_sum_of_squares(const f64 *X, const f64 *y, const f64 *coef, i64 n, i64 p) {
    f64 rss = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 *x = X + t * p;
        f64 fit = 0.0;
        for (i64 j = 0; j < p; ++j) fit += x[j] * coef[j];
        const f64 e = y[t] - fit;
        rss += e * e;
    }
    return rss;
}

}  // namespace

void vexal_ols_chol_solve(const f64 *X, const f64 *y, i64 n, i64 p, f64 *coef, f64 *L,
                          i64 *status, f64 *G, f64 *g) {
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
    *dof = vexal_ridge_eff_dof(L, G_unpen, p, col);
    *status = REGRESSION_OK;
}

void vexal_ridge_grid_search(const f64 *X, const f64 *y, i64 n, i64 p, const f64 *alphas,
                             i64 num, i64 criterion, i64 intercept, f64 *out_alpha,
                             f64 *out_coef, f64 *out_obj, i64 *out_status, f64 *G_base, f64 *G,
                             f64 *g, f64 *L, f64 *coef, f64 *col) {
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
        const f64 dof = vexal_ridge_eff_dof(L, G_base, p, col);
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
