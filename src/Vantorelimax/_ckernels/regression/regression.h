/* Least squares on the normal equations: OLS, ridge with an optionally
   unpenalised first column, the ridge penalty grid, and the status and
   criterion codes shared by every regression solver. */
#ifndef VEXAL_REGRESSION_SOLVERS_H
#define VEXAL_REGRESSION_SOLVERS_H

#include "_common/vexal_common.h"

/* Statuses of the regression solvers (travel as i64). */
enum {
    REGRESSION_OK = 0,
    REGRESSION_RANK_DEFICIENT = -1, /* Cholesky of the (penalised) normal equations failed */
    REGRESSION_NON_CONVERGENT = -2  /* iterative solver not converged or degenerate step */
};

/* Criteria of the ridge grid search (passed as i64; any other value means BIC). */
enum {
    REGRESSION_CRIT_AIC = 1, /* n log(RSS/n) + 2 dof */
    REGRESSION_CRIT_BIC = 2, /* n log(RSS/n) + log(n) dof */
    REGRESSION_CRIT_LOSS = 3 /* RSS */
};

/* X'X coef = X'y. Leaves X'X in G, X'y in g and its Cholesky factor in L.
   Status -1 (coef NaN) where X'X is singular once its diagonal is scaled to 1,
   and for non-finite X or y. */
VEXAL_API void vexal_ols_chol_solve(const f64 *X, const f64 *y, i64 n, i64 p, f64 *coef, f64 *L,
                                    i64 *status, f64 *G, f64 *g);

/* (X'X/n + alpha D) coef = X'y/n, D = I with D_00 = 0 when intercept != 0;
   dof = tr((G + alpha D)^-1 G) with G = X'X/n. Status -1 (coef, dof NaN)
   where the penalised matrix is singular once its diagonal is scaled to 1,
   and for non-finite X, y or alpha. */
VEXAL_API void vexal_chol_solve_L2(const f64 *X, const f64 *y, i64 n, i64 p, f64 alpha,
                                   i64 intercept, f64 *coef, f64 *L, f64 *dof, i64 *status, f64 *G,
                                   f64 *G_unpen, f64 *g, f64 *col);

/* Ridge over the penalties alphas[0..num-1], keeping the first fit with the
   smallest criterion value; non-finite X or y fail every value. */
VEXAL_API void vexal_ridge_grid_search(const f64 *X, const f64 *y, i64 n, i64 p, const f64 *alphas,
                                       i64 num, i64 criterion, i64 intercept, f64 *out_alpha,
                                       f64 *out_coef, f64 *out_obj, i64 *out_status, f64 *G_base,
                                       f64 *G, f64 *g, f64 *L, f64 *coef, f64 *col);

#endif
