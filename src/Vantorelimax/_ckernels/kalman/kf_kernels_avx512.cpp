// The dense kernels of the generic filter loops (kf_kernels.inc) for AVX-512.
#include "kalman/kf_kernels.inc"

VEXAL_KF_KERNEL_LEVEL(8)
