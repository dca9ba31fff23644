/* Copy and simulation steps: payload and raw model data copies, first-order and
   pruned second-order simulation with a measurement callback, their sizers and
   their runners for the Monte Carlo runner. */
#ifndef VEXAL_MC_CORE_STEPS_H
#define VEXAL_MC_CORE_STEPS_H

#include "core.h" /* vexal_measurement_fn */
#include "runner.h"
#include "shocks.h"
#include "vexal_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexal_mc_payload_step_ctx {
    const f64 *input;
    i64 n;
    int input_batched;
} vexal_mc_payload_step_ctx;

typedef struct vexal_mc_raw_model_data_step_ctx {
    const f64 *states_input;
    i64 n_states;
    int states_batched;
    const f64 *observables_input;
    i64 n_observables;
    int observables_batched;
} vexal_mc_raw_model_data_step_ctx;

typedef struct vexal_mc_simulate_order1_step_ctx {
    vexal_measurement_fn measurement;
    i64 T;
    i64 n;
    i64 k;
    i64 n_par;
    i64 m;
    const vexal_mc_shock_plan *shocks;
    i64 shock_scratch_offset;
} vexal_mc_simulate_order1_step_ctx;

typedef struct vexal_mc_simulate_order2_step_ctx {
    vexal_measurement_fn measurement;
    i64 T;
    i64 n_state;
    i64 n_ctrl;
    i64 n_exog;
    i64 n_par;
    i64 m;
    const vexal_mc_shock_plan *shocks;
    i64 shock_scratch_offset;
} vexal_mc_simulate_order2_step_ctx;

/* Float work row of the order-1 step: [A n*n | B n*k | x0 n | shock T*k | params]. */
static inline i64 vexal_simulate_order1_shock_offset(i64 n, i64 k) { return n * (n + k + 1); }
/* Float work row of the order-2 step: [hx | gx | bx | hxx | gxx | hss | gss |
   steady_state | x0 | shock T*ne | params | x1_cur x1_next x2_cur x2_next | x1_outer]. */
static inline i64 vexal_simulate_order2_shock_offset(i64 nx, i64 ny, i64 n_exog) {
    return nx * ((nx + ny) * (nx + 1) + n_exog + 3) + 2 * ny;
}

/* Writes 0 to the step's int output status when it has an int output lane. */
static inline void vexal_mc_finish_status(i64 *int_out) {
    if (int_out) int_out[0] = 0;
}

VEXAL_API void vexal_add_payload_step(const f64 *input, i64 n, int input_batched, i64 rep_idx,
                                      f64 *output);
VEXAL_API void vexal_raw_model_data_step(const f64 *states_input, i64 n_states, int states_batched,
                                         f64 *states_output, const f64 *observables_input,
                                         i64 n_observables, int observables_batched, i64 rep_idx,
                                         f64 *observables_output);
VEXAL_API i64 vexal_simulate_order1_arena_size(i64 n, i64 k, i64 T, i64 n_par);
VEXAL_API void vexal_simulate_order1_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 n, i64 k, i64 n_par, i64 m, f64 *simout);
VEXAL_API i64 vexal_simulate_order2_arena_size(i64 n_state, i64 n_var, i64 n_exog, i64 T,
                                               i64 n_par);
VEXAL_API void vexal_simulate_order2_step(f64 *arena, vexal_measurement_fn measurement, i64 T,
                                          i64 nx, i64 ny, i64 n_exog, i64 n_par, i64 m,
                                          f64 *simout);

VEXAL_API int vexal_mc_payload_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                      f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT int_work,
                                      i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);
VEXAL_API int vexal_mc_raw_model_data_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                             f64 *VEXAL_RESTRICT float_out,
                                             i64 *VEXAL_RESTRICT int_work,
                                             i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);
VEXAL_API int vexal_mc_simulate_order1_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);
VEXAL_API int vexal_mc_simulate_order2_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);

#ifdef __cplusplus
}
#endif

/* ---- Filter steps: the linear, extended and unscented filters on one
   replication's data. Float work row: [input block | filter arena]; float
   output row: the histories, then the log-likelihood (the unscented step puts
   its four pruned-state histories after it); int output: the filter status. */

#include "kalman.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexal_mc_filter_linear_step_ctx {
    i64 T;
    i64 n;
    i64 m;
    i64 k;
    int symmetrize;
    f64 jitter;
    int return_shocks;
} vexal_mc_filter_linear_step_ctx;

typedef struct vexal_mc_filter_extended_step_ctx {
    meas_fn measurement;
    meas_fn jacobian;
    i64 T;
    i64 n;
    i64 m;
    i64 k;
    i64 n_par;
    int symmetrize;
    f64 jitter;
    int return_shocks;
} vexal_mc_filter_extended_step_ctx;

typedef struct vexal_mc_filter_unscented_step_ctx {
    meas_fn measurement;
    i64 T;
    i64 n_state;
    i64 n_ctrl;
    i64 n_exog;
    i64 n_obs;
    i64 n_par;
    f64 alpha;
    f64 beta;
    f64 kappa;
    int symmetrize;
    f64 jitter;
} vexal_mc_filter_unscented_step_ctx;

/* Input block [A | B | C | d | Q | R | y | x0 | P0]. */
VEXAL_API i64 vexal_filter_linear_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                   const i64 T);
/* [x_pred | x_filt | P_pred | P_filt | y_pred | y_filt | innov | std_innov | S |
   eps_hat (only with return_shocks) | loglik]. */
VEXAL_API i64 vexal_filter_linear_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                    const i64 T, const int return_shocks);
VEXAL_API int vexal_filter_linear_step(const f64 *input_arena, f64 *scratch_arena, const i64 T,
                                       const i64 n, const i64 m, const i64 k,
                                       const int symmetrize, const f64 jitter,
                                       const int return_shocks, f64 *output_arena);

/* Input block [A | B | calib_params | Q | R | y | x0 | P0]; the output block is
   the linear step's. */
VEXAL_API i64 vexal_filter_extended_input_arena_size(const i64 n, const i64 m, const i64 k,
                                                     const i64 T, const i64 n_par);
VEXAL_API i64 vexal_filter_extended_output_arena_size(const i64 n, const i64 m, const i64 k,
                                                      const i64 T, const int return_shocks);
VEXAL_API int vexal_filter_extended_step(const f64 *input_arena, f64 *scratch_arena,
                                         const meas_fn meas, const meas_fn jac, const i64 T,
                                         const i64 n, const i64 m, const i64 k, const i64 n_par,
                                         const int symmetrize, const f64 jitter,
                                         const int return_shocks, f64 *output_arena);

/* Input block [hx | gx | bx | hxx | gxx | hss | gss | steady_state | params | Q |
   R | obs | z0 | P0]. */
VEXAL_API i64 vexal_filter_unscented_input_arena_size(const i64 n_state, const i64 n_ctrl,
                                                      const i64 n_exog, const i64 n_obs,
                                                      const i64 T, const i64 n_par);
/* [x_pred | x_filt | P_pred | P_filt | y_pred | y_filt | innov | std_innov | S |
   loglik | x1_pred | x2_pred | x1_filt | x2_filt]. */
VEXAL_API i64 vexal_filter_unscented_output_arena_size(const i64 n_state, const i64 n_ctrl,
                                                       const i64 n_obs, const i64 T);
VEXAL_API i64 vexal_filter_unscented_step(const f64 *input_arena, f64 *scratch_arena,
                                          const meas_fn meas, const i64 T, const i64 n_state,
                                          const i64 n_ctrl, const i64 n_exog, const i64 n_obs,
                                          const i64 n_par, const f64 alpha, const f64 beta,
                                          const f64 kappa, const int symmetrize,
                                          const f64 jitter, f64 *output_arena);

VEXAL_API int vexal_mc_filter_linear_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                            f64 *VEXAL_RESTRICT float_out,
                                            i64 *VEXAL_RESTRICT int_work,
                                            i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);
VEXAL_API int vexal_mc_filter_extended_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                              f64 *VEXAL_RESTRICT float_out,
                                              i64 *VEXAL_RESTRICT int_work,
                                              i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);
VEXAL_API int vexal_mc_filter_unscented_runner(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                               f64 *VEXAL_RESTRICT float_out,
                                               i64 *VEXAL_RESTRICT int_work,
                                               i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);

#ifdef __cplusplus
}
#endif

#endif
