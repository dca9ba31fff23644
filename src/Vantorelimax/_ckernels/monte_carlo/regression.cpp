// Regression steps: the solvers of the regression subsystem wrapped with the
// centred Gram for an intercept, the grid selections, sums of squares, OLS
// standard errors and the NaN fill of a failed fit. Nothing allocates.
#include "monte_carlo/regression.h"

#include <cmath>
#include <limits>

#include "_common/vexal_arena.hpp"
#include "_common/vexal_dense.hpp"
#include "_common/vexal_linalg.h"
#include "_common/vexal_simd.hpp"
#include "monte_carlo/steps.hpp"
#include "regression/elastic_net.h"
#include "regression/lasso.h"
#include "regression/regression_internal.hpp"

using vexal::arena_cursor;
using vexal::mc::as;
using vexal::regression::copy;
using vexal::regression::fill;

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// An intercept needs its constant column: with p < 1 there is none, and the
// flag is ignored (k = p, so no slice or loop runs negative).
inline i64 intercept_offset(i64 intercept, i64 p) { return intercept != 0 && p >= 1 ? 1 : 0; }

// Entries of a lasso path buffer: LARS writes its first knot even when it
// may take no step.
inline i64 path_knots(i64 max_iter) { return max_iter > 0 ? vexal::wrap_add(max_iter, 1) : 1; }

// Rows of a penalty grid buffer (a negative count is an empty grid).
inline i64 grid_rows(i64 n_alpha) { return n_alpha > 0 ? n_alpha : 0; }

// Two-lane fused multiply-add sums.
VEXAL_INLINE f64 dot2(const f64 *VEXAL_RESTRICT a, const f64 *VEXAL_RESTRICT b, i64 n) {
    f64 s0 = 0.0, s1 = 0.0;
    i64 i = 0;
    for (; i + 2 <= n; i += 2) {
        s0 = std::fma(a[i], b[i], s0);
        s1 = std::fma(a[i + 1], b[i + 1], s1);
    }
    if (i < n) s0 = std::fma(a[i], b[i], s0);
    return s0 + s1;
}

inline vexal_mc_regression_record vexal_mc_regression_output_record(i64 n, i64 p, f64 *float_out,
                                                                    bool with_se) {
    vexal_mc_regression_record rec;
    rec.n = n;
    rec.p = p;
    rec.coef = float_out;
    rec.se = with_se ? float_out + p + 2 : nullptr;
    rec.ssr = kNaN;
    rec.sst = kNaN;
    rec.status = REGRESSION_NON_CONVERGENT;
    return rec;
}

// Sums of squares into the output row, the status into the int output row.
inline int vexal_mc_regression_status(const vexal_mc_regression_record &rec, f64 *float_out,
                                      i64 *int_out) {
    float_out[rec.p] = rec.ssr;
    float_out[rec.p + 1] = rec.sst;
    vexal::mc::write_status(int_out, rec.status);
    return (int)rec.status;
}

inline void vexal_mc_set_failure(vexal_mc_regression_record *rec) {
    fill(rec->coef, rec->p, kNaN);
    if (rec->se) fill(rec->se, rec->p, kNaN);
    rec->ssr = kNaN;
    rec->sst = kNaN;
}

// The row loops come in one version per instruction set: with FMA, std::fma
// is one instruction instead of a library call; every version gives the same
// bits.
template <int W>
VEXAL_INLINE void ssr_sst_body(const f64 *X, const f64 *y, vexal_mc_regression_record *rec) {
    const i64 n = rec->n, p = rec->p;
    if (n < 1) {
        rec->ssr = 0.0;
        rec->sst = 0.0;
        return;
    }
    f64 m0 = 0.0, m1 = 0.0;
    i64 i = 0;
    for (; i + 2 <= n; i += 2) {
        m0 += y[i];
        m1 += y[i + 1];
    }
    if (i < n) m0 += y[i];
    const f64 ybar = (m0 + m1) / (f64)n;
    f64 r0 = 0.0, r1 = 0.0, t0 = 0.0, t1 = 0.0;
    for (i = 0; i < n; ++i) {
        const f64 fitted = p >= 1 ? dot2(X + i * p, rec->coef, p) : 0.0;
        const f64 e = y[i] - fitted, d = y[i] - ybar;
        if (i & 1) {
            r1 = std::fma(e, e, r1);
            t1 = std::fma(d, d, t1);
        } else {
            r0 = std::fma(e, e, r0);
            t0 = std::fma(d, d, t0);
        }
    }
    rec->ssr = r0 + r1;
    rec->sst = t0 + t1;
}
VEXAL_DISPATCH(void, vexal_mc_compute_ssr_sst, ssr_sst_body,
               (const f64 *X, const f64 *y, vexal_mc_regression_record *rec), (X, y, rec))

// G_base = X'X/n, g = X'y/n; G the matrix the penalised solvers see: a copy
// of G_base, or with an intercept the (p-1)x(p-1) covariance of columns
// 1..p-1 (row stride p-1), g then their covariances with y followed by the
// mean of y in g[p-1]. G_base keeps the uncentred moments (row 0: the means).
// With an intercept the moments are first taken about the first row (column
// 0, the constant, left as it is): the covariance of a regressor on a level
// then keeps the accuracy of its spread, where the difference of uncentred
// moments would cancel the level's square. G_base is rebuilt from them.
inline void vexal_mc_sparse_gram(const f64 *X, const f64 *y, const vexal_mc_regression_record &rec,
                                 i64 intercept, f64 *G_base, f64 *G, f64 *g) {
    const i64 n = rec.n, p = rec.p;
    if (!intercept_offset(intercept, p) || n < 1) {
        vexal_gram(X, G_base, n, p);
        vexal_gram_rhs(X, y, g, n, p);
        const f64 nf = (f64)n;
        for (i64 i = 0; i < p * p; ++i) G_base[i] /= nf;
        for (i64 i = 0; i < p; ++i) g[i] /= nf;
        if (!intercept_offset(intercept, p)) {
            copy(G, G_base, p * p);
            return;
        }
    } else {
        // Shifts: the first row, 0 for the constant column (G's last row is
        // free scratch until G is written).
        const i64 k = p - 1;
        f64 *xs = G + k * k;
        xs[0] = 0.0;
        for (i64 j = 1; j < p; ++j) xs[j] = X[j];
        const f64 ys = y[0];
        vexal::dense::gram_with_rhs_shifted(X, y, xs, ys, G_base, g, n, p, true);
        // Row 0 of the shifted moments: the constant's mean c (1 for the
        // ones the caller supplies) and the shifted means c d_j; g_0 = c dy.
        const f64 c = G_base[0];
        for (i64 i = 0; i < k; ++i) {
            const f64 di = G_base[i + 1] / c;
            for (i64 j = 0; j < k; ++j)
                G[i * k + j] = G_base[(i + 1) * p + j + 1] - di * G_base[j + 1];
        }
        const f64 gy = g[0];
        for (i64 i = 0; i < k; ++i) g[i] = g[i + 1] - (G_base[i + 1] / c) * gy;
        g[k] = ys + gy / c;
        // The uncentred moments: E[x_i x_j] = Gs_ij + s_i m_j + m_i s_j + s_i s_j
        // with m the shifted first moments (row 0 of Gs: E[1 (x_j - s_j)]).
        for (i64 i = p - 1; i >= 1; --i) {
            const f64 si = X[i], mi = G_base[i];
            for (i64 j = 1; j <= i; ++j) {
                const f64 sj = X[j], mj = G_base[j];
                const f64 v = G_base[i * p + j] + si * mj + mi * sj + si * sj;
                G_base[i * p + j] = v;
                G_base[j * p + i] = v;
            }
        }
        for (i64 j = 1; j < p; ++j) {
            const f64 v = G_base[j] + X[j] * c;
            G_base[j] = v;
            G_base[j * p] = v;
        }
        return;
    }
    const i64 k = p - 1;
    const f64 ybar = g[0];
    for (i64 i = 0; i < k; ++i) {
        const f64 xi = G_base[(i + 1) * p];
        for (i64 j = 0; j < k; ++j) G[i * k + j] = G_base[(i + 1) * p + j + 1] - G_base[j + 1] * xi;
    }
    for (i64 i = 0; i < k; ++i) g[i] = g[i + 1] - G_base[(i + 1) * p] * ybar;
    g[k] = ybar;
}

// coef_0 = mean y - sum_j coef_j mean x_j, the mean of y kept in g[p-1].
inline void vexal_mc_restore_intercept(vexal_mc_regression_record *rec, const f64 *G_base,
                                       f64 y_mean) {
    rec->coef[0] = y_mean - dot2(rec->coef + 1, G_base + 1, rec->p - 1);
}

// Residual sum of squares of a grid row b (k entries): with an intercept
// the fitted values are mean y + sum_j b_(j-1) (X_ij - mean x_j), the
// prediction once the intercept is restored.
template <int W>
VEXAL_INLINE f64 grid_rss_body(const f64 *X, const f64 *y, i64 n, i64 p, bool intercept,
                               const f64 *G_base, f64 y_mean, const f64 *b) {
    f64 r0 = 0.0, r1 = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 *x = X + i * p;
        f64 fitted;
        if (intercept) {
            f64 s0 = 0.0, s1 = 0.0;
            i64 j = 1;
            for (; j + 2 <= p; j += 2) {
                s0 = std::fma(b[j - 1], x[j] - G_base[j], s0);
                s1 = std::fma(b[j], x[j + 1] - G_base[j + 1], s1);
            }
            if (j < p) s0 = std::fma(b[j - 1], x[j] - G_base[j], s0);
            fitted = y_mean + (s0 + s1);
        } else {
            fitted = dot2(x, b, p);
        }
        const f64 e = y[i] - fitted;
        if (i & 1)
            r1 = std::fma(e, e, r1);
        else
            r0 = std::fma(e, e, r0);
    }
    return r0 + r1;
}
VEXAL_DISPATCH(f64, grid_rss, grid_rss_body,
               (const f64 *X, const f64 *y, i64 n, i64 p, bool intercept, const f64 *G_base,
                f64 y_mean, const f64 *b),
               (X, y, n, p, intercept, G_base, y_mean, b))

// What every penalised fit does once its k coefficients stand at coef + off.
inline void finish_penalised(const f64 *X, const f64 *y, vexal_mc_regression_record *rec, i64 off,
                             const f64 *G_base, const f64 *g) {
    if (rec->status != REGRESSION_OK) {
        vexal_mc_set_failure(rec);
        return;
    }
    if (off) vexal_mc_restore_intercept(rec, G_base, g[rec->p - 1]);
    vexal_mc_compute_ssr_sst(X, y, rec);
}

// The elastic-net grid's objective for rss and dof degrees of freedom.
inline f64 vexal_mc_objective(i64 criterion, f64 rss, i64 n, f64 dof) {
    return vexal::regression::grid_objective(criterion, rss, n, dof);
}

}  // namespace

// ---- fits ----

VEXAL_API void vexal_mc_ols_fit(const f64 *X, const f64 *y, vexal_mc_regression_record *rec, f64 *L,
                                f64 *G, f64 *g, f64 *work) {
    const i64 n = rec->n, p = rec->p;
    i64 status = REGRESSION_NON_CONVERGENT;
    vexal_ols_chol_solve(X, y, n, p, rec->coef, L, &status, G, g);
    rec->status = status;
    if (status != REGRESSION_OK) {
        vexal_mc_set_failure(rec);
        return;
    }
    vexal_mc_compute_ssr_sst(X, y, rec);
    if (!rec->se) return;
    if (p >= n) {
        fill(rec->se, p, kNaN);
        return;
    }
    // se_k^2 = sigma^2 [(X'X)^-1]_kk = sigma^2 |L^-1 e_k|^2.
    const f64 sigma2 = rec->ssr / (f64)(n - p);
    for (i64 k = 0; k < p; ++k) {
        fill(work, p, 0.0);
        work[k] = 1.0;
        vexal_forward_subst(L, work, work, p);
        rec->se[k] = std::sqrt(sigma2 * dot2(work, work, p));
    }
}

VEXAL_API void vexal_mc_ridge_fit(const f64 *X, const f64 *y, f64 alpha, i64 intercept,
                                  vexal_mc_regression_record *rec, f64 *L, f64 *G, f64 *G_unpen,
                                  f64 *g, f64 *col) {
    f64 dof = 0.0;
    i64 status = REGRESSION_NON_CONVERGENT;
    vexal_chol_solve_L2(X, y, rec->n, rec->p, alpha, intercept, rec->coef, L, &dof, &status, G,
                        G_unpen, g, col);
    rec->status = status;
    if (status == REGRESSION_OK)
        vexal_mc_compute_ssr_sst(X, y, rec);
    else
        vexal_mc_set_failure(rec);
}

VEXAL_API void vexal_mc_ridge_gs_fit(const f64 *X, const f64 *y, const f64 *alphas, i64 n_alpha,
                                     i64 criterion, i64 intercept, vexal_mc_regression_record *rec,
                                     f64 *G_base, f64 *G, f64 *L, f64 *g, f64 *coef_work,
                                     f64 *col) {
    f64 alpha = kNaN, objective = kNaN;
    i64 status = REGRESSION_NON_CONVERGENT;  // stays when the grid is empty
    vexal_ridge_grid_search(X, y, rec->n, rec->p, alphas, n_alpha, criterion, intercept, &alpha,
                            rec->coef, &objective, &status, G_base, G, g, L, coef_work, col);
    rec->status = status;
    if (status == REGRESSION_OK)
        vexal_mc_compute_ssr_sst(X, y, rec);
    else
        vexal_mc_set_failure(rec);
}

VEXAL_API void vexal_mc_lasso_fit(const f64 *X, const f64 *y, f64 alpha, i64 intercept,
                                  i64 max_iter, f64 tol, vexal_mc_regression_record *rec,
                                  f64 *G_base, f64 *G, f64 *g, f64 *Gcoef) {
    const i64 off = intercept_offset(intercept, rec->p), k = rec->p - off;
    vexal_mc_sparse_gram(X, y, *rec, intercept, G_base, G, g);
    rec->status = vexal_lasso_gram_cd(G, g, k, alpha, max_iter, tol, rec->coef + off, Gcoef);
    finish_penalised(X, y, rec, off, G_base, g);
}

VEXAL_API void vexal_mc_lasso_gs_fit(const f64 *X, const f64 *y, const f64 *alphas, i64 n_alpha,
                                     i64 intercept, i64 max_iter, f64 tol,
                                     vexal_mc_regression_record *rec, f64 *G_base, f64 *G, f64 *g,
                                     f64 *lam_path, f64 *beta_path, f64 *beta_grid, f64 *work) {
    const i64 n = rec->n, p = rec->p;
    const i64 off = intercept_offset(intercept, p), k = p - off;
    if (n_alpha < 1) {  // nothing to choose from
        rec->status = REGRESSION_NON_CONVERGENT;
        vexal_mc_set_failure(rec);
        return;
    }
    vexal_mc_sparse_gram(X, y, *rec, intercept, G_base, G, g);
    i64 n_knots = 0;
    rec->status =
        vexal_lars_lasso_gram(G, g, k, max_iter, tol, lam_path, beta_path, &n_knots, work);
    if (rec->status != REGRESSION_OK) {
        vexal_mc_set_failure(rec);
        return;
    }
    vexal_lasso_path_eval(lam_path, beta_path, n_knots, k, alphas, n_alpha, beta_grid);
    // The first row with a finite rss, then any strictly smaller one (ties keep
    // the earlier row). A row whose rss is not finite (a NaN penalty) is never
    // taken; with none left the fit fails as a grid with nothing to choose.
    const f64 y_mean = off ? g[p - 1] : 0.0;
    i64 best_row = -1;
    f64 best = kInf;
    for (i64 a = 0; a < n_alpha; ++a) {
        const f64 rss = grid_rss(X, y, n, p, off, G_base, y_mean, beta_grid + a * k);
        if (std::isfinite(rss) && (best_row < 0 || rss < best)) {
            best = rss;
            best_row = a;
        }
    }
    if (best_row < 0) {
        rec->status = REGRESSION_NON_CONVERGENT;
        vexal_mc_set_failure(rec);
        return;
    }
    copy(rec->coef + off, beta_grid + best_row * k, k);
    finish_penalised(X, y, rec, off, G_base, g);
}

VEXAL_API void vexal_mc_elastic_net_fit(const f64 *X, const f64 *y, f64 alpha, f64 l1_ratio,
                                        i64 intercept, i64 max_iter, f64 tol,
                                        vexal_mc_regression_record *rec, f64 *G_base, f64 *G,
                                        f64 *g, f64 *Gcoef) {
    const i64 off = intercept_offset(intercept, rec->p), k = rec->p - off;
    vexal_mc_sparse_gram(X, y, *rec, intercept, G_base, G, g);
    // The zeroed Gcoef is the start vector, then the solver's scratch.
    fill(Gcoef, k, 0.0);
    rec->status = vexal_en_gram_cd(G, g, k, alpha * l1_ratio, (1.0 - l1_ratio) * alpha, Gcoef,
                                   max_iter, tol, rec->coef + off, Gcoef);
    finish_penalised(X, y, rec, off, G_base, g);
}

VEXAL_API void vexal_mc_elastic_net_gs_fit(const f64 *X, const f64 *y, const f64 *alphas,
                                           i64 n_alpha, f64 l1_ratio, i64 criterion, i64 intercept,
                                           i64 max_iter, f64 tol, vexal_mc_regression_record *rec,
                                           f64 *G_base, f64 *G, f64 *g, f64 *beta_grid,
                                           i64 *statuses, f64 *Gcoef, f64 *beta, f64 *dof_work) {
    const i64 n = rec->n, p = rec->p;
    const i64 off = intercept_offset(intercept, p), k = p - off;
    vexal_mc_sparse_gram(X, y, *rec, intercept, G_base, G, g);
    vexal_en_gram_cd_path(G, g, k, alphas, n_alpha, l1_ratio, max_iter, tol, beta_grid, statuses,
                          Gcoef, beta);
    // The first penalty with the strictly smallest objective among those that
    // converged; +inf and NaN objectives are never taken.
    const f64 y_mean = off ? g[p - 1] : 0.0;
    f64 best = kInf;
    i64 best_row = -1;
    for (i64 a = 0; a < n_alpha; ++a) {
        if (statuses[a] != REGRESSION_OK) continue;
        const f64 *row = beta_grid + a * k;
        const f64 rss = grid_rss(X, y, n, p, off, G_base, y_mean, row);
        const f64 dof =
            vexal_en_active_dof(G, row, k, (1.0 - l1_ratio) * alphas[a], off, tol, dof_work);
        const f64 obj = vexal_mc_objective(criterion, rss, n, dof);
        if (obj < best) {
            best = obj;
            best_row = a;
        }
    }
    if (best_row < 0) {
        rec->status = REGRESSION_NON_CONVERGENT;
        vexal_mc_set_failure(rec);
        return;
    }
    rec->status = REGRESSION_OK;
    copy(rec->coef + off, beta_grid + best_row * k, k);
    finish_penalised(X, y, rec, off, G_base, g);
}

// ---- work rows [X n x p | y n | scratch]: the scratch of each kind in the
// order of its fit's parameters, the elastic-net grid's statuses in the int
// work row. The runners carve their rows with these layouts, the sizers walk
// them without a buffer.

namespace {

// What the layouts depend on: k coefficients for the penalised solvers, the
// rows of a penalty grid and the knots of a lasso path.
struct dims {
    i64 n, p, k, rows, knots;
};

inline dims dims_of(i64 n, i64 p, i64 intercept = 0, i64 n_alpha = 0, i64 max_iter = 0) {
    return {n, p, p - intercept_offset(intercept, p), grid_rows(n_alpha), path_knots(max_iter)};
}

struct ols_scratch {
    f64 *L, *G, *g, *work;
};
struct ridge_scratch {
    f64 *L, *G, *G_unpen, *g, *col;
};
struct ridge_gs_scratch {
    f64 *G_base, *G, *L, *g, *coef_work, *col;
};
// Lasso and elastic net.
struct sparse_scratch {
    f64 *G_base, *G, *g, *Gcoef;
};
struct lasso_gs_scratch {
    f64 *G_base, *G, *g, *lam_path, *beta_path, *beta_grid, *work;
};
struct elastic_net_gs_scratch {
    f64 *G_base, *G, *g, *beta_grid, *Gcoef, *beta, *dof_work;
    i64 *statuses;
};

void layout(arena_cursor<f64> &f, arena_cursor<i64> &, const dims &d, ols_scratch &s) {
    f.take(s.L, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.work, d.p);
}

void layout(arena_cursor<f64> &f, arena_cursor<i64> &, const dims &d, ridge_scratch &s) {
    f.take(s.L, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.G_unpen, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.col, d.p);
}

void layout(arena_cursor<f64> &f, arena_cursor<i64> &, const dims &d, ridge_gs_scratch &s) {
    f.take(s.G_base, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.L, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.coef_work, d.p);
    f.take(s.col, d.p);
}

void layout(arena_cursor<f64> &f, arena_cursor<i64> &, const dims &d, sparse_scratch &s) {
    f.take(s.G_base, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.Gcoef, d.p);
}

void layout(arena_cursor<f64> &f, arena_cursor<i64> &, const dims &d, lasso_gs_scratch &s) {
    f.take(s.G_base, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.lam_path, d.knots);
    f.take(s.beta_path, d.knots, d.k);
    f.take(s.beta_grid, d.rows, d.k);
    f.take(s.work, vexal::wrap_add(d.k, 8), d.k);  // the k*k + 8k of vexal_lars_lasso_gram
}

void layout(arena_cursor<f64> &f, arena_cursor<i64> &ic, const dims &d, elastic_net_gs_scratch &s) {
    f.take(s.G_base, d.p, d.p);
    f.take(s.G, d.p, d.p);
    f.take(s.g, d.p);
    f.take(s.beta_grid, d.rows, d.k);
    f.take(s.Gcoef, d.p);
    f.take(s.beta, d.p);
    vexal::regression::en_dof_work w;
    vexal::regression::en_dof_work_layout(f, d.k, w);
    s.dof_work = w.G_active;
    ic.take(s.statuses, d.rows);
}

template <class S> struct work_row {
    f64 *X, *y;
    S s;
};

template <class S>
work_row<S> row_layout(arena_cursor<f64> &f, arena_cursor<i64> &ic, const dims &d) {
    work_row<S> r;
    f.take(r.X, d.n, d.p);
    f.take(r.y, d.n);
    layout(f, ic, d, r.s);
    return r;
}

template <class S> arena_size row_size(const dims &d) {
    return vexal::walked_size([&](auto &f, auto &ic) { row_layout<S>(f, ic, d); });
}

template <class S> work_row<S> carve(f64 *float_in_work, i64 *int_work, const dims &d) {
    arena_cursor<f64> f(float_in_work);
    arena_cursor<i64> ic(int_work);
    return row_layout<S>(f, ic, d);
}

}  // namespace

VEXAL_API arena_size vexal_mc_ols_work_arena_size(i64 n, i64 p) {
    return row_size<ols_scratch>(dims_of(n, p));
}

VEXAL_API arena_size vexal_mc_ridge_work_arena_size(i64 n, i64 p) {
    return row_size<ridge_scratch>(dims_of(n, p));
}

VEXAL_API arena_size vexal_mc_ridge_gs_work_arena_size(i64 n, i64 p) {
    return row_size<ridge_gs_scratch>(dims_of(n, p));
}

VEXAL_API arena_size vexal_mc_lasso_work_arena_size(i64 n, i64 p) {
    return row_size<sparse_scratch>(dims_of(n, p));
}

VEXAL_API arena_size vexal_mc_lasso_gs_work_arena_size(i64 n, i64 p, int intercept, i64 n_alpha,
                                                       i64 max_iter) {
    return row_size<lasso_gs_scratch>(dims_of(n, p, intercept, n_alpha, max_iter));
}

VEXAL_API arena_size vexal_mc_elastic_net_work_arena_size(i64 n, i64 p) {
    return row_size<sparse_scratch>(dims_of(n, p));
}

VEXAL_API arena_size vexal_mc_elastic_net_gs_work_arena_size(i64 n, i64 p, int intercept,
                                                             i64 n_alpha) {
    return row_size<elastic_net_gs_scratch>(dims_of(n, p, intercept, n_alpha));
}

// ---- step functions ----

VEXAL_MC_STEP(vexal_mc_ols_runner) {
    const auto &c = as<vexal_mc_ols_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, true);
    const auto r = carve<ols_scratch>(float_in_work, int_work, dims_of(c.n, c.p));
    vexal_mc_ols_fit(r.X, r.y, &rec, r.s.L, r.s.G, r.s.g, r.s.work);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_ridge_runner) {
    const auto &c = as<vexal_mc_ridge_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<ridge_scratch>(float_in_work, int_work, dims_of(c.n, c.p));
    vexal_mc_ridge_fit(r.X, r.y, c.alpha, (i64)c.intercept, &rec, r.s.L, r.s.G, r.s.G_unpen, r.s.g,
                       r.s.col);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_ridge_gs_runner) {
    const auto &c = as<vexal_mc_ridge_gs_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<ridge_gs_scratch>(float_in_work, int_work, dims_of(c.n, c.p));
    vexal_mc_ridge_gs_fit(r.X, r.y, c.alphas, c.n_alpha, c.criterion, (i64)c.intercept, &rec,
                          r.s.G_base, r.s.G, r.s.L, r.s.g, r.s.coef_work, r.s.col);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_lasso_runner) {
    const auto &c = as<vexal_mc_lasso_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<sparse_scratch>(float_in_work, int_work, dims_of(c.n, c.p));
    vexal_mc_lasso_fit(r.X, r.y, c.alpha, (i64)c.intercept, c.max_iter, c.tol, &rec, r.s.G_base,
                       r.s.G, r.s.g, r.s.Gcoef);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_lasso_gs_runner) {
    const auto &c = as<vexal_mc_lasso_gs_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<lasso_gs_scratch>(float_in_work, int_work,
                                           dims_of(c.n, c.p, c.intercept, c.n_alpha, c.max_iter));
    vexal_mc_lasso_gs_fit(r.X, r.y, c.alphas, c.n_alpha, (i64)c.intercept, c.max_iter, c.tol, &rec,
                          r.s.G_base, r.s.G, r.s.g, r.s.lam_path, r.s.beta_path, r.s.beta_grid,
                          r.s.work);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_elastic_net_runner) {
    const auto &c = as<vexal_mc_elastic_net_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<sparse_scratch>(float_in_work, int_work, dims_of(c.n, c.p));
    vexal_mc_elastic_net_fit(r.X, r.y, c.alpha, c.l1_ratio, (i64)c.intercept, c.max_iter, c.tol,
                             &rec, r.s.G_base, r.s.G, r.s.g, r.s.Gcoef);
    return vexal_mc_regression_status(rec, float_out, int_out);
}

VEXAL_MC_STEP(vexal_mc_elastic_net_gs_runner) {
    const auto &c = as<vexal_mc_elastic_net_gs_step_ctx>(ctx_ptr);
    vexal_mc_regression_record rec = vexal_mc_regression_output_record(c.n, c.p, float_out, false);
    const auto r = carve<elastic_net_gs_scratch>(float_in_work, int_work,
                                                 dims_of(c.n, c.p, c.intercept, c.n_alpha));
    vexal_mc_elastic_net_gs_fit(r.X, r.y, c.alphas, c.n_alpha, c.l1_ratio, c.criterion,
                                (i64)c.intercept, c.max_iter, c.tol, &rec, r.s.G_base, r.s.G, r.s.g,
                                r.s.beta_grid, r.s.statuses, r.s.Gcoef, r.s.beta, r.s.dof_work);
    return vexal_mc_regression_status(rec, float_out, int_out);
}
