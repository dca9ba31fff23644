// L-BFGS-B driver: work space, bounds, the setulb loop with forward-difference
// gradients, iteration and evaluation limits, and the result record.
#include "optim/optim.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "optim/lbfgsb.h"

namespace {

constexpr f64 kAutoStep = 1.4901161193847656e-08;  // 2^-26

inline bool finite_value(f64 v) { return std::fabs(v) <= DBL_MAX; }
inline bool all_finite(const f64 *x, i64 n) {
    for (i64 i = 0; i < n; ++i)
        if (!finite_value(x[i])) return false;
    return true;
}

// Forward differences, one coordinate shifted in place at a time; the
// quotient divides by h itself. A non-finite shifted value gives 0.
inline void vexal_fd_grad(vexal_objective_fn obj, void *ctx, i64 n, f64 *x, f64 f0,
                          f64 fd_step, f64 *g, i64 *nfev) {
    const bool fixed = fd_step > 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 xi = x[i];
        const f64 h = fixed ? fd_step : std::fmax(std::fabs(xi), 1.0) * kAutoStep;
        x[i] = xi + h;
        const f64 f1 = obj(x, ctx);
        x[i] = xi;
        g[i] = finite_value(f1) ? (f1 - f0) / h : 0.0;
    }
    *nfev += n;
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

// count * 8 bytes when count >= 0 and the product fits; -1 otherwise.
inline i64 byte_count(i64 count) {
    i64 bytes;
    if (count < 0 || __builtin_mul_overflow(count, (i64)sizeof(f64), &bytes)) return -1;
    return bytes;
}

// 5n + m(11m + 8 + 2n) elements, or -1 when a step overflows.
inline i64 wa_count(i64 n, i64 m) {
    i64 a, b, c, d;
    if (__builtin_mul_overflow(m, (i64)11, &a) || __builtin_add_overflow(a, (i64)8, &a) ||
        __builtin_mul_overflow(n, (i64)2, &b) || __builtin_add_overflow(a, b, &a) ||
        __builtin_mul_overflow(m, a, &c) || __builtin_mul_overflow(n, (i64)5, &d) ||
        __builtin_add_overflow(c, d, &c))
        return -1;
    return c;
}

// Zero-filled block of the given byte count (at least one byte, so that an
// empty request still yields a pointer); null when it cannot be had.
inline void *zalloc(i64 bytes) {
    if (bytes < 0) return nullptr;
    if ((u64)bytes > (u64)std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(bytes > 0 ? (size_t)bytes : 1, 1);
}

}  // namespace

VEXAL_API i64 vexal_lbfgsb(vexal_objective_fn obj, void *obj_ctx, i64 n, f64 *VEXAL_RESTRICT x,
                           const f64 *lo, const f64 *hi, const i64 *nbd_in,
                           const vexal_lbfgsb_options *opt, vexal_lbfgsb_result *out) {
    i64 n3 = -1;
    if (__builtin_mul_overflow(n, (i64)3, &n3)) n3 = -1;
    const i64 wa_bytes = byte_count(wa_count(n, opt->m));
    const i64 vec_bytes = byte_count(n);
    const i64 iwa_bytes = byte_count(n3);
    f64 *wa = (f64 *)zalloc(wa_bytes);
    f64 *g = (f64 *)zalloc(vec_bytes);
    f64 *l = (f64 *)zalloc(vec_bytes);
    f64 *u = (f64 *)zalloc(vec_bytes);
    i64 *iwa = (i64 *)zalloc(iwa_bytes);
    i64 *nbd = (i64 *)zalloc(vec_bytes);
    auto release = [&] {
        std::free(wa);
        std::free(g);
        std::free(l);
        std::free(u);
        std::free(iwa);
        std::free(nbd);
    };
    if (!wa || !g || !l || !u || !iwa || !nbd) {
        release();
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
    if (n > 0) {
        if (lo) std::memcpy(l, lo, (size_t)vec_bytes);
        if (hi) std::memcpy(u, hi, (size_t)vec_bytes);
        if (nbd_in) std::memcpy(nbd, nbd_in, (size_t)vec_bytes);
    }

    i64 task[2] = {START, NO_MSG}, ln_task[2] = {0, 0}, lsave[4] = {0}, isave[44] = {0};
    f64 dsave[29] = {0};
    f64 f = 0.0;
    i64 nfev = 0, nit = 0;
    const i64 maxiter = opt->maxiter, maxfun = opt->maxfun;
    const f64 fd_step = opt->fd_step;
    // A step of +inf can only produce zero quotients, hence a false
    // convergence at the start: invalid input, refused before any evaluation.
    if (fd_step == std::numeric_limits<f64>::infinity()) {
        task[0] = ERROR;
        task[1] = NO_MSG;
    }
    while (task[0] != ERROR) {
        setulb(n, opt->m, x, l, u, nbd, &f, g, opt->factr, opt->pgtol, wa, iwa, task, lsave,
               isave, dsave, opt->maxls, ln_task);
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
            if (finite_value(f)) {
                vexal_fd_grad(obj, obj_ctx, n, x, f, fd_step, g, &nfev);
            } else {
                for (i64 i = 0; i < n; ++i) g[i] = 0.0;
            }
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
    const i64 status = task[0];
    if (out) {
        out->status = status;
        out->nfev = nfev;
        out->nit = nit;
        out->fun = f;
        out->success = status == CONVERGENCE;
        out->message = vexal_lbfgsb_message(status);
    }
    release();
    return status;
}
