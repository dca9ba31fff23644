/* Elastic net on the Gram form 1/2 b'Gb - g'b + a1 |b|_1 + a2/2 |b|^2:
   warm-started coordinate descent, the path over a penalty grid, and the
   effective degrees of freedom of the active block. Statuses are those of
   regression.h. */
#ifndef VEXAL_REGRESSION_ELASTIC_NET_H
#define VEXAL_REGRESSION_ELASTIC_NET_H

#include "_common/vexal_common.h"

/* Coordinate descent from beta0 (which may be the same buffer as coef);
   Gcoef = (G + alpha_l2 I) coef on return. Status 0 as for the lasso (the
   conditions to 1e-6 of the correlations); -2 also for a non-finite G, g,
   penalty, beta0 or tol, with coef and Gcoef as they start. */
VEXAL_API i64 vexal_en_gram_cd(const f64 *G, const f64 *g, i64 k, f64 alpha_l1, f64 alpha_l2,
                               const f64 *beta0, i64 max_iter, f64 tol, f64 *coef, f64 *Gcoef);

/* One fit per alpha_grid value (a1 = a l1_ratio, a2 = a (1 - l1_ratio)),
   walked from the larger end, each started from the previous fit. */
VEXAL_API void vexal_en_gram_cd_path(const f64 *G, const f64 *g, i64 k, const f64 *alpha_grid,
                                     i64 n_alpha, f64 l1_ratio, i64 max_iter, f64 tol, f64 *coefs,
                                     i64 *statuses, f64 *Gcoef, f64 *beta);

/* (intercept != 0) + tr((G_AA + alpha_l2 I)^-1 G_AA) over the coefficients
   with |beta_j| > atol; work holds 3k*k + k. */
VEXAL_API f64 vexal_en_active_dof(const f64 *G, const f64 *beta, i64 k, f64 alpha_l2, i64 intercept,
                                  f64 atol, f64 *work);

#endif
