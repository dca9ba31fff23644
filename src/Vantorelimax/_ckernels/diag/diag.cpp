// Residual diagnostics computed in caller arenas: the auxiliary-regression tests
// (Breusch-Godfrey, Breusch-Pagan, Chow), recursive residuals with the CUSUM and
// CUSUM-of-squares statistics, autocorrelation, Ljung-Box and Jarque-Bera.
#include "diag/diag.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "_common/vexal_arena.hpp"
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

inline f64 row_dot(const f64 *VEXAL_RESTRICT a, const f64 *VEXAL_RESTRICT b, i64 p) {
    f64 s = 0.0;
    for (i64 k = 0; k < p; ++k) s += a[k] * b[k];
    return s;
}

// Sum of the series plus what the degenerate-variance test needs: the largest
// magnitude and whether every value equals the first.
struct series_scan {
    f64 sum;
    f64 max_abs;
    bool all_equal;
};

inline series_scan scan_series(const f64 *x, i64 n) {
    series_scan s{0.0, 0.0, true};
    const f64 x0 = n > 0 ? x[0] : 0.0;
    for (i64 t = 0; t < n; ++t) {
        s.sum += x[t];
        const f64 a = std::fabs(x[t]);
        if (a > s.max_abs) s.max_abs = a;
        s.all_equal &= (x[t] == x0);
    }
    return s;
}

// A constant series whose mean is not exact leaves a centred second moment that
// is pure rounding: every centred value equals the error of the mean, at most
// about n*eps*max|x|. Such a moment, or one of all-equal values, is degenerate.
inline bool variance_is_rounding(const series_scan &s, i64 n, f64 m2) {
    if (s.all_equal) return true;
    const f64 bound = (f64)n * VEXAL_F64_EPS * s.max_abs;
    return m2 <= bound * bound;
}

// OLS of y_seg on X_seg over `rows` rows; the Cholesky status, and on success the
// residual sum of squares.
int chow_segment_rss(const f64 *y_seg, const f64 *X_seg, i64 rows, i64 p, f64 *G, f64 *L, f64 *g,
                     f64 *coef, f64 *rss_out) {
    vexal_gram(X_seg, G, rows, p);
    vexal_gram_rhs(X_seg, y_seg, g, rows, p);
    const int st = vexal_chol_solve(G, g, coef, L, p);
    if (st != 0) return st;
    f64 rss = 0.0;
    for (i64 r = 0; r < rows; ++r) {
        const f64 e = y_seg[r] - row_dot(X_seg + r * p, coef, p);
        rss += e * e;
    }
    *rss_out = rss;
    return 0;
}

// Full-sample OLS: the Cholesky status; on success the residual sum of squares
// and whether the fit is exact. An exact fit leaves residuals of rounding size
// only (observed below 1e-13*|y| even for cubic trends), so a residual norm under
// 64*T*eps*|y| is taken as zero: the CUSUM statistics have no scale there.
int full_sample_fit(const f64 *y, const f64 *X, i64 T, i64 p, f64 *G, f64 *L, f64 *g, f64 *coef,
                    f64 *ssr_out, bool *exact_out) {
    if (chow_segment_rss(y, X, T, p, G, L, g, coef, ssr_out) != 0) return 1;
    f64 yty = 0.0;
    for (i64 t = 0; t < T; ++t) yty += y[t] * y[t];
    const f64 tol = 64.0 * (f64)T * VEXAL_F64_EPS;
    *exact_out = *ssr_out <= tol * tol * yty;
    return 0;
}

// Full-sample OLS residual standard deviation with divisor T - p (the CUSUM
// scale): DIAG_OK, DIAG_AUX_SINGULAR when X'X is not positive
// definite, DIAG_DEGENERATE for an exact fit.
inline int ols_residual_sigma(const f64 *y, const f64 *X, i64 T, i64 p, f64 *G, f64 *L, f64 *g,
                              f64 *coef, f64 *sigma_out) {
    f64 ssr;
    bool exact;
    if (full_sample_fit(y, X, T, p, G, L, g, coef, &ssr, &exact) != 0) return DIAG_AUX_SINGULAR;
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
    if (lags >= n) {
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
    f64 *design = a.design, *G = a.ols.G, *L = a.ols.L, *g = a.ols.g, *coef = a.ols.coef;
    for (i64 t = 0; t < n; ++t) {
        f64 *row = design + t * p;
        row[0] = 1.0;
        const f64 *xt = X + t * K;
        for (i64 k = 0; k < K; ++k) row[1 + k] = xt[k];
        for (i64 j = 1; j <= lags; ++j) row[K + j] = t - j >= 0 ? eps[t - j] : 0.0;
    }
    vexal_gram(design, G, n, p);
    vexal_gram_rhs(design, eps, g, n, p);
    if (vexal_chol_solve(G, g, coef, L, p) != 0) return DIAG_AUX_SINGULAR;

    f64 rss = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 e = eps[t] - row_dot(design + t * p, coef, p);
        rss += e * e;
    }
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
    if (n == 0) return DIAG_TOO_FEW_OBSERVATIONS;
    f64 sum_sq = 0.0;
    for (i64 t = 0; t < n; ++t) sum_sq += eps[t] * eps[t];
    const f64 sigma2 = sum_sq / (f64)n;
    if (!finite_positive(sigma2)) return DIAG_DEGENERATE;  // also a negative n
    if (n < p) return DIAG_AUX_SINGULAR;                   // under-determined auxiliary fit

    arena_cursor<f64> c(arena);
    const bp_arena a = bp_layout(c, n, p);
    f64 *gvec = a.gvec, *G = a.ols.G, *L = a.ols.L, *rhs = a.ols.g, *coef = a.ols.coef;
    f64 gsum = 0.0;
    for (i64 t = 0; t < n; ++t) {
        gvec[t] = eps[t] * eps[t] / sigma2;
        gsum += gvec[t];
    }
    vexal_gram(X_aug, G, n, p);
    vexal_gram_rhs(X_aug, gvec, rhs, n, p);
    if (vexal_chol_solve(G, rhs, coef, L, p) != 0) return DIAG_AUX_SINGULAR;

    const f64 g_mean = gsum / (f64)n;
    f64 rss = 0.0, tss = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 e = gvec[t] - row_dot(X_aug + t * p, coef, p);
        const f64 d = gvec[t] - g_mean;
        rss += e * e;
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
    if (2 * p >= T) {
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
    if (chow_segment_rss(y, X, T, p, G, L, g, coef, &rss_c) != 0) return DIAG_AUX_SINGULAR;
    if (chow_segment_rss(y, X, t_break, p, G, L, g, coef, &rss_1) != 0) return DIAG_AUX_SINGULAR;
    if (chow_segment_rss(y + t_break, X + t_break * p, T - t_break, p, G, L, g, coef, &rss_2) != 0)
        return DIAG_AUX_SINGULAR;
    const f64 rss_u = rss_1 + rss_2;
    *stat_out = ((rss_c - rss_u) / (f64)p) / (rss_u / (f64)(T - 2 * p));
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Recursive residuals and CUSUM

int vexal_recursive_residuals(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *w_out) {
    if (T == 0 || p >= T) return DIAG_TOO_FEW_OBSERVATIONS;
    arena_cursor<f64> c(arena);
    const rr_arena a = rr_layout(c, p);
    f64 *G = a.G, *L = a.L, *P = a.P, *Xty = a.Xty, *beta = a.beta, *Px = a.Px;
    vexal_gram(X, G, p, p);
    vexal_gram_rhs(X, y, Xty, p, p);
    if (vexal_chol_inv(G, P, L, p) != 0) return DIAG_AUX_SINGULAR;
    vexal_matvec(P, Xty, beta, p, p);  // exact fit on the first p rows

    for (i64 t = p; t < T; ++t) {
        const f64 *xt = X + t * p;
        const f64 e = y[t] - row_dot(xt, beta, p);
        vexal_matvec(P, xt, Px, p, p);
        const f64 ft = 1.0 + row_dot(xt, Px, p);
        const f64 inv_ft = 1.0 / ft;
        w_out[t - p] = e / std::sqrt(ft);
        const f64 c = e * inv_ft;
        for (i64 a = 0; a < p; ++a) beta[a] += c * Px[a];
        for (i64 a = 0; a < p; ++a) {
            const f64 s = inv_ft * Px[a];
            f64 *Pa = P + a * p;
            for (i64 b = 0; b < p; ++b) Pa[b] -= s * Px[b];
        }
    }
    return DIAG_OK;
}

int vexal_cusum_series(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *series_out) {
    if (T == 0 || p >= T) return DIAG_TOO_FEW_OBSERVATIONS;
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
    if (T == 0 || p >= T) {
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
    if (p >= T) {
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
    const f64 mu = s.sum / (f64)n;
    f64 denom = 0.0;
    for (i64 t = 0; t < n; ++t) {
        z_scratch[t] = x[t] - mu;
        denom += z_scratch[t] * z_scratch[t];
    }
    if (!finite_positive(denom) || variance_is_rounding(s, n, denom / (f64)n)) {
        for (i64 k = 0; k <= L; ++k) out[k] = kNaN;
        return DIAG_DEGENERATE;
    }
    if (L < 0) return DIAG_OK;  // out holds L + 1 = 0 entries
    out[0] = 1.0;
    if (L == 0) return DIAG_OK;
    const i64 lmax = L < n - 1 ? L : n - 1;
    for (i64 ell = 1; ell <= lmax; ++ell) {
        f64 num = 0.0;
        const f64 *VEXAL_RESTRICT a = z_scratch + ell;
        const f64 *VEXAL_RESTRICT b = z_scratch;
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
    const f64 mean = s.sum / nf;
    f64 s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 d = x[t] - mean;
        const f64 d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    const f64 m2 = s2 / nf, m3 = s3 / nf, m4 = s4 / nf;
    if (!finite_positive(m2) || variance_is_rounding(s, n, m2)) {  // a negative n too
        *out = kNaN;
        return DIAG_DEGENERATE;
    }
    const f64 skew = m3 / std::pow(m2, 1.5);
    const f64 kurt = m4 / (m2 * m2);
    const f64 ek = kurt - 3.0;
    *out = nf * (skew * skew / 6.0 + ek * ek / 24.0);
    return n < 10 ? DIAG_TOO_FEW_OBSERVATIONS : DIAG_OK;
}
