// Lasso kernels on the Gram form: coordinate descent, the LARS-lasso path and
// its evaluation between knots. Nothing allocates.
#include "regression/lasso.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "_common/vexal_simd.hpp"
#include "regression/cd_sweeps.hpp"
#include "regression/regression.h"

namespace {

constexpr f64 kLargest = 1.7976931348623157e308;
// An entry time counts only where its denominator A -+ Gd_j exceeds
// kDenomFloor * A: below that it is rounding (a copy of an active column has
// Gd_j = A), and the floor moves with the columns' units as A does.
constexpr f64 kDenomFloor = 1e-14;
// Two correlations within kTieRel times the larger of their rounding scales
// (corr_scale) count as tied: tied variables are settled in the same step.
// The tie stays at rounding level for every column, whatever its units, and
// so far below the penalty, which on designs wider than long and in mixed
// units ends many orders below lam_path[0].
constexpr f64 kTieRel = 1e-13;
// A penalty at the rounding level of the path counts as zero, as one at or
// below tol does: after the full step, and after a step that an entry time
// ended when the penalty left is within kNoiseRel of that time's rounding
// (and within the guard below). Where the path reaches an exact fit, every
// inactive entry time equals the full step up to rounding, and the shortest
// leaves a penalty of noise.
constexpr f64 kNoiseRel = 4096 * 2.220446049250313e-16;
// Every knot written meets the lasso conditions to within kGuardRel *
// lam_path[0] on the correlations c - G beta recomputed from G (|r_j| = lam
// on the active set with the sign of each nonzero coefficient, <= lam off
// it): a step that would break them is not written, and the path ends there
// with REGRESSION_NON_CONVERGENT, the knots before it valid.
constexpr f64 kGuardRel = 1e-8;
// The Cauchy-Schwarz bound |G_ij| <= kCauchyK sqrt(G_ii G_jj) of a Gram
// matrix, with room for the rounding of its sums (2 n eps for n rows, up to
// n of about 2^31).
constexpr f64 kCauchyK = 1.0 + 0x1p-20;

// Gaussian elimination with partial pivoting (the upper row wins ties), then
// back substitution. Overwrites A and b; no zero-pivot test.
inline void vexal_solve_small(f64 *A, f64 *b, i64 n, f64 *x) {
    for (i64 col = 0; col + 1 < n; ++col) {
        i64 max_row = col;
        for (i64 row = col + 1; row < n; ++row)
            if (std::fabs(A[row * n + col]) > std::fabs(A[max_row * n + col])) max_row = row;
        if (max_row != col) {
            for (i64 c = 0; c < n; ++c) {
                const f64 t = A[col * n + c];
                A[col * n + c] = A[max_row * n + c];
                A[max_row * n + c] = t;
            }
            const f64 t = b[col];
            b[col] = b[max_row];
            b[max_row] = t;
        }
        const f64 piv = A[col * n + col];
        for (i64 row = col + 1; row < n; ++row) {
            const f64 f = A[row * n + col] / piv;
            for (i64 c = col; c < n; ++c) A[row * n + c] -= f * A[col * n + c];
            b[row] -= f * b[col];
        }
    }
    for (i64 i = n - 1; i >= 0; --i) {
        f64 s = b[i];
        for (i64 j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
        x[i] = s / A[i * n + i];
    }
}

// Power of two near 1/sqrt(g) for a positive finite diagonal entry g, else 1:
// scaling the active system by it makes the elimination's pivot choice
// independent of the columns' units, and it rounds nothing.
inline f64 unit_scale(f64 g) {
    if (!(g > 0.0) || !(g <= kLargest)) return 1.0;
    int e;
    std::frexp(g, &e);
    return std::ldexp(1.0, -(e / 2));
}

// G_AA = D G D restricted to the active set (indices increasing, row stride
// na), D = unit_scale of the diagonal.
inline void gather_active(const f64 *G, const f64 *active, i64 k, i64 na, f64 *G_AA) {
    i64 a = 0;
    for (i64 i = 0; i < k; ++i) {
        if (active[i] == 0.0) continue;
        const f64 di = unit_scale(G[i * k + i]);
        i64 b = 0;
        for (i64 j = 0; j < k; ++j)
            if (active[j] != 0.0) G_AA[a * na + b++] = G[i * k + j] * di * unit_scale(G[j * k + j]);
        ++a;
    }
}

// Schur complement G_jj - G_jA G_AA^-1 G_Aj of column j against the active
// columns, by the scaled elimination. Uses G_AA, s_A and w as scratch.
f64 schur_against_active(const f64 *G, const f64 *active, i64 k, i64 na, i64 j, f64 *G_AA, f64 *s_A,
                         f64 *w) {
    gather_active(G, active, k, na, G_AA);
    i64 a = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) s_A[a++] = G[i * k + j] * unit_scale(G[i * k + i]);
    vexal_solve_small(G_AA, s_A, na, w);
    f64 schur = G[j * k + j];
    a = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) schur -= G[j * k + i] * (w[a++] * unit_scale(G[i * k + i]));
    return schur;
}

// Solves the active system G_AA w = signs_A over the flagged set (w compact,
// in increasing index order) as (D G_AA D) y = D signs_A, w = D y; returns
// its size.
i64 solve_active(const f64 *G, const f64 *signs, const f64 *active, i64 k, f64 *G_AA, f64 *s_A,
                 f64 *w) {
    i64 na = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) s_A[na++] = signs[i] * unit_scale(G[i * k + i]);
    gather_active(G, active, k, na, G_AA);
    vexal_solve_small(G_AA, s_A, na, w);
    i64 a = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) {
            w[a] *= unit_scale(G[i * k + i]);
            ++a;
        }
    return na;
}

// Several correlations tie at the entry: picks which of the tied entrants
// (mark[j] != 0) join the active set, so that along the new direction each
// entrant's coefficient moves with its sign and each one left out keeps its
// correlation within the penalty. That is the small convex problem
//   min 1/2 x'Gx - s'x over the active and tied set, signs_j x_j >= 0 for tied j,
// solved by Lawson-Hanson active-set steps; x lives in `x` (length k).
void settle_tied_entries(const f64 *G, i64 k, f64 *active, const f64 *signs, const f64 *mark,
                         f64 *x, f64 *G_AA, f64 *s_A, f64 *w) {
    constexpr f64 kDualTol = 1e-10;
    for (i64 j = 0; j < k; ++j) {
        x[j] = 0.0;
        if (mark[j] != 0.0) active[j] = 0.0;
    }
    i64 na = 0;
    for (i64 j = 0; j < k; ++j) na += active[j] != 0.0;
    if (na > 0) {
        solve_active(G, signs, active, k, G_AA, s_A, w);
        i64 a = 0;
        for (i64 i = 0; i < k; ++i)
            if (active[i] != 0.0) x[i] = w[a++];
    }
    const i64 cap = 4 * (k + 1);
    for (i64 outer = 0; outer < cap; ++outer) {
        // Entrant whose correlation would otherwise leave the penalty fastest.
        i64 enter = -1;
        f64 worst = kDualTol;
        for (i64 j = 0; j < k; ++j) {
            if (mark[j] == 0.0 || active[j] != 0.0) continue;
            f64 gx = 0.0;
            for (i64 i = 0; i < k; ++i)
                if (active[i] != 0.0) gx += G[j * k + i] * x[i];
            const f64 v = 1.0 - signs[j] * gx;
            if (v > worst) {
                worst = v;
                enter = j;
            }
        }
        if (enter < 0) return;
        active[enter] = 1.0;
        for (i64 inner = 0; inner < cap; ++inner) {
            solve_active(G, signs, active, k, G_AA, s_A, w);
            // Largest move towards the unconstrained solution that keeps every
            // entrant on its sign.
            f64 alpha = 1.0;
            i64 blocking = -1;
            i64 a = 0;
            for (i64 i = 0; i < k; ++i) {
                if (active[i] == 0.0) continue;
                const f64 zi = w[a++];
                if (mark[i] == 0.0 || signs[i] * zi > 0.0) continue;
                const f64 ux = signs[i] * x[i], uz = signs[i] * zi;
                const f64 t = ux > 0.0 ? ux / (ux - uz) : 0.0;
                if (blocking < 0 || t < alpha) {
                    alpha = t;
                    blocking = i;
                }
            }
            a = 0;
            for (i64 i = 0; i < k; ++i)
                if (active[i] != 0.0) {
                    const f64 zi = w[a++];
                    x[i] = blocking < 0 ? zi : x[i] + alpha * (zi - x[i]);
                }
            if (blocking < 0) break;
            for (i64 i = 0; i < k; ++i)
                if (mark[i] != 0.0 && active[i] != 0.0 &&
                    (i == blocking || !(signs[i] * x[i] > 0.0))) {
                    active[i] = 0.0;
                    x[i] = 0.0;
                }
        }
    }
}

// ---- Active set kept as an updated Cholesky factor ----
//
// With G exactly symmetric and finite, the active system G_AA w = s_A is held
// as G_AA = L L' with L lower triangular over the active variables in the
// order they entered (row a of L at G_AA + a*k, the variable's index at
// s_A[a]), together with z = L^-1 s_A (in w). An entering variable appends a
// row (one triangular solve), a leaving one deletes its row and restores the
// triangle with Givens rotations, so a knot costs O(k * n_active) instead of
// a fresh O(n_active^3) elimination; sw = s_A' G_AA^-1 s_A = |z|^2.
//
// The n_I = k - n_active inactive variables are listed, in no particular
// order, from the end of s_A (I_p at s_A[k-1-p]), and the strict upper part
// of row a of the slice, n_I entries from a+1 on (exactly what is left of
// the row), holds G[idx_a][I_p]: the inactive part of G d is then read from
// n_active * n_I contiguous entries instead of n_active whole rows of G. The
// active part is A_scalar * s_A, what G_AA d equals by construction.
//
// The factor only takes variables whose pivot is clearly positive: a new
// pivot^2 (the Schur complement of the column against the active ones) at or
// below kPivotRel of its diagonal marks the factor broken, and the elimination
// from scratch then decides the knot exactly as it does without the factor
// (singular or indefinite systems, zero pivots and their statuses included).
// A broken factor is rebuilt, from scratch, only after the active set loses a
// variable. Tie handling works on G_AA, s_A and w itself and leaves the factor
// to be rebuilt. An entrant whose pivot^2 is rounding depends on the active
// columns and is left out instead (depends_on_active).
constexpr f64 kPivotRel = 1e-8;

enum class Factor { valid, stale, broken };

// Row m of the factor for column j: v = L^-1 G_Aj over the m factored
// variables, written in place at L + m*k. Returns G_jj - |v|^2, the square of
// the pivot column j would get. Rows of L go four at a time: their dot
// products with the solved part of v share its loads, then the 4x4 triangle.
VEXAL_INLINE f64 factor_candidate(const f64 *G, i64 k, f64 *L, const f64 *idx, i64 m, i64 j) {
    f64 *VEXAL_RESTRICT v = L + m * k;
    const f64 *Gj = G + j * k;  // G_jA = G_Aj by symmetry
    for (i64 a = 0; a < m; ++a) v[a] = Gj[(i64)idx[a]];
    f64 nrm = 0.0;
    i64 a0 = 0;
    for (; a0 + 4 <= m; a0 += 4) {
        const f64 *VEXAL_RESTRICT L0 = L + a0 * k;
        const f64 *VEXAL_RESTRICT L1 = L0 + k;
        const f64 *VEXAL_RESTRICT L2 = L1 + k;
        const f64 *VEXAL_RESTRICT L3 = L2 + k;
        f64 s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (i64 b = 0; b < a0; ++b) {
            const f64 vb = v[b];
            s0 += L0[b] * vb;
            s1 += L1[b] * vb;
            s2 += L2[b] * vb;
            s3 += L3[b] * vb;
        }
        // Reciprocals first: the divisions stay off the chain from row to row.
        const f64 i0 = 1.0 / L0[a0], i1 = 1.0 / L1[a0 + 1], i2 = 1.0 / L2[a0 + 2],
                  i3 = 1.0 / L3[a0 + 3];
        const f64 v0 = (v[a0] - s0) * i0;
        const f64 v1 = (v[a0 + 1] - s1 - L1[a0] * v0) * i1;
        const f64 v2 = (v[a0 + 2] - s2 - L2[a0] * v0 - L2[a0 + 1] * v1) * i2;
        const f64 v3 = (v[a0 + 3] - s3 - L3[a0] * v0 - L3[a0 + 1] * v1 - L3[a0 + 2] * v2) * i3;
        v[a0] = v0;
        v[a0 + 1] = v1;
        v[a0 + 2] = v2;
        v[a0 + 3] = v3;
        nrm += (v0 * v0 + v1 * v1) + (v2 * v2 + v3 * v3);
    }
    for (i64 a = a0; a < m; ++a) {
        const f64 *VEXAL_RESTRICT La = L + a * k;
        f64 s = 0.0;
        for (i64 b = 0; b < a; ++b) s += La[b] * v[b];
        const f64 va = (v[a] - s) / La[a];
        v[a] = va;
        nrm += va * va;
    }
    return Gj[j] - nrm;
}

// Takes the candidate row left at L + m*k as variable j with sign `sign`.
VEXAL_INLINE void factor_accept(f64 *L, i64 k, f64 *idx, f64 *z, i64 m, i64 j, f64 schur,
                                f64 sign) {
    f64 *v = L + m * k;
    const f64 piv = std::sqrt(schur);
    v[m] = piv;
    f64 s = 0.0;
    for (i64 a = 0; a < m; ++a) s += v[a] * z[a];
    z[m] = (sign - s) / piv;
    idx[m] = (f64)j;
}

// factor_accept for an entering variable j that keeps the inactive blocks:
// j's slot in the inactive list (and in every row's block) takes the last
// one's, and row m gets G[j][I_p] for the inactive variables left.
VEXAL_INLINE void factor_enter(const f64 *G, i64 k, f64 *L, f64 *idx, f64 *z, i64 m, i64 j,
                               f64 schur, f64 sign) {
    f64 *inact = idx + (k - 1);  // I_p at inact[-p]
    const i64 last = k - m - 1;  // j is among the k - m inactive
    i64 p = 0;
    while ((i64)inact[-p] != j) ++p;
    inact[-p] = inact[-last];
    for (i64 a = 0; a < m; ++a) {
        f64 *Ua = L + a * k + a + 1;
        Ua[p] = Ua[last];
    }
    factor_accept(L, k, idx, z, m, j, schur, sign);  // idx[m] is the slot freed above
    f64 *Um = L + m * k + m + 1;
    const f64 *Gj = G + j * k;
    for (i64 q = 0; q < last; ++q) Um[q] = Gj[(i64)inact[-q]];
}

// signs[j] of an inactive variable whose column depends on the active ones:
// it stays out of the entry rule and the entry times until the active set
// loses a variable and the dependence is checked again.
constexpr f64 kLeftOut = 2.0;
// The Schur complement of a column against m others that span it is zero up
// to rounding of about this much per column, relative to its diagonal.
constexpr f64 kRoundingRel = 4.4e-16;

// Bound, relative to G_jj, under which the Schur complement of column j
// against na active columns is rounding: the column depends on them.
VEXAL_INLINE f64 dependent_bound(i64 na) { return kRoundingRel * (f64)(na + 3); }

// True when column j depends on the active ones: G_jj > 0 and its Schur
// complement S against them is rounding (dependent_bound). S comes from the
// factor while it is valid (the candidate row left at L + nf*k), otherwise
// from the elimination; *schur returns it. A zero, negative or NaN diagonal
// is no dependence: the active system decides those as for any entrant.
VEXAL_INLINE bool depends_on_active(const f64 *G, i64 k, const f64 *active, i64 na, i64 nf, i64 j,
                                    Factor factor, f64 *G_AA, f64 *s_A, f64 *w, f64 *schur) {
    const f64 gjj = G[j * k + j];
    if (factor == Factor::valid)
        *schur = factor_candidate(G, k, G_AA, s_A, nf, j);
    else if (gjj > 0.0)
        *schur = schur_against_active(G, active, k, na, j, G_AA, s_A, w);
    else
        *schur = 0.0;
    return gjj > 0.0 && std::fabs(*schur) <= dependent_bound(na) * gjj;
}

// Factors the active set from scratch (increasing index); false when a pivot
// is not clearly positive.
VEXAL_INLINE bool factor_rebuild(const f64 *G, i64 k, const f64 *active, const f64 *signs, f64 *L,
                                 f64 *idx, f64 *z, i64 *m) {
    *m = 0;
    for (i64 j = 0; j < k; ++j) {
        if (active[j] == 0.0) continue;
        const f64 gjj = G[j * k + j];
        const f64 schur = factor_candidate(G, k, L, idx, *m, j);
        if (!(gjj > 0.0) || !(schur > kPivotRel * gjj)) return false;
        factor_accept(L, k, idx, z, *m, j, schur, signs[j]);
        ++*m;
    }
    i64 n_inact = 0;
    for (i64 j = 0; j < k; ++j)
        if (active[j] == 0.0) idx[k - 1 - n_inact++] = (f64)j;
    for (i64 a = 0; a < *m; ++a) {
        f64 *Ua = L + a * k + a + 1;
        const f64 *Ga = G + (i64)idx[a] * k;
        for (i64 p = 0; p < n_inact; ++p) Ua[p] = Ga[(i64)idx[k - 1 - p]];
    }
    return true;
}

// Deletes the variable at factor position q (of m): its row goes, the rows
// below move up and carry one entry past the diagonal, which rotations of
// neighbouring columns (c, s kept in cs, sn) fold back before their inactive
// blocks move left by one; z = L^-1 s_A follows the same rotations and loses
// its last entry. The variable joins the end of the inactive list.
VEXAL_INLINE void factor_remove(const f64 *G, i64 k, f64 *L, f64 *idx, f64 *z, i64 m, i64 q,
                                f64 *cs, f64 *sn) {
    const i64 n_inact = k - m;
    const i64 gone = (i64)idx[q];
    for (i64 i = q; i + 1 < m; ++i) {
        std::memcpy(L + i * k, L + (i + 1) * k, sizeof(f64) * (size_t)(i + 2 + n_inact));
        idx[i] = idx[i + 1];
    }
    for (i64 i = q; i + 1 < m; ++i) {
        f64 *Li = L + i * k;
        for (i64 j = q; j < i; ++j) {
            const f64 x = Li[j], y = Li[j + 1];
            Li[j] = cs[j] * x + sn[j] * y;
            Li[j + 1] = cs[j] * y - sn[j] * x;
        }
        const f64 a = Li[i], b = Li[i + 1];  // b: a former pivot, > 0
        const f64 rr = std::hypot(a, b);
        cs[i] = a / rr;
        sn[i] = b / rr;
        Li[i] = rr;
        std::memmove(Li + i + 1, Li + i + 2, sizeof(f64) * (size_t)n_inact);
    }
    for (i64 j = q; j + 1 < m; ++j) {
        const f64 x = z[j], y = z[j + 1];
        z[j] = cs[j] * x + sn[j] * y;
        z[j + 1] = cs[j] * y - sn[j] * x;
    }
    idx[m - 1] = (f64)gone;  // = I_{n_inact}, the slot idx no longer uses
    const f64 *Gg = G + gone * k;
    for (i64 a = 0; a + 1 < m; ++a) L[a * k + a + 1 + n_inact] = Gg[(i64)idx[a]];
}

// Direction from the factor: w = L^-T z (in t), d = A_scalar * w scattered to
// the active indices (0 elsewhere), G d from the inactive blocks (accumulated
// in tmp, n_I entries) and A_scalar * signs on the active set. t may be Gd.
VEXAL_INLINE void factor_direction(i64 k, const f64 *L, const f64 *idx, const f64 *z,
                                   const f64 *signs, i64 m, f64 A_scalar, f64 *t,
                                   f64 *VEXAL_RESTRICT d, f64 *VEXAL_RESTRICT tmp, f64 *Gd) {
    // Back substitution by blocks of four rows from the bottom: the block's
    // own triangle, then one pass over the rows' leading parts.
    for (i64 a = 0; a < m; ++a) t[a] = z[a];
    i64 hi = m;
    for (; hi >= 4; hi -= 4) {
        const i64 lo = hi - 4;
        const f64 *VEXAL_RESTRICT L0 = L + lo * k;
        const f64 *VEXAL_RESTRICT L1 = L0 + k;
        const f64 *VEXAL_RESTRICT L2 = L1 + k;
        const f64 *VEXAL_RESTRICT L3 = L2 + k;
        const f64 i0 = 1.0 / L0[lo], i1 = 1.0 / L1[lo + 1], i2 = 1.0 / L2[lo + 2],
                  i3 = 1.0 / L3[lo + 3];
        const f64 t3 = t[lo + 3] * i3;
        const f64 t2 = (t[lo + 2] - t3 * L3[lo + 2]) * i2;
        const f64 t1 = (t[lo + 1] - t3 * L3[lo + 1] - t2 * L2[lo + 1]) * i1;
        const f64 t0 = (t[lo] - t3 * L3[lo] - t2 * L2[lo] - t1 * L1[lo]) * i0;
        t[lo] = t0;
        t[lo + 1] = t1;
        t[lo + 2] = t2;
        t[lo + 3] = t3;
        f64 *VEXAL_RESTRICT tt = t;
        for (i64 b = 0; b < lo; ++b) tt[b] -= (t0 * L0[b] + t1 * L1[b]) + (t2 * L2[b] + t3 * L3[b]);
    }
    for (i64 a = hi - 1; a >= 0; --a) {  // the top rows, fewer than four
        const f64 *La = L + a * k;
        const f64 ta = t[a] / La[a];
        t[a] = ta;
        for (i64 b = 0; b < a; ++b) t[b] -= ta * La[b];
    }
    for (i64 j = 0; j < k; ++j) d[j] = 0.0;
    for (i64 a = 0; a < m; ++a) d[(i64)idx[a]] = A_scalar * t[a];
    const i64 n_inact = k - m;
    for (i64 p = 0; p < n_inact; ++p) tmp[p] = 0.0;
    i64 a = 0;
    for (; a + 8 <= m; a += 8) {
        const f64 *VEXAL_RESTRICT g[8];
        f64 dd[8];
        for (int u = 0; u < 8; ++u) {
            g[u] = L + (a + u) * (k + 1) + 1;
            dd[u] = d[(i64)idx[a + u]];
        }
        for (i64 p = 0; p < n_inact; ++p)
            tmp[p] += ((dd[0] * g[0][p] + dd[1] * g[1][p]) + (dd[2] * g[2][p] + dd[3] * g[3][p])) +
                      ((dd[4] * g[4][p] + dd[5] * g[5][p]) + (dd[6] * g[6][p] + dd[7] * g[7][p]));
    }
    for (; a + 4 <= m; a += 4) {
        const f64 *VEXAL_RESTRICT g0 = L + a * (k + 1) + 1;
        const f64 *VEXAL_RESTRICT g1 = g0 + k + 1;
        const f64 *VEXAL_RESTRICT g2 = g1 + k + 1;
        const f64 *VEXAL_RESTRICT g3 = g2 + k + 1;
        const f64 d0 = d[(i64)idx[a]], d1 = d[(i64)idx[a + 1]], d2 = d[(i64)idx[a + 2]],
                  d3 = d[(i64)idx[a + 3]];
        for (i64 p = 0; p < n_inact; ++p)
            tmp[p] += (d0 * g0[p] + d1 * g1[p]) + (d2 * g2[p] + d3 * g3[p]);
    }
    for (; a < m; ++a) {
        const f64 *VEXAL_RESTRICT g0 = L + a * (k + 1) + 1;
        const f64 d0 = d[(i64)idx[a]];
        for (i64 p = 0; p < n_inact; ++p) tmp[p] += d0 * g0[p];
    }
    for (i64 p = 0; p < n_inact; ++p) Gd[(i64)idx[k - 1 - p]] = tmp[p];
    for (i64 b = 0; b < m; ++b) {
        const i64 i = (i64)idx[b];
        Gd[i] = A_scalar * signs[i];
    }
}

// ---- Scans over all k variables, four lanes at a time ----
// Each lane keeps its own running maximum or minimum; the scalar decisions
// (strict comparisons, lowest index on ties, NaN never taken) follow from
// combining the lanes and, for an index, from a scan for the first entry
// equal to the combined value.
typedef f64 v4d __attribute__((vector_size(32)));
typedef i64 v4l __attribute__((vector_size(32)));

// Unaligned loads of four doubles. Plain expressions rather than functions:
// the baseline version must not pass 32-byte vectors through calls.
typedef f64 v4du __attribute__((vector_size(32), aligned(8), may_alias));
#define LD4(p) (*(const v4du *)(p))

// True when G equals its transpose entry for entry and every entry is finite
// (a NaN fails the comparison). 4x4 blocks on and above the diagonal are
// compared with their mirror images transposed in registers.
VEXAL_INLINE bool symmetric_finite(const f64 *G, i64 k) {
    const v4d big = {kLargest, kLargest, kLargest, kLargest}, nbig = -big;
    const i64 k4 = k & ~(i64)3;
    v4l ok = {-1, -1, -1, -1};
    for (i64 i = 0; i < k4; i += 4)
        for (i64 j = i; j < k4; j += 4) {
            const v4d t0 = LD4(G + j * k + i), t1 = LD4(G + (j + 1) * k + i),
                      t2 = LD4(G + (j + 2) * k + i), t3 = LD4(G + (j + 3) * k + i);
            const v4d lo01 = __builtin_shuffle(t0, t1, v4l{0, 4, 2, 6});
            const v4d hi01 = __builtin_shuffle(t0, t1, v4l{1, 5, 3, 7});
            const v4d lo23 = __builtin_shuffle(t2, t3, v4l{0, 4, 2, 6});
            const v4d hi23 = __builtin_shuffle(t2, t3, v4l{1, 5, 3, 7});
            const v4d c0 = __builtin_shuffle(lo01, lo23, v4l{0, 1, 4, 5});
            const v4d c1 = __builtin_shuffle(hi01, hi23, v4l{0, 1, 4, 5});
            const v4d c2 = __builtin_shuffle(lo01, lo23, v4l{2, 3, 6, 7});
            const v4d c3 = __builtin_shuffle(hi01, hi23, v4l{2, 3, 6, 7});
            const v4d r0 = LD4(G + i * k + j), r1 = LD4(G + (i + 1) * k + j),
                      r2 = LD4(G + (i + 2) * k + j), r3 = LD4(G + (i + 3) * k + j);
            ok &= (r0 == c0) & (r1 == c1) & (r2 == c2) & (r3 == c3);
            ok &= (r0 <= big) & (r0 >= nbig) & (r1 <= big) & (r1 >= nbig);
            ok &= (r2 <= big) & (r2 >= nbig) & (r3 <= big) & (r3 >= nbig);
        }
    bool all = (ok[0] & ok[1] & ok[2] & ok[3]) != 0;
    for (i64 i = 0; i < k; ++i)  // the last k mod 4 columns
        for (i64 j = (k4 > i ? k4 : i); j < k; ++j) {
            const f64 a = G[i * k + j];
            all &= (a == G[j * k + i]) & (std::fabs(a) <= kLargest);
        }
    return all;
}

// Rounding scale of each correlation: r_j = x_j'(y - X b) carries rounding
// of about eps * sqrt(G_jj) * |y|, and rho = max_i |c_i| / sqrt(G_ii) is a
// lower bound of |y| when G = X'X. A column without a positive finite
// diagonal gets lam_path[0]. top is the largest scale.
struct CorrScale {
    const f64 *G;
    i64 k;
    f64 rho, fallback, top;
};

VEXAL_INLINE f64 corr_scale(const CorrScale &cs, i64 j) {
    const f64 g = cs.G[j * (cs.k + 1)];
    return g > 0.0 && g <= kLargest ? std::sqrt(g) * cs.rho : cs.fallback;
}

VEXAL_INLINE CorrScale corr_scales(const f64 *G, const f64 *c, i64 k, f64 lam0) {
    CorrScale cs{G, k, 0.0, lam0, 0.0};
    for (i64 j = 0; j < k; ++j) {
        const f64 g = G[j * (k + 1)];
        if (g > 0.0 && g <= kLargest) {
            const f64 q = std::fabs(c[j]) / std::sqrt(g);
            if (q > cs.rho) cs.rho = q;  // NaN never counts
        }
    }
    for (i64 j = 0; j < k; ++j) {
        const f64 sj = corr_scale(cs, j);
        if (sj > cs.top) cs.top = sj;
    }
    return cs;
}

// Tolerance under which the correlations of i and j count as tied.
VEXAL_INLINE f64 tie_tol(const CorrScale &cs, i64 i, i64 j) {
    const f64 si = corr_scale(cs, i), sj = corr_scale(cs, j);
    return kTieRel * (si > sj ? si : sj);
}

// The inactive j with the largest |r_j| (NaN never taken), or -1; *n_near
// counts the inactive j tied with it (|r_j| >= that value - tie_tol), and the
// lowest index among those is returned, so that near ties are settled alike
// however the correlations round. Variables left out as dependent are
// skipped. A bound on every tolerance (top) sifts the ties first: most knots
// have none.
VEXAL_INLINE i64 largest_inactive(const f64 *r, const f64 *active, const f64 *signs, i64 k,
                                  const CorrScale &cs, i64 *n_near) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, out = {kLeftOut, kLeftOut, kLeftOut, kLeftOut};
    v4d vb = {-1.0, -1.0, -1.0, -1.0};
    i64 j = 0;
    for (; j + 4 <= k; j += 4) {
        const v4d rj = LD4(r + j);
        const v4d a = rj < zero ? -rj : rj;
        vb = (LD4(active + j) == zero) & (LD4(signs + j) != out) & (a > vb) ? a : vb;
    }
    f64 best = -1.0;
    for (int u = 0; u < 4; ++u)
        if (vb[u] > best) best = vb[u];
    for (; j < k; ++j)
        if (active[j] == 0.0 && signs[j] != kLeftOut && std::fabs(r[j]) > best)
            best = std::fabs(r[j]);
    *n_near = 0;
    if (!(best >= 0.0)) return -1;
    i64 b = 0;
    while (!(active[b] == 0.0 && signs[b] != kLeftOut && std::fabs(r[b]) == best)) ++b;
    const f64 sb = corr_scale(cs, b);
    const f64 thr = best - kTieRel * (sb > cs.top ? sb : cs.top);
    v4l vn = {0, 0, 0, 0};
    j = 0;
    const v4d vthr = {thr, thr, thr, thr};
    for (; j + 4 <= k; j += 4) {
        const v4d rj = LD4(r + j);
        vn -=
            (LD4(active + j) == zero) & (LD4(signs + j) != out) & ((rj < zero ? -rj : rj) >= vthr);
    }
    i64 n = (vn[0] + vn[1]) + (vn[2] + vn[3]);
    for (; j < k; ++j) n += active[j] == 0.0 && signs[j] != kLeftOut && std::fabs(r[j]) >= thr;
    if (n == 1) {
        *n_near = 1;
        return b;
    }
    i64 first = -1;
    n = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] == 0.0 && signs[i] != kLeftOut && std::fabs(r[i]) >= thr &&
            std::fabs(r[i]) >= best - tie_tol(cs, b, i)) {
            if (first < 0) first = i;
            ++n;
        }
    *n_near = n;
    return first;
}

// Step 11: the shortest positive time at which an inactive correlation
// reaches the penalty, or `step` when none is shorter. Variables left out as
// dependent have no entry time of their own: theirs is the full step, to
// rounding, or rounding over rounding for a copy of an active column.
// *win gets the variable whose time won (-1 when none is shorter) and *den
// the denominator of that time.
VEXAL_INLINE f64 entry_step(const f64 *r, const f64 *Gd, const f64 *active, const f64 *signs, i64 k,
                            f64 lam, f64 A_scalar, f64 step, i64 *win, f64 *den) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, vl = {lam, lam, lam, lam};
    const v4d out = {kLeftOut, kLeftOut, kLeftOut, kLeftOut};
    const f64 fl = kDenomFloor * A_scalar;
    const v4d floor = {fl, fl, fl, fl};
    const v4d va = {A_scalar, A_scalar, A_scalar, A_scalar};
    v4d vs = {step, step, step, step}, vd = zero;
    v4l vi = {-1, -1, -1, -1}, vj = {0, 1, 2, 3};
    const v4l four = {4, 4, 4, 4};
    i64 j = 0;
    for (; j + 4 <= k; j += 4, vj += four) {
        const v4d g = LD4(Gd + j), rj = LD4(r + j);
        const v4l inact = (LD4(active + j) == zero) & (LD4(signs + j) != out);
        const v4d den1 = va - g, den2 = va + g;
        const v4d t1 = (vl - rj) / den1, t2 = (vl + rj) / den2;
        const v4l m1 = inact & (den1 > floor) & (t1 > zero) & (t1 < vs);
        vs = m1 ? t1 : vs;
        vd = m1 ? den1 : vd;
        vi = m1 ? vj : vi;
        const v4l m2 = inact & (den2 > floor) & (t2 > zero) & (t2 < vs);
        vs = m2 ? t2 : vs;
        vd = m2 ? den2 : vd;
        vi = m2 ? vj : vi;
    }
    i64 wi = -1;
    f64 wd = 0.0;
    for (int u = 0; u < 4; ++u)
        if (vs[u] < step) {
            step = vs[u];
            wi = vi[u];
            wd = vd[u];
        }
    for (; j < k; ++j) {
        if (active[j] != 0.0 || signs[j] == kLeftOut) continue;
        const f64 denom1 = A_scalar - Gd[j];
        const f64 denom2 = A_scalar + Gd[j];
        if (denom1 > fl) {
            const f64 t = (lam - r[j]) / denom1;
            if (t > 0.0 && t < step) {
                step = t;
                wi = j;
                wd = denom1;
            }
        }
        if (denom2 > fl) {
            const f64 t = (lam + r[j]) / denom2;
            if (t > 0.0 && t < step) {
                step = t;
                wi = j;
                wd = denom2;
            }
        }
    }
    *win = wi;
    *den = wd;
    return step;
}

// Step 12: the active i whose coefficient reaches zero first, if strictly
// before `*step` (lowest index among equal times); -1 otherwise.
VEXAL_INLINE i64 drop_step(const f64 *beta, const f64 *d, const f64 *active, i64 k, f64 *step) {
    const f64 s0 = *step;
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    v4d vs = {s0, s0, s0, s0};
    i64 j = 0;
    for (; j + 4 <= k; j += 4) {
        const v4d dj = LD4(d + j);
        const v4d t = -LD4(beta + j) / dj;
        vs = (LD4(active + j) != zero) & (dj != zero) & (t > zero) & (t < vs) ? t : vs;
    }
    f64 m = s0;
    for (int u = 0; u < 4; ++u)
        if (vs[u] < m) m = vs[u];
    for (; j < k; ++j) {
        if (active[j] == 0.0 || d[j] == 0.0) continue;
        const f64 t = -beta[j] / d[j];
        if (t > 0.0 && t < m) m = t;
    }
    if (!(m < s0)) return -1;
    *step = m;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0 && d[i] != 0.0 && -beta[i] / d[i] == m) return i;
    return -1;
}

// True when row and column j of G are zero.
VEXAL_INLINE bool zero_row_and_column(const f64 *G, i64 k, i64 j) {
    for (i64 i = 0; i < k; ++i)
        if (G[j * k + i] != 0.0 || G[i * k + j] != 0.0) return false;
    return true;
}

// True when every entry of x (n of them) is finite.
VEXAL_INLINE bool all_finite(const f64 *x, i64 n) {
    bool ok = true;
    for (i64 i = 0; i < n; ++i) ok &= std::fabs(x[i]) <= kLargest;
    return ok;
}

// r = c - G beta, recomputed from G over the nonzero coefficients: rows of G
// four at a time when G is symmetric (row i is column i), otherwise the dot
// products of the rows of G with beta, which the path's G d also uses.
VEXAL_INLINE void correlations(const f64 *G, const f64 *c, const f64 *beta, i64 k, bool symmetric,
                               f64 *VEXAL_RESTRICT r) {
    for (i64 j = 0; j < k; ++j) r[j] = c[j];
    if (!symmetric) {
        for (i64 j = 0; j < k; ++j) {
            const f64 *Gj = G + j * k;
            f64 s = 0.0;
            for (i64 i = 0; i < k; ++i)
                if (beta[i] != 0.0) s += Gj[i] * beta[i];
            r[j] -= s;
        }
        return;
    }
    const f64 *VEXAL_RESTRICT row[4];
    f64 b[4];
    int m = 0;
    for (i64 i = 0; i < k; ++i) {
        if (beta[i] == 0.0) continue;
        row[m] = G + i * k;
        b[m++] = beta[i];
        if (m < 4) continue;
        for (i64 j = 0; j < k; ++j)
            r[j] -= (b[0] * row[0][j] + b[1] * row[1][j]) + (b[2] * row[2][j] + b[3] * row[3][j]);
        m = 0;
    }
    for (int u = 0; u < m; ++u)
        for (i64 j = 0; j < k; ++j) r[j] -= b[u] * row[u][j];
}

// The lasso conditions for one correlation r_j (a NaN fails): |r_j| <= lam;
// on the active set |r_j| >= lam; and where beta_j != 0, r_j = lam
// sign(beta_j), so that no coefficient opposes its correlation. Each holds
// to within margin, less err (the rounding r_j may carry). Without branches:
// the active set is no pattern a branch predictor learns.
template <class T>
VEXAL_INLINE bool condition_holds(T r, f64 beta, bool active, f64 lam, f64 margin, T err) {
    const T a = r < 0 ? -r : r;
    const T e = r - (T)(beta > 0.0 ? lam : -lam);
    const bool off = a + err <= (T)lam + (T)margin;
    const bool on = a - err >= (T)lam - (T)margin;
    const bool sign = (e < 0 ? -e : e) + err <= (T)margin;
    return off & (on | !active) & (sign | (beta == 0.0));
}

// The lasso conditions at a knot to within margin, on the correlations r =
// c - G beta recomputed from G (in r on entry). The rounding of r_j is at
// most gamma (|c_j| + sum_i |G_ji beta_i|), and |G_ji| <= K sqrt(G_jj G_ii)
// when cs (the Cauchy-Schwarz bound of a Gram matrix, cauchy_schwarz) holds.
// Where that leaves a condition in doubt (the knots of an exact fit on
// nearly dependent columns, where |G| |beta| is many orders above |c|), or
// without cs, the correlations are computed again in extended precision, and
// their own rounding is allowed for in the same way. On success r holds the
// correlations that passed, and *E, *F bound their distance from c - G beta
// as |r_j - (c - G beta)_j| <= sqrt(G_jj) *E + *F. nz (k) takes the indices
// of the nonzero coefficients.
VEXAL_INLINE bool knot_holds(const f64 *G, const f64 *c, const f64 *beta, const f64 *active, f64 *r,
                             i64 k, bool cs, f64 lam0, f64 lam, f64 margin, f64 *nz, f64 *E,
                             f64 *F) {
    i64 m = 0;
    f64 B = 0.0;  // sum_i |beta_i| sqrt(G_ii)
    for (i64 i = 0; i < k; ++i)
        if (beta[i] != 0.0) {
            nz[m++] = (f64)i;
            B += std::fabs(beta[i]) * std::sqrt(std::fabs(G[i * k + i]));
        }
    B *= kCauchyK;
    const f64 gamma = (f64)(m + 4) * VEXAL_F64_EPS;
    bool sure = cs;
    for (i64 j = 0; sure && j < k; ++j) {
        const f64 err = gamma * (std::fabs(c[j]) + std::sqrt(G[j * k + j]) * B);
        sure &= condition_holds<f64>(r[j], beta[j], active[j] != 0.0, lam, margin, err);
    }
    if (sure) {
        *E = gamma * B;
        *F = gamma * lam0;
        return true;
    }
    typedef long double ext;
    const ext gamma_ext = (ext)(m + 4) * (ext)(LDBL_EPSILON);
    bool ok = true;
    for (i64 j = 0; j < k; ++j) {
        const f64 *Gj = G + j * k;
        ext s = c[j], mag = std::fabs(c[j]);
        for (i64 a = 0; a < m; ++a) {
            const i64 i = (i64)nz[a];
            const ext t = (ext)Gj[i] * (ext)beta[i];
            s -= t;
            mag += t < 0 ? -t : t;
        }
        ok &= condition_holds<ext>(s, beta[j], active[j] != 0.0, lam, margin, gamma_ext * mag);
        r[j] = (f64)s;
    }
    *E = (f64)gamma_ext * B;
    *F = (f64)gamma_ext * lam0 + 2.0 * VEXAL_F64_EPS * (lam + margin);
    return ok;
}

// Whether |G_ij| <= K sqrt(G_ii G_jj) for every i, j (a Gram matrix, to the
// rounding of its sums), so that sqrt(G_jj) sum_i sqrt(G_ii) |x_i| bounds
// |G x|_j. diag (k) is scratch.
VEXAL_INLINE bool cauchy_schwarz(const f64 *G, i64 k, f64 *diag) {
    bool ok = true;
    for (i64 j = 0; j < k; ++j) {
        diag[j] = G[j * k + j];
        ok &= diag[j] >= 0.0;
    }
    const f64 K2 = kCauchyK * kCauchyK;
    for (i64 i = 0; ok && i < k; ++i) {
        const f64 *Gi = G + i * k;
        const f64 gi = K2 * diag[i];
        for (i64 j = 0; j < k; ++j) ok &= Gi[j] * Gi[j] <= gi * diag[j];
    }
    return ok;
}

// The lasso conditions at a knot on the carried correlations r, each widened
// by sqrt(G_jj) E + F, the bound of their distance from c - G beta: true only
// where that settles them. The bound is tried first with the largest G_jj
// (diag_max), four variables at a time, which settles most knots without a
// square root per variable.
VEXAL_INLINE bool carried_conditions_hold(const f64 *G, const f64 *r, const f64 *beta,
                                          const f64 *active, i64 k, f64 lam, f64 margin, f64 E,
                                          f64 F, f64 diag_max) {
    const f64 err = std::sqrt(diag_max) * E + F;
    const f64 hi = lam + margin - err, lo = lam - margin + err, me = margin - err;
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, vhi = {hi, hi, hi, hi}, vlo = {lo, lo, lo, lo};
    const v4d vme = {me, me, me, me}, vlam = {lam, lam, lam, lam};
    v4l good = {-1, -1, -1, -1};
    i64 j = 0;
    for (; j + 4 <= k; j += 4) {
        const v4d rj = LD4(r + j), b = LD4(beta + j);
        const v4d a = rj < zero ? -rj : rj;
        const v4d e = rj - (b > zero ? vlam : -vlam);
        const v4d ae = e < zero ? -e : e;
        good &= (a <= vhi) & ((a >= vlo) | (LD4(active + j) == zero)) & ((ae <= vme) | (b == zero));
    }
    bool ok = (good[0] & good[1] & good[2] & good[3]) != 0;
    for (; j < k; ++j)
        ok &= condition_holds<f64>(r[j], beta[j], active[j] != 0.0, lam, margin, err);
    if (ok) return true;
    ok = true;
    for (j = 0; j < k; ++j) {
        const f64 err_j = std::sqrt(G[j * k + j]) * E + F;
        ok &= condition_holds<f64>(r[j], beta[j], active[j] != 0.0, lam, margin, err_j);
    }
    return ok;
}

// The LARS-lasso loop. The active system is solved through the updated
// factor while G is symmetric and finite and the factor is valid; otherwise
// (and for any knot the factor cannot settle) by elimination from scratch.
template <int W>
VEXAL_INLINE i64 lars_body(const f64 *G, const f64 *c, i64 k, i64 max_iter, f64 tol, f64 *lam_path,
                           f64 *beta_path, i64 *n_knots, f64 *work) {
    f64 *beta = work;
    f64 *signs = beta + k;
    f64 *r = signs + k;
    f64 *s_A = r + k;
    f64 *w = s_A + k;
    f64 *d = w + k;
    f64 *Gd = d + k;
    f64 *G_AA = Gd + k;
    f64 *active = G_AA + (k > 0 ? k * k : 0);
    // Factor layout: L and the inactive blocks of G in G_AA (row stride k),
    // the variable order in s_A (inactive list from its end), z in w.
    f64 *L = G_AA, *idx = s_A, *z = w;

    f64 lam = 0.0;
    for (i64 j = 0; j < k; ++j) {
        beta[j] = 0.0;
        signs[j] = 0.0;
        active[j] = 0.0;
        r[j] = c[j];
        const f64 a = std::fabs(r[j]);
        if (a > lam) lam = a;
    }
    lam_path[0] = lam;
    for (i64 j = 0; j < k; ++j) beta_path[j] = 0.0;
    // Non-finite data (or tol) have no path: the start knot only, and -2.
    const bool fast = symmetric_finite(G, k);
    if (std::isnan(tol) || !all_finite(c, k) || !(fast || all_finite(G, k > 0 ? k * k : 0))) {
        *n_knots = 1;
        return REGRESSION_NON_CONVERGENT;
    }
    if (lam <= tol) {
        *n_knots = 1;
        return REGRESSION_OK;
    }
    if (max_iter <= 0) {
        *n_knots = 1;
        return REGRESSION_NON_CONVERGENT;
    }
    const CorrScale cs = corr_scales(G, c, k, lam);
    const f64 guard = kGuardRel * lam;
    f64 lam_scale = lam;  // rounding scale of lam: that of the correlation it was set to
    i64 knot = 1, n_active = 0;
    bool dropped = false, recheck = false;
    // An all-zero column (zero row and column of G, zero correlation) depends
    // on every active set: it is left out for good.
    for (i64 j = 0; j < k; ++j)
        if (c[j] == 0.0 && zero_row_and_column(G, k, j)) signs[j] = kLeftOut;
    Factor factor = fast ? Factor::valid : Factor::broken;
    i64 nf = 0;  // variables in the factor (= n_active while valid)
    // The carried correlations r stay within sqrt(G_jj) E + F of c - G beta
    // for a Gram matrix (gram), where G d is computed from G's entries, and, on
    // the active set of the factor, its solve is backward stable: |G_AA w -
    // s_A| <= gamma |L| |L'| |w| <= gamma K sqrt(G_ii) sum_b sqrt(G_bb) |w_b|,
    // the rotations of each deletion adding to gamma. While that bound settles
    // the lasso conditions, a knot costs no product with G; otherwise its
    // correlations are recomputed (and the carried ones replaced).
    const bool gram = fast && cauchy_schwarz(G, k, d);
    f64 E = 0.0, F = 0.0, diag_max = 0.0;
    for (i64 j = 0; j < k; ++j) diag_max = std::fmax(diag_max, G[j * k + j]);
    i64 rotations = 0;  // deletions from the factor since it was built
    if (fast)           // every variable inactive, listed from the end of s_A
        for (i64 p = 0; p < k; ++p) idx[k - 1 - p] = (f64)p;

    for (;;) {
        if (!dropped) {
            // The entry rule, skipping every variable whose column depends on
            // the active ones: such a one is left out, and the next enters if
            // it is tied with it. A step cut short by a column left out ends
            // at a knot where nothing enters: the active set goes on as it is.
            i64 n_near, new_var;
            f64 schur = 0.0;
            i64 cut = -1;
            for (;;) {
                new_var = largest_inactive(r, active, signs, k, cs, &n_near);
                if (new_var < 0) break;
                if (cut < 0) cut = new_var;
                if (!(std::fabs(r[new_var]) >= std::fabs(r[cut]) - tie_tol(cs, cut, new_var))) {
                    new_var = -1;
                    break;
                }
                if (!depends_on_active(G, k, active, n_active, nf, new_var, factor, G_AA, s_A, w,
                                       &schur))
                    break;
                signs[new_var] = kLeftOut;
            }
            if (new_var >= 0) {
                active[new_var] = 1.0;
                signs[new_var] = r[new_var] > 0.0 ? 1.0 : -1.0;
                lam = std::fabs(r[new_var]);
                lam_scale = corr_scale(cs, new_var);
                ++n_active;
                if (factor == Factor::valid) {
                    const f64 gjj = G[new_var * k + new_var];
                    if (gjj > 0.0 && schur > kPivotRel * gjj) {
                        factor_enter(G, k, L, idx, z, nf, new_var, schur, signs[new_var]);
                        ++nf;
                    } else {
                        factor = Factor::broken;
                    }
                }
                // Correlations tied with the entering one are candidates to
                // enter with it, unless the column depends linearly on the
                // active ones to rounding (dependent_bound): such a one is left
                // out. A nearly dependent candidate stays one: left aside, its
                // correlation could leave the penalty at once. Gd marks the
                // candidates until the direction is formed. The check goes
                // through the factor while it is valid and the answer is
                // clear; otherwise by elimination.
                bool tied = false;
                if (n_near > 1) {  // some inactive j other than new_var is near
                    for (i64 j = 0; j < k; ++j) Gd[j] = 0.0;
                    for (i64 j = 0; j < k; ++j) {
                        if (active[j] != 0.0 || signs[j] == kLeftOut ||
                            !(std::fabs(r[j]) >= lam - tie_tol(cs, new_var, j)))
                            continue;
                        const f64 gjj = G[j * k + j];
                        f64 schur = 0.0;
                        bool indep;
                        if (!(gjj > 0.0)) {
                            indep = false;
                        } else if (factor == Factor::valid) {
                            schur = factor_candidate(G, k, L, idx, nf, j);
                            if (schur > kPivotRel * gjj) {
                                indep = true;
                                factor_accept(L, k, idx, z, nf, j, schur, r[j] > 0.0 ? 1.0 : -1.0);
                                ++nf;
                            } else if (schur <= dependent_bound(n_active) * gjj) {
                                indep = false;
                            } else {
                                schur =
                                    schur_against_active(G, active, k, n_active, j, G_AA, s_A, w);
                                indep = schur > dependent_bound(n_active) * gjj;
                                factor = Factor::stale;
                            }
                        } else {
                            schur = schur_against_active(G, active, k, n_active, j, G_AA, s_A, w);
                            indep = schur > dependent_bound(n_active) * gjj;
                        }
                        if (!indep) {
                            if (gjj > 0.0 && std::fabs(schur) <= dependent_bound(n_active) * gjj)
                                signs[j] = kLeftOut;
                            continue;
                        }
                        active[j] = 1.0;
                        signs[j] = r[j] > 0.0 ? 1.0 : -1.0;
                        Gd[j] = 1.0;
                        ++n_active;
                        tied = true;
                    }
                }
                if (tied) {
                    Gd[new_var] = 1.0;
                    settle_tied_entries(G, k, active, signs, Gd, d, G_AA, s_A, w);
                    n_active = 0;
                    for (i64 j = 0; j < k; ++j) n_active += active[j] != 0.0;
                    if (fast) factor = Factor::stale;
                    recheck = true;  // the settled set may lack a column a check counted on
                }
            } else if (n_active == 0) {
                *n_knots = knot;
                return REGRESSION_OK;
            }
        } else if (n_active == 0) {
            *n_knots = knot;
            return REGRESSION_NON_CONVERGENT;
        }

        // A smaller active set may no longer span a column left out.
        if (recheck) {
            recheck = false;
            for (i64 j = 0; j < k; ++j) {
                // A left-out column with G_jj = 0 is an all-zero one.
                if (active[j] != 0.0 || signs[j] != kLeftOut || G[j * k + j] == 0.0) continue;
                f64 schur;
                if (!depends_on_active(G, k, active, n_active, nf, j, factor, G_AA, s_A, w, &schur))
                    signs[j] = 0.0;
            }
        }
        if (factor == Factor::stale) {
            factor = factor_rebuild(G, k, active, signs, L, idx, z, &nf) ? Factor::valid
                                                                         : Factor::broken;
            rotations = 0;
        }
        f64 A_scalar = 0.0;
        bool solved = false;
        if (factor == Factor::valid) {
            f64 sw = 0.0;
            for (i64 a = 0; a < nf; ++a) sw += z[a] * z[a];
            if (sw > 0.0 && sw <= kLargest) {
                A_scalar = 1.0 / std::sqrt(sw);
                factor_direction(k, L, idx, z, signs, nf, A_scalar, Gd, d, w + nf, Gd);
                solved = true;
            } else {
                factor = Factor::broken;  // the elimination decides
            }
        }
        if (!solved) {
            solve_active(G, signs, active, k, G_AA, s_A, w);
            f64 sw = 0.0;
            {
                i64 a = 0;
                for (i64 i = 0; i < k; ++i)
                    if (active[i] != 0.0) sw += signs[i] * w[a++];
            }
            if (!(sw > 0.0) || !(std::fabs(sw) <= kLargest)) {
                *n_knots = knot;
                return REGRESSION_NON_CONVERGENT;
            }
            A_scalar = 1.0 / std::sqrt(sw);
            {
                i64 a = 0;
                for (i64 i = 0; i < k; ++i) d[i] = active[i] != 0.0 ? A_scalar * w[a++] : 0.0;
            }
            for (i64 j = 0; j < k; ++j) {
                const f64 *Gj = G + j * k;
                f64 s = 0.0;
                for (i64 i = 0; i < k; ++i)
                    if (active[i] != 0.0) s += Gj[i] * d[i];
                Gd[j] = s;
            }
        }

        i64 win;
        f64 win_den;
        f64 step =
            entry_step(r, Gd, active, signs, k, lam, A_scalar, lam / A_scalar, &win, &win_den);
        const i64 drop_var = drop_step(beta, d, active, k, &step);
        // Rounding, in units of eps, of the penalty the step leaves: none for
        // the full step; for an entry time (lam -+ r_j)/(A -+ Gd_j), that of
        // the numerator (the scales of r_j and of lam) and of the denominator,
        // over the denominator.
        f64 noise = 0.0;
        if (drop_var < 0 && win >= 0)
            noise =
                (A_scalar * (corr_scale(cs, win) + lam_scale) + lam * std::fabs(Gd[win])) / win_den;
        const bool full = drop_var < 0 && win < 0;

        for (i64 j = 0; j < k; ++j) {
            beta[j] += step * d[j];
            r[j] -= step * Gd[j];
        }
        if (gram) {
            // What the move adds to the distance of r from c - G beta: the
            // rounding of G d (and of the active system's solve) and of the
            // updates of beta and r.
            // D = sum_j sqrt(G_jj) |d_j| and Bn, the same of beta, bounded by
            // Cauchy-Schwarz over the n_active nonzero entries: no square
            // root per variable.
            f64 D2 = 0.0, B2 = 0.0;
            for (i64 j = 0; j < k; ++j) {
                const f64 gjj = G[j * k + j];
                D2 += gjj * (d[j] * d[j]);
                B2 += gjj * (beta[j] * beta[j]);
            }
            const f64 na = (f64)(n_active > 0 ? n_active : 1);
            const f64 D = std::sqrt(na * D2), Bn = std::sqrt(na * B2);
            const f64 gdir = (f64)(3 * n_active + 16 + 8 * n_active * rotations) * VEXAL_F64_EPS;
            E += kCauchyK * (gdir * step * D + 3.0 * VEXAL_F64_EPS * Bn);
            F += 4.0 * VEXAL_F64_EPS * lam_path[0];
        }
        lam -= A_scalar * step;
        if (lam > -tol && lam < 0.0)
            lam = 0.0;
        else if (!(lam <= tol) && (full || std::fabs(lam) <= std::fmin(kNoiseRel * noise, guard)))
            lam = 0.0;  // rounding where tol is below it
        // A correlation that entered above the last penalty by rounding does
        // not raise the path.
        const f64 lam_knot = lam < lam_path[knot - 1] ? lam : lam_path[knot - 1];
        dropped = drop_var >= 0;
        if (dropped) {
            // The coefficient left at the drop time is rounding; zeroing it
            // moves c - G beta by G_:d times it.
            E += kCauchyK * std::sqrt(std::fabs(G[drop_var * k + drop_var])) *
                 std::fabs(beta[drop_var]);
            active[drop_var] = 0.0;
            beta[drop_var] = 0.0;
        }
        // The knot as it would be written must meet the lasso conditions on c
        // - G beta. The carried correlations keep |r_j| = lam on the active
        // set by construction, whatever the rounding of the active system
        // made of the coefficients: they settle the knot only within their
        // bound; otherwise the correlations are recomputed from G (into Gd,
        // free until the next direction) and replace the carried ones.
        if (!(gram &&
              carried_conditions_hold(G, r, beta, active, k, lam_knot, guard, E, F, diag_max))) {
            correlations(G, c, beta, k, fast, Gd);
            if (!knot_holds(G, c, beta, active, Gd, k, gram, lam_path[0], lam_knot, guard, d, &E,
                            &F)) {
                *n_knots = knot;
                return REGRESSION_NON_CONVERGENT;
            }
            std::memcpy(r, Gd, sizeof(f64) * (size_t)k);
        }

        lam_path[knot] = lam_knot;
        if (dropped) {
            recheck = true;
            --n_active;
            if (factor == Factor::valid) {
                i64 q = 0;
                while ((i64)idx[q] != drop_var) ++q;
                factor_remove(G, k, L, idx, z, nf, q, d, Gd);
                --nf;
                ++rotations;
            } else if (fast) {
                factor = Factor::stale;
            }
        }
        std::memcpy(beta_path + knot * k, beta, sizeof(f64) * (size_t)k);
        ++knot;
        if (lam <= tol) {
            *n_knots = knot;
            return REGRESSION_OK;
        }
        if (knot == max_iter + 1) {
            *n_knots = knot;
            return REGRESSION_NON_CONVERGENT;
        }
    }
}

VEXAL_DISPATCH(i64, lars_run, lars_body,
               (const f64 *G, const f64 *c, i64 k, i64 max_iter, f64 tol, f64 *lam_path,
                f64 *beta_path, i64 *n_knots, f64 *work),
               (G, c, k, max_iter, tol, lam_path, beta_path, n_knots, work))

}  // namespace

i64 vexal_lasso_gram_cd(const f64 *G, const f64 *g, i64 k, f64 alpha, i64 max_iter, f64 tol,
                        f64 *coef, f64 *Gcoef) {
    for (i64 i = 0; i < k; ++i) {
        coef[i] = 0.0;
        Gcoef[i] = 0.0;
    }
    if (max_iter <= 0) return REGRESSION_NON_CONVERGENT;
    // Non-finite data, penalty or tol: no solution to report, zeros and -2.
    using vexal::regression::all_finite;
    if (!(std::fabs(alpha) <= kLargest) || std::isnan(tol) || !all_finite(g, k) ||
        !all_finite(G, k > 0 ? k * k : 0))
        return REGRESSION_NON_CONVERGENT;
    if (k <= 0) return tol > 0.0 ? REGRESSION_OK : REGRESSION_NON_CONVERGENT;
    return vexal::regression::cd_run<false>(G, g, k, alpha, 0.0, max_iter, tol, coef, Gcoef);
}

i64 vexal_lars_lasso_gram(const f64 *G, const f64 *c, i64 k, i64 max_iter, f64 tol, f64 *lam_path,
                          f64 *beta_path, i64 *n_knots, f64 *work) {
    return lars_run(G, c, k, max_iter, tol, lam_path, beta_path, n_knots, work);
}

void vexal_lasso_path_eval(const f64 *lam_path, const f64 *beta_path, i64 n_knots, i64 k,
                           const f64 *lam_grid, i64 n_grid, f64 *out) {
    if (k <= 0) return;
    const f64 *last = beta_path + (n_knots - 1) * k;
    for (i64 gi = 0; gi < n_grid; ++gi) {
        const f64 lam = lam_grid[gi];
        f64 *row = out + gi * k;
        for (i64 j = 0; j < k; ++j) row[j] = 0.0;
        if (lam >= lam_path[0]) continue;
        if (lam <= lam_path[n_knots - 1]) {
            std::memcpy(row, last, sizeof(f64) * (size_t)k);
            continue;
        }
        i64 lo = 0, hi = n_knots - 1;
        while (hi - lo > 1) {
            const i64 mid = (lo + hi) / 2;
            if (lam_path[mid] >= lam)
                lo = mid;
            else
                hi = mid;
        }
        const f64 t = (lam - lam_path[lo]) / (lam_path[hi] - lam_path[lo]);
        const f64 *blo = beta_path + lo * k;
        const f64 *bhi = beta_path + hi * k;
        for (i64 j = 0; j < k; ++j) row[j] = blo[j] + t * (bhi[j] - blo[j]);
    }
}
