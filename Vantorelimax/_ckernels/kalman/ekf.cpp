// Extended Kalman filter: a linear transition with a measurement and its
// Jacobian supplied as compiled callbacks, run over all periods in the
// caller's arena. Small state and observation counts dispatch once per call to
// a specialised loop; the generic loop runs the linear filter's building blocks.
#include "ekf_internal.h"
#include "kalman.h"
#include "vexal_linalg.h"

namespace {

using vexal_ekf::Slices;

int ekf_generic(const ekf_inputs *in, const Slices &s, ekf_outputs *out) {
    using vexal_kf::copy_row;
    const i64 T = in->T, n = in->n, m = in->m, k = in->k;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const bool shocks = in->return_shocks != 0 && hist;
    const bool y_filt = in->compute_y_filt != 0 && hist;
    const meas_fn meas = in->meas, jac = in->jac;
    const f64 *params = in->calib_params;
    const f64 const_term = (f64)m * vexal_kf::kLog2Pi;
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    for (i64 t = 0; t < T; ++t) {
        vexal_matvec(in->A, x_prev, s.x_pred, n, n);
        kf_predict_cov(in->A, P_prev, s.BQBT, s.temp_nn, s.P_pred, n);
        if (sym) vexal_sym_inplace(s.P_pred, n);
        // Both callbacks see the predicted state, the measurement first.
        meas(s.x_pred, params, s.y_pred);
        jac(s.x_pred, params, s.H);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        kf_measurement_cov(s.H, s.P_pred, in->R, s.temp_mn, s.S, n, m);
        if (sym) vexal_sym_inplace(s.S, m);
        if (vexal_chol(s.S, in->jitter, s.L, m) != 0) {
            *out->loglik = loglik;
            return -3;
        }
        vexal_forward_subst(s.L, s.v, s.u, m);
        vexal_backward_subst_chol_t(s.L, s.u, s.S_inv_v, m);
        kf_pc_t(s.P_pred, s.H, s.PCt, n, m);
        kf_gain_from_pc_t(s.L, s.PCt, s.solve_f, s.solve_b, s.K, n, m);
        kf_state_update(s.x_pred, s.K, s.v, s.x_filt, n, m);
        kf_joseph_cov(s.K, s.H, s.P_pred, in->R, s.KC, s.I_minus_KC, s.temp_nn, s.temp_nm, s.P_filt,
                      n, m);
        if (sym) vexal_sym_inplace(s.P_filt, n);
        loglik += -0.5 * (vexal_logdet_from_chol(s.L, m) + vexal_dot(s.v, s.S_inv_v, m) + const_term);
        if (shocks) {
            // The projection depends on this period's Jacobian: Q B' H'.
            kf_build_shock_projection(in->B, s.H, in->Q, s.temp_km, s.M, n, k, m);
            vexal_matvec(s.M, s.S_inv_v, out->eps_hat + t * k, k, m);
        }
        if (hist) {
            copy_row(out->x_pred, t, s.x_pred, n);
            copy_row(out->x_filt, t, s.x_filt, n);
            copy_row(out->P_pred, t, s.P_pred, n * n);
            copy_row(out->P_filt, t, s.P_filt, n * n);
            copy_row(out->y_pred, t, s.y_pred, m);
            if (y_filt) meas(s.x_filt, params, out->y_filt + t * m);
            copy_row(out->innov, t, s.v, m);
            copy_row(out->std_innov, t, s.u, m);
            copy_row(out->S, t, s.S, m * m);
        }
        x_prev = s.x_filt;
        P_prev = s.P_filt;
    }
    *out->loglik = loglik;
    return 0;
}

}  // namespace

int ekf_hot_loop(const ekf_inputs *in, f64 *arena, ekf_outputs *out) {
    using namespace vexal_ekf;
    const i64 n = in->n, m = in->m, k = in->k;
    const Slices s = carve(arena, n, m, k);
    kf_build_bqbt(in->B, in->Q, s.temp_nk, s.BQBT, n, k);
    if (n >= 1 && n <= kMaxN && m >= 1 && m <= kMaxM) {
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        return (avx2 ? fixed_loops_avx2 : fixed_loops_base)[n - 1][m - 1](in, s, out);
    }
    return ekf_generic(in, s, out);
}
