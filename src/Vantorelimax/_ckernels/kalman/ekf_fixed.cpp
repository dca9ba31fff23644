// Extended filter loops for small sizes, baseline instruction set.
#define EKF_FIXED_TABLE fixed_loops_base
#include "kalman/ekf_fixed.inc"
