/* Complex numbers as plain (re, im) records with inline arithmetic, the complex
   matrix product and the complex LU family. */
#ifndef VEXAL_COMPLEX_H
#define VEXAL_COMPLEX_H

#include <math.h>

#include "_common/vexal_common.h"

typedef struct c128 {
    f64 re;
    f64 im;
} c128;

static inline c128 c128_make(f64 re, f64 im) {
    c128 z;
    z.re = re;
    z.im = im;
    return z;
}
static inline c128 c128_from_real(f64 re) { return c128_make(re, 0.0); }
static inline f64 c128_real(c128 a) { return a.re; }
static inline f64 c128_imag(c128 a) { return a.im; }
static inline c128 c128_add(c128 a, c128 b) { return c128_make(a.re + b.re, a.im + b.im); }
static inline c128 c128_sub(c128 a, c128 b) { return c128_make(a.re - b.re, a.im - b.im); }
static inline c128 c128_mul(c128 a, c128 b) {
    return c128_make(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re);
}
/* Smith's division; a zero divisor gives NaN. */
static inline c128 c128_div(c128 a, c128 b) {
    if (fabs(b.re) >= fabs(b.im)) {
        const f64 r = b.im / b.re, den = b.re + b.im * r;
        return c128_make((a.re + a.im * r) / den, (a.im - a.re * r) / den);
    }
    const f64 r = b.re / b.im, den = b.im + b.re * r;
    return c128_make((a.re * r + a.im) / den, (a.im * r - a.re) / den);
}
static inline f64 c128_abs(c128 a) { return hypot(a.re, a.im); }
static inline f64 c128_abs2(c128 a) { return a.re * a.re + a.im * a.im; }
static inline c128 c128_exp(c128 a) {
    const f64 e = exp(a.re);
    return c128_make(e * cos(a.im), e * sin(a.im));
}
static inline c128 c128_log(c128 a) { return c128_make(log(hypot(a.re, a.im)), atan2(a.im, a.re)); }

/* out (m x p) = A (m x n) . B (n x p), row-major; the output comes last. */
VEXAL_API void c128_matmul(const c128 *VEXAL_RESTRICT A, const c128 *VEXAL_RESTRICT B, const i64 m,
                           const i64 n, const i64 p, c128 *VEXAL_RESTRICT out);

/* ---- complex LU family: statuses as in the real one ---- */
typedef struct c128_lu {
    c128 *lu;
    i64 *piv;
    i64 n;
    i64 err;
} c128_lu;

VEXAL_API i64 c128_lu_factor_inplace(c128 *A, i64 *pivot, const i64 n);
VEXAL_API c128_lu c128_lu_factor(const c128 *A, const i64 n);
VEXAL_API void c128_lu_free(c128_lu *lu);
VEXAL_API void c128_lu_solve(const c128 *VEXAL_RESTRICT LU, const i64 *VEXAL_RESTRICT piv,
                             const c128 *VEXAL_RESTRICT B, c128 *VEXAL_RESTRICT X, const i64 n,
                             const i64 m);
VEXAL_API i64 c128_solve(const c128 *VEXAL_RESTRICT A, const c128 *VEXAL_RESTRICT B, const i64 n,
                         const i64 m, c128 *VEXAL_RESTRICT X);
VEXAL_API i64 c128_inv(const c128 *VEXAL_RESTRICT A, const i64 n, c128 *VEXAL_RESTRICT Ainv);

#endif
