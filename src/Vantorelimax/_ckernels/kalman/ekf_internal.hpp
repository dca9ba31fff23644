/* Internals of the extended filter shared by its translation units: the
   tables of loops specialised for small sizes. */
#ifndef VEXAL_EKF_INTERNAL_HPP
#define VEXAL_EKF_INTERNAL_HPP

#include "kalman/kalman_internal.hpp"

namespace vexal::ekf {

typedef int (*loop_fn)(const ekf_inputs *, const Slices &, ekf_outputs *);

// ekf_fixed_<level>.cpp.
extern const kf::FixedLoops<loop_fn> fixed_loops_avx512, fixed_loops_avx2, fixed_loops_base;
inline constexpr kf::FixedSets<loop_fn> fixed_loops = {&fixed_loops_avx512, &fixed_loops_avx2,
                                                       &fixed_loops_base};

}  // namespace vexal::ekf

#endif
