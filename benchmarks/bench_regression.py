"""Regression solvers against scikit-learn at n = 200, p = 20 (Gram given to the
penalised solvers): time per call of this library through ctypes (binding
overhead included), of the peer in the same run, and their ratio."""
import sys
import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet, Lasso, Ridge, enet_path, lars_path_gram

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from native.regression import lib  # noqa: E402

REPEATS = 7


def per_call(fn, budget=0.25):
    """Median over REPEATS of the mean time per call, in seconds."""
    fn()
    t0 = time.perf_counter()
    fn()
    once = max(time.perf_counter() - t0, 1e-7)
    inner = max(1, int(budget / REPEATS / once))
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
    return float(np.median(times))


def report(name, ours, peer, peer_name):
    print(f"{name:<28} ours {ours * 1e6:9.1f} us   {peer_name:<22} {peer * 1e6:9.1f} us   "
          f"ratio {peer / ours:7.1f}x")


def main():
    warnings.simplefilter("ignore", ConvergenceWarning)
    rng = np.random.default_rng(20261215)
    n, p = 200, 20
    Z = rng.standard_normal((n, p))
    X = Z + 0.5 * Z[:, [0]]  # correlated columns, so the lasso path has some work to do
    beta = np.zeros(p)
    beta[:6] = [2.0, -1.5, 1.0, 0.5, -0.5, 0.25]
    y = X @ beta + rng.standard_normal(n)
    XtX = X.T @ X
    Xty = X.T @ y
    G = XtX / n
    g = Xty / n
    a_max = np.abs(g).max()
    alpha = 0.05 * a_max
    l1_ratio = 0.5
    tol, max_iter = 1e-10, 10000

    # Ridge: X and y in, the Gram matrix formed by the solver.
    coef, L, dof, st = np.empty(p), np.empty(p * p), np.empty(1), np.empty(1, np.int64)
    Gs, Gu, gs, col = np.empty(p * p), np.empty(p * p), np.empty(p), np.empty(p)
    ridge_alpha = 0.1
    ours = per_call(lambda: lib.vexal_chol_solve_L2(X, y, n, p, ridge_alpha, 0, coef, L, dof, st,
                                                    Gs, Gu, gs, col))
    sk = Ridge(alpha=n * ridge_alpha, fit_intercept=False)
    peer = per_call(lambda: sk.fit(X, y))
    assert np.allclose(coef, sk.coef_, atol=1e-10)
    report("ridge", ours, peer, "Ridge.fit")

    # Lasso by coordinate descent on the Gram matrix.
    Gcoef = np.empty(p)
    ours = per_call(lambda: lib.vexal_lasso_gram_cd(G, g, p, alpha, max_iter, tol, coef, Gcoef))
    sk = Lasso(alpha=alpha, fit_intercept=False, precompute=XtX, tol=1e-8, max_iter=max_iter)
    peer = per_call(lambda: sk.fit(X, y))
    assert np.allclose(coef, sk.coef_, atol=1e-6)
    report("lasso (coordinate descent)", ours, peer, "Lasso.fit(precompute)")

    # Elastic net by coordinate descent from zero.
    zero = np.zeros(p)
    a1, a2 = alpha * l1_ratio, alpha * (1 - l1_ratio)
    ours = per_call(lambda: lib.vexal_en_gram_cd(G, g, p, a1, a2, zero, max_iter, tol, coef, Gcoef))
    sk = ElasticNet(alpha=alpha, l1_ratio=l1_ratio, fit_intercept=False, precompute=XtX, tol=1e-8,
                    max_iter=max_iter)
    peer = per_call(lambda: sk.fit(X, y))
    assert np.allclose(coef, sk.coef_, atol=1e-6)
    report("elastic net", ours, peer, "ElasticNet.fit(prec.)")

    # LARS-lasso path on the unscaled Gram matrix.
    mi = 200
    lam, B, nk, work = np.empty(mi + 1), np.empty((mi + 1) * p), np.empty(1, np.int64), np.empty(p * p + 8 * p)
    ours = per_call(lambda: lib.vexal_lars_lasso_gram(XtX, Xty, p, mi, 1e-10, lam, B, nk, work))
    peer = per_call(lambda: lars_path_gram(Xty, XtX, n_samples=n, method="lasso", max_iter=mi))
    alphas_sk = lars_path_gram(Xty, XtX, n_samples=n, method="lasso", max_iter=mi)[0]
    assert nk[0] == alphas_sk.size and np.allclose(lam[: nk[0]] / n, alphas_sk, atol=1e-9)
    report(f"LARS-lasso path ({nk[0]} knots)", ours, peer, "lars_path_gram")

    # A 50-point warm-started elastic-net path.
    grid = np.geomspace(a_max, 1e-3 * a_max, 50)
    coefs, sts, beta_s = np.empty(50 * p), np.empty(50, np.int64), np.empty(p)
    ours = per_call(lambda: lib.vexal_en_gram_cd_path(G, g, p, grid, 50, l1_ratio, max_iter, tol,
                                                      coefs, sts, Gcoef, beta_s))
    peer = per_call(lambda: enet_path(X, y, l1_ratio=l1_ratio, alphas=grid, precompute=XtX, Xy=Xty,
                                      tol=1e-8, max_iter=max_iter))
    ref = enet_path(X, y, l1_ratio=l1_ratio, alphas=grid, precompute=XtX, Xy=Xty, tol=1e-8,
                    max_iter=max_iter)[1].T
    assert np.allclose(coefs.reshape(50, p), ref, atol=1e-5)
    report("elastic-net path (50)", ours, peer, "enet_path")

    # OLS, for reference against NumPy's least squares.
    ours = per_call(lambda: lib.vexal_ols_chol_solve(X, y, n, p, coef, L, st, Gs, gs))
    peer = per_call(lambda: np.linalg.lstsq(X, y, rcond=None))
    report("OLS", ours, peer, "numpy.linalg.lstsq")


if __name__ == "__main__":
    main()
