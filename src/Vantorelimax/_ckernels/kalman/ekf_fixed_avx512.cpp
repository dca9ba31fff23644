// The extended filter loops for small sizes (ekf_fixed.inc) for AVX-512.
#include "kalman/ekf_fixed.inc"

VEXAL_EKF_FIXED_LEVEL(8)
