// HAC long-run covariance with three kernels and four bandwidth rules, the Wald
// statistic from a mean and a covariance, and the Wald tests on means,
// covariances and raw second moments, all in caller arenas.
#include "diag_wald.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "vexal_linalg.h"

namespace {

constexpr f64 kNaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 kMaxFinite = std::numeric_limits<f64>::max();
// The double-precision machine epsilon, used to scale singularity tolerances.
constexpr f64 kEps = 2.220446049250313e-16;

// Read as KERNEL_SPECS[kernel_id], so every id accepted by valid_kernel must index one of these
// three entries. Each supplies the c and q passed to andrews_bw_strided.
constexpr kernel_inp_t KERNEL_SPECS[3] = {{1.1447, 1.0}, {2.6614, 2.0}, {1.3221, 2.0}};

inline bool valid_kernel(KernelID k) { return k >= BARTLETT && k <= QS; }
// False for both infinities and NaN, since any comparison with NaN fails.
inline bool is_finite(f64 v) { return std::fabs(v) <= kMaxFinite; }

inline f64 col_mean(const f64 *y, i64 n, i64 stride) {
    f64 s = 0.0;
    for (i64 t = 0; t < n; ++t) s += y[t * stride];
    return s / (f64)n;
}

// Population variance: divides by n, not n - 1.
inline f64 col_var(const f64 *y, i64 n, i64 stride, f64 mean) {
    f64 s = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 d = y[t * stride] - mean;
        s += d * d;
    }
    return s / (f64)n;
}

inline void center_inplace(f64 *x, const f64 *mean, i64 n, i64 p) {
    for (i64 t = 0; t < n; ++t) {
        f64 *row = x + t * p;
        for (i64 j = 0; j < p; ++j) row[j] -= mean[j];
    }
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
    // A zero, infinite or NaN sum gives no usable autocorrelation, so the smallest bandwidth, 1,
    // is returned.
    if (!is_finite(denom) || denom == 0.0 || !is_finite(numer)) return 1;
    f64 rhat = numer / denom;
    // The clamp keeps 1 - rhat away from zero, so alpha stays finite for near-unit-root series.
    if (rhat > 0.999) rhat = 0.999;
    if (rhat < -0.999) rhat = -0.999;
    const f64 alpha = 2.0 * rhat * (1.0 + rhat) / ((1.0 - rhat) * (1.0 - rhat));
    // Negative or zero autocorrelation makes alpha non-positive, and NaN fails the test. Both give
    // bandwidth 1.
    if (!(alpha > 0.0) || !is_finite(alpha)) return 1;
    const f64 expo = 1.0 / (2.0 * q + 1.0);
    // L = floor(c * (alpha*n)^(1/(2q+1))). For example, rhat = 0.5 gives alpha = 2*0.5*1.5/0.25 =
    // 6. With q = 1, n = 100 and c = 1.1447: 600^(1/3) is about 8.43, times c is about 9.65, so L
    // = 9.
    const f64 L = std::floor(c * std::pow(alpha, expo) * std::pow((f64)n, expo));
    return L >= 1.0 ? (i64)L : 1;
}

// Dispatches on the bandwidth mode. An unknown mode or a negative manual bandwidth gives -7. AUTO
// uses Wooldridge's rule for Bartlett and Andrews' rule for the other kernels. bw_scratch must
// hold p entries for the Andrews median.
int wald_resolve_bandwidth(const f64 *moments, i64 n, i64 p, KernelID kernel_id,
                           WaldBandwidthMode mode, i64 manual_bandwidth, f64 *bw_scratch,
                           i64 *bw_out) {
    switch (mode) {
        case WALD_BW_MANUAL:
            if (manual_bandwidth < 0) return -7;
            *bw_out = manual_bandwidth;
            return 0;
        case WALD_BW_WOOLDRIDGE:
            *bw_out = wooldridge_bandwidth(moments, n);
            return 0;
        case WALD_BW_ANDREWS:
            *bw_out = andrews_bandwidth_matrix(moments, kernel_id, n, p, bw_scratch);
            return 0;
        case WALD_BW_AUTO:
            *bw_out = kernel_id == BARTLETT
                          ? wooldridge_bandwidth(moments, n)
                          : andrews_bandwidth_matrix(moments, kernel_id, n, p, bw_scratch);
            return 0;
        default:
            return -7;
    }
}

// The core of the three tests on an n x p moment matrix (centred in place):
// column means, bandwidth, HAC covariance of the moments, Wald statistic.
int wald_hac_from_moments(f64 *moments, const f64 *target, i64 n, i64 p, KernelID kernel_id,
                          WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *scratch,
                          i64 *pivot_scratch, f64 *stat_out) {
    // Scratch layout, in order: mean p, gamma p*p, omega p*p, dev p, factor p*p, solved p, then
    // bandwidth scratch. The sizers below reserve p more entries for that last block.
    f64 *mean = scratch;
    f64 *gamma = mean + p;
    f64 *omega = gamma + p * p;
    f64 *dev = omega + p * p;
    f64 *factor = dev + p;
    f64 *solved = factor + p * p;
    f64 *bw_scratch = solved + p;

    // Means are taken and the moments centred before the kernel and size checks, so the moment
    // matrix is centred even when -7 or -5 is returned.
    vexal_fill_mean_ax0(moments, n, p, mean);
    if (n > 0) center_inplace(moments, mean, n, p);
    if (!valid_kernel(kernel_id)) return -7;  // either side of the enumeration
    if (n <= 1) return -5;
    i64 bw;
    const int st = wald_resolve_bandwidth(moments, n, p, kernel_id, bandwidth_mode,
                                          manual_bandwidth, bw_scratch, &bw);
    if (st != 0) return st;
    // No lag beyond n - 1 exists in n rows. For example, n = 50 with bandwidth 80 uses L = 49.
    const i64 L = bw < n - 1 ? bw : n - 1;
    vexal_hac_estimator_matmul(moments, kernel_id, L, n, p, gamma, omega);
    return vexal_wald_stat_from_mean_and_cov(mean, target, omega, n, p, dev, factor,
                                             pivot_scratch, solved, stat_out);
}

// Shared body of the covariance and second-moment tests: the target's upper
// triangle, the outer-product moments of `rows` (centred or raw), the core.
int wald_matrix_moment_hac(const f64 *rows, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                           WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth,
                           f64 *target_vec, f64 *moments, f64 *scratch, i64 *pivot_scratch,
                           f64 *stat_out) {
    // v is the number of upper-triangle entries of a q x q matrix. For example, q = 3 gives 6.
    const i64 v = q * (q + 1) / 2;
    // Returns -1 when the target is not symmetric within the tolerances.
    if (vexal_fill_symmetric_target_vec(target, 1e-8, 1e-5, q, target_vec) != 0) return -1;
    vexal_symmetric_outer_prod_2dim(rows, n, q, v, moments);
    return wald_hac_from_moments(moments, target_vec, n, v, kernel_id, bandwidth_mode,
                                 manual_bandwidth, scratch, pivot_scratch, stat_out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks

void vexal_fill_mean_ax0(const f64 *x, i64 n, i64 p, f64 *mean) {
    // Column means of an n x p row-major matrix, summed row by row so memory is read contiguously.
    if (p < 1) return;
    for (i64 j = 0; j < p; ++j) mean[j] = 0.0;
    for (i64 t = 0; t < n; ++t) {
        const f64 *row = x + t * p;
        for (i64 j = 0; j < p; ++j) mean[j] += row[j];
    }
    const f64 nf = (f64)n;
    for (i64 j = 0; j < p; ++j) mean[j] /= nf;
}

void vexal_fill_centered_ax0(const f64 *x, const f64 *mean, i64 n, i64 p, f64 *centered) {
    if (n <= 0 || p <= 0) return;
    for (i64 t = 0; t < n; ++t)
        for (i64 j = 0; j < p; ++j) centered[t * p + j] = x[t * p + j] - mean[j];
}

// floor(4 * (n/100)^(2/9)). For example, n = 100 gives 4 and n = 1000 gives floor(6.67) = 6.
i64 wooldridge_bandwidth(const f64 *x, i64 n) {
    if (n <= 0) return 0;  // keeps pow away from a negative base
    return (i64)std::floor(4.0 * std::pow((f64)n / 100.0, 0.2222222222222222));
}

i64 andrews_bandwidth(const f64 *y, KernelID kernel_id, i64 n) {
    if (n <= 1) return 1;
    if (!valid_kernel(kernel_id)) return 1;  // never index past the kernel table
    const f64 mean = col_mean(y, n, 1);
    // A column with variance at or below 1e-14 is treated as constant and gets bandwidth 1.
    if (col_var(y, n, 1, mean) <= 1e-14) return 1;
    const kernel_inp_t k = KERNEL_SPECS[kernel_id];
    return andrews_bw_strided(y, n, 1, k.c, k.q);
}

// Computes a bandwidth for each column with variance above 1e-14 (NaN variances are skipped
// because the negated test passes). Returns the floor of their median, or 1 if no column
// qualifies. ls needs p entries.
i64 andrews_bandwidth_matrix(const f64 *r, KernelID kernel_id, i64 n, i64 p, f64 *ls) {
    if (p == 1) return andrews_bandwidth(r, kernel_id, n);
    if (p <= 0) return 1;
    if (!valid_kernel(kernel_id)) return 1;
    const kernel_inp_t k = KERNEL_SPECS[kernel_id];
    i64 count = 0;
    if (n > 0) {
        for (i64 j = 0; j < p; ++j) {
            const f64 mean = col_mean(r + j, n, p);
            if (!(col_var(r + j, n, p, mean) > 1e-14)) continue;
            ls[count++] = (f64)andrews_bw_strided(r + j, n, p, k.c, k.q);
        }
    }
    if (count == 0) return 1;
    return (i64)std::floor(vexal_median_f64(ls, count));
}

// x = j/(L+1). Bartlett gives 1 - x up to lag L: for L = 3, j = 1, x = 0.25 and the weight is
// 0.75. Parzen is a cubic on [0, 0.5], a second cubic up to 1, then zero. The QS branch has no
// cut-off, but vexal_hac_estimator_matmul only asks for lags up to L.
f64 kernel_weight(i64 j, i64 L, KernelID kernel_id) {
    const f64 x = (f64)j / (f64)(L + 1);
    switch (kernel_id) {
        case BARTLETT:
            return j <= L ? 1.0 - x : 0.0;
        case PARZEN:
            if (x > 1.0) return 0.0;
            if (x <= 0.5) return 1.0 - 6.0 * x * x + 6.0 * x * x * x;
            return 2.0 * (1.0 - x) * (1.0 - x) * (1.0 - x);
        case QS: {
            if (std::fabs(x) <= 1e-8) return 1.0;
            const f64 z = 18.84955592153876 * x / 5.0;
            return (25.0 / (118.4352528130723 * x * x)) * (std::sin(z) / z - std::cos(z));
        }
        default:
            return 0.0;
    }
}

// Sum over lags of w_j (G_j + G_j') with G_j = sum_t r_t r_{t+j}' equals S + S'
// with S = sum_t r_t u_t' and u_t = sum_j w_j r_{t+j}: one pass over the rows
// per chunk of lags instead of one p x p cross-product per lag. The upper
// triangle is accumulated and mirrored, so the result is exactly symmetric.
void vexal_hac_estimator_matmul(f64 *r, KernelID kernel_id, i64 L, i64 n, i64 p,
                                f64 *gamma_scratch, f64 *out) {
    // The lag-0 term r'r, left unscaled until the final division by n.
    vexal_gram(r, out, n, p);
    if (L > n - 1) L = n - 1;
    // Lags with nonzero weight are gathered in chunks of at most 64 into fixed stack arrays, so
    // each pass over the rows serves a whole chunk.
    constexpr i64 kChunk = 64;
    f64 w[kChunk];
    i64 lag[kChunk];
    f64 *VEXAL_RESTRICT u = gamma_scratch;  // p entries
    for (i64 j0 = 1; j0 <= L; j0 += kChunk) {
        i64 nw = 0;
        for (i64 j = j0; j <= L && j < j0 + kChunk; ++j) {
            const f64 wj = kernel_weight(j, L, kernel_id);
            if (wj == 0.0) continue;  // outside the kernel's support (a NaN weight is kept)
            w[nw] = wj;
            lag[nw++] = j;
        }
        if (nw == 0) continue;
        // t runs while the chunk's smallest lag still fits. Because the lags ascend, the inner
        // loop can stop at the first lag that runs past row n - 1.
        for (i64 t = 0; t + lag[0] < n; ++t) {
            for (i64 a = 0; a < p; ++a) u[a] = 0.0;
            for (i64 k = 0; k < nw && t + lag[k] < n; ++k) {
                const f64 *VEXAL_RESTRICT rs = r + (t + lag[k]) * p;
                const f64 wk = w[k];
                for (i64 a = 0; a < p; ++a) u[a] += wk * rs[a];
            }
            const f64 *VEXAL_RESTRICT rt = r + t * p;
            for (i64 a = 0; a < p; ++a) {
                f64 *VEXAL_RESTRICT o = out + a * p;
                const f64 ra = rt[a], ua = u[a];
                // Adds r_t u_t' + u_t r_t' to the upper triangle only. u needs p entries of
                // gamma_scratch.
                for (i64 b = a; b < p; ++b) o[b] += ra * u[b] + ua * rt[b];
            }
        }
    }
    for (i64 a = 0; a < p; ++a)
        for (i64 b = a + 1; b < p; ++b) out[b * p + a] = out[a * p + b];
    const f64 nf = (f64)n;
    for (i64 k = 0; k < p * p; ++k) out[k] /= nf;
}

// W = n (mean - target)' Omega^-1 (mean - target). It tries Cholesky first and falls back to LU.
// On any failure it returns -2 with the statistic left NaN.
int vexal_wald_stat_from_mean_and_cov(const f64 *mean, const f64 *target, const f64 *omega, i64 n,
                                      i64 p, f64 *dev_scratch, f64 *factor_scratch,
                                      i64 *pivot_scratch, f64 *solved_scratch, f64 *stat_out) {
    *stat_out = kNaN;
    for (i64 i = 0; i < p; ++i) dev_scratch[i] = mean[i] - target[i];

    // Pivots at or below 16*p*eps of the matrix's largest entry are rounding
    // remnants of a singular matrix (a moment that is a linear combination of
    // others leaves pivots of a few p*eps), whichever factorisation meets them.
    f64 scale = 0.0;
    for (i64 k = 0; k < p * p; ++k) {
        const f64 a = std::fabs(omega[k]);
        if (a > scale) scale = a;
    }
    // For example, p = 2 with a largest entry of 4 gives a tolerance of about 2.8e-14.
    const f64 tol = 16.0 * (f64)p * kEps * scale;

    bool chol_ok = vexal_chol(omega, 0.0, factor_scratch, p) == 0;
    for (i64 k = 0; chol_ok && k < p; ++k) {
        const f64 d = factor_scratch[k * p + k];
        // A squared Cholesky diagonal equals that step's pivot, so it is compared with the
        // tolerance directly. Failing it sends the matrix to LU rather than rejecting it.
        if (d * d <= tol) chol_ok = false;
    }
    if (chol_ok) {
        vexal_forward_subst(factor_scratch, dev_scratch, solved_scratch, p);
        vexal_backward_subst_chol_t(factor_scratch, solved_scratch, solved_scratch, p);
    } else {
        std::memcpy(factor_scratch, omega, sizeof(f64) * (size_t)(p * p));
        if (vexal_lu_factor_inplace(factor_scratch, pivot_scratch, p) != 0) return -2;
        for (i64 k = 0; k < p; ++k)
            if (std::fabs(factor_scratch[k * p + k]) <= tol) return -2;
        vexal_lu_solve(factor_scratch, pivot_scratch, dev_scratch, solved_scratch, p, 1);
    }

    f64 W = 0.0;
    for (i64 i = 0; i < p; ++i) W += dev_scratch[i] * solved_scratch[i];
    W *= (f64)n;
    // Negatives within 1e-12 of zero are rounding noise and become 0. Larger negatives are kept.
    if (W > -1e-12 && W < 0.0) W = 0.0;
    *stat_out = W;
    return 0;
}

// Each output row holds row[i]*row[j] for i <= j, in row-major upper-triangle order. For example,
// p = 2 gives [x0^2, x0 x1, x1^2]. q is the output row stride and must be at least p(p+1)/2.
int vexal_symmetric_outer_prod_2dim(const f64 *x, i64 n, i64 p, i64 q, f64 *out) {
    if (p <= 0) return 0;
    for (i64 t = 0; t < n; ++t) {
        const f64 *row = x + t * p;
        f64 *o = out + t * q;
        i64 k = 0;
        for (i64 i = 0; i < p; ++i)
            for (i64 j = i; j < p; ++j) o[k++] = row[i] * row[j];
    }
    return 0;
}

// Walks column j and rows i >= j, emitting the upper entry (j,i). This matches the order of the
// outer products above. Exactly equal pairs skip the tolerance test. Otherwise |up - low| must be
// at most atol + rtol*|low|. The first mismatch returns -1 with out partly written.
int vexal_fill_symmetric_target_vec(const f64 *target, f64 atol, f64 rtol, i64 p, f64 *out) {
    i64 k = 0;
    for (i64 j = 0; j < p; ++j)
        for (i64 i = j; i < p; ++i) {
            const f64 up = target[j * p + i];
            const f64 low = target[i * p + j];
            if (up != low) {
                const f64 d = std::fabs(up - low);
                if (!is_finite(d) || d > atol + rtol * std::fabs(low)) return -1;
            }
            out[k++] = up;
        }
    return 0;
}

// ---------------------------------------------------------------------------
// Sizers and tests

arena_size vexal_wald_mean_hac_arena_size(i64 n, i64 q) {
    // q(n+3q+4) doubles: the n x q moment copy, the core's 3q^2 + 3q scratch and q for the
    // bandwidth median.
    return make_sizer(q * (n + 3 * q + 4), q);
}

arena_size vexal_wald_covariance_hac_arena_size(i64 n, i64 q) {
    const i64 v = q * (q + 1) / 2;
    // v target entries, the n x q centred data, the n x v moments, then 3v^2 + 4v for the core,
    // totalling n(q+v) + v(3v+5).
    return make_sizer(n * (q + v) + v * (3 * v + 5), v);
}

arena_size vexal_wald_second_moment_hac_arena_size(i64 n, i64 q) {
    const i64 v = q * (q + 1) / 2;
    // Like the covariance sizer but without the centred copy: v + nv + 3v^2 + 4v = v(3v+n+5).
    return make_sizer(v * (3 * v + n + 5), v);
}

int vexal_wald_mean_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                        WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *arena,
                        i64 *pivot_scratch, f64 *stat_out) {
    if (n < 2) return -5;
    f64 *moments = arena;
    // The moments are copied into the arena because the core centres them in place, so the
    // caller's g is not changed.
    if (q > 0) std::memcpy(moments, g, sizeof(f64) * (size_t)(n * q));
    return wald_hac_from_moments(moments, target, n, q, kernel_id, bandwidth_mode,
                                 manual_bandwidth, moments + n * q, pivot_scratch, stat_out);
}

int vexal_wald_covariance_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                              WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth, f64 *arena,
                              i64 *pivot_scratch, f64 *stat_out) {
    if (n < 2) return -5;
    const i64 v = q * (q + 1) / 2;
    f64 *target_vec = arena;
    f64 *centered = target_vec + v;
    f64 *moments = centered + n * q;
    f64 *scratch = moments + n * v;
    // The means only have to survive until the centred copy is made. The outer products then
    // overwrite them.
    vexal_fill_mean_ax0(g, n, q, moments);  // the means sit in the head of `moments`
    vexal_fill_centered_ax0(g, moments, n, q, centered);
    return wald_matrix_moment_hac(centered, target, n, q, kernel_id, bandwidth_mode,
                                  manual_bandwidth, target_vec, moments, scratch, pivot_scratch,
                                  stat_out);
}

int vexal_wald_second_moment_hac(const f64 *g, const f64 *target, i64 n, i64 q,
                                 KernelID kernel_id, WaldBandwidthMode bandwidth_mode,
                                 i64 manual_bandwidth, f64 *arena, i64 *pivot_scratch,
                                 f64 *stat_out) {
    if (n < 2) return -5;
    const i64 v = q * (q + 1) / 2;
    f64 *target_vec = arena;
    f64 *moments = target_vec + v;
    // The second-moment test feeds the raw rows to the outer products, so their means are not
    // removed before the products are taken.
    f64 *scratch = moments + n * v;
    return wald_matrix_moment_hac(g, target, n, q, kernel_id, bandwidth_mode, manual_bandwidth,
                                  target_vec, moments, scratch, pivot_scratch, stat_out);
}
