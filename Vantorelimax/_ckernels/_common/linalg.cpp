// Dense real kernels: products, Cholesky with jitter, substitutions, Gram matrices.
#include "vexal_linalg.h"

#include <cmath>
#include <cstring>

#define RS VEXAL_RESTRICT

// Writes r*c zero doubles. A non-positive dimension leaves out untouched, so callers that
// accumulate into out must size it for at least one element only when both dimensions are
// positive.
void vexal_zero_mat(f64 *out, i64 r, i64 c) {
    if (r <= 0 || c <= 0) return;
    std::memset(out, 0, sizeof(f64) * (size_t)(r * c));
}

// Replaces each off-diagonal pair by its average and leaves the diagonal alone, so P comes out
// exactly symmetric. For example, P[0][1] = 1 and P[1][0] = 3 both become 2.
void vexal_sym_inplace(f64 *P, i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = i + 1; j < n; ++j) {
            f64 v = (P[i * n + j] + P[j * n + i]) * 0.5;
            P[i * n + j] = v;
            P[j * n + i] = v;
        }
}

// out (n x m) = A (n x p) times B (p x m), all row-major. The i-l-j loop order keeps the inner
// loop on contiguous rows of B and out. With p <= 0 each output row is only zeroed. The restrict
// qualifiers require out to share no memory with A or B.
void vexal_matmul(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    for (i64 i = 0; i < n; ++i) {
        f64 *RS o = out + i * m;
        for (i64 j = 0; j < m; ++j) o[j] = 0.0;
        for (i64 l = 0; l < p; ++l) {
            const f64 a = A[i * p + l];
            const f64 *RS b = B + l * m;
            for (i64 j = 0; j < m; ++j) o[j] += a * b[j];
        }
    }
}

// out (p x m) = A' B for A (n x p) and B (n x m). Each shared row r adds the outer product of A's
// row r and B's row r, so out is zeroed first. n <= 0 leaves a zero matrix.
void vexal_matmul_atb(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    vexal_zero_mat(out, p, m);
    for (i64 r = 0; r < n; ++r) {
        const f64 *RS a = A + r * p;
        const f64 *RS b = B + r * m;
        for (i64 i = 0; i < p; ++i) {
            const f64 ai = a[i];
            f64 *RS o = out + i * m;
            for (i64 k = 0; k < m; ++k) o[k] += ai * b[k];
        }
    }
}

// out (n x m) = A B' for A (n x p) and B (m x p). Each entry is the dot product of two contiguous
// rows, so neither matrix is transposed in memory.
void vexal_matmul_abt(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS a = A + i * p;
        for (i64 j = 0; j < m; ++j) {
            const f64 *RS b = B + j * p;
            f64 s = 0.0;
            for (i64 l = 0; l < p; ++l) s += a[l] * b[l];
            out[i * m + j] = s;
        }
    }
}

// The same as vexal_matmul_abt, with C (n x m) added entrywise: out = C + A B'.
void vexal_matmul_abt_plus_c(const f64 *RS A, const f64 *RS B, const f64 *RS C, f64 *RS out, i64 n,
                             i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS a = A + i * p;
        for (i64 j = 0; j < m; ++j) {
            const f64 *RS b = B + j * p;
            f64 s = 0.0;
            for (i64 l = 0; l < p; ++l) s += a[l] * b[l];
            out[i * m + j] = C[i * m + j] + s;
        }
    }
}

// out (n) = A (n x m) times x, one row dot product per entry.
void vexal_matvec(const f64 *RS A, const f64 *RS x, f64 *RS out, i64 n, i64 m) {
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS a = A + i * m;
        f64 s = 0.0;
        for (i64 j = 0; j < m; ++j) s += a[j] * x[j];
        out[i] = s;
    }
}

// out = A x + b. b[i] is added after the row sum, not used as its starting value.
void vexal_matvec_plus_vec(const f64 *RS A, const f64 *RS x, const f64 *RS b, f64 *RS out, i64 n,
                           i64 m) {
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS a = A + i * m;
        f64 s = 0.0;
        for (i64 j = 0; j < m; ++j) s += a[j] * x[j];
        out[i] = s + b[i];
    }
}

// Has no restrict qualifiers, and each element is read before it is written at the same index, so
// out may be a or b.
void vexal_vsub(const f64 *a, const f64 *b, f64 *out, i64 n) {
    for (i64 i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

f64 vexal_dot(const f64 *RS a, const f64 *RS b, i64 n) {
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

int vexal_chol(const f64 *RS S, f64 jitter, f64 *RS L, i64 n) {
    vexal_zero_mat(L, n, n);
    if (n <= 0) return 0;
    const bool add = jitter > 0.0;  // false for 0, negative and NaN
    f64 scale = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 d = add ? S[i * n + i] + jitter : S[i * n + i];
        if (d > scale) scale = d;
    }
    // The tolerance is n*eps times the largest (jittered) diagonal, floored at zero. For example,
    // n = 3 with a largest diagonal of 4 gives about 2.7e-15. If no diagonal is positive, tol is
    // 0, so any pivot <= 0 fails.
    const f64 tol = ((f64)n * 2.220446049250313e-16) * scale;
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS Li = L + i * n;
        for (i64 j = 0; j <= i; ++j) {
            const f64 *RS Lj = L + j * n;
            f64 sum = 0.0;
            for (i64 k = 0; k < j; ++k) sum += Li[k] * Lj[k];
            if (j < i) {
                // Lj[j] is already set because row j < i was finished on an earlier pass of i.
                L[i * n + j] = (S[i * n + j] - sum) / Lj[j];
            } else {
                const f64 d = add ? S[i * n + i] + jitter : S[i * n + i];
                const f64 s = d - sum;
                if (tol >= s) return -1;
                L[i * n + i] = std::sqrt(s);
            }
        }
    }
    return 0;
}

// Solves L out = b row by row, using only L's lower triangle and diagonal. b[i] is read before
// out[i] is written, so out may be b.
void vexal_forward_subst(const f64 *L, const f64 *b, f64 *out, i64 n) {
    for (i64 i = 0; i < n; ++i) {
        const f64 *Li = L + i * n;
        f64 s = b[i];
        for (i64 k = 0; k < i; ++k) s -= Li[k] * out[k];
        out[i] = s / Li[i];
    }
}

// Solves L' out = b without forming the transpose by reading L by columns (L[k*n+i]). Rows are
// solved from the last up, which lets vexal_chol_solve pass the same array as b and out.
void vexal_backward_subst_chol_t(const f64 *L, const f64 *b, f64 *out, i64 n) {
    for (i64 i = n - 1; i >= 0; --i) {
        f64 s = b[i];
        for (i64 k = i + 1; k < n; ++k) s -= L[k * n + i] * out[k];
        out[i] = s / L[i * n + i];
    }
}

// Solves G coef = g through the Cholesky factor with no jitter. scratch_L needs p*p entries. On
// -1, coef is left untouched.
int vexal_chol_solve(const f64 *RS G, const f64 *RS g, f64 *RS coef, f64 *RS scratch_L, i64 p) {
    const int st = vexal_chol(G, 0.0, scratch_L, p);
    if (st != 0) return st;
    vexal_forward_subst(scratch_L, g, coef, p);
    vexal_backward_subst_chol_t(scratch_L, coef, coef, p);
    return 0;
}

// Inverts G one column at a time: column j is the solution of G x = e_j by forward then backward
// substitution. The column is built in place in Pinv, since each pass only reads entries of column
// j that it has already written.
int vexal_chol_inv(const f64 *RS G, f64 *RS Pinv, f64 *RS scratch_L, i64 p) {
    const int st = vexal_chol(G, 0.0, scratch_L, p);
    if (st != 0) return st;
    // Reached only after vexal_chol succeeded, which it does trivially for p <= 0, so an empty
    // inverse returns 0.
    if (p <= 0) return 0;
    const f64 *RS L = scratch_L;
    for (i64 j = 0; j < p; ++j) {
        for (i64 i = 0; i < p; ++i) {
            f64 s = (i == j) ? 1.0 : 0.0;
            for (i64 k = 0; k < i; ++k) s -= L[i * p + k] * Pinv[k * p + j];
            Pinv[i * p + j] = s / L[i * p + i];
        }
        for (i64 i = p - 1; i >= 0; --i) {
            f64 s = Pinv[i * p + j];
            for (i64 k = i + 1; k < p; ++k) s -= L[k * p + i] * Pinv[k * p + j];
            Pinv[i * p + j] = s / L[i * p + i];
        }
    }
    return 0;
}

// log det S = 2 * sum log L_ii, because det S equals the squared product of L's diagonal. For
// example, diagonal 2 and 3 gives 2(log 2 + log 3) = log 36. An empty matrix gives 0.
f64 vexal_logdet_from_chol(const f64 *L, i64 n) {
    if (n <= 0) return 0.0;
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) s += std::log(L[i * n + i]);
    return s + s;
}

// G (p x p) = X'X for X (n x p). Each row adds only to the lower triangle, which is then mirrored,
// so G is exactly symmetric and costs about half the multiplications.
void vexal_gram(const f64 *RS X, f64 *RS G, i64 n, i64 p) {
    vexal_zero_mat(G, p, p);
    if (p <= 0) return;
    for (i64 r = 0; r < n; ++r) {
        const f64 *RS x = X + r * p;
        for (i64 a = 0; a < p; ++a) {
            const f64 xa = x[a];
            f64 *RS Ga = G + a * p;
            for (i64 k = 0; k <= a; ++k) Ga[k] += xa * x[k];
        }
    }
    for (i64 a = 0; a < p; ++a)
        for (i64 k = 0; k < a; ++k) G[k * p + a] = G[a * p + k];
}

// g (p) = X' y, accumulated row by row so X is read contiguously.
void vexal_gram_rhs(const f64 *RS X, const f64 *RS y, f64 *RS g, i64 n, i64 p) {
    if (p < 1) return;
    for (i64 a = 0; a < p; ++a) g[a] = 0.0;
    for (i64 r = 0; r < n; ++r) {
        const f64 yr = y[r];
        const f64 *RS x = X + r * p;
        for (i64 a = 0; a < p; ++a) g[a] += yr * x[a];
    }
}
