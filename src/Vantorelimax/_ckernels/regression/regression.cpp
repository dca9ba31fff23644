// OLS, ridge and the ridge penalty grid on Cholesky factors of the normal
// equations. Nothing allocates; every buffer belongs to the caller.
//
// Two things keep the answers right in any units and on any level:
// - the pivots are judged on the normal matrix scaled by powers of four to a
//   unit diagonal, with the rounding of its sums of n rows counted
//   (vexal::chol_unit_free): a regressor in other units changes no status;
// - where the fit is invariant to shifting the other columns (OLS with a
//   constant column, ridge with an unpenalised constant first column), the
//   normal equations are formed on the other columns and y shifted by their
//   first row (below): a regressor on a level L enters by its deviations, and
//   the normal matrix no longer has a condition of order L^2.
// Non-finite data, and coefficients the arithmetic cannot deliver finite,
// are refused like a failed factorisation.
#include "regression/regression.h"

#include <cmath>
#include <limits>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_dense.hpp"
#include "_common/vexal_linalg.h"
#include "regression/regression_internal.hpp"

using vexal::regression::copy;
using vexal::regression::fill;

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kInf = std::numeric_limits<f64>::infinity();

bool all_finite(const f64 *x, i64 n) {
    bool ok = true;
    for (i64 i = 0; i < n; ++i) ok &= std::isfinite(x[i]) != 0;
    return ok;
}

// ---- Shifting a design with a constant column
//
// Column j0 of X is constant, every entry c (finite, non-zero). The other
// columns are shifted by their first row xs (xs_j0 = 0, which leaves the
// constant as it is) and y by y_0: Xc = X - 1 xs' = X M with
// M = I - e_j0 v', v = xs / c, and yc = y - y_0. The fit of yc on Xc is an
// exact reparametrisation of the fit of y on X: the coefficients of the
// other columns are the same, the constant's is
//   b_j0 = b'_j0 + (y_0 - sum_{j != j0} xs_j b_j) / c.
// The shifted normal matrix is M'(X'X)M, and M'DM = D for a penalty D that
// leaves column j0 out, so a factor Lc of the shifted (penalised) matrix
// gives the original's as M^-T Lc (uncentre_factor), and X'X, X'y follow
// from the shifted ones in O(p^2) (uncentre_normal_equations).
struct centring {
    i64 j0;  // the constant column; -1: none, nothing is shifted
    f64 c;   // its value
};

constexpr centring kNoCentring{-1, 0.0};

// The first column among [first, last) whose n entries all equal its first,
// finite and non-zero. A column that differs stops the scan at that row.
centring constant_column(const f64 *X, i64 n, i64 p, i64 first, i64 last) {
    if (n < 1) return kNoCentring;
    for (i64 j = first; j < last && j < p; ++j) {
        const f64 c = X[j];
        if (!std::isfinite(c) || c == 0.0) continue;
        i64 t = 1;
        while (t < n && X[t * p + j] == c) ++t;
        if (t == n) return {j, c};
    }
    return kNoCentring;
}

// G = X'X and g = X'y (both divided by n with divide_by_n), on the shifted
// design when cen has a constant column (xs: p entries of scratch for the
// shifts). G is exactly symmetric.
void normal_equations(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y, i64 n, i64 p,
                      const centring &cen, f64 *VEXAL_RESTRICT xs, f64 *VEXAL_RESTRICT G,
                      f64 *VEXAL_RESTRICT g, bool divide_by_n) {
    if (cen.j0 < 0) {
        vexal::dense::gram_with_rhs(X, y, G, g, n, p, divide_by_n);
        return;
    }
    copy(xs, X, p);
    xs[cen.j0] = 0.0;
    vexal::dense::gram_with_rhs_shifted(X, y, xs, y[0], G, g, n, p, divide_by_n);
}

// The constant's coefficient of the original design from the shifted fit.
void restore_intercept(const f64 *X, const f64 *y, i64 p, const centring &cen, f64 *coef) {
    const i64 j0 = cen.j0;
    if (j0 < 0) return;
    f64 s = y[0];
    for (i64 j = 0; j < p; ++j)
        if (j != j0) s -= X[j] * coef[j];
    coef[j0] += s / cen.c;
}

// The shifted G and g (G symmetric) made the original design's, in place:
// with u = G e_j0 and gamma = u_j0,
//   X'X = M^-T G M^-1 = G + w v' + v w',  w = u + (gamma / 2) v,
//   X'y = M^-T (g + (y_0 / c) u)  (its entry i gains v_i times entry j0),
// where M^-1 = I + e_j0 v' and the shifted design sums to u / c. The terms
// of each entry are bounded by the sums of |products| that make it unshifted,
// so it comes to the rounding a direct sum would have; the division by n,
// when made, carries through.
void uncentre_normal_equations(const f64 *X, f64 ys, i64 p, const centring &cen, f64 *G, f64 *g) {
    const i64 j0 = cen.j0;
    if (j0 < 0) return;
    const f64 rc = 1.0 / cen.c, *u = G + j0 * p, gamma = u[j0], hg = 0.5 * gamma;
    const f64 yc = ys * rc, t = g[j0] + yc * gamma;
    for (i64 i = 0; i < p; ++i) g[i] += yc * u[i] + (i == j0 ? 0.0 : X[i] * rc) * t;
    // Row j0 (u, unchanged until the last step) supplies w; its lower part
    // and column j0 below it are rewritten last, then the lower triangle is
    // mirrored.
    for (i64 i = 0; i < p; ++i) {
        if (i == j0) continue;
        const f64 vi = X[i] * rc, wi = u[i] + hg * vi;
        f64 *Gi = G + i * p;
        for (i64 j = 0; j <= i; ++j) {
            if (j == j0) continue;
            const f64 vj = X[j] * rc, wj = u[j] + hg * vj;
            Gi[j] += wi * vj + vi * wj;
        }
    }
    for (i64 j = 0; j < p; ++j) {
        if (j == j0) continue;
        const f64 e = u[j] + gamma * (X[j] * rc);
        if (j < j0)
            G[j0 * p + j] = e;
        else
            G[j * p + j0] = e;
    }
    for (i64 i = 0; i < p; ++i)
        for (i64 j = 0; j < i; ++j) G[j * p + i] = G[i * p + j];
}

// The factor L of the original (penalised) normal matrix from the factor Lc
// of the shifted one, in place: B = M^-T Lc = Lc + v r' with r the row j0 of
// Lc (columns 0..j0) satisfies B B' = M^-T Lc Lc' M^-1, and its columns
// after j0 are Lc's. Rows above j0 where v is non-zero gain entries right of
// their diagonal; rotations of columns 0..j0, which leave B B' as it is, make
// B lower triangular again: first r is turned onto column 0 (filling the
// superdiagonal), then v r_0 joins column 0, then the superdiagonal is
// cleared, and the diagonal is made positive. The Cholesky factor being
// unique, that is L. With the constant first (or v zero above j0) no
// rotation is needed: rows after j0 gain v_i r.
// A partial factor (a failed pivot at row `bad`, its diagonal entry 0) is
// mapped on its rows up to `bad` when it completed row j0; else it is left
// as the shifted factorisation wrote it.
void uncentre_factor(const f64 *X, i64 p, const centring &cen, f64 *L) {
    const i64 j0 = cen.j0;
    if (j0 < 0) return;
    i64 bad = p;
    for (i64 i = 0; i < p; ++i)
        if (!(L[i * p + i] > 0.0)) {
            bad = i;
            break;
        }
    if (bad <= j0) return;
    const i64 last = bad < p ? bad : p - 1;
    const f64 rc = 1.0 / cen.c;
    f64 *r = L + j0 * p;
    bool spike = false;
    for (i64 i = 0; i < j0; ++i) spike |= X[i] != 0.0;
    if (!spike) {
        for (i64 i = j0 + 1; i <= last; ++i) {
            const f64 vi = X[i] * rc;
            f64 *Li = L + i * p;
            for (i64 k = 0; k <= j0; ++k) Li[k] += vi * r[k];
        }
        return;
    }
    // Columns k-1 and k of rows from..last turned by the angle that takes
    // (a, b) to (hypot(a, b), 0).
    const auto rotate = [&](i64 k, f64 a, f64 b, i64 from) {
        const f64 h = std::hypot(a, b);
        if (!(h > 0.0)) return;
        const f64 cs = a / h, sn = b / h;
        for (i64 i = from; i <= last; ++i) {
            f64 *Li = L + i * p;
            const f64 x0 = Li[k - 1], x1 = Li[k];
            Li[k - 1] = cs * x0 + sn * x1;
            Li[k] = cs * x1 - sn * x0;
        }
    };
    for (i64 k = j0; k >= 1; --k)
        if (r[k] != 0.0) {
            rotate(k, r[k - 1], r[k], k - 1);
            r[k] = 0.0;
        }
    for (i64 i = 0; i <= last; ++i)
        if (i != j0) L[i * p] += (X[i] * rc) * r[0];
    for (i64 k = 1; k <= j0; ++k) {
        f64 *Lk = L + (k - 1) * p;
        if (Lk[k] != 0.0) {
            rotate(k, Lk[k - 1], Lk[k], k - 1);
            Lk[k] = 0.0;
        }
    }
    for (i64 k = 0; k <= j0; ++k)
        if (L[k * p + k] < 0.0)
            for (i64 i = k; i <= last; ++i) L[i * p + k] = -L[i * p + k];
}

// Whether the factor Lc of the shifted (penalised) matrix G, accepted by
// the unit-free rule, also stands above the rounding of the data: pivot i
// must exceed that rule's tolerance by (p eps)^2 times the original design's
// diagonal entry i, the size of p roundings of the column's own entries. A
// column that the others reproduce to within its rounding (a copy, in other
// units, of a regressor on a level; a regressor whose deviations from its
// level are at the rounding of its entries) is refused as it would be
// unshifted, while a regressor on a level with deviations well above its
// rounding (a level up to some 1e14 times its spread) is not.
bool pivots_above_data_rounding(const f64 *X, const f64 *G, const f64 *Lc, i64 p, i64 n,
                                const centring &cen) {
    const i64 j0 = cen.j0;
    if (j0 < 0) return true;
    const vexal::chol_rule rule(G, p, p, 0.0, /*scaled*/ true, /*nan_fails*/ true, n > 0 ? n : 0);
    const f64 rc = 1.0 / cen.c, *u = G + j0 * p, gamma = u[j0];
    const f64 pe = (f64)p * VEXAL_F64_EPS, data = pe * pe;
    for (i64 i = 0; i < p; ++i) {
        const f64 vi = i == j0 ? 0.0 : X[i] * rc;
        const f64 d = G[i * p + i] + vi * (2.0 * u[i] + gamma * vi);  // the original's G_ii
        const f64 l = Lc[i * p + i];
        if (rule.fails(l * l - data * d, i)) return false;
    }
    return true;
}

// The factorisations of the normal equations: vexal_chol's factor, its
// pivots judged on the matrix scaled to a unit diagonal with the rounding of
// sums of n rows counted, a NaN pivot failing.
inline int factor(const f64 *G, f64 *L, i64 p, i64 n) {
    return vexal::chol_unit_free(G, 0.0, L, p, /*nan_fails*/ true, /*terms*/ n > 0 ? n : 0);
}

// With more columns than rows X'X is singular, and X'X/n + alpha D is not
// positive definite unless alpha > 0, whatever the rounding of the
// factorisation shows.
inline bool wide_ok(i64 n, i64 p, f64 alpha) { return p <= n || alpha > 0.0; }

inline void penalise(f64 *G, i64 p, f64 alpha, i64 intercept) {
    for (i64 j = intercept != 0 ? 1 : 0; j < p; ++j) G[j * p + j] += alpha;
}

// coef = (L L')^-1 g.
inline void solve_with_factor(const f64 *L, const f64 *g, f64 *coef, i64 p) {
    vexal_forward_subst(L, g, coef, p);
    vexal_backward_subst_chol_t(L, coef, coef, p);
}

// tr((L L')^-1 G_unpen): for every column j of G_unpen, forward substitution
// with L, then back substitution with L' from the last entry down to entry j,
// the only one the trace needs. The columns are solved together, row by row
// of the p x p scratch Z: Z = L^-1 G_unpen (every column needs its whole
// forward solution), then the lower triangle of Z is overwritten by the back
// substitutions, row i over columns 0..i. Both passes go in blocks of kDofBlock
// rows: what the rows outside the block contribute is one blocked product
// (subtracted), the rest a vector update per row. col receives the diagonal,
// entry j of solution j, and the trace is its sum. Z's contents are left
// undefined.
constexpr i64 kDofBlock = 32;

template <int W>
VEXAL_INLINE f64 ridge_eff_dof_body(const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT G_unpen,
                                    i64 p, f64 *VEXAL_RESTRICT col, f64 *VEXAL_RESTRICT Z) {
    using vexal::dense::gemm;
    using vexal::dense::solve_row;
    for (i64 i0 = 0; i0 < p; i0 += kDofBlock) {
        const i64 i1 = i0 + kDofBlock < p ? i0 + kDofBlock : p;
        copy(Z + i0 * p, G_unpen + i0 * p, (i1 - i0) * p);
        if (i0 > 0)  // Z_I -= L[I, 0:i0] Z[0:i0, :]
            gemm<W, true, false, false, true>(i1 - i0, p, i0, L + i0 * p, p, Z, p, Z + i0 * p, p,
                                              true);
        for (i64 i = i0; i < i1; ++i)
            solve_row<W>(Z + i * p, L + i * p + i0, 1, Z + i0 * p, p, i - i0, L[i * p + i],
                         Z + i * p, p);
    }
    for (i64 i1 = p; i1 > 0; i1 -= kDofBlock) {
        const i64 i0 = i1 - kDofBlock > 0 ? i1 - kDofBlock : 0;
        if (i1 < p)  // Z[I, 0:i1] -= L[i1:p, I]' Z[i1:p, 0:i1]
            gemm<W, false, false, false, true>(i1 - i0, i1, p - i1, L + i1 * p + i0, p, Z + i1 * p,
                                               p, Z + i0 * p, p, true);
        for (i64 i = i1 - 1; i >= i0; --i)
            solve_row<W>(Z + i * p, L + (i + 1) * p + i, p, Z + (i + 1) * p, p, i1 - 1 - i,
                         L[i * p + i], Z + i * p, i + 1);
    }
    f64 sum = 0.0;
    for (i64 j = 0; j < p; ++j) {
        col[j] = Z[j * p + j];
        sum += col[j];
    }
    return sum;
}
VEXAL_DISPATCH(f64, vexal_ridge_eff_dof, ridge_eff_dof_body,
               (const f64 *VEXAL_RESTRICT L, const f64 *VEXAL_RESTRICT G_unpen, i64 p,
                f64 *VEXAL_RESTRICT col, f64 *VEXAL_RESTRICT Z),
               (L, G_unpen, p, col, Z))

// Residual sum of squares of coef. With a constant column j0 (j0 >= 0), of
// the fit on the shifted design, coef in its parametrisation (b'_j0 before
// restore_intercept): e_t = (y_t - y_0) - c b'_j0 - sum_j (x_tj - x_0j) b'_j,
// every term of the size of the deviations, where the fitted values of the
// original design would cancel a level.
template <int W>
VEXAL_INLINE f64 rss_body(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                          const f64 *VEXAL_RESTRICT coef, i64 n, i64 p, i64 j0) {
    f64 rss = 0.0;
    if (j0 < 0) {
        for (i64 t = 0; t < n; ++t) {
            const f64 e = y[t] - vexal::dense::dot<W>(X + t * p, coef, p);
            rss += e * e;
        }
        return rss;
    }
    const f64 y0 = y[0], cb = X[j0] * coef[j0];
    for (i64 t = 0; t < n; ++t) {
        const f64 *VEXAL_RESTRICT x = X + t * p;
        f64 s0 = 0.0, s1 = 0.0;
        i64 j = 0;
        for (; j + 2 <= p; j += 2) {
            s0 += (x[j] - X[j]) * coef[j];
            s1 += (x[j + 1] - X[j + 1]) * coef[j + 1];
        }
        if (j < p) s0 += (x[j] - X[j]) * coef[j];
        const f64 e = ((y[t] - y0) - cb) - (s0 + s1);
        rss += e * e;
    }
    return rss;
}
VEXAL_DISPATCH(f64, residual_sum_of_squares, rss_body,
               (const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                const f64 *VEXAL_RESTRICT coef, i64 n, i64 p, i64 j0),
               (X, y, coef, n, p, j0))

// The ridge grid's objective for rss and dof degrees of freedom.
inline f64 vexal_ridge_objective(i64 criterion, f64 rss, i64 n, f64 dof) {
    return vexal::regression::grid_objective(criterion, rss, n, dof);
}

}  // namespace

void vexal_ols_chol_solve(const f64 *X, const f64 *y, i64 n, i64 p, f64 *coef, f64 *L, i64 *status,
                          f64 *G, f64 *g) {
    const centring cen = constant_column(X, n, p, 0, p);
    normal_equations(X, y, n, p, cen, coef, G, g, false);  // coef holds the shifts until the solve
    // More columns than rows: X'X is singular, whatever its rounding shows.
    bool ok = vexal::chol_solve_unit_free(G, g, coef, L, p, true, n > 0 ? n : 0) == 0 && p <= n &&
              all_finite(y, n) && all_finite(g, p) &&
              pivots_above_data_rounding(X, G, L, p, n, cen);
    if (ok) {
        restore_intercept(X, y, p, cen, coef);
        ok = all_finite(coef, p);
    }
    if (cen.j0 >= 0) {
        uncentre_normal_equations(X, y[0], p, cen, G, g);
        uncentre_factor(X, p, cen, L);
    }
    if (ok) {
        *status = REGRESSION_OK;
    } else {
        fill(coef, p, kNaN);
        *status = REGRESSION_RANK_DEFICIENT;
    }
}

// With an intercept, column 0 is unpenalised: when it is the constant, the
// fit is invariant to shifting the other columns and y, and is made on the
// shifted design. The degrees of freedom are those of the shifted matrices
// (tr((G + aD)^-1 G) is invariant under G -> M'GM).
void vexal_chol_solve_L2(const f64 *X, const f64 *y, i64 n, i64 p, f64 alpha, i64 intercept,
                         f64 *coef, f64 *L, f64 *dof, i64 *status, f64 *G, f64 *G_unpen, f64 *g,
                         f64 *col) {
    const centring cen = intercept != 0 ? constant_column(X, n, p, 0, 1) : kNoCentring;
    normal_equations(X, y, n, p, cen, col, G, g, true);
    copy(G_unpen, G, p * p);
    penalise(G, p, alpha, intercept);
    bool ok = factor(G, L, p, n) == 0 && wide_ok(n, p, alpha) && all_finite(y, n) &&
              all_finite(g, p) && pivots_above_data_rounding(X, G, L, p, n, cen);
    if (ok) {
        solve_with_factor(L, g, coef, p);
        restore_intercept(X, y, p, cen, coef);
        ok = all_finite(coef, p);
    }
    // G serves as the p x p scratch of the trace and then gets its
    // penalised matrix back, by the same operations as before.
    if (ok) *dof = vexal_ridge_eff_dof(L, G_unpen, p, col, G);
    if (cen.j0 >= 0) {
        uncentre_normal_equations(X, y[0], p, cen, G_unpen, g);
        uncentre_factor(X, p, cen, L);
    }
    copy(G, G_unpen, p * p);
    penalise(G, p, alpha, intercept);
    if (ok) {
        *status = REGRESSION_OK;
    } else {
        fill(coef, p, kNaN);
        *dof = kNaN;
        *status = REGRESSION_RANK_DEFICIENT;
    }
}

void vexal_ridge_grid_search(const f64 *X, const f64 *y, i64 n, i64 p, const f64 *alphas, i64 num,
                             i64 criterion, i64 intercept, f64 *out_alpha, f64 *out_coef,
                             f64 *out_obj, i64 *out_status, f64 *G_base, f64 *G, f64 *g, f64 *L,
                             f64 *coef, f64 *col) {
    const centring cen = intercept != 0 ? constant_column(X, n, p, 0, 1) : kNoCentring;
    normal_equations(X, y, n, p, cen, col, G_base, g, true);
    // Non-finite data fail every grid value.
    const bool data_ok = all_finite(y, n) && all_finite(g, p);
    f64 best = kInf;
    for (i64 i = 0; i < num; ++i) {
        const f64 a = alphas[i];
        copy(G, G_base, p * p);
        penalise(G, p, a, intercept);
        bool ok = data_ok && factor(G, L, p, n) == 0 && wide_ok(n, p, a) &&
                  pivots_above_data_rounding(X, G, L, p, n, cen);
        f64 rss = 0.0;
        if (ok) {
            solve_with_factor(L, g, coef, p);
            rss = residual_sum_of_squares(X, y, coef, n, p, cen.j0);
            restore_intercept(X, y, p, cen, coef);
            ok = all_finite(coef, p);
        }
        if (!ok) {
            // A failed first value is reported until a later fit beats +inf;
            // later failures are skipped.
            fill(coef, p, kNaN);
            if (i == 0) {
                *out_alpha = a;
                *out_obj = kInf;
                *out_status = REGRESSION_RANK_DEFICIENT;
                copy(out_coef, coef, p);
                best = kInf;
            }
            continue;
        }
        const f64 dof = vexal_ridge_eff_dof(L, G_base, p, col, G);  // G as scratch, then restored
        copy(G, G_base, p * p);
        penalise(G, p, a, intercept);
        const f64 obj = vexal_ridge_objective(criterion, rss, n, dof);
        if (i == 0 || obj < best) {
            *out_alpha = a;
            *out_obj = obj;
            *out_status = REGRESSION_OK;
            copy(out_coef, coef, p);
            best = obj;
        }
    }
    if (cen.j0 >= 0) {
        uncentre_normal_equations(X, y[0], p, cen, G_base, g);
        if (num >= 1) {
            copy(G, G_base, p * p);
            penalise(G, p, alphas[num - 1], intercept);
            if (data_ok) uncentre_factor(X, p, cen, L);
        }
    }
}
