// Linear filter loops for small sizes, built for AVX2 with FMA; chosen at run
// time only on processors that have both.
#define KF_FIXED_TABLE fixed_loops_avx2
#include "kalman/kalman_fixed.inc"
