// Bounded Nelder-Mead with the classical coefficients: every evaluated point
// is clipped into the box. The vertices stay in the rows where they were
// written; a stable insertion sort orders their values together with a list
// of row numbers, so that sorting moves two scalars per step instead of rows.
#include "optim/nelder_mead.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "_common/vexal_arena.hpp"
#include "_common/vexal_scratch.hpp"

namespace {

constexpr f64 kNonzdelt = 0.05;
constexpr f64 kZdelt = 0.00025;
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

const char kMsgConverged[] = "Optimization terminated successfully.";
const char kMsgMaxfun[] = "Maximum number of function evaluations has been exceeded.";
const char kMsgMaxiter[] = "Maximum number of iterations has been exceeded.";
const char kMsgBadN[] = "ERROR: n must be >= 1";
const char kMsgNoMemory[] = "ERROR: workspace allocation failed";
const char kMsgBadBounds[] = "ERROR: lower bound above upper bound";

// v clipped into [l, u]: below l gives l, else above u gives u; NaN stays NaN.
inline f64 clip1(f64 v, f64 l, f64 u) { return v < l ? l : (v > u ? u : v); }

inline void nm_clip(f64 *v, const f64 *lb, const f64 *ub, i64 n) {
    for (i64 i = 0; i < n; ++i) v[i] = clip1(v[i], lb[i], ub[i]);
}

inline void nm_fill_error(vexal_neldermead_result *out, i64 status, const char *message) {
    if (!out) return;
    out->status = status;
    out->nfev = 0;
    out->nit = 0;
    out->fun = std::numeric_limits<f64>::quiet_NaN();
    out->success = 0;
    out->message = message;
}

// Stable ascending insertion sort of the values, carrying the row number of
// each vertex along; a NaN key stays where it is and nothing moves past a NaN
// entry. A sorted list has no entry above its successor, so it is left as it
// is: after a step that replaced only the last value, sorting from `first` =
// np1 - 1 gives what the whole pass would.
void nm_sort(f64 *VEXAL_RESTRICT fsim, u32 *VEXAL_RESTRICT ord, i64 np1, i64 first = 1) {
    for (i64 i = first; i < np1; ++i) {
        const f64 key = fsim[i];
        if (!(fsim[i - 1] > key)) continue;
        const u32 row = ord[i];
        i64 j = i - 1;
        do {
            fsim[j + 1] = fsim[j];
            ord[j + 1] = ord[j];
            --j;
        } while (j >= 0 && fsim[j] > key);
        fsim[j + 1] = key;
        ord[j + 1] = row;
    }
}

typedef f64 v2d __attribute__((vector_size(16)));

inline v2d load2(const f64 *p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(f64 *p, v2d v) { std::memcpy(p, &v, sizeof v); }

// acc[j] = sum of the rows of ranks 0 ... n-1 at j, for each j from 0.0 in
// rank order. The sums of a block of coordinates stay in registers while the
// rows go by.
void nm_row_sums(f64 *VEXAL_RESTRICT acc, const f64 *VEXAL_RESTRICT sim,
                 const u32 *VEXAL_RESTRICT ord, i64 n) {
    i64 j = 0;
    for (; j + 8 <= n; j += 8) {
        v2d a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
        for (i64 r = 0; r < n; ++r) {
            const f64 *p = sim + (i64)ord[r] * n + j;
            a0 += load2(p);
            a1 += load2(p + 2);
            a2 += load2(p + 4);
            a3 += load2(p + 6);
        }
        store2(acc + j, a0);
        store2(acc + j + 2, a1);
        store2(acc + j + 4, a2);
        store2(acc + j + 6, a3);
    }
    for (; j + 2 <= n; j += 2) {
        v2d a = {0.0, 0.0};
        for (i64 r = 0; r < n; ++r) a += load2(sim + (i64)ord[r] * n + j);
        store2(acc + j, a);
    }
    if (j < n) {
        f64 a = 0.0;
        for (i64 r = 0; r < n; ++r) a += sim[(i64)ord[r] * n + j];
        acc[j] = a;
    }
}

struct Simplex {
    vexal_objective_fn obj;
    void *obj_ctx;
    i64 n, maxiter, maxfun, nfev, nit;
    f64 xatol, fatol;
    f64 *sim, *fsim, *xbar, *xr, *xt;
    const f64 *lb, *ub;
    u32 *ord;  // ord[k]: row of sim holding the vertex of rank k
    bool budget_out;
};

// Convergence: the largest spread of the vertices around the best one is
// within xatol and that of their values within fatol. A NaN spread makes the
// largest one NaN, which fails both tests; so the test holds exactly when
// every single spread passes, and the scan stops at the first that does not.
inline bool nm_converged(const Simplex &s) {
    const i64 n = s.n;
    const f64 *fsim = s.fsim;
    const f64 f0 = fsim[0];
    for (i64 r = 1; r <= n; ++r)
        if (!(std::fabs(f0 - fsim[r]) <= s.fatol)) return false;
    const f64 *best = s.sim + (i64)s.ord[0] * n;
    for (i64 r = 1; r <= n; ++r) {
        const f64 *v = s.sim + (i64)s.ord[r] * n;
        for (i64 j = 0; j < n; ++j)
            if (!(std::fabs(v[j] - best[j]) <= s.xatol)) return false;
    }
    return true;
}

template <bool kBounded>
inline void store_point(f64 *VEXAL_RESTRICT dst, i64 j, f64 v, const f64 *lb, const f64 *ub) {
    dst[j] = kBounded ? clip1(v, lb[j], ub[j]) : v;
}

// The iterations, with the bounds test taken out of the loops.
template <bool kBounded> void nm_iterate(Simplex &s) {
    const i64 n = s.n, np1 = n + 1;
    const f64 dn = (f64)n;
    vexal_objective_fn const obj = s.obj;
    void *const obj_ctx = s.obj_ctx;
    f64 *const sim = s.sim, *const fsim = s.fsim;
    f64 *VEXAL_RESTRICT const xbar = s.xbar;
    f64 *VEXAL_RESTRICT const xr = s.xr;
    f64 *VEXAL_RESTRICT const xt = s.xt;
    const f64 *const lb = s.lb, *const ub = s.ub;
    u32 *const ord = s.ord;
    const i64 maxfun = s.maxfun, maxiter = s.maxiter;
    i64 nfev = s.nfev, nit = s.nit;
    auto row = [&](i64 k) { return sim + (i64)ord[k] * n; };

    while (nfev < maxfun && nit < maxiter) {
        if (nm_converged(s)) break;

        // Centroid of all vertices but the worst, each coordinate summed in
        // rank order from zero; the reflection is formed in the same pass.
        nm_row_sums(xbar, sim, ord, n);
        f64 *const worst = row(n);
        for (i64 j = 0; j < n; ++j) {
            const f64 b = xbar[j] / dn;
            xbar[j] = b;
            store_point<kBounded>(xr, j, 2.0 * b - worst[j], lb, ub);
        }
        const f64 fxr = obj(xr, obj_ctx);
        ++nfev;

        bool shrink = false;
        if (fxr < fsim[0]) {  // expansion
            for (i64 j = 0; j < n; ++j)
                store_point<kBounded>(xt, j, 3.0 * xbar[j] - 2.0 * worst[j], lb, ub);
            if (nfev >= maxfun) {
                s.budget_out = true;
                break;
            }
            const f64 fxe = obj(xt, obj_ctx);
            ++nfev;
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
        } else if (fxr < fsim[n]) {  // outside contraction
            for (i64 j = 0; j < n; ++j)
                store_point<kBounded>(xt, j, 1.5 * xbar[j] - 0.5 * worst[j], lb, ub);
            if (nfev >= maxfun) {
                s.budget_out = true;
                break;
            }
            const f64 fxc = obj(xt, obj_ctx);
            ++nfev;
            if (fxc <= fxr) {
                std::memcpy(worst, xt, sizeof(f64) * (size_t)n);
                fsim[n] = fxc;
            } else {
                shrink = true;
            }
        } else {  // inside contraction, also for a NaN reflection value
            for (i64 j = 0; j < n; ++j)
                store_point<kBounded>(xt, j, 0.5 * (xbar[j] + worst[j]), lb, ub);
            if (nfev >= maxfun) {
                s.budget_out = true;
                break;
            }
            const f64 fxcc = obj(xt, obj_ctx);
            ++nfev;
            if (fxcc < fsim[n]) {
                std::memcpy(worst, xt, sizeof(f64) * (size_t)n);
                fsim[n] = fxcc;
            } else {
                shrink = true;
            }
        }
        if (shrink) {
            const f64 *VEXAL_RESTRICT best = row(0);
            for (i64 r = 1; r < np1; ++r) {
                f64 *VEXAL_RESTRICT v = row(r);
                for (i64 j = 0; j < n; ++j)
                    store_point<kBounded>(v, j, best[j] + 0.5 * (v[j] - best[j]), lb, ub);
                if (nfev >= maxfun) {
                    s.budget_out = true;
                    break;
                }
                fsim[r] = obj(v, obj_ctx);
                ++nfev;
            }
            if (s.budget_out) break;
        }
        ++nit;
        nm_sort(fsim, ord, np1, shrink ? 1 : n);
    }
    s.nfev = nfev;
    s.nit = nit;
}

// The work block: the simplex (n+1) x n, its values n+1, the centroid, the
// reflected and trial points and the two bounds n each, then the n+1 row
// numbers, two to a double.
struct work_slices {
    f64 *sim, *fsim, *xbar, *xr, *xt, *lb, *ub;
    u32 *ord;
};
static_assert(2 * sizeof(u32) == sizeof(f64), "row numbers are half a double");

void work_layout(vexal::arena_cursor<f64> &c, i64 n, work_slices &w) {
    const i64 np1 = vexal::wrap_add(n, 1);
    c.take(w.sim, np1, n);
    c.take(w.fsim, np1);
    c.take(w.xbar, n);
    c.take(w.xr, n);
    c.take(w.xt, n);
    c.take(w.lb, n);
    c.take(w.ub, n);
    w.ord = reinterpret_cast<u32 *>(c.take(n));
}

}  // namespace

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
    if (__builtin_mul_overflow(n, (i64)200, &def)) def = std::numeric_limits<i64>::max();
    if (maxiter <= 0) maxiter = def;
    if (maxfun <= 0) maxfun = def;

    // (n+1)^2 + 6n doubles, refused when the count overflows. A block that
    // size can be allocated only for n far below 2^31, so row numbers fit
    // 32 bits, and the n+1 of them fit the n doubles of the last slot.
    const i64 np1 = vexal::wrap_add(n, 1);
    work_slices w;
    vexal::arena_cursor<f64> count;
    work_layout(count, n, w);
    vexal::scratch<1> mem;
    f64 *work = count.overflowed() ? nullptr : mem.take<f64>(count.size());
    if (!work) {
        nm_fill_error(out, -1, kMsgNoMemory);
        return -1;
    }
    vexal::arena_cursor<f64> carve(work);
    work_layout(carve, n, w);
    f64 *sim = w.sim, *fsim = w.fsim, *xbar = w.xbar, *xr = w.xr, *xt = w.xt, *lb = w.lb,
        *ub = w.ub;
    u32 *ord = w.ord;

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
                if (s > ub[j]) s = 2.0 * ub[j] - s;  // reflect at the upper bound only
                row[j] = clip1(s, lb[j], ub[j]);
            }
        }

    for (i64 k = 0; k < np1; ++k) {
        fsim[k] = kInf;
        ord[k] = (u32)k;
    }
    const i64 n_init = np1 < maxfun ? np1 : maxfun;
    for (i64 k = 0; k < n_init; ++k) fsim[k] = obj(sim + k * n, obj_ctx);
    nm_sort(fsim, ord, np1);

    Simplex s{obj, obj_ctx, n,    maxiter, maxfun, n_init, 1,  opt->xatol, opt->fatol,
              sim, fsim,    xbar, xr,      xt,     lb,     ub, ord,        false};
    if (has_bounds)
        nm_iterate<true>(s);
    else
        nm_iterate<false>(s);
    if (s.budget_out) nm_sort(fsim, ord, np1);

    i64 status;
    const char *message;
    if (s.nfev >= maxfun) {
        status = 1;
        message = kMsgMaxfun;
    } else if (s.nit >= maxiter) {
        status = 2;
        message = kMsgMaxiter;
    } else {
        status = 0;
        message = kMsgConverged;
    }
    std::memcpy(x, sim + (i64)ord[0] * n, sizeof(f64) * (size_t)n);
    if (out) {
        out->status = status;
        out->nfev = s.nfev;
        out->nit = s.nit;
        out->fun = fsim[0];
        out->success = status == 0;
        out->message = message;
    }
    return status;
}
