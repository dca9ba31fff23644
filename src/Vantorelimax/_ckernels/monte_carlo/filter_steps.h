/* Filter steps: the linear, extended and unscented filters on one
   replication's data, their input and output sizers and their runners for the
   Monte Carlo runner. Float work row: [input block | filter arena]; float
   output row: the histories, then the log-likelihood (the unscented step puts
   its four pruned-state histories after it); int output: the filter status. */
#ifndef VEXAL_MC_FILTER_STEPS_H
#define VEXAL_MC_FILTER_STEPS_H

#include "_common/vexal_common.h"
#include "kalman/kalman.h"
#include "monte_carlo/runner.h"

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
                                       const i64 n, const i64 m, const i64 k, const int symmetrize,
                                       const f64 jitter, const int return_shocks,
                                       f64 *output_arena);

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
                                          const f64 kappa, const int symmetrize, const f64 jitter,
                                          f64 *output_arena);

/* Step functions: the filter status, also written to int_out[0]. */
VEXAL_MC_STEP(vexal_mc_filter_linear_runner);
VEXAL_MC_STEP(vexal_mc_filter_extended_runner);
VEXAL_MC_STEP(vexal_mc_filter_unscented_runner);

#ifdef __cplusplus
}
#endif

#endif
