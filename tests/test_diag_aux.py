"""Auxiliary-regression tests: Breusch-Godfrey and Breusch-Pagan against
statsmodels, Chow against a NumPy transcription, every status, the arena bounds
and the outputs left untouched on failure."""

import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from statsmodels.stats.diagnostic import acorr_breusch_godfrey, het_breuschpagan

from native.diag import arena, guard_intact, lib, nan_bits
from native.linalg import lib as linalg

SEED = 41  # the rng fixture's seed
UNTOUCHED = 99.0


def c(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def ols_problem(n, K, seed=0, hetero=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, K))
    e = rng.standard_normal(n)
    if hetero:
        e *= np.exp(0.7 * X[:, 0]) if K else 1.0
    y = 1.0 + X @ np.arange(1.0, K + 1) + e
    res = sm.OLS(y, sm.add_constant(X, has_constant="add")).fit()
    return c(res.resid), c(X), res


def bg(eps, X, lags, n=None, K=None):
    n = len(eps) if n is None else n
    K = X.shape[1] if K is None else K
    a = arena(lib.vexal_bg_arena_size(n, K, lags).n_float)
    out = np.array([UNTOUCHED])
    st = lib.vexal_bg_stat(eps, X, n, K, lags, a, out)
    assert guard_intact(a)
    return st, out[0]


def bp(eps, Xa, robust):
    n, p = Xa.shape
    a = arena(lib.vexal_bp_arena_size(n, p).n_float)
    out = np.array([UNTOUCHED])
    st = lib.vexal_bp_stat(eps, Xa, n, p, robust, a, out)
    assert guard_intact(a)
    return st, out[0]


def chow(y, X, t_break, T=None):
    T = len(y) if T is None else T
    p = X.shape[1]
    a = arena(lib.vexal_chow_arena_size(p).n_float)
    out = np.array([UNTOUCHED])
    st = lib.vexal_chow_stat(y, X, T, p, t_break, a, out)
    assert guard_intact(a)
    return st, out[0]


# ---- Breusch-Godfrey


@pytest.mark.parametrize("n, K, lags", [(200, 3, 1), (200, 3, 4), (60, 1, 2), (120, 0, 3), (35, 5, 6)])
def test_bg_matches_statsmodels(n, K, lags):
    eps, X, res = ols_problem(n, K, seed=n + K + lags)
    st, stat = bg(eps, X, lags)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        ref = acorr_breusch_godfrey(res, nlags=lags)[0]
    assert st == 0
    np.testing.assert_allclose(stat, ref, rtol=1e-9)


def test_bg_without_lags_is_n_times_uncentred_r2(rng):
    n, K = 80, 2
    X = c(rng.standard_normal((n, K)))
    eps = c(rng.standard_normal(n) + 0.3 * X[:, 0] + 0.5)  # not demeaned on purpose
    st, stat = bg(eps, X, 0)
    D = np.c_[np.ones(n), X]
    r = eps - D @ np.linalg.lstsq(D, eps, rcond=None)[0]
    assert st == 0
    np.testing.assert_allclose(stat, n * (1 - r @ r / (eps @ eps)), rtol=1e-12)


def test_bg_statuses():
    eps, X, _ = ols_problem(20, 2)
    for lags in (20, 25):  # lags >= n
        st, stat = bg(eps, X, lags)
        assert st == -5 and nan_bits(stat)
    # lags = n - 1: 2 + 19 regressors on 20 rows
    assert bg(eps, X, 19) == (1, UNTOUCHED)
    zero = np.zeros(20)
    assert bg(zero, X, 0) == (0, 0.0)  # tss = 0
    assert bg(zero, X, 1) == (1, UNTOUCHED)  # zero lag column: singular Gram
    dup = c(np.c_[X[:, :1], X[:, :1]])
    assert bg(eps, dup, 1) == (1, UNTOUCHED)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_bg_non_finite_residuals_are_not_accepted(bad):
    # The lagged NaN spreads through the Gram matrix, whose Cholesky takes NaN
    # pivots; the statistic must not come out as an accepting 0.
    eps, X, _ = ols_problem(50, 2)
    eps[17] = bad
    for lags in (0, 1, 3):
        st, stat = bg(eps, X, lags)
        assert st == -3 and nan_bits(stat)


def cholesky_passes(D):
    p = D.shape[1]
    return linalg.vexal_chol(c(D.T @ D), 0.0, np.zeros((p, p)), p) == 0


def under_determined_design(rows, p):
    """A random rows x p design (rows < p) whose singular Gram matrix still
    passes the Cholesky's pivot tolerance."""
    rng = np.random.default_rng(rows * 100 + p)
    for _ in range(5000):
        D = c(rng.standard_normal((rows, p)))
        if cholesky_passes(D):
            return D
    pytest.fail("no such design found")


def test_bg_under_determined_regression_fails_even_when_cholesky_passes():
    n, K, lags = 6, 4, 2  # 7 regressors on 6 rows
    rng = np.random.default_rng(5)
    for _ in range(5000):
        eps, X = c(rng.standard_normal(n)), c(rng.standard_normal((n, K)))
        lagged = [np.r_[np.zeros(j), eps[:-j]] for j in range(1, lags + 1)]
        if cholesky_passes(np.c_[np.ones(n), X, *lagged]):
            break
    else:
        pytest.fail("no such design found")
    assert bg(eps, X, lags) == (1, UNTOUCHED)


# ---- Breusch-Pagan


@pytest.mark.parametrize("robust", [0, 1])
@pytest.mark.parametrize("n, K, hetero", [(200, 3, True), (200, 3, False), (40, 1, True), (500, 6, True)])
def test_bp_matches_statsmodels(robust, n, K, hetero):
    eps, X, res = ols_problem(n, K, seed=3 * n + K, hetero=hetero)
    Xa = c(sm.add_constant(X, has_constant="add"))
    st, stat = bp(eps, Xa, robust)
    ref = het_breuschpagan(eps, Xa, robust=bool(robust))[0]
    assert st == 0
    np.testing.assert_allclose(stat, ref, rtol=1e-9)


def test_bp_aux_sums(rng):
    n, p = 90, 3
    eps = c(rng.standard_normal(n))
    Xa = c(np.c_[np.ones(n), rng.standard_normal((n, p - 1))])
    a = arena(lib.vexal_bp_arena_size(n, p).n_float)
    rss, tss = np.zeros(1), np.zeros(1)
    assert lib.vexal_bp_aux(eps, Xa, n, p, a, rss, tss) == 0
    g = eps**2 / np.mean(eps**2)
    r = g - Xa @ np.linalg.lstsq(Xa, g, rcond=None)[0]
    np.testing.assert_allclose([rss[0], tss[0]], [r @ r, np.sum((g - g.mean()) ** 2)], rtol=1e-12)
    assert guard_intact(a)


def test_bp_statuses(rng):
    n = 30
    eps = c(rng.standard_normal(n))
    Xa = c(np.c_[np.ones(n), rng.standard_normal(n)])
    for robust in (0, 1):
        st, stat = bp(eps[:0], Xa[:0], robust)
        assert st == -5 and nan_bits(stat)
        for bad in (np.zeros(n), np.full(n, np.nan), np.r_[np.inf, eps[1:]]):
            st, stat = bp(c(bad), Xa, robust)
            assert st == -3 and nan_bits(stat)
        st, stat = bp(eps, c(np.c_[Xa, Xa[:, 1]]), robust)  # duplicated column
        assert st == 1 and nan_bits(stat)
    # n < 0 is reported as a degenerate variance.
    out = np.array([UNTOUCHED])
    assert lib.vexal_bp_stat(eps, Xa, -4, 2, 0, arena(8), out) == -3 and nan_bits(out[0])
    # bp_aux writes nothing on failure.
    rss, tss = np.array([UNTOUCHED]), np.array([UNTOUCHED])
    assert lib.vexal_bp_aux(c(np.zeros(n)), Xa, n, 2, arena(200), rss, tss) == -3
    assert rss[0] == tss[0] == UNTOUCHED


def test_bp_degenerate_fits(rng):
    n = 40
    eps = c(rng.standard_normal(n))
    const = c(np.ones((n, 1)))
    st, stat = bp(eps, const, 0)  # the constant explains nothing: tss = rss to rounding
    assert st == 0 and 0.0 <= stat < 1e-12  # a rounding-negative difference is clamped to 0
    signs = c(np.where(rng.standard_normal(n) > 0, 2.0, -2.0))
    Xa = c(np.c_[np.ones(n), rng.standard_normal(n)])
    assert bp(signs, Xa, 1) == (0, 0.0)  # constant eps^2: tss = 0


def test_bp_under_determined_fit_fails_even_when_cholesky_passes(rng):
    n, p = 5, 6
    Xa = under_determined_design(n, p)
    st, stat = bp(c(rng.standard_normal(n)), Xa, 1)
    assert st == 1 and nan_bits(stat)


# ---- Chow


def chow_reference(y, X, t):
    def rss(yy, XX):
        r = yy - XX @ np.linalg.lstsq(XX, yy, rcond=None)[0]
        return r @ r

    T, p = X.shape
    rc, r1, r2 = rss(y, X), rss(y[:t], X[:t]), rss(y[t:], X[t:])
    return ((rc - (r1 + r2)) / p) / ((r1 + r2) / (T - 2 * p))


@pytest.mark.parametrize(
    "T, p, t_break, shift", [(200, 3, 100, 0.0), (200, 3, 60, 1.0), (41, 4, 4, 0.5), (41, 4, 37, 0.5), (9, 1, 5, 0.0)]
)
def test_chow_matches_transcription(T, p, t_break, shift, rng):
    X = c(np.c_[np.ones(T), rng.standard_normal((T, p - 1))])
    y = c(X @ np.ones(p) + shift * (np.arange(T) >= t_break) + rng.standard_normal(T))
    st, stat = chow(y, X, t_break)
    assert st == 0
    np.testing.assert_allclose(stat, chow_reference(y, X, t_break), rtol=1e-9)


def test_chow_statuses(rng):
    T, p = 20, 3
    X = c(np.c_[np.ones(T), rng.standard_normal((T, p - 1))])
    y = c(rng.standard_normal(T))
    for TT, tb in ((6, 3), (6, 0), (6, 99), (4, 2)):  # 2p >= T comes before the break row
        st, stat = chow(y, X, tb, T=TT)
        assert st == -5 and nan_bits(stat)
    for tb in (0, T, -1, T + 5):
        st, stat = chow(y, X, tb)
        assert st == -7 and nan_bits(stat)
    for tb in (1, p - 1, T - p + 1, T - 1):  # a segment shorter than p
        assert chow(y, X, tb) == (1, UNTOUCHED)
    assert chow(y, c(np.c_[X, X[:, 1]]), 10) == (1, UNTOUCHED)  # collinear columns


def test_chow_short_segment_fails_even_when_cholesky_passes(rng):
    T, p, tb = 13, 6, 5
    head = under_determined_design(tb, p)
    X = c(np.r_[head, rng.standard_normal((T - tb, p))])
    assert chow(c(rng.standard_normal(T)), X, tb) == (1, UNTOUCHED)


def test_chow_exact_segments():
    T, tb = 12, 6
    X = c(np.c_[np.ones(T), np.arange(T, dtype=float)])
    y = c(np.where(np.arange(T) < tb, 1.0 + np.arange(T), 5.0 - 2.0 * np.arange(T)))
    st, stat = chow(y, X, tb)
    assert st == 0 and stat > 1e20  # division by a (near) zero unrestricted sum


# ---- units, levels, copies and non-finite data
#
# A change of units of a regressor, or a level added to one in a design with a
# constant, leaves the column space and so every statistic as it was; the
# pivots of the auxiliary fits are judged on the Gram matrix scaled to a unit
# diagonal, and a design with a constant column is centred before its
# cross-products are formed.

N_AUX = 200


def aux_problem(seed=11):
    """Regressors Z (no constant), the response y of a fit on [1, Z] and its OLS
    residuals eps, heteroskedastic so that every statistic is away from 0."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((N_AUX, 3))
    e = rng.standard_normal(N_AUX) * np.exp(0.5 * Z[:, 0])
    e[1:] += 0.4 * e[:-1]
    y = 1.0 + Z @ [2.0, -1.0, 0.5] + e + 0.8 * (np.arange(N_AUX) >= N_AUX // 2)
    D = np.c_[np.ones(N_AUX), Z]
    eps = y - D @ np.linalg.lstsq(D, y, rcond=None)[0]
    return c(Z), c(y), c(eps)


def aux_stats(Z, y, eps):
    """(status, statistic) of Breusch-Godfrey (2 lags), Breusch-Pagan (classic,
    robust) and Chow (break in the middle) on the design [1, Z]."""
    D = c(np.c_[np.ones(len(Z)), Z])
    return {"bg": bg(eps, c(Z), 2), "bp": bp(eps, D, 0), "bp robust": bp(eps, D, 1), "chow": chow(y, D, N_AUX // 2)}


def statsmodels_stats(Z, y, eps):
    D = np.c_[np.ones(len(Z)), Z]
    res = sm.OLS(eps, D).fit()  # eps are the residuals of y on D: eps on D leaves them
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return {
            "bg": acorr_breusch_godfrey(res, nlags=2)[0],
            "bp": het_breuschpagan(eps, D, robust=False)[0],
            "bp robust": het_breuschpagan(eps, D, robust=True)[0],
            "chow": chow_reference(y, D, N_AUX // 2),
        }


UNITS = [
    ([0], 1e-12),
    ([0], 1e-8),
    ([1], 2.0**-30),
    ([2], 0.37),
    ([0], 1e8),
    ([1], 2.0**40),
    ([2], 1e12),
    ([0, 1], [1e8, 1e-8]),
    ([0, 1, 2], [2.0**-20, 2.0**24, 2.0**3]),
    ([0, 1, 2], [1e-6, 3.3e5, 1e12]),
]


@pytest.mark.parametrize("cols, scale", UNITS)
def test_units_of_a_regressor_change_no_statistic(cols, scale):
    Z, y, eps = aux_problem()
    base = aux_stats(Z, y, eps)
    ref = statsmodels_stats(Z, y, eps)
    Zs = Z.copy()
    Zs[:, cols] *= scale
    got = aux_stats(c(Zs), y, eps)
    exact = np.all(np.log2(np.atleast_1d(scale)) % 1 == 0)  # powers of two: the same bits
    for name, (st, stat) in got.items():
        assert base[name][0] == 0 and st == 0, name
        np.testing.assert_allclose(base[name][1], ref[name], rtol=1e-9, err_msg=name)
        if exact:
            assert stat == base[name][1], name
        else:
            np.testing.assert_allclose(stat, base[name][1], rtol=1e-9, err_msg=name)


@pytest.mark.parametrize("scale", [1e-12, 2.0**-30, 3.7e-3, 1e8, 2.0**40, 1e12])
def test_units_of_the_series_change_no_statistic(scale):
    Z, y, eps = aux_problem()
    base = aux_stats(Z, y, eps)
    got = aux_stats(Z, c(y * scale), c(eps * scale))
    for name, (st, stat) in got.items():
        assert st == 0, name
        if np.log2(scale) % 1 == 0:
            assert stat == base[name][1], name
        else:
            np.testing.assert_allclose(stat, base[name][1], rtol=1e-9, err_msg=name)


@pytest.mark.parametrize("level", [1e3, 1e5, 1e6, 1e7, 1e8])
@pytest.mark.parametrize("cols", [[0], [1], [0, 1, 2]])
def test_level_of_a_regressor_beside_a_constant_changes_no_statistic(level, cols):
    # Against the same data shifted back exactly (the shifted regressor's own
    # rounding is part of the data) and statsmodels on those.
    Z, y, eps = aux_problem()
    Zs = Z.copy()
    Zs[:, cols] += level
    back = Zs.copy()
    back[:, cols] -= level
    got, want = aux_stats(c(Zs), y, eps), aux_stats(c(back), y, eps)
    ref = statsmodels_stats(back, y, eps)
    for name, (st, stat) in got.items():
        assert st == 0 and want[name][0] == 0, name
        np.testing.assert_allclose(stat, want[name][1], rtol=1e-8, err_msg=name)
        np.testing.assert_allclose(stat, ref[name], rtol=1e-8, err_msg=name)


@pytest.mark.parametrize("level", [1e3, 1e6, 1e8])
def test_chow_on_a_level_without_a_constant(level):
    # No constant: the level is part of the regressor, not an offset; the
    # reference fits the design scaled to unit columns by powers of two.
    Z, y, _ = aux_problem()
    X = c(np.c_[level + Z[:, 0], Z[:, 1:]])
    st, stat = chow(y, X, N_AUX // 2)
    scale = 2.0 ** -np.round(np.log2(np.linalg.norm(X, axis=0)))
    assert st == 0
    np.testing.assert_allclose(stat, chow_reference(y, X * scale, N_AUX // 2), rtol=1e-8)


def with_copy(Z, kind):
    x = Z[:, 0]
    noise = np.random.default_rng(3).standard_normal(len(Z))
    extra = {
        "copy": x,
        "copy in units 1e8": 1e8 * x,
        "copy in units 1e-8": 1e-8 * x,
        "copy in units 2^20": 2.0**20 * x,
        "copy in units 3.7": 3.7 * x,
        "constant 5": np.full(len(Z), 5.0),
        "constant 1e8": np.full(len(Z), 1e8),
        "sum of two": Z[:, 0] + Z[:, 1],
        "near copy 1e-10": x + 1e-10 * noise,
        "near copy 1e-10 in units 1e8": 1e8 * (x + 1e-10 * noise),
    }[kind]
    return c(np.c_[Z, extra])


COPIES = [
    "copy",
    "copy in units 1e8",
    "copy in units 1e-8",
    "copy in units 2^20",
    "copy in units 3.7",
    "constant 5",
    "constant 1e8",
    "sum of two",
    "near copy 1e-10",
    "near copy 1e-10 in units 1e8",
]


@pytest.mark.parametrize("kind", COPIES)
@pytest.mark.parametrize("level", [0.0, 1e6])
def test_copies_of_a_column_are_refused_in_any_units(kind, level):
    # A regressor that is a copy (or a combination, or a second constant) of
    # others makes the scaled Gram matrix singular to rounding: status 1, on a
    # level too.
    Z, y, eps = aux_problem()
    Zc = with_copy(Z, kind)
    Zc[:, 0] += level
    D = c(np.c_[np.ones(N_AUX), Zc])
    assert bg(eps, Zc, 2) == (1, UNTOUCHED)
    for robust in (0, 1):
        st, stat = bp(eps, D, robust)
        assert st == 1 and nan_bits(stat)
    assert chow(y, D, N_AUX // 2) == (1, UNTOUCHED)


@pytest.mark.parametrize("units", [1.0, 1e8, 1e-8])
def test_near_copy_that_is_regular_is_fitted(units):
    # A column within 1e-5 of another: the scaled Gram matrix has a smallest
    # eigenvalue of about 1e-10, far above rounding; the statistics are those
    # of statsmodels on the same data.
    Z, y, _ = aux_problem()
    noise = np.random.default_rng(4).standard_normal(N_AUX)
    near = Z[:, 0] + 1e-5 * noise
    D = np.c_[np.ones(N_AUX), Z, near]
    eps = c(y - D @ np.linalg.lstsq(D, y, rcond=None)[0])  # the residuals of this design
    got = aux_stats(c(np.c_[Z, units * near]), y, eps)
    ref = statsmodels_stats(np.c_[Z, near], y, eps)
    for name, (st, stat) in got.items():
        assert st == 0, name
        np.testing.assert_allclose(stat, ref[name], rtol=1e-6, err_msg=name)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("row", [0, 57, N_AUX - 1])
def test_non_finite_data_is_never_a_success(bad, row):
    # NaN or an infinity anywhere: a refusing status, the statistic NaN or left
    # as it was (never a NaN, or a number, at status 0).
    Z, y, eps = aux_problem()
    D = c(np.c_[np.ones(N_AUX), Z])

    def spoilt(a, col=None):
        a = a.copy()
        if col is None:
            a[row] = bad
        else:
            a[row, col] = bad
        return c(a)

    st, stat = bg(spoilt(eps), Z, 2)
    assert st == -3 and nan_bits(stat)
    assert bg(eps, spoilt(Z, 1), 2) == (1, UNTOUCHED)
    for robust in (0, 1):
        st, stat = bp(spoilt(eps), D, robust)
        assert st == -3 and nan_bits(stat)
        for col in (0, 2):
            st, stat = bp(eps, spoilt(D, col), robust)
            assert st == 1 and nan_bits(stat)
    st, stat = chow(spoilt(y), D, N_AUX // 2)
    assert st == -3 and nan_bits(stat)
    assert chow(y, spoilt(D, 2), N_AUX // 2) == (1, UNTOUCHED)


@pytest.mark.parametrize("K, lags, p", [(-3, 0, 2), (1, -4, 2), (1, 0, -3)])
def test_negative_counts_are_refused_without_touching_memory(K, lags, p):
    # Breusch-Godfrey with a negative K or lag count wrote before its arena.
    Z, y, eps = aux_problem()
    block = np.full(4000, UNTOUCHED)
    a = block[1000:]
    if p > 0:
        out = np.array([UNTOUCHED])
        assert lib.vexal_bg_stat(eps, Z, N_AUX, K, lags, a, out) == -5 and nan_bits(out[0])
    else:
        D = c(np.c_[np.ones(N_AUX), Z])
        for fn, args in ((lib.vexal_bp_stat, (eps, D, N_AUX, p, 0)), (lib.vexal_chow_stat, (y, D, N_AUX, p, 100))):
            out = np.array([UNTOUCHED])
            assert fn(*args, a, out) == -5 and nan_bits(out[0])
    assert np.all(block == UNTOUCHED)
