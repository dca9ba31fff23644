/* Internals of the linear and extended filters shared by their translation
   units: history rows, the tables of loops specialised for small sizes and
   their dispatch, the generic loop and the steady-state tail. The helpers
   here are always inlined, into the loops of every instruction set. */
#ifndef VEXAL_KALMAN_INTERNAL_HPP
#define VEXAL_KALMAN_INTERNAL_HPP

#include <cstring>
#include <utility>

#include "_common/vexal_simd.hpp"
#include "kalman/kalman.h"
#include "kalman/kf_arena.hpp"
#include "kalman/kf_kernels.hpp"

namespace vexal::kf {

// Row t (len entries) of a history.
VEXAL_INLINE void copy_row(f64 *dst, i64 t, const f64 *src, i64 len) {
    if (len > 0) std::memcpy(dst + t * len, src, sizeof(f64) * (size_t)len);
}

constexpr int kMaxN = 10, kMaxM = 4;

// Loops specialised for n = 1..kMaxN and m = 1..kMaxM, at [n - 1][m - 1].
template <class Fn> struct FixedLoops {
    Fn at[kMaxN][kMaxM];
};

// The table of pick.template operator()<n, m>() over every specialised size.
template <class Fn, class Pick> consteval FixedLoops<Fn> fixed_table(Pick pick) {
    FixedLoops<Fn> t{};
    [&]<int... I>(std::integer_sequence<int, I...>) {
        ((t.at[I / kMaxM][I % kMaxM] = pick.template operator()<I / kMaxM + 1, I % kMaxM + 1>()),
         ...);
    }(std::make_integer_sequence<int, kMaxN * kMaxM>{});
    return t;
}

// The tables of the three instruction-set levels, each defined in the
// translation unit of its level.
template <class Fn> struct FixedSets {
    const FixedLoops<Fn> *avx512, *avx2, *base;
};

/* The loop specialised for (n, m) of the level of vexal::cpu_level(), null
   where there is none. */
template <class Fn> VEXAL_INLINE Fn fixed_loop(const FixedSets<Fn> &sets, i64 n, i64 m) {
    if (n < 1 || n > kMaxN || m < 1 || m > kMaxM) return nullptr;
    return vexal::by_level(sets.avx512, sets.avx2, sets.base)->at[n - 1][m - 1];
}

typedef int (*loop_fn)(const kf_inputs *, const Slices &, kf_outputs *, bool);

// kalman_fixed_<level>.cpp.
extern const FixedLoops<loop_fn> fixed_loops_avx512, fixed_loops_avx2, fixed_loops_base;
inline constexpr FixedSets<loop_fn> fixed_loops = {&fixed_loops_avx512, &fixed_loops_avx2,
                                                   &fixed_loops_base};

// The loop for any size, on the dense kernels of kf_dense.hpp.
int generic_loop(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks);

/* Steady state of the covariance recursion. The predicted covariance depends
   on neither the observations nor the states, so once it repeats itself it
   keeps doing so; kf_steady.cpp argues when reusing it stays within
   rounding of the full recursion.

   chain_sources marks the rows of the transition A (n x n) that copy one
   state: src_i = l when row i has its only nonzero entry in column l,
   otherwise -1, and -1 also for the first row (in index order) of a loop of
   such rows, so that every chain of sources ends within n steps (indices
   are held as f64, exact for any n).

   cov_change measures how far a period's predicted covariance P (n x n, row
   stride ld) has moved from a reference period's R, given the period's
   filtered covariance F (same stride), A and its sources: the largest
   |P_ij - R_ij| / sqrt(e_i e_j), with e_i the size of the terms behind state
   i's entries, in units of the tolerance, 16 sqrt(n) ulps (0 when P = R,
   infinite when an entry of P, R, F or A is not finite or an entry whose
   terms are all zero moves), which no diagonal change of the states' units
   alters. work is scratch for 2n values, which hold the weights
   w = 1 / sqrt(e) and then e on return. With upper, P and R are exactly
   symmetric and only their upper triangles are compared.

   innovations_resolved tells whether the period's innovation covariance S,
   given its factor L (m x m) and the observation matrix C (m x n), stands
   clear of the rounding of its terms, both the rounding that P carries,
   tr(S^-1 C diag(e) C'), and that of the products C P C', whose terms reach
   (|C| s)(|C| s)' with s = sqrt(e), in S's weakest direction (this one
   sees rows of C that cancel, more series than states or two series of
   one state), in units of the tolerance: the two together at most 2^12,
   with e the sizes cov_change left (work is scratch for 2m values). Where
   it does not (more series than shocks observed with a tiny error, say),
   the likelihood rests on S's rounding, which no reused S reproduces.

   closed_loop_periods estimates the periods over which the closed loop
   F = A (I - K C) shrinks a change of the covariance by e, 1 / -log rho^2
   with rho its slowest rate, by powers of F on a start over every state
   with terms, measured in the weighted coordinates of the test (w = the
   1 / sqrt(e) cov_change left, infinite for states without terms, which
   are held at 0): the rate is taken over the second half of 16, 32, ...
   steps, up to kClosedLoopSteps, until that half spans a decay time of the
   vector; the products run in the level's kernels or in plain code (the
   small-size loops, whose gain is padded). 0 when nothing can move (no
   state with terms, or F empties the start), infinite when the loop does
   not decay. work and z are scratch for 2n and m values.

   SettleClock keeps the test's periods: the reference period (whose P_pred
   the loops keep), the last period still far from settled (a change above
   2^10 tolerances) and the next period due for a test (every eighth, fourth
   or second period while the change exceeds 2^30, 2^20 or 2^10 tolerances,
   which can only delay the tail). settled takes a test's change at period t:
   a change beyond the tolerance makes t the new reference (*reset, and the
   caller keeps P_pred(t)); otherwise P_pred has settled once it has stayed
   within the tolerance of the reference for w periods (waited), at least
   (ref - far) / 8 within [2, 16], about the periods its change took to fall
   by e near the end, and, once the loops have measured the closed loop's
   decay time (slow, negative until then; wants_decay_time tells when the
   periods left call for it), long enough that the movement per period over
   the window times that decay time (or the periods left, if fewer), the
   movement still to come, is within four tolerances: this covers what the fall does not
   show (a run that starts at its fixed point, a slow mode that moves
   little). Then, if the innovations are resolved too, steady_tail runs
   periods t0..T-1 with that period's P_pred, P_filt (given) and S, L,
   K (in their slices) reused, updating only the state, the innovations, the
   log-likelihood and the histories, and returns 0. */
void chain_sources(const f64 *A, i64 n, f64 *src);
f64 cov_change(const f64 *P, const f64 *R, const f64 *F, const f64 *A, const f64 *src, i64 n,
               i64 ld, bool upper, f64 *work);
bool innovations_resolved(const f64 *C, const f64 *L, const f64 *e, i64 n, i64 m, f64 *work);
constexpr i64 kClosedLoopSteps = 256;
struct ClosedLoop {
    const f64 *A, *At;  // n x n and its transpose (read with ops)
    const f64 *Kt;      // the gain transposed, m rows of n, row stride ldk
    i64 ldk;
    const f64 *C;          // m x n
    const kern::Ops *ops;  // the level's kernels (ldk = n), or null: plain code
};
f64 closed_loop_periods(const ClosedLoop &F, const f64 *w, i64 n, i64 m, f64 *work, f64 *z);
struct SettleClock {
    i64 end;  // the run's periods
    i64 next = 1, ref = 0, far = 0;
    f64 slow = -1.0, last = 0.0;  // the decay time, the last test's change
    bool due(i64 t) const { return t >= next; }
    bool settled(i64 t, f64 change, bool *reset);
    bool waited(i64 t) const;
    bool wants_decay_time(i64 t) const;
};
int steady_tail(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks, i64 t0,
                f64 loglik, const f64 *P_pred, const f64 *P_filt);

}  // namespace vexal::kf

#endif
