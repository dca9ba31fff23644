"""Elastic net on the Gram form: warm-started coordinate descent, the penalty
path and the active-block degrees of freedom."""

import numpy as np
import pytest
from sklearn.linear_model import ElasticNet, enet_path

from native import regression as R


def problem(seed, n=80, p=10):
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, p))
    X = Z + 0.6 * Z[:, [0]]
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    return X, y, X.T @ X / n, X.T @ y / n


def kkt_residual(G, g, a1, a2, beta):
    """Largest violation of the elastic-net optimality conditions."""
    r = g - G @ beta - a2 * beta
    on = beta != 0
    e_on = np.abs(r[on] - a1 * np.sign(beta[on])).max(initial=0.0)
    e_off = (np.abs(r[~on]) - a1).max(initial=0.0)
    return max(e_on, e_off, 0.0)


@pytest.mark.parametrize("frac,l1_ratio", [(0.05, 0.5), (0.2, 0.9), (0.5, 0.1), (0.01, 0.7)])
def test_cd_matches_sklearn_elastic_net(frac, l1_ratio):
    X, y, G, g = problem(1)
    alpha = frac * np.abs(g).max()
    a1, a2 = alpha * l1_ratio, alpha * (1 - l1_ratio)
    st, coef, Gcoef = R.en_cd(G, g, a1, a2, tol=1e-13)
    assert st == R.REGRESSION_OK
    sk = ElasticNet(
        alpha=alpha, l1_ratio=l1_ratio, fit_intercept=False, precompute=X.T @ X, tol=1e-14, max_iter=100000
    ).fit(X, y)
    np.testing.assert_allclose(coef, sk.coef_, atol=1e-9)
    assert kkt_residual(G, g, a1, a2, coef) < 1e-10
    np.testing.assert_allclose(Gcoef, G @ coef + a2 * coef, rtol=1e-10, atol=1e-12)


def test_cd_without_l2_from_zero_is_the_lasso():
    _, _, G, g = problem(2)
    for alpha, mi in [(0.05, 10000), (0.2, 3), (0.001, 7)]:
        en, lasso = R.en_cd(G, g, alpha, 0.0, max_iter=mi), R.lasso_cd(G, g, alpha, max_iter=mi)
        assert en[0] == lasso[0]
        assert np.array_equal(en[1], lasso[1]) and np.array_equal(en[2], lasso[2])


def test_cd_small_cases():
    g = np.array([0.5, -2.0, 3.0])
    # No penalty, G = I: the first sweep sets coef = g, the second changes nothing.
    assert R.en_cd(np.eye(3), g, 0.0, 0.0, max_iter=1, tol=1e-9)[0] == R.REGRESSION_NON_CONVERGENT
    st, coef, _ = R.en_cd(np.eye(3), g, 0.0, 0.0, max_iter=2, tol=1e-9)
    assert st == R.REGRESSION_OK and np.array_equal(coef, g)
    # Pure l2: the ridge solution.
    _, _, G, gg = problem(3)
    st, coef, _ = R.en_cd(G, gg, 0.0, 0.3, tol=1e-13)
    assert st == 0
    np.testing.assert_allclose(coef, np.linalg.solve(G + 0.3 * np.eye(10), gg), rtol=1e-10)
    # A zero diagonal entry still moves with l2 > 0 (its diagonal is alpha_l2).
    G0 = np.diag([1.0, 0.0, 2.0])
    st, coef, _ = R.en_cd(G0, g, 0.1, 0.5, tol=1e-13)
    assert st == 0 and coef[1] == pytest.approx((-2.0 + 0.1) / 0.5, rel=1e-14)
    # max_iter <= 0: -2, coef = beta0 and Gcoef = (G + a2 I) beta0.
    b0 = np.array([1.0, -1.0, 0.5])
    st, coef, Gcoef = R.en_cd(G0, g, 0.1, 0.5, beta0=b0, max_iter=0)
    assert st == R.REGRESSION_NON_CONVERGENT and np.array_equal(coef, b0)
    np.testing.assert_allclose(Gcoef, G0 @ b0 + 0.5 * b0, rtol=1e-15)
    # k = 0.
    assert R.en_cd(np.zeros((0, 0)), np.zeros(0), 0.1, 0.1, tol=1e-8)[0] == 0
    assert R.en_cd(np.zeros((0, 0)), np.zeros(0), 0.1, 0.1, tol=0.0)[0] == R.REGRESSION_NON_CONVERGENT


@pytest.mark.parametrize("alias", ["coef", "Gcoef"])
@pytest.mark.parametrize("max_iter", [1, 4, 10000])
def test_cd_start_vector_may_be_an_output_buffer(alias, max_iter):
    _, _, G, g = problem(4)
    k = g.size
    start = np.linspace(-1.0, 1.0, k)
    a1, a2, tol = 0.02, 0.01, 1e-12
    st_ref, coef_ref, Gcoef_ref = R.en_cd(G, g, a1, a2, beta0=start, max_iter=max_iter, tol=tol)
    buf, other = start.copy(), np.full(k, np.nan)
    coef, Gcoef = (buf, other) if alias == "coef" else (other, buf)
    st = R.lib.vexal_en_gram_cd(G, g, k, a1, a2, buf, max_iter, tol, coef, Gcoef)
    assert st == st_ref
    assert np.array_equal(coef, coef_ref) and np.array_equal(Gcoef, Gcoef_ref)


def exact_kkt(G, g, a1, a2, beta):
    """kkt_residual on g - (G + a2 I) beta in extended precision, relative to
    max|g|."""
    ld = np.longdouble
    r = (g.astype(ld) - G.astype(ld) @ beta.astype(ld) - ld(a2) * beta.astype(ld)).astype(float)
    on = beta != 0
    e_on = np.abs(r[on] - a1 * np.sign(beta[on])).max(initial=0.0)
    e_off = (np.abs(r[~on]) - a1).max(initial=0.0)
    return max(e_on, e_off, 0.0) / np.abs(g).max()


UNIT_FACTORS = [2.0**e for e in (-40, -17, 9, 40)] + [1e-12, 5e-5, 1e12]


@pytest.mark.parametrize("s", UNIT_FACTORS)
@pytest.mark.parametrize("p", [8, 45])
def test_cd_same_decisions_in_any_units_of_y(s, p):
    # y in other units: g, alpha_l1 and the start times s (alpha_l2 stays):
    # the same status and the solution times s; with a power of two, the
    # same bits.
    _, _, G, g = problem(20 + p, n=p + 40, p=p)
    rng = np.random.default_rng(p)
    b0 = rng.standard_normal(p) * (rng.random(p) < 0.5)
    a1, a2 = 0.05 * np.abs(g).max(), 0.3
    for max_iter, tol in ((100000, 1e-10), (3, 1e-10), (100000, 1e-2)):
        st0, c0, Gc0 = R.en_cd(G, g, a1, a2, beta0=b0, max_iter=max_iter, tol=tol)
        st, c, Gc = R.en_cd(G, g * s, a1 * s, a2, beta0=b0 * s, max_iter=max_iter, tol=tol)
        assert st == st0, (max_iter, tol)
        if np.frexp(s)[0] == 0.5:
            assert np.array_equal(c, c0 * s) and np.array_equal(Gc, Gc0 * s)
        else:
            np.testing.assert_allclose(c / s, c0, rtol=1e-9, atol=1e-12 * np.abs(c0).max())
    if st0 == R.REGRESSION_OK:
        assert exact_kkt(G, g * s, a1 * s, a2, c) <= 1e-6
    # The path with l1_ratio 1 (no l2 part): every status and row scale alike.
    grid = np.geomspace(np.abs(g).max(), 1e-3 * np.abs(g).max(), 12)
    rows0, sts0 = R.en_path(G, g, grid, 1.0, tol=1e-10)
    rows, sts = R.en_path(G, g * s, grid * s, 1.0, tol=1e-10)
    assert np.array_equal(sts, sts0) and np.all(sts == 0)
    if np.frexp(s)[0] == 0.5:
        assert np.array_equal(rows, rows0 * s)
    else:
        np.testing.assert_allclose(rows / s, rows0, rtol=1e-9, atol=1e-12 * np.abs(rows0).max())


@pytest.mark.parametrize("tol", [1e-10, 1e-3, 0.5])
def test_cd_status_zero_means_the_conditions_hold(tol):
    # Columns in units 1e-6..1e6, loose tolerances included: status 0 only
    # with the conditions to 1e-6 max|g|, and agreeing with the lasso on
    # G + a2 I (the LARS path at a1).
    for seed in range(20):
        rng = np.random.default_rng(seed)
        _, _, G, g = problem(300 + seed, n=50, p=4 + seed % 40)
        D = 10 ** rng.uniform(-6, 6, g.size)
        G, g = G * np.outer(D, D), g * D
        for frac, a2 in ((0.01, 1e-3), (0.2, 0.5)):
            a1 = frac * np.abs(g).max()
            a2 = a2 * np.median(np.diag(G))
            st, coef, Gcoef = R.en_cd(G, g, a1, a2, max_iter=1000000, tol=tol)
            assert st == R.REGRESSION_OK, (seed, frac)
            assert exact_kkt(G, g, a1, a2, coef) <= 1e-6, (seed, frac)
            Ga = G + a2 * np.eye(g.size)
            path = R.lars(Ga, g, max_iter=500, tol=0.0)
            ref = R.path_eval(path["lam"], path["beta"], np.array([a1]))[0]
            assert np.abs(Ga @ (coef - ref)).max() <= 1e-5 * np.abs(g).max(), (seed, frac)


@pytest.mark.parametrize(
    "what,value",
    [
        ("G", np.nan),
        ("G", np.inf),
        ("g", np.nan),
        ("g", -np.inf),
        ("a1", np.nan),
        ("a1", np.inf),
        ("a2", np.nan),
        ("a2", np.inf),
        ("beta0", np.nan),
        ("beta0", np.inf),
        ("tol", np.nan),
    ],
)
def test_cd_non_finite_input_fails(what, value):
    # -2, with coef and Gcoef as they start (beta0 and (G + a2 I) beta0, as
    # for max_iter 0); before, a NaN coordinate stayed put and the rest
    # reported 0.
    _, _, G, g = problem(13, p=6)
    args = dict(G=G, g=g, a1=0.05, a2=0.1, beta0=np.linspace(-0.5, 0.5, 6), tol=1e-10)
    if what == "G":
        args["G"] = G.copy()
        args["G"][2, 4] = value
    elif what in ("g", "beta0"):
        args[what] = args[what].copy()
        args[what][3] = value
    else:
        args[what] = value
    st, coef, Gcoef = R.en_cd(args["G"], args["g"], args["a1"], args["a2"], beta0=args["beta0"], tol=args["tol"])
    assert st == R.REGRESSION_NON_CONVERGENT
    _, coef0, Gcoef0 = R.en_cd(args["G"], args["g"], args["a1"], args["a2"], beta0=args["beta0"], max_iter=0)
    assert np.array_equal(coef, coef0, equal_nan=True) and np.array_equal(Gcoef, Gcoef0, equal_nan=True)


def test_path_non_finite_input_fails_where_it_is():
    _, _, G, g = problem(14, p=6)
    grid = np.array([0.5, 0.2, 0.1, 0.05]) * np.abs(g).max()
    # A NaN in G: every grid value -2, every row the zero start.
    Gb = G.copy()
    Gb[1, 1] = np.nan
    rows, sts = R.en_path(Gb, g, grid, 0.5)
    assert np.all(sts == R.REGRESSION_NON_CONVERGENT) and np.all(rows == 0.0)
    # A NaN penalty: that row -2 with the start it was given (the previous
    # row), every other row as on the grid without it.
    bad = grid.copy()
    bad[2] = np.nan
    rows, sts = R.en_path(G, g, bad, 0.5)
    ref_rows, ref_sts = R.en_path(G, g, np.delete(grid, 2), 0.5)
    assert list(sts) == [0, 0, R.REGRESSION_NON_CONVERGENT, 0] and np.all(ref_sts == 0)
    assert np.array_equal(rows[2], rows[1])
    assert np.array_equal(np.delete(rows, 2, axis=0), ref_rows)


# ---- path ----


def chained(G, g, grid, order, l1_ratio, max_iter, tol):
    """The path by hand: fits in the given order, each from the previous one."""
    coefs, sts = np.full((len(grid), g.size), np.nan), np.zeros(len(grid), np.int64)
    beta = np.zeros(g.size)
    for idx in order:
        a = grid[idx]
        sts[idx], coefs[idx], _ = R.en_cd(
            G, g, a * l1_ratio, a * (1 - l1_ratio), beta0=beta, max_iter=max_iter, tol=tol
        )
        beta = coefs[idx].copy()
    return coefs, sts


@pytest.mark.parametrize(
    "grid,order",
    [
        ([0.1, 0.5, 1.0], [2, 1, 0]),  # ascending ends: walked from the large end
        ([1.0, 0.5, 0.1], [0, 1, 2]),
        ([0.5, 1.0, 0.1], [0, 1, 2]),  # only the end values decide
        ([0.3], [0]),
        ([0.2, 0.2], [0, 1]),
        ([0.01, 0.4, 0.05, 0.2], [3, 2, 1, 0]),
    ],
)
def test_path_warm_start_order(grid, order):
    _, _, G, g = problem(5)
    grid = np.array(grid) * np.abs(g).max()
    for max_iter in (1, 2):  # few sweeps: every row depends on where it started
        coefs, sts = R.en_path(G, g, grid, 0.6, max_iter=max_iter, tol=1e-12)
        ref_c, ref_s = chained(G, g, grid, order, 0.6, max_iter, 1e-12)
        assert np.array_equal(coefs, ref_c) and np.array_equal(sts, ref_s)


def test_path_matches_sklearn_enet_path():
    X, y, G, g = problem(6, n=120, p=12)
    grid = np.geomspace(np.abs(g).max(), 1e-3 * np.abs(g).max(), 30)[::-1]  # ascending
    coefs, sts = R.en_path(G, g, grid, 0.5, tol=1e-13)
    assert np.all(sts == 0)
    _, ref, _ = enet_path(
        X, y, l1_ratio=0.5, alphas=grid[::-1], precompute=X.T @ X, Xy=X.T @ y, tol=1e-14, max_iter=100000
    )
    np.testing.assert_allclose(coefs, ref.T[::-1], atol=1e-9)


def test_path_without_grid_writes_nothing():
    _, _, G, g = problem(7, p=3)
    coefs, sts = R.en_path(G, g, np.zeros(0), 0.5)
    assert coefs.size == 0 and sts.size == 0


# ---- active degrees of freedom ----


def test_active_dof():
    X, y, G, g = problem(8)
    k = g.size
    # Nothing active: the intercept alone.
    assert R.en_dof(G, np.full(k, 1e-9), 0.3, 1, 1e-8) == 1.0
    assert R.en_dof(G, np.zeros(k), 0.3, 0, 0.0) == 0.0
    # No l2: every active coefficient counts one.
    beta = np.zeros(k)
    beta[[1, 4, 7]] = [0.5, -1e-3, 2.0]
    assert R.en_dof(G, beta, 0.0, 7, 1e-6) == pytest.approx(4.0, rel=1e-12)
    # General case: trace over the active block; the threshold is strict.
    a2 = 0.4
    A = [1, 7]
    GA = G[np.ix_(A, A)]
    ref = np.trace(np.linalg.solve(GA + a2 * np.eye(2), GA))
    assert R.en_dof(G, beta, a2, 0, 1e-3) == pytest.approx(ref, rel=1e-12)
    # A singular active block without l2 falls back to counting the active set.
    Gs = np.ones((3, 3))
    assert R.en_dof(Gs, np.array([1.0, 1.0, 0.0]), 0.0, 1, 0.0) == 3.0
    assert R.en_dof(np.zeros((0, 0)), np.zeros(0), 0.1, 1, 0.0) == 1.0


def test_active_dof_in_mixed_units():
    # An active variable in units 1e8 apart from the other: the penalised
    # block is well conditioned once its diagonal is scaled to 1, so the
    # trace is computed, not the count of the active set.
    rng = np.random.default_rng(15)
    X = rng.standard_normal((50, 3)) * [1.0, 1e8, 1e-4]
    G = X.T @ X / 50
    beta = np.array([0.3, 2e-9, 0.0])
    for a2 in (0.1, 1.0, 10.0):
        GA = G[:2, :2]
        ref = np.trace(np.linalg.solve(GA + a2 * np.eye(2), GA))
        assert R.en_dof(G, beta, a2, 1, 1e-12) == pytest.approx(1.0 + ref, rel=1e-10)


def test_solvers_are_reentrant():
    # ctypes drops the GIL around each call: threads run the kernels at the
    # same time on their own buffers and must get the serial results.
    from concurrent.futures import ThreadPoolExecutor

    X, y, G, g = problem(9, n=60, p=8)
    grid = np.geomspace(np.abs(g).max(), 1e-3 * np.abs(g).max(), 20)

    def work(i):
        alphas = np.geomspace(1e-3, 1.0, 5 + i % 3)
        return (
            R.ridge_grid(X, y, alphas, 1 + i % 3)["coef"],
            R.lars(X.T @ X, X.T @ y)["beta"],
            R.en_path(G, g, grid, 0.3 + 0.1 * (i % 4), tol=1e-10)[0],
        )

    serial = [work(i) for i in range(16)]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(work, range(16)))
    for a, b in zip(serial, threaded):
        assert all(np.array_equal(u, v) for u, v in zip(a, b))
