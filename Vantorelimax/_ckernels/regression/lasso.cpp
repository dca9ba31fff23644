// Lasso kernels on the Gram form: coordinate descent, the LARS-lasso path and
// its evaluation between knots. Nothing allocates.
#include "lasso.h"

#include <cmath>
#include <cstring>

#include "cd_sweeps.h"
#include "regression.h"

namespace {

constexpr f64 kLargest = 1.7976931348623157e308;
constexpr f64 kDenomFloor = 1e-14;
// An inactive correlation within kTieRel * lam_path[0] of the entering one
// counts as tied with it: tied variables are settled in the same step.
constexpr f64 kTieRel = 1e-11;
// A tied column whose Schur complement against the active set is below this
// fraction of its diagonal is taken as linearly dependent and stays out.
constexpr f64 kDependentRel = 1e-10;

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

// G_AA = G restricted to the active set (indices increasing, row stride na).
inline void gather_active(const f64 *G, const f64 *active, i64 k, i64 na, f64 *G_AA) {
    i64 a = 0;
    for (i64 i = 0; i < k; ++i) {
        if (active[i] == 0.0) continue;
        i64 b = 0;
        for (i64 j = 0; j < k; ++j)
            if (active[j] != 0.0) G_AA[a * na + b++] = G[i * k + j];
        ++a;
    }
}

// True when column j of G is numerically independent of the active columns:
// its Schur complement G_jj - G_jA G_AA^-1 G_Aj stays above a fraction of G_jj.
// Uses G_AA, s_A and w as scratch.
bool independent_of_active(const f64 *G, const f64 *active, i64 k, i64 na, i64 j, f64 *G_AA,
                           f64 *s_A, f64 *w) {
    const f64 gjj = G[j * k + j];
    if (!(gjj > 0.0)) return false;
    gather_active(G, active, k, na, G_AA);
    i64 a = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) s_A[a++] = G[i * k + j];
    vexal_solve_small(G_AA, s_A, na, w);
    f64 schur = gjj;
    a = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) schur -= G[j * k + i] * w[a++];
    return schur > kDependentRel * gjj;  // false for NaN
}

// Solves the active system G_AA w = signs_A over the flagged set (w compact,
// in increasing index order); returns its size.
i64 solve_active(const f64 *G, const f64 *signs, const f64 *active, i64 k, f64 *G_AA, f64 *s_A,
                 f64 *w) {
    i64 na = 0;
    for (i64 i = 0; i < k; ++i)
        if (active[i] != 0.0) s_A[na++] = signs[i];
    gather_active(G, active, k, na, G_AA);
    vexal_solve_small(G_AA, s_A, na, w);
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
                if (mark[i] != 0.0 && active[i] != 0.0 && (i == blocking || !(signs[i] * x[i] > 0.0))) {
                    active[i] = 0.0;
                    x[i] = 0.0;
                }
        }
    }
}

}  // namespace

i64 vexal_lasso_gram_cd(const f64 *G, const f64 *g, i64 k, f64 alpha, i64 max_iter, f64 tol,
                        f64 *coef, f64 *Gcoef) {
    for (i64 i = 0; i < k; ++i) {
        coef[i] = 0.0;
        Gcoef[i] = 0.0;
    }
    if (max_iter <= 0) return REGRESSION_NON_CONVERGENT;
    if (k <= 0) return tol > 0.0 ? REGRESSION_OK : REGRESSION_NON_CONVERGENT;
    return vexal::regression_detail::cd_run<false>(G, g, k, alpha, 0.0, max_iter, tol, coef,
                                                   Gcoef);
}

i64 vexal_lars_lasso_gram(const f64 *G, const f64 *c, i64 k, i64 max_iter, f64 tol,
                          f64 *lam_path, f64 *beta_path, i64 *n_knots, f64 *work) {
    f64 *beta = work;
    f64 *signs = beta + k;
    f64 *r = signs + k;
    f64 *s_A = r + k;
    f64 *w = s_A + k;
    f64 *d = w + k;
    f64 *Gd = d + k;
    f64 *G_AA = Gd + k;
    f64 *active = G_AA + (k > 0 ? k * k : 0);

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
    if (lam <= tol) {
        *n_knots = 1;
        return REGRESSION_OK;
    }
    if (max_iter <= 0) {
        *n_knots = 1;
        return REGRESSION_NON_CONVERGENT;
    }
    const f64 tie_tol = kTieRel * lam;
    i64 knot = 1, n_active = 0;
    bool dropped = false;

    for (;;) {
        if (!dropped) {
            i64 new_var = -1;
            f64 best = -1.0;
            for (i64 j = 0; j < k; ++j) {
                if (active[j] != 0.0) continue;
                const f64 a = std::fabs(r[j]);
                if (a > best) {
                    best = a;
                    new_var = j;
                }
            }
            if (new_var >= 0) {
                active[new_var] = 1.0;
                signs[new_var] = r[new_var] > 0.0 ? 1.0 : -1.0;
                lam = std::fabs(r[new_var]);
                ++n_active;
                // Correlations tied with the entering one are candidates to
                // enter with it, unless the column depends linearly on the
                // active ones. Gd marks them until the direction is formed.
                bool tied = false;
                for (i64 j = 0; j < k; ++j) Gd[j] = 0.0;
                for (i64 j = 0; j < k; ++j) {
                    if (active[j] != 0.0 || !(std::fabs(r[j]) >= lam - tie_tol)) continue;
                    if (!independent_of_active(G, active, k, n_active, j, G_AA, s_A, w)) continue;
                    active[j] = 1.0;
                    signs[j] = r[j] > 0.0 ? 1.0 : -1.0;
                    Gd[j] = 1.0;
                    ++n_active;
                    tied = true;
                }
                if (tied) {
                    Gd[new_var] = 1.0;
                    settle_tied_entries(G, k, active, signs, Gd, d, G_AA, s_A, w);
                    n_active = 0;
                    for (i64 j = 0; j < k; ++j) n_active += active[j] != 0.0;
                }
            } else if (n_active == 0) {
                *n_knots = knot;
                return REGRESSION_OK;
            }
        } else if (n_active == 0) {
            *n_knots = knot;
            return REGRESSION_NON_CONVERGENT;
        }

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

        const f64 A_scalar = 1.0 / std::sqrt(sw);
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

        f64 step = lam / A_scalar;
        for (i64 j = 0; j < k; ++j) {
            if (active[j] != 0.0) continue;
            const f64 denom1 = A_scalar - Gd[j];
            const f64 denom2 = A_scalar + Gd[j];
            if (denom1 > kDenomFloor) {
                const f64 t = (lam - r[j]) / denom1;
                if (t > 0.0 && t < step) step = t;
            }
            if (denom2 > kDenomFloor) {
                const f64 t = (lam + r[j]) / denom2;
                if (t > 0.0 && t < step) step = t;
            }
        }
        i64 drop_var = -1;
        for (i64 i = 0; i < k; ++i) {
            if (active[i] == 0.0 || d[i] == 0.0) continue;
            const f64 t = -beta[i] / d[i];
            if (t > 0.0 && t < step) {
                step = t;
                drop_var = i;
            }
        }

        for (i64 j = 0; j < k; ++j) {
            beta[j] += step * d[j];
            r[j] -= step * Gd[j];
        }
        lam -= A_scalar * step;
        if (lam > -tol && lam < 0.0) lam = 0.0;

        lam_path[knot] = lam;
        dropped = drop_var >= 0;
        if (dropped) {
            active[drop_var] = 0.0;
            beta[drop_var] = 0.0;
            --n_active;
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
