"""Bounded Nelder-Mead: the native driver against SciPy's Nelder-Mead (the same
simplex rules, bound handling and counters), its limits and edge cases."""

import ctypes
import math
import warnings

import numpy as np
import pytest
from scipy.optimize import minimize
from Vantorelimax._ckernels.optim._optim import run_neldermead

from native import address, f64, vp
from native.optim import FxCtx, NeldermeadOptions, NeldermeadResult, lib


def rosen(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


def double_well(x):
    return float(np.sum((x**2 - 1) ** 2))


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
        ref = minimize(
            PEERS[name],
            x0,
            method="Nelder-Mead",
            bounds=bounds,
            options=dict(xatol=1e-4, fatol=1e-4, maxiter=200 * len(x0), maxfev=200 * len(x0)),
        )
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
    res = NeldermeadResult()
    # n < 1: nothing read (a null options record is fine), x untouched.
    assert lib.vexal_neldermead(None, None, 0, x, None, None, None, None, ctypes.byref(res)) == -2
    assert res.status == -2 and res.nfev == 0 and np.isnan(res.fun) and res.success == 0
    assert res.message == b"ERROR: n must be >= 1"
    assert list(x) == [3.0, 4.0]

    # A null result record: x and the status still carry the outcome.
    ctx = FxCtx(2, None, 0)
    opt = NeldermeadOptions(0, 0, 1e-8, 1e-8)
    status = lib.vexal_neldermead(
        address("fixtures", "vexal_fx_rosenbrock"),
        ctypes.addressof(ctx),
        2,
        x,
        None,
        None,
        None,
        ctypes.byref(opt),
        None,
    )
    assert status == 0 and ctx.calls > 0
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-6)
    # Bound codes outside 0..3 act as free variables.
    x = np.array([-1.2, 1.0])
    lo, hi = np.array([5.0, 5.0]), np.array([-5.0, -5.0])
    nbd = np.array([7, -1], dtype=np.int64)
    ctx.calls = 0
    status = lib.vexal_neldermead(
        address("fixtures", "vexal_fx_rosenbrock"),
        ctypes.addressof(ctx),
        2,
        x,
        lo,
        hi,
        nbd,
        ctypes.byref(opt),
        ctypes.byref(res),
    )
    assert status == 0 and res.nfev == ctx.calls
    np.testing.assert_allclose(x, [1.0, 1.0], atol=1e-6)


def native_run(x, lo, hi, nbd, with_out=True):
    """The driver on the counting Rosenbrock fixture; returns (status, result, calls)."""
    ctx = FxCtx(len(x), None, 0)
    opt = NeldermeadOptions(0, 0, 1e-8, 1e-8)
    res = NeldermeadResult()
    arrays = [np.ascontiguousarray(a, dtype=t) for a, t in ((lo, np.float64), (hi, np.float64), (nbd, np.int64))]
    status = lib.vexal_neldermead(
        address("fixtures", "vexal_fx_rosenbrock"),
        ctypes.addressof(ctx),
        len(x),
        x,
        *arrays,
        ctypes.byref(opt),
        ctypes.byref(res) if with_out else None,
    )
    return status, res, ctx.calls


@pytest.mark.parametrize(
    "nbd, lo, hi",
    [
        ([2, 0], [1.0, 0.0], [0.0, 0.0]),
        ([1, 2], [0.0, 5.0], [0.0, -5.0]),  # the later variable
        ([2, 2], [-1.0, 1.0], [1.0, np.nextafter(1.0, 0.0)]),
    ],
)
def test_empty_box_is_refused_before_any_evaluation(nbd, lo, hi):
    x0 = [3.0, 4.0]
    x = np.array(x0)
    status, res, calls = native_run(x, lo, hi, nbd)
    assert status == res.status == -3 and res.message == b"ERROR: lower bound above upper bound"
    assert (res.nfev, res.nit, res.success, calls) == (0, 0, 0, 0) and np.isnan(res.fun)
    assert x.tolist() == x0
    status, _, calls = native_run(x, lo, hi, nbd, with_out=False)
    assert (status, calls) == (-3, 0) and x.tolist() == x0


@pytest.mark.parametrize(
    "nbd, lo, hi, check",
    [
        # lo > hi on a side the code does not read: an ordinary bounded problem
        ([1, 3], [0.5, 5.0], [-5.0, 2.0], lambda x: x[0] >= 0.5 and x[1] <= 2.0),
        ([0, 3], [9.0, 9.0], [-9.0, -9.0], lambda x: x[1] <= -9.0),
        ([2, 0], [0.5, 0.0], [0.5, -1.0], lambda x: x[0] == 0.5),  # lo = hi: a fixed coordinate
    ],
)
def test_bounds_on_unread_sides_are_no_error(nbd, lo, hi, check):
    x = np.array([3.0, 4.0])
    status, res, calls = native_run(x, lo, hi, nbd)
    assert status == res.status in (0, 1, 2) and res.nfev == calls > 0
    assert check(x)


# ---------------------------------------------------------------- exact replay
#
# The driver's results are fixed bit for bit by its rules: every evaluated
# point, the counters, the final vertex and its value. A literal transcription
# in Python floats (IEEE doubles, the same operations in the same order) must
# reproduce every point the native driver hands to the objective.

OBJFN = ctypes.CFUNCTYPE(f64, ctypes.POINTER(f64), vp)
INF, NAN = math.inf, math.nan


def nm_transcription(f, x0, lo=None, hi=None, nbd=None, maxiter=0, maxfun=0, xatol=1e-4, fatol=1e-4):
    """Bounded Nelder-Mead, step by step; returns (points, x, fun, nfev, nit, status)."""
    n = len(x0)
    maxiter = maxiter if maxiter > 0 else 200 * n
    maxfun = maxfun if maxfun > 0 else 200 * n
    points = []

    def evaluate(p):
        points.append(list(p))
        return f(list(p))

    has_bounds = nbd is not None
    if has_bounds:  # Python floats throughout: NumPy scalars would change sum() and **
        lo, hi, nbd = [float(v) for v in lo], [float(v) for v in hi], [int(v) for v in nbd]
    lb = [lo[i] if nbd[i] in (1, 2) else -INF for i in range(n)] if has_bounds else None
    ub = [hi[i] if nbd[i] in (2, 3) else INF for i in range(n)] if has_bounds else None

    def clip(v):
        if has_bounds:
            for i in range(n):
                if v[i] < lb[i]:
                    v[i] = lb[i]
                elif v[i] > ub[i]:
                    v[i] = ub[i]
        return v

    sim = [clip([float(v) for v in x0])]
    for k in range(n):
        row = list(sim[0])
        row[k] = (1.0 + 0.05) * row[k] if row[k] != 0.0 else 0.00025
        sim.append(row)
    if has_bounds:
        for row in sim:
            for j in range(n):
                s = row[j]
                if s > ub[j]:
                    s = 2.0 * ub[j] - s
                if s < lb[j]:
                    s = lb[j]
                elif s > ub[j]:
                    s = ub[j]
                row[j] = s
    fsim = [INF] * (n + 1)
    n_init = min(n + 1, maxfun)
    for k in range(n_init):
        fsim[k] = evaluate(sim[k])
    nfev = n_init

    def sort():
        for i in range(1, n + 1):
            key, keyrow = fsim[i], sim[i]
            j = i - 1
            while j >= 0 and fsim[j] > key:
                fsim[j + 1], sim[j + 1] = fsim[j], sim[j]
                j -= 1
            fsim[j + 1], sim[j + 1] = key, keyrow

    def nan_max(terms):
        acc = 0.0
        for t in terms:
            if math.isnan(t) or t > acc:
                acc = t
        return acc

    sort()
    nit = 1
    budget_out = False
    while nfev < maxfun and nit < maxiter:
        max_dx = nan_max(abs(sim[r][j] - sim[0][j]) for r in range(1, n + 1) for j in range(n))
        max_df = nan_max(abs(fsim[0] - fsim[r]) for r in range(1, n + 1))
        if max_dx <= xatol and max_df <= fatol:
            break
        xbar = []
        for j in range(n):
            s = 0.0
            for r in range(n):
                s += sim[r][j]
            xbar.append(s / n)
        worst = sim[n]
        xr = clip([2.0 * xbar[j] - worst[j] for j in range(n)])
        fxr = evaluate(xr)
        nfev += 1
        shrink = False
        if fxr < fsim[0]:
            xe = clip([3.0 * xbar[j] - 2.0 * worst[j] for j in range(n)])
            if nfev >= maxfun:
                budget_out = True
                break
            fxe = evaluate(xe)
            nfev += 1
            sim[n], fsim[n] = (xe, fxe) if fxe < fxr else (xr, fxr)
        elif fxr < fsim[n - 1]:
            sim[n], fsim[n] = xr, fxr
        elif fxr < fsim[n]:
            xc = clip([1.5 * xbar[j] - 0.5 * worst[j] for j in range(n)])
            if nfev >= maxfun:
                budget_out = True
                break
            fxc = evaluate(xc)
            nfev += 1
            if fxc <= fxr:
                sim[n], fsim[n] = xc, fxc
            else:
                shrink = True
        else:
            xcc = clip([0.5 * (xbar[j] + worst[j]) for j in range(n)])
            if nfev >= maxfun:
                budget_out = True
                break
            fxcc = evaluate(xcc)
            nfev += 1
            if fxcc < fsim[n]:
                sim[n], fsim[n] = xcc, fxcc
            else:
                shrink = True
        if shrink:
            for r in range(1, n + 1):
                sim[r] = clip([sim[0][j] + 0.5 * (sim[r][j] - sim[0][j]) for j in range(n)])
                if nfev >= maxfun:
                    budget_out = True
                    break
                fsim[r] = evaluate(sim[r])
                nfev += 1
            if budget_out:
                break
        nit += 1
        sort()
    if budget_out:
        sort()
    status = 1 if nfev >= maxfun else 2 if nit >= maxiter else 0
    return points, sim[0], fsim[0], nfev, nit, status


def nm_native(f, x0, lo=None, hi=None, nbd=None, maxiter=0, maxfun=0, xatol=1e-4, fatol=1e-4):
    """The native driver on a recording Python objective; same return as the transcription."""
    n = len(x0)
    points = []

    @OBJFN
    def objective(p, ctx):
        v = [p[i] for i in range(n)]
        points.append(v)
        return f(v)

    x = np.array(x0, dtype=np.float64)
    arrays = [
        None if a is None else np.ascontiguousarray(a, dtype=t)
        for a, t in ((lo, np.float64), (hi, np.float64), (nbd, np.int64))
    ]
    opt, res = NeldermeadOptions(maxiter, maxfun, xatol, fatol), NeldermeadResult()
    status = lib.vexal_neldermead(ctypes.cast(objective, vp), None, n, x, *arrays, ctypes.byref(opt), ctypes.byref(res))
    assert status == res.status and res.success == (status == 0)
    return points, list(x), res.fun, res.nfev, res.nit, res.status


def bits(values):
    return [float(v).hex() for v in values]


def py_rosen(x):
    s = 0.0
    for i in range(len(x) - 1):
        s += 100.0 * (x[i + 1] - x[i] * x[i]) ** 2 + (1.0 - x[i]) ** 2
    return s


def py_well(x):
    return sum((v * v - 1.0) ** 2 for v in x)


def py_quad(x):
    return sum(0.5 * (1.0 + 7.0 * i) * (v - 0.3 * i) ** 2 for i, v in enumerate(x))


def py_steps(x):
    # a staircase: plateaus give equal values, so the sort's tie order matters
    return math.floor(4.0 * py_well(x)) / 4.0


def py_const(x):
    return 1.0


def py_nan_right(x):
    # NaN on one side: NaN keys in the sort, NaN reflections, no convergence there
    return NAN if x[0] > 1.2 else py_rosen(x)


def py_inf_left(x):
    return INF if x[0] < 0.0 else py_rosen(x)


def py_signed_zero(x):
    # depends on the sign of zeros, so -0.0 and +0.0 points must come out alike
    return sum(math.copysign(1.0, v) * (v * v + 0.1) for v in x) + py_well(x)


REPLAY = [
    # (objective, x0, bounds as (lo, hi, nbd) or None, options)
    (py_rosen, [-1.2, 1.0], None, {}),
    (py_rosen, [0.0, 0.0, 0.0], None, {}),
    (py_rosen, [-1.2, 1.0, -1.2, 1.0, -1.2, 1.0, -1.2, 1.0, -1.2, 1.0], None, {}),
    (py_rosen, [2.0, -1.0, 0.5, 1.5, -0.5, 0.0, 1.0], None, {"xatol": 1e-8, "fatol": 1e-10}),
    (py_well, list(np.linspace(0.2, 2.5, 10)), None, {}),
    (py_well, [0.3, -0.2, 2.5, 0.0, 1.1], None, {"maxiter": 40}),
    (py_quad, list(np.linspace(2.0, -3.0, 13)), None, {"maxfun": 900}),
    (py_quad, [5.0], None, {"xatol": 1e-12, "fatol": 1e-14}),
    (py_steps, [0.3, -0.2, 2.5, 0.7], None, {}),
    (py_steps, list(np.linspace(-1.5, 1.5, 9)), None, {"maxfun": 700}),
    # sizes around the centroid's blocks of 8 and 2 coordinates
    (py_well, list(np.linspace(-1.7, 2.2, 8)), None, {}),
    (py_rosen, list(np.linspace(-1.0, 1.6, 16)), None, {"maxfun": 1200}),
    (py_quad, list(np.linspace(1.0, -2.0, 17)), None, {"maxfun": 1000}),
    (py_steps, list(np.linspace(-0.9, 1.3, 19)), None, {"maxfun": 800}),
    (py_const, [1.0, 2.0, 3.0], None, {"xatol": 1e-6}),
    (py_nan_right, [1.0, 1.0, 0.5], None, {"maxfun": 400}),
    (py_inf_left, [0.02, 1.0, 0.3], None, {}),
    (py_signed_zero, [0.0, -0.0, 0.5], None, {"maxfun": 300}),
    # bounds: both sides, lower only, upper only, codes outside 0..3, start outside the box
    (py_rosen, [-1.2, 1.0], ([-2.0, 0.0], [0.5, 2.0], [2, 3]), {}),
    (py_rosen, [2.0, 3.0, -4.0], ([-1.0, -1.0, 0.0], [1.0, 1.0, 0.0], [2, 2, 1]), {}),
    (py_well, [1.0, 2.0, -1.0, 0.5], ([0.0, 0.0, -1.0, 0.0], [1.0, 1.5, 0.0, 0.5], [3, 2, 1, 2]), {}),
    (
        py_well,
        list(np.linspace(-2.0, 2.0, 10)),
        (list(np.full(10, -0.5)), list(np.full(10, 0.75)), [2, 1, 3, 0, 7, 2, 2, -1, 3, 1]),
        {},
    ),
    (py_steps, [0.9, 0.1, -0.4], ([0.0, -1.0, -1.0], [1.0, 0.1, 1.0], [2, 2, 2]), {}),
]


@pytest.mark.parametrize("f,x0,box,options", REPLAY)
def test_exact_replay_of_every_evaluation(f, x0, box, options):
    lo, hi, nbd = box if box is not None else (None, None, None)
    want = nm_transcription(f, x0, lo, hi, nbd, **options)
    got = nm_native(f, x0, lo, hi, nbd, **options)
    assert len(got[0]) == len(want[0]) == got[3]
    for k, (p, q) in enumerate(zip(got[0], want[0])):
        assert bits(p) == bits(q), f"evaluation {k}"
    assert bits(got[1]) == bits(want[1]) and bits([got[2]]) == bits([want[2]])
    assert got[3:] == want[3:]


def test_exact_replay_under_every_budget():
    # Each budget ends the run at a different step: after a reflection, before an
    # expansion or a contraction, in the middle of a shrink.
    for f, x0 in [(py_rosen, [3.0, -2.0, 0.5]), (py_steps, [0.3, -0.2, 2.5, 0.7]), (py_nan_right, [1.0, 1.0, 0.5])]:
        for budget in range(1, 80):
            for maxiter in (0, budget // 3 + 1):
                want = nm_transcription(f, x0, maxfun=budget, maxiter=maxiter, xatol=0, fatol=0)
                got = nm_native(f, x0, maxfun=budget, maxiter=maxiter, xatol=0, fatol=0)
                assert [bits(p) for p in got[0]] == [bits(p) for p in want[0]], (f.__name__, budget)
                assert (
                    bits(got[1]) == bits(want[1])
                    and got[2:] == want[2:]
                    or (math.isnan(got[2]) and math.isnan(want[2]) and got[3:] == want[3:])
                )


# Runs of the built-in objectives through run_neldermead against the
# transcription, whose objective is the built-in one itself: a run with a
# budget of one evaluation returns the value at its start point exactly. This
# covers the entry point's plumbing of bounds and params as well, and holds for
# any order in which a build sums the objectives.
QUAD10 = np.concatenate([np.logspace(0, 3, 10), np.linspace(-1.0, 1.0, 10)])
BUILTIN_RUNS = [
    ("rosenbrock", np.tile([-1.2, 1.0], 5), None, None, {}),
    ("rosenbrock", np.linspace(1.5, 0.5, 10), None, None, {}),
    ("quad", np.linspace(2.0, -3.0, 10), None, QUAD10, {}),
    ("double_well", np.linspace(0.2, 2.5, 10), None, None, {}),
    ("rosen_halfplane", np.linspace(0.01, 0.5, 10), None, None, {}),
    ("rosen_halfplane", np.linspace(-0.5, 1.5, 7), None, None, {}),
    ("rosenbrock", np.linspace(-1.0, 2.0, 13), [(-0.5, 1.5)] * 13, None, {"maxfun": 1500}),
    (
        "double_well",
        np.linspace(-2.0, 2.0, 10),
        ([(-0.5, 0.75), (None, 0.5), (0.2, None), (None, None)] * 3)[:10],
        None,
        {},
    ),
    ("quad", np.linspace(2.0, -3.0, 10), [(0.0, 1.0)] * 10, QUAD10, {"xatol": 1e-8, "fatol": 1e-8}),
    ("double_well", np.array([0.3]), None, None, {"xatol": 1e-10, "fatol": 1e-12}),
]


@pytest.mark.parametrize("name,x0,bounds,params,options", BUILTIN_RUNS)
def test_builtin_objectives_replay_exactly(name, x0, bounds, params, options):
    def builtin(p):
        return run_neldermead(name, np.array(p), None, params, maxfun=1)["fun"]

    box = (None, None, None)
    if bounds is not None:
        box = (
            [0.0 if lb is None else lb for lb, _ in bounds],
            [0.0 if ub is None else ub for _, ub in bounds],
            [(3 - (lb is not None)) if ub is not None else int(lb is not None) for lb, ub in bounds],
        )
    _, x, fun, nfev, nit, status = nm_transcription(builtin, x0, *box, **options)
    r = run_neldermead(name, x0, bounds, params, **options)
    assert bits(r["x"]) == bits(x) and bits([r["fun"]]) == bits([fun])
    assert (r["nfev"], r["nit"], r["status"]) == (nfev, nit, status)
