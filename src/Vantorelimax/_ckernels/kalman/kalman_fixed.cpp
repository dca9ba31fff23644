// The linear filter recursion with the state and observation counts fixed at
// compile time, one version per instruction set of each size. The n x n
// products run as row updates on explicit four-wide vectors over local
// copies whose rows are padded to a multiple of four (padding columns never
// feed a real column); the arena receives the unpadded covariances. The filtered covariance uses the Joseph
// form expanded as P - K(CP) - (PC')K' + K S K' with S = CPC' + R, an identity
// for any gain K, so it agrees with the generic building blocks to rounding.
// Once the predicted covariance has settled (kf_steady.cpp) the remaining
// periods run in the steady-state tail.
#include <cmath>

#include "_common/vexal_chol.hpp"
#include "_common/vexal_simd.hpp"
#include "kalman/kalman_internal.hpp"

namespace vexal::kf {
namespace {

#define RS VEXAL_RESTRICT

using vexal::loadu;
using vexal::storeu;
using vexal::v4d;

template <int N, int S = N> VEXAL_INLINE void symmetrise(f64 *RS P) {
    for (int i = 0; i < N; ++i)
        for (int j = i + 1; j < N; ++j)
            P[i * S + j] = P[j * S + i] = (P[i * S + j] + P[j * S + i]) * 0.5;
}

// out (R padded rows) = [init +] a (R x K, row stride LDA) . b (K padded rows);
// padded rows hold V vectors.
template <int R, int K, int V, int LDA, bool Init>
VEXAL_INLINE void pmm(const f64 *RS a, const f64 *RS b, const f64 *RS init, f64 *RS out) {
    for (int i = 0; i < R; ++i) {
        v4d acc[V];
        for (int c = 0; c < V; ++c) {
            if constexpr (Init)
                acc[c] = loadu<v4d>(init + (i * V + c) * 4);
            else
                acc[c] = v4d{};
        }
        for (int l = 0; l < K; ++l) {
            const f64 x = a[i * LDA + l];
            for (int c = 0; c < V; ++c) acc[c] += x * loadu<v4d>(b + (l * V + c) * 4);
        }
        for (int c = 0; c < V; ++c) storeu(out + (i * V + c) * 4, acc[c]);
    }
}

// Copies the first N columns of R padded rows into a dense R x N block.
template <int R, int N, int S> VEXAL_INLINE void unpad(const f64 *RS src, f64 *RS dst) {
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < N; ++j) dst[i * N + j] = src[i * S + j];
}

template <int W, int N, int M>
VEXAL_INLINE int kf_fixed_body(const kf_inputs *in, const Slices &s, kf_outputs *out,
                               const bool shocks) {
    const i64 k = in->k, T = in->T;
    const bool hist = in->store_history != 0, sym = in->symmetrize != 0;
    const f64 *RS A = in->A, *RS C = in->C, *RS d = in->d, *RS Rm = in->R;
    const f64 *RS BQBT = s.BQBT;
    f64 *xf = s.x_filt;  // becomes the next period's input
    f64 *RS xp = s.x_pred, *RS yp = s.y_pred, *RS yf = s.y_filt, *RS v = s.v, *RS u = s.u,
            *RS siv = s.S_inv_v;
    f64 *RS Sm = s.S, *RS L = s.L, *RS K = s.K;
    constexpr int V = (N + 3) / 4, S = 4 * V;  // vectors per padded row, its stride
    // Padded local matrices, zero in their padding columns.
    alignas(32) f64 At[N * S] = {}, BQ[N * S] = {}, P0p[N * S] = {}, tmp[N * S] = {},
                           Ppp[N * S] = {}, Pfp[N * S] = {}, cp[M * S] = {}, Kt[M * S] = {},
                           Pprev[N * S] = {};
    alignas(32) f64 Ct[N * M], pct[N * M], coef[N * M];
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            At[j * S + i] = A[i * N + j];
            BQ[i * S + j] = BQBT[i * N + j];
            P0p[i * S + j] = in->P0[i * N + j];
        }
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) Ct[j * M + i] = C[i * N + j];
    const f64 const_term = (f64)M * VEXAL_LOG_2PI;
    const f64 jitter = in->jitter;
    f64 loglik = 0.0;
    const f64 *x_prev = in->x0, *P_prev = P0p;
    i64 next_check = 1;
    for (i64 t = 0; t < T; ++t) {
        // Predicted state and covariance: x = A x, P = A P A' + B Q B'.
        for (int i = 0; i < N; ++i) xp[i] = 0.0;
        for (int l = 0; l < N; ++l) {
            const f64 xl = x_prev[l];
            for (int i = 0; i < N; ++i) xp[i] += At[l * S + i] * xl;
        }
        pmm<N, N, V, N, false>(A, P_prev, nullptr, tmp);
        pmm<N, N, V, S, true>(tmp, At, BQ, Ppp);
        if (sym) symmetrise<N, S>(Ppp);
        // Settling test against the previous period, every second or fourth
        // period while far from settled.
        bool settled = false;
        if (t > 0 && t >= next_check) {
            const f64 change = cov_change(Ppp, Pprev, N, S, false);
            settled = change <= 1.0;
            next_check = t + (change > 0x1p20 ? 4 : change > 0x1p10 ? 2 : 1);
        }
        if (t + 1 >= next_check)
            for (int i = 0; i < N * S; ++i) Pprev[i] = Ppp[i];
        // Predicted observables and innovation.
        const f64 *RS yt = in->y + t * M;
        for (int i = 0; i < M; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < N; ++j) acc += C[i * N + j] * xp[j];
            yp[i] = acc + d[i];
            v[i] = yt[i] - yp[i];
        }
        // Innovation covariance S = C P C' + R, with CP kept for the update.
        pmm<M, N, V, N, false>(C, Ppp, nullptr, cp);
        for (int i = 0; i < M; ++i) {
            f64 acc[M];
            for (int j = 0; j < M; ++j) acc[j] = 0.0;
            for (int l = 0; l < N; ++l) {
                const f64 c = cp[i * S + l];
                for (int j = 0; j < M; ++j) acc[j] += c * Ct[l * M + j];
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
        // Reciprocals of the factor's diagonal serve every triangular solve below.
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
        // P C': the transpose of C P when P is exactly symmetric.
        if (sym) {
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < M; ++j) pct[i * M + j] = cp[j * S + i];
        } else {
            for (int i = 0; i < N; ++i) {
                f64 acc[M];
                for (int j = 0; j < M; ++j) acc[j] = 0.0;
                for (int l = 0; l < N; ++l) {
                    const f64 p = Ppp[i * S + l];
                    for (int j = 0; j < M; ++j) acc[j] += p * Ct[l * M + j];
                }
                for (int j = 0; j < M; ++j) pct[i * M + j] = acc[j];
            }
        }
        // Gain K = P C' S^-1, row by row.
        for (int r = 0; r < N; ++r) {
            f64 fb[M];
            for (int i = 0; i < M; ++i) {
                f64 acc = pct[r * M + i];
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
        // Filtered state.
        for (int i = 0; i < N; ++i) {
            f64 acc = 0.0;
            for (int j = 0; j < M; ++j) acc += K[i * M + j] * v[j];
            xf[i] = acc + xp[i];
        }
        // Filtered covariance: row i of P - K (CP) + (K S - P C') K'.
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) Kt[j * S + i] = K[i * M + j];
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < M; ++j) {
                f64 acc = 0.0;
                for (int l = 0; l < M; ++l) acc += K[i * M + l] * Sm[l * M + j];
                coef[i * M + j] = acc - pct[i * M + j];
            }
        for (int i = 0; i < N; ++i) {
            v4d acc[V];
            for (int c = 0; c < V; ++c) acc[c] = loadu<v4d>(Ppp + i * S + 4 * c);
            for (int l = 0; l < M; ++l) {
                const f64 kl = K[i * M + l], cl = coef[i * M + l];
                for (int c = 0; c < V; ++c)
                    acc[c] +=
                        cl * loadu<v4d>(Kt + l * S + 4 * c) - kl * loadu<v4d>(cp + l * S + 4 * c);
            }
            for (int c = 0; c < V; ++c) storeu(Pfp + i * S + 4 * c, acc[c]);
        }
        if (sym) symmetrise<N, S>(Pfp);
        // Log-likelihood term.
        f64 logdet = 0.0, quad = 0.0;
        for (int i = 0; i < M; ++i) logdet += std::log(L[i * M + i]);
        for (int i = 0; i < M; ++i) quad += v[i] * siv[i];
        loglik += -0.5 * ((logdet + logdet) + quad + const_term);
        // Shock estimate and histories.
        if (shocks) {
            f64 *RS e = out->eps_hat + t * k;
            for (i64 i = 0; i < k; ++i) {
                f64 acc = 0.0;
                for (int j = 0; j < M; ++j) acc += s.M[i * M + j] * siv[j];
                e[i] = acc;
            }
        }
        if (hist) {
            for (int i = 0; i < M; ++i) {
                f64 acc = 0.0;
                for (int j = 0; j < N; ++j) acc += C[i * N + j] * xf[j];
                yf[i] = acc + d[i];
            }
            // The covariances go from the padded copies straight into the rows.
            unpad<N, N, S>(Ppp, out->P_pred + t * (N * N));
            unpad<N, N, S>(Pfp, out->P_filt + t * (N * N));
            copy_row(out->x_pred, t, xp, N);
            copy_row(out->x_filt, t, xf, N);
            copy_row(out->y_pred, t, yp, M);
            copy_row(out->y_filt, t, yf, M);
            copy_row(out->innov, t, v, M);
            copy_row(out->std_innov, t, u, M);
            copy_row(out->S, t, Sm, M * M);
        }
        x_prev = xf;
        P_prev = Pfp;
        if (settled && t + 1 < T) {
            unpad<N, N, S>(Ppp, s.P_pred);
            unpad<N, N, S>(Pfp, s.P_filt);
            return steady_tail(in, s, out, shocks, t + 1, loglik, s.P_pred, s.P_filt);
        }
    }
    *out->loglik = loglik;
    return 0;
}

#undef RS

VEXAL_TEMPLATE_VERSIONS((int N, int M), (N, M), int, kf_fixed, kf_fixed_body,
                        (const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks),
                        (in, s, out, shocks))

}  // namespace

const FixedSets<loop_fn> fixed_loops = {
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_avx512<N, M>; }),
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_avx2<N, M>; }),
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_base<N, M>; })};

}  // namespace vexal::kf
