"""Autocorrelation and Ljung-Box against statsmodels, Jarque-Bera against SciPy,
the degenerate-variance rules (constant series whose mean is inexact included)
and the finite-sample Jarque-Bera lookup checked against its own grid."""

import numpy as np
import pytest
import scipy.stats as ss
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.stattools import acf

from native.diag import lib, nan_bits

SEED = 2026  # the rng fixture's seed
UNTOUCHED = 99.0

N_GRID = np.array([10, 20, 35, 50, 75, 100, 150, 200, 300, 500, 800, 1000, 1600, 2400, 10000], float)
P_GRID = np.array(
    [
        0.0001,
        0.0005,
        0.001,
        0.005,
        0.01,
        0.05,
        0.1,
        0.15,
        0.2,
        0.3,
        0.4,
        0.5,
        0.6,
        0.7,
        0.8,
        0.85,
        0.9,
        0.95,
        0.99,
        0.995,
        0.999,
        0.9995,
        0.9999,
    ]
)


def c(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def acorr(x, L, n=None):
    n = len(x) if n is None else n
    z = np.full(max(n, 0) + 1, UNTOUCHED)
    out = np.full(max(L + 1, 0) + 1, UNTOUCHED)
    st = lib.vexal_acorr(x, n, L, z, out)
    assert z[-1] == UNTOUCHED and out[-1] == UNTOUCHED
    return st, out[:-1]


def lb(x, L, n=None):
    n = len(x) if n is None else n
    size = lib.vexal_lb_arena_size(n, L).n_float
    block = np.full(size + 1, UNTOUCHED)
    nz = max(n, 0)
    z, ac = block[:nz], block[nz:]
    out = np.array([UNTOUCHED])
    st = lib.vexal_lb_stat(x, n, L, z, ac if len(ac) else None, out)
    assert block[-1] == UNTOUCHED
    return st, out[0]


def jb(x, n=None):
    out = np.array([UNTOUCHED])
    st = lib.vexal_jb_stat(x, len(x) if n is None else n, out)
    return st, out[0]


def ar1(n, phi=0.4, seed=0):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n)
    x = np.empty(n)
    x[0] = e[0]
    for t in range(1, n):
        x[t] = phi * x[t - 1] + e[t]
    return c(x + 5.0)


# ---- autocorrelation and Ljung-Box


@pytest.mark.parametrize("n, L", [(200, 10), (200, 40), (15, 14), (50, 1)])
def test_acorr_matches_statsmodels(n, L):
    x = ar1(n, seed=n + L)
    st, out = acorr(x, L)
    assert st == 0 and out[0] == 1.0
    np.testing.assert_allclose(out, acf(x, nlags=L, adjusted=False, fft=False), rtol=1e-9, atol=1e-14)


def test_acorr_lags_beyond_the_sample():
    x = c([1.0, 3.0, 2.0])
    st, out = acorr(x, 5)
    assert st == 0
    np.testing.assert_allclose(out[:3], acf(x, nlags=2, adjusted=False, fft=False), rtol=1e-12)
    assert out[3:].tolist() == [0.0, 0.0, 0.0]
    assert acorr(x, 0) == (0, [1.0])
    st, out = acorr(x, -1)
    assert st == 0 and len(out) == 0


@pytest.mark.parametrize("n, L", [(200, 10), (200, 1), (100, 25), (30, 29)])
def test_ljung_box_matches_statsmodels(n, L):
    x = ar1(n, phi=0.2, seed=3 * n + L)
    st, stat = lb(x, L)
    assert st == 0
    np.testing.assert_allclose(stat, acorr_ljungbox(x, lags=[L])["lb_stat"].iloc[0], rtol=1e-9)


def test_ljung_box_lag_rules():
    x = ar1(10, seed=1)
    assert lb(x, 50) == lb(x, 9)  # an over-long lag count is clamped, not an error
    assert lb(x, 50)[0] == 0
    for L in (0, -2):
        st, stat = lb(x, L)
        assert st == -4 and nan_bits(stat)
    for n in (1, 0, -3):
        st, stat = lb(x, 3, n=n)
        assert st == -5 and nan_bits(stat)


# Constant series, exactly summable or not, and series whose spread is rounding.
DEGENERATE = {
    "zeros": np.zeros(40),
    "ones": np.ones(40),
    "0.1 repeated": np.full(200, 0.1),
    "1/3 repeated": np.full(37, 1 / 3),
    "3.7 repeated": np.full(1000, 3.7),
    "-2.9e7 repeated": np.full(333, -2.9e7),
    "one-ulp spread": 1.0 + np.random.default_rng(SEED).integers(0, 3, 300) * np.finfo(float).eps,
    "nan inside": np.r_[np.ones(10), np.nan, np.ones(10)],
    "inf inside": np.r_[np.random.default_rng(SEED + 1).standard_normal(10), np.inf],
}


@pytest.mark.parametrize("name", DEGENERATE)
def test_degenerate_series(name):
    x = c(DEGENERATE[name])
    st, out = acorr(x, 4)
    assert st == -3 and all(nan_bits(v) for v in out)
    st, stat = lb(x, 4)
    assert st == -3 and nan_bits(stat)
    st, stat = jb(x)
    assert st == -3 and nan_bits(stat)


def test_small_but_real_spread_is_not_degenerate(rng):
    x = c(1e4 + 1e-7 * rng.standard_normal(200))  # relative spread 1e-11
    assert acorr(x, 3)[0] == 0
    assert lb(x, 3)[0] == 0
    st, stat = jb(x)
    assert st == 0
    np.testing.assert_allclose(stat, ss.jarque_bera(x - 1e4).statistic, rtol=1e-9)


# ---- levels and units
#
# Every moment is taken about a mean computed about the first value and
# corrected by the mean deviation: a level leaves the statistics as the
# series shifted back exactly gives them (a plain sum for the mean gave
# JB 2.787726 for 2.787729 at 1e6 + N(0, 1), n = 1e5).


def series_stats(x, L=10):
    st_a, r = acorr(x, L)
    st_l, q = lb(x, L)
    st_j, j = jb(x)
    return (st_a, st_l, st_j), r, q, j


@pytest.mark.parametrize("level", [1e3, 1e5, 1e6, 1e7, 1e8, -3e7])
@pytest.mark.parametrize("dist", ["normal", "skewed"])
def test_level_changes_no_statistic(level, dist):
    rng = np.random.default_rng(12)
    z = rng.standard_normal(5000) if dist == "normal" else rng.exponential(size=5000)
    z[1:] += 0.3 * z[:-1]
    x = c(level + z)
    back = c(x - level)  # exact: the shifted series' own rounding is part of the data
    sts, r, q, j = series_stats(x)
    assert sts == (0, 0, 0)
    np.testing.assert_allclose(r, acf(back, nlags=10, adjusted=False, fft=False), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(q, acorr_ljungbox(back, lags=[10])["lb_stat"].iloc[0], rtol=1e-9)
    np.testing.assert_allclose(j, ss.jarque_bera(back).statistic, rtol=1e-9)


def test_jarque_bera_of_a_large_sample_on_a_level(rng):
    x = c(1e6 + rng.standard_normal(100_000))
    st, stat = jb(x)
    assert st == 0
    np.testing.assert_allclose(stat, ss.jarque_bera(x - 1e6).statistic, rtol=1e-9)
    np.testing.assert_allclose(stat, ss.jarque_bera(x).statistic, rtol=1e-9)


@pytest.mark.parametrize("scale", [1e-12, 2.0**-40, 1e-8, 0.37, 1e8, 2.0**40, 1e12])
def test_units_change_no_statistic(scale):
    x = ar1(400, phi=0.5, seed=4)
    sts0, r0, q0, j0 = series_stats(x)
    sts, r, q, j = series_stats(c(x * scale))
    assert sts0 == sts == (0, 0, 0)
    if np.log2(scale) % 1 == 0:  # powers of two: the same bits (the skewness through pow: to 1 ulp)
        assert np.array_equal(r, r0) and q == q0
        np.testing.assert_allclose(j, j0, rtol=4e-16)
    else:
        np.testing.assert_allclose(r, r0, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose([q, j], [q0, j0], rtol=1e-9)


def test_acorr_empty_series():
    st, out = acorr(c([1.0]), 2, n=0)
    assert st == -3 and len(out) == 3 and all(nan_bits(v) for v in out)
    st, out = acorr(c([1.0]), -1, n=0)
    assert st == -3 and len(out) == 0


def test_lb_arena_size():
    cases = {(10, 3): 14, (10, 50): 20, (10, 0): 11, (10, -4): 11, (0, 5): 1, (-3, 5): 1, (1, 5): 2}
    for (n, L), size in cases.items():
        s = lib.vexal_lb_arena_size(n, L)
        assert (s.n_float, s.n_int) == (size, 0)


# ---- Jarque-Bera


@pytest.mark.parametrize(
    "n, dist", [(200, "normal"), (200, "t"), (1000, "exponential"), (10, "normal"), (37, "uniform")]
)
def test_jarque_bera_matches_scipy(n, dist):
    rng = np.random.default_rng(n)
    x = c(
        {
            "normal": lambda: rng.standard_normal(n),
            "t": lambda: rng.standard_t(4, n),
            "exponential": lambda: rng.exponential(size=n),
            "uniform": lambda: rng.uniform(size=n),
        }[dist]()
    )
    st, stat = jb(x)
    assert st == 0
    np.testing.assert_allclose(stat, ss.jarque_bera(x).statistic, rtol=1e-9)


@pytest.mark.parametrize("n", [2, 5, 9])
def test_jarque_bera_small_samples_write_a_valid_statistic(n, rng):
    x = c(rng.standard_normal(n))
    st, stat = jb(x)
    assert st == -5
    np.testing.assert_allclose(stat, ss.jarque_bera(x).statistic, rtol=1e-9)


@pytest.mark.parametrize("n, status", [(0, -5), (-4, -3), (1, -3)])
def test_jarque_bera_no_data(n, status):
    st, stat = jb(c([2.0, 1.0]), n=n)
    assert st == status and nan_bits(stat)


# ---- finite-sample lookup


def hilo(fn, val, arr, n=None):
    lo, hi = np.array([-9], np.int64), np.array([-9], np.int64)
    fn(val, c(arr), len(arr) if n is None else n, lo, hi)
    return int(lo[0]), int(hi[0])


@pytest.mark.parametrize(
    "val, expected",
    [
        (10.0, (0, 0)),
        (5.0, (0, 0)),
        (-np.inf, (0, 0)),
        (np.nan, (0, 0)),
        (10000.0, (14, 14)),
        (20000.0, (14, 14)),
        (np.inf, (14, 14)),
        (15.0, (0, 1)),
        (100.0, (5, 5)),
        (100.5, (5, 6)),
        (9999.0, (13, 14)),
    ],
)
def test_bracket_ascending(val, expected):
    assert hilo(lib.vexal_jb_find_hilo_ascending, val, N_GRID) == expected


@pytest.mark.parametrize(
    "val, expected",
    [
        (9.0, (0, 0)),
        (10.0, (0, 0)),
        (7.5, (1, 2)),
        (6.0, (3, 3)),
        (5.5, (3, 4)),
        (1.0, (8, 8)),
        (0.0, (9, 9)),
        (-1.0, (9, 9)),
        (np.nan, (0, 0)),
    ],
)
def test_bracket_descending(val, expected):
    grid = np.arange(10.0, 0.0, -1.0) - 1.0  # 9, 8, ..., 0
    assert hilo(lib.vexal_jb_find_hilo_descending, val, grid) == expected


def test_bracket_empty_grid():
    assert hilo(lib.vexal_jb_find_hilo_ascending, 3.0, [1.0], n=0) == (0, 0)
    assert hilo(lib.vexal_jb_find_hilo_descending, 3.0, [1.0], n=0) == (0, 0)


def cv_table():
    return np.array([[lib.vexal_jb_isf_interp(int(n), p) for n in N_GRID] for p in P_GRID])


def test_table_shape_at_grid_points():
    cv = cv_table()
    assert cv[5, 0] == 2.5247 and cv[5, -1] == 5.9857
    assert np.all(np.diff(cv, axis=0) < 0)  # each column strictly decreasing in p
    # The last column is close to the chi-square(2) quantiles in the body of the table.
    body = (P_GRID >= 0.01) & (P_GRID <= 0.99)
    np.testing.assert_allclose(cv[body, -1], -2 * np.log(P_GRID[body]), rtol=0.02, atol=1e-3)
    # At every grid point the p-value lookup returns the grid probability exactly.
    for i, n in enumerate(N_GRID):
        for j, p in enumerate(P_GRID):
            assert lib.vexal_jb_pval_interp(int(n), cv[j, i]) == p


def test_interpolation_between_grid_points():
    cv = cv_table()
    assert lib.vexal_jb_isf_interp(15, 0.05) == pytest.approx((2.5247 + 3.7954) / 2, rel=1e-15)
    assert lib.vexal_jb_isf_interp(5, 0.05) == 2.5247
    assert lib.vexal_jb_isf_interp(50000, 0.05) == 5.9857
    # Linear in p within a row pair, linear in n within a column pair.
    assert lib.vexal_jb_isf_interp(100, 0.075) == pytest.approx((cv[5, 5] + cv[6, 5]) / 2, rel=1e-14)
    expected = 0.25 * (0.75 * cv[9, 7] + 0.25 * cv[9, 8]) + 0.75 * (0.75 * cv[10, 7] + 0.25 * cv[10, 8])
    assert lib.vexal_jb_isf_interp(225, 0.375) == pytest.approx(expected, rel=1e-14)
    # Out-of-range probabilities stick to the edge rows.
    assert lib.vexal_jb_isf_interp(100, 1e-6) == cv[0, 5]
    assert lib.vexal_jb_isf_interp(100, 0.99995) == cv[-1, 5]
    # The p-value inverts the critical value between grid points too.
    for n in (10, 64, 333, 5000, 20000):
        for p in (0.0003, 0.02, 0.07, 0.33, 0.62, 0.97, 0.9993):
            assert lib.vexal_jb_pval_interp(n, lib.vexal_jb_isf_interp(n, p)) == pytest.approx(p, rel=1e-9)


@pytest.mark.parametrize("p, expected", [(0.0, np.inf), (-0.5, np.inf), (1.0, 0.0), (2.0, 0.0)])
def test_isf_limits(p, expected):
    assert lib.vexal_jb_isf_interp(100, p) == expected


@pytest.mark.parametrize("x, expected", [(0.0, 1.0), (-3.0, 1.0), (np.inf, 0.0), (1000.0, 0.0001), (1e-9, 0.9999)])
def test_pval_limits(x, expected):
    assert lib.vexal_jb_pval_interp(10, x) == expected


def test_lookup_nan_and_array_forms():
    assert np.isnan(lib.vexal_jb_isf_interp(100, np.nan))
    assert np.isnan(lib.vexal_jb_pval_interp(100, np.nan))
    assert lib.vexal_jb_pval_interp(10, 2.5247) == 0.05
    p = c([0.0, 0.05, 0.5, 1.0, np.nan, 0.123])
    out = np.full(len(p) + 1, UNTOUCHED)
    lib.vexal_jb_isf_interp_into(250, p, len(p), out)
    assert np.array_equal(out[:-1], [lib.vexal_jb_isf_interp(250, v) for v in p], equal_nan=True)
    assert out[-1] == UNTOUCHED
    x = c([0.0, 1.0, 6.0, np.inf, np.nan, 30.0])
    out = np.full(len(x) + 1, UNTOUCHED)
    lib.vexal_jb_pval_interp_into(250, x, len(x), out)
    assert np.array_equal(out[:-1], [lib.vexal_jb_pval_interp(250, v) for v in x], equal_nan=True)
    assert out[-1] == UNTOUCHED
    out = np.full(2, UNTOUCHED)
    lib.vexal_jb_isf_interp_into(250, p, 0, out)
    lib.vexal_jb_pval_interp_into(250, x, -1, out)
    assert np.all(out == UNTOUCHED)
