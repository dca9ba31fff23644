// Extended filter loops for small sizes (the recursion in ekf_fixed.inc), one
// version per instruction set of each size.
#include "kalman/ekf_fixed.inc"

namespace vexal::ekf {
namespace {

VEXAL_TEMPLATE_VERSIONS((int N, int M), (N, M), int, ekf_fixed, ekf_fixed_body,
                        (const ekf_inputs *in, const Slices &s, ekf_outputs *out), (in, s, out))

}  // namespace

const kf::FixedSets<loop_fn> fixed_loops = {
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_avx512<N, M>; }),
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_avx2<N, M>; }),
    kf::fixed_table<loop_fn>([]<int N, int M>() { return &ekf_fixed_base<N, M>; })};

}  // namespace vexal::ekf
