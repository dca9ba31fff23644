// What every step runner does with its context record and its int output lane.
#ifndef VEXAL_MC_STEPS_HPP
#define VEXAL_MC_STEPS_HPP

#include "_common/vexal_common.h"

namespace vexal::mc {

// The step's context record behind the runner's untyped pointer.
template <class Ctx> inline const Ctx &as(const void *ctx) { return *static_cast<const Ctx *>(ctx); }

// The step's status, sign-extended, into element 0 of its int output row when
// the step has one (the lane of a step with int stride 0 is null).
inline void write_status(i64 *int_out, i64 status) {
    if (int_out) int_out[0] = status;
}

}  // namespace vexal::mc

#endif
