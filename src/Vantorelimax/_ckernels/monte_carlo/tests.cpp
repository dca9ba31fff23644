// Test-step runners: each calls one diagnostic statistic on the blocks of its
// float work row, records the statistic's status and never fails the replication.
#include "monte_carlo/tests.h"

#include <limits>

#include "diag/diag.h"
#include "diag/diag_wald.h"

namespace {

// Where the statistic goes, set to NaN before the call: a statistic that fails
// without writing its output then leaves NaN, never the value of an earlier
// replication. A step without a float output lane still runs its statistic
// (for the status); the value then lands in a local slot.
struct stat_slot {
    f64 sink;
    f64 *out;
    explicit stat_slot(f64 *float_out) : out(float_out ? float_out : &sink) {
        *out = std::numeric_limits<f64>::quiet_NaN();
    }
};

}  // namespace

VEXAL_API int vexal_mc_wald_test_runner(i64, f64 *VEXAL_RESTRICT w, f64 *VEXAL_RESTRICT float_out,
                                        i64 *VEXAL_RESTRICT int_work, i64 *VEXAL_RESTRICT int_out,
                                        const void *ctx) {
    const auto *c = static_cast<const vexal_mc_wald_test_ctx *>(ctx);
    stat_slot s(float_out);
    f64 *arena = w + c->n * c->q;
    int status;
    switch (c->kind) {
        case VEXAL_MC_WALD_MEAN:
            status = vexal_wald_mean_hac(w, c->target, c->n, c->q, c->kernel_id, c->bandwidth_mode,
                                         c->manual_bandwidth, arena, int_work, s.out);
            break;
        case VEXAL_MC_WALD_COVARIANCE:
            status = vexal_wald_covariance_hac(w, c->target, c->n, c->q, c->kernel_id,
                                               c->bandwidth_mode, c->manual_bandwidth, arena,
                                               int_work, s.out);
            break;
        default:
            status = vexal_wald_second_moment_hac(w, c->target, c->n, c->q, c->kernel_id,
                                                  c->bandwidth_mode, c->manual_bandwidth, arena,
                                                  int_work, s.out);
            break;
    }
    vexal_mc_test_status(int_out, status);
    return 0;
}

VEXAL_API int vexal_mc_ljung_box_test_runner(i64, f64 *VEXAL_RESTRICT w,
                                             f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT,
                                             i64 *VEXAL_RESTRICT int_out, const void *ctx) {
    const auto *c = static_cast<const vexal_mc_ljung_box_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n;
    vexal_mc_test_status(int_out, vexal_lb_stat(w, n, c->lags, w + n, w + 2 * n, s.out));
    return 0;
}

VEXAL_API int vexal_mc_jarque_bera_test_runner(i64, f64 *VEXAL_RESTRICT w,
                                               f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT,
                                               i64 *VEXAL_RESTRICT int_out, const void *ctx) {
    const auto *c = static_cast<const vexal_mc_jarque_bera_test_ctx *>(ctx);
    stat_slot s(float_out);
    vexal_mc_test_status(int_out, vexal_jb_stat(w, c->n, s.out));
    return 0;
}

VEXAL_API int vexal_mc_breusch_pagan_test_runner(i64, f64 *VEXAL_RESTRICT w,
                                                 f64 *VEXAL_RESTRICT float_out,
                                                 i64 *VEXAL_RESTRICT, i64 *VEXAL_RESTRICT int_out,
                                                 const void *ctx) {
    const auto *c = static_cast<const vexal_mc_breusch_pagan_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n, k = c->k, p = k + 1;
    const f64 *X = w + n;
    f64 *X_aug = w + n + n * k;
    // [1 | X] rebuilt on every replication; X stays as the bindings wrote it.
    for (i64 i = 0; i < n; ++i) {
        f64 *row = X_aug + i * p;
        const f64 *x = X + i * k;
        row[0] = 1.0;
        for (i64 j = 0; j < k; ++j) row[1 + j] = x[j];
    }
    vexal_mc_test_status(int_out,
                         vexal_bp_stat(w, X_aug, n, p, (i64)c->robust, X_aug + n * p, s.out));
    return 0;
}

VEXAL_API int vexal_mc_breusch_godfrey_test_runner(i64, f64 *VEXAL_RESTRICT w,
                                                   f64 *VEXAL_RESTRICT float_out,
                                                   i64 *VEXAL_RESTRICT,
                                                   i64 *VEXAL_RESTRICT int_out, const void *ctx) {
    const auto *c = static_cast<const vexal_mc_breusch_godfrey_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n, k = c->k;
    vexal_mc_test_status(int_out, vexal_bg_stat(w, w + n, n, k, c->lags, w + n + n * k, s.out));
    return 0;
}

VEXAL_API int vexal_mc_cusum_test_runner(i64, f64 *VEXAL_RESTRICT w, f64 *VEXAL_RESTRICT float_out,
                                         i64 *VEXAL_RESTRICT, i64 *VEXAL_RESTRICT int_out,
                                         const void *ctx) {
    const auto *c = static_cast<const vexal_mc_cusum_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n, p = c->p;
    vexal_mc_test_status(int_out, vexal_cusum_stat(w, w + n, n, p, w + n + n * p, s.out));
    return 0;
}

VEXAL_API int vexal_mc_cusumsq_test_runner(i64, f64 *VEXAL_RESTRICT w,
                                           f64 *VEXAL_RESTRICT float_out, i64 *VEXAL_RESTRICT,
                                           i64 *VEXAL_RESTRICT int_out, const void *ctx) {
    const auto *c = static_cast<const vexal_mc_cusumsq_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n, p = c->p;
    i64 n_resid = 0;  // the count of recursive residuals stays inside the step
    vexal_mc_test_status(int_out,
                         vexal_cusumsq_stat(w, w + n, n, p, &n_resid, w + n + n * p, s.out));
    return 0;
}

VEXAL_API int vexal_mc_chow_test_runner(i64, f64 *VEXAL_RESTRICT w, f64 *VEXAL_RESTRICT float_out,
                                        i64 *VEXAL_RESTRICT, i64 *VEXAL_RESTRICT int_out,
                                        const void *ctx) {
    const auto *c = static_cast<const vexal_mc_chow_test_ctx *>(ctx);
    stat_slot s(float_out);
    const i64 n = c->n, p = c->p;
    vexal_mc_test_status(int_out,
                         vexal_chow_stat(w, w + n, n, p, c->t_break, w + n + n * p, s.out));
    return 0;
}
