// The pruned second-order recursion of a solved model, over caller scratch.
// States split into a first-order part x1 and a second-order part x2, both in
// deviations from the steady state:
//   x1' = hx x1 + bx e,   x2' = 1/2 hss + hx x2 + 1/2 hxx (x1 (x) x1),
//   states = x1' + x2',   controls = 1/2 gss + gx states + 1/2 gxx (x1' (x) x1'),
// so the states see the previous period's first-order part in their quadratic
// term and the controls the current one. Pruning keeps x2 from feeding its own
// square back, which keeps the simulated paths stable.
#ifndef VEXAL_CORE_PRUNED_HPP
#define VEXAL_CORE_PRUNED_HPP

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"

namespace vexal::core {

// The policy and transition terms, row-major: hx nx x nx, gx ny x nx,
// bx nx x ne, hxx nx x nx x nx ([i][j][k] at (i*nx + j)*nx + k), gxx
// ny x nx x nx, hss nx, gss ny.
struct pruned_model {
    const f64 *hx, *gx, *bx, *hxx, *gxx, *hss, *gss;
    i64 nx, ny, ne;
};

// Recursion scratch: x1 and x2, current and next period, then the outer
// product of x1.
struct pruned_scratch {
    f64 *x1_cur, *x1_next, *x2_cur, *x2_next, *x1_outer;
};

inline void pruned_scratch_layout(arena_cursor<f64> &c, i64 nx, pruned_scratch &s) {
    c.take(s.x1_cur, nx);
    c.take(s.x1_next, nx);
    c.take(s.x2_cur, nx);
    c.take(s.x2_next, nx);
    c.take(s.x1_outer, nx, nx);
}

// Where the control risk term 1/2 gss_i joins the sum gx_i . states: the sum
// starts from it (first) or it is added to the finished sum (last). Equal in
// exact arithmetic but rounded differently; each caller's results are fixed
// by its own order.
enum class risk_term { first, last };

inline void outer_square(const f64 *x, f64 *out, i64 nx) {
    for (i64 j = 0; j < nx; ++j)
        for (i64 k = 0; k < nx; ++k) out[j * nx + k] = x[j] * x[k];
}

// 1/2 sum_q M[q] outer[q] over one nx x nx slice.
inline f64 half_quad(const f64 *M, const f64 *outer, i64 nn) {
    f64 acc = 0.0;
    for (i64 q = 0; q < nn; ++q) acc += M[q] * outer[q];
    return 0.5 * acc;
}

// T periods from x1 = x0 and x2 = 0, the shocks of period t at shock + t*ne.
// Period t writes the states to x_out + t*x_stride and, when ny > 0, the
// controls to y_out + t*y_stride, then calls period_done(t).
template <risk_term Risk, class Done>
inline void simulate_pruned(const pruned_model &m, const f64 *x0, const f64 *shock, i64 T,
                            const pruned_scratch &s, f64 *x_out, i64 x_stride, f64 *y_out,
                            i64 y_stride, Done period_done) {
    const i64 nx = m.nx, ny = m.ny, ne = m.ne, nn = nx * nx;
    f64 *x1_cur = s.x1_cur, *x1_next = s.x1_next, *x2_cur = s.x2_cur, *x2_next = s.x2_next;
    f64 *outer = s.x1_outer;
    for (i64 i = 0; i < nx; ++i) {
        x1_cur[i] = x0[i];
        x2_cur[i] = 0.0;
    }
    for (i64 t = 0; t < T; ++t) {
        const f64 *e = shock + t * ne;
        f64 *xo = x_out + t * x_stride;
        outer_square(x1_cur, outer, nx);
        for (i64 i = 0; i < nx; ++i) {
            const f64 *h = m.hx + i * nx;
            f64 s1 = 0.0, s2 = 0.0;
            for (i64 j = 0; j < nx; ++j) {
                s1 += h[j] * x1_cur[j];
                s2 += h[j] * x2_cur[j];
            }
            const f64 *b = m.bx + i * ne;
            for (i64 l = 0; l < ne; ++l) s1 += b[l] * e[l];
            x1_next[i] = s1;
            x2_next[i] = 0.5 * m.hss[i] + s2 + half_quad(m.hxx + i * nn, outer, nn);
            xo[i] = s1 + x2_next[i];
        }
        if (ny > 0) {
            outer_square(x1_next, outer, nx);
            f64 *yo = y_out + t * y_stride;
            for (i64 i = 0; i < ny; ++i) {
                const f64 *g = m.gx + i * nx;
                if constexpr (Risk == risk_term::first) {
                    f64 acc = 0.5 * m.gss[i];
                    for (i64 j = 0; j < nx; ++j) acc += g[j] * xo[j];
                    yo[i] = acc + half_quad(m.gxx + i * nn, outer, nn);
                } else {
                    f64 acc = 0.0;
                    for (i64 j = 0; j < nx; ++j) acc += g[j] * xo[j];
                    yo[i] = 0.5 * m.gss[i] + acc + half_quad(m.gxx + i * nn, outer, nn);
                }
            }
        }
        period_done(t);
        f64 *sw = x1_cur;
        x1_cur = x1_next;
        x1_next = sw;
        sw = x2_cur;
        x2_cur = x2_next;
        x2_next = sw;
    }
}

}  // namespace vexal::core

#endif
