"""Monte Carlo transforms: the panel kernels, their sizers, the step context
records, the step functions and the user-transform fixtures."""

import ctypes

from . import F64P, I64P, address, bind, c_int, f64, i64, vp


class ArenaSize(ctypes.Structure):
    _fields_ = [("n_float", i64), ("n_int", i64)]


class StandardizeCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("ddof", i64)]


class LogCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("offset", f64)]


LogDiffCtx = LogCtx  # same fields


class DiffCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("order", i64)]


class RollingMeanCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("window", i64)]


class RollingVarCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("window", i64), ("ddof", i64)]


class UserTransformCtx(ctypes.Structure):
    _fields_ = [("fn", vp), ("n_in", i64), ("p_in", i64), ("n_out", i64), ("p_out", i64)]


SIGNATURES = {
    "vexal_standardize_ax0": (i64, [F64P, i64, i64, i64, F64P, F64P]),
    "vexal_log": (i64, [F64P, f64, i64, i64, F64P]),
    "vexal_log_diff": (i64, [F64P, f64, i64, i64, F64P, F64P]),
    "vexal_diff": (i64, [F64P, i64, i64, i64, F64P, F64P]),
    "vexal_rolling_mean": (i64, [F64P, i64, i64, i64, F64P, F64P]),
    "vexal_rolling_var": (i64, [F64P, i64, i64, i64, i64, F64P, F64P]),
    "vexal_rolling_std": (i64, [F64P, i64, i64, i64, i64, F64P, F64P]),
    "vexal_standardize_ax0_arena_size": (ArenaSize, [i64, i64]),
    "vexal_log_arena_size": (ArenaSize, [i64, i64]),
    "vexal_log_diff_arena_size": (ArenaSize, [i64, i64]),
    "vexal_diff_arena_size": (ArenaSize, [i64, i64, i64]),
    "vexal_rolling_mean_arena_size": (ArenaSize, [i64, i64, i64]),
    "vexal_rolling_var_arena_size": (ArenaSize, [i64, i64, i64]),
    "vexal_rolling_std_arena_size": (ArenaSize, [i64, i64, i64]),
}

lib = bind(SIGNATURES, "arenas")

STEP_RUNNERS = (
    "standardize",
    "log",
    "log_diff",
    "diff",
    "rolling_mean",
    "rolling_var",
    "rolling_std",
    "user_transform",
)
steps = bind({f"vexal_mc_{name}_runner": (c_int, [i64, F64P, F64P, I64P, I64P, vp]) for name in STEP_RUNNERS}, "arenas")
step_address = {name: address("arenas", f"vexal_mc_{name}_runner") for name in STEP_RUNNERS}
user_double_block = address("fixtures", "vexal_fx_transform_double_block")
user_status_from_input = address("fixtures", "vexal_fx_transform_status_from_input")
