// L-BFGS-B driver: work space, bounds, the setulb loop with difference
// gradients, iteration and evaluation limits, and the result record.
#include "optim/optim.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "_common/vexal_scratch.hpp"
#include "optim/lbfgsb.h"
#include "optim/lbfgsb_work.hpp"

namespace {

constexpr f64 kAutoStep = 1.4901161193847656e-08;  // 2^-26

inline bool finite_value(f64 v) { return std::fabs(v) <= DBL_MAX; }
inline bool all_finite(const f64 *x, i64 n) {
    for (i64 i = 0; i < n; ++i)
        if (!finite_value(x[i])) return false;
    return true;
}

// Gradient by differences, one coordinate shifted in place at a time; each
// quotient divides by h itself. A component takes the forward quotient
// (f(x + h) - f)/h when that is finite, else the backward one (f - f(x - h))/h
// when x - h lies in the box (not below the lower bound its kind puts in use,
// and finite) and that quotient is finite: a point beside a wall or an
// overflow still has its slope. When neither is known, the gradient at x is
// unknown and the evaluation stops there (false), unless the variable is fixed
// (kind 2 with u <= l): the core never moves it and its projected component is
// 0 whatever its slope, so it gets 0. Adds the evaluations made to *nfev.
inline bool vexal_fd_grad(vexal_objective_fn obj, void *ctx, i64 n, f64 *x, f64 f0, f64 fd_step,
                          const f64 *l, const f64 *u, const i64 *nbd, f64 *g, i64 *nfev) {
    const bool fixed_step = fd_step > 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 xi = x[i];
        const f64 h = fixed_step ? fd_step : std::fmax(std::fabs(xi), 1.0) * kAutoStep;
        x[i] = xi + h;
        const f64 forward = (obj(x, ctx) - f0) / h;
        ++*nfev;
        x[i] = xi;
        if (finite_value(forward)) {
            g[i] = forward;
            continue;
        }
        const i64 kind = nbd[i];
        const f64 xb = xi - h;
        const bool has_lower = kind == 1 || kind == 2;
        if (xb >= -DBL_MAX && !(has_lower && xb < l[i])) {
            x[i] = xb;
            const f64 backward = (f0 - obj(x, ctx)) / h;
            ++*nfev;
            x[i] = xi;
            if (finite_value(backward)) {
                g[i] = backward;
                continue;
            }
        }
        if (kind == 2 && u[i] - l[i] <= 0.0) {
            g[i] = 0.0;
            continue;
        }
        return false;
    }
    return true;
}

inline const char *vexal_lbfgsb_message(i64 status) {
    switch (status) {
        case CONVERGENCE: return "CONVERGENCE";
        case STOP: return "STOP: iteration or evaluation limit reached";
        case ERROR: return "ERROR: invalid input";
        case ABNORMAL: return "ABNORMAL: line search failed";
        default: return "UNKNOWN";
    }
}

// A NaN bound in effect (the kinds name the sides the core reads) can be
// neither met nor broken: the core's tests would take it as absent on one
// comparison and as binding on the next.
inline bool nan_bound(i64 n, const f64 *l, const f64 *u, const i64 *nbd) {
    for (i64 i = 0; i < n; ++i) {
        const i64 k = nbd[i];
        if (((k == 1 || k == 2) && std::isnan(l[i])) || ((k == 2 || k == 3) && std::isnan(u[i])))
            return true;
    }
    return false;
}

inline i64 finish(vexal_lbfgsb_result *out, i64 status, i64 nfev, i64 nit, f64 fun) {
    if (out) {
        out->status = status;
        out->nfev = nfev;
        out->nit = nit;
        out->fun = fun;
        out->success = status == CONVERGENCE;
        out->message = vexal_lbfgsb_message(status);
    }
    return status;
}

// Elements of wa, or -1 when the count overflows or is negative.
inline i64 wa_count(i64 n, i64 m) {
    const vexal::optim::wa_partition p = vexal::optim::wa_partition_of(n, m);
    return p.overflowed || p.size < 0 ? -1 : p.size;
}

// A zero-filled block of count elements (one at least, so that an empty
// request still yields a pointer); null for a negative count, which is how an
// overflowed size arrives, and when it cannot be had.
template <class T, int N> T *zeroed_block(vexal::scratch<N> &mem, i64 count) {
    return count >= 0 ? mem.template take_zeroed<T>(count) : nullptr;
}

}  // namespace

VEXAL_API i64 vexal_lbfgsb(vexal_objective_fn obj, void *obj_ctx, i64 n, f64 *VEXAL_RESTRICT x,
                           const f64 *lo, const f64 *hi, const i64 *nbd_in,
                           const vexal_lbfgsb_options *opt, vexal_lbfgsb_result *out) {
    // Sizes are checked before anything is sized, so that no size is taken
    // from an invalid m and the outcome never depends on memory.
    if (n < 1 || opt->m < 1) return finish(out, ERROR, 0, 0, 0.0);
    i64 n3 = -1;
    if (__builtin_mul_overflow(n, (i64)3, &n3)) n3 = -1;
    vexal::scratch<6> mem;
    f64 *wa = zeroed_block<f64>(mem, wa_count(n, opt->m));
    f64 *g = zeroed_block<f64>(mem, n);
    f64 *l = zeroed_block<f64>(mem, n);
    f64 *u = zeroed_block<f64>(mem, n);
    i64 *iwa = zeroed_block<i64>(mem, n3);
    i64 *nbd = zeroed_block<i64>(mem, n);
    if (!wa || !g || !l || !u || !iwa || !nbd) {
        if (out) {
            out->status = -1;
            out->nfev = 0;
            out->nit = 0;
            out->fun = std::numeric_limits<f64>::quiet_NaN();
            out->success = 0;
            out->message = "ERROR: workspace allocation failed";
        }
        return -1;
    }
    const size_t bytes = sizeof(f64) * (size_t)n;
    if (lo) std::memcpy(l, lo, bytes);
    if (hi) std::memcpy(u, hi, bytes);
    if (nbd_in) std::memcpy(nbd, nbd_in, bytes);

    i64 task[2] = {START, NO_MSG}, ln_task[2] = {0, 0}, lsave[4] = {0}, isave[44] = {0};
    f64 dsave[29] = {0};
    f64 f = 0.0;
    i64 nfev = 0, nit = 0;
    const i64 maxiter = opt->maxiter, maxfun = opt->maxfun;
    const f64 fd_step = opt->fd_step;
    // A step of +inf can only produce zero quotients, hence a false
    // convergence at the start; a NaN bound, a wrong answer reported as
    // convergence. Both are invalid input, refused before any evaluation.
    if (fd_step == std::numeric_limits<f64>::infinity() || nan_bound(n, l, u, nbd)) {
        task[0] = ERROR;
        task[1] = NO_MSG;
    }
    while (task[0] != ERROR) {
        setulb(n, opt->m, x, l, u, nbd, &f, g, opt->factr, opt->pgtol, wa, iwa, task, lsave, isave,
               dsave, opt->maxls, ln_task);
        if (task[0] == FG) {
            const bool at_start = nfev == 0;
            f = obj(x, obj_ctx);
            ++nfev;
            if (at_start && !(finite_value(f) && all_finite(x, n))) {
                // No finite start (a non-finite value, or a start point that is
                // not finite after projection): there is nothing to descend
                // from, and a zero gradient there would read as convergence.
                // The run ends as a failed search.
                task[0] = ABNORMAL;
                task[1] = NO_MSG;
                break;
            }
            if (finite_value(f) &&
                !vexal_fd_grad(obj, obj_ctx, n, x, f, fd_step, l, u, nbd, g, &nfev)) {
                if (at_start) {
                    // The start has a value but no known slope: nothing to
                    // descend along, and a zero gradient would read as
                    // convergence. Ends as a failed search, at the start.
                    task[0] = ABNORMAL;
                    task[1] = NO_MSG;
                    break;
                }
                // A trial point without a known slope must not become an
                // iterate: it goes to the line search as a point without a
                // finite value, which the search backs off from.
                f = std::numeric_limits<f64>::infinity();
            }
            if (!finite_value(f))
                for (i64 i = 0; i < n; ++i) g[i] = 0.0;
        } else if (task[0] == NEW_X) {
            ++nit;
            if (maxiter > 0 && nit >= maxiter) {
                task[0] = STOP;
                task[1] = STOP_ITERC;
            } else if (maxfun > 0 && nfev > maxfun) {
                task[0] = STOP;
                task[1] = STOP_ITER;
            }
        } else {
            break;
        }
    }
    return finish(out, task[0], nfev, nit, f);
}
