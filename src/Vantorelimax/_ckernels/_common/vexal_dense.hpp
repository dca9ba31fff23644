// Register-blocked building blocks of the dense real kernels, written once on
// vectors of W doubles (vexal::vec<W>) for the callers' bodies stamped per
// instruction set (vexal_simd.hpp).
//
// Every product is cast as C (m x n) [+]= sum_k a(k, i) * b(k, j):
// - a(k, i) is read from memory, either k-major, a[k * lda + i] (the rows of
//   X for X'X and A'B), or row-major, a[i * lda + k] (A for A*B and A*B');
// - b(k, j) is copied into a small packed panel first, NR = NV * W columns
//   wide and zero-padded, either from k-major rows b[k * ldb + j] or, for B',
//   from b[j * ldb + k] (gemm_kk_inplace reads a buffer with slack in place);
// - an MR x NR block of C lives in registers over a chunk of KC steps of k,
//   one vector load of b and one broadcast of a per MR * NV multiply-adds.
// Chunks of KC rows keep the packed panel in L1 and the rows of the chunk in
// L2 while every block of C passes over them; the kernel prefetches the next
// chunk of a k-major a as it goes.
//
// Nothing allocates: the panel is a fixed stack buffer.
#ifndef VEXAL_DENSE_HPP
#define VEXAL_DENSE_HPP

#include "_common/vexal_common.h"
#include "_common/vexal_simd.hpp"

namespace vexal::dense {

// out = A x [+ b] (A rows x cols, row-major) in plain code, for the small
// products where a call into a dispatched kernel costs more than the
// product. Four rows at a time, so that four independent sums run side by
// side; each row's sum runs in the order of a plain loop, so the result is
// the same at every instruction-set level.
inline void plain_matvec(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT x, const f64 *b,
                         f64 *VEXAL_RESTRICT out, const i64 rows, const i64 cols) {
    i64 i = 0;
    for (; i + 4 <= rows; i += 4) {
        const f64 *a = A + i * cols;
        f64 s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (i64 j = 0; j < cols; ++j) {
            const f64 xj = x[j];
            s0 += a[j] * xj;
            s1 += a[cols + j] * xj;
            s2 += a[2 * cols + j] * xj;
            s3 += a[3 * cols + j] * xj;
        }
        out[i] = b ? s0 + b[i] : s0;
        out[i + 1] = b ? s1 + b[i + 1] : s1;
        out[i + 2] = b ? s2 + b[i + 2] : s2;
        out[i + 3] = b ? s3 + b[i + 3] : s3;
    }
    for (; i < rows; ++i) {
        f64 s = 0.0;
        for (i64 j = 0; j < cols; ++j) s += A[i * cols + j] * x[j];
        out[i] = b ? s + b[i] : s;
    }
}

using vexal::hsum;
using vexal::loadu;
using vexal::storeu;

// Block shapes per width: MR x (NV * W) accumulators, KC steps per chunk
// (measured on the ridge and HAC sizes: larger chunks lose to the traffic
// they put through L1, wider blocks run out of registers).
template <int W> struct isa;
template <> struct isa<2> {
    using V = vec<2>;
    static constexpr int MR = 4, NV = 2, KC = 128;
};
template <> struct isa<4> {
    using V = vec<4>;
    static constexpr int MR = 4, NV = 3, KC = 64;
};
template <> struct isa<8> {
    using V = vec<8>;
    static constexpr int MR = 8, NV = 3, KC = 64;
};

// sum_{k<len} a[k] * b[k] on two vector accumulators and a scalar tail.
template <int W>
VEXAL_INLINE f64 dot(const f64 *VEXAL_RESTRICT a, const f64 *VEXAL_RESTRICT b, i64 len) {
    using V = typename isa<W>::V;
    V s0{}, s1{};
    i64 k = 0;
    for (; k + 2 * W <= len; k += 2 * W) {
        s0 += loadu<V>(a + k) * loadu<V>(b + k);
        s1 += loadu<V>(a + k + W) * loadu<V>(b + k + W);
    }
    if (k + W <= len) {
        s0 += loadu<V>(a + k) * loadu<V>(b + k);
        k += W;
    }
    f64 s = hsum(s0 + s1);
    for (; k < len; ++k) s += a[k] * b[k];
    return s;
}

// d[q] = sum_{k<len} a[k] * b[q * ldb + k] for q < 4: one load of a feeds four
// accumulators.
template <int W>
VEXAL_INLINE void dot4(const f64 *VEXAL_RESTRICT a, const f64 *VEXAL_RESTRICT b, i64 ldb, i64 len,
                       f64 *VEXAL_RESTRICT d) {
    using V = typename isa<W>::V;
    V s0{}, s1{}, s2{}, s3{};
    const f64 *b0 = b, *b1 = b + ldb, *b2 = b + 2 * ldb, *b3 = b + 3 * ldb;
    i64 k = 0;
    for (; k + W <= len; k += W) {
        const V av = loadu<V>(a + k);
        s0 += av * loadu<V>(b0 + k);
        s1 += av * loadu<V>(b1 + k);
        s2 += av * loadu<V>(b2 + k);
        s3 += av * loadu<V>(b3 + k);
    }
    f64 r0 = hsum(s0), r1 = hsum(s1), r2 = hsum(s2), r3 = hsum(s3);
    for (; k < len; ++k) {
        r0 += a[k] * b0[k];
        r1 += a[k] * b1[k];
        r2 += a[k] * b2[k];
        r3 += a[k] * b3[k];
    }
    d[0] = r0;
    d[1] = r1;
    d[2] = r2;
    d[3] = r3;
}

// One row of a triangular solve with many right-hand sides:
// out[j] = (b[j] - sum_{k<kn} l[k * ls] * rows[k * ld + j]) / d for j < len,
// four vectors of columns at a time in registers over k. out may be b.
template <int W>
VEXAL_INLINE void solve_row(const f64 *b, const f64 *VEXAL_RESTRICT l, i64 ls,
                            const f64 *VEXAL_RESTRICT rows, i64 ld, i64 kn, f64 d, f64 *out,
                            i64 len) {
    using V = typename isa<W>::V;
    i64 j = 0;
    for (; j + 4 * W <= len; j += 4 * W) {
        V a0 = loadu<V>(b + j), a1 = loadu<V>(b + j + W), a2 = loadu<V>(b + j + 2 * W),
          a3 = loadu<V>(b + j + 3 * W);
        const f64 *VEXAL_RESTRICT r = rows + j;
        for (i64 k = 0; k < kn; ++k, r += ld) {
            const f64 s = l[k * ls];
            a0 -= s * loadu<V>(r);
            a1 -= s * loadu<V>(r + W);
            a2 -= s * loadu<V>(r + 2 * W);
            a3 -= s * loadu<V>(r + 3 * W);
        }
        storeu<V>(out + j, a0 / d);
        storeu<V>(out + j + W, a1 / d);
        storeu<V>(out + j + 2 * W, a2 / d);
        storeu<V>(out + j + 3 * W, a3 / d);
    }
    for (; j + W <= len; j += W) {
        V a0 = loadu<V>(b + j);
        const f64 *VEXAL_RESTRICT r = rows + j;
        for (i64 k = 0; k < kn; ++k, r += ld) a0 -= l[k * ls] * loadu<V>(r);
        storeu<V>(out + j, a0 / d);
    }
    for (; j < len; ++j) {
        f64 a0 = b[j];
        const f64 *VEXAL_RESTRICT r = rows + j;
        for (i64 k = 0; k < kn; ++k, r += ld) a0 -= l[k * ls] * *r;
        out[j] = a0 / d;
    }
}

// Panel of kc x NR from k-major rows: dst[k][j] = b[k * ldb + j] for j < nr, 0 beyond.
template <int NR>
VEXAL_INLINE void pack_rows(i64 kc, i64 nr, const f64 *VEXAL_RESTRICT b, i64 ldb,
                            f64 *VEXAL_RESTRICT dst) {
    if (nr == NR) {
        for (i64 k = 0; k < kc; ++k) {
            const f64 *VEXAL_RESTRICT s = b + k * ldb;
            f64 *VEXAL_RESTRICT d = dst + k * NR;
#pragma GCC unroll 32
            for (int j = 0; j < NR; ++j) d[j] = s[j];
        }
        return;
    }
    // A partial panel: zeros by whole vectors, then the nr entries one by one
    // (the empty asm keeps the compiler from calling memcpy/memset per row).
    constexpr int W = NR % 8 == 0 ? 8 : (NR % 4 == 0 ? 4 : 2);
    using Vz = typename isa<W>::V;
    for (i64 k = 0; k < kc; ++k) {
        const f64 *VEXAL_RESTRICT s = b + k * ldb;
        f64 *VEXAL_RESTRICT d = dst + k * NR;
#pragma GCC unroll 8
        for (int j = 0; j < NR; j += W) storeu<Vz>(d + j, Vz{});
        for (i64 j = 0; j < nr; ++j) {
            d[j] = s[j];
            __asm__("" : : "r"(d) : "memory");
        }
    }
}

// Panel of kc x NR from the rows of B for B': dst[k][j] = b[j * ldb + k].
template <int NR>
VEXAL_INLINE void pack_cols(i64 kc, i64 nr, const f64 *VEXAL_RESTRICT b, i64 ldb,
                            f64 *VEXAL_RESTRICT dst) {
    for (i64 j = 0; j < nr; ++j) {
        const f64 *VEXAL_RESTRICT s = b + j * ldb;
        for (i64 k = 0; k < kc; ++k) dst[k * NR + j] = s[k];
    }
    for (i64 j = nr; j < NR; ++j)
        for (i64 k = 0; k < kc; ++k) dst[k * NR + j] = 0.0;
}

// C block (M rows, nr <= NU * W columns) [+]= sum over kc steps of
// a(k, i) * b[k], b's rows (zero or don't-care beyond nr) bs apart; NU <= NV
// vectors of each row are computed.
template <int W, int M, int NU, bool AROWS, bool NEG>
VEXAL_INLINE void micro(i64 kc, const f64 *VEXAL_RESTRICT a, i64 lda, const f64 *VEXAL_RESTRICT b,
                        i64 bs, f64 *VEXAL_RESTRICT c, i64 ldc, i64 nr, bool add) {
    using V = typename isa<W>::V;
    V acc[M][NU];
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NU; ++j) acc[i][j] = V{};
    for (i64 k = 0; k < kc; ++k) {
        // k-major a: fetch this block's row of the next chunk into L2 (a hint,
        // harmless past the end), so that a tall matrix streams in behind
        // the strided first pass over each chunk.
        if (!AROWS)
            __builtin_prefetch(
                reinterpret_cast<const void *>(reinterpret_cast<__UINTPTR_TYPE__>(a + k * lda) +
                                               sizeof(f64) * isa<W>::KC * lda),
                0, 2);
        V bv[NU];
#pragma GCC unroll 4
        for (int j = 0; j < NU; ++j) bv[j] = loadu<V>(b + k * bs + j * W);
#pragma GCC unroll 16
        for (int i = 0; i < M; ++i) {
            const f64 s = AROWS ? a[i * lda + k] : a[k * lda + i];
#pragma GCC unroll 4
            for (int j = 0; j < NU; ++j) acc[i][j] += s * bv[j];
        }
    }
    if (nr == NU * W) {
#pragma GCC unroll 16
        for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
            for (int j = 0; j < NU; ++j) {
                f64 *ci = c + i * ldc + j * W;
                const V v = NEG ? -acc[i][j] : acc[i][j];
                storeu<V>(ci, add ? loadu<V>(ci) + v : v);
            }
        return;
    }
    alignas(64) f64 t[NU * W];
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < NU; ++j) storeu<V>(t + j * W, NEG ? -acc[i][j] : acc[i][j]);
        f64 *ci = c + i * ldc;
        if (add)
            for (i64 j = 0; j < nr; ++j) ci[j] += t[j];
        else
            for (i64 j = 0; j < nr; ++j) ci[j] = t[j];
    }
}

// One block of C: m <= MR rows and nr <= NR columns, the kernel for m rows
// and the fewest vectors that cover nr columns picked at compile time.
template <int W, bool AROWS, bool NEG, int NU, int M = isa<W>::MR>
VEXAL_INLINE void micro_rows_nu(i64 m, i64 kc, const f64 *VEXAL_RESTRICT a, i64 lda,
                                const f64 *VEXAL_RESTRICT b, i64 bs, f64 *VEXAL_RESTRICT c, i64 ldc,
                                i64 nr, bool add) {
    if constexpr (M > 0) {
        if (m == M) return micro<W, M, NU, AROWS, NEG>(kc, a, lda, b, bs, c, ldc, nr, add);
        micro_rows_nu<W, AROWS, NEG, NU, M - 1>(m, kc, a, lda, b, bs, c, ldc, nr, add);
    }
}

template <int W, bool AROWS, bool NEG, int NU = isa<W>::NV>
VEXAL_INLINE void micro_rows(i64 m, i64 kc, const f64 *VEXAL_RESTRICT a, i64 lda,
                             const f64 *VEXAL_RESTRICT b, i64 bs, f64 *VEXAL_RESTRICT c, i64 ldc,
                             i64 nr, bool add) {
    if constexpr (NU > 1) {
        if (nr <= (NU - 1) * W)
            return micro_rows<W, AROWS, NEG, NU - 1>(m, kc, a, lda, b, bs, c, ldc, nr, add);
    }
    micro_rows_nu<W, AROWS, NEG, NU>(m, kc, a, lda, b, bs, c, ldc, nr, add);
}

// C (m x n, ldc) [+]= sum_{k<K} a(k, i) * b(k, j), chunked over k.
// AROWS: a(k, i) = A[i * lda + k], else A[k * lda + i].
// BCOLS: b(k, j) = B[j * ldb + k], else B[k * ldb + j].
// LOWER: only the blocks that meet the lower triangle (j <= i) are computed,
// and of a block across the diagonal the vectors up to its last row; entries
// above the diagonal may be written.
// add: accumulate into C; otherwise C is overwritten (K must be >= 1).
// NEG: subtract the product instead (C -= sum, or C = -sum).
// after_chunk(k0, kc) runs once each chunk of k is done, while its rows are
// still in cache.
struct no_hook {
    VEXAL_INLINE void operator()(i64, i64) const {}
};

template <int W, bool AROWS, bool BCOLS, bool LOWER, bool NEG = false, class Hook = no_hook>
VEXAL_INLINE void gemm(i64 m, i64 n, i64 K, const f64 *VEXAL_RESTRICT A, i64 lda,
                       const f64 *VEXAL_RESTRICT B, i64 ldb, f64 *VEXAL_RESTRICT C, i64 ldc,
                       bool add, Hook after_chunk = Hook{}) {
    constexpr int MR = isa<W>::MR, NR = isa<W>::NV * W, KC = isa<W>::KC;
    alignas(64) f64 panel[KC * NR];
    for (i64 k0 = 0; k0 < K; k0 += KC) {
        const i64 kc = K - k0 < KC ? K - k0 : KC;
        const bool addk = add || k0 > 0;
        for (i64 j0 = 0; j0 < n; j0 += NR) {
            const i64 nr = n - j0 < NR ? n - j0 : NR;
            if (BCOLS)
                pack_cols<NR>(kc, nr, B + j0 * ldb + k0, ldb, panel);
            else
                pack_rows<NR>(kc, nr, B + k0 * ldb + j0, ldb, panel);
            const i64 i_first = LOWER ? (j0 / MR) * MR : 0;
            for (i64 i0 = i_first; i0 < m; i0 += MR) {
                const i64 mr = m - i0 < MR ? m - i0 : MR;
                const f64 *a = AROWS ? A + i0 * lda + k0 : A + k0 * lda + i0;
                // Across the diagonal only the columns up to the block's last row count.
                const i64 nc = LOWER && i0 + mr - j0 < nr ? i0 + mr - j0 : nr;
                micro_rows<W, AROWS, NEG>(mr, kc, a, lda, panel, NR, C + i0 * ldc + j0, ldc, nc,
                                          addk);
            }
        }
        after_chunk(k0, kc);
    }
}

// C (m x n) += sum_{k<K} A[k * lda + i] * B[k * ldb + j] with B read in place
// rather than packed: the caller guarantees that every row of B can be read
// up to NR entries past the start of each panel (its entries beyond column n
// only reach columns of the blocks that are not stored).
template <int W>
VEXAL_INLINE void gemm_kk_inplace(i64 m, i64 n, i64 K, const f64 *VEXAL_RESTRICT A, i64 lda,
                                  const f64 *VEXAL_RESTRICT B, i64 ldb, f64 *VEXAL_RESTRICT C,
                                  i64 ldc) {
    constexpr int MR = isa<W>::MR, NR = isa<W>::NV * W;
    if (K <= 0 || m <= 0) return;
    // Row blocks of balanced heights: a thin block would wait on its few
    // accumulators (ten rows go as two blocks of five, not eight and two).
    const i64 blocks = (m + MR - 1) / MR, step = (m + blocks - 1) / blocks;
    for (i64 j0 = 0; j0 < n; j0 += NR) {
        const i64 nr = n - j0 < NR ? n - j0 : NR;
        for (i64 i0 = 0; i0 < m; i0 += step) {
            const i64 mr = m - i0 < step ? m - i0 : step;
            micro_rows<W, false, false>(mr, K, A + i0, lda, B + j0, ldb, C + i0 * ldc + j0, ldc, nr,
                                        true);
        }
    }
}

// Kernels for the regressions and diagnostics, defined with the exported ones
// in linalg.cpp.
// G = X'X (both triangles, as vexal_gram) and g = X'y (as vexal_gram_rhs) in
// one pass over X; with divide_by_n, every entry of both is then divided by n
// (the lower triangle of G before it is mirrored: the same quotients).
void gram_with_rhs(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y, f64 *VEXAL_RESTRICT G,
                   f64 *VEXAL_RESTRICT g, i64 n, i64 p, bool divide_by_n);
// The same of shifted data: G = (X - 1 xs')'(X - 1 xs') and, when y is given,
// g = (X - 1 xs')'(y - ys), every difference formed before it is multiplied
// (xs has p entries; a shift of 0 leaves a column as it is).
void gram_with_rhs_shifted(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                           const f64 *VEXAL_RESTRICT xs, f64 ys, f64 *VEXAL_RESTRICT G,
                           f64 *VEXAL_RESTRICT g, i64 n, i64 p, bool divide_by_n);

}  // namespace vexal::dense

#endif
