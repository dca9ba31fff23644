// Extended filter loops for small sizes, built for AVX2 with FMA; chosen at
// run time only on processors that have both.
#define EKF_FIXED_TABLE fixed_loops_avx2
#include "kalman/ekf_fixed.inc"
