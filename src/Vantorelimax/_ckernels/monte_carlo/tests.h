/* Test steps: one diagnostic statistic per replication on data that bindings put
   into the worker's float work row. Each runner sets float_out[0] to NaN, lets
   the statistic write there (one that fails may leave the NaN), writes its
   status to int_out[0], and always returns 0. */
#ifndef VEXAL_MC_TESTS_H
#define VEXAL_MC_TESTS_H

#include "_common/vexal_common.h"
#include "diag/diag_wald.h" /* KernelID, WaldBandwidthMode */
#include "monte_carlo/runner.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which Wald test the Wald step runs; any value other than 0 and 1 is taken as
   the second-moment test. */
typedef enum vexal_mc_wald_kind VEXAL_ENUM_INT {
    VEXAL_MC_WALD_MEAN = 0,
    VEXAL_MC_WALD_COVARIANCE = 1,
    VEXAL_MC_WALD_SECOND_MOMENT = 2
} vexal_mc_wald_kind;

/* Float work rows (matrices row-major, one observation per row), each followed
   by the statistic's arena as its sizer gives it:
     Wald              g n*q                      | wald sizer(n, q); int work: its n_int pivots
     Ljung-Box         x n                        | vexal_lb_arena_size(n, lags)
     Jarque-Bera       x n                        (no arena)
     Breusch-Pagan     eps n | X n*k | X_aug n*(k+1), written by the step
                                                  | vexal_bp_arena_size(n, k + 1)
     Breusch-Godfrey   eps n | X n*k              | vexal_bg_arena_size(n, k, lags)
     CUSUM             y n | X n*p                | vexal_cusum_arena_size(n, p)
     CUSUM of squares  y n | X n*p                | vexal_cusumsq_arena_size(n, p)
     Chow              y n | X n*p                | vexal_chow_arena_size(p) */

typedef struct vexal_mc_wald_test_ctx {
    const f64 *target; /* q entries (mean test) or q x q (matrix tests) */
    i64 n;
    i64 q;
    i64 manual_bandwidth;
    KernelID kernel_id;
    WaldBandwidthMode bandwidth_mode;
    vexal_mc_wald_kind kind;
} vexal_mc_wald_test_ctx;

typedef struct vexal_mc_ljung_box_test_ctx {
    i64 n;
    i64 lags;
} vexal_mc_ljung_box_test_ctx;

typedef struct vexal_mc_jarque_bera_test_ctx {
    i64 n;
} vexal_mc_jarque_bera_test_ctx;

typedef struct vexal_mc_breusch_pagan_test_ctx {
    i64 n;
    i64 k; /* regressors without the constant */
    int robust;
} vexal_mc_breusch_pagan_test_ctx;

typedef struct vexal_mc_breusch_godfrey_test_ctx {
    i64 n;
    i64 k; /* regressors without the constant */
    i64 lags;
} vexal_mc_breusch_godfrey_test_ctx;

typedef struct vexal_mc_cusum_test_ctx {
    i64 n;
    i64 p;
} vexal_mc_cusum_test_ctx;

typedef vexal_mc_cusum_test_ctx vexal_mc_cusumsq_test_ctx;

typedef struct vexal_mc_chow_test_ctx {
    i64 n;
    i64 p;
    i64 t_break;
} vexal_mc_chow_test_ctx;

/* Step functions (vexal_mc_step_fn). */
VEXAL_MC_STEP(vexal_mc_wald_test_runner);
VEXAL_MC_STEP(vexal_mc_ljung_box_test_runner);
VEXAL_MC_STEP(vexal_mc_jarque_bera_test_runner);
VEXAL_MC_STEP(vexal_mc_breusch_pagan_test_runner);
VEXAL_MC_STEP(vexal_mc_breusch_godfrey_test_runner);
VEXAL_MC_STEP(vexal_mc_cusum_test_runner);
VEXAL_MC_STEP(vexal_mc_cusumsq_test_runner);
VEXAL_MC_STEP(vexal_mc_chow_test_runner);

#ifdef __cplusplus
}
#endif

#endif
