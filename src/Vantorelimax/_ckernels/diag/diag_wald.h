/* HAC long-run covariance (Bartlett, Parzen, quadratic-spectral kernels; manual,
   Wooldridge, Andrews or automatic bandwidth) and the Wald tests on means,
   covariances and second moments. Statuses (diag.h): DIAG_OK;
   DIAG_ASYMMETRIC_TARGET; DIAG_SINGULAR_HAC; DIAG_TOO_FEW_OBSERVATIONS for fewer
   than two observations; DIAG_OPTION_OUT_OF_RANGE for a kernel id, bandwidth mode
   or manual bandwidth out of range. */
#ifndef VEXAL_DIAG_WALD_H
#define VEXAL_DIAG_WALD_H

#include "_common/vexal_common.h"
#include "diag/diag.h" /* the statuses */

typedef enum KernelID VEXAL_ENUM_INT {
    BARTLETT = 0,
    PARZEN = 1,
    QS = 2,
    KERNEL_COUNT = 3 /* number of kernels; not a kernel */
} KernelID;

typedef enum WaldBandwidthMode VEXAL_ENUM_INT {
    WALD_BW_MANUAL = 0,     /* the caller's manual_bandwidth */
    WALD_BW_WOOLDRIDGE = 1, /* floor(4 (n/100)^(2/9)) */
    WALD_BW_ANDREWS = 2,    /* Andrews' AR(1) plug-in on the centred moments */
    WALD_BW_AUTO = 3        /* Wooldridge for BARTLETT, Andrews otherwise */
} WaldBandwidthMode;

/* Andrews' plug-in constant c and the kernel's characteristic exponent q. */
typedef struct kernel_inp_t {
    f64 c;
    f64 q;
} kernel_inp_t;

VEXAL_API void vexal_fill_mean_ax0(const f64 *x, i64 n, i64 p, f64 *mean);
VEXAL_API void vexal_fill_centered_ax0(const f64 *x, const f64 *mean, i64 n, i64 p, f64 *centered);
VEXAL_API i64 wooldridge_bandwidth(const f64 *x, i64 n);
VEXAL_API i64 andrews_bandwidth(const f64 *y, KernelID kernel_id, i64 n);
VEXAL_API i64 andrews_bandwidth_matrix(const f64 *r, KernelID kernel_id, i64 n, i64 p, f64 *ls);
VEXAL_API f64 kernel_weight(i64 j, i64 L, KernelID kernel_id);
VEXAL_API void vexal_hac_estimator_matmul(f64 *r, KernelID kernel_id, i64 L, i64 n, i64 p,
                                          f64 *gamma_scratch, f64 *out);
VEXAL_API int vexal_wald_stat_from_mean_and_cov(const f64 *mean, const f64 *target,
                                                const f64 *omega, i64 n, i64 p, f64 *dev_scratch,
                                                f64 *factor_scratch, i64 *pivot_scratch,
                                                f64 *solved_scratch, f64 *stat_out);
VEXAL_API int vexal_symmetric_outer_prod_2dim(const f64 *x, i64 n, i64 p, i64 q, f64 *out);
VEXAL_API int vexal_fill_symmetric_target_vec(const f64 *target, f64 atol, f64 rtol, i64 p,
                                              f64 *out);

VEXAL_API arena_size vexal_wald_mean_hac_arena_size(i64 n, i64 q);
VEXAL_API arena_size vexal_wald_covariance_hac_arena_size(i64 n, i64 q);
VEXAL_API arena_size vexal_wald_second_moment_hac_arena_size(i64 n, i64 q);

VEXAL_API int vexal_wald_mean_hac(const f64 *g, const f64 *target, i64 n, i64 q, KernelID kernel_id,
                                  WaldBandwidthMode bandwidth_mode, i64 manual_bandwidth,
                                  f64 *arena, i64 *pivot_scratch, f64 *stat_out);
VEXAL_API int vexal_wald_covariance_hac(const f64 *g, const f64 *target, i64 n, i64 q,
                                        KernelID kernel_id, WaldBandwidthMode bandwidth_mode,
                                        i64 manual_bandwidth, f64 *arena, i64 *pivot_scratch,
                                        f64 *stat_out);
VEXAL_API int vexal_wald_second_moment_hac(const f64 *g, const f64 *target, i64 n, i64 q,
                                           KernelID kernel_id, WaldBandwidthMode bandwidth_mode,
                                           i64 manual_bandwidth, f64 *arena, i64 *pivot_scratch,
                                           f64 *stat_out);

#endif
