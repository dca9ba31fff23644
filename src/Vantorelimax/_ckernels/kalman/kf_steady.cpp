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
// The test measures each entry against the size of the terms that produce it,
// which is what its rounding scales with. P_pred(t+1) is
// A P_filt(t) A' + B Q B', and P_filt(t) is P_pred(t) plus the update's terms
// K (C P), its transpose and K S K', each of the size of the variance the
// update removes, J = P_pred(t) - P_filt(t). So with
// h_l = |P_pred(t)_ll| + |J_ll| the size of state l's terms, state i's entries
// come from terms of size
//   base_i = |P_pred(t)_ii| + sum_l A_il^2 h_l
// (the sizes of two consecutive periods, which agree once the recursion has
// settled), which is at least the state's own variance and, unlike it, does
// not vanish for a state known exactly (a series observed without error, whose
// filtered variance is rounding noise of the size of the variance its update
// removed). A state that only copies another (its row of A has the single
// entry a_i at src_i, as an exact lag does) inherits, besides, the rounding
// already in the entries it copies, which were produced one period earlier
// from terms of the source's size: along such chains
//   e_i = base_i + a_i^2 e_src_i,
// so the k-th lag of an exactly observed series is measured against the terms
// of the series' own update k periods before, however long the chain. Such a
// state has no dynamics of its own: its change is its source's change of a
// period before, which the same test measured against the source's scale, so
// the carried size lets nothing settle that its source has not. A chain that
// closes on itself (a random walk, a permutation of states) would accumulate
// without bound; it is cut at its first row in index order, which keeps its
// one-period base, so every e_i is a finite sum of at most n terms. Every
// other row keeps e_i = base_i.
//
// The change of entry (i, j) is measured against sqrt(e_i e_j), in units of
// 16 sqrt(n) ulps: the rounding of a period's products, sums of n terms, is a
// few sqrt(n) ulps of their size, and a converged recursion wanders within a
// small multiple of it. This is the argument above in the coordinates
// x' = U x, U = diag(e_i)^-1/2, where every state's terms have unit size and
// no entry of P exceeds 1 in magnitude: a state whose variance is orders of
// magnitude below another's still settles on the scale of its own terms, and a
// change below that scale is one the full recursion itself cannot resolve.
//
// The change measured is not one period's but the movement since a reference
// period. A test that finds P_pred beyond the tolerance of the reference's
// makes its period the new reference, and P_pred has settled once it has
// stayed within the tolerance of the reference for w periods. One period's
// change alone can pass near zero while the recursion still moves (the change
// of a closed loop with complex modes turns over), and a slow recursion still
// moves by many times its last change (the sum over |F^j|^2 above). Over a
// span of about the periods the change takes to fall by e, the movement shows
// what is still to come to within a few tolerances, while rounding noise does
// not accumulate: a converged P_pred wanders within its noise around the fixed
// point. The span is measured: with far the last tested period whose change
// exceeded 2^10 tolerances, the fall by 2^10 = e^6.9 from there took about
// ref - far periods, and w = (ref - far) / 8, kept within [2, 16] so that a
// fast recursion waits two periods and a slow one at most sixteen.
//
// The fall shows the pace only where there was one to see. A run that starts
// at its fixed point (P0 from a Riccati solver, within the solver's rounding
// of it) moves at the rounding level from the first period, and a slow mode
// that moves little moves so from the start: the window then spans two
// periods while the exact recursion still has a movement of D sum_j |F^j|^2,
// D the movement per period, to come, hundreds of tolerances where the closed
// loop has a root near one. So the window must also bound that sum, over
// the periods left at most. Once, when the clock first says settled and the
// periods left could carry more than four tolerances at the window's pace,
// the loops measure the closed loop's decay time tau = 1 / -log rho^2 (covariances move by F . F', so a change
// falls by rho^2 a period; the sum is about tau): powers of F = A (I - K C)
// on a start over every state with terms, in the test's coordinates,
// x' = diag(e)^-1/2 x, the rate taken over the second half of 16, 32, ...
// up to 256 steps until that half spans a decay time, so that faster modes
// have died out of it (where the cap cuts that short, the slower of the last
// two halves, which gives tau > 8). From then on P_pred has
// settled only when, besides, the movement per period over the window times
// tau (or the periods left, if fewer), the movement still to come, is within
// four tolerances: a window of w periods with a movement of c tolerances
// needs w >= c tau / 4, at most a quarter of the decay time. States without terms are held at 0 in the
// powers (their entries do not move); the measure scales with the states'
// units as the test does, and to the bit with powers of two. The generic
// loop forms the powers with the level's kernels, so the estimate's last
// bits differ between levels, which can move a start only where the
// movement still to come sits at the four tolerances to the last bit.
//
// Any diagonal change of units x' = D x maps the entries (i, j) of the
// predicted and filtered covariances by D_i D_j, each e_i by D_i^2 and A to
// D A D^-1, which leaves the measure and the chains unchanged; with powers of
// two the full recursion does the same arithmetic up to those powers and the
// measure is the same to the bit, so the tail starts in the same period
// whatever the units. The measure is the same number in the plain loop and in
// the vector kernel (the maximum of the same rounded products), and the scales
// and the clock are this plain code at every instruction-set level; the
// covariances themselves differ between levels in their last bits (fused
// multiply-adds), so where the change sits at its noise floor near the
// tolerance the tail can start a few periods apart.
//
// The tail also reuses S, and the log-likelihood reads S in all its
// directions. Where S stands at the rounding level of its terms, the full
// recursion's S is itself rounding noise in some direction, which no reused
// S reproduces, and the loop goes on in full. Two roundings reach S: the one
// P carries, entries within the tolerance of sqrt(e_i e_j), which C maps into
// S as tr(S^-1 C diag(e) C') tolerances in S's own metric (more series than
// shocks, observed with a tiny error, make it large); and that of the
// products C P C' themselves, entry (i, j) formed from terms of size up to
// a_i a_j, a = |C| sqrt(e), about an ulp of that (16 sqrt(n) times less than
// the tolerance). The first cancels where rows of C cancel (more series than
// states, two series of one state: C' u = 0 in S's weak direction u), the
// second does not: in a direction u = L'^-1 y (u' S u = |y|^2) it reaches
// (|u|' a)^2 <= |y|^2 | |L^-1| a |^2, with the rows of L^-1 from the factor.
// Both are invariant to the units of the series and of the states, and
// together they must stay within 2^12 tolerances.
//
// An entry whose terms are all zero must not move at all, and the test fails
// on any NaN or infinity, so a recursion that still moves, or has blown up,
// never settles. The observations enter only the states, innovations and the
// log-likelihood, which the tail keeps computing in full; a NaN observation
// therefore propagates exactly as in the full loop, and a factorisation that
// succeeded on the reused S cannot fail later.
#include <cfloat>
#include <cmath>

#include "_common/vexal_dense.hpp"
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

/* The size of the terms behind each state's entries, into e (see the
   opening comment): base_i = |P_ii| + sum_l A_il^2 h_l with
   h_l = |P_ll| + |P_ll - F_ll|, the state's predicted variance and the size
   of its update, and along the chains of chain_sources
   e_i = base_i + a_i^2 e_src_i (a_i = A_i,src_i), which carries what
   produced the source's entries into a state that only copies them; base is
   scratch of n entries. False when a scale is not finite. */
bool term_scales(const f64 *P, const f64 *F, const f64 *A, const f64 *src, const i64 n,
                 const i64 ld, f64 *e, f64 *base) {
    f64 *h = e;  // e receives the scales only once base is done with h
    for (i64 l = 0; l < n; ++l) {
        const f64 p = P[l * ld + l], u = p - F[l * ld + l];
        h[l] = (p < 0.0 ? -p : p) + (u < 0.0 ? -u : u);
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

f64 cov_change(const f64 *P, const f64 *R, const f64 *F, const f64 *A, const f64 *src, i64 n,
               i64 ld, bool upper, f64 *work) {
    f64 *w = work, *e = work + n;
    if (!term_scales(P, F, A, src, n, ld, e, w)) return INFINITY;
    // Weights 1 / sqrt(e_i), infinite for a state whose entries and terms are
    // all zero.
    for (i64 i = 0; i < n; ++i) w[i] = 1.0 / std::sqrt(e[i]);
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
                const f64 d = P[i * ld + j] - R[i * ld + j], ad = d < 0.0 ? -d : d;
                const f64 r = ad * w[j];
                row = r > row ? r : row;
                sum += ad;
            }
            const f64 r = row * w[i];
            max_r = r > max_r ? r : max_r;
        }
        if (!(sum <= DBL_MAX)) return INFINITY;  // a NaN or an infinity
    } else if (!kern::kernels().max_change(P, R, n, n, ld, upper, w, &max_r)) {
        return INFINITY;
    }
    const f64 ulps = 16.0 * (n > 1 ? std::sqrt((f64)n) : 1.0);
    return max_r / (ulps * VEXAL_F64_EPS);
}

bool SettleClock::settled(const i64 t, const f64 change, bool *reset) {
    if (!(change <= 0x1p10)) far = t;
    next = t + (change > 0x1p30 ? 8 : change > 0x1p20 ? 4 : change > 0x1p10 ? 2 : 1);
    *reset = !(change <= 1.0);  // NaN and infinity too
    last = change;
    if (*reset) {
        ref = t;
        return false;
    }
    return waited(t);
}

bool SettleClock::waited(const i64 t) const {
    const i64 span = (ref - far) / 8, w = t - ref;
    // The movement still to come, the movement per period over the window
    // times the periods it goes on for (the decay time, at most the periods
    // left, none until the decay time is measured), within four tolerances
    // (0 times an infinite decay time: no movement at all, a recursion that
    // repeats exactly).
    const f64 left = (f64)(end - 1 - t), periods = slow < 0.0 ? 0.0 : slow < left ? slow : left;
    return w >= (span < 2 ? 2 : span > 16 ? 16 : span) && !(last * periods > 4.0 * (f64)w);
}

bool SettleClock::wants_decay_time(const i64 t) const {
    // Not yet measured, and the movement over the periods left could exceed
    // four tolerances.
    return slow < 0.0 && last * (f64)(end - 1 - t) > 4.0 * (f64)(t - ref);
}

f64 closed_loop_periods(const ClosedLoop &F, const f64 *VEXAL_RESTRICT w, const i64 n, const i64 m,
                        f64 *VEXAL_RESTRICT work, f64 *VEXAL_RESTRICT z) {
    f64 *VEXAL_RESTRICT x = work, *VEXAL_RESTRICT u = work + n;
    // The start, in the weighted coordinates: 1 + frac(i phi) on every state
    // with terms, so that no mode of a symmetric model is missed; 0 where
    // w_i is infinite.
    f64 sum = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const f64 c = 1.0 + ((f64)i * 0.6180339887498949 - std::floor((f64)i * 0.6180339887498949));
        x[i] = c / w[i];
        if (x[i] != 0.0) sum += c * c;
    }
    if (!(sum > 0.0)) return 0.0;  // no state with terms: nothing can move
    const f64 s0 = 1.0 / std::sqrt(sum);
    for (i64 i = 0; i < n; ++i) x[i] *= s0;
    // logs sums the logarithms of the growths, carried as a product between
    // the checks (folded in before it could leave the range of doubles).
    f64 logs = 0.0, prod = 1.0, mark = 0.0, rate = 0.0;
    for (i64 j = 1, J = 8;; ++j) {
        // x = F x / |F x|, F x = A (x - K (C x)), the states without terms
        // held at 0.
        if (F.ops) {
            F.ops->matvec(F.C, x, nullptr, z, m, n);
            for (i64 l = 0; l < m; ++l) z[l] = -z[l];
            F.ops->add_kt_v(x, F.Kt, z, u, n, m);
            F.ops->matvec_t(F.At, u, x, n, n);
        } else {
            for (i64 i = 0; i < m; ++i) {
                f64 acc = 0.0;
                for (i64 l = 0; l < n; ++l) acc += F.C[i * n + l] * x[l];
                z[i] = acc;
            }
            for (i64 i = 0; i < n; ++i) u[i] = x[i];
            for (i64 l = 0; l < m; ++l) {
                const f64 zl = z[l], *VEXAL_RESTRICT k = F.Kt + l * F.ldk;
                for (i64 i = 0; i < n; ++i) u[i] -= k[i] * zl;
            }
            for (i64 i = 0; i < n; ++i) {
                const f64 *VEXAL_RESTRICT a = F.A + i * n;
                f64 acc = 0.0;
                for (i64 l = 0; l < n; ++l) acc += a[l] * u[l];
                x[i] = acc;
            }
        }
        f64 norm = 0.0;
        for (i64 i = 0; i < n; ++i) {
            if (w[i] < INFINITY)
                norm += (x[i] * w[i]) * (x[i] * w[i]);
            else
                x[i] = 0.0;
        }
        if (!(norm > 0.0)) return 0.0;            // the loop has emptied: nothing persists
        if (!(norm <= DBL_MAX)) return INFINITY;  // a NaN or an overflow: no estimate
        const f64 g = std::sqrt(norm), rg = 1.0 / g;
        prod *= g;  // g within 2^+-537, prod within 2^+-256 before
        if (!(prod < 0x1p256 && prod > 0x1p-256)) {
            logs += std::log(prod);
            prod = 1.0;
        }
        for (i64 i = 0; i < n; ++i) x[i] *= rg;
        if (j < J) continue;
        logs += std::log(prod);
        prod = 1.0;
        if (J > 8) {
            const f64 half = (logs - mark) / (f64)(J / 2);  // log of the growth a step
            // Enough steps once the second half spans a decay time of the
            // vector (1 / -rate); at the cap, the slower of the last two.
            if (J >= kClosedLoopSteps) {
                rate = half > rate ? half : rate;
                break;
            }
            rate = half;
            if (rate < 0.0 && (f64)J * -rate >= 2.0) break;
        }
        mark = logs;
        J *= 2;
    }
    // Covariances decay as the square: one decay time is 1 / -2 rate.
    return rate < 0.0 ? -0.5 / rate : INFINITY;
}

bool innovations_resolved(const f64 *C, const f64 *L, const f64 *e, i64 n, i64 m, f64 *work) {
    f64 *u = work, *a = work + m;
    // The rounding of P: tr(S^-1 C diag(e) C') = sum_j e_j |L^-1 c_j|^2 over
    // the columns c_j of C.
    f64 sum = 0.0;
    for (i64 j = 0; j < n; ++j) {
        if (e[j] == 0.0) continue;  // a state with no terms adds nothing to S
        f64 norm = 0.0;
        for (i64 i = 0; i < m; ++i) {
            f64 acc = C[i * n + j];
            for (i64 l = 0; l < i; ++l) acc -= L[i * m + l] * u[l];
            u[i] = acc / L[i * m + i];
            norm += u[i] * u[i];
        }
        sum += e[j] * norm;
    }
    // The rounding of the products C P C', | |L^-1| a |^2 with a = |C| sqrt(e)
    // (see the opening comment); the rows of L^-1 by substitution, r L = e_i'.
    for (i64 i = 0; i < m; ++i) a[i] = 0.0;
    for (i64 j = 0; j < n; ++j) {
        const f64 s = std::sqrt(e[j]);
        for (i64 i = 0; i < m; ++i) a[i] += std::fabs(C[i * n + j]) * s;
    }
    f64 products = 0.0;
    for (i64 i = 0; i < m; ++i) {
        u[i] = 1.0 / L[i * m + i];
        f64 g = std::fabs(u[i]) * a[i];
        for (i64 j = i - 1; j >= 0; --j) {
            f64 acc = 0.0;
            for (i64 l = j + 1; l <= i; ++l) acc += u[l] * L[l * m + j];
            u[j] = -acc / L[j * m + j];
            g += std::fabs(u[j]) * a[j];
        }
        products += g * g;
    }
    // Both in units of the settling tolerance, 16 sqrt(n) ulps of the terms.
    const f64 ulps = 16.0 * (n > 1 ? std::sqrt((f64)n) : 1.0);
    return sum + products / ulps <= 4096.0;  // false for NaN too
}

namespace {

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
            vexal::dense::plain_matvec(in->A, s.x_filt, nullptr, s.x_pred, n, n);
        vexal::dense::plain_matvec(in->C, s.x_pred, in->d, s.y_pred, m, n);
        kf_row_minus_vec(in->y, t, s.y_pred, s.v, m);
        generic::solve_innovation(s.L, s.v, s.u, s.S_inv_v, m);
        vexal::dense::plain_matvec(s.K, s.v, s.x_pred, s.x_filt, n, m);
        loglik += generic::loglik_term(ld, s.v, s.S_inv_v, m, const_term);
        if (shocks) vexal::dense::plain_matvec(s.M, s.S_inv_v, nullptr, out->eps_hat + t * k, k, m);
        if (hist) {
            vexal::dense::plain_matvec(in->C, s.x_filt, in->d, s.y_filt, m, n);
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
