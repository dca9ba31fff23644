// The pivot rule of the Cholesky factorisations with jitter (vexal_chol and
// the filters' own): the jitter joins the diagonal only when positive (not for
// 0, a negative value or NaN), and a pivot fails when it is at most n eps times
// the largest jittered diagonal entry (never a NaN pivot: the comparison is
// false).
#ifndef VEXAL_CHOL_HPP
#define VEXAL_CHOL_HPP

#include "_common/vexal_common.h"
#include "_common/vexal_simd.hpp"

namespace vexal {

struct chol_rule {
    bool add;
    f64 jitter, tol;

    // For the n x n matrix S, row stride ld (its diagonal ld + 1 apart).
    VEXAL_INLINE chol_rule(const f64 *S, i64 n, i64 ld, f64 jitter_)
        : add(jitter_ > 0.0), jitter(jitter_) {
        f64 scale = 0.0;
        for (i64 i = 0; i < n; ++i) {
            const f64 d = diag(S[i * (ld + 1)]);
            if (d > scale) scale = d;
        }
        tol = ((f64)n * VEXAL_F64_EPS) * scale;
    }
    // A diagonal entry of S as the factorisation takes it.
    VEXAL_INLINE f64 diag(f64 s) const { return add ? s + jitter : s; }
    VEXAL_INLINE bool fails(f64 pivot) const { return tol >= pivot; }
};

}  // namespace vexal

#endif
