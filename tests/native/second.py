"""Model solution, second order: bicomplex Hessian, residual path, call probe,
second-order and risk terms (exported from _arenas); the bicomplex fixtures."""

import ctypes

import numpy as np

from . import C128P, F64P, LIBS, address, bind, f64, i64, vp

SIGNATURES = {
    "vexal_bicomplex_hessian": (i64, [vp, F64P, F64P, i64, i64, i64, f64, F64P]),
    "vexal_residual_path": (i64, [vp, C128P, C128P, C128P, i64, i64, i64, F64P]),
    "spike_call": (None, [vp, C128P, C128P, C128P, i64]),
    "vexal_second_order": (i64, [F64P] * 5 + [i64, i64, F64P, F64P]),
    "vexal_second_order_risk": (i64, [F64P] * 6 + [i64, i64, i64, F64P, F64P]),
}

lib = bind(SIGNATURES, "arenas")
fixtures = bind({"fx_bc_calls_reset": (None, []), "fx_bc_calls": (ctypes.c_longlong, [])}, "fixtures")

QUAD = address("fixtures", "fx_bc_quad_resid")
CUBE = address("fixtures", "fx_bc_cube_resid")
TOY, BC_TOY = address("fixtures", "fx_toy_resid"), address("fixtures", "fx_bc_toy_resid")
GROWTH, BC_GROWTH = address("fixtures", "fx_growth2_resid"), address("fixtures", "fx_bc_growth2_resid")
RBC, BC_RBC = address("fixtures", "fx_rbc_resid"), address("fixtures", "fx_bc_rbc_resid")
SPIKE = address("fixtures", "fx_spike_target")

_bc = f64 * 4
_seen_fwd = (_bc * 8 * 64).in_dll(LIBS["fixtures"], "fx_bc_seen_fwd")
_seen_cur = (_bc * 8 * 64).in_dll(LIBS["fixtures"], "fx_bc_seen_cur")
spike_seen = (ctypes.c_void_p * 3).in_dll(LIBS["fixtures"], "fx_spike_seen")
spike_n = ctypes.c_longlong.in_dll(LIBS["fixtures"], "fx_spike_n")
spike_calls = ctypes.c_longlong.in_dll(LIBS["fixtures"], "fx_spike_calls")


def bc_seen(call, which="fwd"):
    """(8, 4) components (re, i, j, ij) of what a bicomplex fixture received at
    call number `call`."""
    buf = _seen_fwd if which == "fwd" else _seen_cur
    return np.frombuffer(buf, dtype=np.float64).reshape(64, 8, 4)[call].copy()


def quad_params(Q, g=None, c=None):
    """Parameter vector of fx_bc_quad_resid: f_e = c_e + g_e.z + z'.Q_e.z / 2."""
    Q = np.asarray(Q, dtype=float)
    ne, V = Q.shape[0], Q.shape[1]
    g = np.zeros((ne, V)) if g is None else np.asarray(g, dtype=float)
    c = np.zeros(ne) if c is None else np.asarray(c, dtype=float)
    return np.concatenate([[ne, V // 2], Q.ravel(), g.ravel(), c]).astype(np.float64)


def hessian(resid, ss, par, n_eq, step=1e-30, fill=np.nan):
    ss, par = np.ascontiguousarray(ss, dtype=float), np.ascontiguousarray(par, dtype=float)
    V = 2 * len(ss)
    H = np.full((max(n_eq, 1), V, V), fill)
    st = lib.vexal_bicomplex_hessian(resid, ss, par, len(ss), len(par), n_eq, step, H)
    return st, H[: max(n_eq, 0)]


def second_order(a, b, f_xx, gx, hx, fill=np.nan):
    n, nx = a.shape[0], hx.shape[0]
    ny = n - nx
    gxx, hxx = np.full((max(ny, 1), nx, nx), fill), np.full((max(nx, 1), nx, nx), fill)
    args = [np.ascontiguousarray(v, dtype=float) for v in (a, b, f_xx, gx, hx)]
    st = lib.vexal_second_order(*args, n, nx, gxx, hxx)
    return st, gxx[:ny], hxx[:nx]


def second_order_risk(a, b, f_xx, gx, gxx, eta, fill=np.nan):
    n, (nx, ne) = a.shape[0], eta.shape
    ny = n - nx
    gss, hss = np.full(max(ny, 1), fill), np.full(max(nx, 1), fill)
    args = [np.ascontiguousarray(v, dtype=float) for v in (a, b, f_xx, gx, gxx, eta)]
    st = lib.vexal_second_order_risk(*args, n, nx, ne, gss, hss)
    return st, gss[:ny], hss[:nx]
