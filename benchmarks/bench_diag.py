"""Residual diagnostics against statsmodels (Breusch-Godfrey, Breusch-Pagan,
Ljung-Box, Jarque-Bera, CUSUM) and the HAC Wald tests against a NumPy
implementation of the same formulas, per call at n = 200 (the Wald tests also
at n = 10^4), measured in the same run (ratio = our time / the peer's time).
Kernels are called through ctypes with pointers prepared once, so the ratio
carries one foreign call per statistic."""

import ctypes
import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import Vantorelimax._ckernels.monte_carlo._arenas as _arenas  # noqa: E402

from _timing import per_call, row  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import statsmodels.api as sm
    from statsmodels.stats.diagnostic import (
        acorr_breusch_godfrey,
        acorr_ljungbox,
        het_breuschpagan,
        recursive_olsresiduals,
    )
    from statsmodels.stats.stattools import jarque_bera

LIB = ctypes.CDLL(_arenas.__file__)
P, I, C = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int


class ArenaSize(ctypes.Structure):
    _fields_ = [("n_float", ctypes.c_int64), ("n_int", ctypes.c_int64)]


def fn(name, restype, *argtypes):
    f = getattr(LIB, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f


bg = fn("vexal_bg_stat", C, P, P, I, I, I, P, P)
bg_size = fn("vexal_bg_arena_size", ArenaSize, I, I, I)
bp = fn("vexal_bp_stat", C, P, P, I, I, I, P, P)
lb = fn("vexal_lb_stat", C, P, I, I, P, P, P)
jb = fn("vexal_jb_stat", C, P, I, P)
cusum = fn("vexal_cusum_stat", C, P, P, I, I, P, P)
cusum_size = fn("vexal_cusum_arena_size", ArenaSize, I, I)
wald_fns = {
    k: fn(f"vexal_wald_{k}_hac", C, P, P, I, I, C, C, I, P, P, P) for k in ("mean", "covariance", "second_moment")
}
wald_sizes = {k: fn(f"vexal_wald_{k}_hac_arena_size", ArenaSize, I, I) for k in wald_fns}


def ptr(a):
    return a.ctypes.data


# ---- NumPy implementation of the Wald formulas (the peer of the HAC tests)


def np_weights(L, kernel):
    x = np.arange(1, L + 1) / (L + 1)
    if kernel == 0:
        return 1 - x
    z = 6 * np.pi * x / 5
    return 25 / (12 * np.pi**2 * x * x) * (np.sin(z) / z - np.cos(z))


def np_andrews(r, kernel):
    c, q = {0: (1.1447, 1.0), 2: (1.3221, 2.0)}[kernel]
    n = len(r)
    ls = []
    for y in r.T:
        if np.var(y) <= (n * np.finfo(float).eps) ** 2 * np.mean(y * y):  # no spread, in any units
            continue
        rho = np.clip(y[:-1] @ y[1:] / (y[:-1] @ y[:-1]), -0.999, 0.999)
        alpha = 2 * rho * (1 + rho) / (1 - rho) ** 2
        ls.append(max(int(c * (alpha * n) ** (1 / (2 * q + 1))), 1) if alpha > 0 else 1)
    return int(np.median(ls)) if ls else 1


def np_wald(moments, target, kernel, andrews):
    n = len(moments)
    mean = moments.mean(axis=0)
    r = moments - mean
    L = np_andrews(r, kernel) if andrews else int(4 * (n / 100) ** (2 / 9))
    L = min(L, n - 1)
    omega = r.T @ r
    for j, w in enumerate(np_weights(L, kernel), start=1):
        g = r[:-j].T @ r[j:]
        omega += w * (g + g.T)
    omega /= n
    dev = mean - target
    return n * dev @ np.linalg.solve(omega, dev)


def np_outer(x):
    i, j = np.triu_indices(x.shape[1])
    return x[:, i] * x[:, j]


def wald_lines(n, rng, target_ratio):
    """The three HAC Wald tests at n observations against the NumPy estimator."""
    out = np.zeros(1)
    for kind, q in (("mean", 5), ("mean", 10), ("covariance", 3), ("second_moment", 4)):
        g = np.ascontiguousarray(rng.standard_normal((n, q)) + 0.3)
        if kind == "mean":
            moments, target = g, np.zeros(q)
        elif kind == "covariance":
            moments, target = np_outer(g - g.mean(axis=0)), np.eye(q)
        else:
            moments, target = np_outer(g), np.eye(q)
        tgt = np.ascontiguousarray(target)
        tvec = target if kind == "mean" else target[np.triu_indices(q)]
        size = wald_sizes[kind](n, q)
        a, piv = np.zeros(size.n_float), np.zeros(size.n_int, dtype=np.int64)
        for kernel, mode, label in ((0, 1, "Bartlett/Wooldridge"), (2, 2, "QS/Andrews")):
            f = wald_fns[kind]
            f(ptr(g), ptr(tgt), n, q, kernel, mode, 0, ptr(a), ptr(piv), ptr(out))
            assert np.isclose(out[0], np_wald(moments, tvec, kernel, mode == 2), rtol=1e-6), (kind, label)
            ours = per_call(lambda: f(ptr(g), ptr(tgt), n, q, kernel, mode, 0, ptr(a), ptr(piv), ptr(out)))
            if kind == "mean":
                peer = per_call(lambda: np_wald(g, tvec, kernel, mode == 2))
            else:  # the peer forms its moments too
                mk = (lambda: np_outer(g - g.mean(axis=0))) if kind == "covariance" else (lambda: np_outer(g))
                peer = per_call(lambda: np_wald(mk(), tvec, kernel, mode == 2))
            print(row(f"Wald {kind} n={n} q={q} {label}", ours, peer, "NumPy", target_ratio))


def main():
    n = 200
    rng = np.random.default_rng(0)
    out = np.zeros(1)
    print(f"n = {n}; targets: statsmodels ratio <= 0.05 (20x faster), HAC/Wald vs NumPy <= 1 (<= 0.5 at n = 10^4)")
    for K in (3, 9):
        X = rng.standard_normal((n, K))
        y = X @ np.ones(K) + rng.standard_normal(n) * np.exp(0.3 * X[:, 0])
        Xc = np.ascontiguousarray(sm.add_constant(X))
        res = sm.OLS(y, Xc).fit()
        eps = np.ascontiguousarray(res.resid)
        Xa = np.ascontiguousarray(X)
        lags = 4
        a = np.zeros(bg_size(n, K, lags).n_float)
        ours = per_call(lambda: bg(ptr(eps), ptr(Xa), n, K, lags, ptr(a), ptr(out)))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer = per_call(lambda: acorr_breusch_godfrey(res, nlags=lags))
        print(row(f"Breusch-Godfrey p={K + 1 + lags}", ours, peer, "statsmodels", 0.05))
        p = K + 1
        a = np.zeros(n + 2 * (p + p * p))
        ours = per_call(lambda: bp(ptr(eps), ptr(Xc), n, p, 1, ptr(a), ptr(out)))
        peer = per_call(lambda: het_breuschpagan(eps, Xc, robust=True))
        print(row(f"Breusch-Pagan robust p={p}", ours, peer, "statsmodels", 0.05))
        a = np.zeros(cusum_size(n, p).n_float)
        yy = np.ascontiguousarray(y)
        ours = per_call(lambda: cusum(ptr(yy), ptr(Xc), n, p, ptr(a), ptr(out)))
        peer = per_call(lambda: recursive_olsresiduals(res))
        print(row(f"CUSUM p={p}", ours, peer, "statsmodels", 0.05))

    x = np.ascontiguousarray(eps)
    L = 10
    z, ac = np.zeros(n), np.zeros(L + 1)
    ours = per_call(lambda: lb(ptr(x), n, L, ptr(z), ptr(ac), ptr(out)))
    peer = per_call(lambda: acorr_ljungbox(x, lags=[L]))
    print(row(f"Ljung-Box L={L}", ours, peer, "statsmodels", 0.05))
    ours = per_call(lambda: jb(ptr(x), n, ptr(out)))
    peer = per_call(lambda: jarque_bera(x))
    print(row("Jarque-Bera", ours, peer, "statsmodels", 0.05))

    wald_lines(n, rng, 1.0)
    wald_lines(10_000, rng, 0.5)


if __name__ == "__main__":
    main()
