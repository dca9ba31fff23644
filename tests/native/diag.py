"""Diagnostics kernels (exported from _arenas) and the shared normal quantile,
sort and median (exported from every deliverable)."""

import ctypes

import numpy as np

from . import F64P, I64P, bind, c_int, f64, i64


class ArenaSize(ctypes.Structure):
    _fields_ = [("n_float", i64), ("n_int", i64)]


NUMERICS = {
    "vexal_ndtri_as241": (f64, [f64]),
    "vexal_ndtri_as241_into": (None, [F64P, i64, F64P]),
    "vexal_erfinv_from_as241": (f64, [f64]),
    "vexal_sort_f64": (None, [F64P, i64]),
    "vexal_median_f64": (f64, [F64P, i64]),
}

SIGNATURES = {
    "vexal_bg_arena_size": (ArenaSize, [i64, i64, i64]),
    "vexal_bg_stat": (c_int, [F64P, F64P, i64, i64, i64, F64P, F64P]),
    "vexal_bp_arena_size": (ArenaSize, [i64, i64]),
    "vexal_bp_aux": (c_int, [F64P, F64P, i64, i64, F64P, F64P, F64P]),
    "vexal_bp_stat": (c_int, [F64P, F64P, i64, i64, i64, F64P, F64P]),
    "vexal_chow_arena_size": (ArenaSize, [i64]),
    "vexal_chow_stat": (c_int, [F64P, F64P, i64, i64, i64, F64P, F64P]),
    "vexal_recursive_residuals": (c_int, [F64P, F64P, i64, i64, F64P, F64P]),
    "vexal_cusum_series": (c_int, [F64P, F64P, i64, i64, F64P, F64P]),
    "vexal_cusum_arena_size": (ArenaSize, [i64, i64]),
    "vexal_cusum_stat": (c_int, [F64P, F64P, i64, i64, F64P, F64P]),
    "vexal_cusumsq_arena_size": (ArenaSize, [i64, i64]),
    "vexal_cusumsq_stat": (c_int, [F64P, F64P, i64, i64, I64P, F64P, F64P]),
    "vexal_cusum_sf": (f64, [f64]),
    "vexal_cusum_sf_into": (None, [F64P, i64, F64P]),
    "vexal_acorr": (c_int, [F64P, i64, i64, F64P, F64P]),
    "vexal_lb_arena_size": (ArenaSize, [i64, i64]),
    "vexal_lb_stat": (c_int, [F64P, i64, i64, F64P, F64P, F64P]),
    "vexal_jb_stat": (c_int, [F64P, i64, F64P]),
    "vexal_jb_find_hilo_ascending": (None, [f64, F64P, i64, I64P, I64P]),
    "vexal_jb_find_hilo_descending": (None, [f64, F64P, i64, I64P, I64P]),
    "vexal_jb_isf_interp": (f64, [i64, f64]),
    "vexal_jb_pval_interp": (f64, [i64, f64]),
    "vexal_jb_isf_interp_into": (None, [i64, F64P, i64, F64P]),
    "vexal_jb_pval_interp_into": (None, [i64, F64P, i64, F64P]),
}

# KernelID and WaldBandwidthMode are C enumerations: passed as int.
WALD = {
    "vexal_fill_mean_ax0": (None, [F64P, i64, i64, F64P]),
    "vexal_fill_centered_ax0": (None, [F64P, F64P, i64, i64, F64P]),
    "wooldridge_bandwidth": (i64, [F64P, i64]),
    "andrews_bandwidth": (i64, [F64P, c_int, i64]),
    "andrews_bandwidth_matrix": (i64, [F64P, c_int, i64, i64, F64P]),
    "kernel_weight": (f64, [i64, i64, c_int]),
    "vexal_hac_estimator_matmul": (None, [F64P, c_int, i64, i64, i64, F64P, F64P]),
    "vexal_wald_stat_from_mean_and_cov": (c_int, [F64P, F64P, F64P, i64, i64, F64P, F64P, I64P, F64P, F64P]),
    "vexal_symmetric_outer_prod_2dim": (c_int, [F64P, i64, i64, i64, F64P]),
    "vexal_fill_symmetric_target_vec": (c_int, [F64P, f64, f64, i64, F64P]),
    "vexal_wald_mean_hac_arena_size": (ArenaSize, [i64, i64]),
    "vexal_wald_covariance_hac_arena_size": (ArenaSize, [i64, i64]),
    "vexal_wald_second_moment_hac_arena_size": (ArenaSize, [i64, i64]),
    **{
        name: (c_int, [F64P, F64P, i64, i64, c_int, c_int, i64, F64P, I64P, F64P])
        for name in ("vexal_wald_mean_hac", "vexal_wald_covariance_hac", "vexal_wald_second_moment_hac")
    },
}
BARTLETT, PARZEN, QS, KERNEL_COUNT = 0, 1, 2, 3
WALD_BW_MANUAL, WALD_BW_WOOLDRIDGE, WALD_BW_ANDREWS, WALD_BW_AUTO = 0, 1, 2, 3

lib = bind({**NUMERICS, **SIGNATURES, **WALD}, "arenas")
numerics = {name: bind(NUMERICS, name) for name in ("kalman", "optim", "arenas")}

GUARD = 8
GUARD_VALUE = -1234.5


def arena(n_float):
    """A scratch block of n_float slots followed by a guard band the kernels must
    not touch (see guard_intact)."""
    a = np.full(max(int(n_float), 0) + GUARD, GUARD_VALUE)
    a[: max(int(n_float), 0)] = np.nan
    return a


def guard_intact(a):
    return bool(np.all(a[-GUARD:] == GUARD_VALUE))


def nan_bits(x):
    """True when x is the quiet NaN 0x7FF8000000000000."""
    return np.float64(x).view(np.uint64) == np.uint64(0x7FF8000000000000)
