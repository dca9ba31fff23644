"""HAC covariance and Wald tests: kernels, bandwidth rules, the HAC estimator
against statsmodels' S_hac_simple, the three tests against a NumPy transcription
of the same formulas, every status, singular covariances and arena bounds."""

import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from statsmodels.stats.sandwich_covariance import S_hac_simple

import dense_checks
from native.diag import (
    BARTLETT,
    PARZEN,
    QS,
    WALD_BW_ANDREWS,
    WALD_BW_AUTO,
    WALD_BW_MANUAL,
    WALD_BW_WOOLDRIDGE,
    arena,
    guard_intact,
    lib,
    nan_bits,
)

SEED = 4104  # the rng fixture's seed
UNTOUCHED = 99.0
SPECS = {BARTLETT: (1.1447, 1.0), PARZEN: (2.6614, 2.0), QS: (1.3221, 2.0)}
KERNELS = (BARTLETT, PARZEN, QS)
MODES = (WALD_BW_MANUAL, WALD_BW_WOOLDRIDGE, WALD_BW_ANDREWS, WALD_BW_AUTO)


def c(a):
    return np.ascontiguousarray(a, dtype=np.float64)


# ---- NumPy transcription of the formulas


def weight_ref(j, L, k):
    x = j / (L + 1)
    if k == BARTLETT:
        return 1 - x if j <= L else 0.0
    if k == PARZEN:
        return 0.0 if x > 1 else (1 - 6 * x * x + 6 * x**3 if x <= 0.5 else 2 * (1 - x) ** 3)
    if abs(x) <= 1e-8:
        return 1.0
    z = 6 * np.pi * x / 5
    return 25 / (12 * np.pi**2 * x * x) * (np.sin(z) / z - np.cos(z))


def no_spread(y):
    """No spread to speak of: a variance within (n eps)^2 of the mean square
    (the rounding a constant's computed mean leaves), whatever the units."""
    return np.var(y) <= (len(y) * np.finfo(float).eps) ** 2 * np.mean(y * y)


def andrews_column(y, k):
    n = len(y)
    if n <= 1 or no_spread(y):
        return 1
    denom, numer = y[:-1] @ y[:-1], y[:-1] @ y[1:]
    if not np.isfinite(denom) or denom == 0 or not np.isfinite(numer):
        return 1
    r = np.clip(numer / denom, -0.999, 0.999)
    alpha = 2 * r * (1 + r) / (1 - r) ** 2
    if not alpha > 0 or not np.isfinite(alpha):
        return 1
    cc, q = SPECS[k]
    e = 1 / (2 * q + 1)
    return max(int(np.floor(cc * alpha**e * n**e)), 1)


def andrews_matrix_ref(r, k):
    ls = [andrews_column(r[:, j], k) for j in range(r.shape[1]) if not no_spread(r[:, j])]
    return int(np.floor(np.median(ls))) if ls else 1


def hac_ref(r, k, L):
    n = len(r)
    L = min(L, n - 1)
    out = r.T @ r
    for j in range(1, L + 1):
        w = weight_ref(j, L, k)
        if w != 0:
            g = r[:-j].T @ r[j:]
            out = out + w * (g + g.T)
    return out / n


def wald_ref(moments, target, k, mode, manual):
    n = len(moments)
    mean = moments.mean(axis=0)
    r = moments - mean
    wool = int(np.floor(4 * (n / 100) ** (2 / 9)))
    bw = {
        WALD_BW_MANUAL: manual,
        WALD_BW_WOOLDRIDGE: wool,
        WALD_BW_ANDREWS: andrews_matrix_ref(r, k) if r.shape[1] > 1 else andrews_column(r[:, 0], k),
        WALD_BW_AUTO: wool if k == BARTLETT else None,
    }[mode]
    if bw is None:
        bw = andrews_matrix_ref(r, k) if r.shape[1] > 1 else andrews_column(r[:, 0], k)
    omega = hac_ref(r, k, min(bw, n - 1))
    dev = mean - target
    W = n * dev @ np.linalg.solve(omega, dev)
    return 0.0 if -1e-12 < W < 0 else W


def upper(m):
    return m[np.triu_indices(len(m))]


def outer_moments(x):
    i, j = np.triu_indices(x.shape[1])
    return x[:, i] * x[:, j]


# ---- calling helpers

SIZERS = {
    "mean": lib.vexal_wald_mean_hac_arena_size,
    "covariance": lib.vexal_wald_covariance_hac_arena_size,
    "second": lib.vexal_wald_second_moment_hac_arena_size,
}
TESTS = {
    "mean": lib.vexal_wald_mean_hac,
    "covariance": lib.vexal_wald_covariance_hac,
    "second": lib.vexal_wald_second_moment_hac,
}


def wald(kind, g, target, kernel=BARTLETT, mode=WALD_BW_WOOLDRIDGE, manual=0, n=None):
    n = len(g) if n is None else n
    q = g.shape[1]
    size = SIZERS[kind](max(n, 0), q)
    a = arena(size.n_float)
    piv = np.full(size.n_int + 2, -77, dtype=np.int64)
    out = np.array([UNTOUCHED])
    g0 = g.copy()
    st = TESTS[kind](g, c(target), n, q, kernel, mode, manual, a, piv, out)
    assert guard_intact(a) and np.all(piv[size.n_int :] == -77)
    assert np.array_equal(g, g0, equal_nan=True)  # the tests never modify g
    return st, out[0]


def ar_moments(n, q, phi=0.5, seed=0):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal((n, q)) * rng.uniform(0.5, 2.0, q)
    x = np.empty_like(e)
    x[0] = e[0]
    for t in range(1, n):
        x[t] = phi * x[t - 1] + e[t]
    return c(x + rng.uniform(-1, 1, q))


# ---- kernels and bandwidths


@pytest.mark.parametrize("k", KERNELS)
def test_kernel_weights(k):
    for L in (0, 1, 4, 9, 37):
        for j in range(0, L + 4):
            assert lib.kernel_weight(j, L, k) == pytest.approx(weight_ref(j, L, k), rel=1e-14, abs=1e-15)


def test_kernel_weight_points():
    assert lib.kernel_weight(3, 4, BARTLETT) == 1 - 3 / 5
    assert lib.kernel_weight(5, 4, BARTLETT) == 0.0
    assert lib.kernel_weight(1, 1, PARZEN) == 0.25  # x = 0.5
    assert lib.kernel_weight(0, 5, QS) == 1.0
    for bad in (3, -1, 1 << 20):
        assert lib.kernel_weight(1, 4, bad) == 0.0


@pytest.mark.parametrize("n, bw", [(1, 1), (2, 1), (100, 4), (1000, 6), (200, 4), (0, 0), (-5, 0)])
def test_wooldridge_bandwidth(n, bw):
    assert lib.wooldridge_bandwidth(None, n) == bw


def test_andrews_bandwidth_worked_example():
    y = c(0.5 ** np.arange(100))  # raw first-order ratio exactly 0.5: alpha = 6
    assert lib.andrews_bandwidth(y, BARTLETT, 100) == 9


@pytest.mark.parametrize("k", KERNELS)
@pytest.mark.parametrize("phi", [0.0, 0.3, 0.8, 0.99, -0.5])
def test_andrews_bandwidth_matches_transcription(k, phi):
    y = ar_moments(300, 1, phi=phi, seed=int(100 * phi) + 200 + k)[:, 0]
    assert lib.andrews_bandwidth(c(y), k, len(y)) == andrews_column(y, k)


@pytest.mark.parametrize(
    "y",
    [
        np.full(50, 2.5),
        np.array([3.0]),
        np.zeros(10),
        np.tile([1.0, -1.0], 30),  # negative autocorrelation
        np.r_[1.0, np.full(20, np.nan)],
        np.r_[np.inf, np.arange(9.0)],
    ],
)
def test_andrews_bandwidth_falls_back_to_one(y):
    for k in KERNELS:
        assert lib.andrews_bandwidth(c(y), k, len(y)) == 1


def test_andrews_bandwidth_rejects_unknown_kernels_safely():
    y = ar_moments(100, 1, phi=0.7)[:, 0]
    for bad in (-1, 3, -1000000):
        assert lib.andrews_bandwidth(c(y), bad, 100) == 1
        assert lib.andrews_bandwidth_matrix(c(np.c_[y, y]), bad, 100, 2, np.zeros(2)) == 1


@pytest.mark.parametrize("k", KERNELS)
def test_andrews_bandwidth_matrix(k):
    r = ar_moments(250, 5, phi=0.6, seed=k)
    r[:, 1] = 0.3  # a constant column is skipped
    r = c(r - r.mean(axis=0))
    ls = np.full(6, UNTOUCHED)
    bw = lib.andrews_bandwidth_matrix(r, k, 250, 5, ls)
    per_column = sorted(lib.andrews_bandwidth(c(r[:, j]), k, 250) for j in (0, 2, 3, 4))
    assert bw == int(np.floor(np.median(per_column))) == andrews_matrix_ref(r, k)
    assert ls[:4].tolist() == per_column and ls[4] == UNTOUCHED  # left sorted
    assert lib.andrews_bandwidth_matrix(c(np.ones((30, 3))), k, 30, 3, ls) == 1
    assert lib.andrews_bandwidth_matrix(r, k, 250, 0, ls) == 1
    assert lib.andrews_bandwidth_matrix(r, k, 0, 3, ls) == 1


def test_andrews_bandwidth_matrix_even_count_floors_the_mean():
    # Two columns with bandwidths 3 and 6 (found by search): median 4.5, floored to 4.
    rng = np.random.default_rng(3)
    cols = {}
    while len(cols) < 2:
        y = c(ar_moments(120, 1, phi=rng.uniform(0.05, 0.9), seed=int(rng.integers(1 << 30)))[:, 0])
        b = lib.andrews_bandwidth(y, BARTLETT, 120)
        if b in (3, 6):
            cols.setdefault(b, y)
    r = c(np.c_[cols[3], cols[6]])
    assert lib.andrews_bandwidth_matrix(r, BARTLETT, 120, 2, np.zeros(2)) == 4


# ---- HAC estimator


@pytest.mark.parametrize("L", [0, 1, 4, 12])
def test_bartlett_hac_matches_statsmodels(L):
    r = ar_moments(200, 3, seed=L)
    r = c(r - r.mean(axis=0))
    out, gamma = np.zeros((3, 3)), np.zeros((3, 3))
    lib.vexal_hac_estimator_matmul(r, BARTLETT, L, 200, 3, gamma, out)
    np.testing.assert_allclose(out, S_hac_simple(r, nlags=L) / 200, rtol=1e-12)
    assert np.array_equal(out, out.T)  # exactly symmetric


@pytest.mark.parametrize("k", KERNELS)
@pytest.mark.parametrize("L, n", [(0, 50), (3, 50), (7, 120), (60, 20), (150, 200)])  # clamps to n - 1; lags in chunks
def test_hac_matches_transcription(k, L, n):
    r = ar_moments(n, 4, seed=L + n)
    out, gamma = np.zeros((4, 4)), np.zeros((4, 4))
    lib.vexal_hac_estimator_matmul(r, k, L, n, 4, gamma, out)
    np.testing.assert_allclose(out, hac_ref(r, k, L), rtol=1e-12, atol=1e-14)
    assert np.array_equal(out, out.T)


def test_hac_blocks_and_lag_chunks():
    # Every kernel at sizes around the stencil's row blocks (4096 // p rows;
    # p - 1 rows in the p x p scratch above p = 64), the chunks of 64 lags and
    # the last rows that see only part of the lags; the scratch stays within
    # p * p and the series is not modified.
    dense_checks.check_hac()


@pytest.mark.parametrize("p", [2, 7, 8, 9, 17, 63, 64, 65, 130])
def test_andrews_bandwidth_matrix_in_column_blocks(p):
    r = ar_moments(300, p, phi=0.5, seed=p)
    r[:, p // 2] = 1.5  # a constant column among the blocks
    r = c(r - r.mean(axis=0))
    for k in KERNELS:
        assert lib.andrews_bandwidth_matrix(r, k, 300, p, np.zeros(p)) == andrews_matrix_ref(r, k)


def exact_column_means(x):
    """The column means of x correctly rounded (exact rational sums)."""
    n = len(x)
    return np.array([float(sum(Fraction(v) for v in col) / n) for col in x.T])


@pytest.mark.parametrize("p", [1, 5, 7, 8, 9, 32, 33, 64, 65, 100])
@pytest.mark.parametrize("level", [0.0, 1e8])
def test_means_are_accurate_on_a_level_and_centring_is_exact(p, level, rng):
    # Column means (register blocks for narrow matrices, row loops beyond 32
    # columns) within the rounding of sums of deviations from the first row:
    # on a level, a plain sum would be n eps level off (here up to 7e-6).
    x = c(rng.standard_normal((301, p)) * 10.0 ** rng.integers(-3, 4, p) + level * rng.integers(0, 2, p))
    mean = np.full(p + 1, UNTOUCHED)
    lib.vexal_fill_mean_ax0(x, 301, p, mean)
    exact = exact_column_means(x)
    eps = np.finfo(float).eps
    bound = 2 * eps * np.abs(exact) + eps * np.abs(x - x[0]).sum(axis=0)
    assert np.all(np.abs(mean[:p] - exact) <= bound)
    assert mean[p] == UNTOUCHED
    centered = np.full(301 * p + 3, UNTOUCHED)
    lib.vexal_fill_centered_ax0(x, mean, 301, p, centered)
    np.testing.assert_array_equal(centered[:-3].reshape(301, p), x - mean[:p])
    assert np.all(centered[-3:] == UNTOUCHED)


@pytest.mark.parametrize("p", range(1, 10))
def test_outer_products_by_row_width(p, rng):
    x = c(rng.standard_normal((7, p)))
    v = p * (p + 1) // 2
    out = np.full((7, v + 2), UNTOUCHED)
    assert lib.vexal_symmetric_outer_prod_2dim(x, 7, p, v + 2, out) == 0
    np.testing.assert_array_equal(out[:, :v], outer_moments(x))
    assert np.all(out[:, v:] == UNTOUCHED)


@pytest.mark.parametrize("kind, q", [("mean", 12), ("mean", 70), ("covariance", 9), ("second", 12)])
def test_wide_moments_match_transcription(kind, q, rng):
    # Moment vectors of 12 to 78 entries: several column blocks, the HAC
    # stencil in the p x p scratch above 64.
    g = ar_moments(400, q, phi=0.4, seed=q)
    if kind == "mean":
        moments, target = g, g.mean(axis=0) + rng.normal(0, 0.1, q)
        tvec = target
    else:
        moments = outer_moments(g - g.mean(axis=0) if kind == "covariance" else g)
        i, j = np.triu_indices(q)
        M = np.zeros((q, q))
        M[i, j] = moments.mean(axis=0)
        M[j, i] = moments.mean(axis=0)
        target = M + 0.01 * np.eye(q)
        tvec = upper(target)
    for k, mode in [(BARTLETT, WALD_BW_WOOLDRIDGE), (QS, WALD_BW_ANDREWS)]:
        st, W = wald(kind, g, target, k, mode)
        assert st == 0
        assert W == pytest.approx(wald_ref(moments, tvec, k, mode, 0), rel=1e-7)


# ---- Wald statistic from a mean and a covariance


def stat_from(mean, target, omega, n):
    p = len(mean)
    dev, solved = np.zeros(p), np.zeros(p)
    factor, piv = np.zeros((p, p)), np.zeros(p, dtype=np.int64)
    out = np.array([UNTOUCHED])
    st = lib.vexal_wald_stat_from_mean_and_cov(c(mean), c(target), c(omega), n, p, dev, factor, piv, solved, out)
    return st, out[0]


def test_wald_stat_positive_definite_and_indefinite(rng):
    A = rng.standard_normal((4, 4))
    omega = A @ A.T + np.eye(4)
    mean, target = rng.standard_normal(4), rng.standard_normal(4)
    d = mean - target
    st, W = stat_from(mean, target, omega, 50)
    assert st == 0 and W == pytest.approx(50 * d @ np.linalg.solve(omega, d), rel=1e-12)
    assert stat_from(mean, mean, omega, 50) == (0, 0.0)
    indefinite = np.diag([2.0, -1.0, 3.0, 0.5])  # Cholesky fails, LU solves
    st, W = stat_from(np.r_[0.0, 1.0, 0.0, 0.0], np.zeros(4), indefinite, 10)
    assert st == 0 and W == pytest.approx(-10.0, rel=1e-15)


@pytest.mark.parametrize("value, expected", [(-5e-13, 0.0), (-2e-12, -2e-12)])
def test_wald_stat_clamps_only_rounding_negatives(value, expected):
    st, W = stat_from([np.sqrt(-value)], [0.0], [[-1.0]], 1)
    assert st == 0 and W == pytest.approx(expected, rel=1e-12, abs=0)
    assert (W == 0.0) == (expected == 0.0)


@pytest.mark.parametrize(
    "omega",
    [
        np.zeros((2, 2)),
        np.array([[1.0, 2.0], [2.0, 4.0]]),
        np.array([[1.0, 1.0], [1.0, 1.0 + 1e-17]]),
        np.array([[4.0, 2.0], [2.0, 1.0 + 4e-16]]),
    ],
)
def test_wald_stat_singular_covariance(omega):
    st, W = stat_from([1.0, 2.0], [0.0, 0.0], omega, 30)
    assert st == -2 and nan_bits(W)


# ---- the three tests against the transcription


@pytest.mark.parametrize("k", KERNELS)
@pytest.mark.parametrize("mode", MODES)
def test_mean_test_matches_transcription(k, mode, rng):
    g = ar_moments(200, 3, seed=10 * k + mode)
    target = g.mean(axis=0) + rng.normal(0, 0.2, 3)
    st, W = wald("mean", g, target, k, mode, manual=5)
    assert st == 0
    assert W == pytest.approx(wald_ref(g, target, k, mode, 5), rel=1e-9)


@pytest.mark.parametrize("k", KERNELS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["covariance", "second"])
def test_matrix_tests_match_transcription(kind, k, mode):
    g = ar_moments(150, 3, phi=0.3, seed=100 + 10 * k + mode)
    if kind == "covariance":
        moments = outer_moments(g - g.mean(axis=0))
    else:
        moments = outer_moments(g)
    S = moments.mean(axis=0)
    i, j = np.triu_indices(3)
    M = np.zeros((3, 3))
    M[i, j] = S
    M[j, i] = S
    target = M + np.diag([0.1, -0.05, 0.2])
    st, W = wald(kind, g, target, k, mode, manual=3)
    assert st == 0
    assert W == pytest.approx(wald_ref(moments, upper(target), k, mode, 3), rel=1e-9)


def test_second_moment_with_one_column_is_a_mean_test_of_squares():
    g = ar_moments(120, 1, seed=5)
    for k in KERNELS:
        st, W = wald("second", g, [[1.7]], k, WALD_BW_ANDREWS)
        st2, W2 = wald("mean", c(g**2), [1.7], k, WALD_BW_ANDREWS)
        assert st == st2 == 0 and W == pytest.approx(W2, rel=1e-12)


def test_manual_bandwidth_beyond_the_sample_is_clamped():
    g = ar_moments(12, 2, seed=9)
    target = np.zeros(2)
    assert wald("mean", g, target, BARTLETT, WALD_BW_MANUAL, 11) == wald(
        "mean", g, target, BARTLETT, WALD_BW_MANUAL, 500
    )


# ---- statuses

G = ar_moments(40, 2, seed=77)
SYM = np.array([[1.0, 0.2], [0.2, 2.0]])


@pytest.mark.parametrize("kind", ["mean", "covariance", "second"])
@pytest.mark.parametrize(
    "case, status",
    [
        ({"n": 1}, -5),
        ({"n": 0}, -5),
        ({"n": 1, "kernel": 7}, -5),
        ({"kernel": 3}, -7),
        ({"kernel": -1}, -7),
        ({"kernel": -(1 << 30)}, -7),
        ({"kernel": 1 << 30}, -7),
        ({"mode": 4}, -7),
        ({"mode": -1}, -7),
        ({"mode": WALD_BW_MANUAL, "manual": -1}, -7),
        ({"kernel": 3, "mode": 9}, -7),
    ],
)
def test_statuses_leave_the_statistic_untouched(kind, case, status):
    target = np.zeros(2) if kind == "mean" else SYM
    st, W = wald(
        kind,
        G,
        target,
        case.get("kernel", BARTLETT),
        case.get("mode", WALD_BW_WOOLDRIDGE),
        case.get("manual", 0),
        n=case.get("n"),
    )
    assert (st, W) == (status, UNTOUCHED)


# Without moment columns the statistic is 0. On a faulty build these calls
# never return, so they run in a child interpreter with a time limit.
NO_MOMENTS_CHILD = """
import ctypes, sys
import numpy as np
from native import diag, mc_tests as ts
q = int(sys.argv[1])
for fn in (diag.lib.vexal_wald_mean_hac, diag.lib.vexal_wald_covariance_hac, diag.lib.vexal_wald_second_moment_hac):
    out = np.array([99.0])
    one = np.ones(1)
    piv = np.zeros(1, dtype=np.int64)
    print(fn(np.ones(8), one, 6, q, diag.BARTLETT, diag.WALD_BW_AUTO, 0, np.ones(8), piv, out), out[0])
for kind in (ts.VEXAL_MC_WALD_MEAN, ts.VEXAL_MC_WALD_COVARIANCE, ts.VEXAL_MC_WALD_SECOND_MOMENT):
    c = ts.make_ctx("wald", n=6, q=q, kind=kind, target=np.ones(1))
    f_out, i_out = np.array([99.0]), np.array([-9], dtype=np.int64)
    st = ts.lib.vexal_mc_wald_test_runner(0, np.ones(8), f_out, np.zeros(1, dtype=np.int64), i_out, ctypes.addressof(c))
    print(st, i_out[0], f_out[0])
"""


@pytest.mark.parametrize("q", [0, -1, -8])
def test_no_moment_columns_give_zero_at_once(q):
    proc = subprocess.run([sys.executable, "-c", NO_MOMENTS_CHILD, str(q)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[:3] == ["0 0.0"] * 3  # the three kernels: status 0, W = 0
    assert lines[3:6] == ["0 0 0.0"] * 3  # the Monte Carlo step writes the same


def test_no_moment_columns_still_check_the_sample_size():
    for fn in TESTS.values():
        out = np.array([UNTOUCHED])
        assert fn(np.ones(1), np.ones(1), 1, 0, BARTLETT, WALD_BW_AUTO, 0, np.ones(1), np.zeros(1, np.int64), out) == -5
        assert out[0] == UNTOUCHED


@pytest.mark.parametrize("kind", ["covariance", "second"])
def test_asymmetric_target(kind):
    bad = np.array([[1.0, 0.5], [0.501, 2.0]])
    assert wald(kind, G, bad) == (-1, UNTOUCHED)
    assert wald(kind, G, bad, kernel=5) == (-1, UNTOUCHED)  # the target is checked before the kernel
    assert wald(kind, G, bad, n=1) == (-5, UNTOUCHED)  # and after the sample size
    near = np.array([[1.0, 0.5], [0.5 + 1e-6, 2.0]])
    exact = np.array([[1.0, 0.5], [0.5, 2.0]])
    st, W = wald(kind, G, near)
    assert st == 0 and (st, W) == wald(kind, G, exact)  # the upper entry 0.5 is used
    assert wald(kind, G, np.array([[np.nan, 0.5], [0.5, 2.0]]))[0] == -1


@pytest.mark.parametrize(
    "target, status, vec",
    [
        ([[1.0, 2.0], [2.0, 3.0]], 0, [1.0, 2.0, 3.0]),
        ([[1.0, 2.0], [2.0 + 1e-9, 3.0]], 0, [1.0, 2.0, 3.0]),
        ([[1.0, 2.0], [2.1, 3.0]], -1, None),
        ([[np.inf, 1.0], [1.0, 0.0]], 0, [np.inf, 1.0, 0.0]),
        ([[0.0, np.inf], [1.0, 0.0]], -1, None),
        ([[0.0, 1.0], [1.0, np.nan]], -1, None),
        ([[5.0]], 0, [5.0]),
        ([[1.0, 2.0, 3.0], [2.0, 4.0, 5.0], [3.0, 5.0, 6.0]], 0, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    ],
)
def test_fill_symmetric_target_vec(target, status, vec):
    t = c(target)
    p = len(t)
    out = np.full(p * (p + 1) // 2 + 1, UNTOUCHED)
    assert lib.vexal_fill_symmetric_target_vec(t, 1e-8, 1e-5, p, out) == status
    if vec is not None:
        assert out[:-1].tolist() == vec
    assert out[-1] == UNTOUCHED


def test_outer_products_and_means(rng):
    x = c(rng.standard_normal((5, 3)))
    out = np.full((5, 8), UNTOUCHED)  # row stride 8 > 6
    assert lib.vexal_symmetric_outer_prod_2dim(x, 5, 3, 8, out) == 0
    np.testing.assert_array_equal(out[:, :6], outer_moments(x))
    assert np.all(out[:, 6:] == UNTOUCHED)
    untouched = np.full(4, UNTOUCHED)
    assert lib.vexal_symmetric_outer_prod_2dim(x, 5, 0, 1, untouched) == 0
    assert np.all(untouched == UNTOUCHED)
    mean = np.full(4, UNTOUCHED)
    lib.vexal_fill_mean_ax0(x, 5, 3, mean)
    np.testing.assert_allclose(mean[:3], x.mean(axis=0), rtol=1e-15)
    assert mean[3] == UNTOUCHED
    centered = np.full((5, 3), UNTOUCHED)
    lib.vexal_fill_centered_ax0(x, mean, 5, 3, centered)
    np.testing.assert_allclose(centered, x - x.mean(axis=0), rtol=1e-14, atol=1e-15)
    lib.vexal_fill_mean_ax0(x, 5, 0, untouched)
    lib.vexal_fill_centered_ax0(x, mean, 0, 3, untouched)
    assert np.all(untouched == UNTOUCHED)


@pytest.mark.parametrize(
    "n, q, mean_size, cov_size, second_size",
    [(100, 3, (339, 3), (1038, 6), (738, 6)), (2, 1, (9, 1), (12, 1), (10, 1)), (0, 2, (20, 2), (42, 3), (42, 3))],
)
def test_sizers(n, q, mean_size, cov_size, second_size):
    for fn, size in (
        (lib.vexal_wald_mean_hac_arena_size, mean_size),
        (lib.vexal_wald_covariance_hac_arena_size, cov_size),
        (lib.vexal_wald_second_moment_hac_arena_size, second_size),
    ):
        s = fn(n, q)
        assert (s.n_float, s.n_int) == size


# ---- singular HAC covariances


def dependent_moments(kind, seed):
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((200, 4)) * rng.uniform(0.1, 10, 4)
    if kind == "sum":
        g[:, 3] = g[:, 0] + g[:, 1]
    elif kind == "combination":
        g[:, 3] = 0.3 * g[:, 0] - 1.7 * g[:, 1] + 2.1 * g[:, 2]
    elif kind == "scaled":
        g[:, 3] = 0.1 * g[:, 0]
    else:
        g[:, 3] = 0.1  # a constant moment: its centred column is rounding noise
    return c(g)


@pytest.mark.parametrize("kind", ["sum", "combination", "scaled", "constant"])
@pytest.mark.parametrize("k", KERNELS)
def test_singular_covariance_is_reported(kind, k):
    # Without a singularity tolerance about one such matrix in eight passes the
    # Cholesky, and the LU fallback of the rest factors rounding remnants: both
    # gave statistics of 1e15 to 1e31 with status 0.
    for seed in range(40):
        g = dependent_moments(kind, seed)
        st, W = wald("mean", g, g.mean(axis=0) + 0.05, k, WALD_BW_AUTO)
        assert st == -2 and nan_bits(W), (seed, st, W)


def test_constant_column_in_the_second_moment_test():
    g = ar_moments(100, 2, seed=1)
    g[:, 1] = 1.0
    st, W = wald("second", c(g), np.eye(2))
    assert st == -2 and nan_bits(W)


def test_near_singular_but_regular_covariance_still_computes():
    g = dependent_moments("sum", 0)
    g[:, 3] += 1e-4 * np.random.default_rng(1).standard_normal(200)  # pivots about 1e-10 of the scale
    st, W = wald("mean", g, g.mean(axis=0) + 1e-7, BARTLETT, WALD_BW_WOOLDRIDGE)
    assert st == 0
    assert W == pytest.approx(wald_ref(g, g.mean(axis=0) + 1e-7, BARTLETT, WALD_BW_WOOLDRIDGE, 0), rel=1e-4)


# ---- units, levels and non-finite data
#
# The HAC covariance is factored with its pivots judged on the matrix scaled
# to a unit diagonal (by powers of two, which leave the arithmetic exact), the
# means are taken about the first row and the tested deviation as
# (x_0 - target) + mean offset: a change of units of a moment column, or a
# level, leaves the statistic as it was.

UNIT_SCALES = [
    [1e6, 1e-6, 1.0],
    [1e8, 1.0, 1.0],
    [1e-12, 1e12, 3.3],
    [2.0**30, 2.0**-30, 1.0],
    [2.0**-7, 2.0**5, 2.0**11],
]
KERNEL_MODES = [(BARTLETT, WALD_BW_WOOLDRIDGE), (PARZEN, WALD_BW_ANDREWS), (QS, WALD_BW_AUTO), (QS, WALD_BW_MANUAL)]


def moments_and_target(kind, g):
    if kind == "mean":
        return g, g.mean(axis=0) + 0.1 * g.std(axis=0)
    moments = outer_moments(g - g.mean(axis=0) if kind == "covariance" else g)
    i, j = np.triu_indices(g.shape[1])
    M = np.zeros((g.shape[1],) * 2)
    M[i, j] = M[j, i] = moments.mean(axis=0)
    return moments, M * 1.02 + np.diag(0.01 * np.diag(M))


@pytest.mark.parametrize("kind", ["mean", "covariance", "second"])
@pytest.mark.parametrize("scale", UNIT_SCALES, ids=str)
def test_units_of_moment_columns_change_no_statistic(kind, scale):
    g = ar_moments(300, 3, phi=0.4, seed=21)
    moments, target = moments_and_target(kind, g)
    D = np.array(scale)
    tvec = target if kind == "mean" else upper(target)
    scaled_target = target * D if kind == "mean" else target * np.outer(D, D)
    exact = np.all(np.log2(D) % 1 == 0)
    for k, mode in KERNEL_MODES:
        st0, W0 = wald(kind, g, target, k, mode, manual=4)
        assert st0 == 0
        assert W0 == pytest.approx(wald_ref(moments, tvec, k, mode, 4), rel=1e-9)
        st, W = wald(kind, c(g * D), scaled_target, k, mode, manual=4)
        assert st == 0, (k, mode)
        if exact:
            assert W == W0, (k, mode)
        else:
            assert W == pytest.approx(W0, rel=1e-9), (k, mode)


def test_moments_in_units_1e6_and_1e_minus_6_are_not_singular():
    # Each column in units of its own: once refused as singular (-2).
    rng = np.random.default_rng(0)
    g = c(rng.standard_normal((400, 2)) + [0.25, -0.2])
    st0, W0 = wald("mean", g, np.zeros(2))
    st, W = wald("mean", c(g * [1e6, 1e-6]), np.zeros(2))
    assert st0 == st == 0 and W == pytest.approx(W0, rel=1e-12)
    assert W0 == pytest.approx(wald_ref(g, np.zeros(2), BARTLETT, WALD_BW_WOOLDRIDGE, 0), rel=1e-9)


@pytest.mark.parametrize("level", [1e3, 1e6, 1e8])
@pytest.mark.parametrize("k, mode", [(BARTLETT, WALD_BW_WOOLDRIDGE), (QS, WALD_BW_ANDREWS)])
def test_mean_test_on_a_level(level, k, mode):
    # n = 5e4 at 1e8: 1.6e-4 off with plain sums.
    rng = np.random.default_rng(22)
    z = rng.standard_normal((50_000, 2))
    z[1:] += 0.3 * z[:-1]
    g = c(level + z)
    target = c(level + np.array([0.01, -0.008]))
    back, tback = c(g - level), target - level  # exact
    st, W = wald("mean", g, target, k, mode)
    st0, W0 = wald("mean", back, tback, k, mode)
    assert st == st0 == 0
    assert W == pytest.approx(W0, rel=1e-9)
    assert W0 == pytest.approx(wald_ref(back, tback, k, mode, 0), rel=1e-9)


@pytest.mark.parametrize("level", [1e3, 1e6, 1e8])
def test_covariance_test_on_a_level(level):
    # Skewed rows: centred only by a rounded mean, their products would carry
    # the rounding into the HAC covariance to first order.
    rng = np.random.default_rng(23)
    z = c(rng.exponential(size=(20_000, 2)) * [1.0, 2.0])
    g = c(level + z)
    back = c(g - level)
    target = np.cov(back.T, bias=True) * 1.01
    st, W = wald("covariance", g, target, PARZEN, WALD_BW_ANDREWS)
    st0, W0 = wald("covariance", back, target, PARZEN, WALD_BW_ANDREWS)
    assert st == st0 == 0
    assert W == pytest.approx(W0, rel=1e-9)
    moments = outer_moments(back - back.mean(axis=0))
    assert W0 == pytest.approx(wald_ref(moments, upper(target), PARZEN, WALD_BW_ANDREWS, 0), rel=1e-9)


@pytest.mark.parametrize("scale", [1e-12, 1e-9, 2.0**-40, 1e9, 1e12])
def test_andrews_bandwidth_is_free_of_units(scale):
    # A column in small units is no longer taken for a constant one.
    r = ar_moments(300, 4, phi=0.6, seed=24)
    r = c(r - r.mean(axis=0))
    for k in KERNELS:
        bw = lib.andrews_bandwidth_matrix(r, k, 300, 4, np.zeros(4))
        rs = r.copy()
        rs[:, 1] *= scale
        assert lib.andrews_bandwidth_matrix(c(rs), k, 300, 4, np.zeros(4)) == bw
        assert lib.andrews_bandwidth(c(r[:, 1] * scale), k, 300) == lib.andrews_bandwidth(c(r[:, 1]), k, 300)


@pytest.mark.parametrize("kind", ["sum", "combination", "scaled", "constant"])
@pytest.mark.parametrize("units", [[1e8, 1.0, 1e-8, 1.0], [1e-6, 1e6, 1.0, 1e12]])
def test_singular_covariance_is_reported_in_any_units(kind, units):
    for seed in range(20):
        g = dependent_moments(kind, seed)
        if kind == "constant":
            g[:, 3] = 0.1
        gs = c(g * units)
        for k in KERNELS:
            st, W = wald("mean", gs, gs.mean(axis=0) + 0.05 * gs.std(axis=0), k, WALD_BW_AUTO)
            assert st == -2 and nan_bits(W), (seed, k, st, W)


@pytest.mark.parametrize(
    "omega, mean, W",
    [
        (np.diag([1e12, 1e-12]), [1e6, 1e-6], 2.0 * 30),  # Cholesky: each term 1
        (np.diag([4e16, -1e-16]), [2e8, 1e-8], 30 * (1.0 - 1.0)),  # indefinite: LU
        (np.array([[1e12, 0.5], [0.5, 1e-12]]), [0.0, 1e-6], 30 * 1e-12 / (1e-12 - 0.25e-12)),
    ],
)
def test_wald_stat_in_mixed_units(omega, mean, W):
    st, got = stat_from(mean, np.zeros(2), omega, 30)
    assert st == 0 and got == pytest.approx(W, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("kind", ["covariance", "second"])
@pytest.mark.parametrize("units", [1.0, 1e-6, 1e6, 2.0**-30])
def test_target_symmetry_in_any_units(kind, units):
    # The tolerance of an off-diagonal entry is in the units of its two
    # moments: an asymmetry of 2e-5 relative is refused in any units, one of
    # 1e-9 accepted.
    D = np.array([1.0, units])
    scale = np.outer(D, D)
    gs = c(G * D)
    bad = np.array([[1.0, 0.5], [0.50001, 2.0]]) * scale
    assert wald(kind, gs, bad) == (-1, UNTOUCHED)
    near = np.array([[1.0, 0.5], [0.5 + 1e-9, 2.0]]) * scale
    st, W = wald(kind, gs, near)
    assert st == 0 and (st, W) == wald(kind, gs, np.array([[1.0, 0.5], [0.5, 2.0]]) * scale)


@pytest.mark.parametrize("kind", ["mean", "covariance", "second"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("row", [0, 17, 39])
def test_non_finite_moments_are_refused(kind, bad, row):
    g = G.copy()
    g[row, 1] = bad
    st, W = wald(kind, c(g), np.zeros(2) if kind == "mean" else SYM)
    assert st == -2 and nan_bits(W)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_targets_are_refused(bad):
    # The quadratic form of an infinite deviation is NaN: the target is refused
    # as it is when asymmetric, the statistic untouched.
    assert wald("mean", G, np.array([bad, 0.0])) == (-1, UNTOUCHED)
    for kind in ("covariance", "second"):
        for i, j in ((0, 0), (0, 1)):
            t = SYM.copy()
            t[i, j] = t[j, i] = bad
            assert wald(kind, G, t) == (-1, UNTOUCHED)
