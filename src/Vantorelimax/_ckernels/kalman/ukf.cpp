// Unscented Kalman filter on the pruned second-order state z = [x1; x2]: sigma
// points through the exact pruned transition and the caller's measurement.
//
// The sigma points of a mean m and lower factor L are m and m +- gamma l_c (l_c
// column c of L), and the pruned map is quadratic in x1. Each transitioned point
// is therefore f(m) + e_c +- gamma d_c, with d_c = J l_c (J the Jacobian of the
// map at m) and e_c = gamma^2/2 hxx(a_c a_c), a_c the x1 half of l_c, zero for
// c >= ns since L is lower triangular. Instead of running the O(ns^3) map on
// each of the 4 ns + 1 points, a period forms f(m), D = J L and the e_c once
// and takes the weighted mean and covariance of the transitioned points from
// them, the points c pairing off; the control levels of the measurement points
// are split the same way. The sums are reassociated, so the results agree with
// a point-by-point evaluation to rounding. The factors of the pruned
// covariances are kept as U = L' (row c of U is column c of L), and symmetric
// results are formed on one triangle and mirrored.
#include <cmath>
#include <cstring>
#include <limits>

#include "_common/vexal_linalg.h"
#include "_common/vexal_simd.hpp"
#include "kalman/kalman.h"
#include "kalman/kf_arena.hpp"
#include "kalman/ukf_kernels.hpp"

#define RS VEXAL_RESTRICT
#define UKF_INLINE_LAMBDA __attribute__((always_inline))

namespace {

using namespace vexal::ukf;

// Sigma-point weights of one call.
struct Weights {
    f64 gamma, w0_m, w0_c, wi;
};

// Cholesky of P (order n) with the record's jitter, on failure retried once
// with each diagonal entry raised by 1e-10 of its own scale (ukf_kernels.hpp):
// pivots are judged in each variable's own units and a NaN pivot fails. Upper:
// the pruned covariance (n = nz, even), its factor U = L' (P read by rows when
// known to be symmetric), the two halves of each state sharing a scale and a
// state known exactly factoring with a zero row; otherwise S, lower factor.
template <bool Upper>
VEXAL_INLINE bool ukf_chol_auto(const f64 *RS P, f64 jitter, f64 *RS L, i64 n,
                                bool symmetric = false) {
    if constexpr (Upper) {
        if (chol_upper(P, first_rule(P, n, jitter), L, n, symmetric) == 0) return true;
        return chol_upper(P, retry_rule(P, n, jitter, true), L, n, symmetric) == 0;
    } else {
        if (vexal::chol_unit_free(P, jitter, L, n, /*nan_fails*/ true) == 0) return true;
        return chol_lower(P, retry_rule(P, n, jitter, false), L, n) == 0;
    }
}

// Row 0 the mean, rows 1 + c and 1 + nz + c the mean plus and minus gamma times
// column c of the lower factor, that is row c of U.
VEXAL_INLINE void ukf_build_sigma_points(const f64 *RS mean, const f64 *RS U, f64 gamma,
                                         f64 *RS sigma, i64 nz) {
    std::memcpy(sigma, mean, sizeof(f64) * (size_t)nz);
    for (i64 c = 0; c < nz; ++c) {
        const f64 *RS u = U + c * nz;
        f64 *RS plus = sigma + (1 + c) * nz;
        f64 *RS minus = sigma + (1 + nz + c) * nz;
        for (i64 j = 0; j < nz; ++j) {
            const f64 s = gamma * u[j];
            plus[j] = mean[j] + s;
            minus[j] = mean[j] - s;
        }
    }
}

// For an ns x ns slice Hi: v = Hi m (v[j] = sum_k Hi[j][k] m[k]) and
// g += m' Hi (g[k] += sum_j m[j] Hi[j][k]), one pass over the slice, four rows
// at a time; returns m' Hi m = m . v.
VEXAL_INLINE f64 slice_mv(const f64 *RS Hi, const f64 *RS m, i64 ns, f64 *RS v, f64 *RS g) {
    v4d qv = v4d{};
    i64 j = 0;
    for (; j + 4 <= ns; j += 4) {
        const f64 *RS h0 = Hi + j * ns;
        const f64 *RS h1 = h0 + ns;
        const f64 *RS h2 = h1 + ns;
        const f64 *RS h3 = h2 + ns;
        const f64 m0 = m[j], m1 = m[j + 1], m2 = m[j + 2], m3 = m[j + 3];
        v4d a0 = v4d{}, a1 = v4d{}, a2 = v4d{}, a3 = v4d{};
        i64 k = 0;
        for (; k + 4 <= ns; k += 4) {
            const v4d x = loadu<v4d>(m + k);
            const v4d r0 = loadu<v4d>(h0 + k), r1 = loadu<v4d>(h1 + k), r2 = loadu<v4d>(h2 + k),
                      r3 = loadu<v4d>(h3 + k);
            a0 += r0 * x;
            a1 += r1 * x;
            a2 += r2 * x;
            a3 += r3 * x;
            storeu<v4d>(g + k, loadu<v4d>(g + k) + m0 * r0 + m1 * r1 + m2 * r2 + m3 * r3);
        }
        v4d sv;
        hsum4(a0, a1, a2, a3, sv);
        for (; k < ns; ++k) {
            sv[0] += h0[k] * m[k];
            sv[1] += h1[k] * m[k];
            sv[2] += h2[k] * m[k];
            sv[3] += h3[k] * m[k];
            g[k] += m[j] * h0[k] + m[j + 1] * h1[k] + m[j + 2] * h2[k] + m[j + 3] * h3[k];
        }
        storeu<v4d>(v + j, sv);
        qv += loadu<v4d>(m + j) * sv;
    }
    f64 q = (qv[0] + qv[1]) + (qv[2] + qv[3]);
    for (; j < ns; ++j) {
        const f64 *RS h = Hi + j * ns;
        const f64 mj = m[j];
        f64 sj = 0.0;
        for (i64 k = 0; k < ns; ++k) {
            sj += h[k] * m[k];
            g[k] += mj * h[k];
        }
        v[j] = sj;
        q += mj * sj;
    }
    return q;
}

// x = A a and y = A b for the n rows of A (length len, stride lda), four rows at
// a time.
VEXAL_INLINE void rows_dot2(const f64 *RS A, i64 lda, i64 n, i64 len, const f64 *RS a,
                            const f64 *RS b, f64 *RS x, f64 *RS y) {
    i64 i = 0;
    for (; i + 4 <= n; i += 4) {
        const f64 *RS r[4] = {A + i * lda, A + (i + 1) * lda, A + (i + 2) * lda, A + (i + 3) * lda};
        v4d sa[4], sb[4];
        for (int t = 0; t < 4; ++t) sa[t] = sb[t] = v4d{};
        i64 k = 0;
        for (; k + 4 <= len; k += 4) {
            const v4d av = loadu<v4d>(a + k), bv = loadu<v4d>(b + k);
            for (int t = 0; t < 4; ++t) {
                const v4d rv = loadu<v4d>(r[t] + k);
                sa[t] += rv * av;
                sb[t] += rv * bv;
            }
        }
        v4d xa, yb;
        hsum4(sa[0], sa[1], sa[2], sa[3], xa);
        hsum4(sb[0], sb[1], sb[2], sb[3], yb);
        for (; k < len; ++k)
            for (int t = 0; t < 4; ++t) {
                xa[t] += r[t][k] * a[k];
                yb[t] += r[t][k] * b[k];
            }
        storeu<v4d>(x + i, xa);
        storeu<v4d>(y + i, yb);
    }
    for (; i < n; ++i) {
        const f64 *RS r = A + i * lda;
        f64 sa = 0.0, sb = 0.0;
        for (i64 k = 0; k < len; ++k) {
            sa += r[k] * a[k];
            sb += r[k] * b[k];
        }
        x[i] = sa;
        y[i] = sb;
    }
}

// out[i * ld_i + c * ld_c] = scale * a_c' H_i a_c for i < nq and c < ns, with a_c
// the first ns entries of row c of U (zero before c) and H_i the ns x ns slice i
// of H. With o_c = a_c a_c' that is the sum of H_i[j][k] o_c[j][k] over the rows
// j >= c, which lie contiguous in H_i; two columns c (their o in O, 2 ns^2) and
// four slices at a time.
VEXAL_INLINE void quad_forms(const f64 *RS H, i64 nq, const f64 *RS U, i64 ldu, i64 ns, f64 scale,
                             f64 *RS out, i64 ld_i, i64 ld_c, f64 *RS O) {
    const i64 nn = ns * ns;
    for (i64 c = 0; c < ns; c += 2) {
        // A single last column repeats itself.
        const i64 c1 = c + 1 < ns ? c + 1 : c;
        const f64 *RS a = U + c * ldu;
        const f64 *RS b = U + c1 * ldu;
        const i64 len = (ns - c) * ns;
        f64 *RS oa = O;
        f64 *RS ob = O + len;
        for (i64 j = c; j < ns; ++j) {
            const f64 aj = a[j], bj = b[j];
            f64 *RS pa = oa + (j - c) * ns;
            f64 *RS pb = ob + (j - c) * ns;
            for (i64 k = 0; k < ns; ++k) {
                pa[k] = aj * a[k];
                pb[k] = bj * b[k];
            }
        }
        for (i64 i0 = 0; i0 < nq; i0 += 4) {
            const f64 *h[4];
            for (int t = 0; t < 4; ++t) h[t] = H + (i0 + t < nq ? i0 + t : nq - 1) * nn + c * ns;
            v4d acc[4], bcc[4];
            for (int t = 0; t < 4; ++t) acc[t] = bcc[t] = v4d{};
            i64 f = 0;
            for (; f + 4 <= len; f += 4) {
                const v4d va = loadu<v4d>(oa + f), vb = loadu<v4d>(ob + f);
                for (int t = 0; t < 4; ++t) {
                    const v4d hv = loadu<v4d>(h[t] + f);
                    acc[t] += hv * va;
                    bcc[t] += hv * vb;
                }
            }
            for (; f < len; ++f)
                for (int t = 0; t < 4; ++t) {
                    acc[t][0] += h[t][f] * oa[f];
                    bcc[t][0] += h[t][f] * ob[f];
                }
            v4d r;
            hsum4(acc[0], acc[1], acc[2], acc[3], r);
            v4d rb;
            hsum4(bcc[0], bcc[1], bcc[2], bcc[3], rb);
            const int nt = nq - i0 < 4 ? (int)(nq - i0) : 4;
            for (int t = 0; t < nt; ++t) {
                out[(i0 + t) * ld_i + c * ld_c] = scale * r[t];
                out[(i0 + t) * ld_i + c1 * ld_c] = scale * rb[t];
            }
        }
    }
}

// Pieces of the transitioned sigma points of (m, L): point 0 is f0 = f(m), points
// 1 + c and 1 + nz + c are f0 + e_c +- gamma d_c, with d_c column c of D = J L (J
// the Jacobian of the map at m) and e_c the second-order part, zero in x1 and,
// in x2, row c of ET for c < ns (zero for c >= ns).
struct Pieces {
    f64 *f0;  // nz
    f64 *JT;  // nz x nz: J'
    f64 *DT;  // nz x nz: D'
    f64 *ET;  // ns x ns: gamma^2/2 hxx_i(a_c a_c) at [c][i]
    f64 *w;   // scratch: 2 ns, then 2 ns^2; later ns x ns
    f64 *s;   // nz: sum of the e_c
    f64 *dm;  // nz: f0 minus the mean
};

// Transition of every sigma point of (m, U): x1' = hx x1, x2' = hss/2 + hx x2 +
// hxx(x1 x1)/2, no shock, held as the pieces of pc.
VEXAL_INLINE void ukf_pruned_transition(const ukf_inputs *in, const f64 *RS m, const f64 *RS U,
                                        f64 gamma, const Pieces &pc, i64 ns) {
    const i64 nz = 2 * ns;
    const f64 *RS hx = in->hx;
    const f64 *RS hxx = in->hxx;
    const f64 *RS hss = in->hss;
    const f64 *RS m1 = m;
    const f64 *RS m2 = m + ns;
    f64 *RS f0 = pc.f0;
    f64 *RS JT = pc.JT;
    f64 *RS v = pc.w;
    f64 *RS g = pc.w + ns;
    // J = [[hx, 0], [G, hx]] with G = (H_i + H_i') m1 / 2 by rows, stored
    // transposed, and f(m), in one pass over hxx; f0 holds hx m1 and hx m2 first.
    rows_dot2(hx, ns, ns, ns, m1, m2, f0, f0 + ns);
    for (i64 k = ns; k < nz; ++k)
        for (i64 i = 0; i < ns; ++i) JT[k * nz + i] = 0.0;
    for (i64 i = 0; i < ns; ++i) {
        const f64 *RS hxi = hx + i * ns;
        for (i64 k = 0; k < ns; ++k) {
            g[k] = 0.0;
            JT[k * nz + i] = hxi[k];
            JT[(ns + k) * nz + ns + i] = hxi[k];
        }
        const f64 q = slice_mv(hxx + i * ns * ns, m1, ns, v, g);
        for (i64 k = 0; k < ns; ++k) JT[k * nz + ns + i] = 0.5 * (g[k] + v[k]);
        f0[ns + i] = 0.5 * hss[i] + f0[ns + i] + 0.5 * q;
    }
    // D' = L' J': DT[c][i] = sum_k L[k][c] J[i][k] = sum_k U[c][k] JT[k][i], with
    // U[c][k] = 0 for k < c and JT[k][i] = 0 for k >= ns, i < ns.
    outer_products(
        U, 1, nz, nz, JT, nz, nz,
        [ns, nz](i64 a0, i64 b0, i64 bw, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = a0;
            r1 = b0 + bw <= ns ? ns : nz;
        },
        [](i64, i64) UKF_INLINE_LAMBDA { return true; }, pc.DT, nz);
    quad_forms(hxx, ns, U, nz, ns, 0.5 * (gamma * gamma), pc.ET, 1, ns, pc.w + 2 * ns);
}

// out = w0_m * row 0 + wi * (sum of rows 1..n_sig-1), rows of length len.
VEXAL_INLINE void ukf_weighted_mean(const f64 *RS rows, i64 n_sig, i64 len, const Weights &w,
                                    f64 *RS out) {
    for (i64 j = 0; j < len; ++j) out[j] = 0.0;
    for (i64 r = 1; r < n_sig; ++r) {
        const f64 *RS row = rows + r * len;
        for (i64 j = 0; j < len; ++j) out[j] += row[j];
    }
    for (i64 j = 0; j < len; ++j) out[j] = w.w0_m * rows[j] + w.wi * out[j];
}

// The same mean of the transitioned points: the sum of points 1..n_sig-1 is
// 2 nz f0 + 2 s, the +- gamma d_c cancelling, and w0_m + 2 nz wi = 1, so the
// mean is f0 + 2 wi s, without the cancellation of the weights (about 1/alpha^2
// for a small alpha): a state that all points share, such as one known
// exactly, keeps its value and a zero deviation. Also sets pc.s and pc.dm.
VEXAL_INLINE void ukf_weighted_mean_pieces(const Pieces &pc, const Weights &w, f64 *RS out,
                                           i64 ns) {
    const i64 nz = 2 * ns;
    const f64 *RS f0 = pc.f0;
    f64 *RS s = pc.s;
    for (i64 i = 0; i < nz; ++i) s[i] = 0.0;
    for (i64 c = 0; c < ns; ++c) {
        const f64 *RS e = pc.ET + c * ns;
        for (i64 i = 0; i < ns; ++i) s[ns + i] += e[i];
    }
    const f64 w2 = w.wi + w.wi;
    for (i64 i = 0; i < nz; ++i) {
        out[i] = f0[i] + w2 * s[i];
        pc.dm[i] = f0[i] - out[i];
    }
}

// Lower triangle of P = sum_r w_r (point r - mean)(point r - mean)', w_0 = w0_c
// and w_r = wi otherwise. With dm = f0 - mean the deviations are dm and
// dm + e_c +- gamma d_c, so pairing the points c gives
// P = (w0_c + 2 nz wi) dm dm' + 2 wi (dm s' + s dm' + sum_c e_c e_c') + 2 wi gamma^2 D D'.
VEXAL_INLINE void ukf_weighted_cov(const Pieces &pc, const Weights &w, f64 *RS P, i64 ns) {
    const i64 nz = 2 * ns;
    const f64 *RS dm = pc.dm;
    const f64 *RS s = pc.s;
    f64 *RS EE = pc.w;
    const f64 c_mm = w.w0_c + (f64)(2 * nz) * w.wi, c_e = w.wi + w.wi,
              c_d = c_e * (w.gamma * w.gamma);
    auto lower = [](i64 a0, i64 b0) UKF_INLINE_LAMBDA { return b0 < a0 + 4; };
    // D D', rows i < ns of D vanishing beyond column ns.
    outer_products(
        pc.DT, nz, 1, nz, pc.DT, nz, nz,
        [ns, nz](i64 a0, i64 b0, i64 bw, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = 0;
            r1 = (a0 + 4 <= ns || b0 + bw <= ns) ? ns : nz;
        },
        lower, P, nz);
    outer_products(
        pc.ET, ns, 1, ns, pc.ET, ns, ns,
        [ns](i64, i64, i64, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = 0;
            r1 = ns;
        },
        lower, EE, ns);
    for (i64 i = 0; i < nz; ++i) {
        f64 *RS Pi = P + i * nz;
        for (i64 j = 0; j <= i; ++j)
            Pi[j] = c_d * Pi[j] + c_mm * (dm[i] * dm[j]) + c_e * (dm[i] * s[j] + s[i] * dm[j]);
    }
    for (i64 i = 0; i < ns; ++i) {
        f64 *RS Pi = P + (ns + i) * nz + ns;
        const f64 *RS Ei = EE + i * ns;
        for (i64 j = 0; j <= i; ++j) Pi[j] += c_e * Ei[j];
    }
}

// Process noise enters the x1 block only (lower triangle).
VEXAL_INLINE void ukf_add_process_cov(const f64 *RS BQBT, f64 *RS P, i64 ns) {
    const i64 nz = 2 * ns;
    for (i64 i = 0; i < ns; ++i)
        for (i64 j = 0; j <= i; ++j) P[i * nz + j] += BQBT[i * ns + j];
}

// Upper triangle of P from its lower one; with sym each off-diagonal pair
// becomes (a + b) / 2 as in vexal_sym_inplace, here with a = b.
VEXAL_INLINE void ukf_mirror(f64 *RS P, i64 n, bool sym) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = 0; j < i; ++j) {
            f64 v = P[i * n + j];
            if (sym) v = (v + v) * 0.5;
            P[i * n + j] = v;
            P[j * n + i] = v;
        }
}

// Control levels ss + gss/2 + gx (x1 + x2) + gxx(x1 x1 + P11)/2, with P11 the x1
// block of P (null: no covariance term).
VEXAL_INLINE void control_levels(const ukf_inputs *in, const f64 *RS x1, const f64 *RS x2,
                                 const f64 *RS P, f64 *RS out, i64 ns, i64 nc) {
    const i64 nz = 2 * ns;
    const f64 *RS ss = in->steady_state + ns;
    for (i64 i = 0; i < nc; ++i) {
        const f64 *RS gxi = in->gx + i * ns;
        f64 lin = 0.0;
        for (i64 j = 0; j < ns; ++j) lin += gxi[j] * (x1[j] + x2[j]);
        const f64 *RS gxxi = in->gxx + i * ns * ns;
        f64 q = 0.0;
        for (i64 j = 0; j < ns; ++j) {
            const f64 *RS g = gxxi + j * ns;
            f64 s = 0.0;
            if (P) {
                const f64 *RS Pj = P + j * nz;
                for (i64 k = 0; k < ns; ++k) s += g[k] * (Pj[k] + x1[j] * x1[k]);
                q += s;
            } else {
                for (i64 k = 0; k < ns; ++k) s += g[k] * x1[k];
                q += x1[j] * s;
            }
        }
        out[i] = ss[i] + 0.5 * in->gss[i] + lin + 0.5 * q;
    }
}

// Control levels of the measurement points z +- gamma l_c split as c0 +- Dc[c] +
// Ec[c]: c0 (nc) the levels of z, Dc (nz x nc) gamma times the Jacobian of the
// levels at z applied to l_c, Ec (ns x nc) gamma^2/2 gxx_i(a_c a_c); Ec is zero
// for c >= ns. Jc (nc x ns) holds the x1 part of the Jacobian, gx + G.
struct CtrlSplit {
    f64 *Jc, *Dc, *Ec, *c0, *O;  // O: 2 ns^2 scratch
};

VEXAL_INLINE void ukf_ctrl_pieces(const ukf_inputs *in, const f64 *RS z, const f64 *RS U, f64 gamma,
                                  const CtrlSplit &cs, f64 *RS v, i64 ns, i64 nc) {
    const i64 nz = 2 * ns;
    const f64 *RS m1 = z;
    const f64 *RS m2 = z + ns;
    const f64 *RS ss = in->steady_state + ns;
    f64 *RS Jc = cs.Jc;
    f64 *RS Dc = cs.Dc;
    // c0 holds gx (x1 + x2) first (Dc serving as scratch).
    f64 *RS msum = Dc;
    for (i64 j = 0; j < ns; ++j) msum[j] = m1[j] + m2[j];
    rows_dot2(in->gx, ns, nc, ns, msum, m1, cs.c0, Dc + ns);
    for (i64 i = 0; i < nc; ++i) {
        const f64 *RS gxi = in->gx + i * ns;
        f64 *RS g = Jc + i * ns;
        for (i64 k = 0; k < ns; ++k) g[k] = 0.0;
        const f64 q = slice_mv(in->gxx + i * ns * ns, m1, ns, v, g);
        for (i64 k = 0; k < ns; ++k) g[k] = gxi[k] + 0.5 * (g[k] + v[k]);
        cs.c0[i] = ss[i] + 0.5 * in->gss[i] + cs.c0[i] + 0.5 * q;
    }
    auto all = [](i64, i64) UKF_INLINE_LAMBDA { return true; };
    row_products(
        U, nz, ns, Jc, ns, nc,
        [ns](i64 c0, i64, i64 &k0, i64 &k1) UKF_INLINE_LAMBDA {
            k0 = c0;
            k1 = ns;
        },
        all, [&](i64 c, i64 i, f64 s) UKF_INLINE_LAMBDA { Dc[c * nc + i] = s; });
    for (i64 c = ns; c < nz; ++c)
        for (i64 i = 0; i < nc; ++i) Dc[c * nc + i] = 0.0;
    row_products(
        U + ns, nz, nz, in->gx, ns, nc,
        [ns](i64 c0, i64, i64 &k0, i64 &k1) UKF_INLINE_LAMBDA {
            k0 = c0 > ns ? c0 - ns : (i64)0;
            k1 = ns;
        },
        all,
        [&](i64 c, i64 i, f64 s)
            UKF_INLINE_LAMBDA { Dc[c * nc + i] = gamma * (Dc[c * nc + i] + s); });
    quad_forms(in->gxx, nc, U, nz, ns, 0.5 * (gamma * gamma), cs.Ec, 1, nc, cs.O);
}

// Model variables in levels of one pruned point: states, then controls.
VEXAL_INLINE void ukf_project_vars(const ukf_inputs *in, const f64 *RS z, f64 *RS vars, i64 ns,
                                   i64 nc) {
    const f64 *RS x1 = z;
    const f64 *RS x2 = z + ns;
    for (i64 i = 0; i < ns; ++i) vars[i] = in->steady_state[i] + x1[i] + x2[i];
    control_levels(in, x1, x2, nullptr, vars + ns, ns, nc);
}

// Measures every sigma row, in row order, through the caller's callback. With
// split pieces the control levels come from them, otherwise point by point.
VEXAL_INLINE void ukf_eval_measurement_sigma(const ukf_inputs *in, const f64 *RS sigma,
                                             f64 *RS vars, f64 *RS sigma_y, i64 n_sig, i64 ns,
                                             i64 nc, i64 no, const CtrlSplit *cs) {
    const i64 nz = 2 * ns;
    for (i64 r = 0; r < n_sig; ++r) {
        const f64 *RS z = sigma + r * nz;
        if (cs == nullptr) {
            ukf_project_vars(in, z, vars, ns, nc);
        } else {
            for (i64 i = 0; i < ns; ++i) vars[i] = in->steady_state[i] + z[i] + z[ns + i];
            f64 *RS ctrl = vars + ns;
            const f64 *RS c0 = cs->c0;
            if (r == 0) {
                for (i64 i = 0; i < nc; ++i) ctrl[i] = c0[i];
            } else {
                const i64 c = r <= nz ? r - 1 : r - 1 - nz;
                const f64 *RS d = cs->Dc + c * nc;
                const f64 sign = r <= nz ? 1.0 : -1.0;
                if (c < ns) {
                    const f64 *RS e = cs->Ec + c * nc;
                    for (i64 i = 0; i < nc; ++i) ctrl[i] = (c0[i] + e[i]) + sign * d[i];
                } else {
                    for (i64 i = 0; i < nc; ++i) ctrl[i] = c0[i] + sign * d[i];
                }
            }
        }
        in->meas(vars, in->params, sigma_y + r * no);
    }
}

// Innovation covariance S (no x no) and the transposed state-observation cross
// covariance PzyT (no x nz) of the measured points; the rows of sigma_y become
// deviations. The state deviations of points 1 + c and 1 + nz + c are
// +- gamma l_c (zero for point 0), so Pzy = wi gamma sum_c l_c (dy_{1+c} - dy_{1+nz+c})',
// formed along the rows of U.
VEXAL_INLINE void ukf_weighted_meas_cov_cross(f64 *RS sigma_y, const f64 *RS y_pred,
                                              const f64 *RS U, i64 n_sig, i64 nz, i64 no,
                                              const Weights &w, f64 *RS S, f64 *RS PzyT) {
    for (i64 r = 0; r < n_sig; ++r) {
        f64 *RS dy = sigma_y + r * no;
        for (i64 j = 0; j < no; ++j) dy[j] -= y_pred[j];
    }
    // Each entry and its mirror sum the same products in the same order.
    outer_products(
        sigma_y + no, no, 1, no, sigma_y + no, no, no,
        [n_sig](i64, i64, i64, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = 0;
            r1 = n_sig - 1;
        },
        [](i64, i64) UKF_INLINE_LAMBDA { return true; }, S, no);
    const f64 *RS dy0 = sigma_y;
    for (i64 i = 0; i < no; ++i)
        for (i64 j = 0; j < no; ++j)
            S[i * no + j] = w.wi * S[i * no + j] + w.w0_c * (dy0[i] * dy0[j]);
    const f64 wg = w.wi * w.gamma;
    for (i64 c = 0; c < nz; ++c) {
        f64 *RS dp = sigma_y + (1 + c) * no;
        const f64 *RS dm = sigma_y + (1 + nz + c) * no;
        for (i64 j = 0; j < no; ++j) dp[j] = wg * (dp[j] - dm[j]);
    }
    // Row c of U is zero before column c.
    outer_products(
        sigma_y + no, no, 1, no, U, nz, nz,
        [nz](i64, i64 b0, i64 bw, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = 0;
            r1 = b0 + bw < nz ? b0 + bw : nz;
        },
        [](i64, i64) UKF_INLINE_LAMBDA { return true; }, PzyT, nz);
}

// KT = (Pzy S^-1)' from PzyT with the lower factor L of S: for each row of Pzy a
// forward, then a backward substitution, as kf_gain_from_pc_t, four rows at a
// time in the vector lanes.
VEXAL_INLINE void ukf_gain(const f64 *RS L, const f64 *RS PzyT, f64 *RS KT, i64 nz, i64 no) {
    i64 i = 0;
    for (; i + 4 <= nz; i += 4) {
        for (i64 l = 0; l < no; ++l) {
            const f64 *RS Ll = L + l * no;
            v4d s = loadu<v4d>(PzyT + l * nz + i);
            for (i64 m = 0; m < l; ++m) s -= Ll[m] * loadu<v4d>(KT + m * nz + i);
            storeu<v4d>(KT + l * nz + i, s / Ll[l]);
        }
        for (i64 l = no - 1; l >= 0; --l) {
            v4d s = loadu<v4d>(KT + l * nz + i);
            for (i64 m = l + 1; m < no; ++m) s -= L[m * no + l] * loadu<v4d>(KT + m * nz + i);
            storeu<v4d>(KT + l * nz + i, s / L[l * no + l]);
        }
    }
    for (; i < nz; ++i) {
        for (i64 l = 0; l < no; ++l) {
            const f64 *RS Ll = L + l * no;
            f64 s = PzyT[l * nz + i];
            for (i64 m = 0; m < l; ++m) s -= Ll[m] * KT[m * nz + i];
            KT[l * nz + i] = s / Ll[l];
        }
        for (i64 l = no - 1; l >= 0; --l) {
            f64 s = KT[l * nz + i];
            for (i64 m = l + 1; m < no; ++m) s -= L[m * no + l] * KT[m * nz + i];
            KT[l * nz + i] = s / L[l * no + l];
        }
    }
}

// z_filt = z_pred + K innov from KT.
VEXAL_INLINE void ukf_state_update(const f64 *RS z_pred, const f64 *RS KT, const f64 *RS innov,
                                   f64 *RS out, i64 nz, i64 no) {
    for (i64 i = 0; i < nz; ++i) out[i] = 0.0;
    for (i64 l = 0; l < no; ++l) {
        const f64 *RS k = KT + l * nz;
        const f64 v = innov[l];
        for (i64 i = 0; i < nz; ++i) out[i] += k[i] * v;
    }
    for (i64 i = 0; i < nz; ++i) out[i] += z_pred[i];
}

// Lower triangle of P_filt = P_pred - K Pzy' (P_pred is symmetric), K Pzy'
// formed in out (lower triangle) from KT and PzyT.
VEXAL_INLINE void ukf_cov_update(const f64 *RS P_pred, const f64 *RS KT, const f64 *RS PzyT,
                                 f64 *RS out, i64 nz, i64 no) {
    outer_products(
        KT, nz, 1, nz, PzyT, nz, nz,
        [no](i64, i64, i64, i64 &r0, i64 &r1) UKF_INLINE_LAMBDA {
            r0 = 0;
            r1 = no;
        },
        [](i64 a0, i64 b0) UKF_INLINE_LAMBDA { return b0 < a0 + 4; }, out, nz);
    for (i64 i = 0; i < nz; ++i)
        for (i64 j = 0; j <= i; ++j) out[i * nz + j] = P_pred[i * nz + j] - out[i * nz + j];
}

// Row t of the x1, x2 and level histories from one pruned state; control levels
// take the expectation of x1 x1' under the filter's Gaussian, P11 + x1 x1'.
template <int W>
VEXAL_INLINE void ukf_store_history_body(const ukf_inputs *in, const f64 *RS z, const f64 *RS P,
                                         f64 *RS x1, f64 *RS x2, f64 *RS x, i64 t) {
    const i64 ns = in->n_state, nc = in->n_ctrl > 0 ? in->n_ctrl : 0, nv = ns + nc;
    std::memcpy(x1 + t * ns, z, sizeof(f64) * (size_t)ns);
    std::memcpy(x2 + t * ns, z + ns, sizeof(f64) * (size_t)ns);
    f64 *RS row = x + t * nv;
    for (i64 i = 0; i < ns; ++i) row[i] = z[i] + in->steady_state[i] + z[ns + i];
    control_levels(in, z, z + ns, P, row + ns, ns, nc);
}
// Out of line: twice a period, and the filter's body is long enough.
VEXAL_VERSIONS(__attribute__((noinline)) void, ukf_store_history, ukf_store_history_body,
               (const ukf_inputs *in, const f64 *RS z, const f64 *RS P, f64 *RS x1, f64 *RS x2,
                f64 *RS x, i64 t),
               (in, z, P, x1, x2, x, t))

// The recursion after the entry checks; compiled once per instruction set.
template <int W>
VEXAL_INLINE i64 ukf_body(const ukf_inputs *in, const Slices &s, ukf_outputs *out,
                          const Weights &w) {
    const i64 ns = in->n_state, no = in->n_obs, nz = 2 * ns;
    // Empty control and shock blocks are never read (negative counts act as 0).
    const i64 nc = in->n_ctrl > 0 ? in->n_ctrl : 0;
    const i64 ne = in->n_exog > 0 ? in->n_exog : 0;
    const f64 const_term = (f64)no * VEXAL_LOG_2PI;
    const i64 n_sig = 2 * nz + 1, nv = ns + nc, T = in->T;

    // z_prev and z_filt, and P_prev and P_filt, trade places every period;
    // Pzy and K are held transposed, no x nz.
    f64 *z_prev = s.z_prev, *z_filt = s.z_filt, *P_prev = s.P_prev, *P_filt = s.P_filt;

    std::memcpy(z_prev, in->z0, sizeof(f64) * (size_t)nz);
    std::memcpy(P_prev, in->P0, sizeof(f64) * (size_t)(nz * nz));
    if (ne > 0)
        kf_build_bqbt(in->bx, in->Q, s.temp_nk, s.BQBT, ns, ne);
    else
        vexal_zero_mat(s.BQBT, ns, ns);

    // The split control levels need nc x ns (in P_filt), nz x nc + 2 ns^2 (in
    // sigma_z_next) and ns x nc + nc (in P_prev) while those slices are idle.
    const bool split = nc > 0 && nc * (ns + 1) <= 4 * ns * ns && nc <= 3 * ns + 1;
    const bool sym = in->symmetrize != 0, hist = in->store_history != 0;
    f64 loglik = 0.0;
    i64 status = KALMAN_OK;
    for (i64 t = 0; t < T; ++t) {
        // Predict: sigma points of the previous filtered state through the
        // transition. Its pieces use the slices idle at this step: P_prev once
        // factored, P_pred and P_filt before their own step, sigma_z and
        // sigma_z_next.
        if (!ukf_chol_auto<true>(P_prev, in->jitter, s.P_chol, nz,
                                 t > 0)) {  // P0 may not be symmetric
            status = KALMAN_NOT_POSITIVE_DEFINITE;
            break;
        }
        const Pieces pc{
            s.sigma_z_next,         s.P_pred, P_filt, P_prev, s.sigma_z, s.sigma_z_next + nz,
            s.sigma_z_next + 2 * nz};
        ukf_pruned_transition(in, z_prev, s.P_chol, w.gamma, pc, ns);
        ukf_weighted_mean_pieces(pc, w, s.z_pred, ns);
        ukf_weighted_cov(pc, w, s.P_pred, ns);
        ukf_add_process_cov(s.BQBT, s.P_pred, ns);
        ukf_mirror(s.P_pred, nz, sym);  // symmetrised with sym

        // Measure: fresh sigma points of the prediction through the callback.
        if (!ukf_chol_auto<true>(s.P_pred, in->jitter, s.P_chol, nz, true)) {
            status = KALMAN_NOT_POSITIVE_DEFINITE;
            break;
        }
        ukf_build_sigma_points(s.z_pred, s.P_chol, w.gamma, s.sigma_z, nz);
        const CtrlSplit cs{P_filt, s.sigma_z_next, P_prev, P_prev + ns * nc,
                           s.sigma_z_next + nz * nc};
        if (split) ukf_ctrl_pieces(in, s.z_pred, s.P_chol, w.gamma, cs, s.vars_buf, ns, nc);
        ukf_eval_measurement_sigma(in, s.sigma_z, s.vars_buf, s.sigma_y, n_sig, ns, nc, no,
                                   split ? &cs : nullptr);
        ukf_weighted_mean(s.sigma_y, n_sig, no, w, s.y_pred);
        ukf_weighted_meas_cov_cross(s.sigma_y, s.y_pred, s.P_chol, n_sig, nz, no, w, s.S, s.Pzy);
        for (i64 i = 0; i < no * no; ++i) s.S[i] += in->R[i];
        if (sym) vexal_sym_inplace(s.S, no);
        kf_row_minus_vec(in->obs, t, s.y_pred, s.innov, no);

        // Update.
        if (!ukf_chol_auto<false>(s.S, in->jitter, s.L, no)) {
            status = KALMAN_NOT_POSITIVE_DEFINITE;
            break;
        }
        vexal_forward_subst(s.L, s.innov, s.std_innov, no);
        vexal_backward_subst_chol_t(s.L, s.std_innov, s.S_inv_v, no);
        ukf_gain(s.L, s.Pzy, s.K, nz, no);
        ukf_state_update(s.z_pred, s.K, s.innov, z_filt, nz, no);
        ukf_cov_update(s.P_pred, s.K, s.Pzy, P_filt, nz, no);
        ukf_mirror(P_filt, nz, sym);  // symmetrised with sym
        loglik += -0.5 * (vexal_logdet_from_chol(s.L, no) + vexal_dot(s.innov, s.S_inv_v, no) +
                          const_term);

        if (hist) {
            constexpr auto store = ukf_store_history_at<W>;
            store(in, s.z_pred, s.P_pred, out->x1_pred, out->x2_pred, out->x_pred, t);
            store(in, z_filt, P_filt, out->x1_filt, out->x2_filt, out->x_filt, t);
            std::memcpy(out->P_pred + t * nz * nz, s.P_pred, sizeof(f64) * (size_t)(nz * nz));
            std::memcpy(out->P_filt + t * nz * nz, P_filt, sizeof(f64) * (size_t)(nz * nz));
            std::memcpy(out->y_pred + t * no, s.y_pred, sizeof(f64) * (size_t)no);
            in->meas(out->x_filt + t * nv, in->params, out->y_filt + t * no);
            std::memcpy(out->innov + t * no, s.innov, sizeof(f64) * (size_t)no);
            std::memcpy(out->std_innov + t * no, s.std_innov, sizeof(f64) * (size_t)no);
            std::memcpy(out->S + t * no * no, s.S, sizeof(f64) * (size_t)(no * no));
        }
        f64 *tz = z_prev;
        z_prev = z_filt;
        z_filt = tz;
        f64 *tp = P_prev;
        P_prev = P_filt;
        P_filt = tp;
    }
    *out->loglik = loglik;
    return status;
}

VEXAL_DISPATCH(i64, ukf_run, ukf_body,
               (const ukf_inputs *in, const Slices &s, ukf_outputs *out, const Weights &w),
               (in, s, out, w))

}  // namespace

i64 ukf_hot_loop(const ukf_inputs *in, f64 *arena, ukf_outputs *out) {
    const i64 ns = in->n_state, no = in->n_obs;
    i64 nz;
    if (in->meas == nullptr || ns <= 0 || no <= 0 || __builtin_mul_overflow(ns, (i64)2, &nz) ||
        nz <= 0)
        return KALMAN_INVALID_INPUT;
    const f64 a2 = in->alpha * in->alpha;
    const f64 scale = a2 * ((f64)nz + in->kappa);
    if (!(scale > 0.0) || !(std::fabs(scale) <= std::numeric_limits<f64>::max()))
        return KALMAN_INVALID_SCALE;
    const f64 lambda = scale - (f64)nz;
    Weights w;
    w.gamma = std::sqrt(scale);
    w.w0_m = lambda / scale;
    w.w0_c = ((in->beta + 1.0) - a2) + w.w0_m;
    w.wi = 1.0 / (scale + scale);
    // A positive scale can still be so small (alpha about 1e-155 or less) that
    // lambda/scale or 1/(2 scale) overflows: such weights would turn every
    // moment into NaN, so they are rejected like a scale that is not positive.
    if (!std::isfinite(lambda) || !std::isfinite(w.gamma) || !std::isfinite(w.w0_m) ||
        !std::isfinite(w.w0_c) || !std::isfinite(w.wi))
        return KALMAN_INVALID_SCALE;
    // Empty control and shock blocks take no room (negative counts act as 0).
    const Slices s = vexal::kf::carve<Slices>(arena, ns, in->n_ctrl > 0 ? in->n_ctrl : 0,
                                              in->n_exog > 0 ? in->n_exog : 0, no);
    return ukf_run(in, s, out, w);
}
