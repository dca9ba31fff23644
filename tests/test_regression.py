"""OLS, ridge and the ridge penalty grid on the normal equations."""

import numpy as np
import pytest
from sklearn.linear_model import Ridge

import dense_checks
from native import regression as R

QNAN_BITS = 0x7FF8000000000000


def is_qnan(a):
    return np.all(np.asarray(a, np.float64).view(np.uint64) == QNAN_BITS)


def design(seed, n=40, p=4, intercept=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if intercept:
        X[:, 0] = 1.0
    y = X @ rng.standard_normal(p) + 0.5 * rng.standard_normal(n) + (2.0 if intercept else 0.0)
    return X, y


# ---- OLS ----


@pytest.mark.parametrize("n,p", [(30, 1), (40, 4), (200, 20), (25, 25)])
def test_ols_matches_lstsq_and_leaves_normal_equations(n, p):
    X, y = design(n + p, n, p)
    r = R.ols(X, y)
    assert r["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(r["coef"], np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(r["G"], X.T @ X, rtol=1e-12)
    np.testing.assert_allclose(r["g"], X.T @ y, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r["L"], np.linalg.cholesky(X.T @ X), rtol=1e-10, atol=1e-10)
    assert np.all(np.triu(r["L"], 1) == 0.0)


@pytest.mark.parametrize("solver", ["ols", "ridge"])
def test_zero_column_is_rank_deficient_with_nan_coefficients(solver):
    X, y = design(1)
    X[:, 2] = 0.0
    r = R.ols(X, y) if solver == "ols" else R.ridge(X, y, 0.0)
    assert r["status"] == R.REGRESSION_RANK_DEFICIENT
    assert is_qnan(r["coef"])
    if solver == "ridge":
        assert is_qnan(r["dof"])


# ---- ridge ----


def sv_dof(X, alpha, intercept):
    """Effective degrees of freedom from the singular values (centred design
    plus one for an unpenalised constant column)."""
    n = X.shape[0]
    Z = X[:, 1:] - X[:, 1:].mean(axis=0) if intercept else X
    s = np.linalg.svd(Z, compute_uv=False)
    return float(intercept) + np.sum(s**2 / (s**2 + n * alpha))


@pytest.mark.parametrize("alpha", [1e-3, 0.1, 2.0, 50.0])
@pytest.mark.parametrize("intercept", [0, 1, 5])
def test_ridge_matches_sklearn_and_singular_value_dof(alpha, intercept):
    X, y = design(7, n=60, p=5, intercept=bool(intercept))
    n = X.shape[0]
    r = R.ridge(X, y, alpha, intercept)
    assert r["status"] == R.REGRESSION_OK
    if intercept:
        sk = Ridge(alpha=n * alpha, fit_intercept=True, solver="cholesky").fit(X[:, 1:], y)
        expect = np.r_[sk.intercept_, sk.coef_]
    else:
        expect = Ridge(alpha=n * alpha, fit_intercept=False, solver="cholesky").fit(X, y).coef_
    np.testing.assert_allclose(r["coef"], expect, rtol=1e-9, atol=1e-11)
    assert r["dof"] == pytest.approx(sv_dof(X, alpha, bool(intercept)), rel=1e-10)
    # Scratch on return: penalised and unpenalised scaled Gram, scaled rhs, factor.
    G = X.T @ X / n
    np.testing.assert_allclose(r["G_unpen"], G, rtol=1e-12, atol=1e-14)
    D = np.eye(X.shape[1])
    if intercept:
        D[0, 0] = 0.0
    np.testing.assert_allclose(r["G"], G + alpha * D, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["g"], X.T @ y / n, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["L"] @ r["L"].T, G + alpha * D, rtol=1e-10, atol=1e-12)


def test_ridge_small_cases():
    X, y = design(3, n=30, p=4)
    # alpha = 0 on a full-rank design: OLS, dof = p.
    r = R.ridge(X, y, 0.0)
    np.testing.assert_allclose(r["coef"], np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-9)
    assert r["dof"] == pytest.approx(4.0, rel=1e-12)
    # A single unpenalised column: least squares on it whatever alpha, dof 1.
    x = X[:, :1]
    r = R.ridge(x, y, 10.0, intercept=1)
    assert r["coef"][0] == pytest.approx((x[:, 0] @ y) / (x[:, 0] @ x[:, 0]), rel=1e-12)
    assert r["dof"] == pytest.approx(1.0, rel=1e-12)
    # p = 0: status 0, dof 0, coef untouched.
    coef = np.full(1, 123.0)
    r = R.ridge(np.zeros((5, 0)), y[:5], 1.0, coef=coef)
    assert (r["status"], r["dof"], coef[0]) == (R.REGRESSION_OK, 0.0, 123.0)
    # A penalty that makes the system indefinite fails the factorisation.
    r = R.ridge(X, y, -50.0)
    assert r["status"] == R.REGRESSION_RANK_DEFICIENT and is_qnan(r["coef"]) and is_qnan(r["dof"])


def test_blocked_normal_equations_and_dof():
    # Sizes on the blocked Gram kernel (X'y from the same chunks), the
    # blocked degrees-of-freedom solves and the panel Cholesky: OLS, ridge
    # and the grid against NumPy, with the scratch each leaves behind.
    dense_checks.check_ridge()


# ---- ridge penalty grid ----


def brute_force_grid(X, y, alphas, criterion, intercept):
    """Per grid value: (objective, coef) from NumPy, None where the penalised
    matrix is not positive definite."""
    n, p = X.shape
    G, g = X.T @ X / n, X.T @ y / n
    D = np.eye(p)
    if intercept:
        D[0, 0] = 0.0
    out = []
    for a in alphas:
        M = G + a * D
        if np.linalg.eigvalsh(M).min() <= 1e-12 * np.abs(M).max():
            out.append(None)
            continue
        coef = np.linalg.solve(M, g)
        dof = np.trace(np.linalg.solve(M, G))
        rss = np.sum((y - X @ coef) ** 2)
        if criterion == R.REGRESSION_CRIT_LOSS:
            obj = rss
        elif criterion == R.REGRESSION_CRIT_AIC:
            obj = n * np.log(rss / n) + 2 * dof
        else:
            obj = n * np.log(rss / n) + np.log(n) * dof
        out.append((obj, coef))
    return out


@pytest.mark.parametrize("criterion", [R.REGRESSION_CRIT_AIC, R.REGRESSION_CRIT_BIC, R.REGRESSION_CRIT_LOSS])
@pytest.mark.parametrize("intercept", [0, 1])
def test_grid_choice_matches_brute_force(criterion, intercept):
    X, y = design(11, n=50, p=6, intercept=bool(intercept))
    X[:, -1] = X[:, -2] + 0.05 * X[:, -1]  # collinear pair: the penalty matters
    alphas = np.array([0.5, 1e-4, 0.03, 2.0, 0.003, 0.1, 10.0])  # unsorted on purpose
    r = R.ridge_grid(X, y, alphas, criterion, intercept)
    ref = brute_force_grid(X, y, alphas, criterion, intercept)
    objs = np.array([o for o, _ in ref])
    best = int(np.argmin(objs))
    assert np.sort(objs)[1] - objs[best] > 1e-6 * max(1.0, abs(objs[best]))  # a clear winner
    assert r["status"] == R.REGRESSION_OK
    assert r["alpha"] == alphas[best]
    assert r["obj"] == pytest.approx(objs[best], rel=1e-9, abs=1e-9)
    np.testing.assert_allclose(r["coef"], ref[best][1], rtol=1e-8, atol=1e-10)
    # Scratch: X'X/n and X'y/n, and the last grid value's coefficients.
    n = X.shape[0]
    np.testing.assert_allclose(r["G_base"], X.T @ X / n, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["g"], X.T @ y / n, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r["last_coef"], ref[-1][1], rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("criterion", [0, 5, -3, 99])
def test_unknown_criterion_is_bic(criterion):
    X, y = design(2, n=35, p=5)
    alphas = np.geomspace(1e-3, 10.0, 9)
    r, ref = R.ridge_grid(X, y, alphas, criterion), R.ridge_grid(X, y, alphas, R.REGRESSION_CRIT_BIC)
    assert (r["alpha"], r["status"]) == (ref["alpha"], ref["status"])
    assert np.array_equal(np.r_[r["obj"], r["coef"]], np.r_[ref["obj"], ref["coef"]])


def test_grid_with_no_values_writes_nothing():
    X, y = design(4)
    r = R.ridge_grid(X, y, np.zeros(0), R.REGRESSION_CRIT_AIC)
    assert (r["alpha"], r["obj"], r["status"]) == (-7.0, -7.0, -7)
    assert np.all(r["coef"] == -7.0)


def test_grid_failures():
    X, y = design(5, n=30, p=3)
    # The first value fails, the second succeeds: the second is reported.
    r = R.ridge_grid(X, y, [-100.0, 0.1, -100.0], R.REGRESSION_CRIT_AIC)
    assert (r["alpha"], r["status"]) == (0.1, R.REGRESSION_OK)
    np.testing.assert_allclose(r["coef"], R.ridge(X, y, 0.1)["coef"], rtol=1e-12)
    assert is_qnan(r["last_coef"])  # the last value tried failed
    # Every value fails: alphas[0], +inf, -1 and NaN coefficients.
    r = R.ridge_grid(X, y, [-100.0, -200.0], R.REGRESSION_CRIT_BIC)
    assert (r["alpha"], r["obj"], r["status"]) == (-100.0, np.inf, R.REGRESSION_RANK_DEFICIENT)
    assert is_qnan(r["coef"])


def test_grid_ties_and_special_objectives():
    X, y = design(6, n=30, p=1)
    # Intercept with p = 1: nothing is penalised, every value gives the same fit.
    r = R.ridge_grid(X, y, [0.3, 0.1, 5.0], R.REGRESSION_CRIT_AIC, intercept=1)
    assert r["alpha"] == 0.3
    # An exact fit: -inf under AIC and BIC (never replaced), 0 under the loss.
    X1, y1 = np.ones((4, 1)), np.full(4, 3.0)
    for crit, obj in [
        (R.REGRESSION_CRIT_AIC, -np.inf),
        (R.REGRESSION_CRIT_BIC, -np.inf),
        (R.REGRESSION_CRIT_LOSS, 0.0),
    ]:
        r = R.ridge_grid(X1, y1, [0.0, 1.0], crit)
        assert (r["alpha"], r["obj"], r["status"], r["coef"][0]) == (0.0, obj, 0, 3.0)
    # A NaN first objective is kept: nothing compares below it.
    y_nan = y.copy()
    y_nan[3] = np.nan
    r = R.ridge_grid(X, y_nan, [0.3, 0.1], R.REGRESSION_CRIT_LOSS)
    assert r["alpha"] == 0.3 and np.isnan(r["obj"]) and r["status"] == R.REGRESSION_OK
