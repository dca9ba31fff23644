// The extended filter recursion with the state and observation counts fixed at
// compile time. It is
// the linear small-size loop with the period's Jacobian H in place of C: every
// product runs as row updates over rows of known length, and the filtered
// covariance uses the Joseph form expanded as P - K(HP) - (PH')K' + K S K'
// with S = HPH' + R, an identity for any gain K, so the results agree with the
// generic building blocks to rounding. One version per instruction set of
// each size.
#include <cmath>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_linalg.h"
#include "_common/vexal_simd.hpp"
#include "kalman/ekf_internal.hpp"

namespace vexal::ekf {
namespace {

#define RS VEXAL_RESTRICT

template <int N> VEXAL_INLINE void symmetrise(f64 *RS P) {
    for (int i = 0; i < N; ++i)
        for (int j = i + 1; j < N; ++j)
            P[i * N + j] = P[j * N + i] = (P[i * N + j] + P[j * N + i]) * 0.5;
}

template <int N> VEXAL_INLINE void copy_to(f64 *dst, i64 row, const f64 *src) {
    f64 *RS d = dst + row * N;
    for (int i = 0; i < N; ++i) d[i] = src[i];
}

template <int W, int N, int M>
VEXAL_INLINE int ekf_fixed_body(const ekf_inputs *in, const Slices &s, ekf_outputs *out) {
    const i64 k = in->k, T = in->T;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const bool shocks = in->return_shocks != 0 && hist;
    const bool y_filt = in->compute_y_filt != 0 && hist;
    const meas_fn meas = in->meas, jac = in->jac;
    const f64 *params = in->calib_params;
    const f64 *RS A = in->A, *RS Rm = in->R;
    const f64 *RS BQBT = s.BQBT;
    f64 *xf = s.x_filt, *Pf = s.P_filt;            // become the next period's inputs
    f64 *xp = s.x_pred, *yp = s.y_pred, *H = s.H;  // also seen by the callbacks
    f64 *RS v = s.v, *RS u = s.u, *RS siv = s.S_inv_v;
    f64 *RS Pp = s.P_pred, *RS Sm = s.S, *RS L = s.L, *RS K = s.K;
    alignas(32) f64 At[N * N];  // formed once per call
    alignas(32) f64 Ht[N * M], tmp[N * N], hp[M * N], pht[N * M], Kt[M * N], coef[N * M];
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) At[j * N + i] = A[i * N + j];
    const f64 const_term = (f64)M * VEXAL_LOG_2PI;
    const f64 jitter = in->jitter;
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = in->P0;
    for (i64 t = 0; t < T; ++t) {
        // Predicted state and covariance: x = A x, P = A P A' + B Q B'.
        {
            f64 acc[N];
            for (int i = 0; i < N; ++i) acc[i] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 xl = x_prev[l];
                for (int i = 0; i < N; ++i) acc[i] += At[l * N + i] * xl;
            }
            for (int i = 0; i < N; ++i) xp[i] = acc[i];
        }
        for (int i = 0; i < N; ++i) {
            f64 *RS row = tmp + i * N;
            for (int j = 0; j < N; ++j) row[j] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 a = A[i * N + l];
                for (int j = 0; j < N; ++j) row[j] += a * P_prev[l * N + j];
            }
        }
        for (int i = 0; i < N; ++i) {
            f64 acc[N];
            for (int j = 0; j < N; ++j) acc[j] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 a = tmp[i * N + l];
                for (int j = 0; j < N; ++j) acc[j] += a * At[l * N + j];
            }
            for (int j = 0; j < N; ++j) Pp[i * N + j] = BQBT[i * N + j] + acc[j];
        }
        if (sym) symmetrise<N>(Pp);
        // Both callbacks see the predicted state, the measurement first.
        meas(xp, params, yp);
        jac(xp, params, H);
        const f64 *RS yt = in->y + t * M;
        for (int i = 0; i < M; ++i) v[i] = yt[i] - yp[i];
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) Ht[j * M + i] = H[i * N + j];
        // Innovation covariance S = H P H' + R, with HP kept for the update.
        for (int i = 0; i < M; ++i) {
            f64 *RS row = hp + i * N;
            for (int j = 0; j < N; ++j) row[j] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 h = H[i * N + l];
                for (int j = 0; j < N; ++j) row[j] += h * Pp[l * N + j];
            }
        }
        for (int i = 0; i < M; ++i) {
            f64 acc[M];
            for (int j = 0; j < M; ++j) acc[j] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 h = hp[i * N + l];
                for (int j = 0; j < M; ++j) acc[j] += h * Ht[l * M + j];
            }
            for (int j = 0; j < M; ++j) Sm[i * M + j] = Rm[i * M + j] + acc[j];
        }
        if (sym) symmetrise<M>(Sm);
        // Cholesky with jitter, with the pivot rule of vexal_chol.
        {
            for (int i = 0; i < M * M; ++i) L[i] = 0.0;
            const chol_rule rule(Sm, M, M, jitter);
            for (int i = 0; i < M; ++i)
                for (int j = 0; j <= i; ++j) {
                    f64 acc = 0.0;
                    for (int l = 0; l < j; ++l) acc += L[i * M + l] * L[j * M + l];
                    if (j < i) {
                        L[i * M + j] = (Sm[i * M + j] - acc) / L[j * M + j];
                    } else {
                        const f64 piv = rule.diag(Sm[i * M + i]) - acc;
                        if (rule.fails(piv)) {
                            *out->loglik = loglik;
                            return -3;
                        }
                        L[i * M + i] = std::sqrt(piv);
                    }
                }
        }
        f64 dinv[M];
        for (int i = 0; i < M; ++i) dinv[i] = 1.0 / L[i * M + i];
        // Standardised innovation u = L^-1 v and S^-1 v.
        for (int i = 0; i < M; ++i) {
            f64 acc = v[i];
            for (int l = 0; l < i; ++l) acc -= L[i * M + l] * u[l];
            u[i] = acc * dinv[i];
        }
        for (int i = M - 1; i >= 0; --i) {
            f64 acc = u[i];
            for (int l = i + 1; l < M; ++l) acc -= L[l * M + i] * siv[l];
            siv[i] = acc * dinv[i];
        }
        // P H': the transpose of H P when P is exactly symmetric.
        if (sym) {
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < M; ++j) pht[i * M + j] = hp[j * N + i];
        } else {
            for (int i = 0; i < N; ++i) {
                f64 acc[M];
                for (int j = 0; j < M; ++j) acc[j] = 0.0;
                for (int l = 0; l < N; ++l) {
                    const f64 p = Pp[i * N + l];
                    for (int j = 0; j < M; ++j) acc[j] += p * Ht[l * M + j];
                }
                for (int j = 0; j < M; ++j) pht[i * M + j] = acc[j];
            }
        }
        // Gain K = P H' S^-1, row by row.
        for (int r = 0; r < N; ++r) {
            f64 fb[M];
            for (int i = 0; i < M; ++i) {
                f64 acc = pht[r * M + i];
                for (int l = 0; l < i; ++l) acc -= L[i * M + l] * fb[l];
                fb[i] = acc * dinv[i];
            }
            f64 *RS kr = K + r * M;
            for (int i = M - 1; i >= 0; --i) {
                f64 acc = fb[i];
                for (int l = i + 1; l < M; ++l) acc -= L[l * M + i] * kr[l];
                kr[i] = acc * dinv[i];
            }
        }
        for (int i = 0; i < N; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < M; ++j) acc += K[i * M + j] * v[j];
            xf[i] = acc + xp[i];
        }
        // Filtered covariance: row i of P - K (HP) + (K S - P H') K'.
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) Kt[j * N + i] = K[i * M + j];
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < M; ++l) acc += K[i * M + l] * Sm[l * M + j];
                coef[i * M + j] = acc - pht[i * M + j];
            }
        for (int i = 0; i < N; ++i) {
            f64 acc[N];
            for (int j = 0; j < N; ++j) acc[j] = Pp[i * N + j];
            for (int l = 0; l < M; ++l) {
                const f64 kl = K[i * M + l], cl = coef[i * M + l];
                for (int j = 0; j < N; ++j) acc[j] += cl * Kt[l * N + j] - kl * hp[l * N + j];
            }
            for (int j = 0; j < N; ++j) Pf[i * N + j] = acc[j];
        }
        if (sym) symmetrise<N>(Pf);
        f64 logdet = 0.0, quad = 0.0;
        for (int i = 0; i < M; ++i) logdet += std::log(L[i * M + i]);
        for (int i = 0; i < M; ++i) quad += v[i] * siv[i];
        loglik += -0.5 * ((logdet + logdet) + quad + const_term);
        if (shocks) {
            // The projection depends on this period's Jacobian: Q B' H'.
            kf_build_shock_projection(in->B, H, in->Q, s.temp_km, s.M, N, k, M);
            f64 *RS e = out->eps_hat + t * k;
            for (i64 i = 0; i < k; ++i) {
                f64 acc = 0.0;
                for (int j = 0; j < M; ++j) acc += s.M[i * M + j] * siv[j];
                e[i] = acc;
            }
        }
        if (hist) {
            copy_to<N>(out->x_pred, t, xp);
            copy_to<N>(out->x_filt, t, xf);
            copy_to<N * N>(out->P_pred, t, Pp);
            copy_to<N * N>(out->P_filt, t, Pf);
            copy_to<M>(out->y_pred, t, yp);
            if (y_filt) meas(xf, params, out->y_filt + t * M);
            copy_to<M>(out->innov, t, v);
            copy_to<M>(out->std_innov, t, u);
            copy_to<M * M>(out->S, t, Sm);
        }
        x_prev = xf;
        P_prev = Pf;
    }
    *out->loglik = loglik;
    return 0;
}

#undef RS

VEXAL_TEMPLATE_VERSIONS((int N, int M), (N, M), int, ekf_fixed, ekf_fixed_body,
                        (const ekf_inputs *in, const Slices &s, ekf_outputs *out), (in, s, out))

}  // namespace

const kf::FixedSets<loop_fn> fixed_loops = {
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_avx512<N, M>; }),
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_avx2<N, M>; }),
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_base<N, M>; })};

}  // namespace vexal::ekf
