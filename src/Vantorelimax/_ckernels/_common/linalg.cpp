// Dense real kernels: products, Cholesky with jitter, substitutions, Gram matrices.
//
// The products, the Gram matrix and the Cholesky factorisation come in three
// versions (AVX-512, AVX2+FMA, baseline SSE2) of one body templated on the
// vector width, chosen once per process, which run the register-blocked
// kernels of vexal_dense.hpp. Below a few hundred multiply-adds (the sizes of
// the filters' inner loops) the exported functions keep their plain loops and
// call no other version: there packing, dispatch and wide vectors cost more
// than they save.
#include "_common/vexal_linalg.h"

#include <cmath>
#include <cstring>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_dense.hpp"

#define RS VEXAL_RESTRICT

using namespace vexal::dense;

namespace {

// Products with fewer multiply-adds than this, or thinner outputs, take the
// plain loops.
constexpr i64 kSmallWork = 512;

inline bool small_product(i64 n, i64 p, i64 m) { return n * p * m < kSmallWork || m < 4 || n < 2; }

// Matrix-vector products and dot products below these sizes as well.
constexpr i64 kSmallMatvec = 64;
constexpr i64 kSmallDot = 32;
// Cholesky factors of up to this order, too.
constexpr i64 kSmallChol = 4;

inline f64 plain_dot(const f64 *RS a, const f64 *RS b, i64 n) {
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// ---- products (the large cases)

template <int W>
VEXAL_INLINE void matmul_body(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    gemm<W, true, false, false>(n, m, p, A, p, B, m, out, m, false);
}
VEXAL_DISPATCH(void, matmul_large, matmul_body,
               (const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m),
               (A, B, out, n, p, m))

// out (zero-filled) += A'B.
template <int W>
VEXAL_INLINE void matmul_atb_body(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p,
                                  i64 m) {
    gemm<W, false, false, false>(p, m, n, A, p, B, m, out, m, true);
}
VEXAL_DISPATCH(void, matmul_atb_large, matmul_atb_body,
               (const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m),
               (A, B, out, n, p, m))

// out = [C +] A B'.
template <int W>
VEXAL_INLINE void matmul_abt_body(const f64 *RS A, const f64 *RS B, const f64 *RS C, f64 *RS out,
                                  i64 n, i64 p, i64 m) {
    if (C != nullptr) std::memcpy(out, C, sizeof(f64) * (size_t)(n * m));
    gemm<W, true, true, false>(n, m, p, A, p, B, p, out, m, C != nullptr);
}
VEXAL_DISPATCH(void, matmul_abt_large, matmul_abt_body,
               (const f64 *RS A, const f64 *RS B, const f64 *RS C, f64 *RS out, i64 n, i64 p,
                i64 m),
               (A, B, C, out, n, p, m))

// out = A x [+ b], four rows at a time against one load of x.
template <int W>
VEXAL_INLINE void matvec_body(const f64 *RS A, const f64 *RS x, const f64 *RS b, f64 *RS out, i64 n,
                              i64 m) {
    i64 i = 0;
    alignas(32) f64 d[4];
    for (; i + 4 <= n; i += 4) {
        dot4<W>(x, A + i * m, m, m, d);
        for (int q = 0; q < 4; ++q) out[i + q] = b != nullptr ? d[q] + b[i + q] : d[q];
    }
    for (; i < n; ++i) {
        const f64 s = dot<W>(A + i * m, x, m);
        out[i] = b != nullptr ? s + b[i] : s;
    }
}
VEXAL_DISPATCH(void, matvec_large, matvec_body,
               (const f64 *RS A, const f64 *RS x, const f64 *RS b, f64 *RS out, i64 n, i64 m),
               (A, x, b, out, n, m))

template <int W> VEXAL_INLINE f64 dot_body(const f64 *RS a, const f64 *RS b, i64 n) {
    return dot<W>(a, b, n);
}
VEXAL_DISPATCH(f64, dot_large, dot_body, (const f64 *RS a, const f64 *RS b, i64 n), (a, b, n))

// ---- Gram matrix and right-hand side

// g += sum over rows r0..r1-1 of y_r X_r, four rows per pass over g.
VEXAL_INLINE void rhs_rows(const f64 *RS X, const f64 *RS y, f64 *RS g, i64 r0, i64 r1, i64 p) {
    i64 t = r0;
    for (; t + 4 <= r1; t += 4) {
        const f64 *RS x0 = X + t * p;
        const f64 *RS x1 = x0 + p;
        const f64 *RS x2 = x1 + p;
        const f64 *RS x3 = x2 + p;
        const f64 y0 = y[t], y1 = y[t + 1], y2 = y[t + 2], y3 = y[t + 3];
        for (i64 a = 0; a < p; ++a) g[a] += (y0 * x0[a] + y1 * x1[a]) + (y2 * x2[a] + y3 * x3[a]);
    }
    for (; t < r1; ++t) {
        const f64 *RS x0 = X + t * p;
        const f64 y0 = y[t];
        for (i64 a = 0; a < p; ++a) g[a] += y0 * x0[a];
    }
}

inline void mirror_lower(f64 *G, i64 p) {
    for (i64 a = 0; a < p; ++a)
        for (i64 k = 0; k < a; ++k) G[k * p + a] = G[a * p + k];
}

struct rhs_hook {
    const f64 *X;
    const f64 *y;
    f64 *g;
    i64 p;
    VEXAL_INLINE void operator()(i64 k0, i64 kc) const { rhs_rows(X, y, g, k0, k0 + kc, p); }
};

// G's lower triangle += X'X by blocks and, when y is given, g += X'y from the
// same chunks of rows while they are in cache.
template <int W>
VEXAL_INLINE void gram_body(const f64 *RS X, const f64 *RS y, f64 *RS G, f64 *RS g, i64 n, i64 p) {
    if (y != nullptr)
        gemm<W, false, false, true>(p, p, n, X, p, X, p, G, p, true, rhs_hook{X, y, g, p});
    else
        gemm<W, false, false, true>(p, p, n, X, p, X, p, G, p, true);
}
VEXAL_DISPATCH(void, gram_large, gram_body,
               (const f64 *RS X, const f64 *RS y, f64 *RS G, f64 *RS g, i64 n, i64 p),
               (X, y, G, g, n, p))

// G = X'X (the lower triangle, then mirrored) and, when y is given, g = X'y.
void gram_all(const f64 *RS X, const f64 *RS y, f64 *RS G, f64 *RS g, i64 n, i64 p,
              bool divide_by_n) {
    vexal_zero_mat(G, p, p);
    if (p <= 0) return;
    if (y != nullptr)
        for (i64 a = 0; a < p; ++a) g[a] = 0.0;
    if (n > 0 && (p < 4 || n * p * p < 2 * kSmallWork)) {
        for (i64 r = 0; r < n; ++r) {
            const f64 *RS x = X + r * p;
            for (i64 a = 0; a < p; ++a) {
                const f64 xa = x[a];
                f64 *RS Ga = G + a * p;
                for (i64 k = 0; k <= a; ++k) Ga[k] += xa * x[k];
            }
        }
        if (y != nullptr) rhs_rows(X, y, g, 0, n, p);
    } else if (n > 0) {
        gram_large(X, y, G, g, n, p);
    }
    if (divide_by_n) {
        const f64 nf = (f64)n;
        for (i64 a = 0; a < p; ++a)
            for (i64 k = 0; k <= a; ++k) G[a * p + k] /= nf;
        if (y != nullptr)
            for (i64 a = 0; a < p; ++a) g[a] /= nf;
    }
    mirror_lower(G, p);
}

template <int W>
VEXAL_INLINE void gram_rhs_body(const f64 *RS X, const f64 *RS y, f64 *RS g, i64 n, i64 p) {
    rhs_rows(X, y, g, 0, n, p);
}
VEXAL_DISPATCH(void, gram_rhs_large, gram_rhs_body,
               (const f64 *RS X, const f64 *RS y, f64 *RS g, i64 n, i64 p), (X, y, g, n, p))

// Gram matrix and right-hand side of shifted data: every entry of column a
// of X less xs[a], of y less ys (a series on a level keeps the accuracy of
// its spread). Chunks of rows as in gram_body, each first copied shifted into
// a buffer on the stack (of up to kShiftedRows values, so chunks of wide
// matrices are shorter); the product then runs on the copy as gram_body does.
constexpr i64 kShiftedRows = 16384;

template <int W>
VEXAL_INLINE void gram_shifted_body(const f64 *RS X, const f64 *RS y, const f64 *RS xs, f64 ys,
                                    f64 *RS G, f64 *RS g, i64 n, i64 p) {
    constexpr i64 KC = isa<W>::KC;
    alignas(64) f64 rows[kShiftedRows];
    const i64 chunk = p * KC <= kShiftedRows ? KC : (kShiftedRows / p > 0 ? kShiftedRows / p : 1);
    if (chunk * p > kShiftedRows) {  // a row longer than the buffer: row by row
        for (i64 r = 0; r < n; ++r) {
            const f64 *RS x = X + r * p;
            for (i64 a = 0; a < p; ++a) {
                const f64 xa = x[a] - xs[a];
                f64 *RS Ga = G + a * p;
                for (i64 k = 0; k <= a; ++k) Ga[k] += xa * (x[k] - xs[k]);
            }
            if (y != nullptr) {
                const f64 yr = y[r] - ys;
                for (i64 a = 0; a < p; ++a) g[a] += yr * (x[a] - xs[a]);
            }
        }
        return;
    }
    alignas(32) f64 yc[KC];
    for (i64 k0 = 0; k0 < n; k0 += chunk) {
        const i64 kc = n - k0 < chunk ? n - k0 : chunk;
        for (i64 k = 0; k < kc; ++k) {
            const f64 *RS s = X + (k0 + k) * p;
            f64 *RS d = rows + k * p;
            for (i64 a = 0; a < p; ++a) d[a] = s[a] - xs[a];
        }
        gemm<W, false, false, true>(p, p, kc, rows, p, rows, p, G, p, true);
        // X'y from the shifted copy while it is in cache.
        if (y != nullptr) {
            for (i64 k = 0; k < kc; ++k) yc[k] = y[k0 + k] - ys;
            rhs_rows(rows, yc, g, 0, kc, p);
        }
    }
}
VEXAL_DISPATCH(void, gram_shifted_large, gram_shifted_body,
               (const f64 *RS X, const f64 *RS y, const f64 *RS xs, f64 ys, f64 *RS G, f64 *RS g,
                i64 n, i64 p),
               (X, y, xs, ys, G, g, n, p))

// ---- Cholesky

using vexal::chol_rule;

// Which pivot rule a factorisation takes (vexal_chol.hpp).
constexpr int kRuleChol = 0, kRuleUnitFree = 1, kRuleUnitFreeNaN = 2;

// Right-looking factorisation of a small block held as its upper triangle
// U (U[r][c] = A[c][r] for c >= r, rows ldu apart): at step k the pivot
// U[k][k] is tested and replaced by its square root, row k is divided by it,
// and the rows below lose their part of the outer product. Every update runs
// along a contiguous row of U, which is column k of the lower factor L = U'.
// Pivot k is pivot i0 + k of the whole matrix. Returns the index of the
// failed pivot, or -1.
VEXAL_INLINE i64 chol_upper_rl(f64 *RS U, i64 nb, i64 ldu, const chol_rule &rule, i64 i0) {
    for (i64 k = 0; k < nb; ++k) {
        f64 *RS Uk = U + k * ldu;
        const f64 s = Uk[k];
        if (rule.fails(s, i0 + k)) return k;
        const f64 d = std::sqrt(s);
        Uk[k] = d;
        for (i64 c = k + 1; c < nb; ++c) Uk[c] /= d;
        for (i64 i = k + 1; i < nb; ++i) {
            f64 *RS Ui = U + i * ldu;
            const f64 u = Uk[i];
            for (i64 c = i; c < nb; ++c) Ui[c] -= u * Uk[c];
        }
    }
    return -1;
}

// Left-looking by panels of kCholPanel columns for larger matrices: the
// panel's rows j0..n-1 start from S, lose what the columns left of the panel
// contribute in one blocked product, then are finished within the panel: the
// diagonal block by chol_upper_rl on its transpose, the rows below it W at a
// time (a triangular solve along the panel, vectorised across the rows).
// Pivots are tested in order; returns the failed one, or -1.
constexpr i64 kCholPanel = 32;
constexpr i64 kCholBlocked = 64;

template <int W>
VEXAL_INLINE i64 chol_panels(const f64 *RS S, const chol_rule &rule, f64 *RS L, i64 n) {
    using V = typename isa<W>::V;
    alignas(64) V T[kCholPanel];
    alignas(64) f64 U[kCholPanel * kCholPanel];
    // L starts as the lower triangle of S (jitter on the diagonal), zeros above.
    for (i64 i = 0; i < n; ++i) {
        std::memcpy(L + i * n, S + i * n, sizeof(f64) * (size_t)(i + 1));
        L[i * n + i] = rule.diag(S[i * n + i]);
        if (i + 1 < n) std::memset(L + i * n + i + 1, 0, sizeof(f64) * (size_t)(n - 1 - i));
    }
    for (i64 j0 = 0; j0 < n; j0 += kCholPanel) {
        const i64 j1 = j0 + kCholPanel < n ? j0 + kCholPanel : n, nb = j1 - j0;
        if (j0 > 0) {
            gemm<W, true, true, false, true>(n - j0, nb, j0, L + j0 * n, n, L + j0 * n, n,
                                             L + j0 * n + j0, n, true);
            for (i64 i = j0; i < j1; ++i)  // the product also reached the upper triangle
                for (i64 j = i + 1; j < j1; ++j) L[i * n + j] = 0.0;
        }
        for (i64 r = 0; r < nb; ++r)
            for (i64 c = r; c < nb; ++c) U[r * nb + c] = L[(j0 + c) * n + j0 + r];
        const i64 bad = chol_upper_rl(U, nb, nb, rule, j0);
        for (i64 r = 0; r < nb; ++r)
            for (i64 c = r; c < nb; ++c) L[(j0 + c) * n + j0 + r] = U[r * nb + c];
        if (bad >= 0) return j0 + bad;
        i64 i = j1;
        for (; i + W <= n; i += W) {
            for (i64 k = 0; k < nb; ++k)
                for (int r = 0; r < W; ++r) T[k][r] = L[(i + r) * n + j0 + k];
            // Column by column: each finished column updates the later ones,
            // so the updates of different columns run side by side (each
            // entry still loses its terms in the order of the columns).
            for (i64 j = 0; j < nb; ++j) {
                const V tj = T[j] / L[(j0 + j) * n + j0 + j];
                T[j] = tj;
                for (i64 k = j + 1; k < nb; ++k) T[k] -= L[(j0 + k) * n + j0 + j] * tj;
            }
            for (i64 k = 0; k < nb; ++k)
                for (int r = 0; r < W; ++r) L[(i + r) * n + j0 + k] = T[k][r];
        }
        for (; i < n; ++i) {
            f64 *RS Li = L + i * n;
            for (i64 j = j0; j < j1; ++j) {
                const f64 *RS Lj = L + j * n;
                Li[j] = (Li[j] - dot<W>(Li + j0, Lj + j0, j - j0)) / Lj[j];
            }
        }
    }
    return -1;
}

// The factor is computed in another order than row by row (the sums are
// reassociated), but the pivots are tested in the same order, and on a
// failure at row i the rows after it, which hold partial sums, are cleared:
// L ends as the row-by-row factorisation leaves it.
template <int W>
VEXAL_INLINE int chol_body(const f64 *RS S, f64 jitter, f64 *RS L, i64 n, int rule_kind,
                           i64 terms) {
    if (n <= 0) return 0;
    const chol_rule rule(S, n, n, jitter, rule_kind != kRuleChol, rule_kind == kRuleUnitFreeNaN,
                         terms);
    i64 bad;
    if (n < kCholBlocked) {
        // Small: the transpose of the lower triangle of S in L's upper
        // triangle, factored there and transposed back.
        vexal_zero_mat(L, n, n);
        for (i64 i = 0; i < n; ++i) {
            for (i64 j = 0; j < i; ++j) L[j * n + i] = S[i * n + j];
            L[i * n + i] = rule.diag(S[i * n + i]);
        }
        bad = chol_upper_rl(L, n, n, rule, 0);
        for (i64 i = 0; i < n; ++i)
            for (i64 j = i + 1; j < n; ++j) {
                L[j * n + i] = L[i * n + j];
                L[i * n + j] = 0.0;
            }
    } else {
        bad = chol_panels<W>(S, rule, L, n);
    }
    if (bad < 0) return 0;
    L[bad * n + bad] = 0.0;
    vexal_zero_mat(L + (bad + 1) * n, n - 1 - bad, n);
    return -1;
}
VEXAL_DISPATCH(int, chol_large, chol_body,
               (const f64 *RS S, f64 jitter, f64 *RS L, i64 n, int rule_kind, i64 terms),
               (S, jitter, L, n, rule_kind, terms))

// Row by row, as the definition reads.
int chol_small(const f64 *RS S, f64 jitter, f64 *RS L, i64 n, int rule_kind, i64 terms) {
    vexal_zero_mat(L, n, n);
    if (n <= 0) return 0;
    const chol_rule rule(S, n, n, jitter, rule_kind != kRuleChol, rule_kind == kRuleUnitFreeNaN,
                         terms);
    for (i64 i = 0; i < n; ++i) {
        const f64 *RS Li = L + i * n;
        for (i64 j = 0; j <= i; ++j) {
            const f64 *RS Lj = L + j * n;
            f64 sum = 0.0;
            for (i64 k = 0; k < j; ++k) sum += Li[k] * Lj[k];
            if (j < i) {
                L[i * n + j] = (S[i * n + j] - sum) / Lj[j];
            } else {
                const f64 s = rule.diag(S[i * n + i]) - sum;
                if (rule.fails(s, i)) return -1;
                L[i * n + i] = std::sqrt(s);
            }
        }
    }
    return 0;
}

int chol_any(const f64 *RS S, f64 jitter, f64 *RS L, i64 n, int rule_kind, i64 terms) {
    return n > kSmallChol ? chol_large(S, jitter, L, n, rule_kind, terms)
                          : chol_small(S, jitter, L, n, rule_kind, terms);
}

// Solve G coef = g and the inverse of G from the factor, as vexal_chol_solve
// and vexal_chol_inv read.
int chol_solve_any(const f64 *RS G, const f64 *RS g, f64 *RS coef, f64 *RS scratch_L, i64 p,
                   int rule_kind, i64 terms) {
    const int st = chol_any(G, 0.0, scratch_L, p, rule_kind, terms);
    if (st != 0) return st;
    vexal_forward_subst(scratch_L, g, coef, p);
    vexal_backward_subst_chol_t(scratch_L, coef, coef, p);
    return 0;
}

int chol_inv_any(const f64 *RS G, f64 *RS Pinv, f64 *RS scratch_L, i64 p, int rule_kind,
                 i64 terms) {
    const int st = chol_any(G, 0.0, scratch_L, p, rule_kind, terms);
    if (st != 0) return st;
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

}  // namespace

namespace vexal::dense {

void gram_with_rhs(const f64 *RS X, const f64 *RS y, f64 *RS G, f64 *RS g, i64 n, i64 p,
                   bool divide_by_n) {
    gram_all(X, y, G, g, n, p, divide_by_n);
}

void gram_with_rhs_shifted(const f64 *RS X, const f64 *RS y, const f64 *RS xs, f64 ys, f64 *RS G,
                           f64 *RS g, i64 n, i64 p, bool divide_by_n) {
    vexal_zero_mat(G, p, p);
    if (p <= 0) return;
    if (y != nullptr)
        for (i64 a = 0; a < p; ++a) g[a] = 0.0;
    if (n > 0 && (p < 4 || n * p * p < 2 * kSmallWork)) {
        for (i64 r = 0; r < n; ++r) {
            const f64 *RS x = X + r * p;
            for (i64 a = 0; a < p; ++a) {
                const f64 xa = x[a] - xs[a];
                f64 *RS Ga = G + a * p;
                for (i64 k = 0; k <= a; ++k) Ga[k] += xa * (x[k] - xs[k]);
            }
            if (y != nullptr) {
                const f64 yr = y[r] - ys;
                for (i64 a = 0; a < p; ++a) g[a] += yr * (x[a] - xs[a]);
            }
        }
    } else if (n > 0) {
        gram_shifted_large(X, y, xs, ys, G, g, n, p);
    }
    if (divide_by_n) {
        const f64 nf = (f64)n;
        for (i64 a = 0; a < p; ++a)
            for (i64 k = 0; k <= a; ++k) G[a * p + k] /= nf;
        if (y != nullptr)
            for (i64 a = 0; a < p; ++a) g[a] /= nf;
    }
    mirror_lower(G, p);
}

}  // namespace vexal::dense

void vexal_zero_mat(f64 *out, i64 r, i64 c) {
    if (r <= 0 || c <= 0) return;
    std::memset(out, 0, sizeof(f64) * (size_t)(r * c));
}

void vexal_sym_inplace(f64 *P, i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = i + 1; j < n; ++j) {
            f64 v = (P[i * n + j] + P[j * n + i]) * 0.5;
            P[i * n + j] = v;
            P[j * n + i] = v;
        }
}

void vexal_matmul(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    if (p > 0 && !small_product(n, p, m)) return matmul_large(A, B, out, n, p, m);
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

void vexal_matmul_atb(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    vexal_zero_mat(out, p, m);
    if (p <= 0 || m <= 0) return;
    if (!small_product(p, n, m)) return matmul_atb_large(A, B, out, n, p, m);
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

void vexal_matmul_abt(const f64 *RS A, const f64 *RS B, f64 *RS out, i64 n, i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    if (p > 0 && !small_product(n, p, m)) return matmul_abt_large(A, B, nullptr, out, n, p, m);
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < m; ++j) out[i * m + j] = plain_dot(A + i * p, B + j * p, p);
}

void vexal_matmul_abt_plus_c(const f64 *RS A, const f64 *RS B, const f64 *RS C, f64 *RS out, i64 n,
                             i64 p, i64 m) {
    if (n <= 0 || m <= 0) return;
    if (p > 0 && !small_product(n, p, m)) return matmul_abt_large(A, B, C, out, n, p, m);
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < m; ++j)
            out[i * m + j] = C[i * m + j] + plain_dot(A + i * p, B + j * p, p);
}

void vexal_matvec(const f64 *RS A, const f64 *RS x, f64 *RS out, i64 n, i64 m) {
    if (n * m >= kSmallMatvec) return matvec_large(A, x, nullptr, out, n, m);
    for (i64 i = 0; i < n; ++i) out[i] = plain_dot(A + i * m, x, m);
}

void vexal_matvec_plus_vec(const f64 *RS A, const f64 *RS x, const f64 *RS b, f64 *RS out, i64 n,
                           i64 m) {
    if (n * m >= kSmallMatvec) return matvec_large(A, x, b, out, n, m);
    for (i64 i = 0; i < n; ++i) out[i] = plain_dot(A + i * m, x, m) + b[i];
}

void vexal_vsub(const f64 *a, const f64 *b, f64 *out, i64 n) {
    for (i64 i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

f64 vexal_dot(const f64 *RS a, const f64 *RS b, i64 n) {
    if (n >= kSmallDot) return dot_large(a, b, n);
    return plain_dot(a, b, n);
}

int vexal_chol(const f64 *RS S, f64 jitter, f64 *RS L, i64 n) {
    return chol_any(S, jitter, L, n, kRuleChol, 0);
}

void vexal_forward_subst(const f64 *L, const f64 *b, f64 *out, i64 n) {
    for (i64 i = 0; i < n; ++i) {
        const f64 *Li = L + i * n;
        f64 s = b[i];
        for (i64 k = 0; k < i; ++k) s -= Li[k] * out[k];
        out[i] = s / Li[i];
    }
}

void vexal_backward_subst_chol_t(const f64 *L, const f64 *b, f64 *out, i64 n) {
    for (i64 i = n - 1; i >= 0; --i) {
        f64 s = b[i];
        for (i64 k = i + 1; k < n; ++k) s -= L[k * n + i] * out[k];
        out[i] = s / L[i * n + i];
    }
}

int vexal_chol_solve(const f64 *RS G, const f64 *RS g, f64 *RS coef, f64 *RS scratch_L, i64 p) {
    return chol_solve_any(G, g, coef, scratch_L, p, kRuleChol, 0);
}

int vexal_chol_inv(const f64 *RS G, f64 *RS Pinv, f64 *RS scratch_L, i64 p) {
    return chol_inv_any(G, Pinv, scratch_L, p, kRuleChol, 0);
}

f64 vexal_logdet_from_chol(const f64 *L, i64 n) {
    if (n <= 0) return 0.0;
    f64 s = 0.0;
    for (i64 i = 0; i < n; ++i) s += std::log(L[i * n + i]);
    return s + s;
}

void vexal_gram(const f64 *RS X, f64 *RS G, i64 n, i64 p) {
    gram_all(X, nullptr, G, nullptr, n, p, false);
}

void vexal_gram_rhs(const f64 *RS X, const f64 *RS y, f64 *RS g, i64 n, i64 p) {
    if (p < 1) return;
    for (i64 a = 0; a < p; ++a) g[a] = 0.0;
    if (n * p >= kSmallMatvec) return gram_rhs_large(X, y, g, n, p);
    for (i64 r = 0; r < n; ++r) {
        const f64 yr = y[r];
        const f64 *RS x = X + r * p;
        for (i64 a = 0; a < p; ++a) g[a] += yr * x[a];
    }
}

static int unit_free_kind(bool nan_fails) { return nan_fails ? kRuleUnitFreeNaN : kRuleUnitFree; }

int vexal::chol_unit_free(const f64 *RS S, f64 jitter, f64 *RS L, i64 n, bool nan_fails,
                          i64 terms) {
    return chol_any(S, jitter, L, n, unit_free_kind(nan_fails), terms);
}

int vexal::chol_solve_unit_free(const f64 *RS G, const f64 *RS g, f64 *RS coef, f64 *RS scratch_L,
                                i64 p, bool nan_fails, i64 terms) {
    return chol_solve_any(G, g, coef, scratch_L, p, unit_free_kind(nan_fails), terms);
}

int vexal::chol_inv_unit_free(const f64 *RS G, f64 *RS Pinv, f64 *RS scratch_L, i64 p,
                              bool nan_fails, i64 terms) {
    return chol_inv_any(G, Pinv, scratch_L, p, unit_free_kind(nan_fails), terms);
}
