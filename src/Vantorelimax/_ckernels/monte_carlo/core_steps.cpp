// Copy, simulation and filter steps with their runners. Each flat block is laid
// out by one function over an arena cursor: the step carves it, the sizer walks
// it without a buffer. The order-1 recursion is specialised for small state
// counts, where the fixed trip counts unroll.
#include "monte_carlo/core_steps.h"

#include <cstring>

#include "_common/vexal_arena.hpp"
#include "core/pruned.hpp"
#include "monte_carlo/steps.hpp"

using vexal::arena_cursor;
using vexal::mc::as;
using vexal::mc::vexal_mc_finish_status;

namespace {

// ---- simulation rows

struct order1_row {
    f64 *A, *B, *x0, *shock, *params;
};

void order1_layout(arena_cursor<f64> &c, i64 n, i64 k, i64 T, i64 n_par, order1_row &r) {
    c.take(r.A, n, n);
    c.take(r.B, n, k);
    c.take(r.x0, n);
    c.take(r.shock, T, k);
    c.take(r.params, n_par);
}

struct order2_row {
    vexal::core::pruned_model model;
    const f64 *steady_state, *x0;
    f64 *shock, *params;
    vexal::core::pruned_scratch scratch;
};

void order2_layout(arena_cursor<f64> &c, i64 nx, i64 ny, i64 ne, i64 T, i64 n_par, order2_row &r) {
    vexal::core::pruned_model &m = r.model;
    m.hx = c.take(nx, nx);
    m.gx = c.take(ny, nx);
    m.bx = c.take(nx, ne);
    m.hxx = c.take(nx, nx, nx);
    m.gxx = c.take(ny, nx, nx);
    m.hss = c.take(nx);
    m.gss = c.take(ny);
    m.nx = nx;
    m.ny = ny;
    m.ne = ne;
    r.steady_state = c.take(vexal::wrap_add(nx, ny));
    r.x0 = c.take(nx);
    c.take(r.shock, T, ne);
    c.take(r.params, n_par);
    vexal::core::pruned_scratch_layout(c, nx, r.scratch);
}

// x_t = A x_(t-1) + B e_t, written to row t of states; the previous state is
// read back from the row (a callback that changes it changes the path).
template <int NC>
void order1_loop(const f64 *A, const f64 *B, const f64 *x0, const f64 *shock, f64 *params, i64 T,
                 i64 n_rt, i64 k, i64 m, vexal_measurement_fn meas, f64 *states, f64 *obs) {
    const i64 n = NC > 0 ? NC : n_rt;
    const f64 *prev = x0;
    for (i64 t = 0; t < T; ++t) {
        f64 *x = states + t * n;
        const f64 *e = shock + t * k;
        for (i64 i = 0; i < n; ++i) {
            const f64 *Ai = A + i * n;
            const f64 *Bi = B + i * k;
            f64 acc = 0.0;
            for (i64 j = 0; j < n; ++j) acc += Ai[j] * prev[j];
            for (i64 j = 0; j < k; ++j) acc += Bi[j] * e[j];
            x[i] = acc;
        }
        if (m > 0) meas(x, params, obs + t * m);
        prev = x;
    }
}

// ---- filter blocks

// Linear and extended output block: [x_pred | x_filt | P_pred | P_filt | y_pred |
// y_filt | innov | std_innov | S | eps_hat? | loglik].
void kf_output_layout(arena_cursor<f64> &c, i64 T, i64 n, i64 m, i64 k, int return_shocks,
                      kf_outputs &out) {
    c.take(out.x_pred, T, n);
    c.take(out.x_filt, T, n);
    c.take(out.P_pred, T, n, n);
    c.take(out.P_filt, T, n, n);
    c.take(out.y_pred, T, m);
    c.take(out.y_filt, T, m);
    c.take(out.innov, T, m);
    c.take(out.std_innov, T, m);
    c.take(out.S, T, m, m);
    out.eps_hat = return_shocks ? c.take(T, k) : nullptr;
    c.take(out.loglik, 1);
}

// [x_pred | x_filt | P_pred | P_filt | y_pred | y_filt | innov | std_innov | S |
// loglik | x1_pred | x2_pred | x1_filt | x2_filt].
void ukf_output_layout(arena_cursor<f64> &c, i64 T, i64 ns, i64 nc, i64 no, ukf_outputs &out) {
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
    c.take(out.loglik, 1);
    c.take(out.x1_pred, T, ns);
    c.take(out.x2_pred, T, ns);
    c.take(out.x1_filt, T, ns);
    c.take(out.x2_filt, T, ns);
}

// [A | B | C | d | Q | R | y | x0 | P0].
void kf_input_layout(arena_cursor<const f64> &c, i64 T, i64 n, i64 m, i64 k, kf_inputs &in) {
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

// The f64 count of a layout walked without buffers (T const for read-only blocks).
template <class T = f64, class Layout> i64 walked_count(Layout layout) {
    return vexal::walked_size<T>(layout).n_float;
}

}  // namespace

// ---- copy and simulation steps

VEXAL_API void vexal_add_payload_step(const f64 *input, i64 n, int input_batched, i64 rep_idx,
                                      f64 *output) {
    if (n <= 0) return;
    std::memcpy(output, input + (input_batched ? rep_idx * n : 0), sizeof(f64) * n);
}

VEXAL_API void vexal_raw_model_data_step(const f64 *states_input, i64 n_states, int states_batched,
                                         f64 *states_output, const f64 *observables_input,
                                         i64 n_observables, int observables_batched, i64 rep_idx,
                                         f64 *observables_output) {
    if (n_states > 0)
        std::memcpy(states_output, states_input + (states_batched ? rep_idx * n_states : 0),
                    sizeof(f64) * n_states);
    if (n_observables > 0)
        std::memcpy(observables_output,
                    observables_input + (observables_batched ? rep_idx * n_observables : 0),
                    sizeof(f64) * n_observables);
}

VEXAL_API i64 vexal_simulate_order1_arena_size(i64 n, i64 k, i64 T, i64 n_par) {
    order1_row r;
    return walked_count([&](auto &c, auto &) { order1_layout(c, n, k, T, n_par, r); });
}

VEXAL_API void vexal_simulate_order1_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 n, i64 k, i64 n_par, i64 m, f64 *simout) {
    if (T < 1) return;
    arena_cursor<f64> c(arena);
    order1_row r;
    order1_layout(c, n, k, T, n_par, r);
    f64 *obs = simout + T * n;
    switch (n) {
#define VEXAL_ORDER1_CASE(N)                                                                     \
    case N:                                                                                      \
        order1_loop<N>(r.A, r.B, r.x0, r.shock, r.params, T, n, k, m, measurement, simout, obs); \
        break;
        VEXAL_ORDER1_CASE(1)
        VEXAL_ORDER1_CASE(2)
        VEXAL_ORDER1_CASE(3)
        VEXAL_ORDER1_CASE(4)
        VEXAL_ORDER1_CASE(5)
        VEXAL_ORDER1_CASE(6)
        VEXAL_ORDER1_CASE(8)
#undef VEXAL_ORDER1_CASE
        default:
            order1_loop<0>(r.A, r.B, r.x0, r.shock, r.params, T, n, k, m, measurement, simout, obs);
    }
}

VEXAL_API i64 vexal_simulate_order2_arena_size(i64 n_state, i64 n_var, i64 n_exog, i64 T,
                                               i64 n_par) {
    const i64 ny = vexal::wrap_sub(n_var, n_state);
    order2_row r;
    return walked_count(
        [&](auto &c, auto &) { order2_layout(c, n_state, ny, n_exog, T, n_par, r); });
}

// The pruned recursion of core/pruned.hpp on the row's blocks; each period's
// row of simout [states | controls] is shifted to levels before the callback
// sees it.
VEXAL_API void vexal_simulate_order2_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 nx, i64 ny, i64 n_exog, i64 n_par, i64 m,
                                          f64 *simout) {
    arena_cursor<f64> c(arena);
    order2_row r;
    order2_layout(c, nx, ny, n_exog, T, n_par, r);
    const i64 nv = nx + ny;
    f64 *obs = simout + T * nv;
    vexal::core::simulate_pruned<vexal::core::risk_term::last>(
        r.model, r.x0, r.shock, T, r.scratch, simout, nv, simout + nx, nv, [&](i64 t) {
            f64 *row = simout + t * nv;
            for (i64 j = 0; j < nv; ++j) row[j] += r.steady_state[j];
            if (m > 0) measurement(row, r.params, obs + t * m);
        });
}

VEXAL_MC_STEP(vexal_mc_payload_runner) {
    const auto &c = as<vexal_mc_payload_step_ctx>(ctx_ptr);
    vexal_add_payload_step(c.input, c.n, c.input_batched, rep_idx, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_raw_model_data_runner) {
    const auto &c = as<vexal_mc_raw_model_data_step_ctx>(ctx_ptr);
    vexal_raw_model_data_step(c.states_input, c.n_states, c.states_batched, float_out,
                              c.observables_input, c.n_observables, c.observables_batched, rep_idx,
                              float_out + c.n_states);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_simulate_order1_runner) {
    const auto &c = as<vexal_mc_simulate_order1_step_ctx>(ctx_ptr);
    if (c.shocks)
        vexal_mc_shock_draw(c.shocks, rep_idx, float_in_work + c.shock_scratch_offset,
                            float_in_work + vexal_simulate_order1_shock_offset(c.n, c.k));
    vexal_simulate_order1_step(float_in_work, c.measurement, c.T, c.n, c.k, c.n_par, c.m,
                               float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_simulate_order2_runner) {
    const auto &c = as<vexal_mc_simulate_order2_step_ctx>(ctx_ptr);
    if (c.shocks)
        vexal_mc_shock_draw(
            c.shocks, rep_idx, float_in_work + c.shock_scratch_offset,
            float_in_work + vexal_simulate_order2_shock_offset(c.n_state, c.n_ctrl, c.n_exog));
    vexal_simulate_order2_step(float_in_work, c.measurement, c.T, c.n_state, c.n_ctrl, c.n_exog,
                               c.n_par, c.m, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

// ---- filter steps: each kernel lays the filter's records over the flat input
// and output blocks and runs the filter with every history on; the runners
// take the filter arena right after the input block of the work row.

VEXAL_API i64 vexal_filter_linear_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                   const i64 T) {
    kf_inputs in;
    return walked_count<const f64>([&](auto &c, auto &) { kf_input_layout(c, T, n, m, k, in); });
}

VEXAL_API i64 vexal_filter_linear_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                    const i64 T, const int return_shocks) {
    kf_outputs out;
    return walked_count(
        [&](auto &c, auto &) { kf_output_layout(c, T, n, m, k, return_shocks, out); });
}

VEXAL_API int vexal_filter_linear_step(const f64 *input_arena, f64 *scratch_arena, const i64 T,
                                       const i64 n, const i64 m, const i64 k, const int symmetrize,
                                       const f64 jitter, const int return_shocks,
                                       f64 *output_arena) {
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
    return vexal_filter_linear_output_arena_size(n, m, k, T, return_shocks);
}

VEXAL_API int vexal_filter_extended_step(const f64 *input_arena, f64 *scratch_arena,
                                         const meas_fn meas, const meas_fn jac, const i64 T,
                                         const i64 n, const i64 m, const i64 k, const i64 n_par,
                                         const int symmetrize, const f64 jitter,
                                         const int return_shocks, f64 *output_arena) {
    ekf_outputs out;
    arena_cursor<f64> o(output_arena);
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
    const i64 size = vexal_filter_linear_input_arena_size(c.n, c.m, c.k, c.T);
    const int status =
        vexal_filter_linear_step(float_in_work, float_in_work + size, c.T, c.n, c.m, c.k,
                                 c.symmetrize, c.jitter, c.return_shocks, float_out);
    vexal_mc_finish_status(int_out, status);
    return status;
}

VEXAL_MC_STEP(vexal_mc_filter_extended_runner) {
    const auto &c = as<vexal_mc_filter_extended_step_ctx>(ctx_ptr);
    const i64 size = vexal_filter_extended_input_arena_size(c.n, c.m, c.k, c.T, c.n_par);
    const int status = vexal_filter_extended_step(
        float_in_work, float_in_work + size, c.measurement, c.jacobian, c.T, c.n, c.m, c.k, c.n_par,
        c.symmetrize, c.jitter, c.return_shocks, float_out);
    vexal_mc_finish_status(int_out, status);
    return status;
}

VEXAL_MC_STEP(vexal_mc_filter_unscented_runner) {
    const auto &c = as<vexal_mc_filter_unscented_step_ctx>(ctx_ptr);
    const i64 size = vexal_filter_unscented_input_arena_size(c.n_state, c.n_ctrl, c.n_exog, c.n_obs,
                                                             c.T, c.n_par);
    // The unscented filter returns 0, -2 or -3, all of which fit an int unchanged.
    const int status = (int)vexal_filter_unscented_step(
        float_in_work, float_in_work + size, c.measurement, c.T, c.n_state, c.n_ctrl, c.n_exog,
        c.n_obs, c.n_par, c.alpha, c.beta, c.kappa, c.symmetrize, c.jitter, float_out);
    vexal_mc_finish_status(int_out, status);
    return status;
}
