/* Monte Carlo regression steps: OLS, ridge, lasso and elastic net (each also
   over a penalty grid, OLS aside) fitted to the X and y of a float work row,
   with their result record, context records, fits, sizers and step functions. */
#ifndef VEXAL_MC_REGRESSION_STEPS_H
#define VEXAL_MC_REGRESSION_STEPS_H

/* The solvers' header shares this file name; the relative path picks it
   whatever the include path order. It brings the status and criterion codes. */
#include "_common/vexal_common.h"
#include "monte_carlo/runner.h"
#include "regression/regression.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One fit over a step's float output row [coef p | ssr | sst (| se p, OLS)]. */
typedef struct vexal_mc_regression_record {
    i64 n;      /* observations (rows of X) */
    i64 p;      /* regressors (columns of X), an intercept column included */
    f64 *coef;  /* p coefficients in the column order of X */
    f64 *se;    /* p standard errors (OLS), else null */
    f64 ssr;    /* sum_i (y_i - x_i coef)^2 */
    f64 sst;    /* sum_i (y_i - mean y)^2 */
    i64 status; /* a regression status */
} vexal_mc_regression_record;

/* Context records. With intercept non-zero, column 0 of X is the constant
   column (the caller supplies it) and is never penalised. */
typedef struct vexal_mc_ols_step_ctx {
    i64 n;
    i64 p;
    int intercept; /* not read: OLS fits every column of X as given */
} vexal_mc_ols_step_ctx;

typedef struct vexal_mc_ridge_step_ctx {
    i64 n;
    i64 p;
    int intercept;
    f64 alpha;
} vexal_mc_ridge_step_ctx;

typedef struct vexal_mc_ridge_gs_step_ctx {
    const f64 *alphas; /* n_alpha penalties */
    i64 n;
    i64 p;
    i64 n_alpha;
    i64 criterion;
    int intercept;
} vexal_mc_ridge_gs_step_ctx;

typedef struct vexal_mc_lasso_step_ctx {
    i64 n;
    i64 p;
    int intercept;
    i64 max_iter;
    f64 tol;
    f64 alpha;
} vexal_mc_lasso_step_ctx;

/* The grid is decided by the in-sample residual sum of squares. */
typedef struct vexal_mc_lasso_gs_step_ctx {
    const f64 *alphas;
    i64 n;
    i64 p;
    i64 n_alpha;
    int intercept;
    i64 max_iter;
    f64 tol;
} vexal_mc_lasso_gs_step_ctx;

typedef struct vexal_mc_elastic_net_step_ctx {
    i64 n;
    i64 p;
    int intercept;
    i64 max_iter;
    f64 tol;
    f64 alpha;
    f64 l1_ratio;
} vexal_mc_elastic_net_step_ctx;

typedef struct vexal_mc_elastic_net_gs_step_ctx {
    const f64 *alphas;
    i64 n;
    i64 p;
    i64 n_alpha;
    i64 criterion;
    int intercept;
    i64 max_iter;
    f64 tol;
    f64 l1_ratio;
} vexal_mc_elastic_net_gs_step_ctx;

/* ---- fits: X n x p and y n first, then the record and the scratch slices.
   Each reads rec->n, rec->p, rec->coef, rec->se and writes the coefficients,
   standard errors, ssr, sst and status; a failed fit leaves NaN in all but
   the status. ---- */

/* Scratch: L p*p, G p*p, g p, work p. */
VEXAL_API void vexal_mc_ols_fit(const f64 *X, const f64 *y, vexal_mc_regression_record *rec, f64 *L,
                                f64 *G, f64 *g, f64 *work);
/* Scratch: L p*p, G p*p, G_unpen p*p, g p, col p. */
VEXAL_API void vexal_mc_ridge_fit(const f64 *X, const f64 *y, f64 alpha, i64 intercept,
                                  vexal_mc_regression_record *rec, f64 *L, f64 *G, f64 *G_unpen,
                                  f64 *g, f64 *col);
/* Scratch: G_base p*p, G p*p, L p*p, g p, coef_work p, col p. */
VEXAL_API void vexal_mc_ridge_gs_fit(const f64 *X, const f64 *y, const f64 *alphas, i64 n_alpha,
                                     i64 criterion, i64 intercept, vexal_mc_regression_record *rec,
                                     f64 *G_base, f64 *G, f64 *L, f64 *g, f64 *coef_work, f64 *col);
/* Scratch: G_base p*p, G p*p, g p, Gcoef p. */
VEXAL_API void vexal_mc_lasso_fit(const f64 *X, const f64 *y, f64 alpha, i64 intercept,
                                  i64 max_iter, f64 tol, vexal_mc_regression_record *rec,
                                  f64 *G_base, f64 *G, f64 *g, f64 *Gcoef);
/* Scratch (k = p - 1 with intercept, else p): G_base p*p, G p*p, g p,
   lam_path max_iter + 1, beta_path (max_iter + 1) x k, beta_grid n_alpha x k,
   work k*k + 8k. An empty grid is refused with REGRESSION_NON_CONVERGENT. */
VEXAL_API void vexal_mc_lasso_gs_fit(const f64 *X, const f64 *y, const f64 *alphas, i64 n_alpha,
                                     i64 intercept, i64 max_iter, f64 tol,
                                     vexal_mc_regression_record *rec, f64 *G_base, f64 *G, f64 *g,
                                     f64 *lam_path, f64 *beta_path, f64 *beta_grid, f64 *work);
/* Scratch: G_base p*p, G p*p, g p, Gcoef p. */
VEXAL_API void vexal_mc_elastic_net_fit(const f64 *X, const f64 *y, f64 alpha, f64 l1_ratio,
                                        i64 intercept, i64 max_iter, f64 tol,
                                        vexal_mc_regression_record *rec, f64 *G_base, f64 *G,
                                        f64 *g, f64 *Gcoef);
/* Scratch: G_base p*p, G p*p, g p, beta_grid n_alpha x k, Gcoef p, beta p,
   dof_work 3k*k + k; statuses n_alpha. */
VEXAL_API void vexal_mc_elastic_net_gs_fit(const f64 *X, const f64 *y, const f64 *alphas,
                                           i64 n_alpha, f64 l1_ratio, i64 criterion, i64 intercept,
                                           i64 max_iter, f64 tol, vexal_mc_regression_record *rec,
                                           f64 *G_base, f64 *G, f64 *g, f64 *beta_grid,
                                           i64 *statuses, f64 *Gcoef, f64 *beta, f64 *dof_work);

/* ---- sizers: n_float is the whole float work row [X | y | scratch] ---- */
VEXAL_API arena_size vexal_mc_ols_work_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_mc_ridge_work_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_mc_ridge_gs_work_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_mc_lasso_work_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_mc_lasso_gs_work_arena_size(i64 n, i64 p, int intercept, i64 n_alpha,
                                                       i64 max_iter);
VEXAL_API arena_size vexal_mc_elastic_net_work_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_mc_elastic_net_gs_work_arena_size(i64 n, i64 p, int intercept,
                                                             i64 n_alpha);

/* ---- step functions (vexal_mc_step_fn): the fit on X = float_in_work,
   y right behind it and the scratch behind y; the status goes to int_out[0]
   when that lane exists and is returned. rep_idx is not used. ---- */
VEXAL_MC_STEP(vexal_mc_ols_runner);
VEXAL_MC_STEP(vexal_mc_ridge_runner);
VEXAL_MC_STEP(vexal_mc_ridge_gs_runner);
VEXAL_MC_STEP(vexal_mc_lasso_runner);
VEXAL_MC_STEP(vexal_mc_lasso_gs_runner);
VEXAL_MC_STEP(vexal_mc_elastic_net_runner);
VEXAL_MC_STEP(vexal_mc_elastic_net_gs_runner); /* int_work: n_alpha statuses */

#ifdef __cplusplus
}
#endif

#endif
