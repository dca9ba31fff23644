/* Lasso on the Gram form 1/2 b'Gb - g'b + lam |b|_1: coordinate descent for
   one penalty, the LARS-lasso path as a list of knots, and the evaluation of
   such a path on a grid of penalties. Statuses are those of regression.h. */
#ifndef VEXAL_REGRESSION_LASSO_H
#define VEXAL_REGRESSION_LASSO_H

#include "_common/vexal_common.h"

/* Cyclic coordinate descent from zero; Gcoef = G coef on return. tol bounds
   the last moves, each in its coordinate's own scale (relative to the size of
   the fit); status 0 only where the lasso conditions then hold to 1e-6 of the
   correlations. -2: not there in max_iter sweeps, or a non-finite G, g, alpha
   or tol (coef and Gcoef zero). */
VEXAL_API i64 vexal_lasso_gram_cd(const f64 *G, const f64 *g, i64 k, f64 alpha, i64 max_iter,
                                  f64 tol, f64 *coef, f64 *Gcoef);

/* LARS-lasso path from lam = max|c| down to lam <= tol: at most max_iter + 1
   knots in lam_path / beta_path (row-major, k per row); work holds k*k + 8k.
   Every knot written meets the lasso conditions on c - G beta to 1e-8 max|c|;
   with -2 the knots written stay valid (a non-finite G, c or tol: the start
   knot only). */
VEXAL_API i64 vexal_lars_lasso_gram(const f64 *G, const f64 *c, i64 k, i64 max_iter, f64 tol,
                                    f64 *lam_path, f64 *beta_path, i64 *n_knots, f64 *work);

/* Coefficients of a path at each lam_grid value, linear between knots. */
VEXAL_API void vexal_lasso_path_eval(const f64 *lam_path, const f64 *beta_path, i64 n_knots, i64 k,
                                     const f64 *lam_grid, i64 n_grid, f64 *out);

#endif
