// The pivot rules of the Cholesky factorisations with jitter (vexal_chol, the
// callers' unit-free factorisations below and the filters' own loops).
//
// The jitter joins the diagonal only when positive (not for 0, a negative
// value or NaN). vexal_chol's rule fails a pivot at most n eps times the
// largest jittered diagonal entry (never a NaN pivot: the comparison is
// false).
//
// The unit-free rule takes that decision on D^-1/2 (S + jitter I) D^-1/2,
// where D_ii = 4^k_i is the power of four within a factor of two of the
// jittered diagonal entry d_i. Scaling by powers of two is exact, so the
// factor of the scaled matrix, scaled back, is vexal_chol's factor of S to
// the bit: only the decision moves, and it no longer depends on the units of
// each variable. The scaled matrix is never formed: pivot i of S fails when
// it is at most tol D_ii, tol = c eps max_j d_j / D_jj, with c = n as in
// vexal_chol or, for a matrix whose entries are sums of r terms (a Gram
// matrix of r rows), n + r: its pivots carry the rounding of those sums, so
// that exact copies of a variable in other units are refused however the
// rounding falls. Optionally a NaN pivot fails too. An infinite diagonal
// entry makes every pivot fail, as in vexal_chol.
#ifndef VEXAL_CHOL_HPP
#define VEXAL_CHOL_HPP

#include <cstring>

#include "_common/vexal_common.h"
#include "_common/vexal_simd.hpp"

namespace vexal {

// 4^k with d / 4^k in [1/2, 2) for a positive finite normal d (k within
// [-511, 511]; a zero, negative or subnormal d gives 4^-511, an infinite or
// huge one 4^511). With inverse set, 4^-k instead. Both are exact powers of
// two with a power-of-two square root.
VEXAL_INLINE f64 pow4_near(f64 d, bool inverse = false) {
    u64 b;
    std::memcpy(&b, &d, sizeof b);
    const i64 e = (i64)((b >> 52) & 0x7ff) - 1023;  // d in [2^e, 2^(e+1))
    i64 k = (e + 1) >> 1;
    if (k > 511) k = 511;
    if (k < -511) k = -511;
    const u64 r = (u64)((inverse ? -2 * k : 2 * k) + 1023) << 52;
    f64 out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

struct chol_rule {
    const f64 *S;
    i64 ld;
    bool add, scaled, nan_fails;
    f64 jitter, tol;

    // For the n x n matrix S, row stride ld (its diagonal ld + 1 apart):
    // vexal_chol's rule, or with scaled set the unit-free one, its entries
    // sums of `terms` terms.
    VEXAL_INLINE chol_rule(const f64 *S_, i64 n, i64 ld_, f64 jitter_, bool scaled_ = false,
                           bool nan_fails_ = false, i64 terms = 0)
        : S(S_),
          ld(ld_),
          add(jitter_ > 0.0),
          scaled(scaled_),
          nan_fails(nan_fails_),
          jitter(jitter_) {
        f64 scale = 0.0;
        for (i64 i = 0; i < n; ++i) {
            f64 d = diag(S[i * (ld + 1)]);
            if (scaled) d *= pow4_near(d, true);
            if (d > scale) scale = d;
        }
        tol = ((f64)(terms > 0 ? n + terms : n) * VEXAL_F64_EPS) * scale;
    }
    // A diagonal entry of S as the factorisation takes it.
    VEXAL_INLINE f64 diag(f64 s) const { return add ? s + jitter : s; }
    // Whether pivot i fails.
    VEXAL_INLINE bool fails(f64 pivot, i64 i) const {
        const f64 t = scaled ? tol * pow4_near(diag(S[i * (ld + 1)])) : tol;
        return nan_fails ? !(pivot > t) : t >= pivot;
    }
};

// vexal_chol with the unit-free rule (terms > 0: the entries of S are sums of
// that many terms): the same factor, zeroing and status wherever that
// succeeds. The solve and the inverse work as vexal_chol_solve and
// vexal_chol_inv on that factorisation.
int chol_unit_free(const f64 *VEXAL_RESTRICT S, f64 jitter, f64 *VEXAL_RESTRICT L, i64 n,
                   bool nan_fails = false, i64 terms = 0);
int chol_solve_unit_free(const f64 *VEXAL_RESTRICT G, const f64 *VEXAL_RESTRICT g,
                         f64 *VEXAL_RESTRICT coef, f64 *VEXAL_RESTRICT scratch_L, i64 p,
                         bool nan_fails = false, i64 terms = 0);
int chol_inv_unit_free(const f64 *VEXAL_RESTRICT G, f64 *VEXAL_RESTRICT Pinv,
                       f64 *VEXAL_RESTRICT scratch_L, i64 p, bool nan_fails = false, i64 terms = 0);

}  // namespace vexal

#endif
