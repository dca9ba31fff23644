/* Internals of the extended filter shared by its translation units: the arena
   carve and the table of loops specialised for small sizes (the carve has
   internal linkage, as the helpers of kalman_internal.hpp). */
#ifndef VEXAL_EKF_INTERNAL_HPP
#define VEXAL_EKF_INTERNAL_HPP

#include <initializer_list>

#include "kalman/kalman_internal.hpp"

namespace vexal_ekf {

using vexal_kf::kMaxM;
using vexal_kf::kMaxN;

// Arena slices, in carve order. Unlike the linear layout there is no
// filtered-observation slice (the callback writes the history row directly)
// and the Jacobian H sits between temp_nm and temp_mn.
struct Slices {
    f64 *x_pred, *x_filt;
    f64 *y_pred, *v, *u, *S_inv_v, *solve_f, *solve_b;
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT;
    f64 *S, *L;
    f64 *PCt, *K, *temp_nm;
    f64 *H, *temp_mn;
    f64 *temp_nk;
    f64 *M, *temp_km;
};

static inline Slices carve(f64 *a, const i64 n, const i64 m, const i64 k) {
    Slices s;
    const auto take = [&a](f64 *&slot, i64 len) {
        slot = a;
        a += len;
    };
    take(s.x_pred, n);
    take(s.x_filt, n);
    for (f64 **p : {&s.y_pred, &s.v, &s.u, &s.S_inv_v, &s.solve_f, &s.solve_b}) take(*p, m);
    for (f64 **p : {&s.P_pred, &s.P_filt, &s.KC, &s.I_minus_KC, &s.temp_nn, &s.BQBT}) take(*p, n * n);
    take(s.S, m * m);
    take(s.L, m * m);
    for (f64 **p : {&s.PCt, &s.K, &s.temp_nm, &s.H, &s.temp_mn}) take(*p, n * m);
    take(s.temp_nk, n * k);
    take(s.M, k * m);
    take(s.temp_km, k * m);
    return s;
}

typedef int (*loop_fn)(const ekf_inputs *, const Slices &, ekf_outputs *);

/* Loops for n = 1..kMaxN, m = 1..kMaxM: [n - 1][m - 1]. The AVX2 table is used
   only where the processor has AVX2 and FMA. */
extern const loop_fn fixed_loops_base[kMaxN][kMaxM];
extern const loop_fn fixed_loops_avx2[kMaxN][kMaxM];

}  // namespace vexal_ekf

#endif
