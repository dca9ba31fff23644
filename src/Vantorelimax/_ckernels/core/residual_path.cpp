// Real residuals of a complex model residual along a path, one call per step.
#include "_common/vexal_scratch.hpp"
#include "core/bicomplex_hessian.h"

i64 vexal_residual_path(vexal_residual_fn resid, const c128 *cur, const c128 *fwd, const c128 *par,
                        i64 n_steps, i64 n_var, i64 n_eq, f64 *residuals) {
    vexal::scratch<1> mem;
    c128 *out = mem.take<c128>(n_eq);
    if (!mem.ok()) return -1;
    for (i64 t = 0; t < n_steps; ++t) {
        resid(fwd + t * n_var, cur + t * n_var, par, out);
        for (i64 k = 0; k < n_eq; ++k) residuals[t * n_eq + k] = out[k].re;
    }
    return 0;
}
