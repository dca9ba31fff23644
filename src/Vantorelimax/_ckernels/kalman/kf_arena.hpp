/* The arena layouts of the three filters, each written once as the walk that
   takes its slices in order from a cursor (kf_arena.cpp). Over the caller's
   arena the walk carves it; without a buffer it only counts, which gives the
   exported sizers and the entry points' check that the exact count fits i64.
   The counts wrap exactly as the sizers' closed forms do, also for negative or
   huge dimensions; the overflow flag is exact for non-negative dimensions. */
#ifndef VEXAL_KF_ARENA_HPP
#define VEXAL_KF_ARENA_HPP

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"

namespace vexal::kf {

// The linear filter's slices, in walk order.
struct Slices {
    f64 *x_pred, *x_filt;                                        // n
    f64 *y_pred, *y_filt, *v, *u, *S_inv_v, *solve_f, *solve_b;  // m
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT;     // n x n
    f64 *S, *L;                                                  // m x m
    f64 *PCt, *K, *temp_nm, *temp_mn;                            // n x m
    f64 *temp_nk;                                                // n x k
    f64 *M, *temp_km;                                            // k x m
};

void layout(arena_cursor<f64> &c, Slices &s, i64 n, i64 m, i64 k);

}  // namespace vexal::kf

namespace vexal::ekf {

// The extended filter's slices, in walk order: no filtered-observation slice
// (the callback writes the history row directly), and the Jacobian H between
// temp_nm and temp_mn.
struct Slices {
    f64 *x_pred, *x_filt;                                     // n
    f64 *y_pred, *v, *u, *S_inv_v, *solve_f, *solve_b;        // m
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT;  // n x n
    f64 *S, *L;                                               // m x m
    f64 *PCt, *K, *temp_nm, *H, *temp_mn;                     // n x m
    f64 *temp_nk;                                             // n x k
    f64 *M, *temp_km;                                         // k x m
};

void layout(arena_cursor<f64> &c, Slices &s, i64 n, i64 m, i64 k);

}  // namespace vexal::ekf

namespace vexal::ukf {

// The unscented filter's slices, in walk order (nz = 2 ns, n_sig = 2 nz + 1,
// nv = ns + nc).
struct Slices {
    f64 *z_prev, *z_pred, *z_filt;                                  // nz
    f64 *P_prev, *P_pred, *P_filt, *P_chol;                         // nz x nz
    f64 *sigma_z, *sigma_z_next;                                    // n_sig x nz
    f64 *sigma_y;                                                   // n_sig x no
    f64 *BQBT;                                                      // ns x ns
    f64 *temp_nk;                                                   // ns x ne
    f64 *y_pred, *innov, *std_innov, *S_inv_v, *solve_f, *solve_b;  // no
    f64 *S, *L;                                                     // no x no
    f64 *Pzy, *K;                                                   // nz x no
    f64 *vars_buf;                                                  // nv
};

void layout(arena_cursor<f64> &c, Slices &s, i64 ns, i64 nc, i64 ne, i64 no);

}  // namespace vexal::ukf

namespace vexal::kf {

// The slices of the layout of S over arena.
template <class S, class... D> S carve(f64 *arena, D... dims) {
    arena_cursor<f64> c(arena);
    S s;
    layout(c, s, dims...);
    return s;
}

// The layout of S walked without a buffer: size() is its sizer's n_float and
// overflowed() whether the exact count overflows i64.
template <class S, class... D> arena_cursor<f64> count(D... dims) {
    arena_cursor<f64> c;
    S s;
    layout(c, s, dims...);
    return c;
}

}  // namespace vexal::kf

#endif
