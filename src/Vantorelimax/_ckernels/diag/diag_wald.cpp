// HAC long-run covariance with three kernels and four bandwidth rules, the Wald
// statistic from a mean and a covariance, and the Wald tests on means,
// covariances and raw second moments, all in caller arenas.
#include "diag/diag_wald.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "_common/vexal_arena.hpp"
#include "_common/vexal_chol.hpp"
#include "_common/vexal_dense.hpp"
#include "_common/vexal_linalg.h"

using vexal::arena_cursor;

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kMaxFinite = std::numeric_limits<f64>::max();

// Andrews' (1991) plug-in constant c and characteristic exponent q of the
// Bartlett, Parzen and quadratic-spectral kernels, in KernelID order.
constexpr kernel_inp_t KERNEL_SPECS[3] = {{1.1447, 1.0}, {2.6614, 2.0}, {1.3221, 2.0}};

// Wooldridge's rule floor(4 (n/100)^(2/9)).
constexpr f64 kWooldridgeScale = 4.0;
constexpr f64 kWooldridgeExponent = 0.2222222222222222;  // 2/9

// Andrews' AR(1) plug-in: the fitted coefficient is held inside +-kMaxAr1.
constexpr f64 kMaxAr1 = 0.999;

// Quadratic-spectral weight 25/(12 pi^2 x^2) (sin z / z - cos z), z = 6 pi x/5;
// below kQsTiny |x| the weight is its limit 1.
constexpr f64 kSixPi = 18.84955592153876;
constexpr f64 kTwelvePiSquared = 118.4352528130723;
constexpr f64 kQsTiny = 1e-8;

// How far a matrix target may be from symmetric: |up - low| <= atol + rtol |low|.
constexpr f64 kTargetAtol = 1e-8;
constexpr f64 kTargetRtol = 1e-5;

// A pivot of the HAC covariance, scaled to a unit diagonal, at or below
// (kPivotTol p + n) eps counts as zero (see wald_stat_from_dev).
constexpr f64 kPivotTol = 16.0;
// A statistic in (-kNegligibleW, 0) is rounding of a zero and reported as 0.
constexpr f64 kNegligibleW = 1e-12;

// Moment columns of a q x q matrix test: the q(q + 1)/2 entries of its upper
// triangle (wrapping for an impossible q, as every count).
inline i64 triangle_count(i64 q) { return vexal::wrap_mul(q, vexal::wrap_add(q, 1)) / 2; }

// ---- arena layouts: the tests carve their arenas with these and the sizers
// walk them without a buffer.

// What every test needs for p moment columns: mean p, gamma p x p, omega
// p x p, dev p, factor p x p, solved p, the bandwidth scratch p; the pivots
// (p) in the int arena.
struct hac_slices {
    f64 *mean, *gamma, *omega, *dev, *factor, *solved, *bw;
    i64 *pivots;
};
inline hac_slices hac_layout(arena_cursor<f64> &c, arena_cursor<i64> &ic, i64 p) {
    hac_slices s;
    c.take(s.mean, p);
    c.take(s.gamma, p, p);
    c.take(s.omega, p, p);
    c.take(s.dev, p);
    c.take(s.factor, p, p);
    c.take(s.solved, p);
    c.take(s.bw, p);
    ic.take(s.pivots, p);
    return s;
}

// Mean test: the moments n x q, then the HAC slices of q columns.
struct mean_arena {
    f64 *moments;
    hac_slices hac;
};
inline mean_arena mean_layout(arena_cursor<f64> &c, arena_cursor<i64> &ic, i64 n, i64 q) {
    mean_arena a;
    c.take(a.moments, n, q);
    a.hac = hac_layout(c, ic, q);
    return a;
}

// Matrix tests on v = q(q + 1)/2 moment columns: the target's upper triangle v,
// the centred rows n x q (covariance test only), the moments n x v, then the
// HAC slices of v columns.
struct matrix_arena {
    f64 *target_vec, *centered, *moments;
    hac_slices hac;
};
inline matrix_arena matrix_layout(arena_cursor<f64> &c, arena_cursor<i64> &ic, i64 n, i64 q,
                                  bool centered) {
    const i64 v = triangle_count(q);
    matrix_arena a;
    c.take(a.target_vec, v);
    a.centered = centered ? c.take(n, q) : nullptr;
    c.take(a.moments, n, v);
    a.hac = hac_layout(c, ic, v);
    return a;
}

inline bool valid_kernel(KernelID k) { return k >= BARTLETT && k <= QS; }
inline bool is_finite(f64 v) { return std::fabs(v) <= kMaxFinite; }

inline f64 col_mean(const f64 *y, i64 n, i64 stride) {
    f64 s = 0.0;
    for (i64 t = 0; t < n; ++t) s += y[t * stride];
    return s / (f64)n;
}

// The variance about `mean` and the mean square, divisor n.
inline f64 col_var(const f64 *y, i64 n, i64 stride, f64 mean, f64 *mean_square) {
    f64 s = 0.0, q = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 v = y[t * stride], d = v - mean;
        s += d * d;
        q += v * v;
    }
    *mean_square = q / (f64)n;
    return s / (f64)n;
}

// A column carries no information on its autocorrelation when its variance,
// about a mean that errs by up to n eps max|y|, is within that error of the
// column's mean square: a constant, or a constant to rounding. (So a column
// in small units is no different from the same column in large ones.) A NaN
// variance is not "no spread" here.
inline bool no_spread(f64 var, f64 mean_square, i64 n) {
    const f64 r = (f64)n * VEXAL_F64_EPS;
    return var <= r * r * mean_square;
}

// Row-major passes over narrow matrices (a few moment columns, ten thousand
// rows) spend their time on per-row loop overhead and on accumulators that go
// through memory once per row. The column passes below keep the accumulators
// of up to kColVecs vectors of W columns in registers over all the rows, so
// that every column is still summed in the order t = 0, 1, ... (one vector
// add per row), only across columns at once. A load takes W entries from the
// start of a block in each row, running into the next row where the block is
// narrower (those lanes are never stored), and zeros past the end of the
// matrix.
constexpr int kColVecs = 4;

enum class ColPass { sums, dev, dev2, lag };

using vexal::load_within;

// Columns c0+j0..c0+j0+nb-1 (nb <= NC * W) of x (n rows, ld apart):
// sums: s = sum_t x_t; dev: s = sum_t (x_t - mean); dev2: s = sum_t
// (x_t - mean)^2; lag: s = sum_t x_t,
// d = sum_{t<n-1} x_t^2, u = sum_{t<n-1} x_t x_{t+1}. mean and the results
// s, d, u are indexed from column c0.
template <int W, int NC, ColPass K>
VEXAL_INLINE void col_pass_block(const f64 *x, i64 n, i64 ld, i64 c0, i64 j0, i64 nb,
                                 const f64 *mean, f64 *s_out, f64 *d_out, f64 *u_out) {
    using V = typename vexal::dense::isa<W>::V;
    const i64 end = n * ld;
    V s[NC], d[NC], u[NC], m[NC];
    for (int c = 0; c < NC; ++c) {
        s[c] = d[c] = u[c] = V{};
        if (K == ColPass::dev || K == ColPass::dev2) load_within(m[c], mean, j0 + c * W, j0 + nb);
    }
    const i64 rows = K == ColPass::lag ? n - 1 : n;
    for (i64 t = 0; t < rows; ++t) {
        const i64 i = t * ld + c0 + j0;
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) {
            V a;
            load_within(a, x, i + c * W, end);
            if (K == ColPass::sums) s[c] += a;
            if (K == ColPass::dev) s[c] += a - m[c];
            if (K == ColPass::dev2) {
                const V e = a - m[c];
                s[c] += e * e;
            }
            if (K == ColPass::lag) {
                V b;
                load_within(b, x, i + ld + c * W, end);
                s[c] += a;
                d[c] += a * a;
                u[c] += a * b;
            }
        }
    }
    if (K == ColPass::lag && n > 0)
        for (int c = 0; c < NC; ++c) {
            V a;
            load_within(a, x, (n - 1) * ld + c0 + j0 + c * W, end);
            s[c] += a;
        }
    for (int c = 0; c < NC; ++c)
        for (int l = 0; l < W && c * W + l < nb; ++l) {
            s_out[j0 + c * W + l] = s[c][l];
            if (K == ColPass::lag) {
                d_out[j0 + c * W + l] = d[c][l];
                u_out[j0 + c * W + l] = u[c][l];
            }
        }
}

template <int W, ColPass K>
VEXAL_INLINE void col_pass_kind(const f64 *x, i64 n, i64 ld, i64 c0, i64 ncols, const f64 *mean,
                                f64 *s, f64 *d, f64 *u) {
    constexpr i64 wide = kColVecs * W;
    for (i64 j0 = 0; j0 < ncols; j0 += wide) {
        const i64 nb = ncols - j0 < wide ? ncols - j0 : wide;
        switch ((nb + W - 1) / W) {
            case 1: col_pass_block<W, 1, K>(x, n, ld, c0, j0, nb, mean, s, d, u); break;
            case 2: col_pass_block<W, 2, K>(x, n, ld, c0, j0, nb, mean, s, d, u); break;
            case 3: col_pass_block<W, 3, K>(x, n, ld, c0, j0, nb, mean, s, d, u); break;
            default: col_pass_block<W, 4, K>(x, n, ld, c0, j0, nb, mean, s, d, u); break;
        }
    }
}

template <int W>
VEXAL_INLINE void col_pass_body(ColPass kind, const f64 *x, i64 n, i64 ld, i64 c0, i64 ncols,
                                const f64 *mean, f64 *s, f64 *d, f64 *u) {
    switch (kind) {
        case ColPass::sums:
            return col_pass_kind<W, ColPass::sums>(x, n, ld, c0, ncols, mean, s, d, u);
        case ColPass::dev:
            return col_pass_kind<W, ColPass::dev>(x, n, ld, c0, ncols, mean, s, d, u);
        case ColPass::dev2:
            return col_pass_kind<W, ColPass::dev2>(x, n, ld, c0, ncols, mean, s, d, u);
        default: return col_pass_kind<W, ColPass::lag>(x, n, ld, c0, ncols, mean, s, d, u);
    }
}
VEXAL_DISPATCH(void, col_pass_v, col_pass_body,
               (ColPass kind, const f64 *x, i64 n, i64 ld, i64 c0, i64 ncols, const f64 *mean,
                f64 *s, f64 *d, f64 *u),
               (kind, x, n, ld, c0, ncols, mean, s, d, u))

// The pass over columns c0..c0+ncols-1 of the n x ld matrix x.
inline void col_pass(ColPass kind, const f64 *x, i64 n, i64 ld, i64 c0, i64 ncols, const f64 *mean,
                     f64 *s, f64 *d = nullptr, f64 *u = nullptr) {
    col_pass_v(kind, x, n, ld, c0, ncols, mean, s, d, u);
}

// The element-wise passes below work on kColBlock rows at a time.
constexpr i64 kColBlock = 8;

// out = x - mean row by row (out may be x), as one pass along the flat array
// against the means repeated over kColBlock rows.
void subtract_row_means(const f64 *x, const f64 *mean, i64 n, i64 p, f64 *out) {
    constexpr i64 kMaxPattern = 512;
    if (n <= 0 || p <= 0) return;  // the pattern loop below steps by p
    if (p * kColBlock > kMaxPattern) {
        for (i64 t = 0; t < n; ++t)
            for (i64 j = 0; j < p; ++j) out[t * p + j] = x[t * p + j] - mean[j];
        return;
    }
    const i64 P = p * kColBlock;
    f64 pattern[kMaxPattern];
    for (i64 r = 0; r < kColBlock; ++r)
        for (i64 j = 0; j < p; ++j) pattern[r * p + j] = mean[j];
    i64 i = 0;
    const i64 total = n * p;
    for (; i + P <= total; i += P)
        for (i64 k = 0; k < P; ++k) out[i + k] = x[i + k] - pattern[k];
    for (i64 k = 0; i + k < total; ++k) out[i + k] = x[i + k] - pattern[k];
}

inline void center_inplace(f64 *x, const f64 *mean, i64 n, i64 p) {
    subtract_row_means(x, mean, n, p, x);
}

// The plug-in bandwidth from the sums of y_t^2 and y_t y_{t+1} over t < n - 1.
i64 andrews_from_sums(f64 denom, f64 numer, i64 n, f64 c, f64 q) {
    if (!is_finite(denom) || denom == 0.0 || !is_finite(numer)) return 1;
    f64 rhat = numer / denom;
    if (rhat > kMaxAr1) rhat = kMaxAr1;
    if (rhat < -kMaxAr1) rhat = -kMaxAr1;
    const f64 alpha = 2.0 * rhat * (1.0 + rhat) / ((1.0 - rhat) * (1.0 - rhat));
    if (!(alpha > 0.0) || !is_finite(alpha)) return 1;
    const f64 expo = 1.0 / (2.0 * q + 1.0);
    const f64 L = std::floor(c * std::pow(alpha, expo) * std::pow((f64)n, expo));
    return L >= 1.0 ? (i64)L : 1;
}

// Andrews' AR(1) plug-in bandwidth of one column read with a stride, from the
// first-order autocorrelation of the raw (not demeaned) values.
i64 andrews_bw_strided(const f64 *y, i64 n, i64 stride, f64 c, f64 q) {
    f64 denom = 0.0, numer = 0.0;
    for (i64 t = 0; t + 1 < n; ++t) {
        const f64 a = y[t * stride];
        denom += a * a;
        numer += a * y[(t + 1) * stride];
    }
    return andrews_from_sums(denom, numer, n, c, q);
}

// The sums behind the bandwidth of columns c0..c0+ncols-1 of an n x ld
// matrix, in passes along its rows: column sums (for the mean) with the sums
// of y_t^2 and y_t y_{t+1}, then the sums of squared deviations. Every
// column's sums are accumulated in the order t = 0, 1, ..., as col_mean,
// col_var and andrews_bw_strided do one column at a time.
void column_bandwidth_sums(const f64 *r, i64 n, i64 ld, i64 c0, i64 ncols, f64 *mean, f64 *var,
                           f64 *denom, f64 *numer) {
    col_pass(ColPass::lag, r, n, ld, c0, ncols, nullptr, mean, denom, numer);
    for (i64 j = 0; j < ncols; ++j) mean[j] /= (f64)n;
    col_pass(ColPass::dev2, r, n, ld, c0, ncols, mean, var);
    for (i64 j = 0; j < ncols; ++j) var[j] /= (f64)n;
}

// Whether column c of the n x ld matrix r has no spread, from its
// variance and its sum of squares over t < n - 1 (the last square added).
inline bool column_no_spread(const f64 *r, i64 n, i64 ld, i64 c, f64 var, f64 denom) {
    const f64 last = r[(n - 1) * ld + c];
    return !(var > 0.0) || no_spread(var, (denom + last * last) / (f64)n, n);
}

// The sums of x_t - x_0 over the rows of an n x p matrix (n > 0), column by
// column: the column means less the first row, exact differences on a level.
void sums_about_first_row(const f64 *x, i64 n, i64 p, f64 *s) {
    if (p <= 32) {  // narrow: column passes with register accumulators
        col_pass(ColPass::dev, x, n, p, 0, p, x, s);
        return;
    }
    for (i64 j = 0; j < p; ++j) s[j] = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 *row = x + t * p;
        for (i64 j = 0; j < p; ++j) s[j] += row[j] - x[j];
    }
}

// v as computed: reassociation may not regroup the terms around it.
VEXAL_INLINE f64 as_rounded(f64 v) {
    asm("" : "+m"(v));
    return v;
}

// The power of two that scales d's row and column of a symmetric matrix to
// a diagonal entry in [1/2, 2); 1 for a zero, subnormal or non-finite d.
inline f64 unit_scale(f64 d) {
    const f64 a = std::fabs(d);
    if (!(a >= std::numeric_limits<f64>::min() && a <= kMaxFinite)) return 1.0;
    return std::sqrt(vexal::pow4_near(a, /*inverse*/ true));
}

// W = n dev' omega^-1 dev with the factorisations and singularity tests free
// of the units of each moment: the pivots are judged on omega scaled by
// powers of two to a unit diagonal (which leaves the arithmetic exact). A
// pivot at most (16 p + n) eps of its scaled diagonal is the rounding remnant
// of a singular matrix: a moment that is a linear combination of others
// leaves pivots of a few p eps, and every entry is a sum over the n rows.
// Cholesky first; where it fails, LU with partial pivoting of the scaled
// matrix, its pivots held against the same multiple of its largest entry (an
// indefinite but regular omega). dev is overwritten (scaled on the LU path).
int wald_stat_from_dev(f64 *dev, const f64 *omega, i64 n, i64 p, f64 *factor, i64 *pivots,
                       f64 *solved, f64 *stat_out) {
    *stat_out = kNaN;
    for (i64 k = 0; k < p * p; ++k)
        if (!is_finite(omega[k])) return DIAG_SINGULAR_HAC;  // NaN or infinite moments
    const i64 terms = (n > 0 ? n : 0) + (i64)(kPivotTol - 1.0) * p;
    if (vexal::chol_unit_free(omega, 0.0, factor, p, /*nan_fails*/ true, terms) == 0) {
        vexal_forward_subst(factor, dev, solved, p);
        vexal_backward_subst_chol_t(factor, solved, solved, p);
    } else {
        f64 scale = 0.0;
        for (i64 i = 0; i < p; ++i) {
            const f64 si = unit_scale(omega[i * p + i]);
            for (i64 j = 0; j < p; ++j) {
                const f64 v = omega[i * p + j] * si * unit_scale(omega[j * p + j]);
                factor[i * p + j] = v;
                if (std::fabs(v) > scale) scale = std::fabs(v);
            }
            dev[i] *= si;
        }
        const f64 tol = ((f64)(p + terms) * VEXAL_F64_EPS) * scale;
        if (vexal_lu_factor_inplace(factor, pivots, p) != 0) return DIAG_SINGULAR_HAC;
        for (i64 k = 0; k < p; ++k)
            if (!(std::fabs(factor[k * p + k]) > tol)) return DIAG_SINGULAR_HAC;
        vexal_lu_solve(factor, pivots, dev, solved, p, 1);
    }
    f64 W = 0.0;
    for (i64 i = 0; i < p; ++i) W += dev[i] * solved[i];
    W *= (f64)n;
    if (W > -kNegligibleW && W < 0.0) W = 0.0;
    *stat_out = W;
    return DIAG_OK;
}

// Whether a matrix target is symmetric: |up - low| <= atol s + rtol |low| for
// every pair, s = sqrt(|t_ii| |t_jj|) the scale of the entry in the units of
// its two moments (so that a change of units never turns an asymmetric target
// into an accepted one), else vexal_fill_symmetric_target_vec's rule; and
// finite (an infinite target has no statistic: the quadratic form would be
// NaN). The upper triangle into out.
int fill_target_vec(const f64 *target, i64 q, f64 *out) {
    i64 k = 0;
    for (i64 j = 0; j < q; ++j)
        for (i64 i = j; i < q; ++i) {
            const f64 up = target[j * q + i];
            const f64 low = target[i * q + j];
            if (up != low) {
                const f64 d = std::fabs(up - low);
                f64 unit = std::sqrt(std::fabs(target[i * q + i])) *
                           std::sqrt(std::fabs(target[j * q + j]));
                if (!is_finite(unit)) unit = 0.0;
                if (!is_finite(d) || d > kTargetAtol * unit + kTargetRtol * std::fabs(low))
                    return DIAG_ASYMMETRIC_TARGET;
            }
            if (!is_finite(up)) return DIAG_ASYMMETRIC_TARGET;
            out[k++] = up;
        }
    return DIAG_OK;
}

int wald_resolve_bandwidth(const f64 *moments, i64 n, i64 p, KernelID kernel_id,
                           WaldBandwidthMode mode, i64 manual_bandwidth, f64 *bw_scratch,
                           i64 *bw_out) {
    switch (mode) {
        case WALD_BW_MANUAL:
            if (manual_bandwidth < 0) return DIAG_OPTION_OUT_OF_RANGE;
            *bw_out = manual_bandwidth;
            return DIAG_OK;
        case WALD_BW_WOOLDRIDGE: *bw_out = wooldridge_bandwidth(moments, n); return DIAG_OK;
        case WALD_BW_ANDREWS:
            *bw_out = andrews_bandwidth_matrix(moments, kernel_id, n, p, bw_scratch);
            return DIAG_OK;
        case WALD_BW_AUTO:
            *bw_out = kernel_id == BARTLETT
                          ? wooldridge_bandwidth(moments, n)
                          : andrews_bandwidth_matrix(moments, kernel_id, n, p, bw_scratch);
            return DIAG_OK;
        default: return DIAG_OPTION_OUT_OF_RANGE;
    }
}

// The core of the three tests on an n x p moment matrix (centred in place):
// column means, bandwidth, HAC covariance of the moments, Wald statistic.
// The means are taken about the first row and the deviation from the target
// as (x_0 - target) + mean offset, so that moments on a level give the
// statistic of the moments shifted back.
int wald_hac_from_moments(f64 *moments, const f64 *target, i64 n, i64 p, KernelID kernel_id,
                          WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth,
                          const hac_slices &s, f64 *stat_out) {
    if (n > 0) {
        sums_about_first_row(moments, n, p, s.mean);
        const f64 nf = (f64)n;
        for (i64 j = 0; j < p; ++j) {
            const f64 off = s.mean[j] / nf;
            s.dev[j] = as_rounded(moments[j] - target[j]) + off;
            s.mean[j] = moments[j] + off;
        }
        center_inplace(moments, s.mean, n, p);
    }
    if (!valid_kernel(kernel_id)) return DIAG_OPTION_OUT_OF_RANGE;  // either side of the enum
    if (n <= 1) return DIAG_TOO_FEW_OBSERVATIONS;
    i64 bw;
    const int st = wald_resolve_bandwidth(moments, n, p, kernel_id, bandwidth_mode,
                                          manual_bandwidth, s.bw, &bw);
    if (st != 0) return st;
    const i64 L = bw < n - 1 ? bw : n - 1;
    vexal_hac_estimator_matmul(moments, kernel_id, L, n, p, s.gamma, s.omega);
    return wald_stat_from_dev(s.dev, s.omega, n, p, s.factor, s.pivots, s.solved, stat_out);
}

// Shared body of the covariance and second-moment tests: the target's upper
// triangle, the outer-product moments of `rows` (centred or raw), the core.
int wald_matrix_moment_hac(const f64 *rows, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                           WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth,
                           const matrix_arena &a, f64 *stat_out) {
    const i64 v = triangle_count(q);
    if (fill_target_vec(target, q, a.target_vec) != 0) return DIAG_ASYMMETRIC_TARGET;
    vexal_symmetric_outer_prod_2dim(rows, n, q, v, a.moments);
    return wald_hac_from_moments(a.moments, a.target_vec, n, v, kernel_id, bandwidth_mode,
                                 manual_bandwidth, a.hac, stat_out);
}

// No moment columns: the quadratic form over an empty mean deviation is 0.
// A negative count is treated the same, so no pass steps through the rows.
int no_moments(f64 *stat_out) {
    *stat_out = 0.0;
    return DIAG_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks

// About the first row: on a level the differences are exact and the mean is
// right to the rounding of its own magnitude.
void vexal_fill_mean_ax0(const f64 *x, i64 n, i64 p, f64 *mean) {
    if (p < 1) return;
    const f64 nf = (f64)n;
    if (n <= 0) {  // the mean of no rows: 0/n
        for (i64 j = 0; j < p; ++j) mean[j] = 0.0 / nf;
        return;
    }
    sums_about_first_row(x, n, p, mean);
    for (i64 j = 0; j < p; ++j) mean[j] = x[j] + mean[j] / nf;
}

void vexal_fill_centered_ax0(const f64 *x, const f64 *mean, i64 n, i64 p, f64 *centered) {
    if (n <= 0 || p <= 0) return;
    subtract_row_means(x, mean, n, p, centered);
}

i64 wooldridge_bandwidth(const f64 *x, i64 n) {
    if (n <= 0) return 0;  // keeps pow away from a negative base
    return (i64)std::floor(kWooldridgeScale * std::pow((f64)n / 100.0, kWooldridgeExponent));
}

i64 andrews_bandwidth(const f64 *y, KernelID kernel_id, i64 n) {
    if (n <= 1) return 1;
    if (!valid_kernel(kernel_id)) return 1;  // never index past the kernel table
    const f64 mean = col_mean(y, n, 1);
    f64 mean_square;
    if (no_spread(col_var(y, n, 1, mean, &mean_square), mean_square, n)) return 1;
    const kernel_inp_t k = KERNEL_SPECS[kernel_id];
    return andrews_bw_strided(y, n, 1, k.c, k.q);
}

i64 andrews_bandwidth_matrix(const f64 *r, KernelID kernel_id, i64 n, i64 p, f64 *ls) {
    if (p == 1) return andrews_bandwidth(r, kernel_id, n);
    if (p <= 0) return 1;
    if (!valid_kernel(kernel_id)) return 1;
    const kernel_inp_t k = KERNEL_SPECS[kernel_id];
    i64 count = 0;
    if (n > 0) {
        constexpr i64 kBwBlock = 64;
        f64 mean[kBwBlock], var[kBwBlock], denom[kBwBlock], numer[kBwBlock];
        for (i64 j0 = 0; j0 < p; j0 += kBwBlock) {
            const i64 nb = p - j0 < kBwBlock ? p - j0 : kBwBlock;
            column_bandwidth_sums(r, n, p, j0, nb, mean, var, denom, numer);
            for (i64 j = 0; j < nb; ++j) {
                if (column_no_spread(r, n, p, j0 + j, var[j], denom[j])) continue;
                ls[count++] = (f64)andrews_from_sums(denom[j], numer[j], n, k.c, k.q);
            }
        }
    }
    if (count == 0) return 1;
    return (i64)std::floor(vexal_median_f64(ls, count));
}

f64 kernel_weight(i64 j, i64 L, KernelID kernel_id) {
    const f64 x = (f64)j / (f64)(L + 1);
    switch (kernel_id) {
        case BARTLETT: return j <= L ? 1.0 - x : 0.0;
        case PARZEN:
            if (x > 1.0) return 0.0;
            if (x <= 0.5) return 1.0 - 6.0 * x * x + 6.0 * x * x * x;
            return 2.0 * (1.0 - x) * (1.0 - x) * (1.0 - x);
        case QS: {
            if (std::fabs(x) <= kQsTiny) return 1.0;
            const f64 z = kSixPi * x / 5.0;
            return (25.0 / (kTwelvePiSquared * x * x)) * (std::sin(z) / z - std::cos(z));
        }
        default: return 0.0;
    }
}

// r'r + sum over lags of w_j (G_j + G_j'), G_j = sum_t r_t r_{t+j}', equals
// M + M' with M = sum_t r_t v_t' and v_t = r_t / 2 + sum_j w_j r_{t+j} (the
// lags with t + j < n): one blocked product R'V per chunk of up to 64 lags
// instead of a Gram matrix plus one p x p cross-product per lag. V is formed
// a block of rows at a time, as a stencil along the flat row-major array where
// every lag of the chunk stays inside the sample and row by row near the end.
// out = (M + M')/n is exactly symmetric.
namespace {

constexpr i64 kLagChunk = 64;
constexpr i64 kStencilBuf = 4096;  // doubles of V on the stack (p*p scratch when larger)

// v[i] = c0 * r[i] + sum_k w[k] * r[i + off[k]] for i < len, four vectors at
// a time in registers over the lags.
template <int W>
VEXAL_INLINE void stencil(const f64 *VEXAL_RESTRICT r, i64 len, f64 c0, const f64 *VEXAL_RESTRICT w,
                          const i64 *VEXAL_RESTRICT off, i64 nw, f64 *VEXAL_RESTRICT v) {
    using V = typename vexal::dense::isa<W>::V;
    using vexal::dense::loadu;
    using vexal::dense::storeu;
    i64 i = 0;
    for (; i + 4 * W <= len; i += 4 * W) {
        const f64 *VEXAL_RESTRICT ri = r + i;
        V a0 = c0 * loadu<V>(ri), a1 = c0 * loadu<V>(ri + W), a2 = c0 * loadu<V>(ri + 2 * W),
          a3 = c0 * loadu<V>(ri + 3 * W);
        for (i64 k = 0; k < nw; ++k) {
            const f64 wk = w[k];
            const f64 *VEXAL_RESTRICT s = ri + off[k];
            a0 += wk * loadu<V>(s);
            a1 += wk * loadu<V>(s + W);
            a2 += wk * loadu<V>(s + 2 * W);
            a3 += wk * loadu<V>(s + 3 * W);
        }
        storeu<V>(v + i, a0);
        storeu<V>(v + i + W, a1);
        storeu<V>(v + i + 2 * W, a2);
        storeu<V>(v + i + 3 * W, a3);
    }
    for (; i < len; ++i) {
        f64 a = c0 * r[i];
        for (i64 k = 0; k < nw; ++k) a += w[k] * r[i + off[k]];
        v[i] = a;
    }
}

template <int W>
VEXAL_INLINE void hac_body(const f64 *VEXAL_RESTRICT r, KernelID kernel_id, i64 L, i64 n, i64 p,
                           f64 *VEXAL_RESTRICT gamma_scratch, f64 *VEXAL_RESTRICT out) {
    for (i64 k = 0; k < p * p; ++k) out[k] = 0.0;
    if (L > n - 1) L = n - 1;
    // The blocked product reads V's rows in place, up to NR entries past the
    // start of a panel: V keeps that much slack after its rows (zeroed once).
    constexpr i64 NR = vexal::dense::isa<W>::NV * W;
    alignas(64) f64 stack_buf[kStencilBuf + NR];
    const bool use_scratch = p * p > kStencilBuf;  // p > 64, so p - 1 rows leave p slack
    f64 *VEXAL_RESTRICT V = use_scratch ? gamma_scratch : stack_buf;
    const i64 rows_per_block = use_scratch ? p - 1 : kStencilBuf / p;
    for (i64 k = rows_per_block * p; k < rows_per_block * p + NR; ++k) V[k] = 0.0;
    f64 w[kLagChunk];
    i64 lag[kLagChunk], off[kLagChunk];
    bool first = true;
    for (i64 j0 = 1; first || j0 <= L; j0 += kLagChunk) {
        i64 nw = 0;
        for (i64 j = j0; j <= L && j < j0 + kLagChunk; ++j) {
            const f64 wj = kernel_weight(j, L, kernel_id);
            if (wj == 0.0) continue;  // outside the kernel's support (a NaN weight is kept)
            w[nw] = wj;
            lag[nw++] = j;
        }
        const f64 c0 = first ? 0.5 : 0.0;  // r_t / 2 enters with the first chunk
        // Rows with a term: all of them in the first chunk, else t + lag[0] < n.
        const i64 t_end = first ? n : (nw > 0 ? n - lag[0] : 0);
        first = false;
        if (t_end <= 0) continue;
        const i64 t_full = nw > 0 ? n - lag[nw - 1] : n;  // rows below see every lag
        for (i64 k = 0; k < nw; ++k) off[k] = lag[k] * p;
        for (i64 t0 = 0; t0 < t_end; t0 += rows_per_block) {
            const i64 t1 = t0 + rows_per_block < t_end ? t0 + rows_per_block : t_end;
            const i64 tf = t_full < t0 ? t0 : (t_full > t1 ? t1 : t_full);
            const f64 *VEXAL_RESTRICT rb = r + t0 * p;
            stencil<W>(rb, (tf - t0) * p, c0, w, off, nw, V);
            // Rows tf..t1-1 see only the lags that stay inside the sample.
            for (i64 t = tf; t < t1; ++t) {
                f64 *VEXAL_RESTRICT vt = V + (t - t0) * p;
                const f64 *VEXAL_RESTRICT rt = r + t * p;
                for (i64 a = 0; a < p; ++a) vt[a] = c0 * rt[a];
                for (i64 k = 0; k < nw && t + lag[k] < n; ++k) {
                    const f64 *VEXAL_RESTRICT rs = r + (t + lag[k]) * p;
                    const f64 wk = w[k];
                    for (i64 a = 0; a < p; ++a) vt[a] += wk * rs[a];
                }
            }
            vexal::dense::gemm_kk_inplace<W>(p, p, t1 - t0, rb, p, V, p, out, p);
        }
    }
    const f64 nf = (f64)n;
    for (i64 a = 0; a < p; ++a) {
        out[a * p + a] = (out[a * p + a] + out[a * p + a]) / nf;
        for (i64 b = a + 1; b < p; ++b) {
            const f64 v = (out[a * p + b] + out[b * p + a]) / nf;
            out[a * p + b] = v;
            out[b * p + a] = v;
        }
    }
}
VEXAL_DISPATCH(void, hac_v, hac_body,
               (const f64 *VEXAL_RESTRICT r, KernelID kernel_id, i64 L, i64 n, i64 p,
                f64 *VEXAL_RESTRICT gamma_scratch, f64 *VEXAL_RESTRICT out),
               (r, kernel_id, L, n, p, gamma_scratch, out))

}  // namespace

void vexal_hac_estimator_matmul(f64 *r, KernelID kernel_id, i64 L, i64 n, i64 p, f64 *gamma_scratch,
                                f64 *out) {
    if (p <= 0) return;
    hac_v(r, kernel_id, L, n, p, gamma_scratch, out);
}

int vexal_wald_stat_from_mean_and_cov(const f64 *mean, const f64 *target, const f64 *omega, i64 n,
                                      i64 p, f64 *dev_scratch, f64 *factor_scratch,
                                      i64 *pivot_scratch, f64 *solved_scratch, f64 *stat_out) {
    for (i64 i = 0; i < p; ++i) dev_scratch[i] = mean[i] - target[i];
    return wald_stat_from_dev(dev_scratch, omega, n, p, factor_scratch, pivot_scratch,
                              solved_scratch, stat_out);
}

namespace {

// The outer-product moments of rows of P entries, the loops unrolled.
template <int P> void outer_rows(const f64 *x, i64 n, i64 q, f64 *out) {
    for (i64 t = 0; t < n; ++t) {
        const f64 *row = x + t * P;
        f64 *o = out + t * q;
        int k = 0;
#pragma GCC unroll 8
        for (int i = 0; i < P; ++i)
#pragma GCC unroll 8
            for (int j = i; j < P; ++j) o[k++] = row[i] * row[j];
    }
}

}  // namespace

int vexal_symmetric_outer_prod_2dim(const f64 *x, i64 n, i64 p, i64 q, f64 *out) {
    if (p <= 0) return 0;
    switch (p) {
        case 1: outer_rows<1>(x, n, q, out); return 0;
        case 2: outer_rows<2>(x, n, q, out); return 0;
        case 3: outer_rows<3>(x, n, q, out); return 0;
        case 4: outer_rows<4>(x, n, q, out); return 0;
        case 5: outer_rows<5>(x, n, q, out); return 0;
        case 6: outer_rows<6>(x, n, q, out); return 0;
        default: break;
    }
    for (i64 t = 0; t < n; ++t) {
        const f64 *row = x + t * p;
        f64 *o = out + t * q;
        i64 k = 0;
        for (i64 i = 0; i < p; ++i)
            for (i64 j = i; j < p; ++j) o[k++] = row[i] * row[j];
    }
    return 0;
}

int vexal_fill_symmetric_target_vec(const f64 *target, f64 atol, f64 rtol, i64 p, f64 *out) {
    i64 k = 0;
    for (i64 j = 0; j < p; ++j)
        for (i64 i = j; i < p; ++i) {
            const f64 up = target[j * p + i];
            const f64 low = target[i * p + j];
            if (up != low) {
                const f64 d = std::fabs(up - low);
                if (!is_finite(d) || d > atol + rtol * std::fabs(low))
                    return DIAG_ASYMMETRIC_TARGET;
            }
            out[k++] = up;
        }
    return DIAG_OK;
}

// ---------------------------------------------------------------------------
// Sizers and tests

arena_size vexal_wald_mean_hac_arena_size(i64 n, i64 q) {
    return vexal::walked_size([&](auto &c, auto &ic) { mean_layout(c, ic, n, q); });
}

arena_size vexal_wald_covariance_hac_arena_size(i64 n, i64 q) {
    return vexal::walked_size([&](auto &c, auto &ic) { matrix_layout(c, ic, n, q, true); });
}

arena_size vexal_wald_second_moment_hac_arena_size(i64 n, i64 q) {
    return vexal::walked_size([&](auto &c, auto &ic) { matrix_layout(c, ic, n, q, false); });
}

int vexal_wald_mean_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                        WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *arena,
                        i64 *pivot_scratch, f64 *stat_out) {
    if (n < 2) return DIAG_TOO_FEW_OBSERVATIONS;
    if (q <= 0) return no_moments(stat_out);
    // A NaN or infinite target has no statistic (as in the matrix tests).
    for (i64 j = 0; j < q; ++j)
        if (!is_finite(target[j])) return DIAG_ASYMMETRIC_TARGET;
    arena_cursor<f64> c(arena);
    arena_cursor<i64> ic(pivot_scratch);
    const mean_arena a = mean_layout(c, ic, n, q);
    if (q > 0) std::memcpy(a.moments, g, sizeof(f64) * (size_t)(n * q));
    return wald_hac_from_moments(a.moments, target, n, q, kernel_id, bandwidth_mode,
                                 manual_bandwidth, a.hac, stat_out);
}

int vexal_wald_covariance_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                              WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *arena,
                              i64 *pivot_scratch, f64 *stat_out) {
    if (n < 2) return DIAG_TOO_FEW_OBSERVATIONS;
    if (q <= 0) return no_moments(stat_out);
    arena_cursor<f64> c(arena);
    arena_cursor<i64> ic(pivot_scratch);
    const matrix_arena a = matrix_layout(c, ic, n, q, true);
    // The means sit in the head of `moments`, what the rounding of the means
    // left in the centred rows after them; the rows lose that too, so that
    // on a level they are the rows shifted back less their mean (the
    // products of rows centred only by a rounded mean would carry it to
    // first order into the HAC covariance of skewed data).
    f64 *mean = a.moments, *residual = a.moments + q;
    vexal_fill_mean_ax0(g, n, q, mean);
    vexal_fill_centered_ax0(g, mean, n, q, a.centered);
    vexal_fill_mean_ax0(a.centered, n, q, residual);
    center_inplace(a.centered, residual, n, q);
    return wald_matrix_moment_hac(a.centered, target, n, q, kernel_id, bandwidth_mode,
                                  manual_bandwidth, a, stat_out);
}

int vexal_wald_second_moment_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                                 WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *arena,
                                 i64 *pivot_scratch, f64 *stat_out) {
    if (n < 2) return DIAG_TOO_FEW_OBSERVATIONS;
    if (q <= 0) return no_moments(stat_out);
    arena_cursor<f64> c(arena);
    arena_cursor<i64> ic(pivot_scratch);
    const matrix_arena a = matrix_layout(c, ic, n, q, false);
    return wald_matrix_moment_hac(g, target, n, q, kernel_id, bandwidth_mode, manual_bandwidth, a,
                                  stat_out);
}
