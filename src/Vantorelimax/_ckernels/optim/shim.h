/* Dense vector and triangular kernels of the L-BFGS-B core, in the reference
   BLAS/LAPACK calling style: column-major, every argument by address. */
#ifndef VEXAL_OPTIM_SHIM_H
#define VEXAL_OPTIM_SHIM_H

#include "_common/vexal_common.h"

/* Negative increments start from the far end, as in reference BLAS; n <= 0 copies nothing. */
VEXAL_API void vexal_shim_dcopy(const i64 *n, const f64 *x, const i64 *incx, f64 *y,
                                const i64 *incy);
/* y is updated even when a is 0, so an infinite x still yields NaN. */
VEXAL_API void vexal_shim_daxpy(const i64 *n, const f64 *a, const f64 *x, const i64 *incx, f64 *y,
                                const i64 *incy);
VEXAL_API void vexal_shim_dscal(const i64 *n, const f64 *a, f64 *x, const i64 *incx);
/* Uses fused multiply-add; with unit strides two partial sums are kept, so rounding can differ
   from one running sum. */
VEXAL_API f64 vexal_shim_ddot(const i64 *n, const f64 *x, const i64 *incx, const f64 *y,
                              const i64 *incy);
/* Returns 0 for n <= 0 or incx = 0; a NaN element gives NaN. */
VEXAL_API f64 vexal_shim_dnrm2(const i64 *n, const f64 *x, const i64 *incx);
/* info is the 1-based column of the first non-positive or NaN pivot. */
VEXAL_API void vexal_shim_dpotrf(const char *uplo, const i64 *np, f64 *a, const i64 *ldap,
                                 i64 *info);
/* With a non-unit diagonal, an exact zero on it sets info before b is touched. */
VEXAL_API void vexal_shim_dtrtrs(const char *uplo, const char *trans, const char *diag,
                                 const i64 *np, const i64 *nrhsp, const f64 *a, const i64 *ldap,
                                 f64 *b, const i64 *ldbp, i64 *info);

#endif
