// Dense kernels of the unscented filter, written once as always-inline code over
// four-wide GCC vectors so that each instruction-set version of the filter
// compiles its own copy (see vexal_simd.hpp).
#ifndef VEXAL_UKF_KERNELS_H
#define VEXAL_UKF_KERNELS_H

#include <cmath>

#include "vexal_common.h"
#include "vexal_simd.hpp"

namespace vexal_ukf {

typedef f64 v4d __attribute__((vector_size(32)));

VEXAL_INLINE v4d ld4(const f64 *p) {
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
VEXAL_INLINE void st4(f64 *p, v4d v) { __builtin_memcpy(p, &v, sizeof v); }
VEXAL_INLINE v4d bc4(f64 s) { return v4d{s, s, s, s}; }

// {sum a, sum b, sum c, sum d}.
VEXAL_INLINE v4d hsum4(v4d a, v4d b, v4d c, v4d d) {
    const v4d ab = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const v4d cd = __builtin_shufflevector(c, d, 0, 4, 2, 6) + __builtin_shufflevector(c, d, 1, 5, 3, 7);
    return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

constexpr int kRA = 4, kRB = 2;  // rows of A and of B per dot block

// s[i][j] = sum_{k0 <= k < k1} a[i][k] * b[j][k] for kRA rows of A and kRB rows of B.
VEXAL_INLINE void dot_block(const f64 *const *a, const f64 *const *b, i64 k0, i64 k1, f64 (*s)[kRB]) {
    v4d acc[kRA][kRB];
    for (int i = 0; i < kRA; ++i)
        for (int j = 0; j < kRB; ++j) acc[i][j] = bc4(0.0);
    i64 k = k0;
    for (; k + 4 <= k1; k += 4) {
        v4d bv[kRB];
        for (int j = 0; j < kRB; ++j) bv[j] = ld4(b[j] + k);
        for (int i = 0; i < kRA; ++i) {
            const v4d av = ld4(a[i] + k);
            for (int j = 0; j < kRB; ++j) acc[i][j] += av * bv[j];
        }
    }
    const v4d r0 = hsum4(acc[0][0], acc[0][1], acc[1][0], acc[1][1]);
    const v4d r1 = hsum4(acc[2][0], acc[2][1], acc[3][0], acc[3][1]);
    s[0][0] = r0[0], s[0][1] = r0[1], s[1][0] = r0[2], s[1][1] = r0[3];
    s[2][0] = r1[0], s[2][1] = r1[1], s[3][0] = r1[2], s[3][1] = r1[3];
    for (; k < k1; ++k)
        for (int i = 0; i < kRA; ++i)
            for (int j = 0; j < kRB; ++j) s[i][j] += a[i][k] * b[j][k];
}

// Products of rows: for every block of kRA rows of A (m rows, stride lda) and kRB
// rows of B (n rows, stride ldb) with want(i0, j0), the dot products over the
// range [k0, k1) that krange(i0, j0, k0, k1) sets go to store(i, j, value) for
// the rows that exist. Blocks at the ends repeat the last row instead of
// reading past it.
template <class KRange, class Want, class Store>
VEXAL_INLINE void row_products(const f64 *A, i64 lda, i64 m, const f64 *B, i64 ldb, i64 n, KRange krange, Want want,
                               Store store) {
    for (i64 i0 = 0; i0 < m; i0 += kRA) {
        const f64 *a[kRA];
        for (int t = 0; t < kRA; ++t) a[t] = A + (i0 + t < m ? i0 + t : m - 1) * lda;
        const int ni = m - i0 < kRA ? (int)(m - i0) : kRA;
        for (i64 j0 = 0; j0 < n; j0 += kRB) {
            if (!want(i0, j0)) continue;
            const f64 *b[kRB];
            for (int u = 0; u < kRB; ++u) b[u] = B + (j0 + u < n ? j0 + u : n - 1) * ldb;
            const int nj = n - j0 < kRB ? (int)(n - j0) : kRB;
            i64 k0, k1;
            krange(i0, j0, k0, k1);
            f64 s[kRA][kRB];
            dot_block(a, b, k0, k1, s);
            for (int t = 0; t < ni; ++t)
                for (int u = 0; u < nj; ++u) store(i0 + t, j0 + u, s[t][u]);
        }
    }
}

// out[a * ldo + b] = sum_{r < rend(b0, bw)} X[r * ldx + a] * Y[r * ldy + b] for a < na
// and b < nb: four a by eight b per block (then four b, then single columns), the
// sum bounded by rend for the block of columns [b0, b0 + bw). Blocks at the end
// of a repeat its last index instead of reading past it.
template <class REnd>
VEXAL_INLINE void outer_products(const f64 *X, i64 ldx, i64 na, const f64 *Y, i64 ldy, i64 nb, REnd rend, f64 *out,
                                 i64 ldo) {
    for (i64 a0 = 0; a0 < na; a0 += 4) {
        i64 ai[4];
        for (int t = 0; t < 4; ++t) ai[t] = a0 + t < na ? a0 + t : na - 1;
        const int nt = na - a0 < 4 ? (int)(na - a0) : 4;
        i64 b0 = 0;
        for (; b0 + 8 <= nb; b0 += 8) {
            v4d acc[4][2];
            for (int t = 0; t < 4; ++t) acc[t][0] = acc[t][1] = bc4(0.0);
            const i64 r1 = rend(b0, (i64)8);
            for (i64 r = 0; r < r1; ++r) {
                const f64 *y = Y + r * ldy + b0;
                const f64 *x = X + r * ldx;
                const v4d y0 = ld4(y), y1 = ld4(y + 4);
                for (int t = 0; t < 4; ++t) {
                    const v4d xa = bc4(x[ai[t]]);
                    acc[t][0] += xa * y0;
                    acc[t][1] += xa * y1;
                }
            }
            for (int t = 0; t < nt; ++t) {
                st4(out + (a0 + t) * ldo + b0, acc[t][0]);
                st4(out + (a0 + t) * ldo + b0 + 4, acc[t][1]);
            }
        }
        for (; b0 + 4 <= nb; b0 += 4) {
            v4d acc[4];
            for (int t = 0; t < 4; ++t) acc[t] = bc4(0.0);
            const i64 r1 = rend(b0, (i64)4);
            for (i64 r = 0; r < r1; ++r) {
                const v4d y0 = ld4(Y + r * ldy + b0);
                const f64 *x = X + r * ldx;
                for (int t = 0; t < 4; ++t) acc[t] += bc4(x[ai[t]]) * y0;
            }
            for (int t = 0; t < nt; ++t) st4(out + (a0 + t) * ldo + b0, acc[t]);
        }
        for (; b0 < nb; ++b0) {
            f64 acc[4] = {0.0, 0.0, 0.0, 0.0};
            const i64 r1 = rend(b0, (i64)1);
            for (i64 r = 0; r < r1; ++r) {
                const f64 y = Y[r * ldy + b0];
                const f64 *x = X + r * ldx;
                for (int t = 0; t < 4; ++t) acc[t] += x[ai[t]] * y;
            }
            for (int t = 0; t < nt; ++t) out[(a0 + t) * ldo + b0] = acc[t];
        }
    }
}

// Upper Cholesky factor U (U'U = S) of the lower triangle of S, row-major with
// zeros below the diagonal, so that row c of U is column c of the lower factor.
// Same jitter rule, pivot tolerance and failure as vexal_chol: the jitter joins
// the diagonal only when positive, and a pivot fails when n*eps*(largest
// diagonal) >= pivot (never for NaN). Left-looking by rows: row k takes the
// updates of all earlier rows in registers, then is scaled by its pivot.
VEXAL_INLINE int chol_upper(const f64 *S, f64 jitter, f64 *U, i64 n) {
    if (n <= 0) return 0;
    const bool add = jitter > 0.0;  // false for 0, negative and NaN
    f64 scale = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 d = add ? S[i * n + i] + jitter : S[i * n + i];
        if (d > scale) scale = d;
    }
    const f64 tol = ((f64)n * 2.220446049250313e-16) * scale;
    for (i64 k = 0; k < n; ++k) {
        f64 *Uk = U + k * n;
        for (i64 i = 0; i < k; ++i) Uk[i] = 0.0;
        for (i64 i = k; i < n; ++i) Uk[i] = S[i * n + k];
        if (add) Uk[k] += jitter;
    }
    for (i64 k = 0; k < n; ++k) {
        f64 *Uk = U + k * n;
        i64 i = k;
        for (; i + 16 <= n; i += 16) {
            v4d a0 = ld4(Uk + i), a1 = ld4(Uk + i + 4), a2 = ld4(Uk + i + 8), a3 = ld4(Uk + i + 12);
            for (i64 j = 0; j < k; ++j) {
                const f64 *Uj = U + j * n + i;
                const v4d u = bc4(U[j * n + k]);
                a0 -= u * ld4(Uj);
                a1 -= u * ld4(Uj + 4);
                a2 -= u * ld4(Uj + 8);
                a3 -= u * ld4(Uj + 12);
            }
            st4(Uk + i, a0), st4(Uk + i + 4, a1), st4(Uk + i + 8, a2), st4(Uk + i + 12, a3);
        }
        for (; i + 4 <= n; i += 4) {
            v4d a0 = ld4(Uk + i);
            for (i64 j = 0; j < k; ++j) a0 -= bc4(U[j * n + k]) * ld4(U + j * n + i);
            st4(Uk + i, a0);
        }
        for (; i < n; ++i) {
            f64 a = Uk[i];
            for (i64 j = 0; j < k; ++j) a -= U[j * n + k] * U[j * n + i];
            Uk[i] = a;
        }
        const f64 s = Uk[k];
        if (tol >= s) return -1;
        const f64 d = std::sqrt(s), inv = 1.0 / d;
        Uk[k] = d;
        for (i64 c = k + 1; c < n; ++c) Uk[c] *= inv;
    }
    return 0;
}

}  // namespace vexal_ukf

#endif
