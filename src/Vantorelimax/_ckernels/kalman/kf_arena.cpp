// The arena layouts of the three filters and the exported sizers, which walk
// them without a buffer.
#include "kalman/kf_arena.hpp"

#include <initializer_list>

#include "kalman/kalman.h"

namespace vexal::kf {

// The linear filter's walk. Each take claims the next floats from the cursor, so this order alone
// fixes where each slice sits. carve and count run the same walk, so the arena's offsets and its
// length cannot drift apart.
void layout(arena_cursor<f64> &c, Slices &s, const i64 n, const i64 m, const i64 k) {
    for (f64 **p : {&s.x_pred, &s.x_filt}) c.take(*p, n);
    for (f64 **p : {&s.y_pred, &s.y_filt, &s.v, &s.u, &s.S_inv_v, &s.solve_f, &s.solve_b})
        c.take(*p, m);
    for (f64 **p : {&s.P_pred, &s.P_filt, &s.KC, &s.I_minus_KC, &s.temp_nn, &s.BQBT})
        c.take(*p, n, n);
    for (f64 **p : {&s.S, &s.L}) c.take(*p, m, m);
    for (f64 **p : {&s.PCt, &s.K, &s.temp_nm, &s.temp_mn}) c.take(*p, n, m);
    c.take(s.temp_nk, n, k);
    for (f64 **p : {&s.M, &s.temp_km}) c.take(*p, k, m);
}

}  // namespace vexal::kf

namespace vexal::ekf {

// This is the linear walk without y_filt and with H after temp_nm. Its count is therefore n*m - m
// larger: for n = 3, m = 2 that is 4 more floats.
void layout(arena_cursor<f64> &c, Slices &s, const i64 n, const i64 m, const i64 k) {
    for (f64 **p : {&s.x_pred, &s.x_filt}) c.take(*p, n);
    for (f64 **p : {&s.y_pred, &s.v, &s.u, &s.S_inv_v, &s.solve_f, &s.solve_b}) c.take(*p, m);
    for (f64 **p : {&s.P_pred, &s.P_filt, &s.KC, &s.I_minus_KC, &s.temp_nn, &s.BQBT})
        c.take(*p, n, n);
    for (f64 **p : {&s.S, &s.L}) c.take(*p, m, m);
    for (f64 **p : {&s.PCt, &s.K, &s.temp_nm, &s.H, &s.temp_mn}) c.take(*p, n, m);
    c.take(s.temp_nk, n, k);
    for (f64 **p : {&s.M, &s.temp_km}) c.take(*p, k, m);
}

}  // namespace vexal::ekf

namespace vexal::ukf {

void layout(arena_cursor<f64> &c, Slices &s, const i64 ns, const i64 nc, const i64 ne,
            const i64 no) {
    // Where nz or n_sig wrap, ns * ns below overflows too and is counted.
    const i64 nz = wrap_mul(2, ns), n_sig = wrap_add(wrap_mul(2, nz), 1);
    for (f64 **p : {&s.z_prev, &s.z_pred, &s.z_filt}) c.take(*p, nz);
    for (f64 **p : {&s.P_prev, &s.P_pred, &s.P_filt, &s.P_chol}) c.take(*p, nz, nz);
    // Each sigma slice is n_sig rows of nz. For ns = 3, nz = 6 and n_sig = 13, so each takes 78
    // floats.
    for (f64 **p : {&s.sigma_z, &s.sigma_z_next}) c.take(*p, n_sig, nz);
    c.take(s.sigma_y, n_sig, no);
    c.take(s.BQBT, ns, ns);
    c.take(s.temp_nk, ns, ne);
    for (f64 **p : {&s.y_pred, &s.innov, &s.std_innov, &s.S_inv_v, &s.solve_f, &s.solve_b})
        c.take(*p, no);
    for (f64 **p : {&s.S, &s.L}) c.take(*p, no, no);
    for (f64 **p : {&s.Pzy, &s.K}) c.take(*p, nz, no);
    // The states, then the controls: taken apart so that a huge nc counts.
    c.take(s.vars_buf, ns);
    // This take has no slot, so it only advances the cursor. That leaves the nc control entries
    // right after the ns states in vars_buf, which makes nv = ns + nc.
    c.take(nc);
}

}  // namespace vexal::ukf

using vexal::kf::count;

// This runs the walk without a buffer. The overflow flag is not read here, so an overflowing count
// is returned wrapped, like the closed form. The entry points check overflow through kf_arena_len.
arena_size kf_arena_size(const i64 n, const i64 m, const i64 k) {
    return make_sizer(count<vexal::kf::Slices>(n, m, k).size(), 0);
}

arena_size ekf_arena_size(const i64 n, const i64 m, const i64 k) {
    return make_sizer(count<vexal::ekf::Slices>(n, m, k).size(), 0);
}

arena_size ukf_arena_size(const i64 ns, const i64 nc, const i64 ne, const i64 no) {
    return make_sizer(count<vexal::ukf::Slices>(ns, nc, ne, no).size(), 0);
}
