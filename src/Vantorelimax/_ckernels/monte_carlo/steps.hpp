// What every step runner does with its context record and its int output lane,
// and the count of a flat block's layout.
#ifndef VEXAL_MC_STEPS_HPP
#define VEXAL_MC_STEPS_HPP

#include "_common/vexal_arena.hpp"
#include "_common/vexal_common.h"

namespace vexal::mc {

// The step's context record behind the runner's untyped pointer.
template <class Ctx> inline const Ctx &as(const void *ctx) {
    return *static_cast<const Ctx *>(ctx);
}

// The step's status, sign-extended, into element 0 of its int output row when
// the step has one (the lane of a step with int stride 0 is null).
inline void write_status(i64 *int_out, i64 status) {
    if (int_out) int_out[0] = status;
}

/* The writer under the name each family of runners uses: the model steps and
   the filters (0 unless the filter failed), the test statistics (their int
   status), the transforms (the full 64-bit status, returned as an int that is
   never 0 for a non-zero status, so a failure cannot pass for a success). */
inline void vexal_mc_finish_status(i64 *int_out, int status = 0) { write_status(int_out, status); }
inline void vexal_mc_test_status(i64 *int_out, int status) { write_status(int_out, status); }
inline int vexal_mc_transform_status(i64 *int_out, i64 status) {
    write_status(int_out, status);
    const int narrowed = (int)status;
    return status != 0 && narrowed == 0 ? -1 : narrowed;
}

// The f64 count of a layout walked without buffers (T const for read-only blocks).
template <class T = f64, class Layout> i64 walked_count(Layout layout) {
    return vexal::walked_size<T>(layout).n_float;
}

}  // namespace vexal::mc

#endif
