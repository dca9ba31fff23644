// Dense kernels of the unscented filter, written once as always-inline code over
// four-wide vectors so that each instruction-set version of the filter
// compiles its own copy (see vexal_simd.hpp).
#ifndef VEXAL_UKF_KERNELS_HPP
#define VEXAL_UKF_KERNELS_HPP

#include <cmath>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_common.h"
#include "_common/vexal_simd.hpp"

namespace vexal::ukf {

using vexal::hsum4;
using vexal::loadu;
using vexal::storeu;
using vexal::v4d;

constexpr int kRA = 4, kRB = 2;  // rows of A and of B per dot block

// s[i][j] = sum_{k0 <= k < k1} a[i][k] * b[j][k] for kRA rows of A and kRB rows of B.
VEXAL_INLINE void dot_block(const f64 *const *a, const f64 *const *b, i64 k0, i64 k1,
                            f64 (*s)[kRB]) {
    v4d acc[kRA][kRB];
    for (int i = 0; i < kRA; ++i)
        for (int j = 0; j < kRB; ++j) acc[i][j] = v4d{};
    i64 k = k0;
    for (; k + 4 <= k1; k += 4) {
        v4d bv[kRB];
        for (int j = 0; j < kRB; ++j) bv[j] = loadu<v4d>(b[j] + k);
        for (int i = 0; i < kRA; ++i) {
            const v4d av = loadu<v4d>(a[i] + k);
            for (int j = 0; j < kRB; ++j) acc[i][j] += av * bv[j];
        }
    }
    v4d r0;
    hsum4(acc[0][0], acc[0][1], acc[1][0], acc[1][1], r0);
    v4d r1;
    hsum4(acc[2][0], acc[2][1], acc[3][0], acc[3][1], r1);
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
VEXAL_INLINE void row_products(const f64 *A, i64 lda, i64 m, const f64 *B, i64 ldb, i64 n,
                               KRange krange, Want want, Store store) {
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

// out[a * ldo + b] = sum_{r0 <= r < r1} x(r, a) * Y[r * ldy + b] for a < na and
// b < nb, x(r, a) = X[r * sxr + a * sxa]: four a by eight b per block (then four
// b, then single columns), for the blocks with want(a0, b0), the sum over the
// range that range(a0, b0, bw, r0, r1) sets for the block of columns
// [b0, b0 + bw). Blocks at the end of a repeat its last index instead of
// reading past it.
template <class Range, class Want>
VEXAL_INLINE void outer_products(const f64 *X, i64 sxr, i64 sxa, i64 na, const f64 *Y, i64 ldy,
                                 i64 nb, Range range, Want want, f64 *out, i64 ldo) {
    for (i64 a0 = 0; a0 < na; a0 += 4) {
        const f64 *xa[4];
        for (int t = 0; t < 4; ++t) xa[t] = X + (a0 + t < na ? a0 + t : na - 1) * sxa;
        const int nt = na - a0 < 4 ? (int)(na - a0) : 4;
        i64 b0 = 0, r0, r1;
        for (; b0 + 8 <= nb; b0 += 8) {
            if (!want(a0, b0)) continue;
            range(a0, b0, (i64)8, r0, r1);
            v4d acc[4][2];
            for (int t = 0; t < 4; ++t) acc[t][0] = acc[t][1] = v4d{};
            for (i64 r = r0; r < r1; ++r) {
                const f64 *y = Y + r * ldy + b0;
                const v4d y0 = loadu<v4d>(y), y1 = loadu<v4d>(y + 4);
                for (int t = 0; t < 4; ++t) {
                    const f64 xv = xa[t][r * sxr];
                    acc[t][0] += xv * y0;
                    acc[t][1] += xv * y1;
                }
            }
            for (int t = 0; t < nt; ++t) {
                storeu<v4d>(out + (a0 + t) * ldo + b0, acc[t][0]);
                storeu<v4d>(out + (a0 + t) * ldo + b0 + 4, acc[t][1]);
            }
        }
        for (; b0 + 4 <= nb; b0 += 4) {
            if (!want(a0, b0)) continue;
            range(a0, b0, (i64)4, r0, r1);
            v4d acc[4];
            for (int t = 0; t < 4; ++t) acc[t] = v4d{};
            for (i64 r = r0; r < r1; ++r) {
                const v4d y0 = loadu<v4d>(Y + r * ldy + b0);
                for (int t = 0; t < 4; ++t) acc[t] += xa[t][r * sxr] * y0;
            }
            for (int t = 0; t < nt; ++t) storeu<v4d>(out + (a0 + t) * ldo + b0, acc[t]);
        }
        for (; b0 < nb; ++b0) {
            if (!want(a0, b0)) continue;
            range(a0, b0, (i64)1, r0, r1);
            f64 acc[4] = {0.0, 0.0, 0.0, 0.0};
            for (i64 r = r0; r < r1; ++r) {
                const f64 y = Y[r * ldy + b0];
                for (int t = 0; t < 4; ++t) acc[t] += xa[t][r * sxr] * y;
            }
            for (int t = 0; t < nt; ++t) out[(a0 + t) * ldo + b0] = acc[t];
        }
    }
}

// One pass of the left-looking factorisation over NV vectors of rows k and
// k + 1 of U at columns at[v]: row k takes -U[j][k] * U[j][at..at+4) for j < k,
// row k + 1 the same with U[j][k + 1] (its term j = k comes later).
template <int NV> VEXAL_INLINE void chol_row_pass(f64 *U, i64 n, i64 k, const i64 *at) {
    f64 *Uk = U + k * n;
    f64 *Uk1 = Uk + n;
    v4d a[NV], b[NV];
    for (int v = 0; v < NV; ++v) {
        a[v] = loadu<v4d>(Uk + at[v]);
        b[v] = loadu<v4d>(Uk1 + at[v]);
    }
    for (i64 j = 0; j < k; ++j) {
        const f64 *Uj = U + j * n;
        const f64 u0 = Uj[k], u1 = Uj[k + 1];
        for (int v = 0; v < NV; ++v) {
            const v4d x = loadu<v4d>(Uj + at[v]);
            a[v] -= u0 * x;
            b[v] -= u1 * x;
        }
    }
    for (int v = 0; v < NV; ++v) {
        storeu<v4d>(Uk + at[v], a[v]);
        storeu<v4d>(Uk1 + at[v], b[v]);
    }
}

// Columns [k, n) of rows k and k + 1 through the passes: a head of 1 to 16
// columns, then passes of 16. The last vector of the head may overlap the one
// before it; both are computed in the same pass from the same values.
VEXAL_INLINE void chol_rows(f64 *U, i64 n, i64 k) {
    const i64 len = n - k, full = (len - 1) / 16, head = len - 16 * full;
    i64 at[4];
    for (i64 p = 0; p < full; ++p) {
        for (int v = 0; v < 4; ++v) at[v] = k + head + 16 * p + 4 * v;
        chol_row_pass<4>(U, n, k, at);
    }
    if (head >= 4) {
        const int nv = (int)((head + 3) / 4);
        for (int v = 0; v < nv; ++v) at[v] = k + 4 * v;
        at[nv - 1] = k + head - 4;
        switch (nv) {
            case 1: chol_row_pass<1>(U, n, k, at); break;
            case 2: chol_row_pass<2>(U, n, k, at); break;
            case 3: chol_row_pass<3>(U, n, k, at); break;
            default: chol_row_pass<4>(U, n, k, at); break;
        }
        return;
    }
    f64 *Uk = U + k * n;
    for (i64 i = k; i < k + head; ++i) {
        f64 a = Uk[i], b = Uk[n + i];
        for (i64 j = 0; j < k; ++j) {
            a -= U[j * n + k] * U[j * n + i];
            b -= U[j * n + k + 1] * U[j * n + i];
        }
        Uk[i] = a;
        Uk[n + i] = b;
    }
}

// Pivot rules of the filter's factorisations. Both take vexal_chol's decision
// on the matrix scaled by powers of four to a unit diagonal (vexal_chol.hpp),
// so that no variable's units enter it, and fail a NaN pivot.
//
// first_rule: vexal_chol.hpp's unit-free rule with the record's jitter.
struct first_rule {
    vexal::chol_rule r;
    VEXAL_INLINE first_rule(const f64 *S, i64 n, f64 jitter) : r(S, n, n, jitter, true, true) {}
    VEXAL_INLINE f64 diag(f64 s, i64) const { return r.diag(s); }
    VEXAL_INLINE bool fails(f64 pivot, i64 i) const { return r.fails(pivot, i); }
    VEXAL_INLINE bool known(i64) const { return false; }
};

constexpr f64 kRetryScale = 1e-10;

// retry_rule: the same rule after each diagonal entry has gained 1e-10 of its
// own scale. The scale of entry i is S_ii, or, with pairs, the larger of S_ii
// and the entry of the same variable in the other half (x1_i and x2_i of the
// pruned state have the same units): a zero x2 block takes its jitter from the
// x1 block. NaN and non-positive entries never count. With known_rows, a row of
// S that is exactly zero while some entry has a positive scale is a variable
// known exactly: its pivot is not a failure and its row of the factor is zero.
struct retry_rule {
    const f64 *S;
    i64 n, half;
    bool add, known_rows;
    f64 jitter, tol;

    VEXAL_INLINE retry_rule(const f64 *S_, i64 n_, f64 jitter_, bool pairs)
        : S(S_), n(n_), half(pairs ? n_ / 2 : 0), add(jitter_ > 0.0), jitter(jitter_) {
        f64 top = 0.0, any = 0.0;
        for (i64 i = 0; i < n; ++i) {
            const f64 si = scale(i);
            if (si > any) any = si;
            f64 d = diag(S[i * (n + 1)], i);
            d *= vexal::pow4_near(d, true);
            if (d > top) top = d;
        }
        known_rows = pairs && any > 0.0;
        tol = ((f64)n * VEXAL_F64_EPS) * top;
    }
    VEXAL_INLINE f64 scale(i64 i) const {
        f64 s = 0.0;
        const f64 a = S[i * (n + 1)];
        if (a > s) s = a;
        if (half > 0) {
            const i64 o = i < half ? i + half : i - half;
            const f64 b = S[o * (n + 1)];
            if (b > s) s = b;
        }
        return s;
    }
    VEXAL_INLINE f64 diag(f64 s, i64 i) const {
        return (add ? s + jitter : s) + kRetryScale * scale(i);
    }
    VEXAL_INLINE bool fails(f64 pivot, i64 i) const {
        return !(pivot > tol * vexal::pow4_near(diag(S[i * (n + 1)], i)));
    }
    VEXAL_INLINE bool known(i64 i) const { return known_rows && S[i * (n + 1)] == 0.0; }
};

// Pivot of row k of U: fails by the rule, unless the rule takes a zero row of
// S as known exactly, which the factor shows as row k and column k (above the
// diagonal) still exactly zero; otherwise the row is scaled.
template <class Rule>
VEXAL_INLINE bool chol_pivot(f64 *Uk, const f64 *U, i64 k, i64 n, const Rule &rule) {
    const f64 s = Uk[k];
    if (rule.fails(s, k)) {
        if (!(s == 0.0 && rule.known(k))) return false;
        for (i64 c = k + 1; c < n; ++c)
            if (Uk[c] != 0.0) return false;
        for (i64 j = 0; j < k; ++j)
            if (U[j * n + k] != 0.0) return false;
        Uk[k] = 0.0;
        return true;
    }
    const f64 d = std::sqrt(s), inv = 1.0 / d;
    Uk[k] = d;
    for (i64 c = k + 1; c < n; ++c) Uk[c] *= inv;
    return true;
}

// Upper Cholesky factor U (U'U = S) of the lower triangle of S, of even order
// n, row-major with zeros below the diagonal, so that row c of U is column c of
// the lower factor. Left-looking, two rows at a time: rows k and k + 1 take the
// updates of all earlier rows in registers, row k is scaled by its pivot, and
// row k + 1 then takes row k and its own pivot. With symmetric set, S is known
// to be symmetric and is read by rows.
template <class Rule>
VEXAL_INLINE int chol_upper(const f64 *S, const Rule &rule, f64 *U, i64 n, bool symmetric) {
    for (i64 k = 0; k < n; ++k) {
        f64 *Uk = U + k * n;
        for (i64 i = 0; i < k; ++i) Uk[i] = 0.0;
        if (symmetric)
            for (i64 i = k; i < n; ++i) Uk[i] = S[k * n + i];
        else
            for (i64 i = k; i < n; ++i) Uk[i] = S[i * n + k];
        Uk[k] = rule.diag(Uk[k], k);
    }
    for (i64 k = 0; k + 1 < n; k += 2) {
        f64 *Uk = U + k * n;
        f64 *Uk1 = Uk + n;
        chol_rows(U, n, k);
        Uk1[k] = 0.0;  // below the diagonal of row k + 1
        if (!chol_pivot(Uk, U, k, n, rule)) return -1;
        const f64 u = Uk[k + 1];
        for (i64 i = k + 1; i < n; ++i) Uk1[i] -= u * Uk[i];
        if (!chol_pivot(Uk1, U, k + 1, n, rule)) return -1;
    }
    return 0;
}

// Lower factor L (L L' = S, zeros above the diagonal) of the lower triangle of
// S by rows, as vexal_chol computes it, under a rule of the filter (no known
// rows: every pivot must pass).
template <class Rule> VEXAL_INLINE int chol_lower(const f64 *S, const Rule &rule, f64 *L, i64 n) {
    for (i64 i = 0; i < n * n; ++i) L[i] = 0.0;
    for (i64 i = 0; i < n; ++i) {
        f64 *Li = L + i * n;
        for (i64 j = 0; j <= i; ++j) {
            const f64 *Lj = L + j * n;
            f64 sum = 0.0;
            for (i64 k = 0; k < j; ++k) sum += Li[k] * Lj[k];
            if (j < i) {
                Li[j] = (S[i * n + j] - sum) / Lj[j];
            } else {
                const f64 s = rule.diag(S[i * n + i], i) - sum;
                if (rule.fails(s, i)) return -1;
                Li[i] = std::sqrt(s);
            }
        }
    }
    return 0;
}

}  // namespace vexal::ukf

#endif
