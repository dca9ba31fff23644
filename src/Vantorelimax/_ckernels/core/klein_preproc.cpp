// Complex-step Jacobians of a model residual (levels or logs) and the Newton
// steady state that uses them.
#include "core/klein_preproc.h"

#include <cmath>

#include "_common/vexal_linalg.h"
#include "_common/vexal_scratch.hpp"

namespace {

constexpr f64 step = 1e-30;
constexpr c128 istep = {0.0, step};

// One residual evaluation. In logs the points are logs of the levels: they are
// mapped back by exp and the residual reported as log(1 + f). A negative level
// cannot travel through exp(log x) without an imaginary rounding residue of
// about 1e-16.|x| (which swamps the 1e-30 step), so negative levels (lev[i] < 0)
// are passed exactly, as x.(1 + i.step) where perturbed.
inline i64 eval_resid(vexal_residual_fn resid, const c128 *fwd, const c128 *cur, const c128 *par,
                      const f64 *lev, i64 n_var, i64 n_eq, i64 log_linear, c128 *out) {
    if (!log_linear) {
        resid(fwd, cur, par, out);
        return 0;
    }
    vexal::scratch<2> mem;
    c128 *efwd = mem.take<c128>(n_var);
    c128 *ecur = mem.take<c128>(n_var);
    if (!mem.ok()) return -1;
    for (i64 i = 0; i < n_var; ++i) {
        if (lev[i] < 0.0) {
            efwd[i] = c128_make(lev[i], lev[i] * fwd[i].im);
            ecur[i] = c128_make(lev[i], lev[i] * cur[i].im);
        } else {
            efwd[i] = c128_exp(fwd[i]);
            ecur[i] = c128_exp(cur[i]);
        }
    }
    resid(efwd, ecur, par, out);
    for (i64 k = 0; k < n_eq; ++k) out[k] = c128_log(c128_make(out[k].re + 1.0, out[k].im));
    return 0;
}

// One column of mat per variable: perturb variable j of one block by the
// complex step, the other block at the base point.
i64 perturb_sweep(vexal_residual_fn resid, const c128 *base, const f64 *lev, c128 *fwd, c128 *cur,
                  const c128 *par, i64 n_var, i64 n_eq, i64 log_linear, int perturb_fwd, f64 sign,
                  f64 *mat, c128 *out) {
    if (n_var <= 0) return 0;
    c128 *blk = perturb_fwd ? fwd : cur;
    for (i64 j = 0; j < n_var; ++j) {
        for (i64 i = 0; i < n_var; ++i) {
            fwd[i] = base[i];
            cur[i] = base[i];
        }
        blk[j] = c128_add(base[j], istep);
        if (eval_resid(resid, fwd, cur, par, lev, n_var, n_eq, log_linear, out) != 0) return -1;
        for (i64 e = 0; e < n_eq; ++e) mat[e * n_var + j] = (sign * out[e].im) / step;
    }
    return 0;
}

}  // namespace

i64 klein_preproc(vexal_residual_fn resid, const f64 *ss, const f64 *par, i64 n_var, i64 n_par,
                  i64 n_eq, i64 log_linear, f64 *a, f64 *b) {
    vexal::scratch<5> mem;
    c128 *base = mem.take<c128>(n_var);
    c128 *par_c = mem.take<c128>(n_par);
    c128 *fwd = mem.take<c128>(n_var);
    c128 *cur = mem.take<c128>(n_var);
    c128 *out = mem.take<c128>(n_eq);
    if (!mem.ok()) return -1;
    for (i64 k = 0; k < n_var; ++k) {
        if (!log_linear)
            base[k] = c128_from_real(ss[k]);
        else if (ss[k] < 0.0)
            base[k] = c128_from_real(std::log(-ss[k]));  // the sign travels in ss (see eval_resid)
        else
            base[k] = c128_log(c128_from_real(ss[k]));
    }
    for (i64 k = 0; k < n_par; ++k) par_c[k] = c128_from_real(par[k]);
    if (perturb_sweep(resid, base, ss, fwd, cur, par_c, n_var, n_eq, log_linear, 1, 1.0, a, out) !=
        0)
        return -1;
    return perturb_sweep(resid, base, ss, fwd, cur, par_c, n_var, n_eq, log_linear, 0, -1.0, b,
                         out);
}

i64 vexal_steady_state_newton(vexal_residual_fn residual, const f64 *seed, const f64 *par,
                              i64 n_var, i64 n_par, i64 max_iter, f64 tol, f64 *ss, i64 *iters) {
    vexal::scratch<8> mem;
    c128 *x_c = mem.take<c128>(n_var);
    c128 *par_c = mem.take<c128>(n_par);
    c128 *out_c = mem.take<c128>(n_var);
    f64 *r = mem.take<f64>(n_var);
    f64 *dx = mem.take<f64>(n_var);
    const i64 nn = n_var > 0 ? n_var * n_var : 0;
    f64 *a = mem.take<f64>(nn);
    f64 *b = mem.take<f64>(nn);
    f64 *J = mem.take<f64>(nn);
    if (!mem.ok()) return -1;
    for (i64 k = 0; k < n_var; ++k) ss[k] = seed[k];
    for (i64 k = 0; k < n_par; ++k) par_c[k] = c128_from_real(par[k]);
    *iters = 0;
    for (i64 it = 0;;) {
        if (it >= max_iter) return -3;
        for (i64 k = 0; k < n_var; ++k) x_c[k] = c128_from_real(ss[k]);
        residual(x_c, x_c, par_c, out_c);
        f64 nrm = 0.0;
        bool finite = true;
        for (i64 k = 0; k < n_var; ++k) {
            r[k] = out_c[k].re;
            if (!std::isfinite(r[k])) finite = false;
            nrm = std::fmax(nrm, std::fabs(r[k]));
        }
        if (!finite) return -3;
        if (nrm < tol) {
            *iters = it;
            return 0;
        }
        if (klein_preproc(residual, ss, par, n_var, n_par, n_var, 0, a, b) != 0) return -1;
        vexal_vsub(a, b, J, nn);
        const i64 st = vexal_solve(J, r, n_var, 1, dx);
        if (st == -2) return -2;
        if (st != 0) return -1;
        vexal_vsub(ss, dx, ss, n_var);
        *iters = ++it;
        if (it == max_iter) return -3;
    }
}
