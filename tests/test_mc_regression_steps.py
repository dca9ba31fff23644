"""Monte Carlo regression steps: each fit against the solver it wraps (and
NumPy / scikit-learn), the work-row layouts behind guard values, the failure
statuses and NaN fill, and whole runs on 1, 2 and 3 workers."""

import ctypes

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar
from sklearn.linear_model import ElasticNet, Lasso, Ridge

import exact_ls
from native import mc
from native import mc_regression as M
from native import regression as R

QNAN_BITS = 0x7FF8000000000000
GUARD = 7
GUARD_F = -12345.678
GUARD_I = -4242


def bits(a):
    return np.asarray(a, np.float64).view(np.uint64)


def is_qnan(a):
    return np.all(bits(a) == QNAN_BITS)


def design(seed, n=40, p=4, intercept=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if intercept:
        X[:, 0] = 1.0
    beta = rng.standard_normal(p)
    beta[p // 2 :] *= 0.1  # a few small coefficients for the L1 penalties to zero
    y = X @ beta + 0.5 * rng.standard_normal(n) + (2.0 if intercept else 0.0)
    return X, y


def centred_gram(X, y, intercept):
    """The Gram form the penalised solvers see: X'X/n, X'y/n, centred with an intercept."""
    n = X.shape[0]
    if intercept:
        Z, yc = X[:, 1:] - X[:, 1:].mean(axis=0), y - y.mean()
        return Z.T @ Z / n, Z.T @ yc / n
    return X.T @ X / n, X.T @ y / n


def with_intercept(X, y, intercept, b):
    """Full coefficient vector from the k penalised ones."""
    if not intercept:
        return np.asarray(b, float)
    return np.concatenate([[y.mean() - X[:, 1:].mean(axis=0) @ b], b])


def sums(X, y, coef):
    return float(np.sum((y - X @ coef) ** 2)), float(np.sum((y - y.mean()) ** 2))


GRID_KINDS = ("ridge_gs", "lasso_gs", "elastic_net_gs")


def make_ctx(
    kind, X, intercept=0, alpha=0.05, alphas=(0.3, 0.1, 0.03, 0.01), criterion=2, max_iter=2000, tol=1e-10, l1_ratio=0.6
):
    n, p = X.shape
    kw = {}
    if kind in ("ridge", "lasso", "elastic_net"):
        kw["alpha"] = alpha
    if kind in ("ridge_gs", "elastic_net_gs"):
        kw["criterion"] = criterion
    if kind in ("lasso", "lasso_gs", "elastic_net", "elastic_net_gs"):
        kw.update(max_iter=max_iter, tol=tol)
    if kind in ("elastic_net", "elastic_net_gs"):
        kw["l1_ratio"] = l1_ratio
    return M.context(kind, n, p, intercept, alphas if kind in GRID_KINDS else None, **kw)


def row_sizes(kind, ctx):
    return M.sizer(kind, ctx.n, ctx.p, ctx.intercept, getattr(ctx, "n_alpha", 0), getattr(ctx, "max_iter", 0))


def run_step(kind, X, y, ctx, int_out=True):
    """Call the kind's step function on rows sized by its sizer, each followed
    by guard values; checks the guards and that X and y are left as bound."""
    n, p = X.shape
    n_float, n_int = row_sizes(kind, ctx)
    fw = np.full(n_float + GUARD, GUARD_F)
    fw[:n_float] = np.nan  # scratch may hold anything
    fw[: n * p] = X.ravel()
    fw[n * p : n * p + n] = y
    n_out = M.out_size(kind, p)
    fo = np.full(n_out + GUARD, GUARD_F)
    fo[:n_out] = 0.5
    iw = np.full(n_int + GUARD, GUARD_I, np.int64)
    io = np.full(1 + GUARD, GUARD_I, np.int64)
    step = getattr(M.lib, f"vexal_mc_{kind}_runner")
    ret = step(0, fw, fo, iw if n_int else None, io if int_out else None, ctypes.addressof(ctx))
    assert np.all(fw[n_float:] == GUARD_F), "float work row overrun"
    assert np.all(fo[n_out:] == GUARD_F), "float output row overrun"
    assert np.all(iw[n_int:] == GUARD_I), "int work row overrun"
    assert np.all(io[1:] == GUARD_I), "int output row overrun"
    assert bits(fw[: n * p]).tolist() == bits(X.ravel()).tolist()
    assert bits(fw[n * p : n * p + n]).tolist() == bits(y).tolist()
    assert io[0] == (ret if int_out else GUARD_I)
    return dict(
        ret=ret,
        out=fo[:n_out],
        coef=fo[:p],
        ssr=fo[p],
        sst=fo[p + 1],
        se=fo[p + 2 : 2 * p + 2] if kind == "ols" else None,
        statuses=iw[:n_int],
        work=fw[:n_float],
    )


# ---------------------------------------------------------------- OLS


@pytest.mark.parametrize("n,p", [(50, 1), (40, 4), (120, 9)])
def test_ols_matches_solver_and_statsmodels_style_errors(n, p):
    X, y = design(n + p, n, p, intercept=True)
    r = run_step("ols", X, y, make_ctx("ols", X))
    assert r["ret"] == 0
    direct = R.ols(X, y)
    np.testing.assert_array_equal(bits(r["coef"]), bits(direct["coef"]))
    ssr, sst = sums(X, y, direct["coef"])
    np.testing.assert_allclose([r["ssr"], r["sst"]], [ssr, sst], rtol=1e-12)
    se = np.sqrt(ssr / (n - p) * np.diag(np.linalg.inv(X.T @ X)))
    np.testing.assert_allclose(r["se"], se, rtol=1e-9)


def test_ols_ignores_the_context_intercept():
    X, y = design(5, 30, 3, intercept=True)
    a = run_step("ols", X, y, make_ctx("ols", X, intercept=0))
    b = run_step("ols", X, y, make_ctx("ols", X, intercept=1))
    np.testing.assert_array_equal(bits(a["out"]), bits(b["out"]))


@pytest.mark.parametrize("n,p", [(3, 3), (2, 3)])
def test_ols_without_residual_degrees_of_freedom_has_nan_errors(n, p):
    X = np.array([[1.0, 0.5, 0.25], [1.0, -1.0, 2.0], [1.0, 2.0, -0.5]])[:n]
    y = np.array([1.0, 2.0, -1.0])[:n]
    if n < p:  # X'X is singular: the Cholesky fails
        assert run_step("ols", X, y, make_ctx("ols", X))["ret"] == -1
        return
    r = run_step("ols", X, y, make_ctx("ols", X))
    assert r["ret"] == 0
    np.testing.assert_allclose(r["coef"], np.linalg.solve(X, y), rtol=1e-10)
    assert abs(r["ssr"]) < 1e-20
    assert is_qnan(r["se"])


def test_ols_with_no_observations_and_no_columns():
    X, y = np.zeros((0, 0)), np.zeros(0)
    r = run_step("ols", X, y, make_ctx("ols", X))
    assert r["ret"] == 0 and r["ssr"] == 0.0 and r["sst"] == 0.0


# ---------------------------------------------------------------- ridge and its grid


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha", [0.0, 0.05, 3.0])
def test_ridge_matches_solver_and_sklearn(intercept, alpha):
    X, y = design(11, 60, 5, intercept=bool(intercept))
    r = run_step("ridge", X, y, make_ctx("ridge", X, intercept, alpha=alpha))
    assert r["ret"] == 0
    direct = R.ridge(X, y, alpha, intercept)
    np.testing.assert_array_equal(bits(r["coef"]), bits(direct["coef"]))
    n = X.shape[0]
    Z = X[:, 1:] if intercept else X
    sk = Ridge(alpha=n * alpha, fit_intercept=bool(intercept), solver="cholesky").fit(Z, y)
    ref = np.concatenate([[sk.intercept_], sk.coef_]) if intercept else sk.coef_
    np.testing.assert_allclose(r["coef"], ref, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose([r["ssr"], r["sst"]], sums(X, y, direct["coef"]), rtol=1e-12)


@pytest.mark.parametrize("criterion", [1, 2, 3])
@pytest.mark.parametrize("intercept", [0, 1])
def test_ridge_grid_matches_solver(criterion, intercept):
    X, y = design(12, 50, 6, intercept=bool(intercept))
    alphas = [2.0, 0.5, 0.1, 0.01, 1e-4]
    r = run_step("ridge_gs", X, y, make_ctx("ridge_gs", X, intercept, alphas=alphas, criterion=criterion))
    direct = R.ridge_grid(X, y, alphas, criterion, intercept)
    assert r["ret"] == direct["status"] == 0
    np.testing.assert_array_equal(bits(r["coef"]), bits(direct["coef"]))
    np.testing.assert_allclose([r["ssr"], r["sst"]], sums(X, y, direct["coef"]), rtol=1e-12)


# ---------------------------------------------------------------- OLS and ridge on other units and levels
#
# Exact references (fractions) on the data as given: statsmodels' OLS, which
# cuts small singular values, calls these designs rank-deficient.


def unit_level_design(seed, level, constant, s, n=120):
    """y = 1 + 2 z1 - z2 + 0.5 z3 + e on [1, z1, z2, z3] with the constant at
    column `constant`, z2 on `level` and z3 in units s."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, 3))
    y = 1.0 + Z @ [2.0, -1.0, 0.5] + 0.5 * rng.standard_normal(n)
    Z[:, 1] += level
    Z[:, 2] *= s
    return np.ascontiguousarray(np.insert(Z, constant, 1.0, axis=1)), y


UNIT_LEVEL_CASES = [(lv, c, s) for lv in (0.0, 1e4, 1e8) for c in (0, 3) for s in (1.0, 1e-8, 2.0**30, 1e12)]


@pytest.mark.parametrize("level,constant,s", UNIT_LEVEL_CASES)
def test_ols_step_on_other_units_and_levels(level, constant, s):
    X, y = unit_level_design(23, level, constant, s)
    n, p = X.shape
    r = run_step("ols", X, y, make_ctx("ols", X))
    assert r["ret"] == 0
    ex = exact_ls.ols(X, y)
    np.testing.assert_allclose(r["coef"], ex["coef"], rtol=1e-12)
    # Standard errors from the factor of X'X the solver leaves; on a level the
    # fitted values carry the level's rounding (about eps L per row).
    tol = 1e-12 + 1e-16 * level
    np.testing.assert_allclose(r["ssr"], ex["rss"], rtol=tol)
    np.testing.assert_allclose(r["se"], np.sqrt(ex["rss"] / (n - p) * ex["inv_diag"]), rtol=tol)
    np.testing.assert_allclose(r["sst"], np.sum((y - y.mean()) ** 2), rtol=1e-12)


@pytest.mark.parametrize("level,constant,s", [c for c in UNIT_LEVEL_CASES if c[1] == 0])
@pytest.mark.parametrize("kind", ["ridge", "ridge_gs"])
def test_ridge_steps_on_other_units_and_levels(level, constant, s, kind):
    # The constant unpenalised: the fit is the exact ridge fit, and the steps
    # report the solvers' own coefficients.
    X, y = unit_level_design(24, level, constant, s)
    alphas = [1.0, 0.1, 0.01]
    ctx = make_ctx(kind, X, intercept=1, alpha=0.1, alphas=alphas, criterion=2)
    r = run_step(kind, X, y, ctx)
    assert r["ret"] == 0
    direct = R.ridge(X, y, 0.1, 1) if kind == "ridge" else R.ridge_grid(X, y, alphas, 2, 1)
    np.testing.assert_array_equal(bits(r["coef"]), bits(direct["coef"]))
    alpha = 0.1 if kind == "ridge" else direct["alpha"]
    ex = exact_ls.ridge(X, y, alpha, 1, with_dof=False)["coef"]
    np.testing.assert_allclose(r["coef"][1:], ex[1:], rtol=1e-9)
    assert abs(r["coef"][0] - ex[0]) <= 1e-9 * (abs(ex[0]) + level * abs(ex[2]))


NONFINITE_INPUTS = [("X", 4, 2, np.nan), ("X", 0, 0, np.inf), ("y", 0, None, np.nan), ("y", 7, None, -np.inf)]


@pytest.mark.parametrize("where,row,col,value", NONFINITE_INPUTS)
@pytest.mark.parametrize("kind", ["ols", "ridge", "ridge_gs"])
def test_ols_and_ridge_steps_fail_on_non_finite_data(where, row, col, value, kind):
    X, y = design(25, 30, 4, intercept=True)
    if where == "X":
        X[row, col] = value
    else:
        y[row] = value
    r = run_step(kind, X, y, make_ctx(kind, X, intercept=1))
    assert r["ret"] == R.REGRESSION_RANK_DEFICIENT
    assert is_qnan(r["out"])


# ---------------------------------------------------------------- lasso and elastic net


@pytest.mark.parametrize("level", [1e3, 1e6, 1e8])
@pytest.mark.parametrize("kind", ["lasso", "lasso_gs", "elastic_net", "elastic_net_gs"])
def test_sparse_steps_with_an_intercept_on_a_level(kind, level):
    # A regressor shifted by a level beside the constant: the centred Gram the
    # penalised solvers see is the same (the covariance of the spread, not the
    # difference of moments that hold the level's square), so the slopes stay
    # and the intercept moves by exactly -b L.
    X, y = design(26, 120, 5, intercept=True)
    ctx = make_ctx(kind, X, intercept=1, alpha=0.02, alphas=(0.3, 0.1, 0.03, 0.01), tol=1e-13, max_iter=10000)
    base = run_step(kind, X, y, ctx)
    Xl = X.copy()
    Xl[:, 2] += level
    r = run_step(kind, Xl, y, ctx)
    assert base["ret"] == r["ret"] == 0
    b = base["coef"]
    np.testing.assert_allclose(r["coef"][1:], b[1:], rtol=1e-7, atol=1e-9 * np.abs(b).max())
    assert abs(r["coef"][0] - (b[0] - b[2] * level)) <= 1e-7 * (abs(b[0]) + abs(b[2] * level))
    # The solvers saw the covariances of the data as NumPy centres them.
    G, g = centred_gram(Xl, y, 1)
    p = X.shape[1]
    k = p - 1
    Gw = r["work"][X.size + len(y) + p * p :][: k * k].reshape(k, k)
    np.testing.assert_allclose(Gw, G, rtol=1e-12, atol=1e-13 * np.abs(G).max())


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha", [0.01, 0.1, 0.4])
def test_lasso_matches_solver_and_sklearn(intercept, alpha):
    X, y = design(21, 80, 6, intercept=bool(intercept))
    r = run_step("lasso", X, y, make_ctx("lasso", X, intercept, alpha=alpha, tol=1e-13, max_iter=10000))
    assert r["ret"] == 0
    G, g = centred_gram(X, y, intercept)
    st, b, _ = R.lasso_cd(G, g, alpha, 10000, 1e-13)
    assert st == 0
    np.testing.assert_allclose(r["coef"], with_intercept(X, y, intercept, b), rtol=1e-9, atol=1e-11)
    Z = X[:, 1:] if intercept else X
    sk = Lasso(alpha=alpha, fit_intercept=bool(intercept), tol=1e-14, max_iter=100000).fit(Z, y)
    ref = np.concatenate([[sk.intercept_], sk.coef_]) if intercept else sk.coef_
    np.testing.assert_allclose(r["coef"], ref, atol=1e-8)
    np.testing.assert_allclose([r["ssr"], r["sst"]], sums(X, y, r["coef"]), rtol=1e-12)


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alpha,l1_ratio", [(0.05, 0.5), (0.2, 0.9), (0.1, 0.0)])
def test_elastic_net_matches_solver_and_sklearn(intercept, alpha, l1_ratio):
    X, y = design(22, 80, 6, intercept=bool(intercept))
    r = run_step(
        "elastic_net",
        X,
        y,
        make_ctx("elastic_net", X, intercept, alpha=alpha, l1_ratio=l1_ratio, tol=1e-13, max_iter=10000),
    )
    assert r["ret"] == 0
    G, g = centred_gram(X, y, intercept)
    st, b, _ = R.en_cd(G, g, alpha * l1_ratio, alpha * (1 - l1_ratio), None, 10000, 1e-13)
    assert st == 0
    np.testing.assert_allclose(r["coef"], with_intercept(X, y, intercept, b), rtol=1e-9, atol=1e-11)
    if l1_ratio > 0:
        Z = X[:, 1:] if intercept else X
        sk = ElasticNet(alpha=alpha, l1_ratio=l1_ratio, fit_intercept=bool(intercept), tol=1e-14, max_iter=100000).fit(
            Z, y
        )
        ref = np.concatenate([[sk.intercept_], sk.coef_]) if intercept else sk.coef_
        np.testing.assert_allclose(r["coef"], ref, atol=1e-8)


@pytest.mark.parametrize("kind", ["lasso", "elastic_net", "lasso_gs", "elastic_net_gs"])
def test_intercept_only_model_gives_the_mean(kind):
    X, y = np.ones((9, 1)), np.arange(9.0) ** 1.5
    r = run_step(kind, X, y, make_ctx(kind, X, intercept=1))
    assert r["ret"] == 0
    np.testing.assert_allclose(r["coef"], [y.mean()], rtol=1e-15)
    np.testing.assert_allclose([r["ssr"], r["sst"]], [np.sum((y - y.mean()) ** 2)] * 2, rtol=1e-14)


# ---------------------------------------------------------------- lasso grid


def lasso_grid_reference(X, y, intercept, alphas, max_iter=2000, tol=1e-10):
    G, g = centred_gram(X, y, intercept)
    path = R.lars(G, g, max_iter, tol)
    rows = R.path_eval(path["lam"], path["beta"], alphas)
    rss = [sums(X, y, with_intercept(X, y, intercept, b))[0] for b in rows]
    best = 0
    for a in range(1, len(alphas)):
        if rss[a] < rss[best]:
            best = a
    return path["status"], best, with_intercept(X, y, intercept, rows[best])


@pytest.mark.parametrize("intercept", [0, 1])
@pytest.mark.parametrize("alphas", [[0.3, 0.1, 0.03, 0.003], [0.003, 0.3], [0.5]])
def test_lasso_grid_matches_lars_path_and_rss_selection(intercept, alphas):
    X, y = design(31, 70, 6, intercept=bool(intercept))
    r = run_step("lasso_gs", X, y, make_ctx("lasso_gs", X, intercept, alphas=alphas))
    st, best, coef = lasso_grid_reference(X, y, intercept, alphas)
    assert r["ret"] == st == 0
    np.testing.assert_allclose(r["coef"], coef, rtol=1e-9, atol=1e-11)
    # The chosen coefficients solve the lasso at that penalty.
    Z = X[:, 1:] if intercept else X
    sk = Lasso(alpha=alphas[best], fit_intercept=bool(intercept), tol=1e-14, max_iter=100000).fit(Z, y)
    ref = np.concatenate([[sk.intercept_], sk.coef_]) if intercept else sk.coef_
    np.testing.assert_allclose(r["coef"], ref, atol=1e-7)


def test_lasso_grid_never_takes_a_row_without_a_finite_rss():
    # A NaN penalty gives a NaN row: it is skipped wherever it stands, and a
    # grid with no finite row fails (-2 and the NaN fill), never 0 with NaN.
    X, y = design(32, 40, 3)
    alone = run_step("lasso_gs", X, y, make_ctx("lasso_gs", X, alphas=[0.01]))
    assert alone["ret"] == 0
    for alphas in ([np.nan, 0.01], [0.01, np.nan], [np.nan, 0.01, np.nan]):
        r = run_step("lasso_gs", X, y, make_ctx("lasso_gs", X, alphas=alphas))
        np.testing.assert_array_equal(bits(r["out"]), bits(alone["out"]))
    for alphas in ([np.nan], [np.nan, np.nan]):
        r = run_step("lasso_gs", X, y, make_ctx("lasso_gs", X, alphas=alphas))
        assert r["ret"] == R.REGRESSION_NON_CONVERGENT and is_qnan(r["out"])


# ---------------------------------------------------------------- elastic-net grid


def en_grid_reference(X, y, intercept, alphas, l1_ratio, criterion, max_iter=2000, tol=1e-10):
    n = X.shape[0]
    G, g = centred_gram(X, y, intercept)
    rows, statuses = R.en_path(G, g, alphas, l1_ratio, max_iter, tol)
    best, best_obj = None, np.inf
    for a, b in enumerate(rows):
        if statuses[a] != 0:
            continue
        rss = sums(X, y, with_intercept(X, y, intercept, b))[0]
        dof = R.en_dof(G, b, (1 - l1_ratio) * alphas[a], intercept, tol)
        if criterion == 3:
            obj = rss
        elif rss <= 0:
            obj = -np.inf
        else:
            obj = n * np.log(rss / n) + (2.0 if criterion == 1 else np.log(n)) * dof
        if obj < best_obj:
            best, best_obj = a, obj
    return statuses, best, (None if best is None else with_intercept(X, y, intercept, rows[best]))


@pytest.mark.parametrize("criterion", [1, 2, 3])
@pytest.mark.parametrize("intercept", [0, 1])
def test_elastic_net_grid_matches_path_and_criterion(criterion, intercept):
    X, y = design(41, 60, 7, intercept=bool(intercept))
    alphas = [0.01, 0.05, 0.2, 0.8]
    r = run_step(
        "elastic_net_gs",
        X,
        y,
        make_ctx("elastic_net_gs", X, intercept, alphas=alphas, criterion=criterion, l1_ratio=0.7),
    )
    statuses, best, coef = en_grid_reference(X, y, intercept, alphas, 0.7, criterion)
    np.testing.assert_array_equal(r["statuses"], statuses)
    assert r["ret"] == 0 and best is not None
    np.testing.assert_allclose(r["coef"], coef, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose([r["ssr"], r["sst"]], sums(X, y, r["coef"]), rtol=1e-12)


def test_elastic_net_grid_criteria_pick_different_penalties():
    X, y = design(42, 60, 7)
    alphas = np.geomspace(1e-4, 1.0, 9)
    picks = {}
    for criterion in (1, 2, 3):
        _, picks[criterion], _ = en_grid_reference(X, y, 0, alphas, 0.5, criterion)
    assert len(set(picks.values())) > 1  # the table below then tells the criteria apart
    outs = {
        c: run_step("elastic_net_gs", X, y, make_ctx("elastic_net_gs", X, alphas=alphas, criterion=c, l1_ratio=0.5))[
            "out"
        ]
        for c in (0, 1, 2, 3, 5, -1)
    }
    for c in (0, 5, -1):  # any other value is BIC
        np.testing.assert_array_equal(bits(outs[c]), bits(outs[2]))
    for c in (1, 2, 3):
        _, _, coef = en_grid_reference(X, y, 0, alphas, 0.5, c)
        np.testing.assert_allclose(outs[c][:7], coef, rtol=1e-9, atol=1e-11)


def test_elastic_net_grid_exact_fit_is_taken_at_minus_infinity():
    # A constant y with an intercept: every penalty fits it exactly (rss 0).
    X, _ = design(43, 16, 3, intercept=True)
    y = np.full(16, 2.5)
    for criterion in (1, 2):
        r = run_step("elastic_net_gs", X, y, make_ctx("elastic_net_gs", X, 1, alphas=[0.1, 0.01], criterion=criterion))
        assert r["ret"] == 0
        np.testing.assert_array_equal(r["coef"], [2.5, 0.0, 0.0])
        assert r["ssr"] == 0.0 and r["sst"] == 0.0


# ---------------------------------------------------------------- statuses and the failure fill


def zero_column(seed=51, n=30, p=4, intercept=True):
    X, y = design(seed, n, p, intercept)
    X[:, 2] = 0.0
    return X, y


STATUS_CASES = [
    # kind, data, context overrides, status
    ("ols", "plain", {}, 0),
    ("ols", "zero_col", {}, -1),
    ("ridge", "plain", {}, 0),
    ("ridge", "zero_col", dict(alpha=0.0), -1),
    ("ridge", "zero_col", dict(alpha=0.1), 0),
    ("ridge_gs", "plain", {}, 0),
    ("ridge_gs", "zero_col", dict(alphas=[0.0]), -1),
    ("ridge_gs", "zero_col", dict(alphas=[0.0, 0.1]), 0),
    ("ridge_gs", "plain", dict(alphas=[]), -2),
    ("lasso", "plain", {}, 0),
    ("lasso", "plain", dict(max_iter=0), -2),
    ("lasso", "plain", dict(tol=0.0, max_iter=50), -2),
    ("lasso_gs", "plain", {}, 0),
    ("lasso_gs", "plain", dict(max_iter=1), -2),
    ("lasso_gs", "plain", dict(max_iter=0), -2),
    ("lasso_gs", "plain", dict(alphas=[]), -2),
    ("elastic_net", "plain", {}, 0),
    ("elastic_net", "plain", dict(tol=0.0, max_iter=50), -2),
    ("elastic_net_gs", "plain", {}, 0),
    ("elastic_net_gs", "plain", dict(tol=0.0, max_iter=50), -2),
    ("elastic_net_gs", "plain", dict(alphas=[]), -2),
    # Non-finite data: the penalised solvers fail (they reported 0 before).
    *[
        (kind, data, {}, -2)
        for kind in ("lasso", "lasso_gs", "elastic_net", "elastic_net_gs")
        for data in ("nan_x", "inf_y")
    ],
]


def status_case_data(data):
    if data == "zero_col":
        return zero_column()
    X, y = design(52, 30, 4, intercept=True)
    if data == "nan_x":
        X[7, 2] = np.nan
    elif data == "inf_y":
        y[11] = np.inf
    return X, y


@pytest.mark.parametrize("kind,data,over,status", STATUS_CASES)
def test_status_is_returned_written_and_failures_fill_nan(kind, data, over, status):
    X, y = status_case_data(data)
    ctx = make_ctx(kind, X, intercept=1, **over)
    r = run_step(kind, X, y, ctx)
    assert r["ret"] == status
    if status == 0:
        assert np.all(np.isfinite(r["out"]))
    else:
        assert is_qnan(r["out"])  # coefficients, ssr, sst (and standard errors)
    quiet = run_step(kind, X, y, ctx, int_out=False)  # no int output lane
    assert quiet["ret"] == status
    np.testing.assert_array_equal(bits(quiet["out"]), bits(r["out"]))


def test_elastic_net_grid_partial_failures_are_skipped():
    # Few sweeps: the smallest penalty (walked last, from the larger end) fails.
    X, y = design(53, 40, 5)
    alphas = [1.0, 0.3, 1e-6]
    ctx = make_ctx("elastic_net_gs", X, alphas=alphas, max_iter=10, tol=1e-9)
    r = run_step("elastic_net_gs", X, y, ctx)
    statuses, best, coef = en_grid_reference(X, y, 0, alphas, 0.6, 2, max_iter=10, tol=1e-9)
    assert list(statuses) == [0, 0, -2] and best is not None
    np.testing.assert_array_equal(r["statuses"], statuses)
    np.testing.assert_allclose(r["coef"], coef, rtol=1e-9, atol=1e-11)


# ---------------------------------------------------------------- sizers and layouts


def sizer_formula(kind, n, p, intercept, n_alpha, max_iter):
    q = p - 1 if intercept else p
    return {
        "ols": ((p + 1) * (n + 2 * p), 0),
        "ridge": (n + n * p + p * (3 * p + 2), 0),
        "ridge_gs": ((p + 1) * (n + 3 * p), 0),
        "lasso": ((p + 1) * (n + 2 * p), 0),
        "lasso_gs": (n + n * p + 2 * p * p + p + q * (n_alpha + q + 8) + (q + 1) * (max_iter + 1), 0),
        "elastic_net": ((p + 1) * (n + 2 * p), 0),
        "elastic_net_gs": (n + n * p + p * (2 * p + 3) + q * (3 * q + n_alpha + 1), n_alpha),
    }[kind]


@pytest.mark.parametrize("kind", M.KINDS)
@pytest.mark.parametrize(
    "n,p,intercept,n_alpha,max_iter",
    [(50, 4, 0, 5, 30), (50, 4, 1, 5, 30), (7, 1, 1, 1, 1), (0, 0, 0, 0, 1), (1000, 25, 1, 40, 500)],
)
def test_sizers(kind, n, p, intercept, n_alpha, max_iter):
    assert M.sizer(kind, n, p, intercept, n_alpha, max_iter) == sizer_formula(kind, n, p, intercept, n_alpha, max_iter)


# Cases where the fit is bound to write the last scratch slot: then the sizer
# asks for no more than the fit uses, and the guards show it asks for no less.
@pytest.mark.parametrize("kind,intercept", [(k, i) for k in M.KINDS for i in (0, 1)])
def test_work_row_is_used_to_its_end(kind, intercept):
    X, y = design(61, 30, 4, intercept=bool(intercept))
    ctx = make_ctx(kind, X, intercept, max_iter=3 if kind == "lasso_gs" else 2000)
    r = run_step(kind, X, y, ctx)
    last_written = {
        "ols": True,
        "ridge": True,
        "ridge_gs": True,
        "lasso": not intercept,
        "elastic_net": not intercept,
        "lasso_gs": True,
        "elastic_net_gs": False,
    }[kind]
    if last_written:
        assert not np.isnan(r["work"][-1])
    if kind == "elastic_net_gs":
        assert np.all(r["statuses"] != GUARD_I)


# Scratch slices of each fit, in parameter order (k = p - 1 with an intercept).
def slice_lengths(kind, p, k, n_alpha, max_iter):
    pp, knots = p * p, max_iter + 1
    return {
        "ols": [pp, pp, p, p],
        "ridge": [pp, pp, pp, p, p],
        "ridge_gs": [pp, pp, pp, p, p, p],
        "lasso": [pp, pp, p, p],
        "lasso_gs": [pp, pp, p, knots, knots * k, n_alpha * k, k * k + 8 * k],
        "elastic_net": [pp, pp, p, p],
        "elastic_net_gs": [pp, pp, p, n_alpha * k, ("int", n_alpha), p, p, 3 * k * k + k],
    }[kind]


def fit_direct(kind, X, y, ctx):
    """The kind's fit called with separate NaN-filled scratch slices, each
    followed by guards; returns the output row and the record."""
    n, p = X.shape
    k = p - 1 if ctx.intercept else p
    n_alpha = getattr(ctx, "n_alpha", 0)
    out = np.full(M.out_size(kind, p), GUARD_F)
    rec = M.record(n, p, out, kind == "ols")
    slices = []
    for ln in slice_lengths(kind, p, k, n_alpha, getattr(ctx, "max_iter", 0)):
        if isinstance(ln, tuple):
            a = np.full(ln[1] + GUARD, GUARD_I, np.int64)
        else:
            a = np.full(ln + GUARD, GUARD_F)
            a[:ln] = np.nan
        slices.append((a, ln[1] if isinstance(ln, tuple) else ln))
    alphas = ctx._keep
    c = ctx
    head = {
        "ols": lambda: [],
        "ridge": lambda: [c.alpha, c.intercept],
        "ridge_gs": lambda: [alphas, n_alpha, c.criterion, c.intercept],
        "lasso": lambda: [c.alpha, c.intercept, c.max_iter, c.tol],
        "lasso_gs": lambda: [alphas, n_alpha, c.intercept, c.max_iter, c.tol],
        "elastic_net": lambda: [c.alpha, c.l1_ratio, c.intercept, c.max_iter, c.tol],
        "elastic_net_gs": lambda: [alphas, n_alpha, c.l1_ratio, c.criterion, c.intercept, c.max_iter, c.tol],
    }[kind]()
    getattr(M.lib, f"vexal_mc_{kind}_fit")(X, y, *head, ctypes.byref(rec), *(a for a, _ in slices))
    for i, (a, ln) in enumerate(slices):
        guard = GUARD_I if a.dtype == np.int64 else GUARD_F
        assert np.all(a[ln:] == guard), f"slice {i} overrun"
    return out, rec


FIT_CASES = [(k, i, d) for k in M.KINDS for i in (0, 1) for d in ("plain", "zero_col")]


@pytest.mark.parametrize("kind,intercept,data", FIT_CASES)
def test_fit_functions_fill_the_record_as_the_steps_report(kind, intercept, data):
    X, y = (
        zero_column(intercept=bool(intercept)) if data == "zero_col" else design(62, 30, 4, intercept=bool(intercept))
    )
    ctx = make_ctx(kind, X, intercept, alpha=0.0 if kind == "ridge" else 0.05)
    out, rec = fit_direct(kind, X, y, ctx)
    r = run_step(kind, X, y, ctx)
    p = X.shape[1]
    assert rec.status == r["ret"]
    assert bits([rec.ssr, rec.sst]).tolist() == bits([r["ssr"], r["sst"]]).tolist()
    np.testing.assert_array_equal(bits(out[:p]), bits(r["coef"]))
    if kind == "ols":
        np.testing.assert_array_equal(bits(out[p + 2 :]), bits(r["se"]))
    assert np.all(out[p : p + 2] == GUARD_F)  # ssr and sst go to the row in the step


# ---------------------------------------------------------------- whole runs

N_OBS, N_COL, N_REP = 24, 4, 23


def replication_data(n_rep=N_REP, seed=71):
    """Per replication [X (with a constant column) | y]; replication 5 has a
    zero column, which fails OLS (not the penalised kinds)."""
    rows = []
    for r in range(n_rep):
        X, y = design(seed + r, N_OBS, N_COL, intercept=True)
        if r == 5:
            X[:, 3] = 0.0
        rows.append(np.concatenate([X.ravel(), y]))
    return np.array(rows)


PLAN_KINDS = ("ols", "ridge", "ridge_gs", "lasso", "lasso_gs", "elastic_net", "elastic_net_gs")


def build_run(n_jobs, data, n_retain=-1):
    n_rep, width = data.shape
    X0 = np.ones((N_OBS, N_COL))
    ctxs = {k: make_ctx(k, X0, intercept=1) for k in PLAN_KINDS}
    size = lambda f, i: type("S", (), dict(n_float=f, n_int=i))()
    plan_entry = lambda fi, ii, fo, io, r: type(
        "P", (), dict(input_size=size(fi, ii), output_size=size(fo, io), n_retain=r)
    )()
    plan = {"payload": plan_entry(0, 0, width, 1, 0)}
    for k in PLAN_KINDS:
        plan[k] = plan_entry(*row_sizes(k, ctxs[k]), M.out_size(k, N_COL), 1, n_retain)
    alloc = ar.allocate_arenas(plan, n_rep, n_jobs)
    payload_ctx = mc.PayloadCtx(input=data.ctypes.data, n=width, input_batched=1)
    descs = [mc.step_desc(mc.runner["vexal_mc_payload_runner"], alloc.steps["payload"], payload_ctx)]
    for k in PLAN_KINDS:
        # [X | y] from the payload's live row into the head of the work row.
        b = mc.binding(0, source_row_stride=width, columns=np.arange(width))
        descs.append(mc.step_desc(M.runner[k], alloc.steps[k], ctxs[k], [b]))
    descs, keep = zip(*descs)
    ctx = mc.runner_ctx(descs, n_rep, alloc.n_workers, alloc.failure_step_by_rep, alloc.failure_status_by_rep)
    ctx._keep_all = (keep, ctxs, data)
    return alloc, ctx


def test_plan_results_are_identical_on_1_2_3_workers_and_match_single_steps():
    data = replication_data()
    results = {}
    for W in (1, 2, 3):
        alloc, ctx = build_run(W, data)
        assert alloc.n_workers == W
        assert mc.lib.vexal_mc_run(ctypes.byref(ctx)) == 0
        results[W] = alloc
    base = results[1]
    for W in (2, 3):
        a = results[W]
        np.testing.assert_array_equal(a.failure_step_by_rep, base.failure_step_by_rep)
        np.testing.assert_array_equal(a.failure_status_by_rep, base.failure_status_by_rep)
        for k in PLAN_KINDS:
            np.testing.assert_array_equal(
                bits(a.steps[k].float_retained), bits(base.steps[k].float_retained), err_msg=f"{W} {k}"
            )
            np.testing.assert_array_equal(a.steps[k].int_retained, base.steps[k].int_retained)
    # Replication 5 fails at the OLS step (index 1) with -1; the rest succeed.
    expect_step = np.full(N_REP, -1)
    expect_step[5] = 1
    np.testing.assert_array_equal(base.failure_step_by_rep, expect_step)
    np.testing.assert_array_equal(base.failure_status_by_rep, np.where(expect_step == 1, -1, 0))
    # Every retained row equals the step run on its own on that replication's data.
    X0 = np.ones((N_OBS, N_COL))
    for rep in range(N_REP):
        X = data[rep, : N_OBS * N_COL].reshape(N_OBS, N_COL)
        y = data[rep, N_OBS * N_COL :]
        for k in PLAN_KINDS:
            row = base.steps[k].retained_row_by_rep[rep]
            if rep == 5:
                assert is_qnan(base.steps[k].float_retained[row])  # failed replication
                continue
            single = run_step(k, X, y, make_ctx(k, X0, intercept=1))
            np.testing.assert_array_equal(
                bits(base.steps[k].float_retained[row]), bits(single["out"]), err_msg=f"{rep} {k}"
            )
            assert base.steps[k].int_retained[row, 0] == 0
