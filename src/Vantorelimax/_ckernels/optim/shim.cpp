// Level-1 BLAS, Cholesky and triangular solves used by L-BFGS-B; they follow
// the reference routines, with the differences noted at each one.
#include "optim/shim.h"

#include <cmath>

#include "_common/vexal_simd.hpp"

namespace {

// First element visited for a strided vector: negative increments walk the
// same memory backwards, as reference BLAS does.
inline i64 shim_ix0(i64 n, i64 inc) { return inc < 0 ? (1 - n) * inc : 0; }

inline bool is_upper(const char *c) { return *c == 'U' || *c == 'u'; }

// Column by column: U(j,j) = sqrt(A(j,j) - sum_k<j U(k,j)^2), then row j of
// U to its right. A non-positive (or NaN) pivot stops with info = its 1-based
// column and leaves that diagonal as it was.
template <class Access> void potrf_upper(i64 n, Access A, i64 *info) {
    for (i64 j = 0; j < n; ++j) {
        f64 d = A(j, j);
        for (i64 k = 0; k < j; ++k) d -= A(k, j) * A(k, j);
        if (!(d > 0.0)) {
            *info = j + 1;
            return;
        }
        const f64 ujj = std::sqrt(d);
        A(j, j) = ujj;
        for (i64 i = j + 1; i < n; ++i) {
            f64 s = A(j, i);
            for (i64 k = 0; k < j; ++k) s -= A(k, j) * A(k, i);
            A(j, i) = s / ujj;
        }
    }
}

}  // namespace

VEXAL_API void vexal_shim_dcopy(const i64 *n, const f64 *x, const i64 *incx, f64 *y,
                                const i64 *incy) {
    const i64 nn = *n, ix = *incx, iy = *incy;
    if (nn <= 0) return;
    if (ix == 1 && iy == 1) {
        for (i64 k = 0; k < nn; ++k) y[k] = x[k];
        return;
    }
    i64 px = shim_ix0(nn, ix), py = shim_ix0(nn, iy);
    for (i64 k = 0; k < nn; ++k, px += ix, py += iy) y[py] = x[px];
}

// No shortcut for a = 0: y is always updated, so 0 * inf gives NaN.
VEXAL_API void vexal_shim_daxpy(const i64 *n, const f64 *a, const f64 *x, const i64 *incx, f64 *y,
                                const i64 *incy) {
    const i64 nn = *n, ix = *incx, iy = *incy;
    const f64 aa = *a;
    if (nn <= 0) return;
    if (ix == 1 && iy == 1) {
        for (i64 k = 0; k < nn; ++k) y[k] += aa * x[k];
        return;
    }
    i64 px = shim_ix0(nn, ix), py = shim_ix0(nn, iy);
    for (i64 k = 0; k < nn; ++k, px += ix, py += iy) y[py] += aa * x[px];
}

// Scales for every increment; with incx = 0 the first element is scaled n times.
VEXAL_API void vexal_shim_dscal(const i64 *n, const f64 *a, f64 *x, const i64 *incx) {
    const i64 nn = *n, ix = *incx;
    const f64 aa = *a;
    if (nn <= 0) return;
    i64 px = shim_ix0(nn, ix);
    for (i64 k = 0; k < nn; ++k, px += ix) x[px] *= aa;
}

// Dot product with fused multiply-add, one version per instruction set: with
// FMA, std::fma is one instruction instead of a library call (the same bits).
template <int W> VEXAL_INLINE f64 ddot_body(i64 nn, const f64 *x, i64 ix, const f64 *y, i64 iy) {
    if (ix == 1 && iy == 1) {
        // Two interleaved partial sums, added at the end.
        f64 s0 = 0.0, s1 = 0.0;
        i64 k = 0;
        for (; k + 1 < nn; k += 2) {
            s0 = std::fma(x[k], y[k], s0);
            s1 = std::fma(x[k + 1], y[k + 1], s1);
        }
        if (k < nn) s0 = std::fma(x[k], y[k], s0);
        return s0 + s1;
    }
    f64 s = 0.0;
    i64 px = shim_ix0(nn, ix), py = shim_ix0(nn, iy);
    for (i64 k = 0; k < nn; ++k, px += ix, py += iy) s = std::fma(x[px], y[py], s);
    return s;
}
VEXAL_DISPATCH(f64, ddot_kernel, ddot_body, (i64 nn, const f64 *x, i64 ix, const f64 *y, i64 iy),
               (nn, x, ix, y, iy))

VEXAL_API f64 vexal_shim_ddot(const i64 *n, const f64 *x, const i64 *incx, const f64 *y,
                              const i64 *incy) {
    if (*n <= 0) return 0.0;
    return ddot_kernel(*n, x, *incx, y, *incy);
}

// Scaled sum of squares: no overflow or underflow for representable norms.
// A NaN element makes the result NaN (it counts as nonzero and poisons ssq).
VEXAL_API f64 vexal_shim_dnrm2(const i64 *n, const f64 *x, const i64 *incx) {
    const i64 nn = *n, ix = *incx;
    if (nn <= 0 || ix == 0) return 0.0;
    f64 scale = 0.0, ssq = 1.0;
    i64 px = shim_ix0(nn, ix);
    for (i64 k = 0; k < nn; ++k, px += ix) {
        const f64 v = x[px];
        if (v != 0.0) {
            const f64 av = std::fabs(v);
            if (scale < av) {
                const f64 q = scale / av;
                ssq = 1.0 + ssq * (q * q);
                scale = av;
            } else {
                const f64 q = v / scale;
                ssq += q * q;
            }
        }
    }
    return scale * std::sqrt(ssq);
}

// Unblocked Cholesky of the leading n x n block, by potrf_upper. No argument
// checks.
VEXAL_API void vexal_shim_dpotrf(const char *uplo, const i64 *np, f64 *a, const i64 *ldap,
                                 i64 *info) {
    *info = 0;
    const i64 n = *np, ld = *ldap;
    if (n <= 0) return;
    if (is_upper(uplo))
        potrf_upper(n, [a, ld](i64 i, i64 j) -> f64 & { return a[i + j * ld]; }, info);
    else  // the lower factor is the upper one of the transpose
        potrf_upper(n, [a, ld](i64 i, i64 j) -> f64 & { return a[j + i * ld]; }, info);
}

// Solves op(A) X = B in place for a triangular A. With a general diagonal an
// exact zero on it is reported (1-based) before anything is solved.
VEXAL_API void vexal_shim_dtrtrs(const char *uplo, const char *trans, const char *diag,
                                 const i64 *np, const i64 *nrhsp, const f64 *a, const i64 *ldap,
                                 f64 *b, const i64 *ldbp, i64 *info) {
    *info = 0;
    const i64 n = *np, nrhs = *nrhsp, lda = *ldap, ldb = *ldbp;
    const bool unit = is_upper(diag);  // 'U' means unit diagonal here
    const bool upper = is_upper(uplo);
    const bool notrans = *trans == 'N' || *trans == 'n';
    auto A = [a, lda](i64 i, i64 j) { return a[i + j * lda]; };
    if (!unit) {
        for (i64 k = 0; k < n; ++k) {
            if (A(k, k) == 0.0) {
                *info = k + 1;
                return;
            }
        }
    }
    if (nrhs <= 0 || n <= 0) return;
    // Each case gets its own loop nest; the inner products run over a
    // contiguous column of A where the case allows it.
    for (i64 c = 0; c < nrhs; ++c) {
        f64 *x = b + c * ldb;
        if (upper && notrans) {
            for (i64 i = n - 1; i >= 0; --i) {
                f64 s = x[i];
                for (i64 k = i + 1; k < n; ++k) s -= A(i, k) * x[k];
                x[i] = unit ? s : s / A(i, i);
            }
        } else if (upper) {
            for (i64 i = 0; i < n; ++i) {
                const f64 *ai = a + i * lda;
                f64 s = x[i];
                for (i64 k = 0; k < i; ++k) s -= ai[k] * x[k];
                x[i] = unit ? s : s / ai[i];
            }
        } else if (notrans) {
            for (i64 i = 0; i < n; ++i) {
                f64 s = x[i];
                for (i64 k = 0; k < i; ++k) s -= A(i, k) * x[k];
                x[i] = unit ? s : s / A(i, i);
            }
        } else {
            for (i64 i = n - 1; i >= 0; --i) {
                const f64 *ai = a + i * lda;
                f64 s = x[i];
                for (i64 k = i + 1; k < n; ++k) s -= ai[k] * x[k];
                x[i] = unit ? s : s / ai[i];
            }
        }
    }
}
