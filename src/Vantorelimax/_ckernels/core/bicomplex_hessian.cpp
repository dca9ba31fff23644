// Second derivatives of a model residual by bicomplex steps: one variable takes
// a step in i, another (or the same) one in j, and the i.j part of the residual
// is step^2 times the mixed derivative, with no difference of nearby values.
#include "core/bicomplex_hessian.h"
#include "_common/vexal_scratch.hpp"

namespace {

// Variable idx is fwd[idx] for idx < n_var, else cur[idx - n_var].
inline bc256 &var(bc256 *fwd, bc256 *cur, i64 n_var, i64 idx) {
    return idx < n_var ? fwd[idx] : cur[idx - n_var];
}
inline void set_i_unit(bc256 *fwd, bc256 *cur, i64 n_var, i64 idx, f64 v) {
    var(fwd, cur, n_var, idx).a.im = v;
}
inline void set_j_unit(bc256 *fwd, bc256 *cur, i64 n_var, i64 idx, f64 v) {
    var(fwd, cur, n_var, idx).b.re = v;
}

}  // namespace

i64 vexal_bicomplex_hessian(bc_residual_fn residual, const f64 *ss, const f64 *par, i64 n_var,
                            i64 n_par, i64 n_eq, f64 step, f64 *hessian) {
    const i64 V = 2 * n_var;
    const f64 inv_h2 = 1.0 / (step * step);
    vexal::scratch<4> mem;
    bc256 *fwd = mem.take<bc256>(n_var);
    bc256 *cur = mem.take<bc256>(n_var);
    bc256 *par_c = mem.take<bc256>(n_par);
    bc256 *out = mem.take<bc256>(n_eq);
    if (!mem.ok()) return -1;
    for (i64 k = 0; k < n_var; ++k) fwd[k] = cur[k] = bc256_from_real(ss[k]);
    for (i64 k = 0; k < n_par; ++k) par_c[k] = bc256_from_real(par[k]);
    for (i64 v = 0; v < V; ++v)
        for (i64 w = v; w < V; ++w) {
            set_i_unit(fwd, cur, n_var, v, step);
            set_j_unit(fwd, cur, n_var, w, step);
            residual(fwd, cur, par_c, out);
            for (i64 e = 0; e < n_eq; ++e) {
                const f64 val = inv_h2 * out[e].b.im;
                hessian[(e * V + v) * V + w] = val;
                hessian[(e * V + w) * V + v] = val;
            }
            set_i_unit(fwd, cur, n_var, v, 0.0);
            set_j_unit(fwd, cur, n_var, w, 0.0);
        }
    return 0;
}
