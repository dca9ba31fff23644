"""Recursive residuals, the CUSUM path and statistics against statsmodels and
NumPy transcriptions, the statuses (exact fits included) and the crossing
probability."""

from fractions import Fraction

import numpy as np
import pytest
import scipy.special as sp
import statsmodels.api as sm
from statsmodels.stats.diagnostic import recursive_olsresiduals

from native.diag import arena, guard_intact, lib, nan_bits

SEED = 97  # the rng fixture's seed
UNTOUCHED = 99.0


def c(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def problem(T, p, seed, break_at=None):
    rng = np.random.default_rng(seed)
    X = np.c_[np.ones(T), rng.standard_normal((T, p - 1))] if p else np.zeros((T, 0))
    y = X @ np.linspace(1, 2, p) + rng.standard_normal(T)
    if break_at is not None:
        y[break_at:] += 1.5
    return c(y), c(X)


def recursive(y, X):
    T, p = X.shape
    a = arena(3 * p * p + 3 * p)
    w = np.full(max(T - p, 0) + 1, UNTOUCHED)
    st = lib.vexal_recursive_residuals(y, X, T, p, a, w)
    assert guard_intact(a) and w[-1] == UNTOUCHED
    return st, w[:-1]


def series(y, X):
    T, p = X.shape
    m = max(T - p, 0)
    a = arena(m + 5 * p * p + 5 * p + 3 * p * p + 3 * p)
    out = np.full(m + 1, UNTOUCHED)
    st = lib.vexal_cusum_series(y, X, T, p, a, out)
    assert guard_intact(a) and out[-1] == UNTOUCHED
    return st, out[:-1]


def cusum(y, X):
    T, p = X.shape
    a = arena(lib.vexal_cusum_arena_size(T, p).n_float)
    out = np.array([UNTOUCHED])
    st = lib.vexal_cusum_stat(y, X, T, p, a, out)
    assert guard_intact(a)
    return st, out[0]


def cusumsq(y, X):
    T, p = X.shape
    a = arena(lib.vexal_cusumsq_arena_size(T, p).n_float)
    out, n_out = np.array([UNTOUCHED]), np.array([-99], dtype=np.int64)
    st = lib.vexal_cusumsq_stat(y, X, T, p, n_out, a, out)
    assert guard_intact(a)
    return st, out[0], n_out[0]


CASES = [(200, 4, None), (200, 4, 120), (60, 2, 30), (25, 1, None), (300, 10, 200)]


@pytest.mark.parametrize("T, p, brk", CASES)
def test_recursive_residuals_match_statsmodels(T, p, brk):
    y, X = problem(T, p, seed=T + p, break_at=brk)
    st, w = recursive(y, X)
    assert st == 0
    res = sm.OLS(y, X).fit()
    np.testing.assert_allclose(w, recursive_olsresiduals(res, skip=p)[4][p:], rtol=1e-9, atol=1e-12)
    rls = sm.RecursiveLS(y, X).fit()
    np.testing.assert_allclose(w, rls.resid_recursive[p:], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("T, p, brk", CASES)
def test_cusum_statistics_match_transcription(T, p, brk):
    y, X = problem(T, p, seed=2 * T + p, break_at=brk)
    m = T - p
    w = sm.RecursiveLS(y, X).fit().resid_recursive[p:]
    r = y - X @ np.linalg.lstsq(X, y, rcond=None)[0]
    path = np.cumsum(w) / np.sqrt(r @ r / m)
    st, got = series(y, X)
    assert st == 0
    np.testing.assert_allclose(got, path, rtol=1e-9, atol=1e-12)
    i = np.arange(m)
    st, stat = cusum(y, X)
    assert st == 0
    np.testing.assert_allclose(stat, np.max(np.abs(path) / (np.sqrt(m) + 2 * i / np.sqrt(m))), rtol=1e-9)
    cs = sm.RecursiveLS(y, X).fit().cusum_squares
    st, stat, n_out = cusumsq(y, X)
    assert st == 0 and n_out == m
    np.testing.assert_allclose(stat, np.max(np.abs(cs - (i + 1) / m)) / np.sqrt(2), rtol=1e-9)


def test_no_regressors(rng):
    y = c(rng.standard_normal(12))
    X = np.zeros((12, 0))
    st, w = recursive(y, X)
    assert st == 0 and np.array_equal(w, y)
    signs = c(np.where(rng.standard_normal(16) > 0, 3.0, -3.0))
    st, stat, n_out = cusumsq(signs, np.zeros((16, 0)))
    assert (st, n_out) == (0, 16) and abs(stat) < 1e-15  # equal magnitudes: no deviation


@pytest.mark.parametrize("T, p", [(4, 4), (3, 5), (0, 0), (0, 2)])
def test_too_few_observations(T, p):
    y, X = c(np.ones(max(T, 1))), c(np.ones((max(T, 1), p)))
    a = arena(64)
    w = np.full(4, UNTOUCHED)
    assert lib.vexal_recursive_residuals(y, X, T, p, a, w) == -5
    assert lib.vexal_cusum_series(y, X, T, p, a, w) == -5
    assert np.all(w == UNTOUCHED)
    out = np.array([UNTOUCHED])
    assert lib.vexal_cusum_stat(y, X, T, p, a, out) == -5 and nan_bits(out[0])
    out, n_out = np.array([UNTOUCHED]), np.array([7], dtype=np.int64)
    assert lib.vexal_cusumsq_stat(y, X, T, p, n_out, a, out) == -5
    assert nan_bits(out[0]) and n_out[0] == 0


def test_negative_regressor_count():
    y, X = problem(30, 3, seed=3)
    block = np.full(3000, UNTOUCHED)
    a, w = block[:2000], block[2000:]
    assert lib.vexal_recursive_residuals(y, X, 30, -3, a, w) == -5
    assert lib.vexal_cusum_series(y, X, 30, -3, a, w) == -5
    assert np.all(block == UNTOUCHED)
    out = np.array([UNTOUCHED])
    assert lib.vexal_cusum_stat(y, X, 30, -3, a, out) == -5 and nan_bits(out[0])
    n_out = np.array([7], dtype=np.int64)
    assert lib.vexal_cusumsq_stat(y, X, 30, -3, n_out, a, out) == -5 and nan_bits(out[0]) and n_out[0] == 0
    assert np.all(block == UNTOUCHED)


def test_dependent_first_rows():
    y, X = problem(30, 3, seed=4)
    X[:3, 2] = X[:3, 1]  # the first p rows are singular
    X = c(X)
    st, w = recursive(y, X)
    assert st == 1 and np.all(w == UNTOUCHED)
    st, path = series(y, X)
    assert st == 1 and np.all(path == UNTOUCHED)
    st, stat = cusum(y, X)
    assert st == 1 and nan_bits(stat)
    st, stat, n_out = cusumsq(y, X)
    assert st == 1 and nan_bits(stat) and n_out == 27


def exact_recursive_residuals(y, X):
    """Recursive residuals from exact rational arithmetic: the prediction error
    of each row from the OLS fit of the rows before it, over the square root of
    1 + x'(X'X)^-1 x, both exact and rounded once at the end."""
    T, p = X.shape
    rows = [[Fraction(v) for v in r] for r in X.tolist()]
    ys = [Fraction(v) for v in y.tolist()]
    G = [[sum(rows[t][i] * rows[t][j] for t in range(p)) for j in range(p)] for i in range(p)]
    g = [sum(rows[t][i] * ys[t] for t in range(p)) for i in range(p)]

    def solve(b):  # Gaussian elimination on G (positive definite: no pivoting)
        A = [row[:] + [b[i]] for i, row in enumerate(G)]
        for k in range(p):
            for i in range(k + 1, p):
                f = A[i][k] / A[k][k]
                for j in range(k, p + 1):
                    A[i][j] -= f * A[k][j]
        out = [Fraction(0)] * p
        for i in reversed(range(p)):
            out[i] = (A[i][p] - sum(A[i][j] * out[j] for j in range(i + 1, p))) / A[i][i]
        return out

    w = []
    for t in range(p, T):
        x = rows[t]
        b, z = solve(g), solve(x)
        e = ys[t] - sum(xi * bi for xi, bi in zip(x, b))
        f = 1 + sum(xi * zi for xi, zi in zip(x, z))
        w.append(float(e) / np.sqrt(float(f)))
        for i in range(p):
            g[i] += x[i] * ys[t]
            for j in range(p):
                G[i][j] += x[i] * x[j]
    return np.array(w)


def rr_design(kind, T, rng):
    t = np.arange(T, dtype=float)
    z = rng.standard_normal((T, 2))
    one = np.ones(T)
    return {
        # The inverse of X'X falls by (T/p)^6 along the cubic term: updated by
        # rank-one steps it kept no digit (NaN at T = 2000), though X scaled to
        # unit columns has a condition number of 7400.
        "cubic trend": np.c_[one, t, t**2, t**3],
        "quadratic trend": np.c_[one, t, t**2],
        "level 1e8": np.c_[one, 1e8 + z[:, 0], z[:, 1]],
        "trend on a level": np.c_[one, 1e6 + 0.1 * t, z[:, 1]],
        "outlier in the first row": np.c_[one, np.r_[1e6, z[1:, 0]], z[:, 1]],
        "level without a constant": np.c_[1e6 + z[:, 0], z[:, 1]],
        "units 1e8 and 1e-8": np.c_[one, 1e8 * z[:, 0], 1e-8 * z[:, 1]],
    }[kind]


@pytest.mark.parametrize(
    "kind, T",
    [
        ("cubic trend", 2000),
        ("quadratic trend", 1000),
        ("level 1e8", 300),
        ("trend on a level", 300),
        ("outlier in the first row", 300),
        ("level without a constant", 300),
        ("units 1e8 and 1e-8", 300),
    ],
)
def test_recursive_residuals_match_exact_arithmetic(kind, T):
    rng = np.random.default_rng(T)
    X = c(rr_design(kind, T, rng))
    y = c(rng.standard_normal(T))
    st, w = recursive(y, X)
    assert st == 0
    ref = exact_recursive_residuals(y, X)
    np.testing.assert_allclose(w, ref, rtol=0, atol=1e-12 * np.abs(ref).max())
    # The CUSUM statistics from the exact residuals (whose sum of squares is
    # the full-sample residual sum of squares).
    m, i = len(ref), np.arange(len(ref))
    path = np.cumsum(ref) / np.sqrt(ref @ ref / m)
    st, stat = cusum(y, X)
    assert st == 0
    np.testing.assert_allclose(stat, np.max(np.abs(path) / (np.sqrt(m) + 2 * i / np.sqrt(m))), rtol=1e-9)
    st, stat, _ = cusumsq(y, X)
    cs = np.cumsum(ref**2) / np.sum(ref**2)
    assert st == 0
    np.testing.assert_allclose(stat, np.max(np.abs(cs - (i + 1) / m)) / np.sqrt(2), rtol=1e-9)


@pytest.mark.parametrize("kind", ["constant and slope", "cubic trend", "three regressors", "zero"])
def test_exact_fit_is_degenerate(kind, rng):
    # On a regression plane the recursive residuals and the full-sample fit are
    # rounding noise; the statistics have no scale and must not look valid.
    T = 80
    t = np.arange(T, dtype=float)
    X = {
        "constant and slope": np.c_[np.ones(T), t],
        "cubic trend": np.c_[np.ones(T), t, t**2, t**3],
        "three regressors": np.c_[np.ones(T), rng.standard_normal((T, 2))],
        "zero": np.c_[np.ones(T), t],
    }[kind]
    X = c(X)
    y = c(np.zeros(T) if kind == "zero" else X @ rng.uniform(0.5, 2.0, X.shape[1]))
    assert recursive(y, X)[0] == 0  # the residuals themselves are fine (about 0)
    st, path = series(y, X)
    assert st == -3 and np.all(path == UNTOUCHED)
    st, stat = cusum(y, X)
    assert st == -3 and nan_bits(stat)
    st, stat, n_out = cusumsq(y, X)
    assert st == -3 and nan_bits(stat) and n_out == T - X.shape[1]


def test_tiny_but_real_noise_is_not_degenerate(rng):
    T = 120
    X = c(np.c_[np.ones(T), np.arange(T, dtype=float)])
    y = c(1e6 + 3.0 * np.arange(T) + 1e-5 * rng.standard_normal(T))  # noise 1e-11 of the level
    assert cusum(y, X)[0] == 0
    assert cusumsq(y, X)[0] == 0


# ---- units, levels, copies and non-finite data

UNIT_CASES = [
    ([1], 1e-12),
    ([1], 2.0**-30),
    ([2], 0.37),
    ([1], 1e8),
    ([2], 2.0**40),
    ([3], 1e12),
    ([1, 2], [1e8, 1e-8]),
    ([1, 2, 3], [2.0**-20, 2.0**24, 2.0**3]),
]


def cusum_all(y, X):
    st, w = recursive(y, X)
    return st, w, cusum(y, X), cusumsq(y, X)[:2]


@pytest.mark.parametrize("cols, scale", UNIT_CASES)
def test_units_of_a_regressor_change_no_statistic(cols, scale):
    y, X = problem(200, 4, seed=5, break_at=120)
    Xs = X.copy()
    Xs[:, cols] *= scale
    st0, w0, cs0, sq0 = cusum_all(y, X)
    st, w, cs, sq = cusum_all(y, c(Xs))
    assert st0 == st == cs0[0] == cs[0] == sq0[0] == sq[0] == 0
    if np.all(np.log2(np.atleast_1d(scale)) % 1 == 0):  # powers of two: the same bits
        assert np.array_equal(w, w0) and cs == cs0 and sq == sq0
    else:
        np.testing.assert_allclose(w, w0, rtol=0, atol=1e-12 * np.abs(w0).max())
        np.testing.assert_allclose([cs[1], sq[1]], [cs0[1], sq0[1]], rtol=1e-9)


@pytest.mark.parametrize("scale", [1e-12, 2.0**-30, 3.7e-3, 1e8, 2.0**40, 1e12])
def test_units_of_y_change_no_statistic(scale):
    y, X = problem(200, 4, seed=5, break_at=120)
    st0, w0, cs0, sq0 = cusum_all(y, X)
    st, w, cs, sq = cusum_all(c(y * scale), X)
    assert st == cs[0] == sq[0] == 0
    if np.log2(scale) % 1 == 0:
        assert np.array_equal(w, w0 * scale) and cs == cs0 and sq == sq0
    else:
        np.testing.assert_allclose(w, w0 * scale, rtol=0, atol=1e-12 * np.abs(w0).max() * scale)
        np.testing.assert_allclose([cs[1], sq[1]], [cs0[1], sq0[1]], rtol=1e-9)


@pytest.mark.parametrize("level", [1e3, 1e5, 1e6, 1e7, 1e8])
@pytest.mark.parametrize("cols", [[1], [1, 2, 3]])
def test_level_of_a_regressor_beside_a_constant_changes_no_statistic(level, cols):
    # Against the same data shifted back exactly; the residuals are those of
    # the exact recursion on those data.
    y, X = problem(150, 4, seed=6, break_at=90)
    Xs = X.copy()
    Xs[:, cols] += level
    back = X.copy()
    back[:, cols] = Xs[:, cols] - level
    st, w, cs, sq = cusum_all(y, c(Xs))
    st0, w0, cs0, sq0 = cusum_all(y, c(back))
    assert st == cs[0] == sq[0] == 0
    np.testing.assert_allclose(w, exact_recursive_residuals(y, back), rtol=0, atol=1e-12 * np.abs(w0).max())
    np.testing.assert_allclose([cs[1], sq[1]], [cs0[1], sq0[1]], rtol=1e-8)


@pytest.mark.parametrize("level", [1e3, 1e6, 1e8])
def test_level_without_a_constant(level):
    # Without a constant the level is part of the regressor: the exact
    # recursion on the data as they are.
    rng = np.random.default_rng(8)
    X = c(np.c_[level + rng.standard_normal(150), rng.standard_normal((150, 2))])
    y = c(X @ [1e-3 / level, 1.0, -1.0] + rng.standard_normal(150))
    st, w = recursive(y, X)
    assert st == 0
    ref = exact_recursive_residuals(y, X)
    np.testing.assert_allclose(w, ref, rtol=0, atol=1e-11 * np.abs(ref).max())
    assert cusum(y, X)[0] == 0 and cusumsq(y, X)[0] == 0


@pytest.mark.parametrize("units", [1.0, 1e8, 1e-8, 3.7])
@pytest.mark.parametrize("where", ["first rows", "whole sample"])
def test_copies_are_refused_in_any_units(units, where):
    # A column that copies another in other units: singular at the start of the
    # recursion (status 1 for every function) whether the copy holds in the
    # first p rows only or in the whole sample.
    y, X = problem(60, 3, seed=9)
    X = np.c_[X, X[:, 1] * units]
    if where == "first rows":
        X[4:, 3] += 1.0  # differs after the first p = 4 rows
    X = c(X)
    assert recursive(y, X)[0] == 1
    assert cusum(y, X)[0] == 1
    assert cusumsq(y, X)[0] == 1


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("row", [1, 30, 59])
def test_non_finite_data_is_never_a_success(bad, row):
    # In y: -3 (the residuals from that row on are not finite); in X: 1 where
    # the centring shifts or the start carry it into the Gram matrix, else -3.
    y, X = problem(60, 3, seed=10)
    yb = y.copy()
    yb[row] = bad
    Xb = X.copy()
    Xb[row, 2] = bad
    for yy, XX in ((c(yb), X), (y, c(Xb))):
        st, _ = recursive(yy, XX)
        assert st in (1, -3)
        st, stat = cusum(yy, XX)
        assert st in (1, -3) and nan_bits(stat)
        st, stat, _ = cusumsq(yy, XX)
        assert st in (1, -3) and nan_bits(stat)


# ---- crossing probability


def cusum_sf_reference(a):
    q = 2 * (0.5 * sp.erfc(3 * a / np.sqrt(2)) + np.exp(-4 * a * a) * 0.5 * (1 + sp.erf(a / np.sqrt(2))))
    return np.where(q < 1, q, 1.0)


@pytest.mark.parametrize("a, level", [(0.850, 0.10), (0.948, 0.05), (1.143, 0.01)])
def test_cusum_sf_known_points(a, level):
    assert round(lib.vexal_cusum_sf(a), 3) == level


def test_cusum_sf_values_and_edges():
    a = np.r_[np.linspace(0.0, 4.0, 81), -0.5, 10.0]
    got = np.array([lib.vexal_cusum_sf(v) for v in a])
    np.testing.assert_allclose(got, cusum_sf_reference(a), rtol=1e-13, atol=1e-300)
    assert lib.vexal_cusum_sf(0.0) == 1.0
    assert lib.vexal_cusum_sf(np.nan) == 1.0
    assert lib.vexal_cusum_sf(-0.5) == 1.0
    assert np.all(np.diff(got[:81]) <= 0)
    out = np.full(len(a) + 1, UNTOUCHED)
    lib.vexal_cusum_sf_into(c(a), len(a), out)
    assert np.array_equal(out[:-1], got) and out[-1] == UNTOUCHED
    out = np.full(2, UNTOUCHED)
    lib.vexal_cusum_sf_into(c(a), 0, out)
    assert np.all(out == UNTOUCHED)
