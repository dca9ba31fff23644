/* Internals of the extended filter shared by its translation units: the
   tables of loops specialised for small sizes. */
#ifndef VEXAL_EKF_INTERNAL_HPP
#define VEXAL_EKF_INTERNAL_HPP

#include "kalman/kalman_internal.hpp"

namespace vexal::ekf {

typedef int (*loop_fn)(const ekf_inputs *, const Slices &, ekf_outputs *);

extern const kf::FixedSets<loop_fn> fixed_loops;

}  // namespace vexal::ekf

#endif
