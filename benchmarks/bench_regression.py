"""Regression solvers against scikit-learn at n = 200, p = 20, Gram matrix given
to the penalised solvers. Prints the time per call of this library through
ctypes (the tests' bindings on NumPy arrays, binding overhead included), of the
peer measured in the same run (medians of repeats), and ratio = our time / the
peer's.

Both sides run at tol 1e-8 (ours: the last moves, each in its coordinate's
own scale relative to the size of the fit; scikit-learn: its duality gap); the
largest coefficient error of each against a tightly converged reference is
printed alongside. The LARS-lasso path is also timed at the sizes of
LARS_SIZES, with its target ratio."""

import sys
import warnings
from pathlib import Path

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ElasticNet, Lasso, Ridge, enet_path, lars_path_gram

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import per_call, row  # noqa: E402  (peers' BLAS on one thread)
from native.regression import lib  # noqa: E402

TOL, MAX_ITER = 1e-8, 100000


def report(name, ours, peer, peer_name, errs=None):
    line = row(name, ours, peer, peer_name)
    if errs is not None:
        line += f"   max coef error ours {errs[0]:.1e}, peer {errs[1]:.1e}"
    print(line, flush=True)


def data(correlated, seed=20261215, n=200, p=20):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if correlated:
        X = X + 0.5 * X[:, [0]]
    beta = np.zeros(p)
    beta[:6] = [2.0, -1.5, 1.0, 0.5, -0.5, 0.25]
    y = X @ beta + rng.standard_normal(n)
    return X, y


def run(label, X, y, per_fit=True):
    n, p = X.shape
    XtX, Xty = X.T @ X, X.T @ y
    G, g = XtX / n, Xty / n
    a_max = np.abs(g).max()
    alpha, l1_ratio = 0.05 * a_max, 0.5
    coef, Gcoef = np.empty(p), np.empty(p)

    if per_fit:
        # Ridge: X and y in, the Gram matrix formed by the solver.
        L, dof, st = np.empty(p * p), np.empty(1), np.empty(1, np.int64)
        Gs, Gu, gs, col = np.empty(p * p), np.empty(p * p), np.empty(p), np.empty(p)
        ra = 0.1
        ours = per_call(lambda: lib.vexal_chol_solve_L2(X, y, n, p, ra, 0, coef, L, dof, st, Gs, Gu, gs, col))
        sk = Ridge(alpha=n * ra, fit_intercept=False)
        peer = per_call(lambda: sk.fit(X, y))
        assert np.allclose(coef, sk.coef_, atol=1e-10)
        report(f"ridge [{label}]", ours, peer, "Ridge.fit")

        # Lasso by coordinate descent on the Gram matrix.
        ref = Lasso(alpha=alpha, fit_intercept=False, precompute=XtX, tol=1e-15, max_iter=MAX_ITER).fit(X, y).coef_
        ours = per_call(lambda: lib.vexal_lasso_gram_cd(G, g, p, alpha, MAX_ITER, TOL, coef, Gcoef))
        sk = Lasso(alpha=alpha, fit_intercept=False, precompute=XtX, tol=TOL, max_iter=MAX_ITER)
        peer = per_call(lambda: sk.fit(X, y))
        report(
            f"lasso [{label}]",
            ours,
            peer,
            "Lasso.fit(precompute)",
            (np.abs(coef - ref).max(), np.abs(sk.coef_ - ref).max()),
        )

        # Elastic net by coordinate descent from zero.
        zero = np.zeros(p)
        a1, a2 = alpha * l1_ratio, alpha * (1 - l1_ratio)
        ref = (
            ElasticNet(
                alpha=alpha, l1_ratio=l1_ratio, fit_intercept=False, precompute=XtX, tol=1e-15, max_iter=MAX_ITER
            )
            .fit(X, y)
            .coef_
        )
        ours = per_call(lambda: lib.vexal_en_gram_cd(G, g, p, a1, a2, zero, MAX_ITER, TOL, coef, Gcoef))
        sk = ElasticNet(alpha=alpha, l1_ratio=l1_ratio, fit_intercept=False, precompute=XtX, tol=TOL, max_iter=MAX_ITER)
        peer = per_call(lambda: sk.fit(X, y))
        report(
            f"elastic net [{label}]",
            ours,
            peer,
            "ElasticNet.fit(prec.)",
            (np.abs(coef - ref).max(), np.abs(sk.coef_ - ref).max()),
        )

        # LARS-lasso path on the unscaled Gram matrix.
        mi = 200
        lam, B = np.empty(mi + 1), np.empty((mi + 1) * p)
        nk, work = np.empty(1, np.int64), np.empty(p * p + 8 * p)
        ours = per_call(lambda: lib.vexal_lars_lasso_gram(XtX, Xty, p, mi, 1e-10, lam, B, nk, work))
        peer = per_call(lambda: lars_path_gram(Xty, XtX, n_samples=n, method="lasso", max_iter=mi))
        alphas_sk = lars_path_gram(Xty, XtX, n_samples=n, method="lasso", max_iter=mi)[0]
        assert nk[0] == alphas_sk.size and np.allclose(lam[: nk[0]] / n, alphas_sk, atol=1e-9)
        report(f"LARS-lasso path, {nk[0]} knots [{label}]", ours, peer, "lars_path_gram")

    # A 50-point warm-started elastic-net path.
    grid = np.geomspace(a_max, 1e-3 * a_max, 50)
    coefs, sts, beta_s = np.empty((50, p)), np.empty(50, np.int64), np.empty(p)
    ref = enet_path(X, y, l1_ratio=l1_ratio, alphas=grid, precompute=XtX, Xy=Xty, tol=1e-15, max_iter=MAX_ITER)[1].T
    ours = per_call(
        lambda: lib.vexal_en_gram_cd_path(G, g, p, grid, 50, l1_ratio, MAX_ITER, TOL, coefs, sts, Gcoef, beta_s)
    )
    peer = per_call(
        lambda: enet_path(X, y, l1_ratio=l1_ratio, alphas=grid, precompute=XtX, Xy=Xty, tol=TOL, max_iter=MAX_ITER)
    )
    sk = enet_path(X, y, l1_ratio=l1_ratio, alphas=grid, precompute=XtX, Xy=Xty, tol=TOL, max_iter=MAX_ITER)[1].T
    report(
        f"elastic-net path, 50 [{label}]", ours, peer, "enet_path", (np.abs(coefs - ref).max(), np.abs(sk - ref).max())
    )

    if per_fit:
        L, st, Gs, gs = np.empty(p * p), np.empty(1, np.int64), np.empty(p * p), np.empty(p)
        ours = per_call(lambda: lib.vexal_ols_chol_solve(X, y, n, p, coef, L, st, Gs, gs))
        peer = per_call(lambda: np.linalg.lstsq(X, y, rcond=None))
        report(f"OLS [{label}]", ours, peer, "numpy.linalg.lstsq")


def ridge_at_size(n, p, target, seed=7, intercept=False):
    """Ridge from X and y at a realistic size against Ridge.fit (Cholesky on
    X'X, the peer's BLAS on one thread); ratio = our time / the peer's. With
    intercept, column 0 is the constant, left unpenalised (the fit then runs
    on the other columns shifted by their first row), against Ridge.fit with
    fit_intercept on the other columns."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if intercept:
        X[:, 0] = 1.0
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    coef, L, dof, st = np.empty(p), np.empty(p * p), np.empty(1), np.empty(1, np.int64)
    Gs, Gu, gs, col = np.empty(p * p), np.empty(p * p), np.empty(p), np.empty(p)
    ra, icp = 0.1, int(intercept)
    sk = Ridge(alpha=n * ra, fit_intercept=intercept)
    Xs = X[:, 1:] if intercept else X
    lib.vexal_chol_solve_L2(X, y, n, p, ra, icp, coef, L, dof, st, Gs, Gu, gs, col)
    sk.fit(Xs, y)
    ref = np.r_[sk.intercept_, sk.coef_] if intercept else sk.coef_
    assert st[0] == 0 and np.allclose(coef, ref, rtol=1e-9, atol=1e-11)
    ours = per_call(
        lambda: lib.vexal_chol_solve_L2(X, y, n, p, ra, icp, coef, L, dof, st, Gs, Gu, gs, col), min_time=0.2
    )
    peer = per_call(lambda: sk.fit(Xs, y), min_time=0.2)
    label = f"ridge{' with intercept' if intercept else ''} (n, p) = ({n}, {p})"
    print(row(label, ours, peer, "Ridge.fit", target), flush=True)


def ols_at_size(n, p, seed=7):
    """OLS from X and y with a constant column (normal equations on the other
    columns shifted by their first row) against numpy.linalg.lstsq."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 0] = 1.0
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    coef, L, st, Gs, gs = np.empty(p), np.empty(p * p), np.empty(1, np.int64), np.empty(p * p), np.empty(p)
    lib.vexal_ols_chol_solve(X, y, n, p, coef, L, st, Gs, gs)
    assert st[0] == 0 and np.allclose(coef, np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-9, atol=1e-11)
    ours = per_call(lambda: lib.vexal_ols_chol_solve(X, y, n, p, coef, L, st, Gs, gs), min_time=0.2)
    peer = per_call(lambda: np.linalg.lstsq(X, y, rcond=None), min_time=0.2)
    print(row(f"OLS with a constant (n, p) = ({n}, {p})", ours, peer, "numpy.linalg.lstsq"), flush=True)


# LARS-lasso paths at regression sizes users reach: (n, p, target ratio ours/peer).
LARS_SIZES = [(2000, 100, 0.2), (10000, 300, 0.1)]


def lars_at_size(n, p, target):
    """Whole LARS-lasso path on the unscaled Gram matrix against lars_path_gram
    with the same Gram matrix and X'y; the knots are checked to agree first."""
    X, y = data(correlated=False, n=n, p=p)
    XtX, Xty = X.T @ X, X.T @ y
    mi = 8 * p
    lam, B = np.empty(mi + 1), np.empty((mi + 1) * p)
    nk, work = np.empty(1, np.int64), np.empty(p * p + 8 * p)
    ours = lambda: lib.vexal_lars_lasso_gram(XtX, Xty, p, mi, 1e-10, lam, B, nk, work)
    peer = lambda: lars_path_gram(Xty, XtX, n_samples=n, method="lasso", max_iter=mi)
    assert ours() == 0
    alphas, _, coefs = peer()
    m = int(nk[0])
    assert m == alphas.size and np.allclose(lam[:m] / n, alphas, rtol=1e-9, atol=1e-12 * alphas[0])
    assert np.allclose(B[: m * p].reshape(m, p), coefs.T, rtol=1e-8, atol=1e-10)
    print(
        row(f"LARS-lasso path ({n},{p}), {m} knots", per_call(ours), per_call(peer), "lars_path_gram", target),
        flush=True,
    )


def main():
    warnings.simplefilter("ignore", ConvergenceWarning)
    ridge_at_size(2000, 100, 0.3)
    ridge_at_size(10000, 300, 0.7)
    ridge_at_size(2000, 100, None, intercept=True)
    ols_at_size(2000, 100)
    for n, p, target in LARS_SIZES:
        lars_at_size(n, p, target)
    run("iid design", *data(correlated=False))
    # Correlated columns need about three times the sweeps along the path.
    run("correlated design", *data(correlated=True), per_fit=False)


if __name__ == "__main__":
    main()
