/* Bounded Nelder-Mead simplex: options and result records and the driver. */
#ifndef VEXAL_OPTIM_NELDER_MEAD_H
#define VEXAL_OPTIM_NELDER_MEAD_H

#include "_common/vexal_common.h"
#include "optim/optim.h"

typedef struct vexal_neldermead_options {
    i64 maxiter; /* iteration limit; <= 0 means 200 n */
    i64 maxfun;  /* evaluation limit; <= 0 means 200 n */
    f64 xatol;   /* tolerance on the spread of the vertices */
    f64 fatol;   /* tolerance on the spread of their values */
} vexal_neldermead_options;

typedef struct vexal_neldermead_result {
    i64 status; /* 0 converged, 1 evaluation limit, 2 iteration limit, -1 no memory, -2 n < 1,
                   -3 a variable of kind 2 with lo > hi */
    i64 nfev;
    i64 nit;
    f64 fun;
    int success;
    const char *message; /* static text */
} vexal_neldermead_result;

/* Minimises obj from x inside the box given by lo, hi and the bound codes nbd
   (0 free, 1 lower, 2 both, 3 upper; null: unbounded). x receives the best
   vertex on statuses 0, 1 and 2 and is untouched otherwise. out may be null. */
VEXAL_API i64 vexal_neldermead(vexal_objective_fn obj, void *obj_ctx, i64 n, f64 *VEXAL_RESTRICT x,
                               const f64 *lo, const f64 *hi, const i64 *nbd,
                               const vexal_neldermead_options *opt, vexal_neldermead_result *out);

#endif
