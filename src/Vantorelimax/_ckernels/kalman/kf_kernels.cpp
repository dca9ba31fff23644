// The choice among the sets of dense kernels of the generic filter loops, one
// per instruction set (kf_kernels_<level>.cpp).
#include "kalman/kf_kernels.hpp"

#include "_common/vexal_simd.hpp"

namespace vexal::kf::kern {

const Ops &kernels() {
    static const Ops &set = vexal::by_level(kernel_set_avx512, kernel_set_avx2, kernel_set_base);
    return set;
}

}  // namespace vexal::kf::kern
