"""L-BFGS-B: vexal_lbfgsb on compiled objectives (one ctypes call per full
solve, forward differences) against SciPy's minimize(method='L-BFGS-B') on
the same functions in NumPy (2-point differences), from the same start.
Nelder-Mead: run_neldermead (the module entry point, end to end) on its four
built-in objectives against SciPy's minimize(method='Nelder-Mead') with the
same limits and tolerances; each pair is checked to make the same number of
evaluations and iterations and to stop at the same point before it is timed,
so the ratio is a ratio of whole solves of equal length.
SciPy runs with its BLAS on one thread: on a loaded machine its threaded BLAS
makes these tiny solves many times slower, which would flatter the ratio."""

import ctypes
import sys
import warnings
from pathlib import Path

import numpy as np
from scipy.optimize import minimize
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
from Vantorelimax._ckernels.optim._optim import run_neldermead  # noqa: E402

from _timing import per_call, row  # noqa: E402
from native import optim as o  # noqa: E402

# Limits high enough for full solves at n = 100.
MAXITER, MAXFUN = 100000, 1000000
PEER_OPTIONS = {"maxiter": MAXITER, "maxfun": MAXFUN}
# Largest difference in evaluations from SciPy's run, in percent.
NFEV_TARGET = 10


def rosen(x):
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))


def double_well(x):
    return float(np.sum((x * x - 1.0) ** 2))


def rosen_halfplane(x):
    return np.inf if x[0] < 0.0 else rosen(x)


def make_quad(n):
    w = np.logspace(0, 3, n)
    c = np.linspace(-1.0, 1.0, n)
    return (lambda x: float(np.sum(0.5 * w * (x - c) ** 2))), np.concatenate([w, c])


def solver(name, n, params):
    """A closure running one full native solve; returns (x, nfev, status)."""
    p = None if params is None else np.ascontiguousarray(params)
    ctx = o.FxCtx(n, None if p is None else p.ctypes.data, 0)
    opt = o.LbfgsbOptions(10, MAXITER, MAXFUN, 20, 1e7, 1e-5, 0.0)
    res = o.LbfgsbResult()
    fn, pctx, popt, pres = o.objective(name), ctypes.addressof(ctx), ctypes.byref(opt), ctypes.byref(res)
    call = o.lib.vexal_lbfgsb

    def run(x0, keep=(ctx, p)):  # keep the context alive with the closure
        x = x0.copy()
        call(fn, pctx, n, x, None, None, None, popt, pres)
        return x, res.nfev, res.status

    return run


def main():
    with threadpool_limits(1):
        bench()
        bench_neldermead()


def bench():
    print(
        "full solves, m = 10, factr = 1e7, pgtol = 1e-5; targets: ratio <= 1/15 at n = 2, "
        f"<= 1/30 at n >= 10, nfev within {NFEV_TARGET} %"
    )
    for n in (2, 10, 30, 100):
        quad, qparams = make_quad(n)
        cases = [
            ("rosenbrock", rosen, None, np.tile([-1.2, 1.0], n // 2)),
            ("quad", quad, qparams, np.linspace(2.0, -3.0, n)),
            ("double_well", double_well, None, np.linspace(0.2, 2.5, n)),
        ]
        for name, fun, params, x0 in cases:
            run = solver(name, n, params)
            x, nfev, status = run(x0)
            peer = minimize(fun, x0, method="L-BFGS-B", options=PEER_OPTIONS)
            # both converge, or both stop at the evaluation limit
            assert status == (4 if peer.success else 5), (name, n, status, peer.message)
            if status == 4:
                assert np.allclose(x, peer.x, atol=1e-3), (name, n)
            t_ours = per_call(lambda: run(x0), min_time=0.02, repeats=5)
            t_peer = per_call(
                lambda: minimize(fun, x0, method="L-BFGS-B", options=PEER_OPTIONS), min_time=0.02, repeats=5
            )
            target = 1 / 15 if n == 2 else 1 / 30
            label = f"{name} n={n}" + ("" if status == 4 else " (limit)")
            change = 100 * (nfev / peer.nfev - 1)
            print(
                row(label, t_ours, t_peer, "SciPy L-BFGS-B", target)
                + f"   nfev {nfev} vs {peer.nfev} ({change:+.1f} %, target within {NFEV_TARGET:g} %: "
                + ("ok)" if abs(change) <= NFEV_TARGET else "MISSES)")
            )


def bench_neldermead(n=10, target=0.01):
    """Full Nelder-Mead solves at the default limits (200 n evaluations and
    iterations, xatol = fatol = 1e-4): two runs that converge (rosenbrock, and
    rosen_halfplane from a start beside its wall, so that some trial points
    land on +inf) and two that spend the whole budget."""
    print(
        f"Nelder-Mead, n = {n}, whole solves of equal nfev vs SciPy minimize(method='Nelder-Mead'); "
        f"target: ratio <= {target:g}"
    )
    quad, qparams = make_quad(n)
    peer_options = {"maxiter": 200 * n, "maxfev": 200 * n, "xatol": 1e-4, "fatol": 1e-4}
    cases = [
        ("rosenbrock", rosen, None, np.linspace(1.5, 0.5, n)),
        ("quad", quad, qparams, np.linspace(2.0, -3.0, n)),
        ("double_well", double_well, None, np.linspace(0.2, 2.5, n)),
        ("rosen_halfplane", rosen_halfplane, None, np.linspace(0.01, 0.5, n)),
    ]
    for name, fun, params, x0 in cases:

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the budget-limited runs warn
                return minimize(fun, x0, method="Nelder-Mead", options=peer_options)

        ours = run_neldermead(name, x0, None, params)
        ref = peer()
        # the same run: counters, outcome and end point
        assert (ours["nfev"], ours["nit"], ours["status"]) == (ref.nfev, ref.nit, ref.status), (
            name,
            ours["nfev"],
            ref.nfev,
            ours["nit"],
            ref.nit,
        )
        assert np.allclose(ours["x"], ref.x, rtol=1e-9, atol=1e-12), name
        assert np.isclose(ours["fun"], ref.fun, rtol=1e-9, atol=1e-15), name
        t_ours = per_call(lambda: run_neldermead(name, x0, None, params), min_time=0.05, repeats=7)
        t_peer = per_call(peer, min_time=0.1, repeats=5)
        label = f"NM {name} n={n}" + ("" if ours["status"] == 0 else " (limit)")
        print(
            row(label, t_ours, t_peer, "SciPy Nelder-Mead", target)
            + f"   nfev {ours['nfev']}, ours {t_ours / ours['nfev'] * 1e9:.0f} ns/eval"
        )


if __name__ == "__main__":
    main()
