"""Shared scalar statistics: the AS 241 normal quantile (against the standard
library's implementation of the same algorithm and SciPy), the inverse error
function, and the sort and median with NaN ordered last."""

import statistics

import numpy as np
import pytest
import scipy.special as sp

from native.diag import nan_bits, numerics

LIBS = sorted(numerics)
lib = numerics["arenas"]
NORMAL = statistics.NormalDist()

# Central region, both tails on each side of r = 5, the branch edges and
# values close to 0 and 1.
PROBS = np.r_[
    np.linspace(1e-6, 1 - 1e-6, 2001),
    1e-300,
    1e-100,
    1e-12,
    1e-5,
    1e-3,
    0.075,
    1 - 0.075,
    0.0749999,
    0.0750001,
    0.5,
    0.9,
    0.1,
    1 - 1e-12,
    1 - 2**-53,
]


@pytest.mark.parametrize("name", LIBS)
def test_quantile_matches_standard_library_and_scipy(name):
    got = np.array([numerics[name].vexal_ndtri_as241(p) for p in PROBS])
    ref = np.array([NORMAL.inv_cdf(p) for p in PROBS])
    np.testing.assert_array_max_ulp(got, ref, maxulp=2)
    np.testing.assert_allclose(got, sp.ndtri(PROBS), rtol=1e-15, atol=1e-16)


@pytest.mark.parametrize(
    "p, expected",
    [(0.0, -np.inf), (1.0, np.inf), (-0.1, -np.inf), (1.5, np.inf), (-np.inf, -np.inf), (np.inf, np.inf), (0.5, 0.0)],
)
def test_quantile_limits(p, expected):
    assert lib.vexal_ndtri_as241(p) == expected


def test_quantile_nan_and_symmetry():
    assert np.isnan(lib.vexal_ndtri_as241(np.nan))
    tails = np.array([1e-12, 1e-8, 1e-5, 0.01, 0.05, 0.07])
    lo = np.array([lib.vexal_ndtri_as241(p) for p in tails])
    hi = np.array([lib.vexal_ndtri_as241(1 - p) for p in tails])
    # 1 - p is rounded, so compare with the quantile at the rounded complement.
    np.testing.assert_allclose(hi, -np.array([lib.vexal_ndtri_as241(1 - (1 - p)) for p in tails]), rtol=1e-15)
    np.testing.assert_allclose(hi, -lo, rtol=1e-4)
    assert abs(lib.vexal_ndtri_as241(0.9) - 1.2815515655446004) < 1e-15


def test_quantile_array_form():
    p = np.r_[PROBS, 0.0, 1.0, np.nan]
    out = np.full(len(p) + 1, 7.0)
    lib.vexal_ndtri_as241_into(p, len(p), out)
    scalar = np.array([lib.vexal_ndtri_as241(v) for v in p])
    assert np.array_equal(out[:-1], scalar, equal_nan=True)
    assert out[-1] == 7.0
    untouched = np.full(3, 7.0)
    for n in (0, -2):
        lib.vexal_ndtri_as241_into(p, n, untouched)
        assert np.all(untouched == 7.0)


def test_erfinv():
    y = np.r_[np.linspace(-0.999999, 0.999999, 401), 0.0, 0.5, -0.5]
    got = np.array([lib.vexal_erfinv_from_as241(v) for v in y])
    np.testing.assert_allclose(got, sp.ndtri((y + 1) * 0.5) / np.sqrt(2), rtol=1e-15, atol=1e-16)
    inner = np.abs(y) < 0.99  # near +-1 the rounding of (y + 1) / 2 dominates
    np.testing.assert_allclose(got[inner], sp.erfinv(y[inner]), rtol=1e-14, atol=1e-16)
    assert lib.vexal_erfinv_from_as241(0.0) == 0.0
    assert lib.vexal_erfinv_from_as241(1.0) == np.inf
    assert lib.vexal_erfinv_from_as241(-1.0) == -np.inf


SEED = 7  # the rng fixture's seed


def sort_cases(rng):
    return [
        rng.standard_normal(101),
        rng.integers(0, 5, 64).astype(float),  # many ties
        np.r_[np.inf, -np.inf, 0.0, 3.0, -2.0],
        np.r_[np.nan, 2.0, np.nan, -1.0, 5.0, np.nan, 0.5],
        np.r_[rng.standard_normal(40), np.full(9, np.nan)][rng.permutation(49)],
    ]


@pytest.mark.parametrize("values", sort_cases(np.random.default_rng(SEED)))
def test_sort_orders_numbers_then_nan(values):
    a = values.copy()
    lib.vexal_sort_f64(a, len(a))
    assert np.array_equal(a, np.sort(values), equal_nan=True)


@pytest.mark.parametrize("n", [0, 1, -3])
def test_sort_short_arrays_untouched(n):
    a = np.array([3.0, 1.0, 2.0])
    lib.vexal_sort_f64(a, n)
    assert a.tolist() == [3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "values, n, median, after",
    [
        ([3.0, 1.0, 2.0], 3, 2.0, [1.0, 2.0, 3.0]),
        ([4.0, 1.0, 3.0, 2.0], 4, 2.5, [1.0, 2.0, 3.0, 4.0]),
        ([5.0], 1, 5.0, [5.0]),
        ([9.0, 1.0, 8.0], 2, 5.0, [1.0, 9.0, 8.0]),  # only the first n take part
        # NaN sorts last: a defined median of the numbers and NaNs in sorted order.
        ([np.nan, 1.0, 2.0], 3, 2.0, [1.0, 2.0, np.nan]),
        ([np.nan, 4.0, np.nan, 1.0, 3.0], 5, 4.0, [1.0, 3.0, 4.0, np.nan, np.nan]),
    ],
)
def test_median(values, n, median, after):
    a = np.array(values)
    assert lib.vexal_median_f64(a, n) == median
    assert np.array_equal(a, np.array(after), equal_nan=True)


@pytest.mark.parametrize("n", [0, -1])
def test_median_of_nothing_is_quiet_nan(n):
    a = np.array([2.0, 1.0])
    assert nan_bits(lib.vexal_median_f64(a, n))
    assert a.tolist() == [2.0, 1.0]


def test_median_matches_numpy_on_random_data(rng):
    for n in (2, 7, 50, 51):
        a = rng.standard_normal(n)
        assert lib.vexal_median_f64(a.copy(), n) == np.median(a)
