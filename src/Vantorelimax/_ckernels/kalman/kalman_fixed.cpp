// Linear filter loops for small sizes, baseline instruction set.
#define KF_FIXED_TABLE fixed_loops_base
#include "kalman/kalman_fixed.inc"
