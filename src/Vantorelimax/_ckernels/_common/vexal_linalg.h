/* Dense row-major real linear algebra shared by every kernel family:
   products, Cholesky with jitter, substitutions, Gram matrices, the LU family,
   sorting and the median. */
#ifndef VEXAL_LINALG_H
#define VEXAL_LINALG_H

#include "_common/vexal_common.h"

/* ---- products and vector kernels ---- */
VEXAL_API void vexal_zero_mat(f64 *out, i64 r, i64 c);
VEXAL_API void vexal_sym_inplace(f64 *P, i64 n);
VEXAL_API void vexal_matmul(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT B,
                            f64 *VEXAL_RESTRICT out, i64 n, i64 p, i64 m);
VEXAL_API void vexal_matmul_atb(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT B,
                                f64 *VEXAL_RESTRICT out, i64 n, i64 p, i64 m);
VEXAL_API void vexal_matmul_abt(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT B,
                                f64 *VEXAL_RESTRICT out, i64 n, i64 p, i64 m);
VEXAL_API void vexal_matmul_abt_plus_c(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT B,
                                       const f64 *VEXAL_RESTRICT C, f64 *VEXAL_RESTRICT out, i64 n,
                                       i64 p, i64 m);
VEXAL_API void vexal_matvec(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT x,
                            f64 *VEXAL_RESTRICT out, i64 n, i64 m);
VEXAL_API void vexal_matvec_plus_vec(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT x,
                                     const f64 *VEXAL_RESTRICT b, f64 *VEXAL_RESTRICT out, i64 n,
                                     i64 m);
/* out may be a or b. */
VEXAL_API void vexal_vsub(const f64 *a, const f64 *b, f64 *out, i64 n);
VEXAL_API f64 vexal_dot(const f64 *VEXAL_RESTRICT a, const f64 *VEXAL_RESTRICT b, i64 n);

/* ---- Cholesky family: 0 success, -1 not positive definite ---- */
VEXAL_API int vexal_chol(const f64 *VEXAL_RESTRICT S, f64 jitter, f64 *VEXAL_RESTRICT L, i64 n);
/* out may be b in both substitutions. */
VEXAL_API void vexal_forward_subst(const f64 *L, const f64 *b, f64 *out, i64 n);
VEXAL_API void vexal_backward_subst_chol_t(const f64 *L, const f64 *b, f64 *out, i64 n);
VEXAL_API int vexal_chol_solve(const f64 *VEXAL_RESTRICT G, const f64 *VEXAL_RESTRICT g,
                               f64 *VEXAL_RESTRICT coef, f64 *VEXAL_RESTRICT scratch_L, i64 p);
VEXAL_API int vexal_chol_inv(const f64 *VEXAL_RESTRICT G, f64 *VEXAL_RESTRICT Pinv,
                             f64 *VEXAL_RESTRICT scratch_L, i64 p);
VEXAL_API f64 vexal_logdet_from_chol(const f64 *L, i64 n);
VEXAL_API void vexal_gram(const f64 *VEXAL_RESTRICT X, f64 *VEXAL_RESTRICT G, i64 n, i64 p);
VEXAL_API void vexal_gram_rhs(const f64 *VEXAL_RESTRICT X, const f64 *VEXAL_RESTRICT y,
                              f64 *VEXAL_RESTRICT g, i64 n, i64 p);

/* ---- LU family: 0 success, -1 bad argument or no memory, -2 exactly zero pivot ---- */

/* n x n factors in one matrix (unit lower L strictly below the diagonal, U on
   and above it) and the row exchanges: at step k row k went with row piv[k].
   The record owns lu and piv; release it with vexal_lu_free. */
typedef struct f64_lu {
    f64 *lu;
    i64 *piv;
    i64 n;
    i64 err;
} f64_lu;

VEXAL_API i64 vexal_lu_factor_inplace(f64 *A, i64 *pivot, const i64 n);
VEXAL_API f64_lu vexal_lu_factor(const f64 *A, const i64 n);
VEXAL_API void vexal_lu_free(f64_lu *lu);
VEXAL_API void vexal_lu_solve(const f64 *VEXAL_RESTRICT LU, const i64 *VEXAL_RESTRICT piv,
                              const f64 *VEXAL_RESTRICT B, f64 *VEXAL_RESTRICT X, const i64 n,
                              const i64 m);
VEXAL_API i64 vexal_solve(const f64 *VEXAL_RESTRICT A, const f64 *VEXAL_RESTRICT B, const i64 n,
                          const i64 m, f64 *VEXAL_RESTRICT X);
VEXAL_API i64 vexal_inv(const f64 *VEXAL_RESTRICT A, const i64 n, f64 *VEXAL_RESTRICT Ainv);

/* ---- sorting and median ---- */
/* Ascending in place; NaN values go after every number. */
VEXAL_API void vexal_sort_f64(f64 *arr, i64 n);
/* Median of n values (quiet NaN for n <= 0); sorts arr in place. */
VEXAL_API f64 vexal_median_f64(f64 *arr, i64 n);

/* Standard normal quantile by AS 241: -inf for p <= 0, +inf for p >= 1, NaN for NaN. */
VEXAL_API f64 vexal_ndtri_as241(f64 p);
VEXAL_API void vexal_ndtri_as241_into(const f64 *VEXAL_RESTRICT p, i64 n, f64 *VEXAL_RESTRICT out);
/* Inverse error function through the normal quantile. */
VEXAL_API f64 vexal_erfinv_from_as241(f64 y);

#endif
