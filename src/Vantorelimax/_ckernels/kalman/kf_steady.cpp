// Steady state of the linear filter's covariance recursion: the test for a
// predicted covariance that has stopped changing, and the loop that runs the
// remaining periods on the converged P_pred, S, its factor, K and P_filt.
//
// Why reusing stays within rounding. In a time-invariant model the covariance
// recursion P_pred(t) -> P_pred(t+1) is a fixed map that reads neither the
// observations nor the states, and its consecutive differences obey exactly
//   P(t+2) - P(t+1) = F_{t+1} (P(t+1) - P(t)) F_t',   F_t = A (I - K_t C),
// with F_t the closed-loop transitions, which are stable whenever the
// recursion converges. So a difference D between consecutive periods cannot
// grow back: the exact recursion moves by at most D sum_j |F^j|^2 over all
// later periods. The rounding of one period's products (sums of n terms)
// perturbs the computed recursion by the same order as D at the tolerance
// below, and later periods amplify those perturbations by the same sum; once
// converged, consecutive computed periods differ by just that noise. Reusing
// P_pred once D is at that level therefore departs from the full recursion by
// no more than the full recursion's own rounding departs from exact
// arithmetic; S, L, K and P_filt are the values the full recursion computes
// from that P_pred.
//
// The test measures each entry against the size of the terms that produced it,
// which is what its rounding scales with. P_pred(t) is
// A P_filt(t-1) A' + B Q B', and P_filt(t-1) is P_pred(t-1) plus the update's
// terms K (C P), its transpose and K S K', each of the size of the variance
// the update removes, J = P_pred(t-1) - P_filt(t-1). So with
// h_l = |P_pred(t-1)_ll| + |J_ll| the size of state l's terms at t-1, state
// i's entries at t come from terms of size
//   base_i = |P_pred(t)_ii| + sum_l A_il^2 h_l,
// which is at least the state's own variance and, unlike it, does not vanish
// for a state known exactly (a series observed without error, whose filtered
// variance is rounding noise of the size of the variance its update removed).
// A state that only copies another (its row of A has the single entry a_i at
// src_i, as an exact lag does) inherits, besides, the rounding already in the
// entries it copies, which were produced one period earlier from terms of the
// source's size: along such chains
//   e_i = base_i + a_i^2 e_src_i,
// so the k-th lag of an exactly observed series is measured against the terms
// of the series' own update k periods before (in the settled recursion those
// sizes no longer change), however long the chain. Such a state has no
// dynamics of its own: its change is its source's change of a period before,
// which the same test measured against the source's scale, so the carried size
// lets nothing settle that its source has not. A chain that closes on itself
// (a random walk, a permutation of states) would accumulate without bound; it
// is cut at its first row in index order, which keeps its one-period base, so
// every e_i is a finite sum of at most n terms. Every other row keeps
// e_i = base_i.
//
// The change of entry (i, j) is measured against sqrt(e_i e_j), and every such
// change must be at most 8 sqrt(n) ulps: the rounding of a period's products,
// sums of n terms, is a few sqrt(n) ulps of their size, and the changes of a
// converged recursion, which the closed loop carries over a few periods, sit
// at a small multiple of it. This is the argument above in the coordinates
// x' = U x, U = diag(e_i)^-1/2, where every state's terms have unit size and
// no entry of P exceeds 1 in magnitude: a state whose variance is orders of
// magnitude below another's still settles on the scale of its own terms before
// the tail starts, and a change below that scale is one the full recursion
// itself cannot resolve. Any diagonal change of units x' = D x maps the
// entries (i, j) of both predicted covariances and of the filtered one by
// D_i D_j, each e_i by D_i^2 and A to D A D^-1, which leaves the measure and
// the chains unchanged; with powers of two the full recursion does the same
// arithmetic up to those powers and the measure is the same to the bit, so the
// tail starts in the same period whatever the units. The measure is the same
// number in the plain loop and in the vector kernel (the maximum of the same
// rounded products), and the scales are computed in this plain code at every
// instruction-set level. An entry whose terms are all zero must not move at
// all, and the test fails on any NaN or infinity, so a recursion that still
// moves, or has blown up, never settles. The observations enter only the
// states, innovations and the log-likelihood, which the tail keeps computing
// in full; a NaN observation therefore propagates exactly as in the full loop,
// and a factorisation that succeeded on the reused S cannot fail later.
#include <cfloat>
#include <cmath>

#include "kalman/kalman_internal.hpp"
#include "kalman/kf_generic.hpp"
#include "kalman/kf_kernels.hpp"

namespace vexal::kf {

void chain_sources(const f64 *A, const i64 n, f64 *src) {
    for (i64 i = 0; i < n; ++i) {
        const f64 *a = A + i * n;
        i64 first = -1, l = 0;
        for (; l < n; ++l)
            if (a[l] != 0.0) {
                if (first >= 0) break;  // a second entry: most rows stop here at once
                first = l;
            }
        src[i] = first >= 0 && l == n ? (f64)first : -1.0;
    }
    // A row whose chain comes back to it within n steps closes a loop: it
    // becomes an end, so every chain ends within n steps.
    for (i64 i = 0; i < n; ++i) {
        if (src[i] < 0.0) continue;
        i64 j = (i64)src[i];
        for (i64 step = 0; step < n && j != i && src[j] >= 0.0; ++step) j = (i64)src[j];
        if (j == i) src[i] = -1.0;
    }
}

namespace {

/* The size of the terms behind each state's predicted entries, into e (see
   the opening comment): base_i = |P_ii| + sum_l A_il^2 h_l with
   h_l = |Q_ll| + |Q_ll - F_ll|, the previous period's predicted variance and
   the size of its update, and along the chains of chain_sources
   e_i = base_i + a_i^2 e_src_i (a_i = A_i,src_i), which carries what
   produced the source's entries into a state that only copies them; base is
   scratch of n entries. False when a scale is not finite. */
bool term_scales(const f64 *P, const f64 *Q, const f64 *F, const f64 *A, const f64 *src,
                 const i64 n, const i64 ld, f64 *e, f64 *base) {
    f64 *h = e;  // e receives the scales only once base is done with h
    for (i64 l = 0; l < n; ++l) {
        const f64 q = Q[l * ld + l], u = q - F[l * ld + l];
        h[l] = (q < 0.0 ? -q : q) + (u < 0.0 ? -u : u);
    }
    for (i64 i = 0; i < n; ++i) {
        const f64 *a = A + i * n;
        f64 sum = 0.0;
        if (src[i] >= 0.0) {
            const i64 l = (i64)src[i];
            sum = a[l] * a[l] * h[l];
        } else {
            for (i64 l = 0; l < n; ++l) sum += a[l] * a[l] * h[l];
        }
        const f64 p = P[i * ld + i];
        base[i] = (p < 0.0 ? -p : p) + sum;
    }
    f64 total = 0.0;
    for (i64 i = 0; i < n; ++i) {
        f64 sum = base[i], g = 1.0;
        for (i64 j = i; src[j] >= 0.0;) {
            const i64 l = (i64)src[j];
            const f64 a = A[j * n + l];
            g *= a * a;
            sum += g * base[l];
            j = l;
        }
        e[i] = sum;
        total += sum;
    }
    return total <= DBL_MAX;  // false for NaN and infinity
}

}  // namespace

f64 cov_change(const f64 *P, const f64 *Q, const f64 *F, const f64 *A, const f64 *src, i64 n,
               i64 ld, bool upper, f64 *work) {
    f64 *w = work;
    if (!term_scales(P, Q, F, A, src, n, ld, w, work + n)) return INFINITY;
    // Weights 1 / sqrt(e_i), infinite for a state whose entries and terms are
    // all zero.
    for (i64 i = 0; i < n; ++i) w[i] = 1.0 / std::sqrt(w[i]);
    f64 max_r = 0.0;
    if (n <= 16) {
        // Small matrices in plain code: the kernels' vector reductions would
        // cost more than the comparisons. As in the kernel, a row's maximum
        // is scaled by its weight once, and a zero difference against an
        // infinite weight (NaN) is skipped.
        f64 sum = 0.0;
        for (i64 i = 0; i < n; ++i) {
            f64 row = 0.0;
            for (i64 j = upper ? i : 0; j < n; ++j) {
                const f64 d = P[i * ld + j] - Q[i * ld + j], ad = d < 0.0 ? -d : d;
                const f64 r = ad * w[j];
                row = r > row ? r : row;
                sum += ad;
            }
            const f64 r = row * w[i];
            max_r = r > max_r ? r : max_r;
        }
        if (!(sum <= DBL_MAX)) return INFINITY;  // a NaN or an infinity
    } else if (!kern::kernels().max_change(P, Q, n, n, ld, upper, w, &max_r)) {
        return INFINITY;
    }
    const f64 ulps = 8.0 * (n > 1 ? std::sqrt((f64)n) : 1.0);
    return max_r / (ulps * VEXAL_F64_EPS);
}

namespace {

// out = A x [+ b] in plain code, for the tail's products with one dimension
// of m (a function call into the kernels costs more than these).
inline void mv(const f64 *A, const f64 *x, const f64 *b, f64 *out, i64 rows, i64 cols) {
    for (i64 i = 0; i < rows; ++i) {
        f64 s = 0.0;
        for (i64 j = 0; j < cols; ++j) s += A[i * cols + j] * x[j];
        out[i] = b ? s + b[i] : s;
    }
}

// Row t of a history; short rows without a library call.
inline void put_row(f64 *dst, i64 t, const f64 *src, i64 len) {
    if (len > 16) {
        copy_row(dst, t, src, len);
    } else {
        f64 *d = dst + t * len;
        for (i64 i = 0; i < len; ++i) d[i] = src[i];
    }
}

}  // namespace

int steady_tail(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks, i64 t0,
                f64 loglik, const f64 *P_pred, const f64 *P_filt) {
    const kern::Ops &ops = kern::kernels();
    const i64 n = in->n, m = in->m, k = in->k, T = in->T;
    const bool hist = in->store_history != 0, big = n > 16;
    const f64 const_term = (f64)m * VEXAL_LOG_2PI, ld = generic::logdet(s.L, m);
    if (big) ops.transpose(in->A, s.KC, n, n);  // A x as a sum of rows of A'
    for (i64 t = t0; t < T; ++t) {
        if (big)
            ops.matvec_t(s.KC, s.x_filt, s.x_pred, n, n);
        else
            mv(in->A, s.x_filt, nullptr, s.x_pred, n, n);
        mv(in->C, s.x_pred, in->d, s.y_pred, m, n);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        generic::solve_innovation(s.L, s.v, s.u, s.S_inv_v, m);
        mv(s.K, s.v, s.x_pred, s.x_filt, n, m);
        loglik += generic::loglik_term(ld, s.v, s.S_inv_v, m, const_term);
        if (shocks) mv(s.M, s.S_inv_v, nullptr, out->eps_hat + t * k, k, m);
        if (hist) {
            mv(in->C, s.x_filt, in->d, s.y_filt, m, n);
            put_row(out->x_pred, t, s.x_pred, n);
            put_row(out->x_filt, t, s.x_filt, n);
            put_row(out->P_pred, t, P_pred, n * n);
            put_row(out->P_filt, t, P_filt, n * n);
            put_row(out->y_pred, t, s.y_pred, m);
            put_row(out->y_filt, t, s.y_filt, m);
            put_row(out->innov, t, s.v, m);
            put_row(out->std_innov, t, s.u, m);
            put_row(out->S, t, s.S, m * m);
        }
    }
    *out->loglik = loglik;
    return KALMAN_OK;
}

}  // namespace vexal::kf
