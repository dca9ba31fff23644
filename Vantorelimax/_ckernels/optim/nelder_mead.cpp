// Bounded Nelder-Mead with the classical coefficients: every evaluated point
// is clipped into the box; the simplex is kept sorted by a stable insertion
// sort that moves whole rows.
#include "nelder_mead.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Vertex k+1 of the starting simplex scales coordinate k by 1.05 when it is nonzero, and sets it
// to 0.00025 when it is zero; for example, 2.0 becomes 2.1 and 0.0 becomes 0.00025.
constexpr f64 kNonzdelt = 0.05;
constexpr f64 kZdelt = 0.00025;
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

const char kMsgConverged[] = "Optimization terminated successfully.";
const char kMsgMaxfun[] = "Maximum number of function evaluations has been exceeded.";
const char kMsgMaxiter[] = "Maximum number of iterations has been exceeded.";
const char kMsgBadN[] = "ERROR: n must be >= 1";
const char kMsgNoMemory[] = "ERROR: workspace allocation failed";
const char kMsgBadBounds[] = "ERROR: lower bound above upper bound";

// Clamps each coordinate into [lb, ub]. A NaN coordinate fails both comparisons and is left as
// NaN, and the infinite bounds of unbounded coordinates never clip.
inline void nm_clip(f64 *v, const f64 *lb, const f64 *ub, i64 n) {
    for (i64 i = 0; i < n; ++i) {
        if (v[i] < lb[i])
            v[i] = lb[i];
        else if (v[i] > ub[i])
            v[i] = ub[i];
    }
}

// Reports a failure found before any evaluation: both counters are zero and fun is NaN. A null out
// is allowed, and the status still comes back as the return value.
inline void nm_fill_error(vexal_neldermead_result *out, i64 status, const char *message) {
    if (!out) return;
    out->status = status;
    out->nfev = 0;
    out->nit = 0;
    out->fun = std::numeric_limits<f64>::quiet_NaN();
    out->success = 0;
    out->message = message;
}

// Stable ascending insertion sort of the vertices by value; a NaN key stays
// where it is and nothing moves past a NaN entry.
void nm_sort(f64 *sim, f64 *fsim, i64 np1, i64 n, f64 *tmprow) {
    const size_t row_bytes = sizeof(f64) * (size_t)n;
    for (i64 i = 1; i < np1; ++i) {
        const f64 key = fsim[i];
        std::memcpy(tmprow, sim + i * n, row_bytes);
        i64 j = i - 1;
        // The strict comparison leaves equal values in their current order, so among tied vertices
        // the one that was first stays first.
        while (j >= 0 && fsim[j] > key) {
            fsim[j + 1] = fsim[j];
            std::memcpy(sim + (j + 1) * n, sim + j * n, row_bytes);
            --j;
        }
        fsim[j + 1] = key;
        std::memcpy(sim + (j + 1) * n, tmprow, row_bytes);
    }
}

// Running maximum that a NaN term turns into NaN for good.
inline void nan_max(f64 &acc, f64 term) {
    if (std::isnan(term) || term > acc) acc = term;
}

}  // namespace

// Minimises obj from the start point x and overwrites x with the best vertex. It returns 0 when
// the tolerances are met, 1 when the evaluation budget runs out, 2 when the iteration limit is
// reached, and a negative code for bad input or a failed allocation. The nbd kinds mean: 1 is a
// lower bound, 2 is both bounds, 3 is an upper bound, and any other value leaves the coordinate
// free.
i64 vexal_neldermead(vexal_objective_fn obj, void *obj_ctx, i64 n, f64 *VEXAL_RESTRICT x,
                     const f64 *lo, const f64 *hi, const i64 *nbd,
                     const vexal_neldermead_options *opt, vexal_neldermead_result *out) {
    if (n < 1) {
        nm_fill_error(out, -2, kMsgBadN);
        return -2;
    }
    // An empty box (both bounds read, lower above upper) has no point to
    // return: clipping into it would land outside it. Only kind 2 reads both.
    if (nbd)
        for (i64 i = 0; i < n; ++i)
            if (nbd[i] == 2 && lo[i] > hi[i]) {
                nm_fill_error(out, -3, kMsgBadBounds);
                return -3;
            }
    i64 maxiter = opt->maxiter, maxfun = opt->maxfun;
    i64 def;
    // A limit of zero or less falls back to 200n, which saturates at the largest i64; for n = 3
    // both limits become 600.
    if (__builtin_mul_overflow(n, (i64)200, &def)) def = std::numeric_limits<i64>::max();
    if (maxiter <= 0) maxiter = def;
    if (maxfun <= 0) maxfun = def;
    const f64 xatol = opt->xatol, fatol = opt->fatol;

    // (n+1)^2 + 6n doubles, with overflow-checked arithmetic.
    const i64 np1 = n + 1;
    i64 count, bytes;
    f64 *work = nullptr;
    // The workspace holds sim ((n+1) by n), fsim (n+1 values), and then xbar, xr, xt, lb, ub and
    // tmprow (n values each). For n = 2 that is 9 + 12 = 21 doubles.
    if (!__builtin_mul_overflow(np1, np1, &count) && !__builtin_add_overflow(count, 6 * n, &count) &&
        !__builtin_mul_overflow(count, (i64)sizeof(f64), &bytes) &&
        (u64)bytes <= (u64)std::numeric_limits<size_t>::max())
        work = static_cast<f64 *>(std::malloc((size_t)bytes));
    if (!work) {
        nm_fill_error(out, -1, kMsgNoMemory);
        return -1;
    }
    f64 *sim = work, *fsim = sim + np1 * n, *xbar = fsim + np1, *xr = xbar + n, *xt = xr + n;
    f64 *lb = xt + n, *ub = lb + n, *tmprow = ub + n;

    // With a null nbd, lo and hi are never read and nothing is clipped.
    const bool has_bounds = nbd != nullptr;
    if (has_bounds)
        for (i64 i = 0; i < n; ++i) {
            lb[i] = (nbd[i] == 1 || nbd[i] == 2) ? lo[i] : -kInf;
            ub[i] = (nbd[i] == 2 || nbd[i] == 3) ? hi[i] : kInf;
        }

    std::memcpy(sim, x, sizeof(f64) * (size_t)n);
    if (has_bounds) nm_clip(sim, lb, ub, n);
    for (i64 k = 0; k < n; ++k) {
        f64 *row = sim + (k + 1) * n;
        std::memcpy(row, sim, sizeof(f64) * (size_t)n);
        const f64 y = row[k];
        row[k] = y != 0.0 ? (1.0 + kNonzdelt) * y : kZdelt;  // NaN stays NaN
    }
    if (has_bounds)
        for (i64 r = 0; r < np1; ++r) {
            f64 *row = sim + r * n;
            for (i64 j = 0; j < n; ++j) {
                f64 s = row[j];
                // A coordinate above ub is mirrored back inside, so ub = 1 and s = 1.05 give 0.95.
                // If the mirror lands below lb, the value is clamped to lb.
                if (s > ub[j]) s = 2.0 * ub[j] - s;  // reflect at the upper bound only
                if (s < lb[j])
                    s = lb[j];
                else if (s > ub[j])
                    s = ub[j];
                row[j] = s;
            }
        }

    // When maxfun is below n+1, the vertices that are never evaluated keep +inf, so the sort puts
    // them last.
    for (i64 k = 0; k < np1; ++k) fsim[k] = kInf;
    const i64 n_init = np1 < maxfun ? np1 : maxfun;
    for (i64 k = 0; k < n_init; ++k) fsim[k] = obj(sim + k * n, obj_ctx);
    i64 nfev = n_init;
    nm_sort(sim, fsim, np1, n, tmprow);
    i64 nit = 1;

    // After each sort, row n holds the highest value, and every accepted trial point is copied
    // over it in place.
    f64 *worst = sim + n * n;
    bool budget_out = false;
    // Evaluates p when the budget allows; otherwise ends the run.
    auto eval = [&](const f64 *p, f64 *f) {
        if (nfev >= maxfun) {
            budget_out = true;
            return false;
        }
        *f = obj(p, obj_ctx);
        ++nfev;
        return true;
    };

    // nit starts at 1 because the initial simplex counts as the first iteration.
    while (nfev < maxfun && nit < maxiter) {
        f64 max_dx = 0.0, max_df = 0.0;
        for (i64 r = 1; r < np1; ++r)
            for (i64 j = 0; j < n; ++j) nan_max(max_dx, std::fabs(sim[r * n + j] - sim[j]));
        for (i64 r = 1; r < np1; ++r) nan_max(max_df, std::fabs(fsim[0] - fsim[r]));
        // A NaN spread makes both comparisons false, so a simplex that holds NaN values never
        // counts as converged.
        if (max_dx <= xatol && max_df <= fatol) break;

        // The centroid covers rows 0 to n-1 only, which leaves out the worst vertex.
        for (i64 j = 0; j < n; ++j) {
            f64 s = 0.0;
            for (i64 r = 0; r < n; ++r) s += sim[r * n + j];
            xbar[j] = s / (f64)n;
        }
        for (i64 j = 0; j < n; ++j) xr[j] = 2.0 * xbar[j] - worst[j];
        if (has_bounds) nm_clip(xr, lb, ub, n);
        // The loop condition guarantees nfev < maxfun at this point, so the reflection needs no
        // budget check.
        const f64 fxr = obj(xr, obj_ctx);
        ++nfev;

        bool shrink = false;
        // When the reflection beats the best vertex, the code tries the expansion xbar + 2(xbar -
        // worst) and keeps the better of the two points.
        if (fxr < fsim[0]) {
            for (i64 j = 0; j < n; ++j) xt[j] = 3.0 * xbar[j] - 2.0 * worst[j];
            if (has_bounds) nm_clip(xt, lb, ub, n);
            f64 fxe;
            if (!eval(xt, &fxe)) break;
            if (fxe < fxr) {
                std::memcpy(worst, xt, sizeof(f64) * (size_t)n);
                fsim[n] = fxe;
            } else {
                std::memcpy(worst, xr, sizeof(f64) * (size_t)n);
                fsim[n] = fxr;
            }
        } else if (fxr < fsim[n - 1]) {
            std::memcpy(worst, xr, sizeof(f64) * (size_t)n);
            fsim[n] = fxr;
        } else if (fxr < fsim[n]) {
            // When the reflection falls between the second-worst and the worst vertex, the code
            // tries the outside contraction xbar + 0.5(xbar - worst).
            for (i64 j = 0; j < n; ++j) xt[j] = 1.5 * xbar[j] - 0.5 * worst[j];
            if (has_bounds) nm_clip(xt, lb, ub, n);
            f64 fxc;
            if (!eval(xt, &fxc)) break;
            if (fxc <= fxr) {
                std::memcpy(worst, xt, sizeof(f64) * (size_t)n);
                fsim[n] = fxc;
            } else {
                shrink = true;
            }
        } else {
            // When the reflection is no better than the worst vertex, the code tries the inside
            // contraction, halfway between xbar and worst.
            for (i64 j = 0; j < n; ++j) xt[j] = 0.5 * (xbar[j] + worst[j]);
            if (has_bounds) nm_clip(xt, lb, ub, n);
            f64 fxcc;
            if (!eval(xt, &fxcc)) break;
            if (fxcc < fsim[n]) {
                std::memcpy(worst, xt, sizeof(f64) * (size_t)n);
                fsim[n] = fxcc;
            } else {
                shrink = true;
            }
        }
        if (shrink) {
            // The shrink pulls every vertex except row 0 halfway towards the best vertex, and it
            // stops as soon as the budget is spent.
            for (i64 r = 1; r < np1 && !budget_out; ++r) {
                f64 *row = sim + r * n;
                for (i64 j = 0; j < n; ++j) row[j] = sim[j] + 0.5 * (row[j] - sim[j]);
                if (has_bounds) nm_clip(row, lb, ub, n);
                eval(row, &fsim[r]);
            }
            if (budget_out) break;
        }
        ++nit;
        nm_sort(sim, fsim, np1, n, tmprow);
    }
    // A break can leave the simplex unsorted, so this sort puts the lowest value back in row 0
    // before it is reported.
    if (budget_out) nm_sort(sim, fsim, np1, n, tmprow);

    i64 status;
    const char *message;
    // The budget is checked first, so a run that reaches both limits reports status 1.
    if (nfev >= maxfun) {
        status = 1;
        message = kMsgMaxfun;
    } else if (nit >= maxiter) {
        status = 2;
        message = kMsgMaxiter;
    } else {
        status = 0;
        message = kMsgConverged;
    }
    // x receives the best vertex whatever the status, including 1 and 2.
    std::memcpy(x, sim, sizeof(f64) * (size_t)n);
    if (out) {
        out->status = status;
        out->nfev = nfev;
        out->nit = nit;
        out->fun = fsim[0];
        out->success = status == 0;
        out->message = message;
    }
    std::free(work);
    return status;
}
