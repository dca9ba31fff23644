// Filter steps with their runners: each kernel lays the filter's records over
// the flat input and output blocks of one replication and runs the filter with
// every history on. Each block is laid out by one function over an arena
// cursor: the step carves it, the sizer walks it without a buffer.
#include "monte_carlo/filter_steps.h"

#include "_common/vexal_arena.hpp"
#include "monte_carlo/steps.hpp"

using vexal::arena_cursor;
using vexal::mc::as;
using vexal::mc::vexal_mc_finish_status;
using vexal::mc::walked_count;

namespace {

// ---- filter blocks

// Linear and extended output block: [x_pred | x_filt | P_pred | P_filt | y_pred |
// y_filt | innov | std_innov | S | eps_hat? | loglik].
void kf_output_layout(arena_cursor<f64> &c, i64 T, i64 n, i64 m, i64 k, int return_shocks,
                      kf_outputs &out) {
    // The layout fixes the output row's order: the linear and extended steps carve it, and the
    // linear sizer walks it, so a change here moves every offset and every size at once. Example
    // with T=2, n=m=k=1: nine blocks of 2 plus loglik gives 19 entries, or 21 with return_shocks.
    c.take(out.x_pred, T, n);
    c.take(out.x_filt, T, n);
    c.take(out.P_pred, T, n, n);
    c.take(out.P_filt, T, n, n);
    c.take(out.y_pred, T, m);
    c.take(out.y_filt, T, m);
    c.take(out.innov, T, m);
    c.take(out.std_innov, T, m);
    c.take(out.S, T, m, m);
    // With return_shocks at 0 the cursor takes nothing, so loglik follows S directly and the
    // pointer handed to the filter is null.
    out.eps_hat = return_shocks ? c.take(T, k) : nullptr;
    c.take(out.loglik, 1);
}

// [x_pred | x_filt | P_pred | P_filt | y_pred | y_filt | innov | std_innov | S |
// loglik | x1_pred | x2_pred | x1_filt | x2_filt].
void ukf_output_layout(arena_cursor<f64> &c, i64 T, i64 ns, i64 nc, i64 no, ukf_outputs &out) {
    // The mean histories hold ns+nc entries per period, but the covariances are square in 2*ns,
    // the stacked first- and second-order state parts that the x1/x2 histories hold ns each.
    const i64 nv = vexal::wrap_add(ns, nc), nz = vexal::wrap_mul(2, ns);
    c.take(out.x_pred, T, nv);
    c.take(out.x_filt, T, nv);
    c.take(out.P_pred, T, nz, nz);
    c.take(out.P_filt, T, nz, nz);
    c.take(out.y_pred, T, no);
    c.take(out.y_filt, T, no);
    c.take(out.innov, T, no);
    c.take(out.std_innov, T, no);
    c.take(out.S, T, no, no);
    // Here loglik comes before the four pruned-state histories, not last as in the linear layout,
    // so the two output rows cannot be read with one offset for the log-likelihood.
    c.take(out.loglik, 1);
    c.take(out.x1_pred, T, ns);
    c.take(out.x2_pred, T, ns);
    c.take(out.x1_filt, T, ns);
    c.take(out.x2_filt, T, ns);
}

// [A | B | C | d | Q | R | y | x0 | P0].
void kf_input_layout(arena_cursor<const f64> &c, i64 T, i64 n, i64 m, i64 k, kf_inputs &in) {
    // The caller fills the input block in exactly this order; the filter reads each matrix through
    // these pointers, so reordering takes would silently swap matrices.
    in.A = c.take(n, n);
    in.B = c.take(n, k);
    in.C = c.take(m, n);
    in.d = c.take(m);
    in.Q = c.take(k, k);
    in.R = c.take(m, m);
    in.y = c.take(T, m);
    in.x0 = c.take(n);
    in.P0 = c.take(n, n);
}

// [A | B | calib_params | Q | R | y | x0 | P0].
void ekf_input_layout(arena_cursor<const f64> &c, i64 T, i64 n, i64 m, i64 k, i64 n_par,
                      ekf_inputs &in) {
    in.A = c.take(n, n);
    in.B = c.take(n, k);
    // calib_params stands where the linear layout has C and d, passed through to the measurement
    // and Jacobian callbacks instead of a fixed observation matrix.
    in.calib_params = c.take(n_par);
    in.Q = c.take(k, k);
    in.R = c.take(m, m);
    in.y = c.take(T, m);
    in.x0 = c.take(n);
    in.P0 = c.take(n, n);
}

// [hx | gx | bx | hxx | gxx | hss | gss | steady_state | params | Q | R | obs | z0 | P0].
void ukf_input_layout(arena_cursor<const f64> &c, i64 T, i64 ns, i64 nc, i64 ne, i64 no, i64 n_par,
                      ukf_inputs &in) {
    // z0 and P0 are sized 2*ns to match the stacked pruned state and the covariance histories of
    // the output layout.
    const i64 nz = vexal::wrap_mul(2, ns);
    in.hx = c.take(ns, ns);
    in.gx = c.take(nc, ns);
    in.bx = c.take(ns, ne);
    in.hxx = c.take(ns, ns, ns);
    in.gxx = c.take(nc, ns, ns);
    in.hss = c.take(ns);
    in.gss = c.take(nc);
    in.steady_state = c.take(vexal::wrap_add(ns, nc));
    in.params = c.take(n_par);
    in.Q = c.take(ne, ne);
    in.R = c.take(no, no);
    in.obs = c.take(T, no);
    in.z0 = c.take(nz);
    in.P0 = c.take(nz, nz);
}

}  // namespace

// ---- steps; the runners take the filter arena right after the input block of
// the work row.

VEXAL_API i64 vexal_filter_linear_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                   const i64 T) {
    // The layout only fills in's pointers, which are discarded; the sizer returns the count the
    // cursor walked, so it always agrees with the step's carving.
    kf_inputs in;
    return walked_count<const f64>([&](auto &c, auto &) { kf_input_layout(c, T, n, m, k, in); });
}

VEXAL_API i64 vexal_filter_linear_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                    const i64 T, const int return_shocks) {
    kf_outputs out;
    return walked_count(
        [&](auto &c, auto &) { kf_output_layout(c, T, n, m, k, return_shocks, out); });
}

// scratch_arena is a separate region that the runners place right after the input block in the
// same work row; the input block is only read.
VEXAL_API int vexal_filter_linear_step(const f64 *input_arena, f64 *scratch_arena, const i64 T,
                                       const i64 n, const i64 m, const i64 k, const int symmetrize,
                                       const f64 jitter, const int return_shocks,
                                       f64 *output_arena) {
    // Output and input are carved by independent cursors over separate buffers, so the order of
    // the two carvings does not matter.
    kf_outputs out;
    arena_cursor<f64> o(output_arena);
    kf_output_layout(o, T, n, m, k, return_shocks, out);
    kf_inputs in;
    arena_cursor<const f64> p(input_arena);
    kf_input_layout(p, T, n, m, k, in);
    in.n = n;
    in.m = m;
    in.k = k;
    in.T = T;
    in.symmetrize = symmetrize;
    in.jitter = jitter;
    in.return_shocks = return_shocks;
    // History storage is always on, so every per-period block of the output row is written, not
    // just the final state and log-likelihood.
    in.store_history = 1;
    return kf_hot_loop(&in, scratch_arena, &out);
}

VEXAL_API i64 vexal_filter_extended_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                     const i64 T, const i64 n_par) {
    ekf_inputs in;
    return walked_count<const f64>(
        [&](auto &c, auto &) { ekf_input_layout(c, T, n, m, k, n_par, in); });
}

VEXAL_API i64 vexal_filter_extended_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                      const i64 T, const int return_shocks) {
    // The extended step lays out its outputs with the linear output layout, so its size is the
    // linear one by construction.
    return vexal_filter_linear_output_arena_size(n, m, k, T, return_shocks);
}

VEXAL_API int vexal_filter_extended_step(const f64 *input_arena, f64 *scratch_arena,
                                         const meas_fn meas, const meas_fn jac, const i64 T,
                                         const i64 n, const i64 m, const i64 k, const i64 n_par,
                                         const int symmetrize, const f64 jitter,
                                         const int return_shocks, f64 *output_arena) {
    ekf_outputs out;
    arena_cursor<f64> o(output_arena);
    // ekf_outputs is passed to the same layout as kf_outputs, which keeps the two output rows
    // identical in shape.
    kf_output_layout(o, T, n, m, k, return_shocks, out);
    ekf_inputs in;
    arena_cursor<const f64> p(input_arena);
    ekf_input_layout(p, T, n, m, k, n_par, in);
    in.meas = meas;
    in.jac = jac;
    in.T = T;
    in.n = n;
    in.m = m;
    in.k = k;
    in.n_par = n_par;
    in.jitter = jitter;
    in.symmetrize = symmetrize;
    // y_filt is requested explicitly so that block of the output row is filled for the extended
    // filter as well.
    in.compute_y_filt = 1;
    in.return_shocks = return_shocks;
    in.store_history = 1;
    return ekf_hot_loop(&in, scratch_arena, &out);
}

VEXAL_API i64 vexal_filter_unscented_input_arena_size(const i64 n_state, const i64 n_ctrl,
                                                      const i64 n_exog, const i64 n_obs,
                                                      const i64 T, const i64 n_par) {
    ukf_inputs in;
    return walked_count<const f64>([&](auto &c, auto &) {
        ukf_input_layout(c, T, n_state, n_ctrl, n_exog, n_obs, n_par, in);
    });
}

VEXAL_API i64 vexal_filter_unscented_output_arena_size(const i64 n_state, const i64 n_ctrl,
                                                       const i64 n_obs, const i64 T) {
    ukf_outputs out;
    return walked_count(
        [&](auto &c, auto &) { ukf_output_layout(c, T, n_state, n_ctrl, n_obs, out); });
}

// Unlike the other two steps, this one passes back the i64 status of ukf_hot_loop unchanged.
VEXAL_API i64 vexal_filter_unscented_step(const f64 *input_arena, f64 *scratch_arena,
                                          const meas_fn meas, const i64 T, const i64 n_state,
                                          const i64 n_ctrl, const i64 n_exog, const i64 n_obs,
                                          const i64 n_par, const f64 alpha, const f64 beta,
                                          const f64 kappa, const int symmetrize, const f64 jitter,
                                          f64 *output_arena) {
    ukf_outputs out;
    arena_cursor<f64> o(output_arena);
    ukf_output_layout(o, T, n_state, n_ctrl, n_obs, out);
    ukf_inputs in;
    arena_cursor<const f64> p(input_arena);
    ukf_input_layout(p, T, n_state, n_ctrl, n_exog, n_obs, n_par, in);
    in.meas = meas;
    in.T = T;
    in.n_state = n_state;
    in.n_ctrl = n_ctrl;
    in.n_exog = n_exog;
    in.n_obs = n_obs;
    in.n_params = n_par;
    in.alpha = alpha;
    in.beta = beta;
    in.kappa = kappa;
    in.jitter = jitter;
    in.symmetrize = symmetrize;
    in.store_history = 1;
    return ukf_hot_loop(&in, scratch_arena, &out);
}

VEXAL_MC_STEP(vexal_mc_filter_linear_runner) {
    const auto &c = as<vexal_mc_filter_linear_step_ctx>(ctx_ptr);
    // The input block size is also the offset of the filter arena. Example with n=m=k=1, T=2: A,
    // B, C, d, Q, R, x0 and P0 take one entry each and y takes two, so the arena starts at
    // float_in_work+10.
    const i64 size = vexal_filter_linear_input_arena_size(c.n, c.m, c.k, c.T);
    const int status =
        vexal_filter_linear_step(float_in_work, float_in_work + size, c.T, c.n, c.m, c.k,
                                 c.symmetrize, c.jitter, c.return_shocks, float_out);
    vexal_mc_finish_status(int_out, status);
    return status;
}

VEXAL_MC_STEP(vexal_mc_filter_extended_runner) {
    const auto &c = as<vexal_mc_filter_extended_step_ctx>(ctx_ptr);
    // n_par enters the size because calib_params lies inside the extended input block, which
    // shifts the arena start.
    const i64 size = vexal_filter_extended_input_arena_size(c.n, c.m, c.k, c.T, c.n_par);
    const int status = vexal_filter_extended_step(
        float_in_work, float_in_work + size, c.measurement, c.jacobian, c.T, c.n, c.m, c.k, c.n_par,
        c.symmetrize, c.jitter, c.return_shocks, float_out);
    vexal_mc_finish_status(int_out, status);
    return status;
}

VEXAL_MC_STEP(vexal_mc_filter_unscented_runner) {
    const auto &c = as<vexal_mc_filter_unscented_step_ctx>(ctx_ptr);
    // The unscented input size depends on n_exog through bx and Q, though the output size does
    // not.
    const i64 size = vexal_filter_unscented_input_arena_size(c.n_state, c.n_ctrl, c.n_exog, c.n_obs,
                                                             c.T, c.n_par);
    // The unscented filter returns its statuses (kalman.h) as i64; each fits an int.
    const int status = (int)vexal_filter_unscented_step(
        float_in_work, float_in_work + size, c.measurement, c.T, c.n_state, c.n_ctrl, c.n_exog,
        c.n_obs, c.n_par, c.alpha, c.beta, c.kappa, c.symmetrize, c.jitter, float_out);
    // The narrowed status goes both to the int row and to the caller, so the two always agree.
    vexal_mc_finish_status(int_out, status);
    return status;
}
