/* The dense kernels of the generic filter loops, one version per instruction
   set (baseline SSE2, AVX2 with FMA, AVX-512) compiled from the same source
   (kf_kernels.inc) in a translation unit per level; kernels() gives the set
   of vexal::cpu_level(), chosen once per library. Each kernel does O(n^2) work or more per call, so the loops
   call them through the set and stay plain code. */
#ifndef VEXAL_KF_KERNELS_HPP
#define VEXAL_KF_KERNELS_HPP

#include "_common/vexal_common.h"

namespace vexal::kf::kern {

/* One term of a product: sum over l < kd of a(r, l) b(l, c), where
   a(r, l) = a[r * ars + l * acs] (so a may be read transposed) and
   b(l, c) = b[l * ldb + c] (rows of b are contiguous). */
struct Term {
    const f64 *a;
    i64 ars, acs;
    const f64 *b;
    i64 ldb, kd;
};

/* out = [init +] t1 - t2 over a rectangle of rows and columns; init and out
   have row strides ldi and ldo. A term with kd = 0 contributes nothing. */
struct Product {
    Term t1, t2;
    const f64 *init;
    i64 ldi;
    f64 *out;
    i64 ldo;
};

/* Gain columns: Kt = (L L')^-1 PHt (m x n, L the m x m factor, rinv the
   reciprocals of its diagonal), then G = S' Kt - PHt; G may be PHt. */
struct Gain {
    i64 n, m;
    const f64 *L, *S, *rinv, *PHt;
    f64 *Kt, *G;
};

struct Ops {
    // out (rows x cols) = [init +] t1 - t2; with upper (rows == cols) at
    // least the upper triangle, and entries left of the diagonal unspecified.
    void (*gemm)(const Product &p, i64 rows, i64 cols, bool upper);
    void (*gemm_init)(const Product &p, i64 rows, i64 cols, bool upper);
    // Copies the upper triangle of the n x n matrix P onto its lower one.
    void (*mirror_upper)(f64 *P, i64 n);
    // out (cols x rows) = A' (A is rows x cols).
    void (*transpose)(const f64 *A, f64 *out, i64 rows, i64 cols);
    // out = A x [+ b] (A is rows x cols, b may be null).
    void (*matvec)(const f64 *A, const f64 *x, const f64 *b, f64 *out, i64 rows, i64 cols);
    // out = At' x (At is rows x cols, out has cols entries).
    void (*matvec_t)(const f64 *At, const f64 *x, f64 *out, i64 rows, i64 cols);
    // out = x + Kt' v (Kt is m x n).
    void (*add_kt_v)(const f64 *x, const f64 *Kt, const f64 *v, f64 *out, i64 n, i64 m);
    void (*gain)(const Gain &g);
    /* Largest |P_ij - Q_ij| w_i w_j over rows x cols (row stride ld, w of
       max(rows, cols) weights), or the upper triangle with upper, a zero
       difference counting as none whatever its weights; false when a
       difference is not finite. */
    bool (*max_change)(const f64 *P, const f64 *Q, i64 rows, i64 cols, i64 ld, bool upper,
                       const f64 *w, f64 *max_r);
};

// The set of each level (kf_kernels_<level>.cpp) and the one of cpu_level().
extern const Ops kernel_set_avx512, kernel_set_avx2, kernel_set_base;
const Ops &kernels();

}  // namespace vexal::kf::kern

#endif
