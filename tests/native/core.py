"""Model solution: complex-step Jacobians, Newton steady state, Klein QZ,
state-space assembly and simulation (exported from _arenas); the reference
ZGGES from SciPy; the compiled model fixtures."""

import ctypes

import numpy as np

from . import C128P, F64P, I64P, LIBS, address, bind, f64, i64, vp

SIGNATURES = {
    "klein_preproc": (i64, [vp, F64P, F64P, i64, i64, i64, i64, F64P, F64P]),
    "vexal_steady_state_newton": (i64, [vp, F64P, F64P, i64, i64, i64, f64, F64P, I64P]),
    "klein_qz": (i64, [vp, i64, C128P, C128P, C128P]),
    "klein_postproc": (i64, [C128P, C128P, C128P, i64, i64, C128P, C128P, I64P, C128P]),
    "vexal_assemble_state_space": (None, [C128P, C128P, i64, i64, i64, F64P, F64P]),
    "vexal_simulate_linear_states": (None, [F64P, F64P, F64P, F64P, F64P, i64, i64, i64]),
    "vexal_affine_observations": (None, [F64P, F64P, F64P, F64P, i64, i64, i64]),
    "vexal_simulate_second_order_pruned": (i64, [F64P] * 9 + [i64] * 4 + [F64P, F64P]),
}

lib = bind(SIGNATURES, "arenas")
fixtures = bind({"fx_calls_reset": (None, []), "fx_calls": (ctypes.c_longlong, [])}, "fixtures")

LINEAR = address("fixtures", "fx_linear_resid")
GROWTH = address("fixtures", "fx_growth_resid")
NK = address("fixtures", "fx_nk_resid")
FAKE_ZGGES = address("fixtures", "fx_zgges")
RBC = address("fixtures", "fx_rbc_resid")
SKEWED_ZGGES = address("fixtures", "fx_zgges_skewed")
skew = bind({"fx_zgges_skew_set": (None, [vp, ctypes.c_int, ctypes.c_int, f64])}, "fixtures")

_c128 = f64 * 2
seen_fwd = (_c128 * 8 * 64).in_dll(LIBS["fixtures"], "fx_seen_fwd")
seen_cur = (_c128 * 8 * 64).in_dll(LIBS["fixtures"], "fx_seen_cur")


def seen(call, which="fwd"):
    """Complex values the fixture residuals received at call number `call`."""
    buf = seen_fwd if which == "fwd" else seen_cur
    return np.frombuffer(buf, dtype=np.complex128).reshape(64, 8)[call].copy()


class ZggesCall(ctypes.Structure):
    _fields_ = (
        [("jobvsl", ctypes.c_char), ("jobvsr", ctypes.c_char), ("sort", ctypes.c_char), ("pad", ctypes.c_char)]
        + [(k, ctypes.c_int) for k in ("n", "lda", "ldb", "ldvsl", "ldvsr", "lwork", "sdim", "info")]
        + [("vsl", _c128), ("work0", _c128)]
    )


class ZggesSpy(ctypes.Structure):
    _fields_ = [
        ("calls", ctypes.c_int),
        ("info_out", ctypes.c_int),
        ("query", f64),
        ("call", ZggesCall * 2),
        ("n_pairs", ctypes.c_int),
        ("selected", ctypes.c_int * 16),
        ("pairs", _c128 * 2 * 16),
    ]


zgges_spy = ZggesSpy.in_dll(LIBS["fixtures"], "fx_zgges_spy")


def scipy_zgges():
    """Address of the reference LAPACK zgges that SciPy exports."""
    import scipy.linalg.cython_lapack as cl

    cap = cl.__pyx_capi__["zgges"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get_ptr(cap, get_name(cap))


def linear_params(A1, B1, c=None):
    """Parameter vector of fx_linear_resid: f = A1.fwd - B1.cur + c."""
    A1, B1 = np.atleast_2d(A1), np.atleast_2d(B1)
    ne, nv = A1.shape
    c = np.zeros(ne) if c is None else np.asarray(c, dtype=float)
    return np.concatenate([[ne, nv], A1.ravel(), B1.ravel(), c]).astype(np.float64)


RBC_PAR = (0.36, 0.99, 0.025, 0.95)  # alpha, beta, delta, rho


def rbc_model(u=np.ones(5), w=np.ones(5)):
    """Steady state and parameters of fx_rbc_resid (x = [z, k, c, n, y], hours
    1/3) with variable i in units u_i and equation e multiplied by w_e."""
    al, be, de, _ = RBC_PAR
    yk = (1 / be - 1 + de) / al
    n = 1 / 3
    k = yk ** (1 / (al - 1)) * n
    y, c = yk * k, yk * k - de * k
    psi = (1 - al) * (y / n) * (1 - n) / c
    u, w = np.asarray(u, dtype=float), np.asarray(w, dtype=float)
    return np.array([1.0, k, c, n, y]) * u, np.concatenate([RBC_PAR, [psi], u, w])


def jacobians(resid, ss, par, n_eq=None, log_linear=0):
    ss, par = np.ascontiguousarray(ss, dtype=float), np.ascontiguousarray(par, dtype=float)
    n_eq = len(ss) if n_eq is None else n_eq
    a = np.zeros((max(n_eq, 0), len(ss)))
    b = np.zeros_like(a)
    st = lib.klein_preproc(resid, ss, par, len(ss), len(par), n_eq, log_linear, a, b)
    return st, a, b


def klein(zgges, a, b, n_s):
    """The caller's part of the chain: column-major complex copies of the
    pencil, klein_qz, transposes, klein_postproc. Returns (qz status, post
    status, p, f, stab, eig)."""
    n = a.shape[0]
    s = np.asfortranarray(a, dtype=np.complex128)
    t = np.asfortranarray(b, dtype=np.complex128)
    z = np.zeros((n, n), dtype=np.complex128, order="F")
    # column-major n x n is the row-major buffer of the transpose
    st_qz = lib.klein_qz(zgges, n, s.T, t.T, z.T)
    s_r, t_r, z_r = (np.ascontiguousarray(m) for m in (s, t, z))
    n_cs = n - n_s
    p = np.zeros((n_s, n_s), dtype=np.complex128)
    f = np.zeros((n_cs, n_s), dtype=np.complex128)
    stab = np.zeros(1, dtype=np.int64)
    eig = np.zeros(n, dtype=np.complex128)
    st = lib.klein_postproc(s_r, t_r, z_r, n_s, n_cs, f, p, stab, eig)
    return st_qz, st, p, f, int(stab[0]), eig


_SELECT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


@_SELECT
def _stable_first(alpha, beta):
    al, be = (complex(*(f64 * 2).from_address(x)) for x in (alpha, beta))
    return int(abs(al) ** 2 > abs(be) ** 2)


def zgges_direct(zgges, a, b):
    """A ZGGES called as klein_qz calls it, on the pencil as given (no
    equilibration, no check): row-major S, T and Z."""
    n = a.shape[0]
    s, t = np.asfortranarray(a, dtype=np.complex128), np.asfortranarray(b, dtype=np.complex128)
    z = np.zeros((n, n), dtype=np.complex128, order="F")
    ci = ctypes.c_int
    N, one, sdim, info = ci(n), ci(1), ci(0), ci(0)
    alpha, beta, vsl = (np.zeros(max(n, 1), dtype=np.complex128) for _ in range(3))
    rwork, bwork = np.zeros(8 * n), np.zeros(n, dtype=np.int32)
    wq = np.zeros(1, dtype=np.complex128)
    proto = ctypes.CFUNCTYPE(None, *([ctypes.c_char_p] * 3 + [_SELECT] + [vp] * 17))
    fn = proto(zgges)
    ad = lambda x: x.ctypes.data  # noqa: E731
    r = ctypes.byref
    for lwork, work in ((ci(-1), wq), (None, None)):
        if lwork is None:
            lwork = ci(max(int(wq[0].real), 1))
            work = np.zeros(lwork.value, dtype=np.complex128)
        fn(
            b"N",
            b"V",
            b"S",
            _stable_first,
            r(N),
            ad(s),
            r(N),
            ad(t),
            r(N),
            r(sdim),
            ad(alpha),
            ad(beta),
            ad(vsl),
            r(one),
            ad(z),
            r(N),
            ad(work),
            r(lwork),
            ad(rwork),
            ad(bwork),
            r(info),
        )
    assert info.value == 0
    return np.ascontiguousarray(s), np.ascontiguousarray(t), np.ascontiguousarray(z)
