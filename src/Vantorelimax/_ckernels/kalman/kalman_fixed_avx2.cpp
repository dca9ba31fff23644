// The linear filter loops for small sizes (kalman_fixed.inc) for AVX2 and FMA.
#include "kalman/kalman_fixed.inc"

VEXAL_KF_FIXED_LEVEL(4)
