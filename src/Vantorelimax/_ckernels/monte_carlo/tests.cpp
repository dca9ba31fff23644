// Test-step runners: each calls one diagnostic statistic on the blocks of its
// float work row, records the statistic's status and never fails the replication.
#include "monte_carlo/tests.h"

#include <limits>

#include "_common/vexal_arena.hpp"
#include "diag/diag.h"
#include "diag/diag_wald.h"
#include "diag/ljung_box_arena.hpp"
#include "monte_carlo/steps.hpp"

using vexal::arena_cursor;
using vexal::mc::as;
using vexal::mc::vexal_mc_test_status;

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

// The statistic's arena: the rest of the work row, as long as its sizer says.
inline f64 *statistic_arena(arena_cursor<f64> &row) { return row.take(0); }

// Work row [y n | X n x p | the statistic's arena] (the residuals in y for the
// auxiliary-regression tests).
struct yx_row {
    f64 *y, *X, *arena;
};

inline yx_row yx_layout(f64 *w, i64 n, i64 p) {
    arena_cursor<f64> c(w);
    yx_row r;
    c.take(r.y, n);
    c.take(r.X, n, p);
    r.arena = statistic_arena(c);
    return r;
}

}  // namespace

VEXAL_MC_STEP(vexal_mc_wald_test_runner) {
    const auto &c = as<vexal_mc_wald_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    arena_cursor<f64> row(float_in_work);
    const f64 *g = row.take(c.n, c.q);
    f64 *arena = statistic_arena(row);
    int status;
    switch (c.kind) {
        case VEXAL_MC_WALD_MEAN:
            status = vexal_wald_mean_hac(g, c.target, c.n, c.q, c.kernel_id, c.bandwidth_mode,
                                         c.manual_bandwidth, arena, int_work, s.out);
            break;
        case VEXAL_MC_WALD_COVARIANCE:
            status = vexal_wald_covariance_hac(g, c.target, c.n, c.q, c.kernel_id, c.bandwidth_mode,
                                               c.manual_bandwidth, arena, int_work, s.out);
            break;
        default:
            status =
                vexal_wald_second_moment_hac(g, c.target, c.n, c.q, c.kernel_id, c.bandwidth_mode,
                                             c.manual_bandwidth, arena, int_work, s.out);
            break;
    }
    vexal_mc_test_status(int_out, status);
    return 0;
}

VEXAL_MC_STEP(vexal_mc_ljung_box_test_runner) {
    const auto &c = as<vexal_mc_ljung_box_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    arena_cursor<f64> row(float_in_work);
    const f64 *x = row.take(c.n);
    f64 *z, *acorr;
    vexal::diag::lb_layout(row, c.n, c.lags, z, acorr);
    vexal_mc_test_status(int_out, vexal_lb_stat(x, c.n, c.lags, z, acorr, s.out));
    return 0;
}

VEXAL_MC_STEP(vexal_mc_jarque_bera_test_runner) {
    const auto &c = as<vexal_mc_jarque_bera_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    vexal_mc_test_status(int_out, vexal_jb_stat(float_in_work, c.n, s.out));
    return 0;
}

// Work row [eps n | X n x k | X_aug n x (k + 1) | the statistic's arena].
VEXAL_MC_STEP(vexal_mc_breusch_pagan_test_runner) {
    const auto &c = as<vexal_mc_breusch_pagan_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    const i64 n = c.n, k = c.k, p = k + 1;
    arena_cursor<f64> row(float_in_work);
    const f64 *eps = row.take(n);
    const f64 *X = row.take(n, k);
    f64 *X_aug = row.take(n, p);
    f64 *arena = statistic_arena(row);
    // [1 | X] rebuilt on every replication; X stays as the bindings wrote it.
    for (i64 i = 0; i < n; ++i) {
        f64 *r = X_aug + i * p;
        const f64 *x = X + i * k;
        r[0] = 1.0;
        for (i64 j = 0; j < k; ++j) r[1 + j] = x[j];
    }
    vexal_mc_test_status(int_out, vexal_bp_stat(eps, X_aug, n, p, (i64)c.robust, arena, s.out));
    return 0;
}

VEXAL_MC_STEP(vexal_mc_breusch_godfrey_test_runner) {
    const auto &c = as<vexal_mc_breusch_godfrey_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    const yx_row r = yx_layout(float_in_work, c.n, c.k);
    vexal_mc_test_status(int_out, vexal_bg_stat(r.y, r.X, c.n, c.k, c.lags, r.arena, s.out));
    return 0;
}

VEXAL_MC_STEP(vexal_mc_cusum_test_runner) {
    const auto &c = as<vexal_mc_cusum_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    const yx_row r = yx_layout(float_in_work, c.n, c.p);
    vexal_mc_test_status(int_out, vexal_cusum_stat(r.y, r.X, c.n, c.p, r.arena, s.out));
    return 0;
}

VEXAL_MC_STEP(vexal_mc_cusumsq_test_runner) {
    const auto &c = as<vexal_mc_cusumsq_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    const yx_row r = yx_layout(float_in_work, c.n, c.p);
    i64 n_resid = 0;  // the count of recursive residuals stays inside the step
    vexal_mc_test_status(int_out, vexal_cusumsq_stat(r.y, r.X, c.n, c.p, &n_resid, r.arena, s.out));
    return 0;
}

VEXAL_MC_STEP(vexal_mc_chow_test_runner) {
    const auto &c = as<vexal_mc_chow_test_ctx>(ctx_ptr);
    stat_slot s(float_out);
    const yx_row r = yx_layout(float_in_work, c.n, c.p);
    vexal_mc_test_status(int_out, vexal_chow_stat(r.y, r.X, c.n, c.p, c.t_break, r.arena, s.out));
    return 0;
}
