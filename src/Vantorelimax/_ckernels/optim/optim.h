/* Objective callback and the L-BFGS-B driver with its option and result
   records. */
#ifndef VEXAL_OPTIM_OPTIM_H
#define VEXAL_OPTIM_OPTIM_H

#include "_common/vexal_common.h"

/* f(x) for the n values at x; ctx is the caller's. Must not keep x. */
typedef f64 (*vexal_objective_fn)(const f64 *VEXAL_RESTRICT x, void *ctx);

typedef struct vexal_lbfgsb_options {
    i64 m;       /* stored correction pairs */
    i64 maxiter; /* iteration limit; <= 0 means none */
    i64 maxfun;  /* evaluation limit; <= 0 means none */
    i64 maxls;   /* evaluations per line search */
    f64 factr;   /* relative-reduction tolerance in units of 2^-52 */
    f64 pgtol;   /* projected-gradient tolerance */
    f64 fd_step; /* difference step; <= 0 or NaN: automatic; +inf: invalid */
} vexal_lbfgsb_options;

typedef struct vexal_lbfgsb_result {
    i64 status; /* final task code (4, 5, 7, 8; 8 also for a start point without a
                   finite value or without a known slope) or -1: no memory */
    i64 nfev;   /* objective calls, differences included */
    i64 nit;    /* iterations completed */
    f64 fun;    /* last value held by the run */
    int success;
    const char *message; /* static text */
} vexal_lbfgsb_result;

/* Minimises obj under the box given by lo, hi and the kinds nbd_in (0 none,
   1 lower, 2 both, 3 upper; null: unbounded) from x, with forward-difference
   gradients; a component whose forward quotient is not finite takes the
   backward one where x - h is in the box, and a point where neither is finite
   has no known slope (never an iterate). Returns the status; out may be null.
   n < 1, m < 1 and a NaN bound are invalid input (7), refused before anything
   is allocated or evaluated; a size beyond memory is -1. */
VEXAL_API i64 vexal_lbfgsb(vexal_objective_fn obj, void *obj_ctx, i64 n, f64 *VEXAL_RESTRICT x,
                           const f64 *lo, const f64 *hi, const i64 *nbd_in,
                           const vexal_lbfgsb_options *opt, vexal_lbfgsb_result *out);

#endif
