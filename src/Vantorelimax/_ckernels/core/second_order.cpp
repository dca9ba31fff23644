// Second-order perturbation: the quadratic policy and transition terms from one
// linear system reduced by their symmetry, and the constant risk corrections.
#include <cstring>

#include "_common/vexal_linalg.h"
#include "_common/vexal_scratch.hpp"
#include "core/core.h"

namespace {

// Product of non-negative sizes; false when it does not fit an i64.
inline bool mul_ok(i64 x, i64 y, i64 *out) { return !__builtin_mul_overflow(x, y, out); }

}  // namespace

i64 vexal_second_order(const f64 *a, const f64 *b, const f64 *f_xx, const f64 *gx, const f64 *hx,
                       i64 n, i64 nx, f64 *gxx, f64 *hxx) {
    // Sizes outside 0 <= nx <= n, or too large to index, cannot be laid out.
    if (n < 0 || nx < 0 || nx > n) return -1;
    const i64 ny = n - nx;
    i64 nx2, ngxx, nhxx, ncols, npair, n_red_g, R, sz_q, sz_qt;
    if (!mul_ok(nx, nx, &nx2) || !mul_ok(ny, nx2, &ngxx) || !mul_ok(nx, nx2, &nhxx) ||
        !mul_ok(n, nx2, &ncols) || !mul_ok(nx, nx + 1, &npair))
        return -1;
    npair /= 2;
    if (!mul_ok(ny, npair, &n_red_g) || !mul_ok(n, npair, &R) || !mul_ok(R, ncols, &sz_q) ||
        !mul_ok(R, R, &sz_qt))
        return -1;
    const i64 N2 = 2 * n;                          // side of each f_xx[e]
    const i64 XP = 0, YP = nx, X = n, Y = n + nx;  // variable groups in f_xx

    vexal::scratch<8> mem;
    // One block of count doubles (one double when count is 0); mem.ok() tells whether all were had.
    auto so_alloc = [&mem](i64 count) { return mem.take<f64>(count); };
    f64 *gxhx = so_alloc(ny * nx);
    f64 *hcoef = so_alloc(n * nx);
    f64 *big_q = so_alloc(sz_q);
    f64 *sym = so_alloc(sz_q);
    f64 *qt = so_alloc(sz_qt);
    f64 *q = so_alloc(R);
    f64 *xt = so_alloc(R);
    f64 *full = so_alloc(ncols);
    if (!mem.ok()) return -1;

    if (sz_q > 0) std::memset(big_q, 0, sizeof(f64) * (size_t)sz_q);
    if (ny > 0) vexal_matmul(gx, hx, gxhx, ny, nx, nx);
    for (i64 e = 0; e < n; ++e)
        for (i64 o = 0; o < nx; ++o) {
            f64 acc = a[e * n + o];
            for (i64 l = 0; l < ny; ++l) acc += a[e * n + nx + l] * gx[l * nx + o];
            hcoef[e * nx + o] = acc;
        }

    // Component v (Hessian order) of V_j = d[x'; y'; x; y]/dx_j.
    auto vcol = [&](i64 v, i64 j) -> f64 {
        if (v < YP) return hx[(v - XP) * nx + j];
        if (v < X) return gxhx[(v - YP) * nx + j];
        if (v < Y) return v - X == j ? 1.0 : 0.0;
        return gx[(v - Y) * nx + j];
    };

    // One row per equation and unordered pair of states (j >= k).
    i64 m = 0;
    for (i64 e = 0; e < n; ++e) {
        const f64 *F = f_xx + e * N2 * N2;
        for (i64 j = 0; j < nx; ++j)
            for (i64 k = 0; k <= j; ++k, ++m) {
                f64 *row = big_q + m * ncols;
                for (i64 l = 0; l < ny; ++l) {
                    const f64 c = a[e * n + nx + l];
                    f64 *blk = row + l * nx2;
                    for (i64 al = 0; al < nx; ++al) {
                        const f64 ca = c * hx[al * nx + j];
                        for (i64 be = 0; be < nx; ++be) blk[al * nx + be] = ca * hx[be * nx + k];
                    }
                    blk[j * nx + k] += -b[e * n + nx + l];
                }
                for (i64 o = 0; o < nx; ++o) row[ngxx + o * nx2 + j * nx + k] = hcoef[e * nx + o];
                f64 acc = 0.0;
                for (i64 v = 0; v < N2; ++v) {
                    f64 fv = 0.0;
                    for (i64 w = 0; w < N2; ++w) fv += F[v * N2 + w] * vcol(w, k);
                    acc += vcol(v, j) * fv;
                }
                q[m] = acc;
            }
    }

    // Symmetrisation: each reduced variable stands for both halves of its pair.
    if (sz_q > 0) std::memset(sym, 0, sizeof(f64) * (size_t)sz_q);
    i64 pi = 0;
    for (i64 kk = 0; kk < nx; ++kk)
        for (i64 jj = kk; jj < nx; ++jj, ++pi) {
            for (i64 l = 0; l < ny; ++l) {
                const i64 col = pi * ny + l;
                sym[(l * nx2 + jj * nx + kk) * R + col] = 1.0;
                sym[(l * nx2 + kk * nx + jj) * R + col] = 1.0;
            }
            for (i64 o = 0; o < nx; ++o) {
                const i64 col = n_red_g + pi * nx + o;
                sym[(ngxx + o * nx2 + jj * nx + kk) * R + col] = 1.0;
                sym[(ngxx + o * nx2 + kk * nx + jj) * R + col] = 1.0;
            }
        }

    vexal_matmul(big_q, sym, qt, R, ncols, R);
    const i64 st = vexal_solve(qt, q, R, 1, xt);
    if (st == -2) return -2;
    if (st != 0) return -1;
    for (i64 r = 0; r < R; ++r) xt[r] = -xt[r];
    vexal_matvec(sym, xt, full, ncols, R);
    for (i64 i = 0; i < ngxx; ++i) gxx[i] = full[i];
    for (i64 i = 0; i < nhxx; ++i) hxx[i] = full[ngxx + i];
    return 0;
}

i64 vexal_second_order_risk(const f64 *a, const f64 *b, const f64 *f_xx, const f64 *gx,
                            const f64 *gxx, const f64 *eta, i64 n, i64 nx, i64 ne, f64 *gss,
                            f64 *hss) {
    if (n < 0 || nx < 0 || nx > n) return -1;
    const i64 ny = n - nx;
    i64 sz_gxe = 0, sz_g4, sz_c;
    if ((ne > 0 && !mul_ok(ny, ne, &sz_gxe)) || !mul_ok(nx, nx, &sz_g4) || !mul_ok(n, n, &sz_c))
        return -1;
    const i64 N2 = 2 * n;

    vexal::scratch<5> mem;
    // One block of count doubles (one double when count is 0); mem.ok() tells whether all were had.
    auto so_alloc = [&mem](i64 count) { return mem.take<f64>(count); };
    f64 *gxe = so_alloc(sz_gxe);
    f64 *g4 = so_alloc(sz_g4);
    f64 *coeff = so_alloc(sz_c);
    f64 *q = so_alloc(n);
    f64 *x = so_alloc(n);
    if (!mem.ok()) return -1;

    if (ny > 0 && ne > 0) vexal_matmul(gx, eta, gxe, ny, nx, ne);
    for (i64 i = 0; i < n; ++i) {
        const f64 *ai = a + i * n;
        f64 *ci = coeff + i * n;
        for (i64 l = 0; l < ny; ++l) ci[l] = ai[nx + l] - b[i * n + nx + l];
        for (i64 mm = 0; mm < nx; ++mm) {
            f64 acc = ai[mm];
            for (i64 l = 0; l < ny; ++l) acc += ai[nx + l] * gx[l * nx + mm];
            ci[ny + mm] = acc;
        }
        for (i64 r = 0; r < sz_g4; ++r) g4[r] = 0.0;
        for (i64 l = 0; l < ny; ++l) {
            const f64 c = ai[nx + l];
            const f64 *G = gxx + l * sz_g4;
            for (i64 r = 0; r < sz_g4; ++r) g4[r] += c * G[r];
        }
        // Only the (x', y') block of f_xx[i] meets the shocks.
        const f64 *F = f_xx + i * N2 * N2;
        f64 acc = 0.0;
        for (i64 s = 0; s < ne; ++s) {
            auto wv = [&](i64 v) { return v < nx ? eta[v * ne + s] : gxe[(v - nx) * ne + s]; };
            for (i64 v = 0; v < n; ++v) {
                f64 fv = 0.0;
                for (i64 w = 0; w < n; ++w) fv += F[v * N2 + w] * wv(w);
                acc += wv(v) * fv;
            }
            for (i64 j = 0; j < nx; ++j) {
                f64 gv = 0.0;
                for (i64 k = 0; k < nx; ++k) gv += g4[j * nx + k] * eta[k * ne + s];
                acc += eta[j * ne + s] * gv;
            }
        }
        q[i] = acc;
    }
    const i64 st = vexal_solve(coeff, q, n, 1, x);
    if (st == -2) return -2;
    if (st != 0) return -1;
    for (i64 l = 0; l < ny; ++l) gss[l] = -x[l];
    for (i64 mm = 0; mm < nx; ++mm) hss[mm] = -x[ny + mm];
    return 0;
}
