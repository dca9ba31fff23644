"""Lasso on the Gram form: coordinate descent, the LARS-lasso path and its
evaluation between knots."""
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Lasso, lars_path_gram

from native import regression as R


def problem(seed, n=60, p=8, rho=0.9):
    """Correlated design (shared factor), so that lasso paths have drops."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, p))
    X = Z + rho * Z[:, [0]] * rng.standard_normal(p)
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    return X, y


def kkt_residual(G, c, lam, beta):
    """Largest violation of the lasso optimality conditions at (lam, beta)."""
    r = c - G @ beta
    on = beta != 0
    e_on = np.abs(r[on] - lam * np.sign(beta[on])).max(initial=0.0)
    e_off = (np.abs(r[~on]) - lam).max(initial=0.0)
    return max(e_on, e_off, 0.0)


# ---- coordinate descent ----

@pytest.mark.parametrize("frac", [0.02, 0.1, 0.4, 0.9])
def test_cd_matches_sklearn_lasso(frac):
    X, y = problem(3, n=80, p=10)
    n = X.shape[0]
    G, g = X.T @ X / n, X.T @ y / n
    alpha = frac * np.abs(g).max()
    st, coef, Gcoef = R.lasso_cd(G, g, alpha, tol=1e-13)
    assert st == R.REGRESSION_OK
    sk = Lasso(alpha=alpha, fit_intercept=False, precompute=X.T @ X, tol=1e-14, max_iter=100000)
    sk.fit(X, y)
    np.testing.assert_allclose(coef, sk.coef_, atol=1e-9)
    assert kkt_residual(G, g, alpha, coef) < 1e-10
    np.testing.assert_allclose(Gcoef, G @ coef, rtol=1e-10, atol=1e-12)


def test_cd_statuses_and_small_cases():
    X, y = problem(4, p=5)
    G, g = X.T @ X / 60, X.T @ y / 60
    # tol = 0: never converged, even once the iterate has stopped changing.
    st, coef, _ = R.lasso_cd(G, g, 0.01, max_iter=500, tol=0.0)
    assert st == R.REGRESSION_NON_CONVERGENT
    assert np.allclose(coef, R.lasso_cd(G, g, 0.01)[1], atol=1e-12)
    # Too few sweeps: -2 with the last iterate.
    assert R.lasso_cd(G, g, 0.01, max_iter=1, tol=1e-12)[0] == R.REGRESSION_NON_CONVERGENT
    # max_iter <= 0: -2, coef and Gcoef zero whatever they held.
    for mi in (0, -3):
        st, coef, Gcoef = R.lasso_cd(G, g, 0.01, max_iter=mi)
        assert st == R.REGRESSION_NON_CONVERGENT and np.all(coef == 0) and np.all(Gcoef == 0)
    # alpha at or above max |g|: zeros after the first sweep, status 0.
    st, coef, _ = R.lasso_cd(G, g, np.abs(g).max(), max_iter=1, tol=1e-12)
    assert st == R.REGRESSION_OK and np.all(coef == 0)
    # k = 0: 0 for a positive tolerance, -2 otherwise.
    assert R.lasso_cd(np.zeros((0, 0)), np.zeros(0), 0.1, tol=1e-8)[0] == R.REGRESSION_OK
    assert R.lasso_cd(np.zeros((0, 0)), np.zeros(0), 0.1, tol=0.0)[0] == R.REGRESSION_NON_CONVERGENT


def test_cd_zero_diagonal_coordinate_stays_zero():
    G = np.array([[2.0, 0.0, 0.3], [0.0, 0.0, 0.0], [0.3, 0.0, 1.0]])
    g = np.array([1.0, 5.0, -0.5])
    st, coef, _ = R.lasso_cd(G, g, 0.1)
    assert st == R.REGRESSION_OK and coef[1] == 0.0
    sub = np.ix_([0, 2], [0, 2])
    assert kkt_residual(G[sub], g[[0, 2]], 0.1, coef[[0, 2]]) < 1e-10


# ---- LARS-lasso path ----

def sklearn_path(G, c, max_iter):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        alphas, _, coefs = lars_path_gram(c, G, n_samples=1, method="lasso", max_iter=max_iter)
    return alphas, coefs.T


def n_drops(beta):
    return sum(int(np.any((beta[i] == 0) & (beta[i - 1] != 0))) for i in range(1, len(beta)))


@pytest.mark.parametrize("seed", [1, 5, 15, 21, 32, 47])  # seeds whose paths drop variables
def test_lars_matches_sklearn_on_paths_with_drops(seed):
    X, y = problem(100 + seed, n=40, p=10, rho=1.5)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=200, tol=1e-9)
    assert n_drops(r["beta"]) > 0
    alphas, coefs = sklearn_path(G, c, 200)
    assert r["status"] == R.REGRESSION_OK
    assert r["n_knots"] == alphas.size
    scale = np.abs(c).max()
    np.testing.assert_allclose(r["lam"], alphas, rtol=1e-9, atol=1e-9 * scale)
    np.testing.assert_allclose(r["beta"], coefs, rtol=1e-8, atol=1e-8 * np.abs(coefs).max())
    assert r["lam"][-1] == pytest.approx(0.0, abs=1e-9)
    np.testing.assert_allclose(r["beta"][-1], np.linalg.solve(G, c), rtol=1e-8)
    for lam, beta in zip(r["lam"], r["beta"]):
        assert kkt_residual(G, c, lam, beta) < 1e-8 * scale


def test_lars_two_variables():
    r = R.lars(np.eye(2), [3.0, -1.0], tol=1e-12)
    assert (r["status"], r["n_knots"]) == (0, 3)
    np.testing.assert_allclose(r["lam"], [3.0, 1.0, 0.0], atol=1e-14)
    np.testing.assert_allclose(r["beta"], [[0, 0], [2, 0], [3, -1]], atol=1e-14)


@pytest.mark.parametrize("G,c,lam,beta", [
    # Tied at the start: both enter in the first step, and the path ends at
    # the least-squares point (2/3, 2/3), not at (1, 0).
    ([[1.0, 0.5], [0.5, 1.0]], [1.0, 1.0], [1.0, 0.0], [[0, 0], [2 / 3, 2 / 3]]),
    # Tied after the first step (with opposite signs): both enter at lam 1.
    (np.eye(3), [3.0, 1.0, -1.0], [3.0, 1.0, 0.0], [[0, 0, 0], [2, 0, 0], [3, 1, -1]]),
])
def test_lars_tied_correlations_enter_together(G, c, lam, beta):
    r = R.lars(np.array(G), c, tol=1e-12)
    assert (r["status"], r["n_knots"]) == (0, len(lam))
    np.testing.assert_allclose(r["lam"], lam, atol=1e-14)
    np.testing.assert_allclose(r["beta"], beta, rtol=1e-14, atol=1e-15)


def test_lars_identical_columns_second_never_enters():
    G = np.ones((2, 2))
    r = R.lars(G, [1.0, 1.0], tol=1e-12)
    assert (r["status"], r["n_knots"]) == (0, 2)
    np.testing.assert_allclose(r["lam"], [1.0, 0.0], atol=1e-14)
    np.testing.assert_allclose(r["beta"][1], [1.0, 0.0], atol=1e-14)
    # The same with a duplicate of a column of a larger, tied problem.
    X, y = problem(5, n=30, p=4)
    X = np.c_[X, X[:, 2]]
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, tol=1e-9)
    assert r["status"] == 0 and r["lam"][-1] == pytest.approx(0.0, abs=1e-9)
    assert np.all(r["beta"][:, 4] == 0.0)
    np.testing.assert_allclose(r["beta"][-1, :4], np.linalg.solve(G[:4, :4], c[:4]), rtol=1e-8)


@pytest.mark.parametrize("seed", range(8))
def test_lars_fully_tied_problems_satisfy_optimality_at_every_knot(seed):
    # Every |c_j| equal (or two levels of ties): the knots must stay lasso
    # solutions, down to the least-squares fit.
    rng = np.random.default_rng(seed)
    for _ in range(25):
        k = int(rng.integers(2, 7))
        A = rng.standard_normal((k + 3, k))
        G = A.T @ A
        c = rng.choice([-1.0, 1.0], k) * rng.choice([1.0, 1.0, 2.0], k)
        r = R.lars(G, c, tol=1e-10)
        assert r["status"] == R.REGRESSION_OK and r["lam"][-1] <= 1e-10
        for lam, beta in zip(r["lam"], r["beta"]):
            assert kkt_residual(G, c, lam, beta) < 1e-9
        np.testing.assert_allclose(r["beta"][-1], np.linalg.solve(G, c), rtol=1e-7, atol=1e-9)


def test_lars_statuses_and_knot_counts():
    X, y = problem(9, n=40, p=6)
    G, c = X.T @ X, X.T @ y
    # c = 0: one knot at lam 0.
    r = R.lars(G, np.zeros(6), tol=0.0)
    assert (r["status"], r["n_knots"], r["lam"][0]) == (0, 1, 0.0) and np.all(r["beta"] == 0)
    # max_iter = 1 on a longer path: two knots, -2; nothing written beyond them.
    r = R.lars(G, c, max_iter=1)
    assert (r["status"], r["n_knots"]) == (R.REGRESSION_NON_CONVERGENT, 2)
    full = R.lars(G, c)
    np.testing.assert_allclose(r["beta"], full["beta"][:2], rtol=1e-13)
    # max_iter <= 0: the start knot only.
    r = R.lars(G, c, max_iter=0)
    assert (r["status"], r["n_knots"], r["lam"][0]) == (R.REGRESSION_NON_CONVERGENT, 1, np.abs(c).max())
    # Zero pivot in the active system: -2 before any step.
    r = R.lars(np.array([[1.0, 0.0], [0.0, 0.0]]), [1.0, 2.0])
    assert (r["status"], r["n_knots"], r["lam"][0]) == (R.REGRESSION_NON_CONVERGENT, 1, 2.0)
    # Knots beyond n_knots are never written.
    for res in (full, r):
        assert np.all(res["lam_buf"][res["n_knots"]:] == -7.0)
        assert np.all(res["beta_buf"][res["n_knots"]:] == -7.0)
    # A NaN correlation never enters.
    r = R.lars(np.eye(3), [2.0, np.nan, -1.0], tol=1e-12)
    assert r["status"] == 0 and np.all(r["beta"][:, 1] == 0)
    np.testing.assert_allclose(r["beta"][-1], [2.0, 0.0, -1.0], atol=1e-14)


# ---- path evaluation ----

def test_path_eval_between_and_beyond_knots():
    X, y = problem(21, n=40, p=6)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c)
    lam, B = r["lam"], r["beta"]
    mid = 0.5 * (lam[1] + lam[2])
    grid = np.array([lam[0] * 2, lam[0], lam[3], mid, lam[-1], -1.0, np.nan])
    out = R.path_eval(lam, B, grid)
    assert np.all(out[:2] == 0.0)
    assert np.array_equal(out[2], B[3])
    np.testing.assert_allclose(out[3], 0.5 * (B[1] + B[2]), rtol=1e-12, atol=1e-15)
    assert np.array_equal(out[4], B[-1]) and np.array_equal(out[5], B[-1])
    assert np.all(np.isnan(out[6]))
    # Anywhere on the path: linear interpolation per coefficient, and a lasso
    # solution at that penalty.
    rng = np.random.default_rng(0)
    grid = rng.uniform(0, lam[0], 40)
    out = R.path_eval(lam, B, grid)
    for j in range(6):
        np.testing.assert_allclose(out[:, j], np.interp(grid, lam[::-1], B[::-1, j]), rtol=1e-10, atol=1e-10)
    for lg, b in zip(grid, out):
        assert kkt_residual(G, c, lg, b) < 1e-8 * lam[0]


def test_path_eval_empty_dimensions():
    out = R.path_eval(np.array([1.0, 0.0]), np.zeros((2, 0)), np.array([0.5]))
    assert out.shape == (1, 0)
