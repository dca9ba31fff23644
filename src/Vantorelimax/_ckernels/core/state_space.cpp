// State-space assembly of a first-order solution, the linear and the pruned
// second-order simulations (core/pruned.hpp) and the affine observation map.
#include "_common/vexal_arena.hpp"
#include "_common/vexal_scratch.hpp"
#include "core/core.h"
#include "core/pruned.hpp"

#define RS VEXAL_RESTRICT

// Builds A as an nt x nt row-major matrix with nt = n_state + n_control: the state rows hold Re(p)
// and the control rows hold Re(f.p), and every column past n_state stays zero. For n_state = 2 and
// n_control = 1, A is 3 x 3 and row 2 is Re(f.p).
void vexal_assemble_state_space(const c128 *p, const c128 *f, i64 n_state, i64 n_control,
                                i64 n_exog, f64 *A, f64 *B) {
    const i64 nt = n_state + n_control;
    // With no variables at all, it returns before A or B is written.
    if (n_state < 0 || n_control < 0 || nt <= 0) return;
    for (i64 i = 0; i < nt * nt; ++i) A[i] = 0.0;
    for (i64 i = 0; i < n_state; ++i)
        for (i64 j = 0; j < n_state; ++j) A[i * nt + j] = c128_real(p[i * n_state + j]);
    for (i64 c = 0; c < n_control; ++c)
        for (i64 j = 0; j < n_state; ++j) {
            c128 acc = c128_make(0.0, 0.0);
            for (i64 k = 0; k < n_state; ++k)
                acc = c128_add(acc, c128_mul(f[c * n_state + k], p[k * n_state + j]));
            A[(n_state + c) * nt + j] = c128_real(acc);
        }
    // B is left unwritten when there are no exogenous columns.
    if (n_exog <= 0) return;
    for (i64 i = 0; i < nt * n_exog; ++i) B[i] = 0.0;
    // Each shock drives the state of the same index; shocks past n_state get all-zero rows.
    for (i64 i = 0; i < n_exog && i < n_state; ++i) B[i * n_exog + i] = 1.0;
    for (i64 c = 0; c < n_control; ++c)
        for (i64 j = 0; j < n_exog && j < n_state; ++j)
            B[(n_state + c) * n_exog + j] = c128_real(f[c * n_state + j]);
}

// Computes out[t] = A.out[t-1] + B.shock[t], with x0 standing in for out[-1]; it writes T rows of
// n, and k <= 0 means no shock term.
void vexal_simulate_linear_states(const f64 *RS A, const f64 *RS B, const f64 *RS x0,
                                  const f64 *RS shock, f64 *RS out, i64 T, i64 n, i64 k) {
    if (n <= 0) return;
    const i64 kk = k > 0 ? k : 0;
    for (i64 t = 0; t < T; ++t) {
        // Each period reads the row written just before it, so the periods must run in order.
        const f64 *RS prev = t == 0 ? x0 : out + (t - 1) * n;
        f64 *RS o = out + t * n;
        for (i64 i = 0; i < n; ++i) {
            const f64 *RS a = A + i * n;
            f64 acc = 0.0;
            for (i64 j = 0; j < n; ++j) acc += a[j] * prev[j];
            for (i64 l = 0; l < kk; ++l) acc += B[i * kk + l] * shock[t * kk + l];
            o[i] = acc;
        }
    }
}

// Computes out[t] = d + C.states[t] for T periods of m observations; with n <= 0 every row equals
// d.
void vexal_affine_observations(const f64 *RS states, const f64 *RS C, const f64 *RS d, f64 *RS out,
                               i64 T, i64 m, i64 n) {
    if (T <= 0 || m <= 0) return;
    for (i64 t = 0; t < T; ++t) {
        const f64 *RS x = states + t * (n > 0 ? n : 0);
        f64 *RS o = out + t * m;
        for (i64 i = 0; i < m; ++i) {
            const f64 *RS c = C + i * (n > 0 ? n : 0);
            f64 acc = d[i];
            for (i64 j = 0; j < n; ++j) acc += c[j] * x[j];
            o[i] = acc;
        }
    }
}

i64 vexal_simulate_second_order_pruned(const f64 *hx, const f64 *gx, const f64 *bx, const f64 *hxx,
                                       const f64 *gxx, const f64 *hss, const f64 *gss,
                                       const f64 *x0, const f64 *shock, i64 T, i64 nx, i64 ny,
                                       i64 n_exog, f64 *x_out, f64 *y_out) {
    // Negative sizes are clamped to zero, so the scratch layout and the strides never go negative.
    const i64 nxp = nx > 0 ? nx : 0, ne = n_exog > 0 ? n_exog : 0;
    // The first layout pass only counts the scratch, 4*nx + nx*nx doubles (21 when nx = 3). The
    // second pass carves the same layout out of one block, so both passes must take the same
    // pieces in the same order.
    vexal::arena_cursor<f64> count;
    vexal::core::pruned_scratch s;
    vexal::core::pruned_scratch_layout(count, nxp, s);
    if (count.overflowed()) return -1;
    vexal::scratch<1> mem;
    f64 *block = mem.take<f64>(count.size());
    if (!block) return -1;
    vexal::arena_cursor<f64> carve(block);
    vexal::core::pruned_scratch_layout(carve, nxp, s);
    const vexal::core::pruned_model m{hx, gx, bx, hxx, gxx, hss, gss, nxp, ny, ne};
    // The state and control rows are packed, with strides nx and ny. The risk term goes first, and
    // the per-period callback does nothing.
    vexal::core::simulate_pruned<vexal::core::risk_term::first>(m, x0, shock, T, s, x_out, nxp,
                                                                y_out, ny, [](i64) {});
    return 0;
}
