"""Lasso on the Gram form: coordinate descent, the LARS-lasso path and its
evaluation between knots."""

import json
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Lasso, lars_path_gram

from capped import LOWER_LEVELS, run_capped
from native import regression as R


def problem(seed, n=60, p=8, rho=0.9):
    """Correlated design (shared factor), so that lasso paths have drops."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((n, p))
    X = Z + rho * Z[:, [0]] * rng.standard_normal(p)
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    return X, y


def with_copy(G, c, src, pos, sign=1.0):
    """G and c of the design with sign * column src inserted at position pos,
    built entry by entry: the copy's row, column and correlation are exact."""
    order = list(range(c.size))
    order.insert(pos, src)
    s = np.ones(c.size + 1)
    s[pos] = sign
    return G[np.ix_(order, order)] * np.outer(s, s), c[order] * s


def exact_correlations(G, c, beta):
    """c - G beta in extended precision."""
    ld = np.longdouble
    return (c.astype(ld) - G.astype(ld) @ beta.astype(ld)).astype(float)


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


# Changes of units: powers of two (the same bits) and not (to rounding).
UNIT_FACTORS = [2.0**e for e in (-40, -21, -3, 5, 22, 40)] + [1e-12, 3e-7, 0.7, 1e4, 1e12]


def is_power_of_two(s):
    return np.frexp(s)[0] == 0.5


def cd_problems():
    """G = X'X/n and g = X'y/n of correlated designs, k from 6 to 60: the
    sweeps with tabulated diagonals (k <= 32) and without."""
    for seed, p in ((3, 6), (4, 12), (5, 20), (6, 40), (7, 60)):
        X, y = problem(seed, n=p + 30, p=p)
        n = X.shape[0]
        yield X.T @ X / n, X.T @ y / n


def lasso_conditions(G, g, alpha, beta):
    """Largest violation of the lasso conditions at beta, on g - G beta in
    extended precision, relative to max|g|."""
    r, on = exact_correlations(G, g, beta), beta != 0
    e_on = np.abs(r[on] - alpha * np.sign(beta[on])).max(initial=0.0)
    e_off = (np.abs(r[~on]) - alpha).max(initial=0.0)
    return max(e_on, e_off, 0.0) / np.abs(g).max()


@pytest.mark.parametrize("s", UNIT_FACTORS)
def test_cd_same_decisions_in_any_units_of_y(s):
    # y in other units (g and alpha times s): the same status and the solution
    # times s, converged or not; before, tiny units stopped at once with status
    # 0 off the solution, and large ones gave -2 on points already optimal.
    for G, g in cd_problems():
        for frac in (0.01, 0.2):
            alpha = frac * np.abs(g).max()
            for max_iter, tol in ((100000, 1e-10), (7, 1e-10), (100000, 1e-3)):
                st0, b0, Gc0 = R.lasso_cd(G, g, alpha, max_iter=max_iter, tol=tol)
                st, b, Gc = R.lasso_cd(G, g * s, alpha * s, max_iter=max_iter, tol=tol)
                case = (g.size, frac, max_iter, tol)
                assert st == st0, case
                if is_power_of_two(s):
                    assert np.array_equal(b, b0 * s) and np.array_equal(Gc, Gc0 * s), case
                else:
                    np.testing.assert_allclose(b / s, b0, rtol=1e-9, atol=1e-12 * np.abs(b0).max(), err_msg=str(case))


@pytest.mark.parametrize("s", UNIT_FACTORS)
def test_cd_same_decisions_with_a_column_in_other_units(s):
    # Without a penalty the fit is the same in any units of a column: its
    # coefficient divided by s, with the same status (every move is measured
    # in its coordinate's own scale).
    for G, g in cd_problems():
        k = g.size
        st0, b0, _ = R.lasso_cd(G, g, 0.0, max_iter=100000, tol=1e-10)
        assert st0 == R.REGRESSION_OK
        for j in (0, k // 2, k - 1):
            D = np.ones(k)
            D[j] = s
            st, b, _ = R.lasso_cd(G * np.outer(D, D), g * D, 0.0, max_iter=100000, tol=1e-10)
            assert st == st0, (k, j)
            if is_power_of_two(s):
                assert np.array_equal(b * D, b0), (k, j)
            else:
                np.testing.assert_allclose(b * D, b0, rtol=1e-8, atol=1e-10 * np.abs(b0).max(), err_msg=str((k, j)))


@pytest.mark.parametrize("tol", [1e-12, 1e-8, 1e-4, 1e-2, 1.0])
def test_cd_status_zero_means_the_conditions_hold(tol):
    # Columns in units 1e-6..1e6 and tolerances up to 1: status 0 comes with
    # the lasso conditions to 1e-6 max|g| and Gcoef = G coef, and agrees with
    # the LARS path at that penalty. Before, 690 of 7200 such fits reported 0
    # off by up to 3.9e-5 max|g|, and a loose tol stopped wherever it was.
    for seed in range(30):
        rng = np.random.default_rng(seed)
        X, y = problem(200 + seed, n=50, p=4 + seed % 30)
        X = X * 10 ** rng.uniform(-6, 6, X.shape[1])
        n = X.shape[0]
        G, g = X.T @ X / n, X.T @ y / n
        path = R.lars(G, g, max_iter=500, tol=0.0)
        for frac in (0.01, 0.1, 0.5):
            alpha = frac * np.abs(g).max()
            st, b, Gc = R.lasso_cd(G, g, alpha, max_iter=1000000, tol=tol)
            case = (seed, frac)
            assert st == R.REGRESSION_OK, case
            assert lasso_conditions(G, g, alpha, b) <= 1e-6, case
            np.testing.assert_allclose(Gc, G @ b, rtol=1e-12, atol=1e-14 * np.abs(g).max(), err_msg=str(case))
            ref = R.path_eval(path["lam"], path["beta"], np.array([alpha]))[0]
            assert np.abs(G @ (b - ref)).max() <= 1e-5 * np.abs(g).max(), case


@pytest.mark.parametrize(
    "what,i,j,value",
    [
        ("G", 0, 0, np.nan),
        ("G", 2, 2, np.nan),
        ("G", 0, 3, np.nan),
        ("G", 1, 1, np.inf),
        ("G", 3, 0, -np.inf),
        ("g", 1, None, np.nan),
        ("g", 4, None, np.inf),
        ("alpha", None, None, np.nan),
        ("alpha", None, None, np.inf),
        ("tol", None, None, np.nan),
    ],
)
def test_cd_non_finite_input_fails(what, i, j, value):
    # A NaN coordinate was held at 0 and the rest solved with status 0; now
    # -2 with coef and Gcoef zero, as for any fit that never starts.
    X, y = problem(12, p=5)
    G, g = X.T @ X / 60, X.T @ y / 60
    alpha, tol = 0.05, 1e-10
    if what == "G":
        G[i, j] = value
    elif what == "g":
        g[i] = value
    elif what == "alpha":
        alpha = value
    else:
        tol = value
    st, coef, Gcoef = R.lasso_cd(G, g, alpha, tol=tol)
    assert st == R.REGRESSION_NON_CONVERGENT
    assert np.all(coef == 0.0) and np.all(Gcoef == 0.0)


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


@pytest.mark.parametrize(
    "G,c,lam,beta",
    [
        # Tied at the start: both enter in the first step, and the path ends at
        # the least-squares point (2/3, 2/3), not at (1, 0).
        ([[1.0, 0.5], [0.5, 1.0]], [1.0, 1.0], [1.0, 0.0], [[0, 0], [2 / 3, 2 / 3]]),
        # Tied after the first step (with opposite signs): both enter at lam 1.
        (np.eye(3), [3.0, 1.0, -1.0], [3.0, 1.0, 0.0], [[0, 0, 0], [2, 0, 0], [3, 1, -1]]),
    ],
)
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
    G, c = with_copy(X.T @ X, X.T @ y, 2, 4)
    r = R.lars(G, c, tol=1e-9)
    assert r["status"] == 0 and r["lam"][-1] == pytest.approx(0.0, abs=1e-9)
    assert np.all(r["beta"][:, 4] == 0.0)
    np.testing.assert_allclose(r["beta"][-1, :4], np.linalg.solve(G[:4, :4], c[:4]), rtol=1e-8)


# An exact copy (or negated copy) of a column, before or after it, of designs
# whose paths drop that column and take it back later: (seed, p, column,
# position of the copy, sign, units of the odd columns against the even ones).
COPY_CASES = [
    (9, 4, 3, 4, 1.0, 1.0),
    (9, 4, 3, 0, 1.0, 1.0),
    (10, 5, 0, 0, -1.0, 1.0),
    (12, 7, 1, 7, 1.0, 1.0),
    (15, 10, 5, 2, 1.0, 1.0),
    (20, 6, 0, 6, -1.0, 1.0),
    (25, 11, 0, 11, 1.0, 1.0),
    (34, 11, 8, 3, 1.0, 1.0),
    (39, 7, 5, 5, -1.0, 1.0),
    (12, 7, 1, 0, 1.0, 1e6),
    (34, 11, 8, 11, -1.0, 1e-6),
]


def check_copy_case(seed, p, src, pos, sign, units):
    """The path with the copy is the path of the design without the later of
    the pair, whose coefficient stays zero; returns it for the level check."""
    X, y = problem(500 + seed, n=p + 10, p=p, rho=1.5)
    X[:, 1::2] *= units
    G, c = with_copy(X.T @ X, X.T @ y, src, pos, sign)
    later = max(pos, src + (pos <= src))
    keep = np.delete(np.arange(p + 1), later)
    r = R.lars(G, c, max_iter=500, tol=1e-9)
    ref = R.lars(G[np.ix_(keep, keep)], c[keep], max_iter=500, tol=1e-9)
    assert n_drops(ref["beta"]) > 0
    assert (r["status"], r["n_knots"]) == (R.REGRESSION_OK, ref["n_knots"])
    assert np.all(r["beta"][:, later] == 0.0)
    scale = np.abs(c).max()
    np.testing.assert_allclose(r["lam"], ref["lam"], rtol=1e-9, atol=1e-9 * scale)
    np.testing.assert_allclose(r["beta"][:, keep], ref["beta"], rtol=1e-8, atol=1e-8 * np.abs(ref["beta"]).max())
    for lam, beta in zip(r["lam"], r["beta"]):
        assert kkt_residual(G, c, lam, beta) < 1e-9 * scale
    np.testing.assert_allclose(r["beta"][-1, keep], np.linalg.solve(G[np.ix_(keep, keep)], c[keep]), rtol=1e-8)
    return dict(status=r["status"], lam=r["lam"].tolist(), beta=r["beta"].tolist())


@pytest.mark.parametrize("case", COPY_CASES, ids=lambda case: "seed%d-p%d-col%d-at%d-sign%+d-units%g" % case)
def test_lars_exact_copy_never_enters(case):
    check_copy_case(*case)


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_lars_exact_copy_same_path_on_every_level(level):
    # The process picks its version once: a fresh interpreter with the level
    # capped runs the copy cases (lars_checks.py); status, knots and which
    # coefficients are zero match this process's run.
    out = run_capped(level, "import lars_checks; lars_checks.run_all()", timeout=300)
    for case, got in zip(COPY_CASES, json.loads(out.strip().splitlines()[-2]), strict=True):
        want = check_copy_case(*case)
        lam, beta = np.array(got["lam"]), np.array(got["beta"])
        assert (got["status"], lam.size) == (want["status"], len(want["lam"])), case
        assert np.array_equal(beta == 0, np.array(want["beta"]) == 0), case
        np.testing.assert_allclose(lam, want["lam"], rtol=1e-12, atol=1e-12 * lam[0])
        np.testing.assert_allclose(beta, want["beta"], rtol=1e-10, atol=1e-10 * np.abs(beta).max())


@pytest.mark.parametrize("eps", [1e-12, 1e-10, 1e-9, 1e-8, 1e-7])
def test_lars_near_copy_keeps_optimality(eps):
    # A copy plus noise of eps: every knot written is a lasso solution to
    # 1e-8 * max|c|. Up to 1e-9 the Gram matrix cannot tell the pair from one
    # column: at most one carries a coefficient, and the path reaches its
    # end. From 1e-8 on, the copy left out would break the conditions near
    # the end of some paths, where the Gram matrix cannot settle the pair: the
    # path stops there with -2, its knots valid.
    for seed in range(12):
        rng = np.random.default_rng(seed)
        p = 4 + seed % 9
        Z = rng.standard_normal((p + 10, p))
        if seed % 2:
            Z = Z + 1.5 * Z[:, [0]] * rng.standard_normal(p)
        X = np.c_[Z, Z[:, 0] + eps * rng.standard_normal(p + 10)]
        y = rng.standard_normal(p + 10)
        G, c = X.T @ X, X.T @ y
        r = R.lars(G, c, max_iter=500, tol=1e-9)
        scale = np.abs(c).max()
        if eps <= 1e-9:
            assert r["status"] == R.REGRESSION_OK, (eps, seed)
            assert not np.any((r["beta"][:, 0] != 0) & (r["beta"][:, p] != 0)), (eps, seed)
        if r["status"] == R.REGRESSION_OK:
            assert r["lam"][-1] <= 1e-9, (eps, seed)
        else:
            assert r["status"] == R.REGRESSION_NON_CONVERGENT and r["lam"][-1] <= 1e-6 * scale, (eps, seed)
        for lam, beta in zip(r["lam"], r["beta"]):
            assert kkt_residual(G, c, lam, beta) < min(max(10 * eps, 1e-12), 1e-8) * scale, (eps, seed)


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
        assert np.all(res["lam_buf"][res["n_knots"] :] == -7.0)
        assert np.all(res["beta_buf"][res["n_knots"] :] == -7.0)


# ---- LARS against the path from scratch ----
#
# The kernel keeps the active system as an updated Cholesky factor (rows
# appended on entry, deleted with rotations on a drop) and falls back to the
# elimination from scratch when a pivot is doubtful or G is not exactly
# symmetric and finite. lars_reference is that elimination at every knot, as
# the Part states it, for problems without tied correlations.


def solve_small(A, b):
    """Gaussian elimination with partial pivoting (upper row wins ties)."""
    A, b, n = A.copy(), b.copy(), b.size
    with np.errstate(all="ignore"):
        for col in range(n - 1):
            p = col + int(np.argmax(np.abs(A[col:, col])))
            if p != col:
                A[[col, p]], b[[col, p]] = A[[p, col]], b[[p, col]]
            f = A[col + 1 :, col] / A[col, col]
            A[col + 1 :, col:] -= np.outer(f, A[col, col:])
            b[col + 1 :] -= f * b[col]
        x = np.zeros(n)
        for i in range(n - 1, -1, -1):
            x[i] = (b[i] - A[i, i + 1 :] @ x[i + 1 :]) / A[i, i]
    return x


def lars_reference(G, c, max_iter=100, tol=1e-10):
    G, c = np.asarray(G, float), np.asarray(c, float)
    k = c.size
    beta, signs, active, r = np.zeros(k), np.zeros(k), np.zeros(k, bool), c.copy()
    lam = max([0.0] + [abs(v) for v in r if abs(v) > 0])
    lams, betas = [lam], [beta.copy()]
    if lam <= tol:
        return 0, np.array(lams), np.array(betas)
    if max_iter <= 0:
        return -2, np.array(lams), np.array(betas)
    dropped = False
    while True:
        if not dropped:
            cand = [j for j in range(k) if not active[j] and not np.isnan(r[j])]
            if cand:
                j = max(cand, key=lambda j: (abs(r[j]), -j))
                active[j], signs[j], lam = True, 1.0 if r[j] > 0 else -1.0, abs(r[j])
                near = [i for i in cand if i != j and abs(r[i]) >= lam - 1e-11 * lams[0]]
                assert not near, "tied correlations: not for this reference"
            elif not active.any():
                return 0, np.array(lams), np.array(betas)
        elif not active.any():
            return -2, np.array(lams), np.array(betas)
        A = np.flatnonzero(active)
        w = solve_small(G[np.ix_(A, A)], signs[A])
        sw = signs[A] @ w
        if not (0 < sw <= np.finfo(float).max):
            return -2, np.array(lams), np.array(betas)
        a_s = 1 / np.sqrt(sw)
        d = np.zeros(k)
        d[A] = a_s * w
        Gd = G[:, A] @ d[A]
        step = lam / a_s
        with np.errstate(all="ignore"):
            for j in np.flatnonzero(~active):
                for den, num in ((a_s - Gd[j], lam - r[j]), (a_s + Gd[j], lam + r[j])):
                    if den > 1e-14 and 0 < num / den < step:
                        step = num / den
            drop = -1
            for i in A:
                if d[i] != 0 and 0 < -beta[i] / d[i] < step:
                    step, drop = -beta[i] / d[i], i
        beta += step * d
        r -= step * Gd
        lam -= a_s * step
        if -tol < lam < 0:
            lam = 0.0
        dropped = drop >= 0
        if dropped:
            active[drop], beta[drop] = False, 0.0
        lams.append(lam)
        betas.append(beta.copy())
        if lam <= tol:
            return 0, np.array(lams), np.array(betas)
        if len(lams) == max_iter + 1:
            return -2, np.array(lams), np.array(betas)


def assert_same_path(r, ref, scale, rtol=1e-9):
    st, lam, beta = ref
    assert (r["status"], r["n_knots"]) == (st, lam.size)
    np.testing.assert_allclose(r["lam"], lam, rtol=rtol, atol=rtol * scale)
    np.testing.assert_allclose(r["beta"], beta, rtol=rtol, atol=rtol * max(np.abs(beta).max(), 1.0))


# Sizes around the blocking of the kernel: rows of the factor go four at a
# time, rows of G eight at a time, scans over the k variables four at a time.
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 17, 33])
@pytest.mark.parametrize("rho", [0.0, 1.5])
def test_lars_matches_path_from_scratch_and_sklearn(k, rho):
    X, y = problem(1000 + k, n=k + 6, p=k, rho=rho)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=10 * k, tol=1e-9)
    scale = np.abs(c).max()
    assert_same_path(r, lars_reference(G, c, 10 * k, 1e-9), scale)
    alphas, coefs = sklearn_path(G, c, 10 * k)
    assert r["n_knots"] == alphas.size
    np.testing.assert_allclose(r["lam"], alphas, rtol=1e-9, atol=1e-9 * scale)
    np.testing.assert_allclose(r["beta"], coefs, rtol=1e-8, atol=1e-8 * np.abs(coefs).max())


def test_lars_long_path_with_many_drops():
    # Every drop deletes a row of the factor somewhere in its middle, and the
    # variables come back later; the path must stay the one from scratch.
    X, y = problem(77, n=70, p=60, rho=2.0)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=1000, tol=1e-9)
    assert n_drops(r["beta"]) >= 8 and r["n_knots"] > 80
    scale = np.abs(c).max()
    assert_same_path(r, lars_reference(G, c, 1000, 1e-9), scale, rtol=1e-8)
    alphas, coefs = sklearn_path(G, c, 1000)
    assert r["n_knots"] == alphas.size
    np.testing.assert_allclose(r["lam"], alphas, rtol=1e-8, atol=1e-8 * scale)
    np.testing.assert_allclose(r["beta"], coefs, rtol=1e-7, atol=1e-7 * np.abs(coefs).max())
    # Cut anywhere, the knots written are the full path's.
    for mi in (3, 41, r["n_knots"] - 2):
        cut = R.lars(G, c, max_iter=mi, tol=1e-9)
        assert (cut["status"], cut["n_knots"]) == (R.REGRESSION_NON_CONVERGENT, mi + 1)
        np.testing.assert_allclose(cut["beta"], r["beta"][: mi + 1], rtol=1e-12, atol=1e-12 * scale)


def test_lars_updated_factor_agrees_with_elimination_on_every_knot():
    # One ulp of asymmetry sends every knot through the elimination from
    # scratch; the symmetric matrix goes through the factor.
    X, y = problem(8, n=50, p=30, rho=1.5)
    G, c = X.T @ X, X.T @ y
    G_asym = G.copy()
    G_asym[0, 1] = np.nextafter(G[0, 1], np.inf)
    fast, slow = R.lars(G, c, max_iter=300, tol=1e-9), R.lars(G_asym, c, max_iter=300, tol=1e-9)
    assert n_drops(fast["beta"]) > 0
    assert (fast["status"], fast["n_knots"]) == (slow["status"], slow["n_knots"])
    np.testing.assert_allclose(fast["lam"], slow["lam"], rtol=1e-10, atol=1e-10 * np.abs(c).max())
    np.testing.assert_allclose(fast["beta"], slow["beta"], rtol=1e-9, atol=1e-9 * np.abs(slow["beta"]).max())


@pytest.mark.parametrize(
    "k,i,j", [(7, 0, 1), (7, 2, 3), (7, 1, 6), (7, 5, 6), (9, 3, 8), (9, 8, 4), (9, 6, 7), (4, 3, 0)]
)
def test_lars_non_symmetric_gram_is_solved_as_given(k, i, j):
    # An entry off its mirror image, inside a 4x4 block, across blocks or in
    # the last k mod 4 columns: the system is the asymmetric one as given
    # (the elimination on G_AA and G d by rows), as without the factor.
    X, y = problem(40 + k, n=k + 8, p=k, rho=1.0)
    G, c = X.T @ X, X.T @ y
    G[i, j] += 0.2 * np.sqrt(G[i, i] * G[j, j])
    assert_same_path(R.lars(G, c, max_iter=200, tol=1e-9), lars_reference(G, c, 200, 1e-9), np.abs(c).max())


@pytest.mark.parametrize("seed", range(4))
def test_lars_rank_deficient_gram(seed):
    # Fewer observations than columns: the path ends at an exact fit after
    # n variables, as scikit-learn's does.
    rng = np.random.default_rng(seed)
    X, y = rng.standard_normal((6, 14)), rng.standard_normal(6)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=200, tol=1e-9)
    assert_same_path(r, lars_reference(G, c, 200, 1e-9), np.abs(c).max(), rtol=1e-8)
    alphas, coefs = sklearn_path(G, c, 200)
    assert r["n_knots"] == alphas.size
    np.testing.assert_allclose(r["beta"], coefs, rtol=1e-7, atol=1e-7 * np.abs(coefs).max())
    assert r["status"] == 0 and np.count_nonzero(r["beta"][-1]) <= 6


@pytest.mark.parametrize("seed", range(12))
def test_lars_nearly_duplicate_columns_follow_path_from_scratch(seed):
    # A column equal to another plus noise of 1e-7 to 1e-3: once both are
    # active the pivot is doubtful and the elimination takes over, also after
    # drops, until the pair breaks up; statuses and knots are the ones from
    # scratch, penalties and optimality to what the conditioning allows.
    rng = np.random.default_rng(seed)
    k = int(rng.integers(4, 12))
    n = k + int(rng.integers(2, 10))
    X = rng.standard_normal((n, k))
    X = X + 1.5 * X[:, [0]] * rng.standard_normal(k)
    i, j = rng.choice(k, 2, replace=False)
    X[:, j] = X[:, i] + 10 ** rng.uniform(-7, -3) * rng.standard_normal(n)
    y = X @ rng.standard_normal(k) + rng.standard_normal(n)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=500, tol=1e-9)
    st, lam, _ = lars_reference(G, c, 500, 1e-9)
    scale = np.abs(c).max()
    assert (r["status"], r["n_knots"]) == (st, lam.size)
    np.testing.assert_allclose(r["lam"], lam, rtol=0, atol=1e-8 * scale)
    for lam_i, beta in zip(r["lam"], r["beta"]):
        assert kkt_residual(G, c, lam_i, beta) < 1e-7 * scale


@pytest.mark.parametrize("combo", [(0.5, -1.0), (1.0, 1.0), (2.0, 0.0)])
def test_lars_collinear_column_keeps_optimality(combo):
    # The last column is a combination of the first two: the Gram matrix is
    # singular, the path must still consist of lasso solutions.
    X, y = problem(31, n=40, p=8, rho=0.5)
    X[:, -1] = combo[0] * X[:, 0] + combo[1] * X[:, 1]
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=200, tol=1e-9)
    scale = np.abs(c).max()
    assert r["status"] == R.REGRESSION_OK and r["lam"][-1] <= 1e-9
    for lam, beta in zip(r["lam"], r["beta"]):
        assert kkt_residual(G, c, lam, beta) < 1e-8 * scale
    np.testing.assert_allclose(G @ r["beta"][-1], c, atol=1e-8 * scale)


@pytest.mark.parametrize(
    "G,c,status,lam",
    [
        # Zero pivot when the third variable enters: -2 after two knots.
        (np.diag([1.0, 1.0, 0.0]), [3.0, 2.0, 1.0], -2, [3.0, 2.0, 1.0]),
        # Negative pivot (indefinite active system, sw = 0) at the second entry.
        (np.diag([1.0, -1.0]), [2.0, 1.0], -2, [2.0, 1.0]),
        # sw overflows: tiny but positive pivots.
        (np.eye(3) * 1e-310, [1.0, 0.5, 0.2], -2, [1.0]),
        # One variable.
        (np.array([[2.0]]), [3.0], 0, [3.0, 0.0]),
        (np.array([[0.0]]), [3.0], -2, [3.0]),
        (np.array([[-1.0]]), [3.0], -2, [3.0]),
        # Beside an all-zero column, which never enters: the same statuses.
        (np.diag([1.0, 0.0, -1.0]), [2.0, 0.0, 1.0], -2, [2.0, 1.0]),
        (np.diag([0.0, 0.0, 1.0]), [0.0, 3.0, 1.0], -2, [3.0]),
    ],
)
def test_lars_degenerate_active_systems(G, c, status, lam):
    r = R.lars(G, c, tol=1e-12)
    assert (r["status"], r["n_knots"]) == (status, len(lam))
    np.testing.assert_allclose(r["lam"], lam, rtol=1e-14, atol=1e-15)
    ref = lars_reference(G, c, 100, 1e-12)
    assert (ref[0], ref[1].size) == (status, len(lam))
    np.testing.assert_allclose(r["beta"], ref[2], rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("seed", range(6))
def test_lars_indefinite_gram_matches_path_from_scratch(seed):
    # Not a Gram matrix: variables with a non-positive pivot are left to the
    # elimination, which decides the status at the same knot.
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((6, 6))
    G, c = A + A.T, rng.standard_normal(6)
    assert_same_path(R.lars(G, c, tol=1e-10), lars_reference(G, c, 100, 1e-10), np.abs(c).max())


def test_lars_no_variables():
    for tol, st in ((0.0, 0), (1e-8, 0), (-1.0, 0)):
        r = R.lars(np.zeros((0, 0)), np.zeros(0), tol=tol)
        assert (r["status"], r["n_knots"], r["lam"][0]) == (st, 1, 0.0)
    r = R.lars(np.zeros((0, 0)), np.zeros(0), max_iter=0, tol=-1.0)
    assert (r["status"], r["n_knots"]) == (R.REGRESSION_NON_CONVERGENT, 1)
    # A negative k reads nothing (empty buffers; the sanitizer build checks).
    lam, nk = np.full(3, -7.0), np.zeros(1, np.int64)
    empty = np.zeros(0)
    assert R.lib.vexal_lars_lasso_gram(empty, empty, -3, 2, 1e-8, lam, empty, nk, empty) == 0
    assert nk[0] == 1 and lam[0] == 0.0
    assert R.lib.vexal_lasso_gram_cd(empty, empty, -3, 0.1, 10, 1e-8, empty, empty) == 0
    assert R.lib.vexal_en_gram_cd(empty, empty, -3, 0.1, 0.1, empty, 10, 1e-8, empty, empty) == 0


@pytest.mark.parametrize(
    "G,c,tol,lam0",
    [
        # NaN in G: on the diagonal of a variable that would enter, of one
        # that never would, off the diagonal, in a column of zeros.
        (np.diag([1.0, np.nan, 1.0]), [3.0, 2.0, 1.0], 1e-12, 3.0),
        (np.diag([1.0, 1.0, np.nan]), [3.0, 2.0, 0.0], 1e-12, 3.0),
        (np.array([[1.0, np.nan], [np.nan, 1.0]]), [1.0, 0.5], 1e-12, 1.0),
        (np.diag([0.0, 1.0, np.nan]), [0.0, 3.0, 2.0], 1e-12, 3.0),
        # inf on G's diagonal (status 0 after the first knot before) and off it.
        (np.diag([np.inf, 1.0, 1.0]), [3.0, 2.0, 1.0], 1e-12, 3.0),
        (np.diag([1.0, np.inf, 1.0]), [3.0, 2.0, 1.0], 1e-12, 3.0),
        (np.array([[1.0, np.inf], [np.inf, 1.0]]), [1.0, 0.5], 1e-12, 1.0),
        # NaN in c (it never entered, and the path reported 0), inf in c
        # (lam = inf at status 0), both under a tol that the rest meets.
        (np.eye(3), [2.0, np.nan, -1.0], 1e-12, 2.0),
        (np.eye(3), [0.0, np.nan, 0.0], 1e-12, 0.0),
        (np.eye(3), [np.inf, 2.0, 1.0], 1e-12, np.inf),
        (np.eye(3), [-np.inf, 0.0, 0.0], 1e-12, np.inf),
        # A NaN tol.
        (np.eye(2), [2.0, 1.0], np.nan, 2.0),
    ],
)
def test_lars_non_finite_input_fails(G, c, tol, lam0):
    # The start knot (beta 0, lam the largest finite |c_j|, or inf) and -2;
    # nothing beyond it is written.
    r = R.lars(np.array(G, float), np.array(c, float), tol=tol)
    assert (r["status"], r["n_knots"]) == (R.REGRESSION_NON_CONVERGENT, 1)
    assert r["lam"][0] == lam0 and np.all(r["beta"] == 0.0)
    assert np.all(r["lam_buf"][1:] == -7.0) and np.all(r["beta_buf"][1:] == -7.0)


def test_lars_non_finite_gram_of_a_larger_problem_fails():
    # A NaN or inf anywhere in a Gram matrix, or in X'y, of a path that goes
    # through the updated factor and the elimination alike.
    X, y = problem(11, n=40, p=12, rho=1.5)
    G, c = X.T @ X, X.T @ y
    for bad in (np.nan, np.inf, -np.inf):
        for i, j in ((0, 0), (3, 7), (11, 11), (11, 0)):
            Gb = G.copy()
            Gb[i, j] = bad
            for sym in (False, True):
                if sym:
                    Gb[j, i] = bad
                r = R.lars(Gb, c, max_iter=200, tol=1e-9)
                assert (r["status"], r["n_knots"]) == (R.REGRESSION_NON_CONVERGENT, 1), (bad, i, j, sym)
        cb = c.copy()
        cb[5] = bad
        assert R.lars(G, cb, max_iter=200, tol=1e-9)["status"] == R.REGRESSION_NON_CONVERGENT


def test_lars_nearly_dependent_tied_column():
    # Tied correlations where one column is another plus small noise, so that
    # its Schur complement against the active set is tiny but not zero: the
    # tie rule must settle it (either way) without leaving the lasso path, to
    # the accuracy such a condition number allows.
    rng = np.random.default_rng(3)
    for eps in (1e-4, 1e-5, 1e-6):
        A = rng.standard_normal((10, 4))
        A[:, 3] = A[:, 0] + eps * rng.standard_normal(10)
        G, c = A.T @ A, np.array([1.0, -1.0, 0.5, 1.0])
        r = R.lars(G, c, tol=1e-10)
        assert r["status"] == R.REGRESSION_OK and r["lam"][-1] <= 1e-10
        for lam, beta in zip(r["lam"], r["beta"]):
            assert kkt_residual(G, c, lam, beta) < 1e-6


# ---- LARS on designs wider than long, in mixed units ----
#
# Status 0 promises a lasso path: at every knot |r_j| = lam on the active set
# and |r_j| <= lam off it, to 1e-8 * max|c|, and a penalty that never rises.
# Where the arithmetic cannot keep that, the path stops with -2 and the knots
# written stay valid.


def wide_design(seed, y_in_units):
    """G and c of a design wider than long (n = 2..29 rows, p = n+1..60
    columns) around a shared factor of strength 0 to 10, its columns in units
    spread over 1e-3..1e3; y is formed from the columns after they take their
    units (a first penalty up to about 1e10) or before."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 30))
    p = int(rng.integers(n + 1, 61))
    X = rng.standard_normal((n, p))
    X = X + [0.0, 0.5, 1.5, 3.0, 10.0][seed % 5] * X[:, [0]] * rng.standard_normal(p)
    if y_in_units:
        X = X * 10 ** rng.uniform(-3, 3, p)
    y = X @ rng.standard_normal(p) + rng.standard_normal(n)
    if not y_in_units:
        X = X * 10 ** rng.uniform(-3, 3, p)
    return X.T @ X, X.T @ y


def gram(X, y):
    return X.T @ X, X.T @ y


def lasso_path_faults(G, c, r, tol):
    """What breaks the promise of a LARS result, as a list of strings: knots
    off the lasso conditions, a rising penalty, a status 0 path that does not
    end at the fit (lam <= tol and c = G b for a design wider than long)."""
    scale = np.abs(c).max()
    faults = []
    worst = max(kkt_residual(G, c, lam, beta) for lam, beta in zip(r["lam"], r["beta"])) / scale
    if worst > 1e-8:
        faults.append(f"lasso conditions off by {worst:.2g} max|c|")
    if np.any(np.diff(r["lam"]) > 0):
        faults.append("penalty rises")
    if r["status"] == R.REGRESSION_OK:
        if not r["lam"][-1] <= tol:
            faults.append(f"ends at lam {r['lam'][-1]:.3g}")
        fit = np.abs(c - G @ r["beta"][-1]).max() / scale
        if fit > 1e-8:
            faults.append(f"last knot off the fit by {fit:.2g} max|c|")
    elif r["status"] != R.REGRESSION_NON_CONVERGENT:
        faults.append(f"status {r['status']}")
    return faults


def sklearn_agreement_faults(G, c, r):
    """Where scikit-learn's path is well defined (every knot meets the lasso
    conditions to 1e-10 * max|c| and the penalty never rises): our status is
    0, and above 1e-12 of the first penalty both have the same knots, their
    penalties within 1e-9 max|c| and their correlations G b within 1e-9
    max|c|. None when scikit-learn's path is not well defined."""
    alphas, coefs = sklearn_path(G, c, 500)
    scale = np.abs(c).max()
    if np.any(np.diff(alphas) > 0) or any(kkt_residual(G, c, a, b) > 1e-10 * scale for a, b in zip(alphas, coefs)):
        return None
    faults = []
    if r["status"] != R.REGRESSION_OK:
        faults.append(f"status {r['status']} where scikit-learn's path is well defined")
    ours, theirs = r["lam"] > 1e-12 * scale, alphas > 1e-12 * scale
    if ours.sum() != theirs.sum():
        return faults + [f"{ours.sum()} knots, scikit-learn {theirs.sum()}"]
    if np.abs(r["lam"][ours] - alphas[theirs]).max() > 1e-9 * scale:
        faults.append("penalties differ")
    if np.abs((r["beta"][ours] - coefs[theirs]) @ G).max() > 1e-9 * scale:
        faults.append("correlations G b differ")
    return faults


# Seeds of wide_design(seed, False) whose paths once broke the lasso
# conditions or raised the penalty with status 0, beside a plain run.
WIDE_SEEDS = {False: [*range(120), 484, 692, 1058, 1169, 1689, 1913, 2287], True: list(range(120))}


@pytest.mark.parametrize("y_in_units", [False, True], ids=["y-before-units", "y-in-units"])
def test_lars_wide_mixed_units_gives_lasso_paths(y_in_units):
    faults, compared = {}, 0
    for seed in WIDE_SEEDS[y_in_units]:
        G, c = wide_design(seed, y_in_units)
        r = R.lars(G, c, max_iter=500, tol=1e-9)
        f = lasso_path_faults(G, c, r, 1e-9)
        sk = sklearn_agreement_faults(G, c, r)
        compared += sk is not None
        if f or sk:
            faults[seed] = f + (sk or [])
    assert not faults, faults
    assert compared > len(WIDE_SEEDS[y_in_units]) // 2


@pytest.mark.parametrize("seed", range(200))
def test_lars_near_dependent_columns_in_mixed_units_give_lasso_paths(seed):
    # One to three columns equal to multiples of others plus noise of 1e-6 to
    # 1e-3, in units 1e-3..1e3, longer or wider than long: the factor breaks
    # on them and the elimination decides, scaled to the columns' units.
    rng = np.random.default_rng(seed)
    k = int(rng.integers(4, 30))
    n = max(k + int(rng.integers(-3, 10)), 2)
    X = rng.standard_normal((n, k))
    X = X + 1.5 * X[:, [0]] * rng.standard_normal(k)
    for _ in range(int(rng.integers(1, 4))):
        i, j = rng.choice(k, 2, replace=False)
        X[:, j] = X[:, i] * rng.choice([-2, 1, 3]) + 10 ** rng.uniform(-6, -3) * rng.standard_normal(n)
    y = X @ rng.standard_normal(k) + rng.standard_normal(n)
    X = X * 10 ** rng.uniform(-3, 3, k)
    G, c = X.T @ X, X.T @ y
    r = R.lars(G, c, max_iter=500, tol=1e-9)
    faults = lasso_path_faults(G, c, r, 1e-9)
    if n >= k:  # not wider than long: no exact fit to end at
        faults = [f for f in faults if not f.startswith("last knot off the fit")]
    assert not faults


@pytest.mark.parametrize("eps", [1e-4, 1e-5, 1e-6, 1e-7, 1e-8])
def test_lars_nearly_dependent_tied_column_keeps_the_lasso_conditions(eps):
    # Tied correlations, one column another plus noise of eps: the nearly
    # dependent one takes part in settling the tie, so no correlation leaves
    # the penalty. At 1e-8 the Gram matrix can no longer settle some pairs:
    # those paths stop with -2 on valid knots.
    for seed in range(10):
        rng = np.random.default_rng(seed)
        A = rng.standard_normal((10, 4))
        A[:, 3] = A[:, 0] + eps * rng.standard_normal(10)
        G, c = A.T @ A, np.array([1.0, -1.0, 0.5, 1.0])
        r = R.lars(G, c, tol=1e-10)
        if eps >= 1e-7:
            assert r["status"] == R.REGRESSION_OK, seed
        faults = [f for f in lasso_path_faults(G, c, r, 1e-10) if not f.startswith("last knot")]
        assert not faults, (seed, faults)


# ---- LARS on near copies: every knot written, against c - G b ----
#
# A column within 1e-7 of another leaves the active system on the pair at
# rounding level, and the coefficients it gives can oppose their correlations
# while the carried correlations still equal the penalty. Every knot written
# must meet the lasso conditions on c - G b, here in extended precision: at
# the exact fits these paths end on, |G| |b| reaches 1e9 max|c|, and the
# float64 product carries rounding above the 1e-8 max|c| checked.


def knot_faults(G, c, r, rel=1e-8):
    """The knots of a LARS result off the lasso conditions on c - G b by more
    than rel max|c|: |r_j| <= lam everywhere, |r_j| = lam where b_j != 0, and
    there sign(b_j) = sign(r_j) wherever lam exceeds that margin."""
    m = rel * np.abs(c).max()
    faults = []
    for i, (lam, b) in enumerate(zip(r["lam"], r["beta"])):
        res, on = exact_correlations(G, c, b), b != 0
        what = []
        if not np.all(np.abs(res) <= lam + m):
            what.append("above the penalty")
        if not np.all(np.abs(np.abs(res[on]) - lam) <= m):
            what.append("active off the penalty")
        if lam > m and not np.all(np.sign(b[on]) == np.sign(res[on])):
            what.append("sign")
        if what:
            faults.append((i, what))
    return faults


def near_copy_design(seed, few):
    """G, c and tol of a design with near copies. few: two to seven columns,
    one of them another plus noise of 1e-10..1e-7, in mixed units for every
    third seed, tol 1e-11 max|c|. Otherwise two to 24 columns (or longer than
    wide), one to three of them multiples of others to 1e-12..1e-7 relative,
    mixed units (1e-3..1e3) for three seeds in four, tol 1e-11 max|c| or 1e-9."""
    rng = np.random.default_rng(seed)
    if few:
        k, n = int(rng.integers(2, 8)), int(rng.integers(2, 15))
        X = rng.standard_normal((n, k))
        if seed % 2:
            X = X + 1.5 * X[:, [0]] * rng.standard_normal(k)
        i, j = rng.choice(k, 2, replace=False)
        X[:, j] = X[:, i] + 10 ** rng.uniform(-10, -7) * rng.standard_normal(n)
        y = X @ rng.standard_normal(k) + rng.standard_normal(n)
        if seed % 3 == 0:
            X = X * 10 ** rng.uniform(-3, 3, k)
        G, c = X.T @ X, X.T @ y
        return G, c, 1e-11 * np.abs(c).max()
    k = int(rng.integers(3, 25)) if seed % 5 else int(rng.integers(2, 6))
    n = int(rng.integers(2, 40)) if seed % 4 == 3 else k + int(rng.integers(0, 20))
    X = rng.standard_normal((n, k))
    if seed % 3 == 0:
        X = X + 1.5 * X[:, [0]] * rng.standard_normal(k)
    for _ in range(int(rng.integers(1, 4))):
        i, j = rng.choice(k, 2, replace=False)
        X[:, j] = (
            X[:, i] * rng.choice([-2.0, 1.0, 0.5, 3.0]) * (1 + 10 ** rng.uniform(-12, -7) * rng.standard_normal(n))
        )
    y = X @ rng.standard_normal(k) + rng.standard_normal(n)
    if seed % 4:
        X = X * 10 ** rng.uniform(-3, 3, k)
    G, c = X.T @ X, X.T @ y
    return G, c, 1e-11 * np.abs(c).max() if seed % 2 else 1e-9


# Seeds whose paths once wrote knots off the conditions (status 0 but for
# one, which ended with -2 after them), among 400000 of each kind; and
# ranges of plain seeds.
NEAR_COPY_FAULTY = {
    True: [16486, 25792, 32642, 36882, 37050, 41713, 43796, 45614, 53988, 54434, 97113, 101117, 107925]
    + [109575, 125367, 136059, 147860, 153274, 159345, 166957, 175645, 181518, 182608, 188047, 199445]
    + [216979, 238170, 240572, 240884, 243227, 243771, 267776, 281407, 282047, 284386, 286068, 289162]
    + [298497, 298597, 309051, 343031, 353927, 357158, 358795, 360303, 388047],
    False: [91289, 96755, 103959, 143853, 214740, 348783],
}
NEAR_COPY_CASES = [(few, s) for few in (True, False) for s in [*NEAR_COPY_FAULTY[few], *range(1500)]]


def near_copy_paths():
    """(status, knots, faults) of every NEAR_COPY_CASES path."""
    out = []
    for few, seed in NEAR_COPY_CASES:
        G, c, tol = near_copy_design(seed, few)
        r = R.lars(G, c, max_iter=500, tol=tol)
        out.append([r["status"], r["n_knots"], knot_faults(G, c, r)])
        if r["status"] == R.REGRESSION_OK and not r["lam"][-1] <= tol:
            out[-1][2].append("status 0 above tol")
    return out


def test_lars_near_copies_write_only_knots_that_meet_the_conditions():
    faults = {case: f for case, (_, _, f) in zip(NEAR_COPY_CASES, near_copy_paths()) if f}
    assert not faults, faults


def test_lars_reported_near_copy_keeps_its_knots_valid():
    # Columns 0 and 2 within 1e-9: the third step took column 0 in against
    # its correlation, and the path went on to lam 0 with status 0.
    G = np.array(
        [
            [5.166751319162326, 7.561424736681946, 5.166751309579069],
            [7.561424736681946, 15.187020557688982, 7.561424586339924],
            [5.166751309579069, 7.561424586339924, 5.166751299995823],
        ]
    )
    c = np.array([10.342120019200914, 14.099599554296443, 10.342119947141057])
    tol = 1e-11 * np.abs(c).max()
    r = R.lars(G, c, tol=tol)
    assert not knot_faults(G, c, r)
    assert r["status"] == R.REGRESSION_NON_CONVERGENT and r["lam"][-1] > tol
    # What was written is the path's start: knots where one or two variables
    # are active, each at its correlation's sign.
    for lam, b in zip(r["lam"][1:], r["beta"][1:]):
        on = b != 0
        assert np.all(np.sign(b[on]) == np.sign(exact_correlations(G, c, b)[on]))


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_lars_near_copies_meet_the_conditions_on_every_level(level):
    out = run_capped(level, "import lars_checks; lars_checks.run_near_copies()", timeout=600)
    got = json.loads(out.strip().splitlines()[-2])
    faults = {case: f for case, (_, _, f) in zip(NEAR_COPY_CASES, got, strict=True) if f}
    assert not faults, faults


@pytest.mark.parametrize("e", [-150, -100, -50, -20, 20, 50, 100])
def test_lars_path_moves_with_the_units_of_all_columns(e):
    # Every column times 2^e (G times 4^e, c times 2^e, tol with it): the
    # penalties scale by 2^e and the coefficients by 2^-e, bit for bit, down
    # to columns in units of 2^-150 (no threshold of the path is absolute).
    a = 2.0**e
    for seed in range(30):
        for G, c in (wide_design(seed, seed % 2 == 1), gram(*problem(seed, n=30, p=12, rho=1.5))):
            tol = 1e-9 * np.abs(c).max()
            r, s = R.lars(G, c, max_iter=500, tol=tol), R.lars(G * (a * a), c * a, max_iter=500, tol=tol * a)
            assert (s["status"], s["n_knots"]) == (r["status"], r["n_knots"]), seed
            assert np.array_equal(s["lam"], r["lam"] * a) and np.array_equal(s["beta"] * a, r["beta"]), seed


def with_zero_columns(G, c, where, m):
    """G and c with m all-zero columns inserted at the start, the middle or
    the end; also the positions of the original columns and of the zeros."""
    k = c.size
    pos = {"start": 0, "middle": k // 2, "end": k}[where]
    keep = np.r_[np.arange(pos), np.arange(pos, k) + m]
    Gz, cz = np.zeros((k + m, k + m)), np.zeros(k + m)
    Gz[np.ix_(keep, keep)], cz[keep] = G, c
    return Gz, cz, keep, np.arange(pos, pos + m)


# Designs where a zero column once entered (or turned status 0 into -2),
# wide in mixed units, and two longer than wide whose paths drop variables.
ZERO_COLUMN_DESIGNS = [("wide", s) for s in (4, 7, 14, 20, 23, 28, 29, 30, 37, 38, 39, 44, 68, 69)] + [
    ("long", 105),
    ("long", 121),
]


def zero_column_design(kind, seed):
    if kind == "wide":
        return wide_design(seed, True)
    X, y = problem(seed, n=40, p=10, rho=1.5)
    return X.T @ X, X.T @ y


@pytest.mark.parametrize("m", [1, 2, 3])
@pytest.mark.parametrize("where", ["start", "middle", "end"])
def test_lars_zero_columns_never_enter(where, m):
    # An all-zero column depends on every active set: the path is the path
    # without it, in status, knots, penalties and coefficients (to rounding:
    # the vector lanes fall differently), and its own coefficient is exactly 0.
    for kind, seed in ZERO_COLUMN_DESIGNS:
        G, c = zero_column_design(kind, seed)
        Gz, cz, keep, zero = with_zero_columns(G, c, where, m)
        ref = R.lars(G, c, max_iter=500, tol=1e-9)
        r = R.lars(Gz, cz, max_iter=500, tol=1e-9)
        case = (kind, seed)
        assert (r["status"], r["n_knots"]) == (ref["status"], ref["n_knots"]), case
        assert np.all(r["beta"][:, zero] == 0.0), case
        np.testing.assert_allclose(r["lam"], ref["lam"], rtol=1e-12, atol=1e-14 * ref["lam"][0], err_msg=str(case))
        # Coefficients in each column's units, and the correlations they give.
        units = np.sqrt(np.diag(G))
        diff = r["beta"][:, keep] - ref["beta"]
        assert np.abs(diff * units).max() <= 1e-9 * np.abs(ref["beta"] * units).max(), case
        assert np.abs(diff @ G).max() <= 1e-12 * np.abs(c).max(), case


# Wide designs in mixed units, with y formed before and after the units, and
# with zero columns: (seed, y in units, zero columns at the start).
LEVEL_CASES = [(s, y, 0) for s in range(600) for y in (False, True)] + [(s, True, 2) for s in range(100)]


def wide_level_paths():
    """Status, knots and penalties of the LEVEL_CASES paths, for the level
    check (lars_checks.py)."""
    out = []
    for seed, y_in_units, m in LEVEL_CASES:
        G, c = wide_design(seed, y_in_units)
        if m:
            G, c, _, _ = with_zero_columns(G, c, "start", m)
        r = R.lars(G, c, max_iter=500, tol=1e-9)
        out.append([r["status"], r["lam"].tolist()])
    return out


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_lars_wide_mixed_units_same_path_on_every_level(level):
    # The exact fit at the end of a wide design leaves penalties at rounding
    # level, which count as zero: status and knots do not depend on how each
    # level rounds.
    out = run_capped(level, "import lars_checks; lars_checks.run_wide()", timeout=300)
    got = json.loads(out.strip().splitlines()[-2])
    for case, (st, lam), (want_st, want_lam) in zip(LEVEL_CASES, got, wide_level_paths(), strict=True):
        assert (st, len(lam)) == (want_st, len(want_lam)), case
        np.testing.assert_allclose(lam, want_lam, rtol=1e-9, atol=1e-12 * want_lam[0], err_msg=str(case))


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
