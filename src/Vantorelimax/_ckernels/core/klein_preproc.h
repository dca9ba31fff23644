/* Caller-supplied complex model residuals, their complex-step Jacobians in
   levels or logs, and the Newton steady state built on them. */
#ifndef VEXAL_KLEIN_PREPROC_H
#define VEXAL_KLEIN_PREPROC_H

#include "_common/vexal_complex.h"

/* out (n_eq) = f(fwd = x_{t+1}, cur = x_t; par), in complex arithmetic.
   fwd and cur may be one array; every entry of out is written on every call. */
typedef void (*vexal_residual_fn)(const c128 *fwd, const c128 *cur, const c128 *par, c128 *out);

/* a = df/dfwd, b = -df/dcur at fwd = cur = ss (n_eq x n_var, row-major); in logs
   the derivatives of log(1 + f) with respect to log x. 0, or -1 no memory. */
VEXAL_API i64 klein_preproc(vexal_residual_fn resid, const f64 *ss, const f64 *par, i64 n_var,
                            i64 n_par, i64 n_eq, i64 log_linear, f64 *a, f64 *b);

/* Newton's method for f(ss, ss) = 0 from seed. 0 converged (max |f| < tol);
   -1 no memory or a failed solve; -2 singular Jacobian; -3 not converged or a
   non-finite residual. */
VEXAL_API i64 vexal_steady_state_newton(vexal_residual_fn residual, const f64 *seed, const f64 *par,
                                        i64 n_var, i64 n_par, i64 max_iter, f64 tol, f64 *ss,
                                        i64 *iters);

#endif
