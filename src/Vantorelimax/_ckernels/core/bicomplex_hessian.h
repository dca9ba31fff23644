/* Bicomplex-step Hessians of a model residual in (x_{t+1}, x_t), and the real
   residuals of a complex residual along a path. */
#ifndef VEXAL_BICOMPLEX_HESSIAN_H
#define VEXAL_BICOMPLEX_HESSIAN_H

#include "_common/vexal_bicomplex.h"
#include "core/klein_preproc.h"

/* out (n_eq) = f(fwd = x_{t+1}, cur = x_t; par) in bicomplex arithmetic,
   analytic in every variable; every entry of out is written on every call. */
typedef void (*bc_residual_fn)(const bc256 *fwd, const bc256 *cur, const bc256 *par, bc256 *out);

/* hessian (n_eq x V x V, V = 2.n_var; variables fwd then cur) at fwd = cur = ss,
   from the i.j parts of f(ss + step.i.e_v + step.j.e_w) / step^2.
   0, or -1 when scratch cannot be allocated (hessian untouched). */
VEXAL_API i64 vexal_bicomplex_hessian(bc_residual_fn residual, const f64 *ss, const f64 *par,
                                      i64 n_var, i64 n_par, i64 n_eq, f64 step, f64 *hessian);

/* residuals[t] (n_eq) = Re resid(fwd[t], cur[t]; par) for t < n_steps; cur and
   fwd are n_steps x n_var. 0, or -1 when scratch cannot be allocated. */
VEXAL_API i64 vexal_residual_path(vexal_residual_fn resid, const c128 *cur, const c128 *fwd,
                                  const c128 *par, i64 n_steps, i64 n_var, i64 n_eq,
                                  f64 *residuals);

#endif
