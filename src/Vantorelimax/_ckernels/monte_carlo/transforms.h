/* Panel transforms along axis 0 (standardisation, logs, differences, rolling
   moments), their sizers and context records. Panels are n x p row-major. */
#ifndef VEXAL_MC_TRANSFORMS_H
#define VEXAL_MC_TRANSFORMS_H

#include "_common/vexal_common.h"
#include "monte_carlo/runner.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- kernels: 0, or -6 for invalid dimensions (nothing written) ---- */

/* scratch: mean p, m2 p. Zero or NaN variance scales its column by 0. */
VEXAL_API i64 vexal_standardize_ax0(const f64 *VEXAL_RESTRICT x, i64 ddof, i64 n, i64 p,
                                    f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);
VEXAL_API i64 vexal_log(const f64 *VEXAL_RESTRICT x, f64 offset, i64 n, i64 p,
                        f64 *VEXAL_RESTRICT out);
/* n - 1 output rows; scratch: previous p. */
VEXAL_API i64 vexal_log_diff(const f64 *VEXAL_RESTRICT x, f64 offset, i64 n, i64 p,
                             f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);
/* n - order output rows (none when n <= order); scratch: order x p levels. */
VEXAL_API i64 vexal_diff(const f64 *VEXAL_RESTRICT x, i64 order, i64 n, i64 p,
                         f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);
/* Rolling kernels: n - window + 1 output rows. A window holding a NaN or an
   infinity gives NaN; a window of finite values its own value, whatever came
   before it. scratch: sum p. */
VEXAL_API i64 vexal_rolling_mean(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window,
                                 f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);
/* scratch: mean p, m2 p. A window of finite values whose m2 overflows (their
   squares or their differences do) gives inf. */
VEXAL_API i64 vexal_rolling_var(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window, i64 ddof,
                                f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);
VEXAL_API i64 vexal_rolling_std(const f64 *VEXAL_RESTRICT x, i64 n, i64 p, i64 window, i64 ddof,
                                f64 *VEXAL_RESTRICT scratch, f64 *VEXAL_RESTRICT out);

/* ---- sizers: n_float is the whole float work row, x included ---- */
VEXAL_API arena_size vexal_standardize_ax0_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_log_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_log_diff_arena_size(i64 n, i64 p);
VEXAL_API arena_size vexal_diff_arena_size(i64 n, i64 p, i64 order);
VEXAL_API arena_size vexal_rolling_mean_arena_size(i64 n, i64 p, i64 window);
VEXAL_API arena_size vexal_rolling_var_arena_size(i64 n, i64 p, i64 window);
VEXAL_API arena_size vexal_rolling_std_arena_size(i64 n, i64 p, i64 window);

/* ---- step contexts ---- */
typedef struct vexal_mc_standardize_step_ctx {
    i64 n;
    i64 p;
    i64 ddof;
} vexal_mc_standardize_step_ctx;

typedef struct vexal_mc_log_step_ctx {
    i64 n;
    i64 p;
    f64 offset;
} vexal_mc_log_step_ctx;

typedef struct vexal_mc_log_diff_step_ctx {
    i64 n;
    i64 p;
    f64 offset;
} vexal_mc_log_diff_step_ctx;

typedef struct vexal_mc_diff_step_ctx {
    i64 n;
    i64 p;
    i64 order;
} vexal_mc_diff_step_ctx;

typedef struct vexal_mc_rolling_mean_step_ctx {
    i64 n;
    i64 p;
    i64 window;
} vexal_mc_rolling_mean_step_ctx;

typedef struct vexal_mc_rolling_var_step_ctx {
    i64 n;
    i64 p;
    i64 window;
    i64 ddof;
} vexal_mc_rolling_var_step_ctx;

typedef vexal_mc_rolling_var_step_ctx vexal_mc_rolling_std_step_ctx;

/* The caller's transform of one work row into one output row (the two never
   alias); 0 is success. Called concurrently from every worker. */
typedef i64 (*user_transform_fn)(f64 *input, f64 *output, i64 n_in, i64 p_in, i64 n_out, i64 p_out);

typedef struct vexal_mc_user_transform_step_ctx {
    user_transform_fn fn;
    i64 n_in;
    i64 p_in;
    i64 n_out;
    i64 p_out;
} vexal_mc_user_transform_step_ctx;

/* ---- step functions (vexal_mc_step_fn): rep_idx and int_work are unused.
   Each writes its status to int_out[0] when that lane exists and returns it as
   the int the runner judges: its low 32 bits, or -1 for a non-zero status whose
   low 32 bits are all zero, so that a failure never narrows to success. ---- */

/* Built-in: the kernel on x = float_in_work (n x p), scratch right behind x,
   out = float_out. */
VEXAL_MC_STEP(vexal_mc_standardize_runner);
VEXAL_MC_STEP(vexal_mc_log_runner);
VEXAL_MC_STEP(vexal_mc_log_diff_runner);
VEXAL_MC_STEP(vexal_mc_diff_runner);
VEXAL_MC_STEP(vexal_mc_rolling_mean_runner);
VEXAL_MC_STEP(vexal_mc_rolling_var_runner);
VEXAL_MC_STEP(vexal_mc_rolling_std_runner);
/* User: fn(float_in_work, float_out, n_in, p_in, n_out, p_out); fn must be set. */
VEXAL_MC_STEP(vexal_mc_user_transform_runner);

#ifdef __cplusplus
}
#endif

#endif
