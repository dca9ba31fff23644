"""Monte Carlo regression steps: the result record, the seven context records,
fits, work-arena sizers and step functions (exported from _arenas), with
helpers that lay out a float work row the way the step functions read it."""

import ctypes

import numpy as np

from . import F64P, I64P, address, bind, c_int, f64, i64, vp


class ArenaSize(ctypes.Structure):
    _fields_ = [("n_float", i64), ("n_int", i64)]


class Record(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("coef", vp), ("se", vp), ("ssr", f64), ("sst", f64), ("status", i64)]


class OlsCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("intercept", c_int)]


class RidgeCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("intercept", c_int), ("alpha", f64)]


class RidgeGsCtx(ctypes.Structure):
    _fields_ = [("alphas", vp), ("n", i64), ("p", i64), ("n_alpha", i64), ("criterion", i64), ("intercept", c_int)]


class LassoCtx(ctypes.Structure):
    _fields_ = [("n", i64), ("p", i64), ("intercept", c_int), ("max_iter", i64), ("tol", f64), ("alpha", f64)]


class LassoGsCtx(ctypes.Structure):
    _fields_ = [
        ("alphas", vp),
        ("n", i64),
        ("p", i64),
        ("n_alpha", i64),
        ("intercept", c_int),
        ("max_iter", i64),
        ("tol", f64),
    ]


class ElasticNetCtx(ctypes.Structure):
    _fields_ = [
        ("n", i64),
        ("p", i64),
        ("intercept", c_int),
        ("max_iter", i64),
        ("tol", f64),
        ("alpha", f64),
        ("l1_ratio", f64),
    ]


class ElasticNetGsCtx(ctypes.Structure):
    _fields_ = [
        ("alphas", vp),
        ("n", i64),
        ("p", i64),
        ("n_alpha", i64),
        ("criterion", i64),
        ("intercept", c_int),
        ("max_iter", i64),
        ("tol", f64),
        ("l1_ratio", f64),
    ]


KINDS = ("ols", "ridge", "ridge_gs", "lasso", "lasso_gs", "elastic_net", "elastic_net_gs")
CTX = {
    "ols": OlsCtx,
    "ridge": RidgeCtx,
    "ridge_gs": RidgeGsCtx,
    "lasso": LassoCtx,
    "lasso_gs": LassoGsCtx,
    "elastic_net": ElasticNetCtx,
    "elastic_net_gs": ElasticNetGsCtx,
}

RP = ctypes.POINTER(Record)
SIGNATURES = {
    "vexal_mc_ols_fit": (None, [F64P, F64P, RP, F64P, F64P, F64P, F64P]),
    "vexal_mc_ridge_fit": (None, [F64P, F64P, f64, i64, RP, F64P, F64P, F64P, F64P, F64P]),
    "vexal_mc_ridge_gs_fit": (None, [F64P, F64P, F64P, i64, i64, i64, RP, F64P, F64P, F64P, F64P, F64P, F64P]),
    "vexal_mc_lasso_fit": (None, [F64P, F64P, f64, i64, i64, f64, RP, F64P, F64P, F64P, F64P]),
    "vexal_mc_lasso_gs_fit": (
        None,
        [F64P, F64P, F64P, i64, i64, i64, f64, RP, F64P, F64P, F64P, F64P, F64P, F64P, F64P],
    ),
    "vexal_mc_elastic_net_fit": (None, [F64P, F64P, f64, f64, i64, i64, f64, RP, F64P, F64P, F64P, F64P]),
    "vexal_mc_elastic_net_gs_fit": (
        None,
        [F64P, F64P, F64P, i64, f64, i64, i64, i64, f64, RP, F64P, F64P, F64P, F64P, I64P, F64P, F64P, F64P],
    ),
    "vexal_mc_ols_work_arena_size": (ArenaSize, [i64, i64]),
    "vexal_mc_ridge_work_arena_size": (ArenaSize, [i64, i64]),
    "vexal_mc_ridge_gs_work_arena_size": (ArenaSize, [i64, i64]),
    "vexal_mc_lasso_work_arena_size": (ArenaSize, [i64, i64]),
    "vexal_mc_lasso_gs_work_arena_size": (ArenaSize, [i64, i64, c_int, i64, i64]),
    "vexal_mc_elastic_net_work_arena_size": (ArenaSize, [i64, i64]),
    "vexal_mc_elastic_net_gs_work_arena_size": (ArenaSize, [i64, i64, c_int, i64]),
}
SIGNATURES.update({f"vexal_mc_{k}_runner": (c_int, [i64, F64P, F64P, I64P, I64P, vp]) for k in KINDS})

lib = bind(SIGNATURES, "arenas")
runner = {k: address("arenas", f"vexal_mc_{k}_runner") for k in KINDS}


def sizer(kind, n, p, intercept=0, n_alpha=0, max_iter=0):
    fn = getattr(lib, f"vexal_mc_{kind}_work_arena_size")
    if kind == "lasso_gs":
        s = fn(n, p, intercept, n_alpha, max_iter)
    elif kind == "elastic_net_gs":
        s = fn(n, p, intercept, n_alpha)
    else:
        s = fn(n, p)
    return s.n_float, s.n_int


def out_size(kind, p):
    """Elements of the float output row."""
    return 2 * p + 2 if kind == "ols" else p + 2


def record(n, p, out, with_se):
    """A record over an output row, filled as the step functions fill it."""
    addr = out.ctypes.data
    return Record(n=n, p=p, coef=addr, se=addr + 8 * (p + 2) if with_se else None, ssr=np.nan, sst=np.nan, status=-2)


def context(kind, n, p, intercept=0, alphas=None, **kw):
    """The kind's context record; alphas (float64) is kept alive on it."""
    fields = {"n": n, "p": p, "intercept": intercept, **kw}
    if alphas is not None:
        alphas = np.ascontiguousarray(alphas, dtype=np.float64)
        fields.update(alphas=alphas.ctypes.data if alphas.size else None, n_alpha=alphas.size)
    ctx = CTX[kind](**fields)
    ctx._keep = alphas
    return ctx
