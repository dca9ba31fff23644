// LU with partial pivoting, real and complex: in-place and record factorisations,
// the solve from the factors, the one-call solve, the inverse and the complex product.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vexal_complex.h"
#include "vexal_linalg.h"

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
inline c128 mul(c128 a, c128 b) { return c128_mul(a, b); }
inline f64 sub(f64 a, f64 b) { return a - b; }
inline c128 sub(c128 a, c128 b) { return c128_sub(a, b); }

// Largest n whose n*n elements of T can be sized without overflow.
template <class T> bool too_large(i64 n) {
    // n*n elements of T must fit in size_t. The square root is taken in double, and the
    // subtraction of 1 absorbs its rounding. For f64 on a 64-bit size_t, the bound is about 1.5e9.
    // A negative n cast to u64 counts as too large.
    return (u64)n > (u64)(std::sqrt((double)(SIZE_MAX / sizeof(T))) - 1.0);
}

// In-place Doolittle elimination with partial pivoting. On success, A's strict lower part holds
// L's multipliers (unit diagonal implied) and its upper part holds U. pivot[k] is the row swapped
// into row k at step k, a sequence of swaps rather than a permutation. Returns -1 for bad
// arguments, -2 for a zero pivot, 0 otherwise.
template <class Ops> i64 factor_inplace(typename Ops::T *A, i64 *pivot, i64 n) {
    using T = typename Ops::T;
    if (!A || !pivot || n < 1) return -1;
    for (i64 k = 0; k + 1 < n; ++k) {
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
        // A zero best means the whole column from row k down is zero. The function stops here
        // before swapping, with A partly reduced and pivot filled up to k.
        if (best == 0.0) return -2;
        // Whole rows are swapped, including multipliers already stored to the left of column k.
        // This keeps L consistent with applying the recorded swaps in order to the right-hand
        // side.
        if (p != k) {
            T *RS a = A + k * n;
            T *RS b = A + p * n;
            for (i64 j = 0; j < n; ++j) {
                const T t = a[j];
                a[j] = b[j];
                b[j] = t;
            }
        }
        const T *RS rk = A + k * n;
        const T akk = rk[k];
        if constexpr (std::is_same_v<T, f64>) {
            // The real path multiplies by one reciprocal of the pivot. The complex path divides
            // each entry by the pivot.
            const f64 inv = 1.0 / akk;
            for (i64 i = k + 1; i < n; ++i) {
                f64 *RS ri = A + i * n;
                const f64 l = inv * ri[k];
                ri[k] = l;
                for (i64 j = k + 1; j < n; ++j) ri[j] -= l * rk[j];
            }
        } else {
            for (i64 i = k + 1; i < n; ++i) {
                c128 *RS ri = A + i * n;
                const c128 l = c128_div(ri[k], akk);
                ri[k] = l;
                for (i64 j = k + 1; j < n; ++j) ri[j] = c128_sub(ri[j], c128_mul(l, rk[j]));
            }
        }
    }
    // The last column has nothing below the diagonal to search, so its pivot is itself and only
    // U's final diagonal entry is checked.
    pivot[n - 1] = n - 1;
    return Ops::mag(A[(n - 1) * n + (n - 1)]) == 0.0 ? -2 : 0;
}

template <class Ops, class Rec> Rec factor_record(const typename Ops::T *A, i64 n) {
    using T = typename Ops::T;
    // Starts as "no buffers, err -1", which is what the caller gets for bad input, an oversized n
    // or a failed allocation.
    Rec r{nullptr, nullptr, n, -1};
    if (!A || n <= 0 || too_large<T>(n)) return r;
    T *lu = static_cast<T *>(std::malloc(sizeof(T) * (size_t)n * (size_t)n));
    i64 *piv = static_cast<i64 *>(std::malloc(sizeof(i64) * (size_t)n));
    if (!lu || !piv) {
        std::free(lu);
        std::free(piv);
        return r;
    }
    // Factors a private copy, so the caller's A is never changed. The buffers are kept even when
    // err is -2, so every record needs free_record.
    std::memcpy(lu, A, sizeof(T) * (size_t)n * (size_t)n);
    r.lu = lu;
    r.piv = piv;
    r.err = factor_inplace<Ops>(lu, piv, n);
    return r;
}

// Frees both buffers and resets the record, so a second call only frees null pointers. A null
// record is ignored.
template <class Rec> void free_record(Rec *r) {
    if (!r) return;
    std::free(r->lu);
    std::free(r->piv);
    r->lu = nullptr;
    r->piv = nullptr;
    r->n = 0;
    r->err = 0;
}

// Solves A X = B for m right-hand sides (X is n x m, row-major). B is copied into X, the recorded
// swaps are replayed in factorisation order, then unit-L forward elimination and U back
// substitution are done. With m <= 0, X is not written. Restrict requires X and B to be distinct.
template <class T> void lu_solve(const T *RS LU, const i64 *RS piv, const T *RS B, T *RS X, i64 n, i64 m) {
    if (!LU || !piv || !B || !X || n <= 0 || m <= 0) return;
    std::memcpy(X, B, sizeof(T) * (size_t)n * (size_t)m);
    for (i64 k = 0; k < n; ++k) {
        const i64 p = piv[k];
        if (p == k || p < 0 || p >= n) continue;  // out-of-range pivots are ignored, never followed
        T *RS a = X + k * m;
        T *RS b = X + p * m;
        for (i64 j = 0; j < m; ++j) {
            const T t = a[j];
            a[j] = b[j];
            b[j] = t;
        }
    }
    // L has a unit diagonal, so row 0 is already final and elimination starts at row 1.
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
        if constexpr (std::is_same_v<T, f64>) {
            const f64 inv = 1.0 / ui[i];
            for (i64 c = 0; c < m; ++c) xi[c] *= inv;
        } else {
            const c128 d = ui[i];
            for (i64 c = 0; c < m; ++c) xi[c] = c128_div(xi[c], d);
        }
    }
}

// Factors a copy of A, solves only on success and always frees the record. Returns -1 for bad
// arguments or allocation failure, -2 for a singular A with X untouched, and 0 otherwise. m = 0
// passes the check and writes nothing.
template <class Ops, class Rec> i64 solve(const typename Ops::T *A, const typename Ops::T *B, i64 n, i64 m,
                                          typename Ops::T *X) {
    if (!A || !B || !X || n <= 0 || m < 0) return -1;
    Rec r = factor_record<Ops, Rec>(A, n);
    const i64 st = r.err;
    if (st == 0) lu_solve(r.lu, r.piv, B, X, n, m);
    free_record(&r);
    return st;
}

template <class Ops, class Rec> i64 inverse(const typename Ops::T *A, i64 n, typename Ops::T *Ainv) {
    using T = typename Ops::T;
    // The size check comes before the n*n identity is allocated and filled, so that product cannot
    // overflow.
    if (!A || !Ainv || n <= 0 || too_large<T>(n)) return -1;
    T *I = static_cast<T *>(std::malloc(sizeof(T) * (size_t)n * (size_t)n));
    if (!I) return -1;
    for (i64 i = 0; i < n * n; ++i) I[i] = Ops::zero();
    for (i64 i = 0; i < n; ++i) I[i * n + i] = Ops::one();
    const i64 st = solve<Ops, Rec>(A, I, n, n, Ainv);
    std::free(I);
    return st;
}

}  // namespace

// The real entry points are thin wrappers that instantiate the templates above for f64 and the
// f64_lu record.
i64 vexal_lu_factor_inplace(f64 *A, i64 *pivot, const i64 n) { return factor_inplace<real_ops>(A, pivot, n); }
f64_lu vexal_lu_factor(const f64 *A, const i64 n) { return factor_record<real_ops, f64_lu>(A, n); }
void vexal_lu_free(f64_lu *lu) { free_record(lu); }
void vexal_lu_solve(const f64 *RS LU, const i64 *RS piv, const f64 *RS B, f64 *RS X, const i64 n,
                    const i64 m) {
    lu_solve(LU, piv, B, X, n, m);
}
i64 vexal_solve(const f64 *RS A, const f64 *RS B, const i64 n, const i64 m, f64 *RS X) {
    return solve<real_ops, f64_lu>(A, B, n, m, X);
}
i64 vexal_inv(const f64 *RS A, const i64 n, f64 *RS Ainv) { return inverse<real_ops, f64_lu>(A, n, Ainv); }

// The complex entry points instantiate the same templates for c128, so pivoting and error codes
// match the real ones.
i64 c128_lu_factor_inplace(c128 *A, i64 *pivot, const i64 n) { return factor_inplace<complex_ops>(A, pivot, n); }
c128_lu c128_lu_factor(const c128 *A, const i64 n) { return factor_record<complex_ops, c128_lu>(A, n); }
void c128_lu_free(c128_lu *lu) { free_record(lu); }
void c128_lu_solve(const c128 *RS LU, const i64 *RS piv, const c128 *RS B, c128 *RS X, const i64 n,
                   const i64 m) {
    lu_solve(LU, piv, B, X, n, m);
}
i64 c128_solve(const c128 *RS A, const c128 *RS B, const i64 n, const i64 m, c128 *RS X) {
    return solve<complex_ops, c128_lu>(A, B, n, m, X);
}
i64 c128_inv(const c128 *RS A, const i64 n, c128 *RS Ainv) { return inverse<complex_ops, c128_lu>(A, n, Ainv); }

// out (m x p) = A (m x n) times B (n x p) in complex arithmetic, with the same row-streaming loop
// order as vexal_matmul. Rows are only zeroed when n <= 0.
void c128_matmul(const c128 *RS A, const c128 *RS B, const i64 m, const i64 n, const i64 p, c128 *RS out) {
    if (m <= 0 || p <= 0) return;
    for (i64 i = 0; i < m; ++i) {
        c128 *RS o = out + i * p;
        for (i64 j = 0; j < p; ++j) o[j] = c128_make(0.0, 0.0);
        for (i64 l = 0; l < n; ++l) {
            const c128 a = A[i * n + l];
            const c128 *RS b = B + l * p;
            for (i64 j = 0; j < p; ++j) o[j] = c128_add(o[j], c128_mul(a, b[j]));
        }
    }
}
