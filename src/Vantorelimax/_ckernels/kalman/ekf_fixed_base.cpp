// The extended filter loops for small sizes (ekf_fixed.inc) for baseline x86-64.
#include "kalman/ekf_fixed.inc"

VEXAL_EKF_FIXED_LEVEL(2)
