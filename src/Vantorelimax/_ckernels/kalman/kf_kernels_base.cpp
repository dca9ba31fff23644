// The dense kernels of the generic filter loops (kf_kernels.inc) for baseline x86-64.
#include "kalman/kf_kernels.inc"

VEXAL_KF_KERNEL_LEVEL(2)
