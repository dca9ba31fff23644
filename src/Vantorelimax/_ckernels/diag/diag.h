/* Residual diagnostics: Breusch-Godfrey, Breusch-Pagan, Chow, recursive residuals
   with CUSUM and CUSUM of squares, autocorrelation, Ljung-Box and Jarque-Bera with
   its finite-sample lookup, and the statuses of every diagnostic (the HAC Wald
   tests of diag_wald.h included). */
#ifndef VEXAL_DIAG_H
#define VEXAL_DIAG_H

#include "_common/vexal_common.h"

/* Statuses of the diagnostics. */
enum {
    DIAG_OK = 0,
    DIAG_AUX_SINGULAR = 1,       /* auxiliary Gram matrix not positive definite once scaled to a
                                    unit diagonal (NaN or infinite regressors too), or too few rows */
    DIAG_ASYMMETRIC_TARGET = -1, /* Wald target not symmetric, or not finite */
    DIAG_SINGULAR_HAC = -2,      /* HAC covariance singular, or not finite */
    DIAG_DEGENERATE = -3,        /* degenerate variance or scale, or NaN or infinite data */
    DIAG_BAD_LAGS = -4,          /* lag count out of range */
    DIAG_TOO_FEW_OBSERVATIONS = -5,
    DIAG_OPTION_OUT_OF_RANGE = -7 /* break point, kernel id, bandwidth mode or manual bandwidth */
};

/* ---- auxiliary-regression tests ---- */
VEXAL_API arena_size vexal_bg_arena_size(i64 n, i64 K, i64 lags);
VEXAL_API int vexal_bg_stat(const f64 *eps, const f64 *X, i64 n, i64 K, i64 lags, f64 *arena,
                            f64 *stat_out);
VEXAL_API arena_size vexal_bp_arena_size(i64 n, i64 p);
VEXAL_API int vexal_bp_aux(const f64 *eps, const f64 *X_aug, i64 n, i64 p, f64 *arena, f64 *rss_out,
                           f64 *tss_out);
VEXAL_API int vexal_bp_stat(const f64 *eps, const f64 *X_aug, i64 n, i64 p, i64 robust, f64 *arena,
                            f64 *stat_out);
VEXAL_API arena_size vexal_chow_arena_size(i64 p);
VEXAL_API int vexal_chow_stat(const f64 *y, const f64 *X, i64 T, i64 p, i64 t_break, f64 *arena,
                              f64 *stat_out);

/* ---- recursive residuals and CUSUM tests ---- */
VEXAL_API int vexal_recursive_residuals(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena,
                                        f64 *w_out);
VEXAL_API int vexal_cusum_series(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena,
                                 f64 *series_out);
VEXAL_API arena_size vexal_cusum_arena_size(i64 T, i64 p);
VEXAL_API int vexal_cusum_stat(const f64 *y, const f64 *X, i64 T, i64 p, f64 *arena, f64 *stat_out);
VEXAL_API arena_size vexal_cusumsq_arena_size(i64 T, i64 p);
VEXAL_API int vexal_cusumsq_stat(const f64 *y, const f64 *X, i64 T, i64 p, i64 *n_out, f64 *arena,
                                 f64 *stat_out);
VEXAL_API f64 vexal_cusum_sf(f64 a);
VEXAL_API void vexal_cusum_sf_into(const f64 *a, i64 n, f64 *out);

/* ---- autocorrelation, Ljung-Box, Jarque-Bera ---- */
VEXAL_API int vexal_acorr(const f64 *x, i64 n, i64 L, f64 *z_scratch, f64 *out);
VEXAL_API arena_size vexal_lb_arena_size(i64 n, i64 L);
VEXAL_API int vexal_lb_stat(const f64 *x, i64 n, i64 L, f64 *z_scratch, f64 *acorr_scratch,
                            f64 *out);
VEXAL_API int vexal_jb_stat(const f64 *x, i64 n, f64 *out);

/* Finite-sample Jarque-Bera critical values and p-values. */
VEXAL_API void vexal_jb_find_hilo_ascending(f64 val, const f64 *arr, i64 n, i64 *lo, i64 *hi);
VEXAL_API void vexal_jb_find_hilo_descending(f64 val, const f64 *arr, i64 n, i64 *lo, i64 *hi);
VEXAL_API f64 vexal_jb_isf_interp(i64 n, f64 p);
VEXAL_API f64 vexal_jb_pval_interp(i64 n, f64 x);
VEXAL_API void vexal_jb_isf_interp_into(i64 n, const f64 *p, i64 m, f64 *out);
VEXAL_API void vexal_jb_pval_interp_into(i64 n, const f64 *x, i64 m, f64 *out);

#endif
