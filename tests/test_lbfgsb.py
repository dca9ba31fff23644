"""L-BFGS-B: setulb in lockstep with SciPy's L-BFGS-B, the task machine's
edges, the line search on non-finite values, and the forward-difference
driver with its limits and records."""

import ctypes
import math
import struct

import numpy as np
import pytest
from scipy.optimize import fmin_l_bfgs_b, rosen, rosen_der
from Vantorelimax._ckernels.optim._optim import run_lbfgsb

from native import optim as o
from native.optim import (
    ABNORMAL,
    CONV_GRAD,
    CONVERGENCE,
    ERROR,
    ERROR_FACTR,
    ERROR_M,
    ERROR_N,
    ERROR_NBD,
    ERROR_NOFEAS,
    FG,
    FG_LNSRCH,
    FG_START,
    NEW_X,
    NO_MSG,
    STOP,
    STOP_CPU,
    STOP_ITER,
    Setulb,
)

inf, nan = math.inf, math.nan


def bits(v):
    return struct.pack("<d", v)


def rosen_fg(x):
    return rosen(x), rosen_der(x)


W = np.arange(1.0, 11.0)
C = np.linspace(-2.0, 2.0, 10)


def quad_fg(x):
    return 0.5 * np.sum(W * (x - C) ** 2), W * (x - C)


def bound_arrays(bounds):
    lo = np.array([0.0 if b[0] is None else b[0] for b in bounds])
    hi = np.array([0.0 if b[1] is None else b[1] for b in bounds])
    kind = {(False, False): 0, (True, False): 1, (True, True): 2, (False, True): 3}
    nbd = np.array([kind[(b[0] is not None, b[1] is not None)] for b in bounds])
    return lo, hi, nbd


# ---------------------------------------------------------------------------
# Lockstep with SciPy on an analytic gradient: the evaluated points over the
# first iterations (later ones drift apart by rounding, which Rosenbrock
# amplifies), the iteration and evaluation counts and the converged point.

LOCKSTEP = {
    "rosenbrock2": (rosen_fg, [-1.2, 1.0], None, 30),
    "rosenbrock10": (rosen_fg, np.linspace(-1.5, 1.5, 10) * np.tile([1.0, -1.0], 5), None, 40),
    "bounded_quad": (quad_fg, np.zeros(10), [(-1, 1)] * 5 + [(None, 0.5)] * 3 + [(0.0, None)] * 2, None),
    "bounded_rosenbrock4": (rosen_fg, [-1.2, 1.0, 0.5, 2.0], [(-2, 0.8), (None, None), (0, 1), (-1, None)], None),
}


@pytest.mark.parametrize("case", LOCKSTEP)
def test_lockstep_with_scipy(case):
    fg, x0, bounds, k = LOCKSTEP[case]
    x0 = np.array(x0, dtype=np.float64)
    theirs = []

    def recorded(x):
        theirs.append(x.copy())
        return fg(x)

    xs, fs, info = fmin_l_bfgs_b(recorded, x0.copy(), bounds=bounds, m=10, factr=1e7, pgtol=1e-5, maxls=20)
    lo, hi, nbd = (None, None, None) if bounds is None else bound_arrays(bounds)
    run = Setulb(len(x0), 10, x0, lo, hi, nbd, factr=1e7, pgtol=1e-5, maxls=20)
    ours = run.run(fg)

    assert run.task[0] == CONVERGENCE and info["warnflag"] == 0
    assert run.isave[29] == info["nit"]
    assert run.isave[33] == info["funcalls"] == len(ours) == len(theirs)
    k = len(ours) if k is None else k
    np.testing.assert_allclose(np.array(ours[:k]), np.array(theirs[:k]), rtol=0, atol=1e-9)
    # both stop within the tolerances' accuracy of the minimiser
    np.testing.assert_allclose(run.x, xs, rtol=0, atol=1e-5)
    assert run.f[0] == pytest.approx(fs, rel=1e-9, abs=1e-8)


# ---------------------------------------------------------------------------
# Task machine: input checks, projection, protocol edges.


def sentinel_run(n, m, x, l=None, u=None, nbd=None, factr=1e7):
    run = Setulb(n, m, x, l, u, nbd, factr=factr)
    run.lsave[:] = 77
    run.isave[16:] = 77
    run.dsave[:] = 7.5
    return run


@pytest.mark.parametrize(
    "n, m, factr, nbd, l, u, msg",
    [
        (0, 5, 1e7, None, None, None, ERROR_N),
        (-3, 5, 1e7, None, None, None, ERROR_N),
        (2, 0, 1e7, [0, 0], None, None, ERROR_M),
        (2, -1, 1e7, [0, 0], None, None, ERROR_M),
        (2, 5, -1.0, [0, 0], None, None, ERROR_FACTR),
        (2, 5, nan, [0, 0], None, None, ERROR_FACTR),  # could never pass the reduction test
        (0, 0, -1.0, None, None, None, ERROR_FACTR),  # the last failing check wins
        (2, 5, 1e7, [7, 2], [0, 1], [0, 0], ERROR_NOFEAS),  # later variable wins
        (2, 5, 1e7, [2, 7], [1, 0], [0, 0], ERROR_NBD),
        (2, 5, 1e7, [-1, 0], None, None, ERROR_NBD),
        (2, 0, 1e7, [4, 0], None, None, ERROR_NBD),
    ],
)
def test_invalid_input(n, m, factr, nbd, l, u, msg):
    x = [5.0, -5.0][: max(n, 0)]
    run = sentinel_run(n, m, x, l, u, nbd, factr=factr)
    before = (run.lsave.copy(), run.isave[16:].copy(), run.dsave.copy(), run.x.copy())
    assert run.step() == (ERROR, msg)
    assert np.array_equal(run.lsave, before[0]) and np.array_equal(run.isave[16:], before[1])
    assert np.array_equal(run.dsave, before[2]) and np.array_equal(run.x, before[3])


def test_nan_bounds_pass_the_checks():
    run = Setulb(2, 3, [0.5, 0.5], [nan, 0.0], [0.0, nan], [2, 2])
    assert run.step() == (FG, FG_START)


def test_first_call_projects_and_partitions():
    n, m = 3, 4
    run = Setulb(n, m, [5.0, -5.0, 0.25], [0.0, -1.0, 0.25], [1.0, 1.0, 0.25], [2, 1, 2])
    assert run.step() == (FG, FG_START)
    assert run.x.tolist() == [1.0, -1.0, 0.25]
    assert run.lsave.tolist() == [1, 1, 0, 0]  # projected, constrained, not boxed
    # iwhere: free, free, fixed (l = u)
    assert run.iwa[n : 2 * n].tolist() == [0, 0, 3]
    mn, m2 = m * n, m * m
    offsets = [0, mn, 2 * mn, 2 * mn + m2, 2 * mn + 2 * m2, 2 * mn + 3 * m2, 2 * mn + 7 * m2]
    offsets += [2 * mn + 11 * m2 + k * n for k in range(6)]
    assert run.isave[:16].tolist() == [mn, m2, 4 * m2] + offsets
    assert run.dsave[0] == 1.0 and run.isave[37] == n  # theta, nfree


def test_unbounded_start_and_fixed_variable_never_moves():
    def fg(x):
        return float(np.sum((x - 3.0) ** 2)), 2 * (x - 3.0)

    run = Setulb(2, 5, [0.0, 1.0], [0.0, 1.0], [0.0, 1.0], [0, 2])
    points = run.run(fg)
    assert run.lsave.tolist()[:3] == [0, 1, 0]
    assert all(p[1] == 1.0 for p in points)
    assert run.task[0] == CONVERGENCE and run.x[0] == pytest.approx(3.0, abs=1e-6)


def test_zero_projected_gradient_converges_at_start():
    run = Setulb(2, 5, [2.0, 2.0], [0.0, 0.0], [2.0, 2.0], [2, 2])
    points = run.run(lambda x: (float(-x.sum()), np.array([-1.0, -1.0])))
    assert len(points) == 1
    assert (run.task[0], run.task[1]) == (CONVERGENCE, CONV_GRAD)
    assert run.isave[29] == 0 and run.dsave[12] == 0.0


def test_pgtol_negative_and_factr_zero():
    # pgtol < 0 disables the gradient test; factr = 0 leaves CONV_F for a
    # step that does not decrease f, so the run ends by the relative test or
    # by a failed search, never by CONV_GRAD.
    run = Setulb(2, 5, [-1.2, 1.0], factr=0.0, pgtol=-1.0)
    run.run(rosen_fg)
    assert run.task[1] != CONV_GRAD
    assert run.x == pytest.approx([1.0, 1.0], abs=1e-6)


@pytest.mark.parametrize("maxls", [0, -2])
def test_maxls_nonpositive_fails_from_empty_memory(maxls):
    run = Setulb(2, 5, [3.0, -1.0], [-1.0, -1.0], [1.0, 1.0], [2, 2], maxls=maxls)
    points = run.run(rosen_fg)
    assert len(points) == 1
    assert (run.task[0], run.task[1]) == (ABNORMAL, NO_MSG)
    assert run.isave[34] == -9 and run.isave[33] == 1 and run.isave[29] == 1
    assert run.x.tolist() == [1.0, -1.0]
    assert run.f[0] == rosen([1.0, -1.0])


def test_call_after_convergence_continues_with_memory():
    run = Setulb(2, 5, [-1.2, 1.0])
    run.run(rosen_fg)
    iters, col = run.isave[29], run.isave[27]
    assert run.task[0] == CONVERGENCE and col > 0
    assert run.step() == (FG, FG_START)
    assert run.isave[29] == iters and run.isave[27] == col


@pytest.mark.parametrize("code", [(2, 0), (6, 601), (8, 0), (FG, 999), (42, 0)])
def test_unrecognised_task_asks_for_values(code):
    run = Setulb(2, 5, [-1.2, 1.0])
    run.run(rosen_fg, on_new_x=lambda r: r.isave[29] >= 3)
    run.task[:] = code
    assert run.step() == (FG, FG_START)


def test_stop_mid_search():
    """STOP with STOP_CPU during a line search puts back the point where the
    search began; with another message nothing moves."""
    for msg, restores in [(STOP_CPU, True), (STOP_ITER, False)]:
        run = Setulb(2, 5, [-1.2, 1.0])
        while True:
            task, tmsg = run.step()
            if task == FG and tmsg == FG_LNSRCH and run.isave[35] >= 2:
                break
            f, g = rosen_fg(run.x)
            if task == FG:
                run.f[0], run.g[:] = f, g
        start = run.wa[run.isave[13] : run.isave[13] + 2].copy()  # the t slice
        trial = run.x.copy()
        f_trial = rosen_fg(trial)
        run.f[0], run.g[:] = f_trial
        run.task[:] = (STOP, msg)
        assert run.step() == (STOP, msg)
        if restores:
            assert run.x.tolist() == start.tolist() and run.f[0] == run.dsave[1]
        else:
            assert run.x.tolist() == trial.tolist()
        assert run.step() == (STOP, msg)


def test_new_x_then_stop_is_final():
    run = Setulb(2, 5, [-1.2, 1.0])
    run.run(rosen_fg, on_new_x=lambda r: True)
    assert run.isave[29] == 1 and tuple(run.task) == (STOP, STOP_CPU)


# ---------------------------------------------------------------------------
# Line search on non-finite values (the caller supplies +inf with g = 0).


def test_only_the_start_is_finite_gives_abnormal():
    x0 = np.array([1.0, 1.0])

    def fg(x):
        if np.array_equal(x, x0):
            return 1.0, np.array([1.0, 1.0])
        return inf, np.zeros(2)

    run = Setulb(2, 5, x0, maxls=20)
    points = run.run(fg)
    assert (run.task[0], run.task[1]) == (ABNORMAL, NO_MSG)
    assert len(points) == 21 and run.isave[33] == 21 and run.isave[34] == -9
    assert run.x.tolist() == [1.0, 1.0] and run.f[0] == 1.0
    # trial steps shrink toward the start: halving distances
    dist = [np.linalg.norm(p - x0) for p in points[1:]]
    assert all(b < a for a, b in zip(dist, dist[1:]))


def test_infinite_wall_never_accepts_an_infinite_point():
    def fg(x):
        if x[0] < 0:
            return inf, np.zeros(2)
        return (x[0] + 1) ** 2 + 10 * x[1] ** 2, np.array([2 * (x[0] + 1), 20 * x[1]])

    accepted = []
    run = Setulb(2, 5, [2.0, 1.0])
    run.run(fg, on_new_x=lambda r: accepted.append(float(r.f[0])) and False)
    assert run.task[0] in (CONVERGENCE, ABNORMAL)
    assert accepted and all(math.isfinite(v) for v in accepted)
    assert all(b < a for a, b in zip(accepted, accepted[1:]))
    assert math.isfinite(run.f[0]) and run.x[0] >= 0.0 and run.x[0] < 1e-3


def test_nan_trial_value_is_a_higher_value():
    def fg(x):
        if x[0] > 2.0:
            return nan, np.zeros(1)
        return (x[0] - 1.9) ** 2, np.array([2 * (x[0] - 1.9)])

    run = Setulb(1, 5, [0.0])
    run.run(fg)
    assert run.task[0] == CONVERGENCE
    assert run.x[0] == pytest.approx(1.9, abs=1e-5)


# ---------------------------------------------------------------------------
# Driver with forward differences.


@pytest.mark.parametrize(
    "name, x0, params, xmin",
    [
        ("rosenbrock", [-1.2, 1.0], None, [1.0, 1.0]),
        ("rosenbrock", [0.5, -0.5, 1.5, 0.2, 0.9], None, [1.0] * 5),
        ("quad", [3.0, -3.0, 0.0], [1.0, 10.0, 100.0, 0.5, -0.25, 2.0], [0.5, -0.25, 2.0]),
        ("double_well", [0.3, -2.0, 5.0], None, [1.0, -1.0, 1.0]),
        ("rosen_halfplane", [0.5, 0.0], None, [1.0, 1.0]),  # must not stop at the start
        ("rosen_halfplane", [-0.0, 1.0], None, [1.0, 1.0]),  # -0.0 is inside the half-plane
    ],
)
def test_driver_known_minima(name, x0, params, xmin):
    status, res, x, calls = o.lbfgsb(name, x0, params=params)
    assert status == res.status == CONVERGENCE and res.success == 1
    assert res.message == b"CONVERGENCE"
    assert res.nfev == calls and res.nit > 0
    np.testing.assert_allclose(x, xmin, atol=1e-4)
    assert res.fun < 1e-8


def test_driver_bounds_project_and_bind_exactly():
    # centres outside the box: the solution sits on the bounds exactly
    params = [1.0, 2.0, 1.0, 3.0, -3.0, 0.25]
    lo, hi = [-1.0, -1.0, -1.0], [1.0, 1.0, 1.0]
    status, res, x, _ = o.lbfgsb("quad", [5.0, -7.0, 0.0], lo, hi, [2, 2, 2], params=params)
    assert status == CONVERGENCE
    assert x[0] == 1.0 and x[1] == -1.0 and x[2] == pytest.approx(0.25, abs=1e-6)
    # one-sided bounds (kinds 1 and 3) bind too, from an infeasible start
    status, res, x, _ = o.lbfgsb("quad", [-9.0, 9.0, 0.0], [4.0, 0.0, 0.0], [0.0, -4.0, 0.0], [1, 3, 0], params=params)
    assert status == CONVERGENCE
    assert x[0] == 4.0 and x[1] == -4.0 and x[2] == pytest.approx(0.25, abs=1e-6)


def test_driver_without_nbd_ignores_bounds():
    status, res, x, _ = o.lbfgsb("rosenbrock", [-1.2, 1.0], [5.0, 5.0], [6.0, 6.0], None)
    assert status == CONVERGENCE
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-4)


def test_driver_missing_bound_side_is_zero():
    # kinds given without lo / hi: the missing side reads as 0
    params = [1.0, 1.0, -2.0, 3.0]
    status, res, x, _ = o.lbfgsb("quad", [1.0, 1.0], None, None, [1, 3], params=params)
    assert status == CONVERGENCE and x.tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "kw, nit, nfev_check",
    [(dict(maxiter=1), 1, None), (dict(maxiter=4), 4, None), (dict(maxfun=1), 1, None), (dict(maxfun=40), None, 40)],
)
def test_driver_limits_stop(kw, nit, nfev_check):
    status, res, x, calls = o.lbfgsb("rosenbrock", [-1.2, 1.0], **kw)
    assert status == res.status == STOP and res.success == 0
    assert res.message == b"STOP: iteration or evaluation limit reached"
    assert res.nfev == calls
    if nit is not None:
        assert res.nit == nit
    if nfev_check is not None:
        assert nfev_check < res.nfev <= nfev_check + 20 * 3
    assert res.fun == rosen(x)  # the last accepted iterate and its value


def test_driver_line_search_limit_is_abnormal():
    x0 = [3.0, -1.0]
    status, res, x, calls = o.lbfgsb("rosenbrock", x0, maxls=0)
    assert status == ABNORMAL and res.message == b"ABNORMAL: line search failed"
    assert x.tolist() == x0 and res.fun == rosen(x0) and res.nfev == 3 and res.nit == 0


def test_driver_limits_off_runs_to_the_core():
    status, res, x, _ = o.lbfgsb("rosenbrock", [-1.2, 1.0], maxiter=0, maxfun=-1)
    assert status == CONVERGENCE


@pytest.mark.parametrize(
    "n, m, factr, nbd, lo, hi, fd_step",
    [
        (0, 10, 1e7, None, None, None, 0.0),
        (2, 0, 1e7, None, None, None, 0.0),
        (2, 10, -1.0, None, None, None, 0.0),
        (2, 10, nan, None, None, None, 0.0),
        (2, 10, nan, [2, 2], [0.0, 0.0], [1.0, 1.0], 0.0),
        (2, 10, 1e7, [0, 4], None, None, 0.0),
        (2, 10, 1e7, [2, 0], [1.0, 0.0], [0.0, 0.0], 0.0),
        # a NaN bound in effect, on either side of either variable
        (2, 10, 1e7, [1, 0], [nan, 0.0], None, 0.0),
        (2, 10, 1e7, [0, 3], None, [0.0, nan], 0.0),
        (2, 10, 1e7, [2, 2], [-1.0, nan], [1.0, 1.0], 0.0),
        (2, 10, 1e7, [2, 2], [-1.0, -1.0], [nan, 1.0], 0.0),
        (2, 10, 1e7, [2, 1], [nan, -inf], [nan, 0.0], 0.0),
        # a step of +inf only gives zero quotients (a false convergence)
        (2, 10, 1e7, None, None, None, inf),
        (2, 10, 1e7, [2, 2], [0.0, 0.0], [1.0, 1.0], inf),  # x0 outside: not even projected
    ],
)
def test_driver_invalid_input_evaluates_nothing(n, m, factr, nbd, lo, hi, fd_step):
    x0 = [7.0, -7.0][:n]
    status, res, x, calls = o.lbfgsb("rosenbrock", x0, lo, hi, nbd, m=m, factr=factr, fd_step=fd_step)
    assert status == res.status == ERROR and res.message == b"ERROR: invalid input"
    assert calls == 0 and res.nfev == 0 and res.nit == 0 and res.fun == 0.0
    assert res.success == 0 and x.tolist() == x0


QUAD_X0, QUAD_PARAMS = np.array([0.5, 0.0]), np.array([1.0, 1.0, 0.0, 5.0])


@pytest.mark.parametrize(
    "bounds, m",
    [
        # a NaN bound can be neither met nor broken
        ([(nan, 2.0), (None, 1.0)], 10),
        ([(nan, None), (-1.0, 1.0)], 10),
        ([(-1.13, 0.441), (0.0, nan)], 10),
        ([(None, None), (nan, nan)], 10),
        # no memory size below 1 is allocated, however large its work size
        (None, 0),
        (None, -16948),
        ([(-1.0, 1.0), (-1.0, 1.0)], -(2**31)),
    ],
)
def test_run_lbfgsb_invalid_input(bounds, m):
    """Refused before the start point is projected or evaluated."""
    r = run_lbfgsb("quad", QUAD_X0, bounds, QUAD_PARAMS, m)
    assert (r["status"], r["message"], r["success"]) == (ERROR, "ERROR: invalid input", False)
    assert (r["nfev"], r["nit"], r["fun"]) == (0, 0, 0.0) and r["x"].tolist() == [0.5, 0.0]


def test_run_lbfgsb_infinite_bound_is_a_bound():
    # the box of the NaN case above with -inf in its place: the minimum over it
    r = run_lbfgsb("quad", QUAD_X0, [(-inf, 2.0), (None, 1.0)], QUAD_PARAMS)
    assert r["status"] == CONVERGENCE and r["fun"] == pytest.approx(8.0)
    np.testing.assert_allclose(r["x"], [0.0, 1.0], atol=1e-6)


@pytest.mark.parametrize(
    "lo, hi, nbd",
    [
        ([nan, nan], [nan, nan], None),  # no kinds: no bounds
        ([nan, -1.0], [1.0, nan], [3, 1]),  # only the sides the kinds name are read
        ([nan, nan], [nan, nan], [0, 0]),
    ],
)
def test_nan_on_a_side_without_a_bound_is_not_read(lo, hi, nbd):
    zero = lambda a: None if a is None else np.nan_to_num(a, nan=0.0)
    expect = o.lbfgsb("rosenbrock", [-1.2, 1.0], zero(lo), zero(hi), nbd)
    got = o.lbfgsb("rosenbrock", [-1.2, 1.0], lo, hi, nbd)
    assert got[0] == expect[0] == CONVERGENCE and got[3] == expect[3]
    assert bits(got[1].fun) == bits(expect[1].fun) and got[2].tolist() == expect[2].tolist()


def call_driver(n, m, x):
    ctx = o.FxCtx(max(n, 0), None, 0)
    opt = o.LbfgsbOptions(m, 100, 100, 20, 1e7, 1e-5, 0.0)
    res = o.LbfgsbResult()
    status = o.lib.vexal_lbfgsb(
        o.objective("rosenbrock"), ctypes.addressof(ctx), n, x, None, None, None, ctypes.byref(opt), ctypes.byref(res)
    )
    return status, res, ctx.calls


I64_MIN, I64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "n, m",
    [
        (-1, 10),
        (I64_MIN, 10),
        (2, -16948),  # its work size alone is beyond memory
        (2, -(2**31)),
        (2, -(2**62)),
        (2, I64_MIN),
        (I64_MIN, I64_MIN),
        (2**62, 0),  # an absurd n with an invalid m
        (0, 2**62),
        (-5, I64_MAX),
    ],
)
def test_driver_sizes_checked_before_sizing(n, m):
    """n < 1 or m < 1 is invalid input whatever memory could hold: status 7,
    nothing allocated, nothing evaluated."""
    x = np.array([1.0, 2.0, 3.0, 4.0])
    status, res, calls = call_driver(n, m, x)
    assert status == res.status == ERROR and res.message == b"ERROR: invalid input"
    assert calls == 0 and res.nfev == 0 and res.nit == 0 and res.fun == 0.0 and res.success == 0
    assert x.tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "n, m",
    [
        (2, 2**31 - 1),  # 11 m^2 overflows 64 bits
        (2, 2**62),  # 2m wraps, m^2 overflows
        (2, I64_MAX),
        (2**62, 1),  # 3n and the byte counts overflow
        (2**61, 1),  # n doubles are 2^64 bytes
        (I64_MAX, I64_MAX),
        (4, 3 * 10**8),  # representable but far beyond memory
        (2**50, 2),  # the same with n
    ],
)
def test_driver_workspace_that_cannot_be_had(n, m):
    """A valid size too large for memory or for 64 bits is an allocation
    failure, never a wrapped small block."""
    x = np.array([1.0, 2.0, 3.0, 4.0])
    status, res, calls = call_driver(n, m, x)
    assert status == res.status == -1 and calls == 0
    assert res.message == b"ERROR: workspace allocation failed"
    assert res.nfev == 0 and res.nit == 0 and res.success == 0
    assert bits(res.fun) == bits(float("nan"))
    assert x.tolist() == [1.0, 2.0, 3.0, 4.0]


NONFINITE_STARTS = {
    # name: (objective, x0, (lo, hi, nbd) or None, params, value at the start, x at the end)
    "const inf": ("const", [1.0, 2.0], None, [inf], inf, [1.0, 2.0]),
    "const -inf": ("const", [1.0, 2.0], None, [-inf], -inf, [1.0, 2.0]),
    "const nan": ("const", [1.0, 2.0], None, [nan], nan, [1.0, 2.0]),
    "x0 nan": ("rosenbrock", [nan, 1.0], None, None, nan, [nan, 1.0]),
    "x0 inf": ("rosenbrock", [1.0, inf], None, None, inf, [1.0, inf]),
    "x0 -inf": ("double_well", [-inf], None, None, inf, [-inf]),
    # a finite value at a start point that is not finite is no solution either
    "x0 nan, value 0": ("rosenbrock", [nan], None, None, 0.0, [nan]),
    "x0 inf, const value": ("const", [inf, 1.0], None, [2.0], 2.0, [inf, 1.0]),
    "outside the half-plane": ("rosen_halfplane", [-0.5, 1.0], None, None, inf, [-0.5, 1.0]),
    # the start is projected onto an infinite bound before it is evaluated
    "lower bound +inf": ("rosenbrock", [0.0, 0.0], ([inf, 0.0], [0.0, 0.0], [1, 0]), None, inf, [inf, 0.0]),
    "fixed at -inf": ("double_well", [0.0, 3.0], ([0.0, -inf], [0.0, -inf], [0, 2]), None, inf, [0.0, -inf]),
}


@pytest.mark.parametrize("case", NONFINITE_STARTS)
def test_driver_nonfinite_start_value_is_no_solution(case):
    """A start point without a finite value ends the run after that single
    evaluation as a failure, whatever the gradient tolerance."""
    name, x0, box, params, value, x_end = NONFINITE_STARTS[case]
    lo, hi, nbd = box or (None, None, None)
    for pgtol in (1e-5, 0.0, -1.0, inf, nan):
        status, res, x, calls = o.lbfgsb(name, x0, lo, hi, nbd, params=params, pgtol=pgtol)
        assert status == res.status == ABNORMAL and res.success == 0
        assert res.message == b"ABNORMAL: line search failed"
        assert res.nfev == 1 == calls and res.nit == 0
        if params is not None:
            assert bits(res.fun) == bits(value)
        else:
            assert res.fun == value or (math.isnan(value) and math.isnan(res.fun))
        np.testing.assert_array_equal(x, x_end)
    status, _, x, calls = o.lbfgsb(name, x0, lo, hi, nbd, params=params, with_out=False)
    assert status == ABNORMAL and calls == 1


def test_driver_out_null():
    status, res, x, calls = o.lbfgsb("rosenbrock", [-1.2, 1.0], with_out=False)
    assert status == CONVERGENCE and calls > 0 and res.status == 0
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-4)


def recorded_objective(fun):
    points = []

    @o.OBJECTIVE
    def cb(xp, ctx):
        x = np.ctypeslib.as_array(ctypes.cast(xp, ctypes.POINTER(ctypes.c_double)), (2,)).copy()
        points.append(x)
        return fun(x)

    return cb, points


@pytest.mark.parametrize(
    "x0, fd_step, h",
    [
        ([0.0, 0.5], 0.0, [2.0**-26, 2.0**-26]),
        ([2.0**10, -3.0], 0.0, [2.0**-16, 3 * 2.0**-26]),
        ([0.0, 0.5], -1.0, [2.0**-26, 2.0**-26]),
        ([0.0, 0.5], nan, [2.0**-26, 2.0**-26]),
        ([0.0, 0.5], -inf, [2.0**-26, 2.0**-26]),
        ([2.0**10, 0.5], -inf, [2.0**-16, 2.0**-26]),
        ([0.3, 0.5], 1e-3, [1e-3, 1e-3]),
    ],
)
def test_forward_differences(x0, fd_step, h):
    def fun(x):
        return float((x[0] - 1.0) ** 2 + 3.0 * (x[1] + 2.0) ** 2)

    cb, points = recorded_objective(fun)
    x = np.array(x0)
    opt = o.LbfgsbOptions(5, 1, 0, 20, 1e7, 1e-5, fd_step)
    res = o.LbfgsbResult()
    o.lib.vexal_lbfgsb(
        ctypes.cast(cb, ctypes.c_void_p), None, 2, x, None, None, None, ctypes.byref(opt), ctypes.byref(res)
    )
    x0 = np.array(x0)
    assert points[0].tolist() == x0.tolist()
    assert points[1].tolist() == [x0[0] + h[0], x0[1]]
    assert points[2].tolist() == [x0[0], x0[1] + h[1]]
    f0 = fun(x0)
    g = np.array([(fun(points[1]) - f0) / h[0], (fun(points[2]) - f0) / h[1]])
    # first trial: unit length along -g (no bounds, empty memory)
    np.testing.assert_allclose(points[3], x0 - g / np.linalg.norm(g), rtol=0, atol=1e-15)


def run_recorded(fun, x0, lo=None, hi=None, nbd=None, maxiter=0, fd_step=0.0):
    cb, points = recorded_objective(fun)
    x = np.array(x0)
    opt = o.LbfgsbOptions(5, maxiter, 0, 20, 1e7, 1e-5, fd_step)
    res = o.LbfgsbResult()
    arr = lambda a, t: None if a is None else np.array(a, dtype=t)
    status = o.lib.vexal_lbfgsb(
        ctypes.cast(cb, ctypes.c_void_p),
        None,
        2,
        x,
        arr(lo, np.float64),
        arr(hi, np.float64),
        arr(nbd, np.int64),
        ctypes.byref(opt),
        ctypes.byref(res),
    )
    return status, res, x, points


def walled(x):
    # a wall just above x[1] = 0.5, the minimum of the quadratic beyond it
    return inf if x[1] > 0.5 else float((x[0] - 1.0) ** 2 + (x[1] - 5.0) ** 2)


def test_nonfinite_forward_value_takes_the_backward_difference():
    # x[1] + h lies beyond the wall: its component is the backward quotient,
    # divided by h itself, and the first step moves x[1] along it
    status, res, x, points = run_recorded(walled, [0.0, 0.5], maxiter=1)
    h = 2.0**-26
    x0 = np.array([0.0, 0.5])
    assert [p.tolist() for p in points[:4]] == [[0.0, 0.5], [h, 0.5], [0.0, 0.5 + h], [0.0, 0.5 - h]]
    f0 = walled(x0)
    g = np.array([(walled(points[1]) - f0) / h, (f0 - walled(points[3])) / h])
    assert g[1] == pytest.approx(-9.0, rel=1e-6)
    np.testing.assert_allclose(points[4], x0 - g / np.linalg.norm(g), rtol=0, atol=1e-15)
    assert res.nfev == len(points)


@pytest.mark.parametrize(
    "lo, hi, nbd, status, x_end, nfev",
    [
        # x[1] on its lower bound: the backward point is outside the box, so
        # the slope is unknown at the start and the run fails there
        ([0.0, 0.5], [0.0, 0.0], [0, 1], ABNORMAL, [0.0, 0.5], 3),
        # fixed: the core never moves it, its unknown slope counts as 0
        ([0.0, 0.5], [0.0, 0.5], [0, 2], CONVERGENCE, [1.0, 0.5], None),
        # room below: the backward slope (pointing up) holds x[1] on the upper bound
        ([0.0, 0.25], [0.0, 0.5], [0, 2], CONVERGENCE, [1.0, 0.5], None),
    ],
)
def test_backward_difference_stays_in_the_box(lo, hi, nbd, status, x_end, nfev):
    got, res, x, points = run_recorded(walled, [0.0, 0.5], lo, hi, nbd)
    assert got == res.status == status and res.nfev == len(points)
    np.testing.assert_allclose(x, x_end, rtol=0, atol=1e-6)
    assert all(p[1] >= lo[1] for p in points)
    if nfev is not None:
        assert res.nfev == nfev and res.nit == 0 and res.fun == walled(x)


# Starts whose value is finite and whose slope cannot be had: both neighbours
# of a coordinate overflow or hit a wall, or the backward one is outside the
# box. The run fails at the start with its value, after the start point and
# the differences up to that coordinate (the same through the exported driver
# on the test objectives and through the module on its own).
X_EDGE = 1.1579208912152411e77  # (x^2 - 1)^2 is finite here, one step above it is not
UNKNOWN_SLOPE_STARTS = {
    # name: (objective, x0, bounds, fd_step, nfev)
    "rosenbrock, step 1e200": ("rosenbrock", [-1.2, 1.0], None, 1e200, 3),
    "rosenbrock, step 1e200, a box": ("rosenbrock", [-1.2, 1.0], [(-1e300, 1e300)] * 2, 1e200, 3),
    "rosen_halfplane on its wall, step 1e200": ("rosen_halfplane", [0.0, 1.0], None, 1e200, 3),
    "double_well at the edge, on its lower bound": ("double_well", [X_EDGE], [(X_EDGE, None)], 0.0, 2),
    "double_well, the second variable at the edge": (
        "double_well",
        [0.5, X_EDGE],
        [(None, None), (X_EDGE, 2e77)],
        0.0,
        3,
    ),
}
# Starts at the edge of overflow where the backward difference gives the slope
# but L-BFGS-B cannot use it (its square overflows): a failure at the start,
# never a convergence.
EDGE_STARTS = {
    "double_well at the edge": ("double_well", [X_EDGE], None),
    "double_well at the edge, two variables": ("double_well", [X_EDGE, 0.5], None),
    "double_well at the edge, room below": ("double_well", [X_EDGE], [(-X_EDGE, None)]),
    "double_well at the edge, a box": ("double_well", [X_EDGE], [(-X_EDGE, X_EDGE)]),
    "double_well at the edge, on its upper bound": ("double_well", [X_EDGE], [(None, X_EDGE)]),
}


def both_paths(name, x0, bounds, params=None, **kw):
    """The run through the exported driver on the test objective and through
    run_lbfgsb on the module's own, each as (status, nit, nfev, fun, x)."""
    lo, hi, nbd = (None, None, None) if bounds is None else bound_arrays(bounds)
    status, res, x, calls = o.lbfgsb(name, x0, lo, hi, nbd, params=params, **kw)
    assert res.nfev == calls and res.success == (status == CONVERGENCE)
    r = run_lbfgsb(name, np.array(x0, dtype=np.float64), bounds, params, **kw)
    assert r["success"] == (r["status"] == CONVERGENCE)
    return {
        "driver": (status, res.nit, res.nfev, res.fun, x),
        "module": (r["status"], r["nit"], r["nfev"], r["fun"], r["x"]),
    }


def value(name, x):
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):
        if name == "double_well":
            return float(np.sum((x * x - 1.0) ** 2))
        if name == "rosen_halfplane" and x[0] < 0:
            return inf
        return float(rosen(x))


@pytest.mark.parametrize("case", UNKNOWN_SLOPE_STARTS)
def test_start_without_a_slope_is_no_solution(case):
    name, x0, bounds, fd_step, nfev = UNKNOWN_SLOPE_STARTS[case]
    for path, (status, nit, n_eval, fun, x) in both_paths(name, x0, bounds, fd_step=fd_step).items():
        assert (status, nit, n_eval) == (ABNORMAL, 0, nfev), path
        assert x.tolist() == x0 and fun == value(name, x0), path


@pytest.mark.parametrize("case", EDGE_STARTS)
def test_start_at_the_edge_of_overflow_is_no_solution(case):
    name, x0, bounds = EDGE_STARTS[case]
    assert math.isfinite(value(name, x0))
    for path, (status, nit, n_eval, fun, x) in both_paths(name, x0, bounds).items():
        assert (status, nit) == (ABNORMAL, 0), path
        assert n_eval >= 1 + len(x0) + 1, path  # the backward difference was taken
        assert x.tolist() == x0 and fun == value(name, x0), path


@pytest.mark.parametrize(
    "w, x0, bounds", [(1.5e154, 1.0, [(None, 1.0)]), (1e160, 1.0, [(None, 2.0)]), (1e160, -1.0, [(-1.0, None)])]
)
def test_gradient_whose_square_overflows_is_no_solution(w, x0, bounds):
    # g'g overflows in the Cauchy point, which leaves a NaN search direction:
    # no descent, so the run fails at the start instead of accepting the
    # unmoved start after a search along it
    for path, (status, nit, n_eval, fun, x) in both_paths("quad", [x0], bounds, [w, 0.0]).items():
        assert (status, nit, n_eval) == (ABNORMAL, 0, 2), path
        assert x.tolist() == [x0] and fun == 0.5 * w * x0 * x0, path


def walled_quad(centre, wall, island=None, radius=None):
    """Parameters of the walled_quad test objective: 0.5 |x - centre|^2 where each
    x[i] <= wall[i] or lies within radius[i] of island[i], +inf elsewhere."""
    n = len(centre)
    island = [0.0] * n if island is None else island
    radius = [-1.0] * n if radius is None else radius
    return np.concatenate([centre, wall, island, radius]).astype(np.float64)


WALLED = {
    # name: (x0, params, (lo, hi, nbd) or None, fd_step, status, x at the end or None)
    # a wall one step above the start: the previous rule read a zero slope
    # there and reported convergence at the start
    "wall beside the start": ([0.5], walled_quad([-3.0], [0.5]), None, 0.0, CONVERGENCE, [-3.0]),
    "wall beside one variable": (
        [0.5, 0.0],
        walled_quad([-3.0, 2.0], [0.5, 10.0]),
        None,
        0.0,
        CONVERGENCE,
        [-3.0, 2.0],
    ),
    "wall beside a variable on its lower bound": (
        [0.5, 0.0],
        walled_quad([-3.0, 2.0], [0.5, 10.0]),
        ([0.5, 0.0], [0.0, 0.0], [1, 0]),
        0.0,
        ABNORMAL,
        [0.5, 0.0],
    ),
    "wall beside a fixed variable": (
        [0.5, 0.0],
        walled_quad([-3.0, 2.0], [0.5, 10.0]),
        ([0.5, 0.0], [0.5, 0.0], [2, 0]),
        0.0,
        CONVERGENCE,
        [0.5, 2.0],
    ),
    # the first trial point lands on an island narrower than the step, lower
    # than the start but without a slope: the previous rule accepted it with
    # a zero gradient and reported convergence there
    "island of the line search": ([-1.0], walled_quad([4.0], [-0.8], [0.0], [0.05]), None, 0.1, ABNORMAL, None),
    "island beside one variable": (
        [-1.0, 0.0],
        walled_quad([4.0, 1.0], [-0.8, 5.0], [0.0, 0.0], [0.05, -1.0]),
        None,
        0.1,
        ABNORMAL,
        None,
    ),
}


@pytest.mark.parametrize("case", WALLED)
def test_driver_walls_and_islands(case):
    x0, params, box, fd_step, want, x_end = WALLED[case]
    lo, hi, nbd = box or (None, None, None)
    status, res, x, calls = o.lbfgsb("walled_quad", x0, lo, hi, nbd, params=params, fd_step=fd_step)
    assert status == res.status == want and res.nfev == calls
    n = len(x0)
    centre, wall, island, radius = params.reshape(4, n)
    # the end point lies in the domain, never on an island, with its value
    assert (x <= wall).all()
    assert res.fun == pytest.approx(0.5 * np.sum((x - centre) ** 2), rel=1e-15, abs=1e-300)
    if x_end is not None:
        np.testing.assert_allclose(x, x_end, rtol=0, atol=1e-6)
    if want == ABNORMAL and box is not None:
        assert x.tolist() == x0 and res.nit == 0


# ---------------------------------------------------------------------------
# The saved state itself, call by call, against SciPy's own reverse-
# communication routine (same array layout, int32 integers). Segment counts
# (isave[21], isave[32]) are not compared: SciPy's are not the number of
# Cauchy segments explored.


def scipy_setulb():
    try:
        from scipy.optimize import _lbfgsb

        return _lbfgsb.setulb
    except (ImportError, AttributeError):
        return None


@pytest.mark.skipif(scipy_setulb() is None, reason="SciPy's setulb is not available")
@pytest.mark.parametrize("case", ["bounded_rosenbrock4", "bounded_quad", "rosenbrock2"])
def test_saved_state_lockstep_with_scipy_setulb(case):
    fg, x0, bounds, _ = LOCKSTEP[case]
    x0 = np.array(x0, dtype=np.float64)
    n, m = len(x0), 5
    lo, hi, nbd = (np.zeros(n), np.zeros(n), np.zeros(n, np.int64)) if bounds is None else bound_arrays(bounds)
    ours = Setulb(n, m, x0, lo, hi, nbd)
    x, f, g = x0.copy(), np.array(0.0), np.zeros(n)
    wa = np.zeros(2 * m * n + 5 * n + 11 * m * m + 8 * m)
    iwa = np.zeros(3 * n, np.int32)
    task, ln_task, lsave = (np.zeros(k, np.int32) for k in (2, 2, 4))
    isave, dsave = np.zeros(44, np.int32), np.zeros(29)
    compared = [i for i in range(44) if i not in (21, 32)]
    for call in range(60):
        try:
            scipy_setulb()(
                m, x, lo, hi, nbd.astype(np.int32), f, g, 1e7, 1e-5, wa, iwa, task, lsave, isave, dsave, 20, ln_task
            )
        except TypeError:
            pytest.skip("SciPy's setulb has another signature")
        ours.step()
        assert ours.task.tolist() == task.tolist()
        assert ours.ln_task.tolist() == ln_task.tolist()
        assert ours.lsave.tolist() == lsave.tolist()
        assert ours.isave[compared].tolist() == isave[compared].tolist()
        assert ours.iwa[n : 2 * n].tolist() == iwa[n : 2 * n].tolist()
        np.testing.assert_allclose(ours.dsave, dsave, rtol=1e-8, atol=1e-12)
        np.testing.assert_allclose(ours.x, x, rtol=0, atol=1e-9)
        if task[0] == FG:
            f[()], g[:] = fg(x)
            ours.f[0], ours.g[:] = fg(ours.x)
        elif task[0] != NEW_X:
            break
