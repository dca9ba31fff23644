// LU with partial pivoting, real and complex: in-place and record factorisations,
// the solve from the factors, the one-call solve, the inverse and the complex product.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "_common/vexal_complex.h"
#include "_common/vexal_linalg.h"
#include "_common/vexal_scratch.hpp"
#include "_common/vexal_simd.hpp"

#define RS VEXAL_RESTRICT

namespace {

// The two element types differ only in these few operations: the pivot
// magnitude (squared for complex), how a row is divided by its pivot (one
// reciprocal for real, Smith's division for complex) and the arithmetic.
struct real_ops {
    using T = f64;
    static f64 mag(f64 a) { return std::fabs(a); }
    static T zero() { return 0.0; }
    static T one() { return 1.0; }
};
struct complex_ops {
    using T = c128;
    static f64 mag(c128 a) { return c128_abs2(a); }
    static T zero() { return c128_make(0.0, 0.0); }
    static T one() { return c128_make(1.0, 0.0); }
};

inline f64 mul(f64 a, f64 b) { return a * b; }
inline f64 sub(f64 a, f64 b) { return a - b; }

// Largest n whose n*n elements of T can be sized without overflow.
template <class T> bool too_large(i64 n) {
    return (u64)n > (u64)(std::sqrt((double)(SIZE_MAX / sizeof(T))) - 1.0);
}

template <class T> inline void swap_rows(T *RS a, T *RS b, i64 len) {
    for (i64 j = 0; j < len; ++j) {
        const T t = a[j];
        a[j] = b[j];
        b[j] = t;
    }
}

// Column k's pivot: the row at or below k with the largest magnitude (the
// first of equals; NaN never wins), recorded in pivot[k] and swapped into row
// k. False when the column is zero from row k down.
template <class Ops> inline bool pivot_rows(typename Ops::T *A, i64 *pivot, i64 n, i64 k) {
    i64 p = k;
    f64 best = Ops::mag(A[k * n + k]);
    for (i64 i = k + 1; i < n; ++i) {
        const f64 m = Ops::mag(A[i * n + k]);
        if (m > best) {  // strict: ties keep the lower row, NaN never wins
            best = m;
            p = i;
        }
    }
    pivot[k] = p;
    if (best == 0.0) return false;
    if (p != k) swap_rows(A + k * n, A + p * n, n);
    return true;
}

// Real factorisation; the complex one is specialised below.
template <class Ops> i64 factor_inplace(typename Ops::T *A, i64 *pivot, i64 n) {
    using T = typename Ops::T;
    if (!A || !pivot || n < 1) return -1;
    for (i64 k = 0; k + 1 < n; ++k) {
        if (!pivot_rows<Ops>(A, pivot, n, k)) return -2;
        const T *RS rk = A + k * n;
        const f64 inv = 1.0 / rk[k];
        for (i64 i = k + 1; i < n; ++i) {
            f64 *RS ri = A + i * n;
            const f64 l = inv * ri[k];
            ri[k] = l;
            for (i64 j = k + 1; j < n; ++j) ri[j] -= l * rk[j];
        }
    }
    pivot[n - 1] = n - 1;
    return Ops::mag(A[(n - 1) * n + (n - 1)]) == 0.0 ? -2 : 0;
}

template <class Ops, class Rec> Rec factor_record(const typename Ops::T *A, i64 n) {
    using T = typename Ops::T;
    Rec r{nullptr, nullptr, n, -1};
    if (!A || n <= 0 || too_large<T>(n)) return r;
    T *lu = static_cast<T *>(std::malloc(sizeof(T) * (size_t)n * (size_t)n));
    i64 *piv = static_cast<i64 *>(std::malloc(sizeof(i64) * (size_t)n));
    if (!lu || !piv) {
        std::free(lu);
        std::free(piv);
        return r;
    }
    std::memcpy(lu, A, sizeof(T) * (size_t)n * (size_t)n);
    r.lu = lu;
    r.piv = piv;
    r.err = factor_inplace<Ops>(lu, piv, n);
    return r;
}

template <class Rec> void free_record(Rec *r) {
    if (!r) return;
    std::free(r->lu);
    std::free(r->piv);
    r->lu = nullptr;
    r->piv = nullptr;
    r->n = 0;
    r->err = 0;
}

// Real solve from the factors; the complex one is an overload below.
template <class T>
void lu_solve(const T *RS LU, const i64 *RS piv, const T *RS B, T *RS X, i64 n, i64 m) {
    if (!LU || !piv || !B || !X || n <= 0 || m <= 0) return;
    std::memcpy(X, B, sizeof(T) * (size_t)n * (size_t)m);
    for (i64 k = 0; k < n; ++k) {
        const i64 p = piv[k];
        if (p == k || p < 0 || p >= n) continue;  // out-of-range pivots are ignored, never followed
        swap_rows(X + k * m, X + p * m, m);
    }
    for (i64 i = 1; i < n; ++i) {
        T *RS xi = X + i * m;
        const T *RS li = LU + i * n;
        for (i64 j = 0; j < i; ++j) {
            const T l = li[j];
            const T *RS xj = X + j * m;
            for (i64 c = 0; c < m; ++c) xi[c] = sub(xi[c], mul(l, xj[c]));
        }
    }
    for (i64 i = n - 1; i >= 0; --i) {
        T *RS xi = X + i * m;
        const T *RS ui = LU + i * n;
        for (i64 k = i + 1; k < n; ++k) {
            const T u = ui[k];
            const T *RS xk = X + k * m;
            for (i64 c = 0; c < m; ++c) xi[c] = sub(xi[c], mul(u, xk[c]));
        }
        const f64 inv = 1.0 / ui[i];
        for (i64 c = 0; c < m; ++c) xi[c] *= inv;
    }
}

// ---- complex kernels: products and substitutions with the output tile in registers ----
//
// A tile of R rows by C vectors (each W interleaved complex values) stays in
// registers over the whole inner dimension. The sums of a.re*b and of a.im*b
// are kept apart, each a chain of fused multiply-adds on the loaded B vectors,
// and joined at the end: sum a*b = sum a.re*b + (-1, 1)*swap(sum a.im*b).

using vexal::loadu;
using vexal::storeu;
using vexal::v2d;  // one complex value
using vexal::v4d;  // two complex values
typedef long long v2i __attribute__((vector_size(16)));
typedef long long v4i __attribute__((vector_size(32)));

// W complex values per vector; alt * shuffle(v, swap) = (-v.im, v.re) per value.
template <class V> struct cvec;
template <> struct cvec<v4d> {
    static constexpr int W = 2;
    static constexpr v4d alt = {-1.0, 1.0, -1.0, 1.0};
    static constexpr v4i swap = {1, 0, 3, 2};
};
template <> struct cvec<v2d> {
    static constexpr int W = 1;
    static constexpr v2d alt = {-1.0, 1.0};
    static constexpr v2i swap = {1, 0};
};

// O[r][.] = (zero ? 0 : O[r][.]) -/+ sum over l < n of A[r][l] * B[l][.] for R
// rows (strides lda, ldo) and C*W columns; Neg subtracts. O may lie in the
// same array as B as long as the rows read and written differ.
template <class V, int R, int C, bool Neg>
VEXAL_INLINE void ctile(const c128 *A, i64 lda, const c128 *B, i64 ldb, i64 n, c128 *O, i64 ldo,
                        bool zero) {
    constexpr int W = cvec<V>::W;
    V re[R][C], im[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            re[r][c] = zero ? V{} : loadu<V>(O + r * ldo + c * W);
            im[r][c] = V{};
        }
    for (i64 l = 0; l < n; ++l) {
        V b[C];
        for (int c = 0; c < C; ++c) b[c] = loadu<V>(B + l * ldb + c * W);
        for (int r = 0; r < R; ++r) {
            // x - 0 is x: a broadcast (a helper returning the vector would be
            // shaped for the baseline instruction set before inlining)
            const V ar = A[r * lda + l].re - V{}, ai = A[r * lda + l].im - V{};
            for (int c = 0; c < C; ++c) {
                if constexpr (Neg) {
                    re[r][c] -= ar * b[c];
                    im[r][c] -= ai * b[c];
                } else {
                    re[r][c] += ar * b[c];
                    im[r][c] += ai * b[c];
                }
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            storeu<V>(O + r * ldo + c * W,
                      re[r][c] + cvec<V>::alt * __builtin_shuffle(im[r][c], cvec<V>::swap));
}

// The same for p columns: chunks of CMAX vectors of two, then 2 and 1 column(s).
template <int R, int CMAX, bool Neg>
VEXAL_INLINE void crows(const c128 *A, i64 lda, const c128 *B, i64 ldb, i64 n, i64 p, c128 *O,
                        i64 ldo, bool zero) {
    i64 c = 0;
    for (; c + 2 * CMAX <= p; c += 2 * CMAX)
        ctile<v4d, R, CMAX, Neg>(A, lda, B + c, ldb, n, O + c, ldo, zero);
    if constexpr (CMAX > 2) {
        if (c + 4 <= p) {
            ctile<v4d, R, 2, Neg>(A, lda, B + c, ldb, n, O + c, ldo, zero);
            c += 4;
        }
    }
    if constexpr (CMAX > 1) {
        if (c + 2 <= p) {
            ctile<v4d, R, 1, Neg>(A, lda, B + c, ldb, n, O + c, ldo, zero);
            c += 2;
        }
    }
    if (c < p) ctile<v2d, R, 1, Neg>(A, lda, B + c, ldb, n, O + c, ldo, zero);
}

// out (m x p) = A (m x n) . B (n x p): two rows at a time, then the last one.
template <int W>
VEXAL_INLINE void matmul_c128_body(const c128 *A, const c128 *B, i64 m, i64 n, i64 p, c128 *out) {
    i64 i = 0;
    for (; i + 2 <= m; i += 2) crows<2, 2, false>(A + i * n, n, B, p, n, p, out + i * p, p, true);
    if (i < m) crows<1, 4, false>(A + i * n, n, B, p, n, p, out + i * p, p, true);
}
VEXAL_DISPATCH(void, matmul_c128, matmul_c128_body,
               (const c128 *A, const c128 *B, i64 m, i64 n, i64 p, c128 *out), (A, B, m, n, p, out))

// Complex factorisation in place, the generic one's steps and pivot rule; the
// rows below the pivot are updated four at a time against the pivot row.
template <int W> VEXAL_INLINE i64 factor_c128_body(c128 *A, i64 *pivot, i64 n) {
    for (i64 k = 0; k + 1 < n; ++k) {
        if (!pivot_rows<complex_ops>(A, pivot, n, k)) return -2;
        const c128 *rk = A + k * n;
        const c128 akk = rk[k];
        const i64 w = n - k - 1;
        c128 l[4];
        i64 i = k + 1;
        for (; i + 4 <= n; i += 4) {
            for (int r = 0; r < 4; ++r) {
                c128 *ri = A + (i + r) * n;
                l[r] = ri[k] = c128_div(ri[k], akk);
            }
            crows<4, 2, true>(l, 1, rk + k + 1, 0, 1, w, A + i * n + k + 1, n, false);
        }
        for (; i < n; ++i) {
            c128 *ri = A + i * n;
            l[0] = ri[k] = c128_div(ri[k], akk);
            crows<1, 4, true>(l, 1, rk + k + 1, 0, 1, w, ri + k + 1, n, false);
        }
    }
    pivot[n - 1] = n - 1;
    return c128_abs2(A[(n - 1) * n + (n - 1)]) == 0.0 ? -2 : 0;
}
VEXAL_DISPATCH(i64, factor_c128, factor_c128_body, (c128 * A, i64 *pivot, i64 n), (A, pivot, n))

template <> i64 factor_inplace<complex_ops>(c128 *A, i64 *pivot, i64 n) {
    if (!A || !pivot || n < 1) return -1;
    return factor_c128(A, pivot, n);
}

// Substitutions of the complex solve, one row of X at a time, all m columns:
// X_i -= sum_{j<i} L_ij X_j, then X_i -= sum_{k>i} U_ik X_k and X_i /= U_ii
// (Smith's division, its ratio and denominator formed once per row).
template <int W> VEXAL_INLINE void substitute_c128_body(const c128 *LU, c128 *X, i64 n, i64 m) {
    for (i64 i = 1; i < n; ++i) crows<1, 4, true>(LU + i * n, n, X, m, i, m, X + i * m, m, false);
    for (i64 i = n - 1; i >= 0; --i) {
        c128 *xi = X + i * m;
        crows<1, 4, true>(LU + i * n + i + 1, n, X + (i + 1) * m, m, n - 1 - i, m, xi, m, false);
        const c128 d = LU[i * n + i];
        if (std::fabs(d.re) >= std::fabs(d.im)) {
            const f64 r = d.im / d.re, den = d.re + d.im * r;
            for (i64 c = 0; c < m; ++c) {
                const c128 x = xi[c];
                xi[c] = c128_make((x.re + x.im * r) / den, (x.im - x.re * r) / den);
            }
        } else {
            const f64 r = d.re / d.im, den = d.im + d.re * r;
            for (i64 c = 0; c < m; ++c) {
                const c128 x = xi[c];
                xi[c] = c128_make((x.re * r + x.im) / den, (x.im * r - x.re) / den);
            }
        }
    }
}
VEXAL_DISPATCH(void, substitute_c128, substitute_c128_body, (const c128 *LU, c128 *X, i64 n, i64 m),
               (LU, X, n, m))

// The complex solve from the factors; overloads the generic one for c128.
void lu_solve(const c128 *RS LU, const i64 *RS piv, const c128 *RS B, c128 *RS X, i64 n, i64 m) {
    if (!LU || !piv || !B || !X || n <= 0 || m <= 0) return;
    std::memcpy(X, B, sizeof(c128) * (size_t)n * (size_t)m);
    for (i64 k = 0; k < n; ++k) {
        const i64 p = piv[k];
        if (p == k || p < 0 || p >= n) continue;  // out-of-range pivots are ignored, never followed
        c128 *RS a = X + k * m;
        c128 *RS b = X + p * m;
        for (i64 j = 0; j < m; ++j) {
            const c128 t = a[j];
            a[j] = b[j];
            b[j] = t;
        }
    }
    substitute_c128(LU, X, n, m);
}

template <class Ops, class Rec>
i64 solve(const typename Ops::T *A, const typename Ops::T *B, i64 n, i64 m, typename Ops::T *X) {
    if (!A || !B || !X || n <= 0 || m < 0) return -1;
    Rec r = factor_record<Ops, Rec>(A, n);
    const i64 st = r.err;
    if (st == 0) lu_solve(r.lu, r.piv, B, X, n, m);
    free_record(&r);
    return st;
}

template <class Ops, class Rec>
i64 inverse(const typename Ops::T *A, i64 n, typename Ops::T *Ainv) {
    using T = typename Ops::T;
    if (!A || !Ainv || n <= 0 || too_large<T>(n)) return -1;
    vexal::scratch<1> mem;
    T *I = mem.take<T>(n * n);
    if (!I) return -1;
    for (i64 i = 0; i < n * n; ++i) I[i] = Ops::zero();
    for (i64 i = 0; i < n; ++i) I[i * n + i] = Ops::one();
    return solve<Ops, Rec>(A, I, n, n, Ainv);
}

}  // namespace

i64 vexal_lu_factor_inplace(f64 *A, i64 *pivot, const i64 n) {
    return factor_inplace<real_ops>(A, pivot, n);
}
f64_lu vexal_lu_factor(const f64 *A, const i64 n) { return factor_record<real_ops, f64_lu>(A, n); }
void vexal_lu_free(f64_lu *lu) { free_record(lu); }
void vexal_lu_solve(const f64 *RS LU, const i64 *RS piv, const f64 *RS B, f64 *RS X, const i64 n,
                    const i64 m) {
    lu_solve(LU, piv, B, X, n, m);
}
i64 vexal_solve(const f64 *RS A, const f64 *RS B, const i64 n, const i64 m, f64 *RS X) {
    return solve<real_ops, f64_lu>(A, B, n, m, X);
}
i64 vexal_inv(const f64 *RS A, const i64 n, f64 *RS Ainv) {
    return inverse<real_ops, f64_lu>(A, n, Ainv);
}

i64 c128_lu_factor_inplace(c128 *A, i64 *pivot, const i64 n) {
    return factor_inplace<complex_ops>(A, pivot, n);
}
c128_lu c128_lu_factor(const c128 *A, const i64 n) {
    return factor_record<complex_ops, c128_lu>(A, n);
}
void c128_lu_free(c128_lu *lu) { free_record(lu); }
void c128_lu_solve(const c128 *RS LU, const i64 *RS piv, const c128 *RS B, c128 *RS X, const i64 n,
                   const i64 m) {
    lu_solve(LU, piv, B, X, n, m);
}
i64 c128_solve(const c128 *RS A, const c128 *RS B, const i64 n, const i64 m, c128 *RS X) {
    return solve<complex_ops, c128_lu>(A, B, n, m, X);
}
i64 c128_inv(const c128 *RS A, const i64 n, c128 *RS Ainv) {
    return inverse<complex_ops, c128_lu>(A, n, Ainv);
}

void c128_matmul(const c128 *RS A, const c128 *RS B, const i64 m, const i64 n, const i64 p,
                 c128 *RS out) {
    if (m <= 0 || p <= 0) return;
    const i64 k = n > 0 ? n : 0;  // no inner terms: a zero product
    matmul_c128(A, B, m, k, p, out);
}
