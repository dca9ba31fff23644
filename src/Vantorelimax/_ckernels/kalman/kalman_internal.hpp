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

// One table per instruction-set level.
template <class Fn> struct FixedSets {
    FixedLoops<Fn> avx512, avx2, base;
};

/* The loop specialised for (n, m) of the level of vexal::cpu_level(), null
   where there is none. */
template <class Fn> VEXAL_INLINE Fn fixed_loop(const FixedSets<Fn> &sets, i64 n, i64 m) {
    if (n < 1 || n > kMaxN || m < 1 || m > kMaxM) return nullptr;
    return vexal::by_level(sets.avx512, sets.avx2, sets.base).at[n - 1][m - 1];
}

typedef int (*loop_fn)(const kf_inputs *, const Slices &, kf_outputs *, bool);

extern const FixedSets<loop_fn> fixed_loops;

// The loop for any size, on the dense kernels of kf_dense.hpp.
int generic_loop(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks);

/* Steady state of the covariance recursion. The predicted covariance depends
   on neither the observations nor the states, so once it repeats itself it
   keeps doing so.

   chain_sources marks the rows of the transition A (n x n) that copy one
   state: src_i = l when row i has its only nonzero entry in column l,
   otherwise -1, and -1 also for the first row (in index order) of a loop of
   such rows, so that every chain of sources ends within n steps (indices
   are held as f64, exact for any n).

   cov_change measures how far P (n x n, row stride ld) is from the previous
   period's Q, given that period's filtered covariance F (same stride), A
   and its sources: the largest |P_ij - Q_ij| / sqrt(e_i e_j), with e_i the
   size of the terms that produced state i's entries (kf_steady.cpp), in
   units of the rounding tolerance, 8 sqrt(n) ulps (0 when P = Q, infinite
   when an entry of P, Q, F or A is not finite or an entry whose terms are
   all zero moves), which no diagonal change of the states' units alters;
   work is scratch for 2n values. With upper, P and Q are exactly symmetric
   and only their upper triangles are compared. The recursion has settled
   when that is at most 1; then steady_tail runs periods t0..T-1 with that
   period's P_pred, P_filt (given) and S, L, K (in their slices) reused,
   updating only the state, the innovations, the log-likelihood and the
   histories, and returns 0. Why this stays within rounding of the full
   recursion is argued in kf_steady.cpp. */
void chain_sources(const f64 *A, i64 n, f64 *src);
f64 cov_change(const f64 *P, const f64 *Q, const f64 *F, const f64 *A, const f64 *src, i64 n,
               i64 ld, bool upper, f64 *work);
int steady_tail(const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks, i64 t0,
                f64 loglik, const f64 *P_pred, const f64 *P_filt);

}  // namespace vexal::kf

#endif
