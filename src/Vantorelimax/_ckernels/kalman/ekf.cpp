// Extended Kalman filter: a linear transition with a measurement and its
// Jacobian supplied as compiled callbacks, run over all periods in the
// caller's arena. Small state and observation counts dispatch once per call to
// a specialised loop; the generic loop runs the dense kernels of the linear
// filter's generic loop (kf_generic.hpp).
#include "kalman/ekf_internal.hpp"
#include "kalman/kalman.h"
#include "kalman/kf_generic.hpp"
#include "kalman/kf_kernels.hpp"

namespace {

namespace kf = vexal::kf;
namespace g = vexal::kf::generic;
using kf::copy_row;
using vexal::ekf::Slices;

/* The generic loop: the covariance work of kf_generic.hpp with the period's
   Jacobian H in place of C. Arena use beyond the slices' own meaning: KC holds
   A' for the whole call, K the period's H', temp_nn the product A P_prev,
   temp_mn H P_pred, temp_nm the gain transposed, PCt the transposed
   coefficient of the Joseph update and solve_f the reciprocals of the
   factor's diagonal. */
int ekf_generic(const ekf_inputs *in, const Slices &s, ekf_outputs *out) {
    const kf::kern::Ops &ops = kf::kern::kernels();
    const i64 T = in->T, n = in->n, m = in->m, k = in->k;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const bool shocks = in->return_shocks != 0 && hist;
    const bool y_filt = in->compute_y_filt != 0 && hist;
    const meas_fn meas = in->meas, jac = in->jac;
    const f64 *params = in->calib_params;
    const f64 const_term = (f64)m * VEXAL_LOG_2PI;
    ops.transpose(in->A, s.KC, n, n);
    const g::Cov c{ops,   n,         m,         sym,   in->jitter, in->A, s.KC, s.BQBT,
                   in->R, s.temp_nn, s.temp_mn, s.PCt, s.temp_nm,  s.S,   s.L,  s.solve_f};
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    bool prev_sym = sym && g::exactly_symmetric(in->P0, n);
    for (i64 t = 0; t < T; ++t) {
        g::predict(c, P_prev, prev_sym, s.P_pred);
        ops.matvec_t(s.KC, x_prev, s.x_pred, n, n);  // A' is still in cache
        // Both callbacks see the predicted state, the measurement first.
        meas(s.x_pred, params, s.y_pred);
        jac(s.x_pred, params, s.H);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        ops.transpose(s.H, s.K, m, n);
        g::innovation_cov(c, s.H, s.K, s.P_pred);
        if (g::cholesky(s.S, in->jitter, s.L, m) != 0) {
            *out->loglik = loglik;
            return KALMAN_NOT_POSITIVE_DEFINITE;
        }
        g::solve_innovation(s.L, s.v, s.u, s.S_inv_v, m);
        g::gain(c, s.H, s.P_pred);
        g::state_update(c, s.x_pred, s.v, s.x_filt);
        g::joseph(c, s.P_pred, s.P_filt);
        loglik += g::loglik_term(g::logdet(s.L, m), s.v, s.S_inv_v, m, const_term);
        if (shocks) {
            // The projection depends on this period's Jacobian: Q B' H'.
            kf_build_shock_projection(in->B, s.H, in->Q, s.temp_km, s.M, n, k, m);
            ops.matvec(s.M, s.S_inv_v, nullptr, out->eps_hat + t * k, k, m);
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
        prev_sym = sym;
    }
    *out->loglik = loglik;
    return KALMAN_OK;
}

}  // namespace

int ekf_hot_loop(const ekf_inputs *in, f64 *arena, ekf_outputs *out) {
    namespace ekf = vexal::ekf;
    const i64 n = in->n, m = in->m, k = in->k;
    const Slices s = kf::carve<Slices>(arena, n, m, k);
    kf_build_bqbt(in->B, in->Q, s.temp_nk, s.BQBT, n, k);
    if (const ekf::loop_fn loop = kf::fixed_loop(ekf::fixed_loops, n, m)) return loop(in, s, out);
    return ekf_generic(in, s, out);
}
