// The linear filter loop for any size (used where no size-specialised loop
// exists), on the kernel set of the processor's instruction set. The period's
// covariance work is that of kf_generic.hpp; once the predicted covariance has
// settled (kf_steady.cpp) the remaining periods run in the steady-state tail.
//
// Arena use beyond the slices' own meaning: KC holds A' for the whole call
// and K holds C' until the steady-state tail needs the gain there; temp_nn
// holds the product A P_prev and, at the end of a period, the settling test's
// scratch (5n, from a local array when n < 5); temp_mn holds C P_pred, temp_nm
// the gain transposed, PCt the transposed coefficient G' of the Joseph update,
// solve_f the reciprocals of the factor's diagonal and then, with solve_b
// after it, the settling test's 2m values; P_pred_buf and I_minus_KC hold the
// period's predicted covariance and the settling test's reference, swapping
// roles when the reference moves.
#include "kalman/kf_generic.hpp"
#include "kalman/kalman_internal.hpp"
#include "kalman/kf_kernels.hpp"

namespace vexal::kf {

namespace g = generic;

int generic_loop(const kf_inputs *in, const Slices &s, kf_outputs *out, const bool shocks) {
    const kern::Ops &ops = kern::kernels();
    const i64 n = in->n, m = in->m, k = in->k, T = in->T;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const f64 const_term = (f64)m * VEXAL_LOG_2PI;
    ops.transpose(in->A, s.KC, n, n);
    ops.transpose(in->C, s.K, m, n);  // C' until the gain needs the slot
    const g::Cov c{ops,   n,         m,         sym,   in->jitter, in->A, s.KC, s.BQBT,
                   in->R, s.temp_nn, s.temp_mn, s.PCt, s.temp_nm,  s.S,   s.L,  s.solve_f};
    f64 *const P_pred_slot[2] = {s.P_pred, s.I_minus_KC};
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    bool prev_sym = sym && g::exactly_symmetric(in->P0, n);
    SettleClock clock{T};
    int cur = 0;  // the slot of this period's P_pred; the other holds the reference's
    for (i64 t = 0; t < T; ++t) {
        f64 *P_pred = P_pred_slot[cur];
        g::predict(c, P_prev, prev_sym, P_pred);
        ops.matvec_t(s.KC, x_prev, s.x_pred, n, n);  // A' is still in cache
        ops.matvec(in->C, s.x_pred, in->d, s.y_pred, m, n);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        g::innovation_cov(c, in->C, s.K, P_pred);
        if (g::cholesky(s.S, in->jitter, s.L, m) != 0) {
            *out->loglik = loglik;
            return KALMAN_NOT_POSITIVE_DEFINITE;
        }
        g::solve_innovation(s.L, s.v, s.u, s.S_inv_v, m);
        g::gain(c, in->C, P_pred);
        g::state_update(c, s.x_pred, s.v, s.x_filt);
        g::joseph(c, P_pred, s.P_filt);
        // The settling test, against the reference period's P_pred; period 0
        // is the first reference.
        bool settled = false, reset = t == 0;
        if (t > 0 && clock.due(t)) {
            f64 small[20];  // the test's scratch (5n) when temp_nn is too short
            f64 *const work = n >= 5 ? s.temp_nn : small, *const src = work + 2 * n;
            chain_sources(in->A, n, src);
            const f64 change =
                cov_change(P_pred, P_pred_slot[1 - cur], s.P_filt, in->A, src, n, n, sym, work);
            settled = clock.settled(t, change, &reset);
            if (settled && clock.wants_decay_time(t)) {  // once per call at most
                const ClosedLoop F{in->A, s.KC, s.temp_nm, n, in->C, &ops};
                clock.slow = closed_loop_periods(F, work, n, m, work + 3 * n, s.solve_f);
                settled = clock.waited(t);
            }
            settled = settled && innovations_resolved(in->C, s.L, work + n, n, m, s.solve_f);
        }
        if (reset) cur = 1 - cur;  // this period's P_pred becomes the reference
        loglik += g::loglik_term(g::logdet(s.L, m), s.v, s.S_inv_v, m, const_term);
        if (shocks) ops.matvec(s.M, s.S_inv_v, nullptr, out->eps_hat + t * k, k, m);
        if (hist) {
            ops.matvec(in->C, s.x_filt, in->d, s.y_filt, m, n);
            copy_row(out->x_pred, t, s.x_pred, n);
            copy_row(out->x_filt, t, s.x_filt, n);
            copy_row(out->P_pred, t, P_pred, n * n);
            copy_row(out->P_filt, t, s.P_filt, n * n);
            copy_row(out->y_pred, t, s.y_pred, m);
            copy_row(out->y_filt, t, s.y_filt, m);
            copy_row(out->innov, t, s.v, m);
            copy_row(out->std_innov, t, s.u, m);
            copy_row(out->S, t, s.S, m * m);
        }
        x_prev = s.x_filt;
        P_prev = s.P_filt;
        prev_sym = sym;
        if (settled && t + 1 < T) {
            ops.transpose(s.temp_nm, s.K, m, n);  // the tail reads the gain as n x m
            return steady_tail(in, s, out, shocks, t + 1, loglik, P_pred, s.P_filt);
        }
    }
    *out->loglik = loglik;
    return KALMAN_OK;
}

}  // namespace vexal::kf
