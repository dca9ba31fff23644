/* Bicomplex numbers a + b.j over two commuting imaginary units i and j
   (i.i = j.j = -1), as records of two complex parts, with inline arithmetic. */
#ifndef VEXAL_BICOMPLEX_H
#define VEXAL_BICOMPLEX_H

#include "_common/vexal_complex.h"

/* Components: a.re real, a.im the i part, b.re the j part, b.im the i.j part. */
typedef struct bc256 {
    c128 a;
    c128 b;
} bc256;

static inline bc256 bc256_make(c128 a, c128 b) {
    bc256 z;
    z.a = a;
    z.b = b;
    return z;
}
static inline bc256 bc256_from_real(f64 re) {
    return bc256_make(c128_from_real(re), c128_from_real(0.0));
}
static inline bc256 bc256_add(bc256 x, bc256 y) {
    return bc256_make(c128_add(x.a, y.a), c128_add(x.b, y.b));
}
static inline bc256 bc256_sub(bc256 x, bc256 y) {
    return bc256_make(c128_sub(x.a, y.a), c128_sub(x.b, y.b));
}
/* (a1 + b1.j)(a2 + b2.j) = (a1.a2 - b1.b2) + (a1.b2 + b1.a2).j */
static inline bc256 bc256_mul(bc256 x, bc256 y) {
    return bc256_make(c128_sub(c128_mul(x.a, y.a), c128_mul(x.b, y.b)),
                      c128_add(c128_mul(x.a, y.b), c128_mul(x.b, y.a)));
}
static inline bc256 bc256_scale(bc256 x, f64 s) {
    return bc256_make(c128_make(s * x.a.re, s * x.a.im), c128_make(s * x.b.re, s * x.b.im));
}

#endif
