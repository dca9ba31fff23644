/* Copy and simulation steps: payload and raw model data copies, first-order and
   pruned second-order simulation with a measurement callback, their sizers and
   their runners for the Monte Carlo runner. */
#ifndef VEXAL_MC_CORE_STEPS_H
#define VEXAL_MC_CORE_STEPS_H

#include "_common/vexal_common.h"
#include "core/core.h" /* vexal_measurement_fn */
#include "monte_carlo/runner.h"
#include "monte_carlo/shocks.h"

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

/* Float work rows, the blocks their sizers count (a shock plan's scratch lies
   outside them):
     order 1: [A n*n | B n*k | x0 n | shock T*k | params n_par]
     order 2: [hx | gx | bx | hxx | gxx | hss | gss | steady_state | x0 | shock T*ne |
               params | x1_cur x1_next x2_cur x2_next nx each | x1_outer nx*nx] */

/* Where the shock block of each row starts, for a caller that fills it (the
   runners draw into it); the layouts in core_steps.cpp carve the same. */
static inline i64 vexal_simulate_order1_shock_offset(i64 n, i64 k) { return n * (n + k + 1); }
static inline i64 vexal_simulate_order2_shock_offset(i64 nx, i64 ny, i64 n_exog) {
    return nx * ((nx + ny) * (nx + 1) + n_exog + 3) + 2 * ny;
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

/* Step functions; each writes 0 to int_out[0] when there is an int output row
   and returns 0. */
VEXAL_MC_STEP(vexal_mc_payload_runner);
VEXAL_MC_STEP(vexal_mc_raw_model_data_runner);
VEXAL_MC_STEP(vexal_mc_simulate_order1_runner);
VEXAL_MC_STEP(vexal_mc_simulate_order2_runner);

#ifdef __cplusplus
}
#endif

#endif
