"""Optimisation kernels exported from _optim: the BLAS/LAPACK replacements,
setulb, the L-BFGS-B and Nelder-Mead drivers with their records, and the test
objectives."""

import ctypes

import numpy as np

from . import F64P, I64P, LIBS, address, bind, c_int, f64, i64, vp

I64R = ctypes.POINTER(ctypes.c_int64)
F64R = ctypes.POINTER(ctypes.c_double)
CHR = ctypes.c_char_p

# Task codes and message codes.
START, NEW_X, RESTART, FG, CONVERGENCE, STOP, WARNING, ERROR, ABNORMAL = range(9)
NO_MSG, FG_START, FG_LNSRCH = 0, 301, 302
CONV_GRAD, CONV_F = 401, 402
STOP_CPU, STOP_ITER, STOP_GRAD, STOP_ITERC, STOP_CALLB = 501, 502, 503, 504, 505
WARN_ROUND, WARN_STPMAX, WARN_STPMIN, WARN_XTOL = 601, 602, 603, 604
(
    ERROR_NOFEAS,
    ERROR_FACTR,
    ERROR_FTOL,
    ERROR_GTOL,
    ERROR_XTOL,
    ERROR_STP1,
    ERROR_STP2,
    ERROR_STPMIN,
    ERROR_STPMAX,
    ERROR_INITG,
    ERROR_M,
    ERROR_N,
    ERROR_NBD,
) = range(701, 714)


class LbfgsbOptions(ctypes.Structure):
    _fields_ = [
        ("m", i64),
        ("maxiter", i64),
        ("maxfun", i64),
        ("maxls", i64),
        ("factr", f64),
        ("pgtol", f64),
        ("fd_step", f64),
    ]


class LbfgsbResult(ctypes.Structure):
    _fields_ = [
        ("status", i64),
        ("nfev", i64),
        ("nit", i64),
        ("fun", f64),
        ("success", c_int),
        ("message", ctypes.c_char_p),
    ]


class FxCtx(ctypes.Structure):
    """Context of the test objectives: n, parameters, call counter."""

    _fields_ = [("n", i64), ("p", vp), ("calls", i64)]


class NeldermeadOptions(ctypes.Structure):
    _fields_ = [("maxiter", i64), ("maxfun", i64), ("xatol", f64), ("fatol", f64)]


class NeldermeadResult(ctypes.Structure):
    _fields_ = [
        ("status", i64),
        ("nfev", i64),
        ("nit", i64),
        ("fun", f64),
        ("success", c_int),
        ("message", ctypes.c_char_p),
    ]


OBJECTIVE = ctypes.CFUNCTYPE(f64, vp, vp)

SIGNATURES = {
    "vexal_shim_dcopy": (None, [I64R, F64P, I64R, F64P, I64R]),
    "vexal_shim_daxpy": (None, [I64R, F64R, F64P, I64R, F64P, I64R]),
    "vexal_shim_dscal": (None, [I64R, F64R, F64P, I64R]),
    "vexal_shim_ddot": (f64, [I64R, F64P, I64R, F64P, I64R]),
    "vexal_shim_dnrm2": (f64, [I64R, F64P, I64R]),
    "vexal_shim_dpotrf": (None, [CHR, I64R, F64P, I64R, I64R]),
    "vexal_shim_dtrtrs": (None, [CHR, CHR, CHR, I64R, I64R, F64P, I64R, F64P, I64R, I64R]),
    "setulb": (
        None,
        [i64, i64, F64P, F64P, F64P, I64P, F64P, F64P, f64, f64, F64P, I64P, I64P, I64P, I64P, F64P, i64, I64P],
    ),
    "vexal_lbfgsb": (
        i64,
        [vp, vp, i64, F64P, F64P, F64P, I64P, ctypes.POINTER(LbfgsbOptions), ctypes.POINTER(LbfgsbResult)],
    ),
    "vexal_neldermead": (
        i64,
        [vp, vp, i64, F64P, F64P, F64P, I64P, ctypes.POINTER(NeldermeadOptions), ctypes.POINTER(NeldermeadResult)],
    ),
}

lib = bind(SIGNATURES, "optim")

OBJECTIVES = ("rosenbrock", "quad", "double_well", "rosen_halfplane", "const", "walled_quad")


def objective(name):
    """Address of a compiled test objective."""
    return address(LIBS["fixtures"], f"vexal_fx_{name}")


def ref(value, ctype=i64):
    """A by-address scalar argument."""
    return ctypes.byref(ctype(value))


class Setulb:
    """One reverse-communication run of setulb with its own arrays."""

    def __init__(self, n, m, x, l=None, u=None, nbd=None, factr=1e7, pgtol=1e-5, maxls=20):
        self.n, self.m, self.factr, self.pgtol, self.maxls = n, m, factr, pgtol, maxls
        nn = max(n, 0)
        self.x = np.array(x, dtype=np.float64)
        self.l = np.zeros(nn) if l is None else np.array(l, dtype=np.float64)
        self.u = np.zeros(nn) if u is None else np.array(u, dtype=np.float64)
        self.nbd = np.zeros(nn, np.int64) if nbd is None else np.array(nbd, dtype=np.int64)
        self.f = np.zeros(1)
        self.g = np.zeros(nn)
        mm = max(m, 0)
        self.wa = np.zeros(max(2 * mm * nn + 5 * nn + 11 * mm * mm + 8 * mm, 1))
        self.iwa = np.zeros(max(3 * nn, 1), np.int64)
        self.task = np.zeros(2, np.int64)
        self.ln_task = np.zeros(2, np.int64)
        self.lsave = np.zeros(4, np.int64)
        self.isave = np.zeros(44, np.int64)
        self.dsave = np.zeros(29)

    def step(self):
        lib.setulb(
            self.n,
            self.m,
            self.x,
            self.l,
            self.u,
            self.nbd,
            self.f,
            self.g,
            self.factr,
            self.pgtol,
            self.wa,
            self.iwa,
            self.task,
            self.lsave,
            self.isave,
            self.dsave,
            self.maxls,
            self.ln_task,
        )
        return int(self.task[0]), int(self.task[1])

    def run(self, fg, max_calls=100000, on_new_x=None):
        """Drive the run with fg(x) -> (f, g); returns the list of evaluated points."""
        points = []
        for _ in range(max_calls):
            task, _msg = self.step()
            if task == FG:
                points.append(self.x.copy())
                f, g = fg(self.x.copy())
                self.f[0] = f
                self.g[:] = g
            elif task == NEW_X:
                if on_new_x is not None and on_new_x(self):
                    self.task[0], self.task[1] = STOP, STOP_CPU
            else:
                return points
        raise AssertionError("setulb did not finish")


def lbfgsb(
    name,
    x0,
    lo=None,
    hi=None,
    nbd=None,
    params=None,
    m=10,
    maxiter=15000,
    maxfun=15000,
    maxls=20,
    factr=1e7,
    pgtol=1e-5,
    fd_step=0.0,
    with_out=True,
):
    """Run the driver on a compiled test objective; returns (status, result, x, calls)."""
    x = np.array(x0, dtype=np.float64)
    p = None if params is None else np.ascontiguousarray(params, dtype=np.float64)
    ctx = FxCtx(len(x), None if p is None else p.ctypes.data, 0)
    opt = LbfgsbOptions(m, maxiter, maxfun, maxls, factr, pgtol, fd_step)
    res = LbfgsbResult()
    arr = lambda a, t: None if a is None else np.ascontiguousarray(a, dtype=t)
    status = lib.vexal_lbfgsb(
        objective(name),
        ctypes.addressof(ctx),
        len(x),
        x,
        arr(lo, np.float64),
        arr(hi, np.float64),
        arr(nbd, np.int64),
        ctypes.byref(opt),
        ctypes.byref(res) if with_out else None,
    )
    return status, res, x, ctx.calls
