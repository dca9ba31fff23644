"""Monte Carlo filter steps: context records, sizers, step kernels and runners
(exported from _arenas)."""

import ctypes

from . import F64P, address, bind, c_int, f64, i64, vp


class LinearCtx(ctypes.Structure):
    _fields_ = [
        ("T", i64),
        ("n", i64),
        ("m", i64),
        ("k", i64),
        ("symmetrize", c_int),
        ("jitter", f64),
        ("return_shocks", c_int),
    ]


class ExtendedCtx(ctypes.Structure):
    _fields_ = [
        ("measurement", vp),
        ("jacobian", vp),
        ("T", i64),
        ("n", i64),
        ("m", i64),
        ("k", i64),
        ("n_par", i64),
        ("symmetrize", c_int),
        ("jitter", f64),
        ("return_shocks", c_int),
    ]


class UnscentedCtx(ctypes.Structure):
    _fields_ = [
        ("measurement", vp),
        ("T", i64),
        ("n_state", i64),
        ("n_ctrl", i64),
        ("n_exog", i64),
        ("n_obs", i64),
        ("n_par", i64),
        ("alpha", f64),
        ("beta", f64),
        ("kappa", f64),
        ("symmetrize", c_int),
        ("jitter", f64),
    ]


SIGNATURES = {
    "vexal_filter_linear_input_arena_size": (i64, [i64, i64, i64, i64]),
    "vexal_filter_linear_output_arena_size": (i64, [i64, i64, i64, i64, c_int]),
    "vexal_filter_linear_step": (c_int, [F64P, F64P, i64, i64, i64, i64, c_int, f64, c_int, F64P]),
    "vexal_filter_extended_input_arena_size": (i64, [i64, i64, i64, i64, i64]),
    "vexal_filter_extended_output_arena_size": (i64, [i64, i64, i64, i64, c_int]),
    "vexal_filter_extended_step": (c_int, [F64P, F64P, vp, vp, i64, i64, i64, i64, i64, c_int, f64, c_int, F64P]),
    "vexal_filter_unscented_input_arena_size": (i64, [i64, i64, i64, i64, i64, i64]),
    "vexal_filter_unscented_output_arena_size": (i64, [i64, i64, i64, i64]),
    "vexal_filter_unscented_step": (
        i64,
        [F64P, F64P, vp, i64, i64, i64, i64, i64, i64, f64, f64, f64, c_int, f64, F64P],
    ),
}
RUNNERS = ("vexal_mc_filter_linear_runner", "vexal_mc_filter_extended_runner", "vexal_mc_filter_unscented_runner")
STEP_FN = ctypes.CFUNCTYPE(c_int, i64, vp, vp, vp, vp, vp)

lib = bind(SIGNATURES, "arenas")
runner = {name: address("arenas", name) for name in RUNNERS}


def call_runner(name, rep, work, out, int_out, ctx):
    """Calls a runner as vexal_mc_run would, with this worker's rows (None for a
    lane without a row)."""
    fn = STEP_FN(runner[name])
    p = lambda a: None if a is None else a.ctypes.data
    return fn(rep, p(work), p(out), None, p(int_out), ctypes.cast(ctypes.pointer(ctx), vp))
