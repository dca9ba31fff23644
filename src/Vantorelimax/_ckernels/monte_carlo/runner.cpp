// The Monte Carlo runner: validation, the static split of replications over
// OpenMP threads, input bindings, retention, fail-fast and the sanitising pass.
#include "monte_carlo/runner.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr i64 kNeverRun = INT64_MIN;
constexpr i64 kMaxWorkers = 2147483647;

// Threads per online processor that a run may ask OpenMP for. The steps are
// compute-bound, so threads beyond the processors add no throughput; four
// each still leaves room for a deliberate oversubscription (steps whose
// callbacks wait, schedules exercised on a small machine) while a run of any
// n_workers stays far below what thread stacks and the system's thread limits
// allow: the OpenMP runtime ends the process when it cannot start a thread.
constexpr i64 kThreadsPerProcessor = 4;

// The thread count requested for a run of n_workers workers. Workers beyond
// n_rep would only get empty blocks, so asking for at most n_rep threads
// changes nothing; beyond the processor cap the static split runs over the
// threads granted, as under any thread limit, and every replication still
// belongs to exactly one of them.
int threads_to_request(i64 n_workers, i64 n_rep) {
    long procs = sysconf(_SC_NPROCESSORS_ONLN);
    if (procs < 1) procs = 1;
    const i64 cap = kThreadsPerProcessor * static_cast<i64>(procs);
    return static_cast<int>(std::min({n_workers, n_rep, cap}));
}

// Bounds arithmetic on caller-supplied sizes: false on overflow, so that an
// absurd binding fails instead of wrapping into a passing check.
inline bool add(i64 a, i64 b, i64 *r) { return !__builtin_add_overflow(a, b, r); }
inline bool mul(i64 a, i64 b, i64 *r) { return !__builtin_mul_overflow(a, b, r); }

bool valid_step(const vexal_mc_step_desc &d) {
    if (!d.fn || !d.retained_row_by_rep) return false;
    if (d.float_retained_stride != d.float_live_out_worker_stride) return false;
    if (d.float_retained_stride < 0 || d.int_retained_stride < 0 ||
        d.int_retained_stride != d.int_live_out_worker_stride)
        return false;
    if (d.float_in_work_worker_stride < 0 || d.int_in_work_worker_stride < 0) return false;
    if (d.n_float_input_bindings < 0 || (d.n_float_input_bindings > 0 && !d.float_input_bindings))
        return false;
    if ((d.float_retained_stride && !d.float_retained) ||
        (d.int_retained_stride && !d.int_retained) ||
        (d.float_in_work_worker_stride && !d.float_in_work) ||
        (d.int_in_work_worker_stride && !d.int_in_work) ||
        (d.float_live_out_worker_stride && !d.float_live_out) ||
        (d.int_live_out_worker_stride && !d.int_live_out))
        return false;
    return true;
}

bool valid_context(const vexal_mc_runner_ctx *c) {
    if (!c || !c->steps || !c->failure_step_by_rep || !c->failure_status_by_rep) return false;
    if (c->n_steps < 1 || c->n_rep < 1 || c->n_workers < 1 || c->n_workers > kMaxWorkers)
        return false;
    if (c->profile_steps &&
        (!c->step_elapsed_s_by_worker || !c->step_counts_by_worker || !c->step_failures_by_worker))
        return false;
    for (i64 s = 0; s < c->n_steps; ++s)
        if (!valid_step(c->steps[s])) return false;
    return true;
}

// Applies one binding to the worker's float work row `target` of step s.
// Returns false when a check fails; what was written before stays written.
bool apply_binding(const vexal_mc_float_input_binding &b, const vexal_mc_runner_ctx &c, i64 s,
                   i64 w, i64 rep, f64 *target) {
    const vexal_mc_step_desc &d = c.steps[s];
    if (b.n_rows < 0 || b.n_columns < 0 || b.target_offset < 0 || b.n_columns > b.target_row_stride)
        return false;
    if (b.n_rows == 0) return true;
    i64 end;
    if (!mul(b.n_rows - 1, b.target_row_stride, &end) || !add(end, b.target_offset, &end) ||
        !add(end, b.n_columns, &end) || end > d.float_in_work_worker_stride)
        return false;
    if (b.n_columns == 0) return true;
    const i64 trs = b.target_row_stride;
    f64 *t0 = target + b.target_offset;
    if (b.source_step_idx == -1) {
        for (i64 r = 0; r < b.n_rows; ++r) {
            f64 *row = t0 + r * trs;
            for (i64 col = 0; col < b.n_columns; ++col) row[col] = b.fill_value;
        }
        return true;
    }
    if (b.source_offset < 0 || b.source_row_stride <= 0 || b.row_start < 0 || !b.columns)
        return false;
    const i64 srs = b.source_row_stride;
    const f64 *base;
    if (b.source_step_idx <= -2) {
        if (!b.static_source || b.static_rep_stride < 0) return false;
        // The static source's length is the caller's; the offsets of every
        // element read must still be representable.
        i64 off = b.source_offset, last;
        if (b.static_batched) {
            i64 rep_off;
            if (!mul(rep, b.static_rep_stride, &rep_off) || !add(off, rep_off, &off)) return false;
        }
        if (!add(b.row_start, b.n_rows, &last) || !mul(last, srs, &last) || !add(last, off, &last))
            return false;
        base = b.static_source + off;
    } else {
        if (b.source_step_idx >= s) return false;
        const vexal_mc_step_desc &src = c.steps[b.source_step_idx];
        i64 need;
        if (!add(b.row_start, b.n_rows, &need) || !mul(need, srs, &need) ||
            !add(need, b.source_offset, &need) || need > src.float_live_out_worker_stride)
            return false;
        base = src.float_live_out + w * src.float_live_out_worker_stride + b.source_offset;
    }
    const i64 *cols = b.columns;
    for (i64 r = 0; r < b.n_rows; ++r) {
        const f64 *srow = base + (b.row_start + r) * srs;
        f64 *row = t0 + r * trs;
        for (i64 col = 0; col < b.n_columns; ++col) {
            const i64 sc = cols[col];
            if (sc < 0 || sc >= srs) return false;
            row[col] = srow[sc];
        }
    }
    return true;
}

void run_worker(vexal_mc_runner_ctx *c, i64 w, i64 first, i64 count) {
    const vexal_mc_step_desc *steps = c->steps;
    const i64 n_steps = c->n_steps;
    const bool profile = c->profile_steps != 0;
    const bool fail_fast = c->fail_fast != 0;
    for (i64 rep = first; rep < first + count; ++rep) {
        if (fail_fast) {
            // The lock of the named section is one symbol, which the link keeps
            // local to the library (CMakeLists.txt): every run in the process
            // takes the same lock, and no other library can interpose it.
            i64 halted;
#pragma omp critical(vexal_mc_halt)
            halted = c->halt;
            if (halted) continue;
        }
        i64 failed_step = -1;
        int status = 0;
        for (i64 s = 0; s < n_steps; ++s) {
            const vexal_mc_step_desc &d = steps[s];
            const f64 t0 = profile ? omp_get_wtime() : 0.0;
            f64 *fw = vexal_mc_worker_float_lane(d.float_in_work, d.float_in_work_worker_stride, w);
            f64 *fo =
                vexal_mc_worker_float_lane(d.float_live_out, d.float_live_out_worker_stride, w);
            i64 *iw = vexal_mc_worker_int_lane(d.int_in_work, d.int_in_work_worker_stride, w);
            i64 *io = vexal_mc_worker_int_lane(d.int_live_out, d.int_live_out_worker_stride, w);
            bool bound = true;
            for (i64 b = 0; b < d.n_float_input_bindings && bound; ++b)
                bound = apply_binding(d.float_input_bindings[b], *c, s, w, rep, fw);
            status = bound ? d.fn(rep, fw, fo, iw, io, d.ctx) : VEXAL_MC_BINDING_FAILED;
            if (status == 0) {
                const i64 row = d.retained_row_by_rep[rep];
                if (row >= 0) {
                    if (d.float_retained_stride > 0)
                        std::memcpy(d.float_retained + row * d.float_retained_stride, fo,
                                    sizeof(f64) * d.float_retained_stride);
                    if (d.int_retained_stride > 0)
                        std::memcpy(d.int_retained + row * d.int_retained_stride, io,
                                    sizeof(i64) * d.int_retained_stride);
                }
            }
            if (profile) {
                const i64 at = w * n_steps + s;
                c->step_elapsed_s_by_worker[at] += omp_get_wtime() - t0;
                c->step_counts_by_worker[at] += 1;
                if (status != 0) c->step_failures_by_worker[at] += 1;
            }
            if (status != 0) {
                failed_step = s;
                break;
            }
        }
        if (failed_step < 0) {
            c->failure_step_by_rep[rep] = -1;
            c->failure_status_by_rep[rep] = 0;
            continue;
        }
        c->failure_step_by_rep[rep] = failed_step;
        c->failure_status_by_rep[rep] = static_cast<i64>(status);
        if (fail_fast) {
#pragma omp critical(vexal_mc_halt)
            {
                if (c->halt == 0) {
                    c->halt = 1;
                    c->halt_failure.rep_idx = rep;
                    c->halt_failure.step_idx = failed_step;
                    c->halt_failure.status = status;
                }
            }
        }
    }
}

// After the join: no retained row of a failed or never-run replication
// reaches the caller.
void sanitise(const vexal_mc_runner_ctx *c) {
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    for (i64 rep = 0; rep < c->n_rep; ++rep) {
        if (c->failure_step_by_rep[rep] == -1) continue;
        for (i64 s = 0; s < c->n_steps; ++s) {
            const vexal_mc_step_desc &d = c->steps[s];
            const i64 row = d.retained_row_by_rep[rep];
            if (row < 0) continue;
            f64 *fr = d.float_retained + row * d.float_retained_stride;
            for (i64 j = 0; j < d.float_retained_stride; ++j) fr[j] = nan;
            i64 *ir = d.int_retained + row * d.int_retained_stride;
            for (i64 j = 0; j < d.int_retained_stride; ++j) ir[j] = kNeverRun;
        }
    }
}

}  // namespace

VEXAL_API int vexal_mc_run(vexal_mc_runner_ctx *runner) {
    if (!valid_context(runner)) return VEXAL_MC_RUN_INVALID;
    vexal_mc_runner_ctx *c = runner;
    c->halt = 0;
    c->halt_failure.rep_idx = -1;
    c->halt_failure.step_idx = -1;
    c->halt_failure.status = 0;
    for (i64 rep = 0; rep < c->n_rep; ++rep) {
        c->failure_step_by_rep[rep] = kNeverRun;
        c->failure_status_by_rep[rep] = kNeverRun;
    }
    if (c->profile_steps) {
        const i64 n = c->n_workers * c->n_steps;
        for (i64 j = 0; j < n; ++j) {
            c->step_elapsed_s_by_worker[j] = 0.0;
            c->step_counts_by_worker[j] = 0;
            c->step_failures_by_worker[j] = 0;
        }
    }
#pragma omp parallel num_threads(threads_to_request(c->n_workers, c->n_rep))
    {
        const i64 w = omp_get_thread_num();
        const i64 t = omp_get_num_threads();
        const i64 q = c->n_rep / t, r = c->n_rep % t;
        const i64 first = w < r ? w * (q + 1) : w * q + r;
        const i64 count = w < r ? q + 1 : q;
        if (w < c->n_workers) run_worker(c, w, first, count);
    }
    sanitise(c);
    i64 halted;
#pragma omp critical(vexal_mc_halt)
    halted = c->halt;
    return halted ? VEXAL_MC_RUN_HALTED : VEXAL_MC_RUN_DONE;
}
