/* Klein's solution of s.E[x_{t+1}] = t.x_t: the ordered complex QZ through a
   caller-supplied ZGGES, then the transition, policy and eigenvalues. */
#ifndef VEXAL_KLEIN_QZ_H
#define VEXAL_KLEIN_QZ_H

#include "_common/vexal_complex.h"

typedef int (*klein_zselect2_fn)(const c128 *alpha, const c128 *beta);

/* LAPACK's ZGGES with the reference argument list: everything by address,
   32-bit integers, no trailing string lengths. */
typedef void (*klein_zgges_fn)(const char *jobvsl, const char *jobvsr, const char *sort,
                               klein_zselect2_fn selctg, const int *n, c128 *a, const int *lda,
                               c128 *b, const int *ldb, int *sdim, c128 *alpha, c128 *beta,
                               c128 *vsl, const int *ldvsl, c128 *vsr, const int *ldvsr, c128 *work,
                               const int *lwork, f64 *rwork, int *bwork, int *info);

/* The ordered QZ (stable roots first) of the pencil equilibrated by powers of
   two, Dr.(s, t).Dc: s, t are overwritten by its Schur form S, T and z by its
   right Schur vectors mapped back to the pencil's variables, Dc.Z, so that
   s = Q'.S.(Dc.Z)^-1 and t = Q'.T.(Dc.Z)^-1 with Q' = Dr^-1.Q; all n x n
   column-major. 0; -1 no memory or n out of range; -2 a non-finite entry
   (nothing written, ZGGES not called), ZGGES failed, or the stable block does
   not solve the pencil (z zeroed). */
VEXAL_API i64 klein_qz(klein_zgges_fn zgges, i64 n, c128 *s, c128 *t, c128 *z);

/* From the row-major Schur form: p (n_s x n_s), f (n_cs x n_s), the stability
   indicator (0 unique, -1 too few stable roots, 1 too many, 2 not computed)
   and the N generalized eigenvalues, infinite where |s_kk| is at most 1e-12
   of the Frobenius norm of s. 0; -1 no memory or a failed solve; -2 singular
   Z11 or S11; -3 no states. */
VEXAL_API i64 klein_postproc(const c128 *s, const c128 *t, const c128 *z, i64 n_s, i64 n_cs,
                             c128 *f, c128 *p, i64 *stab, c128 *eig);

#endif
