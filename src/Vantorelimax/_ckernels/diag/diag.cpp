// Residual diagnostics computed in caller arenas: the auxiliary-regression tests
// (Breusch-Godfrey, Breusch-Pagan, Chow), recursive residuals with the CUSUM and
// CUSUM-of-squares statistics, autocorrelation, Ljung-Box and Jarque-Bera.
#include "diag/diag.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "_common/vexal_arena.hpp"
#include "_common/vexal_chol.hpp"
#include "_common/vexal_dense.hpp"
#include "_common/vexal_linalg.h"
#include "diag/ljung_box_arena.hpp"

using vexal::arena_cursor;

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kMaxFinite = std::numeric_limits<f64>::max();

// ---- arena layouts: each kernel carves its arena with one of these, and the
// sizers walk the same layouts without a buffer.

// An auxiliary OLS: G p x p, L p x p, g p, coef p (the whole Chow arena, the
// tail of the Breusch-Godfrey, Breusch-Pagan and CUSUM arenas).
struct ols_slices {
    f64 *G, *L, *g, *coef;
};
inline ols_slices ols_layout(arena_cursor<f64> &c, i64 p) {
    ols_slices s;
    c.take(s.G, p, p);
    c.take(s.L, p, p);
    c.take(s.g, p);
    c.take(s.coef, p);
    return s;
}

// Breusch-Godfrey: the design [1 | X | lagged eps] n x p, then the OLS.
struct bg_arena {
    f64 *design;
    ols_slices ols;
};
inline bg_arena bg_layout(arena_cursor<f64> &c, i64 n, i64 p) {
    bg_arena a;
    c.take(a.design, n, p);
    a.ols = ols_layout(c, p);
    return a;
}

// Breusch-Pagan: the scaled squared residuals n, then the OLS.
struct bp_arena {
    f64 *gvec;
    ols_slices ols;
};
inline bp_arena bp_layout(arena_cursor<f64> &c, i64 n, i64 p) {
    bp_arena a;
    c.take(a.gvec, n);
    a.ols = ols_layout(c, p);
    return a;
}

// Recursive residuals: G, L, P p x p each, Xty, beta, Px p each.
struct rr_arena {
    f64 *G, *L, *P, *Xty, *beta, *Px;
};
inline rr_arena rr_layout(arena_cursor<f64> &c, i64 p) {
    rr_arena a;
    c.take(a.G, p, p);
    c.take(a.L, p, p);
    c.take(a.P, p, p);
    c.take(a.Xty, p);
    c.take(a.beta, p);
    c.take(a.Px, p);
    return a;
}

// CUSUM series: the m = T - p recursive residuals, the full-sample OLS, then
// the recursion's arena.
struct cusum_series_arena {
    f64 *w;
    ols_slices ols;
    f64 *rr;
};
inline cusum_series_arena cusum_series_layout(arena_cursor<f64> &c, i64 m, i64 p) {
    cusum_series_arena a;
    c.take(a.w, m);
    a.ols = ols_layout(c, p);
    a.rr = rr_layout(c, p).G;
    return a;
}

// CUSUM statistic: the series' arena, then the m values of the series.
struct cusum_arena {
    f64 *series_arena, *series;
};
inline cusum_arena cusum_layout(arena_cursor<f64> &c, i64 m, i64 p) {
    cusum_arena a;
    a.series_arena = cusum_series_layout(c, m, p).w;
    c.take(a.series, m);
    return a;
}

// CUSUM of squares: the recursion's arena, then its m residuals.
struct cusumsq_arena {
    rr_arena rr;
    f64 *w;
};
inline cusumsq_arena cusumsq_layout(arena_cursor<f64> &c, i64 m, i64 p) {
    cusumsq_arena a;
    a.rr = rr_layout(c, p);
    c.take(a.w, m);
    return a;
}

inline bool finite_positive(f64 v) { return v > 0.0 && v <= kMaxFinite; }
inline bool is_finite(f64 v) { return std::fabs(v) <= kMaxFinite; }

// ---- centring of the auxiliary regressions
//
// When a design holds a constant column (every entry the same finite non-zero
// value), the regression of y on X gives the same residuals as that of
// y - ys on X - 1 xs' for any shifts that leave the constant columns alone:
// the shifted columns span the same space. Shifted by their means, the
// regressors on a level lose the level, and with it the condition number of
// order level^2 that X'X would carry. Without a constant column every shift
// is 0 and the fit is the plain one.
//
// A fit shifts every other column (and y) by its mean. The recursive
// residuals start from the first p rows alone, whose Gram matrix must stay as
// well conditioned as those rows allow: a trend shifted by its mean over the
// sample would be nearly constant there. They shift only the columns on a
// level (mean above the standard deviation), by their means over the first p
// rows. The means are taken about the last row of the rows they cover, so
// that on a level the differences are exact (the lagged columns of
// Breusch-Godfrey start with zeros, but end with values).
struct shifts {
    f64 ys;
    bool active;
};

// Scratch of the shifts, p entries each.
struct shift_sums {
    f64 *xs, *constant, *sum, *sq_sum;
};

// Whether column j of X (rows x p) is constant: every entry equal to the
// pivot's, a finite non-zero value. Exits at the first entry that differs.
inline bool constant_column(const f64 *X, i64 rows, i64 p, i64 j, const f64 *pivot) {
    const f64 v = pivot[j];
    if (!(v != 0.0 && is_finite(v))) return false;
    for (i64 t = 0; t < rows; ++t)
        if (X[t * p + j] != v) return false;
    return true;
}

// Sums of d = x - pivot over rows r0..r1-1, by column; with sq, of d^2 too.
// Along the flat row-major array in blocks of kSumRows rows against the pivot
// repeated, with one accumulator per entry of a block, folded at the end: one
// vectorised pass whatever p (row by row beyond kMaxBlock entries).
constexpr i64 kSumRows = 8, kMaxBlock = 256;

void deviation_sums(const f64 *X, i64 r0, i64 r1, i64 p, const f64 *pivot, f64 *sum, f64 *sq) {
    for (i64 j = 0; j < p; ++j) sum[j] = 0.0;
    if (sq)
        for (i64 j = 0; j < p; ++j) sq[j] = 0.0;
    i64 t = r0;
    const i64 B = p * kSumRows;
    if (B <= kMaxBlock && r1 - r0 >= kSumRows) {
        f64 pat[kMaxBlock], acc[kMaxBlock], acc2[kMaxBlock];
        for (i64 k = 0; k < B; ++k) {
            pat[k] = pivot[k % p];
            acc[k] = acc2[k] = 0.0;
        }
        for (; t + kSumRows <= r1; t += kSumRows) {
            const f64 *VEXAL_RESTRICT x = X + t * p;
            if (sq) {
                for (i64 k = 0; k < B; ++k) {
                    const f64 d = x[k] - pat[k];
                    acc[k] += d;
                    acc2[k] += d * d;
                }
            } else {
                for (i64 k = 0; k < B; ++k) acc[k] += x[k] - pat[k];
            }
        }
        for (i64 r = 0; r < kSumRows; ++r)
            for (i64 j = 0; j < p; ++j) {
                sum[j] += acc[r * p + j];
                if (sq) sq[j] += acc2[r * p + j];
            }
    }
    for (; t < r1; ++t) {
        const f64 *VEXAL_RESTRICT row = X + t * p;
        for (i64 j = 0; j < p; ++j) {
            const f64 d = row[j] - pivot[j];
            sum[j] += d;
            if (sq) sq[j] += d * d;
        }
    }
}

// The shifts into sums.xs (the other slices are scratch): `start` = rows for
// a fit, p for the recursion (levels_only).
shifts design_shifts(const f64 *y, const f64 *X, i64 rows, i64 p, i64 start, bool levels_only,
                     const shift_sums &sums) {
    shifts sh{0.0, false};
    f64 *xs = sums.xs, *constant = sums.constant;
    if (rows <= 0 || p <= 0 || start <= 0) return sh;
    const f64 *pivot = X + (start - 1) * p;
    for (i64 j = 0; j < p; ++j) {
        const bool cj = constant_column(X, rows, p, j, pivot);
        constant[j] = cj ? 1.0 : 0.0;
        sh.active |= cj;
    }
    if (!sh.active) {
        for (i64 j = 0; j < p; ++j) xs[j] = 0.0;
        return sh;
    }
    const f64 nf = (f64)rows, sf = (f64)start;
    // On a level: the squared mean above the variance (about the pivot).
    auto on_level = [&](f64 x0, f64 sum, f64 sq) {
        const f64 off = sum / nf, mean = x0 + off;
        return mean * mean > sq / nf - off * off;
    };
    deviation_sums(X, 0, start, p, pivot, xs, nullptr);
    if (levels_only) deviation_sums(X, 0, rows, p, pivot, sums.sum, sums.sq_sum);
    for (i64 j = 0; j < p; ++j) {
        const bool shift =
            constant[j] == 0.0 && (!levels_only || on_level(pivot[j], sums.sum[j], sums.sq_sum[j]));
        xs[j] = shift ? pivot[j] + xs[j] / sf : 0.0;
    }
    const f64 y0 = y[start - 1];
    f64 ys = 0.0;
    for (i64 t = 0; t < start; ++t) ys += y[t] - y0;
    bool shift_y = true;
    if (levels_only) {
        f64 ys1 = 0.0, ys2 = 0.0;
        for (i64 t = 0; t < rows; ++t) {
            const f64 d = y[t] - y0;
            ys1 += d;
            ys2 += d * d;
        }
        shift_y = on_level(y0, ys1, ys2);
    }
    if (shift_y) sh.ys = y0 + ys / sf;
    return sh;
}

// Sums of squares of e = (y - ys) - (x - xs)'b and of y - ys over the rows,
// the row loop unrolled for up to eight columns.
template <int P>
VEXAL_INLINE void residual_rows(const f64 *VEXAL_RESTRICT y, const f64 *VEXAL_RESTRICT X, i64 rows,
                                i64 p, const f64 *VEXAL_RESTRICT xs, f64 ys,
                                const f64 *VEXAL_RESTRICT b, f64 *rss_out, f64 *yss_out) {
    const i64 np = P > 0 ? P : p;
    f64 rss = 0.0, yss = 0.0;
    for (i64 r = 0; r < rows; ++r) {
        const f64 *VEXAL_RESTRICT x = X + r * np;
        f64 fit = 0.0;
#pragma GCC unroll 8
        for (i64 a = 0; a < np; ++a) fit += (x[a] - xs[a]) * b[a];
        const f64 yc = y[r] - ys;
        const f64 e = yc - fit;
        rss += e * e;
        yss += yc * yc;
    }
    *rss_out = rss;
    *yss_out = yss;
}

void residual_sums(const f64 *y, const f64 *X, i64 rows, i64 p, const f64 *xs, f64 ys, const f64 *b,
                   f64 *rss, f64 *yss) {
    switch (p) {
        case 1: return residual_rows<1>(y, X, rows, p, xs, ys, b, rss, yss);
        case 2: return residual_rows<2>(y, X, rows, p, xs, ys, b, rss, yss);
        case 3: return residual_rows<3>(y, X, rows, p, xs, ys, b, rss, yss);
        case 4: return residual_rows<4>(y, X, rows, p, xs, ys, b, rss, yss);
        case 5: return residual_rows<5>(y, X, rows, p, xs, ys, b, rss, yss);
        case 6: return residual_rows<6>(y, X, rows, p, xs, ys, b, rss, yss);
        case 7: return residual_rows<7>(y, X, rows, p, xs, ys, b, rss, yss);
        case 8: return residual_rows<8>(y, X, rows, p, xs, ys, b, rss, yss);
        default: return residual_rows<0>(y, X, rows, p, xs, ys, b, rss, yss);
    }
}

// OLS of y on X over `rows` rows through the normal equations of the centred
// design, the pivots decided by the unit-free rule for a Gram matrix of
// `rows` rows (a NaN pivot fails): G and L p x p, b and xs p (b ends as the
// coefficients of the shifted columns). DIAG_OK with the residual sum of
// squares and the sum of squares of y - ys; DIAG_AUX_SINGULAR;
// DIAG_DEGENERATE when the residual sum is not finite (NaN or infinite data).
int aux_fit(const f64 *y, const f64 *X, i64 rows, i64 p, f64 *G, f64 *L, f64 *b, f64 *xs,
            f64 *rss_out, f64 *yss_out) {
    const shifts sh = design_shifts(y, X, rows, p, rows, false, {xs, L, b, G});
    if (sh.active)
        vexal::dense::gram_with_rhs_shifted(X, y, xs, sh.ys, G, b, rows, p, false);
    else
        vexal::dense::gram_with_rhs(X, y, G, b, rows, p, false);
    if (vexal::chol_unit_free(G, 0.0, L, p, /*nan_fails*/ true, /*terms*/ rows) != 0)
        return DIAG_AUX_SINGULAR;
    vexal_forward_subst(L, b, b, p);
    vexal_backward_subst_chol_t(L, b, b, p);
    f64 rss, yss;
    residual_sums(y, X, rows, p, xs, sh.ys, b, &rss, &yss);
    if (!is_finite(rss)) return DIAG_DEGENERATE;
    *rss_out = rss;
    *yss_out = yss;
    return DIAG_OK;
}

// ---- moments of a series
//
// The mean is taken about the first value, so that on a level the
// differences are exact and the mean is right to the rounding of its own
// magnitude; the central sums are then taken about that mean and corrected
// by the mean of the deviations (the corrected two-pass scheme), so that a
// level leaves every moment as the series shifted back would give it.
struct series_scan {
    f64 mean;
    f64 max_abs;
    bool all_equal;
};

inline series_scan scan_series(const f64 *VEXAL_RESTRICT x, i64 n) {
    series_scan s{0.0, 0.0, true};
    if (n <= 0) return s;
    const f64 x0 = x[0];
    f64 d = 0.0;
    for (i64 t = 0; t < n; ++t) {
        d += x[t] - x0;
        const f64 a = std::fabs(x[t]);
        if (a > s.max_abs) s.max_abs = a;
        s.all_equal &= (x[t] == x0);
    }
    s.mean = x0 + d / (f64)n;
    return s;
}

// A series whose values differ only in their last few bits (a constant
// computed along different paths) has no spread to speak of: its second
// central moment is at most that of a few units in the last place of its
// largest value. Every value equal is degenerate too.
constexpr f64 kRoundingUlps = 4.0;
inline bool variance_is_rounding(const series_scan &s, f64 m2) {
    if (s.all_equal) return true;
    const f64 bound = kRoundingUlps * VEXAL_F64_EPS * s.max_abs;
    return m2 <= bound * bound;
}

// OLS of y_seg on X_seg over `rows` rows (aux_fit, the shifts in coef); its
// status, and on success the residual sum of squares.
int chow_segment_rss(const f64 *y_seg, const f64 *X_seg, i64 rows, i64 p, f64 *G, f64 *L, f64 *g,
                     f64 *coef, f64 *rss_out) {
    f64 yss;
    return aux_fit(y_seg, X_seg, rows, p, G, L, g, coef, rss_out, &yss);
}

// Full-sample OLS: the status of aux_fit, and on success the residual sum of
// squares and whether the fit is exact. An exact fit leaves residuals of
// rounding size only (observed below 1e-13*|y| even for cubic trends), so a
// residual norm under 64*T*eps*|y - ys| is taken as zero: the CUSUM
// statistics have no scale there.
int full_sample_fit(const f64 *y, const f64 *X, i64 T, i64 p, f64 *G, f64 *L, f64 *g, f64 *coef,
                    f64 *ssr_out, bool *exact_out) {
    f64 yss;
    const int st = aux_fit(y, X, T, p, G, L, g, coef, ssr_out, &yss);
    if (st != 0) return st;
    const f64 tol = 64.0 * (f64)T * VEXAL_F64_EPS;
    *exact_out = *ssr_out <= tol * tol * yss;
    return DIAG_OK;
}

// Full-sample OLS residual standard deviation with divisor T - p (the CUSUM
// scale): DIAG_OK, DIAG_AUX_SINGULAR when X'X is not positive definite,
// DIAG_DEGENERATE for an exact fit or non-finite data.
inline int ols_residual_sigma(const f64 *y, const f64 *X, i64 T, i64 p, f64 *G, f64 *L, f64 *g,
                              f64 *coef, f64 *sigma_out) {
    f64 ssr;
    bool exact;
    const int st = full_sample_fit(y, X, T, p, G, L, g, coef, &ssr, &exact);
    if (st != 0) return st;
    if (exact) return DIAG_DEGENERATE;
    *sigma_out = std::sqrt(ssr / (f64)(T - p));
    return DIAG_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Breusch-Godfrey

arena_size vexal_bg_arena_size(i64 n, i64 K, i64 lags) {
    const i64 p = vexal::wrap_add(vexal::wrap_add(K, lags), 1);
    return vexal::walked_size([&](auto &c, auto &) { bg_layout(c, n, p); });
}

int vexal_bg_stat(const f64 *eps, const f64 *X, i64 n, i64 K, i64 lags, f64 *arena, f64 *stat_out) {
    if (lags >= n || K < 0 || lags < 0) {  // a negative count is no regression either
        *stat_out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    const i64 p = K + lags + 1;
    // Fewer rows than regressors: the Gram matrix is singular whatever rounding
    // makes of its pivots.
    if (n < p) return DIAG_AUX_SINGULAR;
    f64 tss = 0.0;  // uncentred: the residuals are not demeaned
    for (i64 t = 0; t < n; ++t) tss += eps[t] * eps[t];
    if (!(tss <= kMaxFinite)) {  // NaN or infinite residuals
        *stat_out = kNaN;
        return DIAG_DEGENERATE;
    }

    arena_cursor<f64> c(arena);
    const bg_arena a = bg_layout(c, n, p);
    f64 *design = a.design;
    for (i64 t = 0; t < n; ++t) {
        f64 *row = design + t * p;
        row[0] = 1.0;
        const f64 *xt = X + t * K;
        for (i64 k = 0; k < K; ++k) row[1 + k] = xt[k];
        for (i64 j = 1; j <= lags; ++j) row[K + j] = t - j >= 0 ? eps[t - j] : 0.0;
    }
    // The design's first column is the constant: the fit runs on the centred
    // regressors and residuals, with the same residuals.
    f64 rss;
    const int st = chow_segment_rss(eps, design, n, p, a.ols.G, a.ols.L, a.ols.g, a.ols.coef, &rss);
    if (st == DIAG_DEGENERATE) *stat_out = kNaN;  // regressors so large that the sums overflow
    if (st != 0) return st;                       // non-finite regressors fail at a NaN pivot: 1
    *stat_out = tss > 0.0 ? (f64)n * (1.0 - rss / tss) : 0.0;
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Breusch-Pagan

arena_size vexal_bp_arena_size(i64 n, i64 p) {
    return vexal::walked_size([&](auto &c, auto &) { bp_layout(c, n, p); });
}

int vexal_bp_aux(const f64 *eps, const f64 *X_aug, i64 n, i64 p, f64 *arena, f64 *rss_out,
                 f64 *tss_out) {
    if (n == 0 || p < 0) return DIAG_TOO_FEW_OBSERVATIONS;
    f64 sum_sq = 0.0;
    for (i64 t = 0; t < n; ++t) sum_sq += eps[t] * eps[t];
    const f64 sigma2 = sum_sq / (f64)n;
    if (!finite_positive(sigma2)) return DIAG_DEGENERATE;  // also a negative n
    if (n < p) return DIAG_AUX_SINGULAR;                   // under-determined auxiliary fit

    arena_cursor<f64> c(arena);
    const bp_arena a = bp_layout(c, n, p);
    f64 *gvec = a.gvec;
    f64 gsum = 0.0;
    for (i64 t = 0; t < n; ++t) {
        gvec[t] = eps[t] * eps[t] / sigma2;
        gsum += gvec[t];
    }
    f64 rss;
    const int st = chow_segment_rss(gvec, X_aug, n, p, a.ols.G, a.ols.L, a.ols.g, a.ols.coef, &rss);
    if (st != 0) return st;

    const f64 g_mean = gsum / (f64)n;  // the scaled squares have mean 1: no level
    f64 tss = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 d = gvec[t] - g_mean;
        tss += d * d;
    }
    *rss_out = rss;
    *tss_out = tss;
    return DIAG_OK;
}

int vexal_bp_stat(const f64 *eps, const f64 *X_aug, i64 n, i64 p, i64 robust, f64 *arena,
                  f64 *stat_out) {
    *stat_out = kNaN;
    f64 rss, tss;
    const int st = vexal_bp_aux(eps, X_aug, n, p, arena, &rss, &tss);
    if (st != 0) return st;
    if (robust == 0) {
        const f64 s = (tss - rss) * 0.5;
        *stat_out = s < 0.0 ? 0.0 : s;
    } else if (tss <= 0.0) {
        *stat_out = 0.0;
    } else {
        const f64 q = rss / tss;
        f64 r2 = q < 0.0 ? 1.0 : 1.0 - q;
        if (r2 < 0.0) r2 = 0.0;
        *stat_out = r2 * (f64)n;
    }
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Chow

arena_size vexal_chow_arena_size(i64 p) {
    return vexal::walked_size([&](auto &c, auto &) { ols_layout(c, p); });
}

int vexal_chow_stat(const f64 *y, const f64 *X, i64 T, i64 p, i64 t_break, f64 *arena,
                    f64 *stat_out) {
    if (2 * p >= T || p < 0) {
        *stat_out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    if (t_break <= 0 || t_break >= T) {
        *stat_out = kNaN;
        return DIAG_OPTION_OUT_OF_RANGE;
    }
    // A segment with fewer rows than regressors cannot be fitted; its Gram matrix
    // is singular even when rounding lets the Cholesky through.
    if (t_break < p || T - t_break < p) return DIAG_AUX_SINGULAR;
    arena_cursor<f64> c(arena);
    const ols_slices o = ols_layout(c, p);
    f64 *G = o.G, *L = o.L, *g = o.g, *coef = o.coef;
    f64 rss_c, rss_1, rss_2;
    int st = chow_segment_rss(y, X, T, p, G, L, g, coef, &rss_c);
    if (st == 0) st = chow_segment_rss(y, X, t_break, p, G, L, g, coef, &rss_1);
    if (st == 0)
        st = chow_segment_rss(y + t_break, X + t_break * p, T - t_break, p, G, L, g, coef, &rss_2);
    if (st == DIAG_DEGENERATE) *stat_out = kNaN;  // NaN or infinite responses
    if (st != 0) return st;
    const f64 rss_u = rss_1 + rss_2;
    *stat_out = ((rss_c - rss_u) / (f64)p) / (rss_u / (f64)(T - 2 * p));
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Recursive residuals and CUSUM

namespace {

// Rows p..T-1 folded into U (1/d on its diagonal) and b, as described below,
// the recursive residuals into w; whether all are finite. Unrolled for up to
// eight columns.
template <int P>
VEXAL_INLINE bool fold_rows_p(const f64 *VEXAL_RESTRICT y, const f64 *VEXAL_RESTRICT X, i64 T,
                              i64 p, const f64 *VEXAL_RESTRICT xs, f64 ys, f64 *VEXAL_RESTRICT U,
                              f64 *VEXAL_RESTRICT b, f64 *VEXAL_RESTRICT r, f64 *VEXAL_RESTRICT w) {
    const i64 np = P > 0 ? P : p;
    bool finite = true;
    for (i64 t = np; t < T; ++t) {
        const f64 *VEXAL_RESTRICT xr = X + t * np;
#pragma GCC unroll 8
        for (i64 k = 0; k < np; ++k) r[k] = xr[k] - xs[k];
        f64 yr = y[t] - ys, v = 1.0;
#pragma GCC unroll 8
        for (i64 k = 0; k < np; ++k) {
            f64 *VEXAL_RESTRICT Uk = U + k * np;
            const f64 xk = r[k], idk = Uk[k];
            const f64 v1 = v + xk * xk * idk;
            const f64 inv = 1.0 / v1;
            const f64 ck = v * inv, sk = xk * idk * inv;
            Uk[k] = idk * ck;
#pragma GCC unroll 8
            for (i64 j = k + 1; j < np; ++j) {
                const f64 u = Uk[j], xj = r[j];
                r[j] = xj - xk * u;
                Uk[j] = ck * u + sk * xj;
            }
            const f64 bk = b[k], yv = yr;
            yr = yv - xk * bk;
            b[k] = ck * bk + sk * yv;
            v = v1;
        }
        const f64 wt = yr / std::sqrt(v);
        w[t - np] = wt;
        finite &= is_finite(wt);
    }
    return finite;
}

bool fold_rows(const f64 *y, const f64 *X, i64 T, i64 p, const f64 *xs, f64 ys, f64 *U, f64 *b,
               f64 *r, f64 *w) {
    switch (p) {
        case 1: return fold_rows_p<1>(y, X, T, p, xs, ys, U, b, r, w);
        case 2: return fold_rows_p<2>(y, X, T, p, xs, ys, U, b, r, w);
        case 3: return fold_rows_p<3>(y, X, T, p, xs, ys, U, b, r, w);
        case 4: return fold_rows_p<4>(y, X, T, p, xs, ys, U, b, r, w);
        case 5: return fold_rows_p<5>(y, X, T, p, xs, ys, U, b, r, w);
        case 6: return fold_rows_p<6>(y, X, T, p, xs, ys, U, b, r, w);
        case 7: return fold_rows_p<7>(y, X, T, p, xs, ys, U, b, r, w);
        case 8: return fold_rows_p<8>(y, X, T, p, xs, ys, U, b, r, w);
        default: return fold_rows_p<0>(y, X, T, p, xs, ys, U, b, r, w);
    }
}

}  // namespace

// The recursion runs on the design centred as above (the predictions, their
// variances and so the residuals are those of the original columns, without
// the level), in square-root information form: X'X of the rows so far is
// R'R with R = D^1/2 U, U unit upper triangular, and X'y is R'D^-1/2 b.
// Each row [x, y] is folded in by Gentleman's square-root-free rotations:
// x and y are eliminated against U and b (what remains of y is the
// prediction error y - x'beta of the rows before), and the weight of the row
// falls from 1 to 1/(1 + x'(X'X)^-1 x), so that the recursive residual is
// what remains of y times the square root of that weight. Orthogonal updates
// keep the recursion accurate where updating (X'X)^-1 by rank-one steps
// loses every digit (a cubic trend over a few thousand rows). The weight is
// carried as its reciprocal v (v' = v + x_k^2 / d_k, a sum of positive terms)
// and 1/d_k on U's diagonal, so that each rotation costs one division off the
// chain of dependent operations: c = v/v', s = x_k/(d_k v'), 1/d_k' = c/d_k.
int vexal_recursive_residuals(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *w_out) {
    if (T == 0 || p >= T || p < 0) return DIAG_TOO_FEW_OBSERVATIONS;
    arena_cursor<f64> c(arena);
    const rr_arena a = rr_layout(c, p);
    f64 *G = a.G, *L = a.L, *U = a.P, *b = a.Xty;
    const shifts sh = design_shifts(y, X, T, p, p, true, {a.Px, L, a.beta, U});
    if (sh.active)
        vexal::dense::gram_with_rhs_shifted(X, y, a.Px, sh.ys, G, b, p, p, false);
    else
        vexal::dense::gram_with_rhs(X, y, G, b, p, p, false);
    if (vexal::chol_unit_free(G, 0.0, L, p, /*nan_fails*/ true, /*terms*/ p) != 0)
        return DIAG_AUX_SINGULAR;
    // R = L': d_k = L_kk^2, U_kj = L_jk / L_kk, b_k = (L^-1 X'y)_k / L_kk.
    vexal_forward_subst(L, b, b, p);
    for (i64 k = 0; k < p; ++k) {
        const f64 lkk = L[k * p + k];
        f64 *Uk = U + k * p;
        for (i64 j = 0; j < k; ++j) Uk[j] = 0.0;
        Uk[k] = 1.0 / (lkk * lkk);
        for (i64 j = k + 1; j < p; ++j) Uk[j] = L[j * p + k] / lkk;
        b[k] /= lkk;
    }
    f64 *VEXAL_RESTRICT xs = a.beta, *VEXAL_RESTRICT r = a.Px;
    for (i64 k = 0; k < p; ++k) xs[k] = a.Px[k];

    const bool finite = fold_rows(y, X, T, p, xs, sh.ys, U, b, r, w_out);
    return finite ? DIAG_OK : DIAG_DEGENERATE;  // else NaN or infinite data
}

int vexal_cusum_series(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *series_out) {
    if (T == 0 || p >= T || p < 0) return DIAG_TOO_FEW_OBSERVATIONS;
    const i64 m = T - p;
    arena_cursor<f64> c(arena);
    const cusum_series_arena a = cusum_series_layout(c, m, p);
    f64 *w = a.w;
    const int st = vexal_recursive_residuals(y, X, T, p, a.rr, w);
    if (st != 0) return st;
    f64 sigma;
    const int sst = ols_residual_sigma(y, X, T, p, a.ols.G, a.ols.L, a.ols.g, a.ols.coef, &sigma);
    if (sst != 0) return sst;
    f64 acc = 0.0;
    for (i64 i = 0; i < m; ++i) {
        acc += w[i];
        series_out[i] = acc / sigma;
    }
    return DIAG_OK;
}

arena_size vexal_cusum_arena_size(i64 T, i64 p) {
    const i64 m = vexal::wrap_sub(T, p);
    return vexal::walked_size([&](auto &c, auto &) { cusum_layout(c, m, p); });
}

int vexal_cusum_stat(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *stat_out) {
    if (T == 0 || p >= T || p < 0) {
        *stat_out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    const i64 m = T - p;
    arena_cursor<f64> c(arena);
    const cusum_arena a = cusum_layout(c, m, p);
    f64 *series = a.series;
    const int st = vexal_cusum_series(y, X, T, p, a.series_arena, series);
    if (st != 0) {
        *stat_out = kNaN;
        return st;
    }
    const f64 sqrt_m = std::sqrt((f64)m);
    f64 best = 0.0;
    for (i64 i = 0; i < m; ++i) {
        const f64 val = std::fabs(series[i]) / (sqrt_m + 2.0 * (f64)i / sqrt_m);
        if (i == 0 || val > best) best = val;
    }
    *stat_out = best;
    return DIAG_OK;
}

arena_size vexal_cusumsq_arena_size(i64 T, i64 p) {
    const i64 m = vexal::wrap_sub(T, p);
    return vexal::walked_size([&](auto &c, auto &) { cusumsq_layout(c, m, p); });
}

int vexal_cusumsq_stat(const f64 *y, const f64 *X, i64 T, i64 p, i64 *n_out, f64 *arena,
                       f64 *stat_out) {
    if (p >= T || p < 0) {
        *n_out = 0;
        *stat_out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    const i64 m = T - p;
    *n_out = m;
    arena_cursor<f64> c(arena);
    const cusumsq_arena a = cusumsq_layout(c, m, p);
    f64 *w = a.w;
    const int st = vexal_recursive_residuals(y, X, T, p, a.rr.G, w);
    if (st != 0) {
        *stat_out = kNaN;
        return st;
    }
    // Recursive residuals of an exact fit are rounding noise and their squared
    // shares arbitrary. The full-sample fit tells (its residual sum of squares
    // equals the recursive one), run in the recursion's slices, now free.
    f64 ssr;
    bool exact;
    if (full_sample_fit(y, X, T, p, a.rr.G, a.rr.L, a.rr.Xty, a.rr.beta, &ssr, &exact) == 0 &&
        exact) {
        *stat_out = kNaN;
        return DIAG_DEGENERATE;
    }
    f64 total_sq = 0.0;
    for (i64 i = 0; i < m; ++i) total_sq += w[i] * w[i];
    f64 acc = 0.0, best = 0.0;
    const f64 mf = (f64)m;
    for (i64 i = 0; i < m; ++i) {
        acc += w[i] * w[i];
        const f64 dev = std::fabs(acc / total_sq - (f64)(i + 1) / mf);
        if (i == 0 || dev > best) best = dev;
    }
    *stat_out = best / std::numbers::sqrt2;
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Autocorrelation, Ljung-Box, Jarque-Bera

int vexal_acorr(const f64 *x, i64 n, i64 L, f64 *z_scratch, f64 *out) {
    if (n <= 0) {
        for (i64 k = 0; k <= L; ++k) out[k] = kNaN;
        return DIAG_DEGENERATE;
    }
    const series_scan s = scan_series(x, n);
    // Deviations from the mean, then less their own mean (what the rounding
    // of the mean left), in a second loop so that the two shifts are never
    // folded into one.
    f64 *VEXAL_RESTRICT z = z_scratch;
    f64 dsum = 0.0;
    for (i64 t = 0; t < n; ++t) {
        z[t] = x[t] - s.mean;
        dsum += z[t];
    }
    const f64 delta = dsum / (f64)n;
    f64 denom = 0.0;
    for (i64 t = 0; t < n; ++t) {
        z[t] -= delta;
        denom += z[t] * z[t];
    }
    if (!finite_positive(denom) || variance_is_rounding(s, denom / (f64)n)) {
        for (i64 k = 0; k <= L; ++k) out[k] = kNaN;
        return DIAG_DEGENERATE;
    }
    if (L < 0) return DIAG_OK;  // out holds L + 1 = 0 entries
    out[0] = 1.0;
    if (L == 0) return DIAG_OK;
    const i64 lmax = L < n - 1 ? L : n - 1;
    for (i64 ell = 1; ell <= lmax; ++ell) {
        f64 num = 0.0;
        const f64 *VEXAL_RESTRICT a = z + ell;
        const f64 *VEXAL_RESTRICT b = z;
        for (i64 t = 0; t < n - ell; ++t) num += a[t] * b[t];
        out[ell] = num / denom;
    }
    for (i64 ell = n; ell <= L; ++ell) out[ell] = 0.0;
    return DIAG_OK;
}

arena_size vexal_lb_arena_size(i64 n, i64 L) {
    return vexal::walked_size([&](auto &c, auto &) {
        f64 *z, *acorr;
        vexal::diag::lb_layout(c, n, L, z, acorr);
    });
}

int vexal_lb_stat(const f64 *x, i64 n, i64 L, f64 *z_scratch, f64 *acorr_scratch, f64 *out) {
    if (n < 2) {
        *out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    if (L >= n) {
        L = n - 1;
    } else if (L < 1) {
        *out = kNaN;
        return DIAG_BAD_LAGS;
    }
    const int st = vexal_acorr(x, n, L, z_scratch, acorr_scratch);
    if (st != 0) {
        *out = kNaN;
        return st;
    }
    const f64 nf = (f64)n;
    f64 q = 0.0;
    for (i64 k = 1; k <= L; ++k) q += acorr_scratch[k] * acorr_scratch[k] / (f64)(n - k);
    *out = nf * (nf + 2.0) * q;
    return DIAG_OK;
}

int vexal_jb_stat(const f64 *x, i64 n, f64 *out) {
    if (n == 0) {
        *out = kNaN;
        return DIAG_TOO_FEW_OBSERVATIONS;
    }
    const series_scan s = scan_series(x, n);
    const f64 nf = (f64)n;
    // Central sums about the mean, corrected by the mean deviation delta:
    // sum (d - delta)^k from the sums of d, d^2, d^3, d^4.
    f64 s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 d = x[t] - s.mean;
        const f64 d2 = d * d;
        s1 += d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    const f64 delta = s1 / nf, a2 = s2 / nf, a3 = s3 / nf, a4 = s4 / nf;
    const f64 dd = delta * delta;
    const f64 m2 = a2 - dd;
    const f64 m3 = a3 - 3.0 * delta * a2 + 2.0 * dd * delta;
    const f64 m4 = a4 - 4.0 * delta * a3 + 6.0 * dd * a2 - 3.0 * dd * dd;
    if (!finite_positive(m2) || variance_is_rounding(s, m2)) {  // a negative n too
        *out = kNaN;
        return DIAG_DEGENERATE;
    }
    const f64 skew = m3 / std::pow(m2, 1.5);
    const f64 kurt = m4 / (m2 * m2);
    const f64 ek = kurt - 3.0;
    *out = nf * (skew * skew / 6.0 + ek * ek / 24.0);
    return n < 10 ? DIAG_TOO_FEW_OBSERVATIONS : DIAG_OK;
}
