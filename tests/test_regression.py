"""OLS, ridge and the ridge penalty grid on the normal equations."""

import numpy as np
import pytest
from sklearn.linear_model import Ridge

import dense_checks
import exact_ls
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


# ---- units, levels, copies and non-finite data
#
# References are exact (fractions, exact_ls) on the data as given, so that
# they carry none of the rounding under test.

POW2_UNITS = (2.0**-30, 2.0**40)
UNITS = (1e-12, 1e-8, 3.0, 1e8, 1e12) + POW2_UNITS


def bits(a):
    return np.asarray(a, np.float64).view(np.uint64)


def model(seed, n=100, constant=0, level=0.0, shifted=1):
    """y = 1 + 2 z1 - z2 + 0.5 z3 + e on [1, z1, z2, z3] with the constant at
    column `constant` (None: no constant) and `level` added to column `shifted`
    of the regressors."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, 3))
    y = 1.0 + Z @ [2.0, -1.0, 0.5] + 0.5 * rng.standard_normal(n)
    Z[:, shifted - 1] += level
    if constant is None:
        return np.ascontiguousarray(Z), y
    return np.ascontiguousarray(np.insert(Z, constant, 1.0, axis=1)), y


def assert_close_scaled(coef, ref, X, y, tol):
    """Coefficients within tol of the reference, each measured by its column's
    contribution to the fit (|delta_j| |x_j| / |y|): a coefficient near zero is
    not held to a relative tolerance it cannot carry."""
    err = np.abs(np.asarray(coef) - ref) * np.linalg.norm(X, axis=0) / np.linalg.norm(y)
    assert err.max() <= tol, err


@pytest.mark.parametrize("s", UNITS)
@pytest.mark.parametrize(
    "what,constant", [("regressor", 0), ("constant", 0), ("y", 0), ("regressor", None), ("y", None)]
)
def test_ols_change_of_units(s, what, constant):
    X, y = model(1, constant=constant)
    base = R.ols(X, y)
    assert base["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(base["coef"], exact_ls.ols(X, y)["coef"], rtol=1e-12)
    Xs, ys, expect = X.copy(), y.copy(), base["coef"].copy()
    if what == "y":
        ys *= s
        expect *= s
    else:
        k = (constant if what == "constant" else 2) if constant is not None else 1
        Xs[:, k] *= s
        expect[k] /= s
    r = R.ols(Xs, ys)
    assert r["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(r["coef"], expect, rtol=1e-9)
    np.testing.assert_allclose(r["coef"], exact_ls.ols(Xs, ys)["coef"], rtol=1e-9)
    if s in POW2_UNITS:  # exact scaling: the same bits
        assert bits(r["coef"]).tolist() == bits(expect).tolist()


def test_ols_mixed_units_are_never_refused():
    # Columns in units 1e-6 ... 1e6 apart, with and without a constant:
    # well-conditioned once each column is in its own units.
    rng = np.random.default_rng(2)
    for trial in range(300):
        n, p = int(rng.integers(10, 200)), int(rng.integers(2, 8))
        u = 10.0 ** rng.uniform(-6, 6, p)
        Z = rng.standard_normal((n, p))
        if trial % 2:
            Z[:, 0] = 1.0
        y = Z @ rng.standard_normal(p) + rng.standard_normal(n)
        X = Z * u
        r = R.ols(X, y)
        assert r["status"] == R.REGRESSION_OK, trial
        assert_close_scaled(r["coef"], np.linalg.lstsq(Z, y, rcond=None)[0] / u, X, y, 1e-11)


LEVELS = (1e3, 1e5, 1e6, 1e7, 1e8)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("constant,shifted", [(0, 1), (0, 3), (3, 1), (2, 3)])
def test_ols_shifted_regressor_beside_a_constant(level, constant, shifted):
    # Shifting a regressor by L only moves the intercept, by -b L; the fit
    # must say so at status 0 for levels up to 1e8.
    X0, y = model(3, n=200, constant=constant)
    X, _ = model(3, n=200, constant=constant, level=level, shifted=shifted)
    k = shifted if shifted > constant else shifted - 1  # the shifted column of X
    a, b = R.ols(X0, y), R.ols(X, y)
    assert a["status"] == b["status"] == R.REGRESSION_OK
    others = [j for j in range(4) if j != constant]
    np.testing.assert_allclose(b["coef"][others], a["coef"][others], rtol=1e-7)
    moved = b["coef"][constant] - a["coef"][constant]
    assert moved == pytest.approx(-a["coef"][k] * level, rel=1e-7)
    ex = exact_ls.ols(X, y)["coef"]
    np.testing.assert_allclose(b["coef"][others], ex[others], rtol=1e-7)
    assert b["coef"][constant] == pytest.approx(ex[constant], rel=1e-7, abs=1e-7 * abs(ex[k] * level))


@pytest.mark.parametrize("level", [1e4, 1e8])
def test_ols_on_a_level_leaves_the_normal_equations_and_their_factor(level):
    # X'X, X'y and the factor of X'X, as without a level: L lower triangular
    # with a positive diagonal and L L' = X'X to rounding of X'X's entries.
    for constant in (0, 3):
        X, y = model(4, n=150, constant=constant, level=level, shifted=2)
        r = R.ols(X, y)
        G, g = exact_ls.normal_equations(X, y)
        G = np.array([[float(v) for v in row] for row in G])
        g = np.array([float(v) for v in g])
        assert r["status"] == R.REGRESSION_OK
        # Entries to rounding of the sums that make them (|x_i| |x_j|, |x_i| |y|).
        d = np.sqrt(np.diag(G))
        assert np.abs((r["G"] - G) / np.outer(d, d)).max() < 1e-14
        assert np.array_equal(r["G"], r["G"].T)
        assert np.abs((r["g"] - g) / (d * np.linalg.norm(y))).max() < 1e-14
        Lf = r["L"]
        assert np.all(np.triu(Lf, 1) == 0.0) and np.all(np.diag(Lf) > 0)
        assert np.abs((Lf @ Lf.T - G) / np.outer(d, d)).max() < 1e-14


@pytest.mark.parametrize("level", LEVELS)
def test_ols_shifted_regressor_without_a_constant(level):
    # Without a constant the shift changes the model; the fit is the exact one.
    X, y = model(5, n=200, constant=None, level=level, shifted=2)
    r = R.ols(X, y)
    assert r["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(r["coef"], exact_ls.ols(X, y)["coef"], rtol=1e-9)


def test_shifted_y_and_every_regressor():
    # y and all regressors on levels of different size: the slopes are the
    # original's; ridge with an unpenalised constant likewise.
    X0, y0 = model(6, n=120)
    X, y = X0.copy(), y0 + 1e8
    X[:, 1:] += [1e6, -1e7, 1e8]
    a, b = R.ols(X0, y0), R.ols(X, y)
    assert b["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(b["coef"][1:], a["coef"][1:], rtol=1e-7)
    np.testing.assert_allclose(b["coef"], exact_ls.ols(X, y)["coef"], rtol=1e-7)
    ra, rb = R.ridge(X0, y0, 0.05, 1), R.ridge(X, y, 0.05, 1)
    assert rb["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(rb["coef"][1:], ra["coef"][1:], rtol=1e-7)
    assert rb["dof"] == pytest.approx(ra["dof"], rel=1e-9)


COPY_SCALES = (1.0, 2.0**-30, 3.0, 1e8, 1e-8, -1e12)


@pytest.mark.parametrize("s", COPY_SCALES)
@pytest.mark.parametrize("source", ["plain", "level", "tiny_spread"])
def test_exact_copies_are_refused_in_any_units(s, source):
    # A column times s, however its rounding falls, beside a constant: OLS and
    # ridge without penalty refuse it; a penalty makes the system regular.
    rng = np.random.default_rng(7)
    for trial in range(20):
        n = int(rng.integers(5, 300))
        X, y = model(100 + trial, n=n)
        if source == "level":
            X[:, 1] += 1e5
        elif source == "tiny_spread":  # deviations 1e-10 of a level 1e4
            X[:, 1] = 1e4 + 1e-6 * X[:, 1]
        X[:, 3] = s * X[:, 1]
        assert R.ols(X, y)["status"] == R.REGRESSION_RANK_DEFICIENT, trial
        assert R.ridge(X, y, 0.0, 1)["status"] == R.REGRESSION_RANK_DEFICIENT, trial
        assert R.ridge_grid(X, y, [0.0], R.REGRESSION_CRIT_BIC, 1)["status"] == R.REGRESSION_RANK_DEFICIENT
        if source == "plain":
            r = R.ridge(X, y, 0.1, 1)
            assert r["status"] == R.REGRESSION_OK
            assert_close_scaled(r["coef"], exact_ls.ridge(X, y, 0.1, 1, with_dof=False)["coef"], X, y, 1e-9)


@pytest.mark.parametrize("delta,status", [(1e-2, 0), (1e-4, 0), (1e-8, -1), (1e-13, -1)])
def test_near_copies(delta, status):
    # Refused where the normal matrix is singular within the rounding of its
    # sums; else solved to the precision the normal equations carry (the
    # error grows as (n + p) eps / delta^2).
    X, y = model(8, n=200)
    z = np.random.default_rng(8).standard_normal(200)
    X[:, 3] = 3.0 * (X[:, 1] + delta * z)
    r = R.ols(X, y)
    assert r["status"] == status
    if status == 0:
        tol = 1e3 * (200 + 4) * 2.2e-16 / delta**2
        np.testing.assert_allclose(r["coef"], exact_ls.ols(X, y)["coef"], rtol=tol)


def test_wider_than_long_and_zero_columns():
    rng = np.random.default_rng(9)
    for trial in range(200):
        n = int(rng.integers(1, 12))
        p = n + int(rng.integers(1, 5))
        X = rng.standard_normal((n, p)) * 10.0 ** rng.uniform(-3, 3, p)
        if trial % 2:
            X[:, 0] = 1.0
        y = rng.standard_normal(n)
        r = R.ols(X, y)
        assert r["status"] == R.REGRESSION_RANK_DEFICIENT and is_qnan(r["coef"]), trial
        assert R.ridge(X, y, 0.0, trial % 2)["status"] == R.REGRESSION_RANK_DEFICIENT
        assert R.ridge(X, y, -1e-3, trial % 2)["status"] == R.REGRESSION_RANK_DEFICIENT
        rp = R.ridge(X, y, 0.3, trial % 2)  # penalised: regular
        assert rp["status"] == R.REGRESSION_OK
        assert_close_scaled(rp["coef"], exact_ls.ridge(X, y, 0.3, trial % 2, with_dof=False)["coef"], X, y, 1e-9)
    # A column of zeros: refused without a penalty, else its coefficient is 0.
    X, y = model(10, n=50)
    X[:, 2] = 0.0
    assert R.ols(X, y)["status"] == R.REGRESSION_RANK_DEFICIENT
    r = R.ridge(X, y, 0.2, 1)
    assert r["status"] == R.REGRESSION_OK and r["coef"][2] == 0.0
    keep = [0, 1, 3]
    np.testing.assert_allclose(
        r["coef"][keep], exact_ls.ridge(X[:, keep], y, 0.2, 1, with_dof=False)["coef"], rtol=1e-10
    )


NONFINITE = [
    # array, row, column (None: y), value
    ("X", 7, 2, np.nan),
    ("X", 0, 1, np.inf),
    ("X", 5, 0, -np.inf),  # the constant column
    ("X", 0, 0, np.nan),
    ("y", 0, None, np.nan),
    ("y", 9, None, np.inf),
    ("y", 3, None, -np.inf),
]


@pytest.mark.parametrize("arr,row,col,value", NONFINITE)
@pytest.mark.parametrize("solver", ["ols", "ridge", "ridge_intercept", "grid", "grid_intercept"])
def test_non_finite_data_fail(arr, row, col, value, solver):
    X, y = model(11, n=30)
    if arr == "X":
        X[row, col] = value
    else:
        y[row] = value
    if solver == "ols":
        r = R.ols(X, y)
    elif solver.startswith("ridge"):
        r = R.ridge(X, y, 0.1, int(solver.endswith("intercept")))
        assert is_qnan(r["dof"])
    else:
        alphas = [0.5, 0.1, 0.01]
        r = R.ridge_grid(X, y, alphas, R.REGRESSION_CRIT_BIC, int(solver.endswith("intercept")))
        assert (r["alpha"], r["obj"]) == (0.5, np.inf)
    assert r["status"] == R.REGRESSION_RANK_DEFICIENT
    assert is_qnan(r["coef"])


@pytest.mark.parametrize("alpha", [np.nan, np.inf])
def test_non_finite_penalty_fails_and_is_skipped_on_the_grid(alpha):
    X, y = model(12, n=30)
    r = R.ridge(X, y, alpha, 1)
    assert r["status"] == R.REGRESSION_RANK_DEFICIENT and is_qnan(r["coef"]) and is_qnan(r["dof"])
    g = R.ridge_grid(X, y, [alpha, 0.1], R.REGRESSION_CRIT_AIC, 1)
    assert (g["alpha"], g["status"]) == (0.1, R.REGRESSION_OK)


def scaled_condition(X, alpha, intercept):
    n, p = X.shape
    D = np.eye(p)
    D[0, 0] = 0.0 if intercept else 1.0
    M = X.T @ X / n + alpha * D
    d = np.sqrt(np.diag(M))
    return np.linalg.cond(M / np.outer(d, d))


def test_ridge_is_never_refused_where_regular_once_scaled():
    # Mixed units, levels with the constant penalised or not, small
    # penalties: the penalised normal matrix is positive definite once its
    # diagonal is scaled to 1, and the fit is the exact one to 1e-7 where
    # that scaled matrix is well conditioned, else to the precision the
    # normal equations carry (a penalty small beside a column's units, which
    # leaves a penalised constant beside a level, keeps the condition of the
    # level).
    rng = np.random.default_rng(13)
    for trial in range(150):
        n, p = int(rng.integers(10, 120)), int(rng.integers(2, 6))
        u = 10.0 ** rng.uniform(-6, 6, p)
        Z = rng.standard_normal((n, p))
        intercept = trial % 2
        if trial % 3 == 0:
            Z[:, 0] = 1.0
        if trial % 5 == 0:
            Z[:, -1] += 1e6
        y = Z @ rng.standard_normal(p) + rng.standard_normal(n)
        X = Z * u
        alpha = 10.0 ** rng.uniform(-4, 1)
        r = R.ridge(X, y, alpha, intercept)
        ex = exact_ls.ridge(X, y, alpha, intercept)
        assert r["status"] == R.REGRESSION_OK, trial
        kappa = scaled_condition(X, alpha, intercept)
        tol = 1e-7 if kappa < 1e6 else 10 * kappa * (n + p) * 2.2e-16
        assert_close_scaled(r["coef"], ex["coef"], X, y, tol)
        assert r["dof"] == pytest.approx(ex["dof"], rel=tol)


@pytest.mark.parametrize("level", [0.0, 1e4, 1e8])
@pytest.mark.parametrize("intercept", [0, 1])
def test_ridge_on_a_level(level, intercept):
    # With the constant unpenalised, shifting a regressor only moves the
    # intercept (an exact reparametrisation); with the constant penalised it
    # changes the fit, which is then the exact one.
    X, y = model(14, n=150, level=level, shifted=2)
    r = R.ridge(X, y, 0.05, intercept)
    ex = exact_ls.ridge(X, y, 0.05, intercept)
    assert r["status"] == R.REGRESSION_OK
    np.testing.assert_allclose(r["coef"][1:], ex["coef"][1:], rtol=1e-7)
    assert r["coef"][0] == pytest.approx(ex["coef"][0], rel=1e-7, abs=1e-7 * level * abs(ex["coef"][2]))
    assert r["dof"] == pytest.approx(ex["dof"], rel=1e-9)
    n = X.shape[0]
    G, g = exact_ls.normal_equations(X, y)
    G = np.array([[float(v) / n for v in row] for row in G])
    D = np.eye(4)
    D[0, 0] = 0.0 if intercept else 1.0
    dg = np.sqrt(np.diag(G))
    assert np.abs((r["G_unpen"] - G) / np.outer(dg, dg)).max() < 1e-14
    np.testing.assert_array_equal(r["G"], r["G_unpen"] + 0.05 * D)
    g = np.array([float(v) / n for v in g])
    assert np.abs((r["g"] - g) / (dg * np.linalg.norm(y) / np.sqrt(n))).max() < 1e-14
    Lf, M = r["L"], G + 0.05 * D
    d = np.sqrt(np.diag(M))
    assert np.all(np.triu(Lf, 1) == 0.0) and np.abs((Lf @ Lf.T - M) / np.outer(d, d)).max() < 1e-14
    if intercept:
        r0 = R.ridge(model(14, n=150)[0], y, 0.05, 1)
        np.testing.assert_allclose(r["coef"][1:], r0["coef"][1:], rtol=1e-7)


def exact_grid_objectives(X, y, alphas, criterion, intercept):
    n = X.shape[0]
    out = []
    for a in alphas:
        ex = exact_ls.ridge(X, y, a, intercept)
        rss = exact_ls_rss(X, y, ex["coef"])
        if criterion == R.REGRESSION_CRIT_LOSS:
            out.append(rss)
        else:
            out.append(n * np.log(rss / n) + (2.0 if criterion == R.REGRESSION_CRIT_AIC else np.log(n)) * ex["dof"])
    return np.array(out)


def exact_ls_rss(X, y, coef):
    return float(np.sum((y - X @ coef) ** 2))


@pytest.mark.parametrize("case", ["column_1e8", "level_1e8", "mixed_units"])
def test_grid_keeps_the_best_penalty_in_any_units(case):
    # The grid skips no fit that is regular once scaled: one column times 1e8
    # picks the best penalty by its own BIC, as does a regressor on a level.
    rng = np.random.default_rng(15)
    alphas = np.array([10.0, 1.0, 0.1, 1e-2, 1e-3])
    picks = []
    for trial in range(6):
        n = 100
        Z = rng.standard_normal((n, 4))
        Z[:, 0] = 1.0
        y = Z @ [1.0, 0.8, -0.5, 0.25] + rng.standard_normal(n)
        X = Z.copy()
        if case == "column_1e8":
            X[:, 2] *= 1e8
        elif case == "level_1e8":
            X[:, 2] += 1e8
        else:
            X *= 10.0 ** rng.uniform(-6, 6, 4)
        intercept = int(case == "level_1e8")
        r = R.ridge_grid(X, y, alphas, R.REGRESSION_CRIT_BIC, intercept)
        objs = exact_grid_objectives(X, y, alphas, R.REGRESSION_CRIT_BIC, intercept)
        best = int(np.argmin(objs))
        picks.append(best)
        assert r["status"] == R.REGRESSION_OK
        assert r["alpha"] == alphas[best], (trial, objs)
        assert r["obj"] == pytest.approx(objs[best], rel=1e-8, abs=1e-8)
        ex = exact_ls.ridge(X, y, alphas[best], intercept, with_dof=False)["coef"]
        if case == "level_1e8":  # slopes relative, the intercept to the size of b L
            np.testing.assert_allclose(r["coef"][1:], ex[1:], rtol=1e-7)
            assert abs(r["coef"][0] - ex[0]) <= 1e-7 * 1e8 * abs(ex[2])
        else:
            assert_close_scaled(r["coef"], ex, X, y, 1e-8)
    if case == "column_1e8":  # (before, only the largest, 10, survived the factorisation)
        assert min(picks) > 0
