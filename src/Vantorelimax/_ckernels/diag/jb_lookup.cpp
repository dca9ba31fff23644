// Finite-sample Jarque-Bera lookup: critical values by upper-tail probability and
// sample size, interpolated linearly in both, and the p-value of a statistic.
#include <cmath>
#include <limits>

#include "diag/diag.h"

namespace {

// Sample sizes outside 10..10000 are clamped to the first or last of these 15 columns by bracket,
// so n = 5 reads the n = 10 column and n = 20000 the n = 10000 one.
constexpr i64 kNGrid = 15;
constexpr i64 kPGrid = 23;

// clang-format off
constexpr f64 JB_N_GRID[kNGrid] = {10,  20,  35,   50,   75,   100,  150,  200,
                                   300, 500, 800, 1000, 1600, 2400, 10000};

// Ascending upper-tail probabilities. Down any column of JB_CV the critical values fall as the
// probability rises, so the p-value lookup searches a column with the descending search.
constexpr f64 JB_PVAL_GRID[kPGrid] = {0.0001, 0.0005, 0.001, 0.005, 0.01,  0.05,   0.1,   0.15,
                                      0.2,    0.3,    0.4,   0.5,   0.6,   0.7,    0.8,   0.85,
                                      0.9,    0.95,   0.99,  0.995, 0.999, 0.9995, 0.9999};

// Critical value c with P(JB > c) = p: row j (probability), column i (sample size).
constexpr f64 JB_CV[kPGrid * kNGrid] = {
    /* 0.0001 */ 15.345, 46.996, 66.612, 71.734, 69.91, 68.032, 60.632, 54.736, 47.572, 38.847, 33.247, 31.213, 26.956, 24.249, 19.94,
    /* 0.0005 */ 12.444, 31.159, 40.759, 43.256, 41.909, 40.43, 37.229, 34.33, 30.561, 26.27, 23.045, 21.979, 19.76, 18.366, 16.052,
    /* 0.001  */ 10.995, 24.97, 31.969, 33.753, 32.738, 31.84, 29.547, 27.551, 24.83, 21.812, 19.521, 18.736, 17.15, 16.083, 14.397,
    /* 0.005  */ 7.304, 13.471, 16.414, 17.281, 17.305, 16.959, 16.257, 15.638, 14.669, 13.583, 12.726, 12.366, 11.762, 11.384, 10.792,
    /* 0.01   */ 5.7029, 9.7182, 11.736, 12.392, 12.586, 12.491, 12.185, 11.882, 11.358, 10.778, 10.299, 10.117, 9.8095, 9.6084, 9.3128,
    /* 0.05   */ 2.5247, 3.7954, 4.5929, 4.9757, 5.2777, 5.43, 5.5984, 5.6758, 5.7732, 5.8551, 5.9103, 5.9242, 5.9569, 5.9671, 5.9857,
    /* 0.1    */ 1.6232, 2.347, 2.8814, 3.1834, 3.4862, 3.6734, 3.9041, 4.0327, 4.1891, 4.3317, 4.4274, 4.4568, 4.5132, 4.5424, 4.5888,
    /* 0.15   */ 1.2826, 1.823, 2.2533, 2.5094, 2.7713, 2.939, 3.1416, 3.258, 3.4003, 3.5312, 3.6198, 3.6507, 3.7016, 3.7309, 3.7778,
    /* 0.2    */ 1.1236, 1.5623, 1.9162, 2.1278, 2.3463, 2.4865, 2.6558, 2.7559, 2.8764, 2.9882, 3.0645, 3.0909, 3.136, 3.1611, 3.2036,
    /* 0.3    */ 0.9389, 1.2516, 1.4997, 1.6466, 1.7975, 1.8944, 2.0112, 2.0807, 2.1639, 2.2427, 2.2962, 2.3153, 2.346, 2.365, 2.3968,
    /* 0.4    */ 0.8077, 1.036, 1.2115, 1.3128, 1.4165, 1.4828, 1.5619, 1.6087, 1.6649, 1.7175, 1.7547, 1.7679, 1.7889, 1.8024, 1.8248,
    /* 0.5    */ 0.695, 0.8574, 0.9771, 1.0447, 1.1126, 1.1563, 1.2076, 1.2385, 1.2752, 1.3101, 1.3338, 1.342, 1.3568, 1.3655, 1.3808,
    /* 0.6    */ 0.5885, 0.6948, 0.7699, 0.8114, 0.8529, 0.88, 0.9105, 0.9292, 0.9518, 0.9732, 0.9882, 0.9931, 1.0024, 1.0085, 1.0181,
    /* 0.7    */ 0.4801, 0.5378, 0.5769, 0.5985, 0.6202, 0.6348, 0.6508, 0.661, 0.673, 0.6851, 0.694, 0.6965, 0.7018, 0.7056, 0.7108,
    /* 0.8    */ 0.3618, 0.3777, 0.3896, 0.3969, 0.4046, 0.4105, 0.4168, 0.4213, 0.4267, 0.4325, 0.4368, 0.4376, 0.4402, 0.4421, 0.4451,
    /* 0.85   */ 0.295, 0.2938, 0.2958, 0.2982, 0.301, 0.3044, 0.3071, 0.3096, 0.313, 0.3163, 0.3189, 0.3194, 0.3209, 0.3221, 0.3245,
    /* 0.9    */ 0.2192, 0.2047, 0.2002, 0.1997, 0.1997, 0.2006, 0.2016, 0.2024, 0.204, 0.206, 0.2071, 0.2074, 0.2081, 0.2089, 0.2106,
    /* 0.95   */ 0.1272, 0.1084, 0.1022, 0.1005, 0.0995, 0.0996, 0.0992, 0.0995, 0.1, 0.1005, 0.101, 0.1012, 0.1013, 0.1019, 0.1024,
    /* 0.99   */ 0.0304, 0.023, 0.0208, 0.0203, 0.0198, 0.0197, 0.0196, 0.0196, 0.0197, 0.0198, 0.0197, 0.0199, 0.02, 0.02, 0.02,
    /* 0.995  */ 0.0156, 0.0116, 0.0104, 0.0101, 0.0099, 0.0098, 0.0098, 0.0098, 0.0099, 0.0099, 0.0098, 0.0099, 0.0099, 0.0099, 0.01,
    /* 0.999  */ 0.0032, 0.0023, 0.0021, 0.002, 0.002, 0.0019, 0.0019, 0.0019, 0.002, 0.0019, 0.002, 0.002, 0.002, 0.002, 0.002,
    /* 0.9995 */ 0.0016, 0.0012, 0.001, 0.001, 0.001, 0.0009, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001,
    /* 0.9999 */ 0.0003, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002,
};
// clang-format on

// First index with arr[idx] >= val (n when none); a NaN val gives 0.
inline i64 searchsorted_left(f64 val, const f64 *arr, i64 n) {
    // Loop invariant: every arr[k] with k < lo is below val, and every arr[k] with k >= hi is at
    // least val. On JB_N_GRID, val = 35 gives 2, an exact hit, and val = 40 gives 3.
    i64 lo = 0, hi = n;
    while (lo < hi) {
        const i64 mid = lo + (hi - lo) / 2;
        if (val > arr[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// First index with arr[idx] <= val on a descending grid.
inline i64 searchsorted_left_desc(f64 val, const f64 *arr, i64 n) {
    // Mirror of the ascending search with the comparison turned around. Every arr[k] with k < lo
    // is above val.
    i64 lo = 0, hi = n;
    while (lo < hi) {
        const i64 mid = lo + (hi - lo) / 2;
        if (arr[mid] > val)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// An index at either end clamps both bounds to that end, so no extrapolation happens. An exact hit
// sets lo == hi, which lets callers skip the division by a zero-width interval. Otherwise the
// bounds are the two neighbours: n = 40 gives lo = 2 (35) and hi = 3 (50).
inline void bracket(i64 idx, f64 val, const f64 *arr, i64 n, i64 *lo, i64 *hi) {
    if (idx == 0) {
        *lo = *hi = 0;
    } else if (idx == n) {
        *lo = *hi = n - 1;
    } else {
        *hi = idx;
        *lo = arr[idx] == val ? idx : idx - 1;
    }
}

// Critical value on probability row j at the sample size bracketed by (ilo, ihi).
inline f64 row_at_n(i64 j, i64 ilo, i64 ihi, f64 nf) {
    // JB_CV is row-major with kNGrid columns per probability row.
    const f64 *row = JB_CV + j * kNGrid;
    if (ilo == ihi) return row[ilo];
    // ilo < ihi here and nf lies strictly between their grid values, so t is in (0, 1). For n = 40
    // on the 0.05 row, t = 5/15 = 1/3, giving (2/3)·4.5929 + (1/3)·4.9757 ≈ 4.7205.
    const f64 t = (nf - JB_N_GRID[ilo]) / (JB_N_GRID[ihi] - JB_N_GRID[ilo]);
    return (1.0 - t) * row[ilo] + t * row[ihi];
}

}  // namespace

void vexal_jb_find_hilo_ascending(f64 val, const f64 *arr, i64 n, i64 *lo, i64 *hi) {
    bracket(searchsorted_left(val, arr, n), val, arr, n, lo, hi);
}

void vexal_jb_find_hilo_descending(f64 val, const f64 *arr, i64 n, i64 *lo, i64 *hi) {
    bracket(searchsorted_left_desc(val, arr, n), val, arr, n, lo, hi);
}

// Interpolates linearly in two steps: first along n on rows jlo and jhi, then along probability. A
// p inside (0, 1) but outside [0.0001, 0.9999] is clamped to the edge row rather than
// extrapolated.
f64 vexal_jb_isf_interp(i64 n, f64 p) {
    // NaN is returned as it came, before any comparison can misroute it.
    if (std::isnan(p)) return p;
    if (p <= 0.0) return std::numeric_limits<f64>::infinity();
    if (p >= 1.0) return 0.0;
    const f64 nf = (f64)n;
    i64 ilo, ihi, jlo, jhi;
    vexal_jb_find_hilo_ascending(nf, JB_N_GRID, kNGrid, &ilo, &ihi);
    // For p = 0.07 the first grid value >= 0.07 is 0.1 (index 6), so jlo = 5 (0.05) and jhi = 6.
    vexal_jb_find_hilo_ascending(p, JB_PVAL_GRID, kPGrid, &jlo, &jhi);
    const f64 v = row_at_n(jlo, ilo, ihi, nf);
    if (jlo == jhi) return v;
    const f64 v_hi = row_at_n(jhi, ilo, ihi, nf);
    // For p = 0.07, s = (0.07 - 0.05) / 0.05 = 0.4.
    const f64 s = (p - JB_PVAL_GRID[jlo]) / (JB_PVAL_GRID[jhi] - JB_PVAL_GRID[jlo]);
    return (1.0 - s) * v + s * v_hi;
}

// Builds the whole column of critical values at this n, then inverts it. It finds x between two
// adjacent critical values and interpolates their probabilities. For finite positive x the result
// stays within [0.0001, 0.9999].
f64 vexal_jb_pval_interp(i64 n, f64 x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) return 1.0;
    // After the NaN check, only an infinite x passes this test.
    if (std::fabs(x) > std::numeric_limits<f64>::max()) return 0.0;
    const f64 nf = (f64)n;
    i64 ilo, ihi;
    vexal_jb_find_hilo_ascending(nf, JB_N_GRID, kNGrid, &ilo, &ihi);
    f64 cv_n[kPGrid];
    for (i64 j = 0; j < kPGrid; ++j) cv_n[j] = row_at_n(j, ilo, ihi, nf);
    i64 jlo, jhi;
    // An x above the largest critical value gives index 0 and returns 0.0001. An x below the
    // smallest gives index kPGrid and returns 0.9999.
    vexal_jb_find_hilo_descending(x, cv_n, kPGrid, &jlo, &jhi);
    if (jlo == jhi) return JB_PVAL_GRID[jlo];
    // At n = 10 with x = 2.0, the bracket is 2.5247 (0.05) and 1.6232 (0.1). s = -0.5247 / -0.9015
    // ≈ 0.582, so p ≈ 0.418·0.05 + 0.582·0.1 ≈ 0.079.
    const f64 s = (x - cv_n[jlo]) / (cv_n[jhi] - cv_n[jlo]);
    return (1.0 - s) * JB_PVAL_GRID[jlo] + s * JB_PVAL_GRID[jhi];
}

// Element-wise over m probabilities, all at the same sample size n.
void vexal_jb_isf_interp_into(i64 n, const f64 *p, i64 m, f64 *out) {
    for (i64 k = 0; k < m; ++k) out[k] = vexal_jb_isf_interp(n, p[k]);
}

// Element-wise over m statistics, all at the same sample size n.
void vexal_jb_pval_interp_into(i64 n, const f64 *x, i64 m, f64 *out) {
    for (i64 k = 0; k < m; ++k) out[k] = vexal_jb_pval_interp(n, x[k]);
}
