/* One period's covariance recursion of the generic linear and extended
   loops, over the dense kernels of kf_kernels.hpp.

   The recursion is the one of the building blocks, rearranged to cost
   1.5 n^3 + O(n^2 m) per period instead of 4 n^3:
   - A P A' runs as W = A P, then W A' on one triangle when P is exactly
     symmetric (the result is then symmetric up to rounding, and symmetrising
     would average two values that agree to rounding);
   - the Joseph form runs expanded, (I - KC) P (I - KC)' + K R K' =
     P - K (CP) - (PC') K' + K S K' with S = C P C' + R, an identity for any
     gain K, as one product with an inner dimension of 2m: with
     G = K S - P C' it is P + G K' - K (CP), one triangle of it when P and S
     are exactly symmetric;
   - the gain is solved for all n columns of K' = S^-1 (PC')' at once.
   With symmetrising on, the predicted and filtered covariances are formed on
   their upper triangles and copied to the lower ones (the first predicted
   covariance in full and then symmetrised when P0 is not exactly symmetric),
   so the stored covariances are exactly symmetric as before. With it off,
   every product runs in full and an asymmetric start propagates as in the
   building blocks. */
#ifndef VEXAL_KF_GENERIC_HPP
#define VEXAL_KF_GENERIC_HPP

#include <cmath>

#include "_common/vexal_chol.hpp"
#include "kalman/kalman_internal.hpp"
#include "kalman/kf_kernels.hpp"

namespace vexal::kf::generic {

using kern::Product;

// Scratch and fixed operands of the covariance recursion (arena slices).
struct Cov {
    const kern::Ops &k;
    i64 n, m;
    bool sym;
    f64 jitter;
    const f64 *A, *At, *BQBT, *R;  // At = A', formed once per call
    f64 *W;                        // n x n: A P_prev, later P_pred'
    f64 *CP;                       // m x n: C P_pred
    f64 *G;                        // m x n: P_pred C' transposed, then G' (G = K S - P C')
    f64 *Kt;                       // m x n: the gain transposed
    f64 *S, *L;                    // m x m
    f64 *rinv;                     // m: reciprocals of L's diagonal
};

inline bool exactly_symmetric(const f64 *P, const i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = i + 1; j < n; ++j)
            if (!(P[i * n + j] == P[j * n + i])) return false;
    return true;
}

// The symmetrisation of the building blocks: both entries become their mean.
inline void symmetrise(f64 *P, const i64 n) {
    for (i64 i = 0; i < n; ++i)
        for (i64 j = i + 1; j < n; ++j)
            P[i * n + j] = P[j * n + i] = (P[i * n + j] + P[j * n + i]) * 0.5;
}

/* P_pred = A P_prev A' + BQBT, symmetrised when asked. prev_sym: P_prev is
   exactly symmetric, so that one triangle of the product suffices. */
inline void predict(const Cov &c, const f64 *P_prev, const bool prev_sym, f64 *P_pred) {
    const i64 n = c.n;
    c.k.gemm(Product{{c.A, n, 1, P_prev, n, n}, {}, nullptr, 0, c.W, n}, n, n, false);
    const bool upper = c.sym && prev_sym;
    c.k.gemm_init(Product{{c.W, n, 1, c.At, n, n}, {}, c.BQBT, n, P_pred, n}, n, n, upper);
    if (upper)
        c.k.mirror_upper(P_pred, n);
    else if (c.sym)
        symmetrise(P_pred, n);
}

// CP = H P_pred and S = CP Ht + R (Ht = H', n x m), symmetrised when asked.
inline void innovation_cov(const Cov &c, const f64 *H, const f64 *Ht, const f64 *P_pred) {
    const i64 n = c.n, m = c.m;
    c.k.gemm(Product{{H, n, 1, P_pred, n, n}, {}, nullptr, 0, c.CP, n}, m, n, false);
    c.k.gemm_init(Product{{c.CP, n, 1, Ht, m, n}, {}, c.R, m, c.S, m}, m, m, false);
    if (c.sym) symmetrise(c.S, m);
}

/* Cholesky factor of S (+ jitter on the diagonal when jitter > 0) into L:
   vexal_chol's factor and zeroing with the unit-free pivot rule
   (vexal_chol.hpp), so that the decision does not depend on the units of
   the observables; a NaN pivot passes, as in vexal_chol. 0, or -1 when a
   pivot fails. */
inline int cholesky(const f64 *S, const f64 jitter, f64 *L, const i64 m) {
    for (i64 i = 0; i < m * m; ++i) L[i] = 0.0;
    if (m <= 0) return 0;
    const vexal::chol_rule rule(S, m, m, jitter, /*scaled*/ true, /*nan_fails*/ false);
    for (i64 i = 0; i < m; ++i)
        for (i64 j = 0; j <= i; ++j) {
            f64 sum = 0.0;
            for (i64 l = 0; l < j; ++l) sum += L[i * m + l] * L[j * m + l];
            if (j < i) {
                L[i * m + j] = (S[i * m + j] - sum) / L[j * m + j];
            } else {
                const f64 piv = rule.diag(S[i * m + i]) - sum;
                if (rule.fails(piv, i)) return -1;
                L[i * m + i] = std::sqrt(piv);
            }
        }
    return 0;
}

// u = L^-1 v and siv = L'^-1 u = (L L')^-1 v.
inline void solve_innovation(const f64 *L, const f64 *v, f64 *u, f64 *siv, const i64 m) {
    for (i64 i = 0; i < m; ++i) {
        f64 s = v[i];
        for (i64 l = 0; l < i; ++l) s -= L[i * m + l] * u[l];
        u[i] = s / L[i * m + i];
    }
    for (i64 i = m - 1; i >= 0; --i) {
        f64 s = u[i];
        for (i64 l = i + 1; l < m; ++l) s -= L[l * m + i] * siv[l];
        siv[i] = s / L[i * m + i];
    }
}

// log det(L L') from the factor's diagonal, as vexal_logdet_from_chol.
inline f64 logdet(const f64 *L, const i64 m) {
    f64 ld = 0.0;
    for (i64 i = 0; i < m; ++i) ld += std::log(L[i * m + i]);
    return ld + ld;
}

// A period's log-likelihood term: -0.5 (log det + v' siv + const).
inline f64 loglik_term(const f64 ld, const f64 *v, const f64 *siv, const i64 m,
                       const f64 const_term) {
    f64 quad = 0.0;
    for (i64 i = 0; i < m; ++i) quad += v[i] * siv[i];
    return -0.5 * (ld + quad + const_term);
}

/* Gain and the coefficient of the expanded Joseph form, both transposed:
   Kt = (L L')^-1 (P_pred H')' and G' = S' Kt - (P_pred H')'. With P_pred
   exactly symmetric, (P_pred H')' is CP itself. */
inline void gain(const Cov &c, const f64 *H, const f64 *P_pred) {
    const i64 n = c.n, m = c.m;
    if (m <= 0 || n <= 0) return;
    const f64 *PHt;
    if (c.sym) {
        PHt = c.CP;
    } else {
        c.k.transpose(P_pred, c.W, n, n);
        c.k.gemm(Product{{H, n, 1, c.W, n, n}, {}, nullptr, 0, c.G, n}, m, n, false);
        PHt = c.G;
    }
    for (i64 i = 0; i < m; ++i) c.rinv[i] = 1.0 / c.L[i * m + i];
    c.k.gain(kern::Gain{n, m, c.L, c.S, c.rinv, PHt, c.Kt, c.G});
}

// x_filt = x_pred + K v, with K read from Kt.
inline void state_update(const Cov &c, const f64 *x_pred, const f64 *v, f64 *x_filt) {
    c.k.add_kt_v(x_pred, c.Kt, v, x_filt, c.n, c.m);
}

// P_filt = P_pred + G K' - K (CP), symmetric (one triangle) when asked.
inline void joseph(const Cov &c, const f64 *P_pred, f64 *P_filt) {
    const i64 n = c.n, m = c.m;
    c.k.gemm_init(Product{{c.G, 1, n, c.Kt, n, m}, {c.Kt, 1, n, c.CP, n, m}, P_pred, n, P_filt, n},
                  n, n, c.sym);
    if (c.sym) c.k.mirror_upper(P_filt, n);
}

}  // namespace vexal::kf::generic

#endif
