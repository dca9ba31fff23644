// State-space assembly of a first-order solution, the linear and the pruned
// second-order simulations and the affine observation map.
#include <cstdlib>

#include "core/core.h"

#define RS VEXAL_RESTRICT

void vexal_assemble_state_space(const c128 *p, const c128 *f, i64 n_state, i64 n_control, i64 n_exog, f64 *A,
                                f64 *B) {
    const i64 nt = n_state + n_control;
    if (n_state < 0 || n_control < 0 || nt <= 0) return;
    for (i64 i = 0; i < nt * nt; ++i) A[i] = 0.0;
    for (i64 i = 0; i < n_state; ++i)
        for (i64 j = 0; j < n_state; ++j) A[i * nt + j] = c128_real(p[i * n_state + j]);
    for (i64 c = 0; c < n_control; ++c)
        for (i64 j = 0; j < n_state; ++j) {
            c128 acc = c128_make(0.0, 0.0);
            for (i64 k = 0; k < n_state; ++k) acc = c128_add(acc, c128_mul(f[c * n_state + k], p[k * n_state + j]));
            A[(n_state + c) * nt + j] = c128_real(acc);
        }
    if (n_exog <= 0) return;
    for (i64 i = 0; i < nt * n_exog; ++i) B[i] = 0.0;
    for (i64 i = 0; i < n_exog && i < n_state; ++i) B[i * n_exog + i] = 1.0;
    for (i64 c = 0; c < n_control; ++c)
        for (i64 j = 0; j < n_exog && j < n_state; ++j) B[(n_state + c) * n_exog + j] = c128_real(f[c * n_state + j]);
}

void vexal_simulate_linear_states(const f64 *RS A, const f64 *RS B, const f64 *RS x0, const f64 *RS shock,
                                  f64 *RS out, i64 T, i64 n, i64 k) {
    if (n <= 0) return;
    const i64 kk = k > 0 ? k : 0;
    for (i64 t = 0; t < T; ++t) {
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

void vexal_affine_observations(const f64 *RS states, const f64 *RS C, const f64 *RS d, f64 *RS out, i64 T, i64 m,
                               i64 n) {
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

namespace {

// 1/2 . sum_jk M[j][k] . outer[j][k] over one nx x nx slice.
inline f64 half_quad(const f64 *RS M, const f64 *RS outer, i64 nn) {
    f64 acc = 0.0;
    for (i64 q = 0; q < nn; ++q) acc += M[q] * outer[q];
    return 0.5 * acc;
}

inline void outer_square(const f64 *RS x, f64 *RS out, i64 nx) {
    for (i64 j = 0; j < nx; ++j)
        for (i64 k = 0; k < nx; ++k) out[j * nx + k] = x[j] * x[k];
}

}  // namespace

i64 vexal_simulate_second_order_pruned(const f64 *hx, const f64 *gx, const f64 *bx, const f64 *hxx, const f64 *gxx,
                                       const f64 *hss, const f64 *gss, const f64 *x0, const f64 *shock, i64 T, i64 nx,
                                       i64 ny, i64 n_exog, f64 *x_out, f64 *y_out) {
    const i64 nxp = nx > 0 ? nx : 0;
    const i64 count = nxp * (nxp + 4);
    f64 *block = static_cast<f64 *>(std::malloc(sizeof(f64) * (size_t)(count > 0 ? count : 1)));
    if (!block) return -1;
    f64 *x1_cur = block, *x1_next = block + nxp, *x2_cur = block + 2 * nxp, *x2_next = block + 3 * nxp;
    f64 *x1_outer = block + 4 * nxp;
    const i64 nn = nxp * nxp, ne = n_exog > 0 ? n_exog : 0;
    for (i64 i = 0; i < nxp; ++i) {
        x1_cur[i] = x0[i];
        x2_cur[i] = 0.0;
    }
    for (i64 t = 0; t < T; ++t) {
        const f64 *e = shock + t * ne;
        outer_square(x1_cur, x1_outer, nxp);
        f64 *xo = x_out + t * nxp;
        for (i64 i = 0; i < nxp; ++i) {
            const f64 *h = hx + i * nxp;
            f64 s1 = 0.0, s2 = 0.0;
            for (i64 j = 0; j < nxp; ++j) {
                s1 += h[j] * x1_cur[j];
                s2 += h[j] * x2_cur[j];
            }
            const f64 *bi = bx + i * ne;
            for (i64 l = 0; l < ne; ++l) s1 += bi[l] * e[l];
            x1_next[i] = s1;
            x2_next[i] = 0.5 * hss[i] + s2 + half_quad(hxx + i * nn, x1_outer, nn);
            xo[i] = x1_next[i] + x2_next[i];
        }
        if (ny > 0) {
            outer_square(x1_next, x1_outer, nxp);
            f64 *yo = y_out + t * ny;
            for (i64 i = 0; i < ny; ++i) {
                const f64 *g = gx + i * nxp;
                f64 acc = 0.5 * gss[i];
                for (i64 j = 0; j < nxp; ++j) acc += g[j] * xo[j];
                yo[i] = acc + half_quad(gxx + i * nn, x1_outer, nn);
            }
        }
        f64 *sw = x1_cur;
        x1_cur = x1_next;
        x1_next = sw;
        sw = x2_cur;
        x2_cur = x2_next;
        x2_next = sw;
    }
    std::free(block);
    return 0;
}
