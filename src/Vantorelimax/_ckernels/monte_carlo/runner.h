/* Monte Carlo runner: the plan records, the step function type, lane helpers
   and vexal_mc_run. Counts, offsets and strides are in elements, never bytes. */
#ifndef VEXAL_MC_RUNNER_H
#define VEXAL_MC_RUNNER_H

#include <stddef.h>

#include "_common/vexal_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A step: 0 succeeds, anything else fails the replication at this step. The
   four lane rows are null where the lane's stride is 0 and never alias. */
typedef int (*vexal_mc_step_fn)(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,
                                f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT int_work,
                                i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr);

/* Declares (or, followed by a body, defines) an exported step function of
   that type, its parameters named as above. */
#define VEXAL_MC_STEP(name)                                                         \
    VEXAL_API int name(i64 rep_idx, f64 *VEXAL_RESTRICT float_in_work,              \
                       f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT int_work, \
                       i64 *VEXAL_RESTRICT int_out, const void *ctx_ptr)

typedef struct vexal_mc_failure {
    i64 rep_idx;
    i64 step_idx;
    int status;
} vexal_mc_failure;

/* Fills a rectangle of the step's float work row before each call: from a fill
   value (source -1), a static array (source <= -2) or an earlier step's live
   float row of the same worker (source >= 0). */
typedef struct vexal_mc_float_input_binding {
    i64 source_step_idx;
    i64 source_offset;
    i64 source_row_stride;
    i64 row_start;
    i64 n_rows;
    const i64 *columns;
    i64 n_columns;
    i64 target_offset;
    i64 target_row_stride;
    f64 fill_value;
    const f64 *static_source;
    i64 static_rep_stride;
    int static_batched;
} vexal_mc_float_input_binding;

typedef struct vexal_mc_step_desc {
    vexal_mc_step_fn fn;
    f64 *float_in_work;
    i64 *int_in_work;
    f64 *float_live_out;
    i64 *int_live_out;
    f64 *float_retained;
    i64 *int_retained;
    const i64 *retained_row_by_rep;
    i64 float_in_work_worker_stride;
    i64 int_in_work_worker_stride;
    i64 float_live_out_worker_stride;
    i64 int_live_out_worker_stride;
    i64 float_retained_stride;
    i64 int_retained_stride;
    const void *ctx;
    const vexal_mc_float_input_binding *float_input_bindings;
    i64 n_float_input_bindings;
} vexal_mc_step_desc;

typedef struct vexal_mc_runner_ctx {
    const vexal_mc_step_desc *steps;
    i64 n_steps;
    i64 n_rep;
    i64 n_workers;
    int fail_fast;
    i64 halt; /* touched by the workers only inside the critical section vexal_mc_halt */
    vexal_mc_failure halt_failure;
    i64 *failure_step_by_rep;
    i64 *failure_status_by_rep;
    int profile_steps;
    f64 *step_elapsed_s_by_worker;
    i64 *step_counts_by_worker;
    i64 *step_failures_by_worker;
} vexal_mc_runner_ctx;

/* Worker w's row of a per-worker lane, or null when the lane has no row. */
static inline f64 *vexal_mc_worker_float_lane(f64 *base, i64 worker_stride, i64 worker) {
    return worker_stride > 0 ? base + worker * worker_stride : NULL;
}
static inline i64 *vexal_mc_worker_int_lane(i64 *base, i64 worker_stride, i64 worker) {
    return worker_stride > 0 ? base + worker * worker_stride : NULL;
}

/* Results of vexal_mc_run, and the status recorded for a step whose float
   input binding fails a check (the step is not called). */
enum {
    VEXAL_MC_RUN_DONE = 0,       /* every replication ran, with or without failures */
    VEXAL_MC_RUN_HALTED = 1,     /* halted by fail-fast */
    VEXAL_MC_RUN_INVALID = -1,   /* invalid context, nothing written */
    VEXAL_MC_BINDING_FAILED = -1 /* a step's status when one of its bindings fails */
};

/* Runs every step for every replication: VEXAL_MC_RUN_INVALID (nothing
   written), VEXAL_MC_RUN_DONE or VEXAL_MC_RUN_HALTED. The parallel region asks for at most
   min(n_workers, n_rep, 4 x the online processors) threads; n_workers still
   sizes the per-worker lanes and the profile arrays. */
VEXAL_API int vexal_mc_run(vexal_mc_runner_ctx *runner);

#ifdef __cplusplus
}
#endif

#endif
