/* Internals of the linear filter shared by its translation units: the arena
   carve, history stores and the table of loops specialised for small sizes. */
#ifndef VEXAL_KALMAN_INTERNAL_H
#define VEXAL_KALMAN_INTERNAL_H

#include <cstring>

#include "kalman.h"

namespace vexal_kf {

constexpr f64 kLog2Pi = 1.8378770664093453;
constexpr f64 kEps = 2.220446049250313e-16;

inline void copy_row(f64 *dst, i64 row, const f64 *src, i64 len) {
    if (len > 0) std::memcpy(dst + row * len, src, sizeof(f64) * (size_t)len);
}

struct Slices {
    f64 *x_pred, *x_filt, *y_pred, *y_filt, *v, *u, *S_inv_v, *solve_f, *solve_b;
    f64 *P_pred, *P_filt, *KC, *I_minus_KC, *temp_nn, *BQBT, *S, *L;
    f64 *PCt, *K, *temp_nm, *temp_mn, *temp_nk, *M, *temp_km;
};

inline Slices carve(f64 *a, i64 n, i64 m, i64 k) {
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
inline void store_row(kf_outputs *out, i64 t, const Slices &s, i64 n, i64 m) {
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

}  // namespace vexal_kf

#endif
