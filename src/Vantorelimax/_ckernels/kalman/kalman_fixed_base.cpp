// The linear filter loops for small sizes (kalman_fixed.inc) for baseline x86-64.
#include "kalman/kalman_fixed.inc"

VEXAL_KF_FIXED_LEVEL(2)
