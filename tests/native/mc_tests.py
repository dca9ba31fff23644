"""Monte Carlo test steps (exported from _arenas): context records, the runners
bound for direct calls, and the float work row layout of each step (its data
blocks, then the arena its statistic's sizer asks for)."""

import ctypes

import numpy as np

from . import F64P, I64P, address, bind, c_int, diag, i64, vp

VEXAL_MC_WALD_MEAN, VEXAL_MC_WALD_COVARIANCE, VEXAL_MC_WALD_SECOND_MOMENT = 0, 1, 2


class WaldCtx(ctypes.Structure):
    _fields_ = [
        ("target", vp),
        ("n", i64),
        ("q", i64),
        ("manual_bandwidth", i64),
        ("kernel_id", c_int),
        ("bandwidth_mode", c_int),
        ("kind", c_int),
    ]


class LjungBoxCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("lags", i64)]


class JarqueBeraCtx(ctypes.Structure):
    _fields_ = [("n", i64)]


class BreuschPaganCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("k", i64), ("robust", c_int)]


class BreuschGodfreyCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("k", i64), ("lags", i64)]


class CusumCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64)]


CusumsqCtx = CusumCtx


class ChowCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("t_break", i64)]


RUNNERS = {
    "wald": "vexal_mc_wald_test_runner",
    "ljung_box": "vexal_mc_ljung_box_test_runner",
    "jarque_bera": "vexal_mc_jarque_bera_test_runner",
    "breusch_pagan": "vexal_mc_breusch_pagan_test_runner",
    "breusch_godfrey": "vexal_mc_breusch_godfrey_test_runner",
    "cusum": "vexal_mc_cusum_test_runner",
    "cusumsq": "vexal_mc_cusumsq_test_runner",
    "chow": "vexal_mc_chow_test_runner",
}
STEP_ARGS = [i64, F64P, F64P, I64P, I64P, vp]
lib = bind({fn: (c_int, STEP_ARGS) for fn in RUNNERS.values()}, "arenas")
runner = {kind: address("arenas", fn) for kind, fn in RUNNERS.items()}

_WALD_SIZERS = {
    VEXAL_MC_WALD_MEAN: diag.lib.vexal_wald_mean_hac_arena_size,
    VEXAL_MC_WALD_COVARIANCE: diag.lib.vexal_wald_covariance_hac_arena_size,
}


def wald_sizer(kind):
    return _WALD_SIZERS.get(kind, diag.lib.vexal_wald_second_moment_hac_arena_size)


def make_ctx(step, **p):
    """The step's context record; the Wald target array is kept on the record."""
    if step == "wald":
        target = np.ascontiguousarray(p["target"], dtype=np.float64)
        c = WaldCtx(
            target=target.ctypes.data,
            n=p["n"],
            q=p["q"],
            manual_bandwidth=p.get("manual_bandwidth", 0),
            kernel_id=p.get("kernel_id", diag.BARTLETT),
            bandwidth_mode=p.get("bandwidth_mode", diag.WALD_BW_AUTO),
            kind=p.get("kind", VEXAL_MC_WALD_MEAN),
        )
        c._keep = target
        return c
    cls = {
        "ljung_box": LjungBoxCtx,
        "jarque_bera": JarqueBeraCtx,
        "breusch_pagan": BreuschPaganCtx,
        "breusch_godfrey": BreuschGodfreyCtx,
        "cusum": CusumCtx,
        "cusumsq": CusumsqCtx,
        "chow": ChowCtx,
    }[step]
    return cls(**{name: p[name] for name, _ in cls._fields_})


def layout(kind, c):
    """(data block sizes in row order, arena n_float, int work n_int) of a step's
    work rows for context c."""
    n = max(c.n, 0)
    if kind == "wald":
        s = wald_sizer(c.kind)(c.n, c.q)
        return [n * c.q], s.n_float, s.n_int
    if kind == "ljung_box":
        return [n], diag.lib.vexal_lb_arena_size(c.n, c.lags).n_float, 0
    if kind == "jarque_bera":
        return [n], 0, 0
    if kind == "breusch_pagan":
        return [n, n * c.k, n * (c.k + 1)], diag.lib.vexal_bp_arena_size(c.n, c.k + 1).n_float, 0
    if kind == "breusch_godfrey":
        return [n, n * c.k], diag.lib.vexal_bg_arena_size(c.n, c.k, c.lags).n_float, 0
    sizer = {
        "cusum": lambda: diag.lib.vexal_cusum_arena_size(c.n, c.p),
        "cusumsq": lambda: diag.lib.vexal_cusumsq_arena_size(c.n, c.p),
        "chow": lambda: diag.lib.vexal_chow_arena_size(c.p),
    }[kind]
    return [n, n * c.p], sizer().n_float, 0


def work_sizes(kind, c):
    """(float work row length, int work row length) of a step."""
    blocks, n_float, n_int = layout(kind, c)
    return sum(blocks) + n_float, n_int
