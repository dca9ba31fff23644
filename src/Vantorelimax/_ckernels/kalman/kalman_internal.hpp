/* Internals of the linear filter shared by its translation units: the arena
   carve, history stores, the table of loops specialised for small sizes, the
   generic loop and the steady-state tail. The helpers defined here have
   internal linkage: some translation units are built for AVX2, and a shared
   out-of-line copy could otherwise be one of those. */
#ifndef VEXAL_KALMAN_INTERNAL_HPP
#define VEXAL_KALMAN_INTERNAL_HPP

#include <cstring>

#include "kalman/kalman.h"

namespace vexal_kf {

constexpr f64 kLog2Pi = 1.8378770664093453;
constexpr f64 kEps = 2.220446049250313e-16;

static inline void copy_row(f64 *dst, i64 row, const f64 *src, i64 len) {
    if (len > 0) std::memcpy(dst + row * len, src, sizeof(f64) * (size_t)len);
}

struct Slices {
    f64 *x_pred, *x_filt, *y_pred, *y_filt, *v, *u, *S_inv_v, *solve_f, *solve_b;
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT, *S, *L;
    f64 *PCt, *K, *temp_nm, *temp_mn, *temp_nk, *M, *temp_km;
};

static inline Slices carve(f64 *a, i64 n, i64 m, i64 k) {
    Slices s;
    f64 **const order[] = {&s.x_pred, &s.x_filt};
    for (f64 **p : order) { *p = a; a += n; }
    f64 **const m_slices[] = {&s.y_pred, &s.y_filt, &s.v, &s.u, &s.S_inv_v, &s.solve_f, &s.solve_b};
    for (f64 **p : m_slices) { *p = a; a += m; }
    f64 **const nn[] = {&s.P_pred, &s.P_filt, &s.KC, &s.I_minus_KC, &s.temp_nn, &s.BQBT};
    for (f64 **p : nn) { *p = a; a += n * n; }
    s.S = a; a += m * m;
    s.L = a; a += m * m;
    f64 **const nm[] = {&s.PCt, &s.K, &s.temp_nm, &s.temp_mn};
    for (f64 **p : nm) { *p = a; a += n * m; }
    s.temp_nk = a; a += n * k;
    s.M = a; a += k * m;
    s.temp_km = a;
    return s;
}

// Writes row t of every selected history.
static inline void store_row(kf_outputs *out, i64 t, const Slices &s, i64 n, i64 m) {
    copy_row(out->x_pred, t, s.x_pred, n);
    copy_row(out->x_filt, t, s.x_filt, n);
    copy_row(out->P_pred, t, s.P_pred, n * n);
    copy_row(out->P_filt, t, s.P_filt, n * n);
    copy_row(out->y_pred, t, s.y_pred, m);
    copy_row(out->y_filt, t, s.y_filt, m);
    copy_row(out->innov, t, s.v, m);
    copy_row(out->std_innov, t, s.u, m);
    copy_row(out->S, t, s.S, m * m);
}

typedef int (*loop_fn)(const kf_inputs *, const Slices &, kf_outputs *, bool);

constexpr int kMaxN = 10, kMaxM = 4;

/* Loops for n = 1..kMaxN, m = 1..kMaxM: [n - 1][m - 1]. The AVX2 table is used
   only where the processor has AVX2 and FMA. */
extern const loop_fn fixed_loops_base[kMaxN][kMaxM];
extern const loop_fn fixed_loops_avx2[kMaxN][kMaxM];

/* Instruction-set level of the filter loops, as vexal::CpuLevel (0 baseline,
   1 AVX2 with FMA, 2 AVX-512), read once per process (vexal_simd.hpp). */
int loop_level();

// The loop for any size, on the dense kernels of kf_dense.hpp.
int generic_loop(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks);

/* Steady state of the covariance recursion. The predicted covariance depends
   on neither the observations nor the states, so once it repeats itself it
   keeps doing so. cov_change measures how far P (n x n, row stride ld) is
   from the previous period's Q: the largest |P - Q| in units of the rounding
   tolerance, 4 sqrt(n) ulps of P's largest |entry| (0 when P = Q, infinite
   when an entry of either is not finite); with upper, both are exactly
   symmetric and only their upper triangles are compared. The recursion has
   settled when that is at most 1; then steady_tail runs periods t0..T-1 with
   that period's P_pred, P_filt (given) and S, L, K (in their slices) reused,
   updating only the state, the innovations, the log-likelihood and the
   histories, and returns 0. Why this stays within rounding of the full
   recursion is argued in kf_steady.cpp. */
f64 cov_change(const f64 *P, const f64 *Q, i64 n, i64 ld, bool upper);
int steady_tail(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks, i64 t0, f64 loglik,
                const f64 *P_pred, const f64 *P_filt);

}  // namespace vexal_kf

#endif
