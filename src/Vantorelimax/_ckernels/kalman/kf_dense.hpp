/* Dense kernels of the generic filter loops, written once over GCC vector
   types and stamped into one function per instruction set by kf_kernels_<level>.cpp
   (every function here is always inlined, so no copy is compiled for an
   instruction set other than its caller's).

   V is the vector type of the level (vexal::vec<W>): two doubles for the SSE2
   baseline, four for AVX2, eight for AVX-512. Products are register-blocked: RB rows by NB
   vectors of the output live in registers over the whole inner dimension, so
   each loaded vector of the right operand serves RB rows and each broadcast
   element of the left operand serves NB vectors. Columns that do not fill a
   block run with fewer vectors, then with half-width vectors, down to single
   doubles; rows that do not fill a block run four, two, then one at a time.
   Only kf_kernels.inc includes this header. */
#ifndef VEXAL_KF_DENSE_HPP
#define VEXAL_KF_DENSE_HPP

#include <cfloat>

#include "_common/vexal_common.h"
#include "_common/vexal_simd.hpp"
#include "kalman/kf_kernels.hpp"

namespace vexal::kf::dense {

using vexal::loadu;
using vexal::storeu;
using vexal::v2d;
using vexal::v4d;
using vexal::v8d;

template <class V> constexpr int width = sizeof(V) / sizeof(f64);

// The next narrower type: v8d -> v4d -> v2d -> f64.
template <class V> struct half_of {
    typedef f64 type;
};
template <> struct half_of<v8d> {
    typedef v4d type;
};
template <> struct half_of<v4d> {
    typedef v2d type;
};

using kern::Product;
using kern::Term;

template <class V, int RB, int NB, bool Init>
VEXAL_INLINE void block(const Product &p, const i64 i0, const i64 j0) {
    constexpr int W = width<V>;
    V acc[RB][NB];
    for (int r = 0; r < RB; ++r)
        for (int c = 0; c < NB; ++c)
            acc[r][c] = Init ? loadu<V>(p.init + (i0 + r) * p.ldi + j0 + c * W) : V{};
    if (p.t1.kd > 0) {
        const Term &t = p.t1;
        const f64 *a = t.a + i0 * t.ars, *b = t.b + j0;
        for (i64 l = 0; l < t.kd; ++l) {
            V bv[NB];
            for (int c = 0; c < NB; ++c) bv[c] = loadu<V>(b + l * t.ldb + c * W);
            for (int r = 0; r < RB; ++r) {
                // vector * scalar compiles to one broadcast; building the
                // broadcast vector by hand does not, with GCC 12.
                const f64 x = a[r * t.ars + l * t.acs];
                for (int c = 0; c < NB; ++c) acc[r][c] += bv[c] * x;
            }
        }
    }
    if (p.t2.kd > 0) {
        const Term &t = p.t2;
        const f64 *a = t.a + i0 * t.ars, *b = t.b + j0;
        for (i64 l = 0; l < t.kd; ++l) {
            V bv[NB];
            for (int c = 0; c < NB; ++c) bv[c] = loadu<V>(b + l * t.ldb + c * W);
            for (int r = 0; r < RB; ++r) {
                const f64 x = a[r * t.ars + l * t.acs];
                for (int c = 0; c < NB; ++c) acc[r][c] -= bv[c] * x;
            }
        }
    }
    for (int r = 0; r < RB; ++r)
        for (int c = 0; c < NB; ++c) storeu<V>(p.out + (i0 + r) * p.ldo + j0 + c * W, acc[r][c]);
}

// Rows [0, rows_end) of the panel of NB vectors of columns from j, in blocks
// of RB rows, then 4, 2 and 1.
template <class V, int RB, int NB, bool Init>
VEXAL_INLINE void panel(const Product &p, const i64 j, const i64 rows_end) {
    i64 i = 0;
    for (; i + RB <= rows_end; i += RB) block<V, RB, NB, Init>(p, i, j);
    if constexpr (RB > 4)
        for (; i + 4 <= rows_end; i += 4) block<V, 4, NB, Init>(p, i, j);
    if constexpr (RB > 2)
        for (; i + 2 <= rows_end; i += 2) block<V, 2, NB, Init>(p, i, j);
    for (; i < rows_end; ++i) block<V, 1, NB, Init>(p, i, j);
}

/* Columns [j, cols) in panels of NB vectors of V, then fewer vectors, then
   narrower vectors; j is advanced past what was done. Each panel runs over
   all rows while its columns of the right operand stay in cache. */
template <class V, int RB, int NB, bool Init>
VEXAL_INLINE void panels(const Product &p, i64 &j, const i64 rows, const i64 cols) {
    constexpr int W = width<V>;
    for (; j + NB * W <= cols; j += NB * W) panel<V, RB, NB, Init>(p, j, rows);
    if constexpr (NB > 1) {
        panels<V, RB, NB - 1, Init>(p, j, rows, cols);
    } else if constexpr (W > 1) {
        panels<typename half_of<V>::type, RB, 1, Init>(p, j, rows, cols);
    }
}

// Columns [j, cols) of RB rows from i in blocks of NB vectors of V, then
// fewer and narrower vectors; j is advanced past what was done.
template <class V, int RB, int NB, bool Init>
VEXAL_INLINE void row_blocks(const Product &p, const i64 i, i64 &j, const i64 cols) {
    constexpr int W = width<V>;
    for (; j + NB * W <= cols; j += NB * W) block<V, RB, NB, Init>(p, i, j);
    if constexpr (NB > 1) {
        row_blocks<V, RB, NB - 1, Init>(p, i, j, cols);
    } else if constexpr (W > 1) {
        row_blocks<typename half_of<V>::type, RB, 1, Init>(p, i, j, cols);
    }
}

/* The upper triangle of a square result (n x n): blocks of RB rows from i
   over the columns from i rounded down to a whole vector; the entries this
   adds below the diagonal are for the caller to overwrite. */
template <class V, int RB, int NB, bool Init>
VEXAL_INLINE void upper_rows(const Product &p, i64 &i, const i64 n) {
    for (; i + RB <= n; i += RB) {
        i64 j = i / width<V> * width<V>;
        row_blocks<V, RB, NB, Init>(p, i, j, n);
    }
}

/* Register blocks per vector width, measured: 8 x 3 vectors of AVX-512 keep
   24 of its 32 registers accumulating; AVX2 and SSE2 have 16 registers, 6 x 2
   of them accumulate. A product with few rows (C P has one per observable)
   runs all of them as one block of up to kShortRows rows. */
template <class V> struct blocking {
    static constexpr int RB = 6, NB = 2, kShortRows = 6, kShortNB = 2;
};
template <> struct blocking<v8d> {
    static constexpr int RB = 8, NB = 3, kShortRows = 12, kShortNB = 2;
};

// All rows of a product with R rows at most kShortRows, as one block per panel.
template <class V, int R, bool Init>
VEXAL_INLINE void short_product(const Product &p, const i64 rows, const i64 cols) {
    if constexpr (R >= 1) {
        if (rows == R) {
            i64 j = 0;
            panels<V, R, blocking<V>::kShortNB, Init>(p, j, rows, cols);
        } else {
            short_product<V, R - 1, Init>(p, rows, cols);
        }
    }
}

// out (rows x cols) = [init +] t1 - t2; with upper (rows == cols) at least
// the upper triangle.
template <class V, bool Init>
VEXAL_INLINE void gemm(const Product &p, const i64 rows, const i64 cols, const bool upper) {
    if (rows <= 0 || cols <= 0) return;
    constexpr int RB = blocking<V>::RB, NB = blocking<V>::NB;
    if (upper) {
        i64 i = 0;
        upper_rows<V, RB, NB, Init>(p, i, rows);
        if constexpr (RB > 4) upper_rows<V, 4, NB, Init>(p, i, rows);
        if constexpr (RB > 2) upper_rows<V, 2, NB, Init>(p, i, rows);
        upper_rows<V, 1, NB, Init>(p, i, rows);
    } else if (rows <= blocking<V>::kShortRows) {
        short_product<V, blocking<V>::kShortRows, Init>(p, rows, cols);
    } else {
        i64 j = 0;
        panels<V, RB, NB, Init>(p, j, rows, cols);
    }
}

/* dst (B x B, row stride ldd) = the transpose of src (B x B, row stride
   lds), B = 4 with four-wide vectors and B = 2 with the two-wide vectors of
   the baseline (where four-wide shuffles would be emulated). */
template <class V> struct tile {
    static constexpr i64 B = width<V> >= 4 ? 4 : 2;
    static VEXAL_INLINE void transpose(const f64 *src, const i64 lds, f64 *dst, const i64 ldd) {
        if constexpr (B == 4) {
            const v4d r0 = loadu<v4d>(src), r1 = loadu<v4d>(src + lds),
                      r2 = loadu<v4d>(src + 2 * lds), r3 = loadu<v4d>(src + 3 * lds);
            const v4d t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6),
                      t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7),
                      t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6),
                      t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
            storeu<v4d>(dst, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
            storeu<v4d>(dst + ldd, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
            storeu<v4d>(dst + 2 * ldd, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
            storeu<v4d>(dst + 3 * ldd, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
        } else {
            const v2d r0 = loadu<v2d>(src), r1 = loadu<v2d>(src + lds);
            storeu<v2d>(dst, __builtin_shufflevector(r0, r1, 0, 2));
            storeu<v2d>(dst + ldd, __builtin_shufflevector(r0, r1, 1, 3));
        }
    }
};

// Copies the upper triangle of the n x n matrix P onto its lower triangle,
// in tiles.
template <class V> VEXAL_INLINE void mirror_upper(f64 *P, const i64 n) {
    constexpr i64 B = tile<V>::B;
    i64 ib = 0;
    for (; ib + B <= n; ib += B) {
        for (i64 jb = 0; jb < ib; jb += B)
            tile<V>::transpose(P + jb * n + ib, n, P + ib * n + jb, n);
        for (i64 i = ib + 1; i < ib + B; ++i)
            for (i64 j = ib; j < i; ++j) P[i * n + j] = P[j * n + i];
    }
    for (i64 i = ib; i < n; ++i)
        for (i64 j = 0; j < i; ++j) P[i * n + j] = P[j * n + i];
}

// out = A' (A is rows x cols, out cols x rows), in tiles.
template <class V>
VEXAL_INLINE void transpose(const f64 *VEXAL_RESTRICT A, f64 *VEXAL_RESTRICT out, const i64 rows,
                            const i64 cols) {
    constexpr i64 B = tile<V>::B;
    i64 i = 0;
    for (; i + B <= rows; i += B) {
        i64 j = 0;
        for (; j + B <= cols; j += B)
            tile<V>::transpose(A + i * cols + j, cols, out + j * rows + i, rows);
        for (; j < cols; ++j)
            for (i64 r = i; r < i + B; ++r) out[j * rows + r] = A[r * cols + j];
    }
    for (; i < rows; ++i)
        for (i64 j = 0; j < cols; ++j) out[j * rows + i] = A[i * cols + j];
}

// out_i = [b_i +] sum_j A_ij x_j for rows i < rows: four rows at a time, each
// a vector sum along the row.
template <class V>
VEXAL_INLINE void matvec(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT x, const f64 *b,
                         f64 *VEXAL_RESTRICT out, const i64 rows, const i64 cols) {
    constexpr int W = width<V>;
    i64 i = 0;
    for (; i + 4 <= rows; i += 4) {
        V acc[4] = {};
        f64 tail[4] = {0.0, 0.0, 0.0, 0.0};
        i64 j = 0;
        for (; j + W <= cols; j += W) {
            const V xv = loadu<V>(x + j);
            for (int r = 0; r < 4; ++r) acc[r] += loadu<V>(A + (i + r) * cols + j) * xv;
        }
        for (; j < cols; ++j)
            for (int r = 0; r < 4; ++r) tail[r] += A[(i + r) * cols + j] * x[j];
        for (int r = 0; r < 4; ++r) {
            f64 s = tail[r];
            for (int w = 0; w < W; ++w) s += acc[r][w];
            out[i + r] = b ? s + b[i + r] : s;
        }
    }
    for (; i < rows; ++i) {
        f64 s = 0.0;
        for (i64 j = 0; j < cols; ++j) s += A[i * cols + j] * x[j];
        out[i] = b ? s + b[i] : s;
    }
}

// out_j = sum_l At[l][j] x_l for j < cols (At is rows x cols, so out = A x
// for A = At'): rows of At added into up to eight register vectors.
template <class V, int NC>
VEXAL_INLINE void matvec_t_columns(const f64 *VEXAL_RESTRICT At, const f64 *VEXAL_RESTRICT x,
                                   f64 *VEXAL_RESTRICT out, const i64 rows, const i64 cols,
                                   i64 &j) {
    constexpr int W = width<V>;
    for (; j + NC * W <= cols; j += NC * W) {
        V acc[NC] = {};
        for (i64 l = 0; l < rows; ++l) {
            const f64 xl = x[l];
            for (int u = 0; u < NC; ++u) acc[u] += loadu<V>(At + l * cols + j + u * W) * xl;
        }
        for (int u = 0; u < NC; ++u) storeu<V>(out + j + u * W, acc[u]);
    }
}

template <class V>
VEXAL_INLINE void matvec_t(const f64 *VEXAL_RESTRICT At, const f64 *VEXAL_RESTRICT x,
                           f64 *VEXAL_RESTRICT out, const i64 rows, const i64 cols) {
    i64 j = 0;
    matvec_t_columns<V, 8>(At, x, out, rows, cols, j);
    switch ((cols - j) / width<V>) {
        case 7: matvec_t_columns<V, 7>(At, x, out, rows, cols, j); break;
        case 6: matvec_t_columns<V, 6>(At, x, out, rows, cols, j); break;
        case 5: matvec_t_columns<V, 5>(At, x, out, rows, cols, j); break;
        case 4: matvec_t_columns<V, 4>(At, x, out, rows, cols, j); break;
        case 3: matvec_t_columns<V, 3>(At, x, out, rows, cols, j); break;
        case 2: matvec_t_columns<V, 2>(At, x, out, rows, cols, j); break;
        case 1: matvec_t_columns<V, 1>(At, x, out, rows, cols, j); break;
        default: break;
    }
    matvec_t_columns<f64, 1>(At, x, out, rows, cols, j);
}

// Largest |P_ij - Q_ij| w_i w_j over rows x cols (row stride ld), or over
// the upper triangle with upper, into *max_r; false when a difference is not
// finite (a NaN or an infinity in either matrix), which a running sum of the
// differences detects. A row's maximum of |P_ij - Q_ij| w_j is scaled by w_i
// once (rounding is monotone, so this is the maximum of the entries' own
// products); a zero difference against an infinite weight gives NaN, which
// the maxima skip: no change. Four sets of accumulators keep the maxima off
// one dependency chain.
template <class V>
VEXAL_INLINE bool max_weighted_change(const f64 *P, const f64 *Q, const i64 rows, const i64 cols,
                                      const i64 ld, const bool upper, const f64 *w, f64 *max_r) {
    constexpr int W = width<V>, U = 4;
    V mr[U] = {}, sum[U] = {};
    f64 sr = 0.0, ss = 0.0;
    for (i64 i = 0; i < rows; ++i) {
        const f64 *p = P + i * ld, *q = Q + i * ld, wi = w[i];
        V rm[U] = {};
        f64 rs = 0.0;
        i64 j = upper ? i : 0;
        for (; j + U * W <= cols; j += U * W)
            for (int u = 0; u < U; ++u) {
                const V dv = loadu<V>(p + j + u * W) - loadu<V>(q + j + u * W);
                const V ad = dv < 0.0 ? -dv : dv, r = ad * loadu<V>(w + j + u * W);
                rm[u] = r > rm[u] ? r : rm[u];
                sum[u] += ad;
            }
        for (; j + W <= cols; j += W) {
            const V dv = loadu<V>(p + j) - loadu<V>(q + j);
            const V ad = dv < 0.0 ? -dv : dv, r = ad * loadu<V>(w + j);
            rm[0] = r > rm[0] ? r : rm[0];
            sum[0] += ad;
        }
        for (; j < cols; ++j) {
            const f64 d = p[j] - q[j], ad = d < 0.0 ? -d : d, r = ad * w[j];
            rs = r > rs ? r : rs;
            ss += ad;
        }
        for (int u = 0; u < U; ++u) {
            const V r = rm[u] * wi;
            mr[u] = r > mr[u] ? r : mr[u];
        }
        const f64 r = rs * wi;
        sr = r > sr ? r : sr;
    }
    for (int u = 0; u < U; ++u)
        for (int l = 0; l < W; ++l) {
            sr = mr[u][l] > sr ? mr[u][l] : sr;
            ss += sum[u][l];
        }
    *max_r = sr;
    return ss <= DBL_MAX;  // false for NaN and infinity
}

/* Columns [j, n) of the gain and of the Joseph coefficient, NC vectors of W
   at a time (independent chains for the substitutions) with every
   accumulation in registers: Kt = (L L')^-1 PHt, then G' = S' Kt - PHt. G may
   be PHt itself (each column is read before it is written). */
template <class V, int NC> VEXAL_INLINE void gain_columns(const kern::Gain &c, i64 &j) {
    constexpr int W = width<V>;
    const i64 n = c.n, m = c.m;
    const f64 *L = c.L, *S = c.S, *rinv = c.rinv, *PHt = c.PHt;
    f64 *Kt = c.Kt;
    for (; j + NC * W <= n; j += NC * W) {
        for (i64 i = 0; i < m; ++i) {
            V acc[NC];
            for (int u = 0; u < NC; ++u) acc[u] = loadu<V>(PHt + i * n + j + u * W);
            for (i64 l = 0; l < i; ++l) {
                const f64 a = L[i * m + l];
                for (int u = 0; u < NC; ++u) acc[u] -= loadu<V>(Kt + l * n + j + u * W) * a;
            }
            for (int u = 0; u < NC; ++u) storeu<V>(Kt + i * n + j + u * W, acc[u] * rinv[i]);
        }
        for (i64 i = m - 1; i >= 0; --i) {
            V acc[NC];
            for (int u = 0; u < NC; ++u) acc[u] = loadu<V>(Kt + i * n + j + u * W);
            for (i64 l = i + 1; l < m; ++l) {
                const f64 a = L[l * m + i];
                for (int u = 0; u < NC; ++u) acc[u] -= loadu<V>(Kt + l * n + j + u * W) * a;
            }
            for (int u = 0; u < NC; ++u) storeu<V>(Kt + i * n + j + u * W, acc[u] * rinv[i]);
        }
        for (i64 l = 0; l < m; ++l) {
            V acc[NC];
            for (int u = 0; u < NC; ++u) acc[u] = -loadu<V>(PHt + l * n + j + u * W);
            for (i64 q = 0; q < m; ++q) {
                const f64 a = S[q * m + l];
                for (int u = 0; u < NC; ++u) acc[u] += loadu<V>(Kt + q * n + j + u * W) * a;
            }
            for (int u = 0; u < NC; ++u) storeu<V>(c.G + l * n + j + u * W, acc[u]);
        }
    }
}

template <class V> VEXAL_INLINE void gain(const kern::Gain &c) {
    // Up to eight vectors of columns at a time, the remainder in one go.
    i64 j = 0;
    gain_columns<V, 8>(c, j);
    switch ((c.n - j) / width<V>) {
        case 7: gain_columns<V, 7>(c, j); break;
        case 6: gain_columns<V, 6>(c, j); break;
        case 5: gain_columns<V, 5>(c, j); break;
        case 4: gain_columns<V, 4>(c, j); break;
        case 3: gain_columns<V, 3>(c, j); break;
        case 2: gain_columns<V, 2>(c, j); break;
        case 1: gain_columns<V, 1>(c, j); break;
        default: break;
    }
    gain_columns<f64, 1>(c, j);
}

// out = x + Kt' v, column vectors of Kt accumulated in registers.
template <class V>
VEXAL_INLINE void add_kt_v(const f64 *x, const f64 *Kt, const f64 *v, f64 *out, const i64 n,
                           const i64 m) {
    constexpr int W = width<V>;
    i64 j = 0;
    for (; j + W <= n; j += W) {
        V acc = loadu<V>(x + j);
        for (i64 q = 0; q < m; ++q) acc += loadu<V>(Kt + q * n + j) * v[q];
        storeu<V>(out + j, acc);
    }
    for (; j < n; ++j) {
        f64 acc = x[j];
        for (i64 q = 0; q < m; ++q) acc += Kt[q * n + j] * v[q];
        out[j] = acc;
    }
}

}  // namespace vexal::kf::dense

#endif
