"""Shared numerics: the real and complex LU family and the complex product
(exported from every deliverable)."""

import ctypes

from . import C128P, F64P, I64P, bind, f64, i64


class C128(ctypes.Structure):
    _fields_ = [("re", f64), ("im", f64)]


class F64LU(ctypes.Structure):
    _fields_ = [("lu", ctypes.POINTER(f64)), ("piv", ctypes.POINTER(i64)), ("n", i64), ("err", i64)]


class C128LU(ctypes.Structure):
    _fields_ = [("lu", ctypes.POINTER(C128)), ("piv", ctypes.POINTER(i64)), ("n", i64), ("err", i64)]


SIGNATURES = {
    "vexal_lu_factor_inplace": (i64, [F64P, I64P, i64]),
    "vexal_lu_factor": (F64LU, [F64P, i64]),
    "vexal_lu_free": (None, [ctypes.POINTER(F64LU)]),
    "vexal_lu_solve": (None, [F64P, I64P, F64P, F64P, i64, i64]),
    "vexal_solve": (i64, [F64P, F64P, i64, i64, F64P]),
    "vexal_inv": (i64, [F64P, i64, F64P]),
    "c128_lu_factor_inplace": (i64, [C128P, I64P, i64]),
    "c128_lu_factor": (C128LU, [C128P, i64]),
    "c128_lu_free": (None, [ctypes.POINTER(C128LU)]),
    "c128_lu_solve": (None, [C128P, I64P, C128P, C128P, i64, i64]),
    "c128_solve": (i64, [C128P, C128P, i64, i64, C128P]),
    "c128_inv": (i64, [C128P, i64, C128P]),
    "c128_matmul": (None, [C128P, C128P, i64, i64, i64, C128P]),
}

# Test-only wrappers of the inline helpers of vexal_complex.h.
HELPERS = {
    name: (C128, [C128, C128] if name in ("fx_c128_div", "fx_c128_mul") else [C128])
    for name in ("fx_c128_div", "fx_c128_mul", "fx_c128_exp", "fx_c128_log")
}

lib = bind(SIGNATURES, "arenas")
helpers = bind(HELPERS, "fixtures")
