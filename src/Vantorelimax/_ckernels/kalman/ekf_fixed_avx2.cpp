// The extended filter loops for small sizes (ekf_fixed.inc) for AVX2 and FMA.
#include "kalman/ekf_fixed.inc"

VEXAL_EKF_FIXED_LEVEL(4)
