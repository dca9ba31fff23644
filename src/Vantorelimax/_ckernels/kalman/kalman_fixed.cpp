// Linear filter loops for small sizes (the recursion in kalman_fixed.inc), one
// version per instruction set of each size.
#include "kalman/kalman_fixed.inc"

namespace vexal::kf {
namespace {

VEXAL_TEMPLATE_VERSIONS((int N, int M), (N, M), int, kf_fixed, kf_fixed_body,
                        (const kf_inputs *in, const Slices &s, kf_outputs *out, bool shocks),
                        (in, s, out, shocks))

}  // namespace

const FixedSets<loop_fn> fixed_loops = {
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_avx512<N, M>; }),
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_avx2<N, M>; }),
    fixed_table<loop_fn>([]<int N, int M>() { return &kf_fixed_base<N, M>; })};

}  // namespace vexal::kf
