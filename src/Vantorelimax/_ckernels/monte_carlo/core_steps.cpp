// Copy and simulation steps with their runners. The order-1 recursion is
// specialised for small state counts, where the fixed trip counts unroll.
#include "monte_carlo/core_steps.h"

#include <cstring>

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
    return n * (n + k) + n + k * T + n_par;
}

namespace {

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

}  // namespace

VEXAL_API void vexal_simulate_order1_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 n, i64 k, i64 n_par, i64 m, f64 *simout) {
    if (T < 1) return;
    const f64 *A = arena;
    const f64 *B = A + n * n;
    const f64 *x0 = B + n * k;
    const f64 *shock = arena + vexal_simulate_order1_shock_offset(n, k);
    f64 *params = const_cast<f64 *>(shock) + T * k;
    f64 *obs = simout + T * n;
    switch (n) {
#define VEXAL_ORDER1_CASE(N) \
    case N: order1_loop<N>(A, B, x0, shock, params, T, n, k, m, measurement, simout, obs); break;
        VEXAL_ORDER1_CASE(1)
        VEXAL_ORDER1_CASE(2)
        VEXAL_ORDER1_CASE(3)
        VEXAL_ORDER1_CASE(4)
        VEXAL_ORDER1_CASE(5)
        VEXAL_ORDER1_CASE(6)
        VEXAL_ORDER1_CASE(8)
#undef VEXAL_ORDER1_CASE
        default: order1_loop<0>(A, B, x0, shock, params, T, n, k, m, measurement, simout, obs);
    }
}

VEXAL_API i64 vexal_simulate_order2_arena_size(i64 n_state, i64 n_var, i64 n_exog, i64 T,
                                               i64 n_par) {
    const i64 nx = n_state;
    return nx * (nx * n_var + n_exog + 5 + nx + n_var) + 2 * n_var + n_exog * T + n_par;
}

VEXAL_API void vexal_simulate_order2_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 nx, i64 ny, i64 n_exog, i64 n_par, i64 m,
                                          f64 *simout) {
    const i64 ne = n_exog, nv = nx + ny;
    const f64 *hx = arena;
    const f64 *gx = hx + nx * nx;
    const f64 *bx = gx + ny * nx;
    const f64 *hxx = bx + nx * ne;
    const f64 *gxx = hxx + nx * nx * nx;
    const f64 *hss = gxx + ny * nx * nx;
    const f64 *gss = hss + nx;
    const f64 *ss = gss + ny;
    const f64 *x0 = ss + nv;
    const f64 *shock = x0 + nx;
    f64 *params = const_cast<f64 *>(shock) + T * ne;
    f64 *x1_cur = params + n_par;
    f64 *x1_next = x1_cur + nx;
    f64 *x2_cur = x1_next + nx;
    f64 *x2_next = x2_cur + nx;
    f64 *outer = x2_next + nx;
    for (i64 i = 0; i < nx; ++i) {
        x1_cur[i] = x0[i];
        x2_cur[i] = 0.0;
    }
    f64 *obs = simout + T * nv;
    for (i64 t = 0; t < T; ++t) {
        const f64 *e = shock + t * ne;
        f64 *row = simout + t * nv;
        for (i64 j = 0; j < nx; ++j)
            for (i64 q = 0; q < nx; ++q) outer[j * nx + q] = x1_cur[j] * x1_cur[q];
        for (i64 i = 0; i < nx; ++i) {
            const f64 *hxi = hx + i * nx;
            const f64 *bxi = bx + i * ne;
            const f64 *hxxi = hxx + i * nx * nx;
            f64 a1 = 0.0, a2 = 0.0, q2 = 0.0;
            for (i64 q = 0; q < nx; ++q) {
                a1 += hxi[q] * x1_cur[q];
                a2 += hxi[q] * x2_cur[q];
            }
            for (i64 j = 0; j < ne; ++j) a1 += bxi[j] * e[j];
            for (i64 j = 0; j < nx * nx; ++j) q2 += hxxi[j] * outer[j];
            x1_next[i] = a1;
            x2_next[i] = 0.5 * hss[i] + a2 + 0.5 * q2;
            row[i] = a1 + x2_next[i];
        }
        if (ny > 0) {
            for (i64 j = 0; j < nx; ++j)
                for (i64 q = 0; q < nx; ++q) outer[j * nx + q] = x1_next[j] * x1_next[q];
            for (i64 i = 0; i < ny; ++i) {
                const f64 *gxi = gx + i * nx;
                const f64 *gxxi = gxx + i * nx * nx;
                f64 a = 0.0, q2 = 0.0;
                for (i64 q = 0; q < nx; ++q) a += gxi[q] * (x1_next[q] + x2_next[q]);
                for (i64 j = 0; j < nx * nx; ++j) q2 += gxxi[j] * outer[j];
                row[nx + i] = 0.5 * gss[i] + a + 0.5 * q2;
            }
        }
        for (i64 j = 0; j < nv; ++j) row[j] += ss[j];
        if (m > 0) measurement(row, params, obs + t * m);
        f64 *tmp = x1_cur;
        x1_cur = x1_next;
        x1_next = tmp;
        tmp = x2_cur;
        x2_cur = x2_next;
        x2_next = tmp;
    }
}

VEXAL_API int vexal_mc_payload_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                      f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT int_work,
                                      i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_payload_step_ctx *>(ctx_ptr);
    vexal_add_payload_step(c->input, c->n, c->input_batched, rep_idx, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_API int vexal_mc_raw_model_data_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                             f64 *VEXAL_RESTRICT float_out,
                                             i64 *VEXAL_RESTRICT int_work,
                                             i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_raw_model_data_step_ctx *>(ctx_ptr);
    vexal_raw_model_data_step(c->states_input, c->n_states, c->states_batched, float_out,
                              c->observables_input, c->n_observables, c->observables_batched,
                              rep_idx, float_out + c->n_states);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_API int vexal_mc_simulate_order1_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_simulate_order1_step_ctx *>(ctx_ptr);
    if (c->shocks)
        vexal_mc_shock_draw(c->shocks, rep_idx, float_in_work + c->shock_scratch_offset,
                            float_in_work + vexal_simulate_order1_shock_offset(c->n, c->k));
    vexal_simulate_order1_step(float_in_work, c->measurement, c->T, c->n, c->k, c->n_par, c->m,
                               float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

VEXAL_API int vexal_mc_simulate_order2_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_simulate_order2_step_ctx *>(ctx_ptr);
    if (c->shocks)
        vexal_mc_shock_draw(
            c->shocks, rep_idx, float_in_work + c->shock_scratch_offset,
            float_in_work + vexal_simulate_order2_shock_offset(c->n_state, c->n_ctrl, c->n_exog));
    vexal_simulate_order2_step(float_in_work, c->measurement, c->T, c->n_state, c->n_ctrl,
                               c->n_exog, c->n_par, c->m, float_out);
    vexal_mc_finish_status(int_out);
    return 0;
}

// ---- Filter steps: each kernel lays the filter's records over the flat input
// and output blocks and runs the filter with every history on; the runners
// take the filter arena right after the input block of the work row.

namespace {

// Hands a filter status to the int output lane (when there is one) and back.
inline int finish_filter_status(int status, i64 *int_out) {
    if (int_out) int_out[0] = (i64)status;
    return status;
}

// Linear and extended output block: [x_pred | x_filt | P_pred | P_filt | y_pred |
// y_filt | innov | std_innov | S | eps_hat? | loglik].
void carve_kf_outputs(f64 *o, i64 T, i64 n, i64 m, i64 k, int return_shocks, kf_outputs *out) {
    out->x_pred = o;
    o += T * n;
    out->x_filt = o;
    o += T * n;
    out->P_pred = o;
    o += T * n * n;
    out->P_filt = o;
    o += T * n * n;
    out->y_pred = o;
    o += T * m;
    out->y_filt = o;
    o += T * m;
    out->innov = o;
    o += T * m;
    out->std_innov = o;
    o += T * m;
    out->S = o;
    o += T * m * m;
    if (return_shocks) {
        out->eps_hat = o;
        o += T * k;
    } else {
        out->eps_hat = nullptr;
    }
    out->loglik = o;
}

}  // namespace

VEXAL_API i64 vexal_filter_linear_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                   const i64 T) {
    return n * (2 * n + m + k) + n + k * k + m * (m + T) + m;
}

VEXAL_API i64 vexal_filter_linear_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                    const i64 T, const int return_shocks) {
    return 2 * T * n + 2 * T * n * n + 4 * T * m + T * m * m + (return_shocks ? T * k : 0) + 1;
}

VEXAL_API int vexal_filter_linear_step(const f64 *input_arena, f64 *scratch_arena, const i64 T,
                                       const i64 n, const i64 m, const i64 k,
                                       const int symmetrize, const f64 jitter,
                                       const int return_shocks, f64 *output_arena) {
    kf_outputs out;
    carve_kf_outputs(output_arena, T, n, m, k, return_shocks, &out);
    kf_inputs in;
    const f64 *p = input_arena;
    in.A = p;
    p += n * n;
    in.B = p;
    p += n * k;
    in.C = p;
    p += m * n;
    in.d = p;
    p += m;
    in.Q = p;
    p += k * k;
    in.R = p;
    p += m * m;
    in.y = p;
    p += T * m;
    in.x0 = p;
    p += n;
    in.P0 = p;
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
    return 2 * n * n + n * k + n_par + k * k + m * m + T * m + n;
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
    carve_kf_outputs(output_arena, T, n, m, k, return_shocks, &out);
    ekf_inputs in;
    const f64 *p = input_arena;
    in.meas = meas;
    in.jac = jac;
    in.A = p;
    p += n * n;
    in.B = p;
    p += n * k;
    in.calib_params = p;
    p += n_par;
    in.Q = p;
    p += k * k;
    in.R = p;
    p += m * m;
    in.y = p;
    p += T * m;
    in.x0 = p;
    p += n;
    in.P0 = p;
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
    const i64 ns = n_state, nc = n_ctrl, ne = n_exog, no = n_obs;
    return ns * ns * ns + nc * ns * ns + 5 * ns * ns + nc * ns + ne * ns + 4 * ns + 2 * nc +
           ne * ne + no * no + T * no + n_par;
}

VEXAL_API i64 vexal_filter_unscented_output_arena_size(const i64 n_state, const i64 n_ctrl,
                                                       const i64 n_obs, const i64 T) {
    const i64 ns = n_state, nv = n_state + n_ctrl, no = n_obs;
    return 2 * T * nv + 8 * T * ns * ns + 4 * T * no + T * no * no + 1 + 4 * T * ns;
}

VEXAL_API i64 vexal_filter_unscented_step(const f64 *input_arena, f64 *scratch_arena,
                                          const meas_fn meas, const i64 T, const i64 n_state,
                                          const i64 n_ctrl, const i64 n_exog, const i64 n_obs,
                                          const i64 n_par, const f64 alpha, const f64 beta,
                                          const f64 kappa, const int symmetrize,
                                          const f64 jitter, f64 *output_arena) {
    const i64 ns = n_state, nc = n_ctrl, ne = n_exog, no = n_obs;
    const i64 nv = ns + nc, nz = 2 * ns;
    ukf_outputs out;
    f64 *o = output_arena;
    out.x_pred = o;
    o += T * nv;
    out.x_filt = o;
    o += T * nv;
    out.P_pred = o;
    o += T * nz * nz;
    out.P_filt = o;
    o += T * nz * nz;
    out.y_pred = o;
    o += T * no;
    out.y_filt = o;
    o += T * no;
    out.innov = o;
    o += T * no;
    out.std_innov = o;
    o += T * no;
    out.S = o;
    o += T * no * no;
    out.loglik = o;
    o += 1;
    out.x1_pred = o;
    o += T * ns;
    out.x2_pred = o;
    o += T * ns;
    out.x1_filt = o;
    o += T * ns;
    out.x2_filt = o;

    ukf_inputs in;
    const f64 *p = input_arena;
    in.meas = meas;
    in.hx = p;
    p += ns * ns;
    in.gx = p;
    p += nc * ns;
    in.bx = p;
    p += ns * ne;
    in.hxx = p;
    p += ns * ns * ns;
    in.gxx = p;
    p += nc * ns * ns;
    in.hss = p;
    p += ns;
    in.gss = p;
    p += nc;
    in.steady_state = p;
    p += nv;
    in.params = p;
    p += n_par;
    in.Q = p;
    p += ne * ne;
    in.R = p;
    p += no * no;
    in.obs = p;
    p += T * no;
    in.z0 = p;
    p += nz;
    in.P0 = p;
    in.T = T;
    in.n_state = ns;
    in.n_ctrl = nc;
    in.n_exog = ne;
    in.n_obs = no;
    in.n_params = n_par;
    in.alpha = alpha;
    in.beta = beta;
    in.kappa = kappa;
    in.jitter = jitter;
    in.symmetrize = symmetrize;
    in.store_history = 1;
    return ukf_hot_loop(&in, scratch_arena, &out);
}

VEXAL_API int vexal_mc_filter_linear_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                            f64 *VEXAL_RESTRICT float_out,
                                            i64 *VEXAL_RESTRICT int_work,
                                            i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_filter_linear_step_ctx *>(ctx_ptr);
    const i64 size = vexal_filter_linear_input_arena_size(c->n, c->m, c->k, c->T);
    const int status =
        vexal_filter_linear_step(float_in_work, float_in_work + size, c->T, c->n, c->m, c->k,
                                 c->symmetrize, c->jitter, c->return_shocks, float_out);
    return finish_filter_status(status, int_out);
}

VEXAL_API int vexal_mc_filter_extended_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_filter_extended_step_ctx *>(ctx_ptr);
    const i64 size = vexal_filter_extended_input_arena_size(c->n, c->m, c->k, c->T, c->n_par);
    const int status = vexal_filter_extended_step(
        float_in_work, float_in_work + size, c->measurement, c->jacobian, c->T, c->n, c->m, c->k,
        c->n_par, c->symmetrize, c->jitter, c->return_shocks, float_out);
    return finish_filter_status(status, int_out);
}

VEXAL_API int vexal_mc_filter_unscented_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                               f64 *VEXAL_RESTRICT float_out,
                                               i64 *VEXAL_RESTRICT int_work,
                                               i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr) {
    const auto *c = static_cast<const vexal_mc_filter_unscented_step_ctx *>(ctx_ptr);
    const i64 size = vexal_filter_unscented_input_arena_size(c->n_state, c->n_ctrl, c->n_exog,
                                                             c->n_obs, c->T, c->n_par);
    // The unscented filter returns 0, -2 or -3, all of which fit an int unchanged.
    const int status = (int)vexal_filter_unscented_step(
        float_in_work, float_in_work + size, c->measurement, c->T, c->n_state, c->n_ctrl,
        c->n_exog, c->n_obs, c->n_par, c->alpha, c->beta, c->kappa, c->symmetrize, c->jitter,
        float_out);
    return finish_filter_status(status, int_out);
}
