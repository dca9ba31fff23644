"""Bounded Nelder-Mead: the native driver against SciPy's Nelder-Mead (the same
simplex rules, bound handling and counters), its limits and edge cases."""
import ctypes
import warnings

import numpy as np
import pytest
from scipy.optimize import minimize

from native import LIBS, address, f64, i64, vp
from native.optim import FxCtx
from Vantorelimax._ckernels.optim._optim import run_neldermead


class nm_options(ctypes.Structure):
    _fields_ = [("maxiter", i64), ("maxfun", i64), ("xatol", f64), ("fatol", f64)]


class nm_result(ctypes.Structure):
    _fields_ = [("status", i64), ("nfev", i64), ("nit", i64), ("fun", f64), ("success", ctypes.c_int),
                ("message", ctypes.c_char_p)]


lib = LIBS["optim"]
lib.vexal_neldermead.restype = i64
lib.vexal_neldermead.argtypes = [vp, vp, i64, vp, vp, vp, vp, ctypes.POINTER(nm_options), ctypes.POINTER(nm_result)]


def rosen(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


def double_well(x):
    return float(np.sum((x ** 2 - 1) ** 2))


PEERS = {"rosenbrock": rosen, "double_well": double_well}

CASES = [
    ("rosenbrock", [-1.2, 1.0], None),
    ("rosenbrock", [0.0, 0.0, 0.0], None),
    ("rosenbrock", [-1.2, 1.0], [(-2.0, 0.5), (None, 2.0)]),
    ("double_well", [0.3, -0.2, 2.5, 0.0], None),
    ("double_well", [0.3, -0.2, 2.5], [(0.5, 3.0), (-3.0, None), (None, 1.0)]),
    ("rosenbrock", [2.0, 3.0], [(-1.0, 1.0), (-1.0, 1.0)]),  # start outside the box
]


@pytest.mark.parametrize("name,x0,bounds", CASES)
def test_against_scipy(name, x0, bounds):
    x0 = np.array(x0)
    got = run_neldermead(name, x0, bounds)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = minimize(PEERS[name], x0, method="Nelder-Mead", bounds=bounds,
                       options=dict(xatol=1e-4, fatol=1e-4, maxiter=200 * len(x0), maxfev=200 * len(x0)))
    assert (got["nfev"], got["nit"], got["status"]) == (ref.nfev, ref.nit, ref.status)
    np.testing.assert_allclose(got["x"], ref.x, rtol=1e-9, atol=1e-12)
    assert got["fun"] == pytest.approx(ref.fun, rel=1e-9, abs=1e-15)
    assert got["success"] is (ref.status == 0)


def test_limits_and_counters():
    x0 = np.array([-1.2, 1.0])
    # maxfun <= n + 1: only the first vertices are evaluated, no iteration.
    r = run_neldermead("rosenbrock", x0, maxfun=2)
    assert (r["status"], r["nit"], r["nfev"]) == (1, 1, 2)
    assert r["message"] == "Maximum number of function evaluations has been exceeded."
    # maxiter = 1: no iteration, the best initial vertex.
    r = run_neldermead("rosenbrock", x0, maxiter=1, maxfun=100)
    assert (r["status"], r["nit"], r["nfev"]) == (2, 1, 3)
    assert r["message"] == "Maximum number of iterations has been exceeded."
    simplex = [x0, x0 * [1.05, 1], x0 * [1, 1.05]]
    assert r["fun"] == min(rosen(v) for v in simplex)
    # Huge tolerances: converged at the first test.
    r = run_neldermead("rosenbrock", x0, maxiter=5, maxfun=100, xatol=1e9, fatol=1e9)
    assert (r["status"], r["nit"], r["nfev"], r["success"]) == (0, 1, 3, True)
    # Non-positive limits mean 200 n.
    r = run_neldermead("double_well", np.array([3.0, -2.0, 0.5]), maxiter=-5, maxfun=0, xatol=1e-12, fatol=0)
    ref = run_neldermead("double_well", np.array([3.0, -2.0, 0.5]), maxiter=600, maxfun=600, xatol=1e-12, fatol=0)
    assert (r["nfev"], r["nit"], r["status"]) == (ref["nfev"], ref["nit"], ref["status"])
    # The budget never overflows, whatever path consumed it.
    for budget in range(4, 40):
        r = run_neldermead("rosenbrock", np.array([3.0, -2.0, 0.5]), maxfun=budget, xatol=0, fatol=0)
        assert r["nfev"] <= budget and r["status"] == 1


def test_initial_simplex_steps_and_reflection():
    # x0 = 0 (and -0) is stepped to 0.00025; an upper-bound start is reflected below it.
    for start, bounds, want in [
        ([0.0], None, 0.00025),
        ([-0.0], None, 0.00025),
        ([2.0], None, 2.1),
        ([1.0], [(None, 1.0)], 0.95),
        ([-1.0], [(-1.0, None)], -1.0),  # pushed below the lower bound: only clipped
    ]:
        r = run_neldermead("double_well", np.array(start), bounds, maxiter=1, maxfun=2)
        vals = sorted([double_well(np.array(start)), double_well(np.array([want]))])
        assert r["fun"] == vals[0]


def test_infinite_objective_never_converges():
    # rosen_halfplane is +inf left of the origin: a start there only finds +inf.
    r = run_neldermead("rosen_halfplane", np.array([-1.0, 0.0]), maxfun=50)
    assert r["status"] in (1, 2) and r["fun"] == np.inf


def test_native_edge_cases():
    x = np.array([3.0, 4.0])
    res = nm_result()
    # n < 1: nothing read (a null options record is fine), x untouched.
    assert lib.vexal_neldermead(None, None, 0, x.ctypes.data, None, None, None, None, ctypes.byref(res)) == -2
    assert res.status == -2 and res.nfev == 0 and np.isnan(res.fun) and res.success == 0
    assert res.message == b"ERROR: n must be >= 1"
    assert list(x) == [3.0, 4.0]
    # A null result record: x and the status still carry the outcome.
    class FxCtx(ctypes.Structure):
        _fields_ = [("n", i64), ("p", vp), ("calls", i64)]

    ctx = FxCtx(2, None, 0)
    opt = nm_options(0, 0, 1e-8, 1e-8)
    status = lib.vexal_neldermead(address("fixtures", "vexal_fx_rosenbrock"), ctypes.addressof(ctx), 2,
                                  x.ctypes.data, None, None, None, ctypes.byref(opt), None)
    assert status == 0 and ctx.calls > 0
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-6)
    # Bound codes outside 0..3 act as free variables.
    x = np.array([-1.2, 1.0])
    lo, hi = np.array([5.0, 5.0]), np.array([-5.0, -5.0])
    nbd = np.array([7, -1], dtype=np.int64)
    ctx.calls = 0
    status = lib.vexal_neldermead(address("fixtures", "vexal_fx_rosenbrock"), ctypes.addressof(ctx), 2,
                                  x.ctypes.data, lo.ctypes.data, hi.ctypes.data, nbd.ctypes.data,
                                  ctypes.byref(opt), ctypes.byref(res))
    assert status == 0 and res.nfev == ctx.calls
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-6)


def native_run(x, lo, hi, nbd, with_out=True):
    """The driver on the counting Rosenbrock fixture; returns (status, result, calls)."""
    ctx = FxCtx(len(x), None, 0)
    opt = nm_options(0, 0, 1e-8, 1e-8)
    res = nm_result()
    arrays = [np.ascontiguousarray(a, dtype=t)
              for a, t in ((lo, np.float64), (hi, np.float64), (nbd, np.int64))]
    status = lib.vexal_neldermead(address("fixtures", "vexal_fx_rosenbrock"), ctypes.addressof(ctx), len(x),
                                  x.ctypes.data, *(a.ctypes.data for a in arrays), ctypes.byref(opt),
                                  ctypes.byref(res) if with_out else None)
    return status, res, ctx.calls


@pytest.mark.parametrize("nbd, lo, hi", [
    ([2, 0], [1.0, 0.0], [0.0, 0.0]),
    ([1, 2], [0.0, 5.0], [0.0, -5.0]),      # the later variable
    ([2, 2], [-1.0, 1.0], [1.0, np.nextafter(1.0, 0.0)]),
])
def test_empty_box_is_refused_before_any_evaluation(nbd, lo, hi):
    x0 = [3.0, 4.0]
    x = np.array(x0)
    status, res, calls = native_run(x, lo, hi, nbd)
    assert status == res.status == -3 and res.message == b"ERROR: lower bound above upper bound"
    assert (res.nfev, res.nit, res.success, calls) == (0, 0, 0, 0) and np.isnan(res.fun)
    assert x.tolist() == x0
    status, _, calls = native_run(x, lo, hi, nbd, with_out=False)
    assert (status, calls) == (-3, 0) and x.tolist() == x0


@pytest.mark.parametrize("nbd, lo, hi, check", [
    # lo > hi on a side the code does not read: an ordinary bounded problem
    ([1, 3], [0.5, 5.0], [-5.0, 2.0], lambda x: x[0] >= 0.5 and x[1] <= 2.0),
    ([0, 3], [9.0, 9.0], [-9.0, -9.0], lambda x: x[1] <= -9.0),
    ([2, 0], [0.5, 0.0], [0.5, -1.0], lambda x: x[0] == 0.5),  # lo = hi: a fixed coordinate
])
def test_bounds_on_unread_sides_are_no_error(nbd, lo, hi, check):
    x = np.array([3.0, 4.0])
    status, res, calls = native_run(x, lo, hi, nbd)
    assert status == res.status in (0, 1, 2) and res.nfev == calls > 0
    assert check(x)
