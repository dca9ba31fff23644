"""Panel transforms: the kernels against NumPy transcriptions, their status
rules and buffer bounds, the rolling-moment edge cases, and the step functions."""

import ctypes
import types

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view as swv

from native import mc
from native import transforms as tr
from native.transforms import lib

SEED = 20261215  # the rng fixture's seed
GUARD = 6
SENTINEL = np.uint64(0x7FF4DEADBEEF0001)  # a NaN payload no kernel produces
INT64_MIN = -(2**63)


# name -> (sizer args, kernel call, output rows, oracle); p = parameters dict
def _std_oracle(x, ddof):
    var = x.var(axis=0, ddof=ddof)
    with np.errstate(divide="ignore"):
        inv = np.where(var > 0, 1 / np.sqrt(var), 0.0)
    return (x - x.mean(axis=0)) * inv


KERNELS = {
    "standardize": (
        lambda n, p, k: lib.vexal_standardize_ax0_arena_size(n, p),
        lambda x, s, o, n, p, k: lib.vexal_standardize_ax0(x, k["ddof"], n, p, s, o),
        lambda n, k: n,
        lambda x, k: _std_oracle(x, k["ddof"]),
    ),
    "log": (
        lambda n, p, k: lib.vexal_log_arena_size(n, p),
        lambda x, s, o, n, p, k: lib.vexal_log(x, k["offset"], n, p, o),
        lambda n, k: n,
        lambda x, k: np.log(x + k["offset"]),
    ),
    "log_diff": (
        lambda n, p, k: lib.vexal_log_diff_arena_size(n, p),
        lambda x, s, o, n, p, k: lib.vexal_log_diff(x, k["offset"], n, p, s, o),
        lambda n, k: n - 1,
        lambda x, k: np.diff(np.log(x + k["offset"]), axis=0),
    ),
    "diff": (
        lambda n, p, k: lib.vexal_diff_arena_size(n, p, k["order"]),
        lambda x, s, o, n, p, k: lib.vexal_diff(x, k["order"], n, p, s, o),
        lambda n, k: max(n - k["order"], 0),
        lambda x, k: np.diff(x, n=k["order"], axis=0),
    ),
    "rolling_mean": (
        lambda n, p, k: lib.vexal_rolling_mean_arena_size(n, p, k["window"]),
        lambda x, s, o, n, p, k: lib.vexal_rolling_mean(x, n, p, k["window"], s, o),
        lambda n, k: n - k["window"] + 1,
        lambda x, k: swv(x, k["window"], axis=0).mean(axis=-1),
    ),
    "rolling_var": (
        lambda n, p, k: lib.vexal_rolling_var_arena_size(n, p, k["window"]),
        lambda x, s, o, n, p, k: lib.vexal_rolling_var(x, n, p, k["window"], k["ddof"], s, o),
        lambda n, k: n - k["window"] + 1,
        lambda x, k: swv(x, k["window"], axis=0).var(axis=-1, ddof=k["ddof"]),
    ),
    "rolling_std": (
        lambda n, p, k: lib.vexal_rolling_std_arena_size(n, p, k["window"]),
        lambda x, s, o, n, p, k: lib.vexal_rolling_std(x, n, p, k["window"], k["ddof"], s, o),
        lambda n, k: n - k["window"] + 1,
        lambda x, k: swv(x, k["window"], axis=0).std(axis=-1, ddof=k["ddof"]),
    ),
}


def guarded(size):
    a = np.empty(size + GUARD)
    a.view(np.uint64)[:] = SENTINEL
    return a


def untouched(a):
    return a.view(np.uint64) == SENTINEL


def run(kernel, x, **k):
    """Runs a kernel on a float work row laid out as [x | scratch], sized by
    its sizer, with guard elements behind the row and the output. Returns the
    status and the output block (rows x p), having checked that x, the guards
    and every output element past the kernel's rows are untouched."""
    sizer, call, rows, _ = KERNELS[kernel]
    n, p = x.shape
    size = sizer(n, p, k)
    assert size.n_int == 0
    work = guarded(size.n_float)
    work[: n * p] = x.ravel()
    out = guarded(n * p)
    status = call(work, work[n * p :], out, n, p, k)
    np.testing.assert_array_equal(work[: n * p], x.ravel())
    assert untouched(work[size.n_float :]).all(), "wrote past the sized work row"
    r = rows(n, k) if status == 0 else 0
    assert untouched(out[r * p :]).all(), "wrote past the output rows"
    return status, out[: r * p].reshape(r, p)


def data(rng, kernel, n, p):
    if kernel.startswith("log"):
        return rng.uniform(0.2, 3.0, (n, p))
    return rng.standard_normal((n, p)) * rng.uniform(0.5, 20, p) + rng.uniform(-5, 5, p)


VALUE_CASES = [
    ("standardize", (1, 3), dict(ddof=0)),
    ("standardize", (9, 1), dict(ddof=1)),
    ("standardize", (40, 5), dict(ddof=0)),
    ("standardize", (40, 5), dict(ddof=3)),
    ("standardize", (6, 4), dict(ddof=-2)),
    ("log", (1, 1), dict(offset=0.0)),
    ("log", (13, 5), dict(offset=0.75)),
    ("log_diff", (2, 3), dict(offset=0.0)),
    ("log_diff", (30, 5), dict(offset=1.5)),
    ("diff", (2, 1), dict(order=1)),
    ("diff", (25, 5), dict(order=1)),
    ("diff", (25, 3), dict(order=2)),
    ("diff", (25, 3), dict(order=5)),
    ("diff", (6, 7), dict(order=5)),
    ("rolling_mean", (1, 2), dict(window=1)),
    ("rolling_mean", (30, 5), dict(window=1)),
    ("rolling_mean", (30, 5), dict(window=4)),
    ("rolling_mean", (30, 3), dict(window=30)),
    ("rolling_mean", (500, 2), dict(window=17)),
    ("rolling_var", (30, 5), dict(window=2, ddof=0)),
    ("rolling_var", (30, 5), dict(window=6, ddof=1)),
    ("rolling_var", (30, 3), dict(window=30, ddof=1)),
    ("rolling_var", (20, 3), dict(window=5, ddof=-1)),
    ("rolling_var", (500, 2), dict(window=25, ddof=1)),
    ("rolling_std", (1, 2), dict(window=1, ddof=0)),
    ("rolling_std", (30, 5), dict(window=6, ddof=1)),
    ("rolling_std", (40, 3), dict(window=7, ddof=4)),
]


@pytest.mark.parametrize("kernel,shape,k", VALUE_CASES)
def test_matches_numpy(kernel, shape, k, rng):
    x = data(rng, kernel, *shape)
    status, out = run(kernel, x, **k)
    assert status == 0
    want = KERNELS[kernel][3](x, k)
    assert out.shape == want.shape
    scale = np.abs(x).max()
    np.testing.assert_allclose(out, want, rtol=1e-11, atol=1e-11 * scale)


# Every dimension rule, on both sides of each boundary. -6 must leave the
# output and the scratch untouched; the 0 cases with no output rows write nothing.
STATUS_CASES = [
    ("standardize", 0, 3, dict(ddof=0), -6),
    ("standardize", -1, 3, dict(ddof=0), -6),
    ("standardize", 3, 0, dict(ddof=0), -6),
    ("standardize", 3, -2, dict(ddof=0), -6),
    ("standardize", 3, 2, dict(ddof=3), -6),
    ("standardize", 3, 2, dict(ddof=4), -6),
    ("standardize", 1, 2, dict(ddof=1), -6),
    ("standardize", 3, 2, dict(ddof=2), 0),
    ("standardize", 1, 2, dict(ddof=0), 0),
    ("standardize", 3, 2, dict(ddof=INT64_MIN), 0),
    ("log", 0, 1, dict(offset=0.0), -6),
    ("log", 1, 0, dict(offset=0.0), -6),
    ("log", 1, 1, dict(offset=0.0), 0),
    ("log_diff", 0, 2, dict(offset=0.0), -6),
    ("log_diff", 2, 0, dict(offset=0.0), -6),
    ("log_diff", 1, 2, dict(offset=0.0), 0),
    ("diff", 4, 0, dict(order=1), -6),
    ("diff", 4, 2, dict(order=0), -6),
    ("diff", 4, 2, dict(order=-1), -6),
    ("diff", 0, 2, dict(order=1), -6),
    ("diff", 2, 2, dict(order=2), 0),
    ("diff", 2, 2, dict(order=5), 0),
    ("diff", 3, 2, dict(order=2), 0),
    ("rolling_mean", 0, 2, dict(window=1), -6),
    ("rolling_mean", 3, 0, dict(window=1), -6),
    ("rolling_mean", 3, 2, dict(window=0), -6),
    ("rolling_mean", 3, 2, dict(window=-1), -6),
    ("rolling_mean", 3, 2, dict(window=4), -6),
    ("rolling_mean", 3, 2, dict(window=3), 0),
    *[
        (kernel, *case)
        for kernel in ("rolling_var", "rolling_std")
        for case in [
            (0, 2, dict(window=1, ddof=0), -6),
            (3, 0, dict(window=1, ddof=0), -6),
            (3, 2, dict(window=0, ddof=0), -6),
            (3, 2, dict(window=4, ddof=0), -6),
            (3, 2, dict(window=1, ddof=1), -6),
            (3, 2, dict(window=3, ddof=3), -6),
            (3, 2, dict(window=3, ddof=2), 0),
            (3, 2, dict(window=1, ddof=0), 0),
            (4, 2, dict(window=3, ddof=INT64_MIN), 0),
        ]
    ],
]


@pytest.mark.parametrize("kernel,n,p,k,expected", STATUS_CASES)
def test_status(kernel, n, p, k, expected, rng):
    _, call, rows, oracle = KERNELS[kernel]
    x = data(rng, kernel, max(n, 1), max(p, 1))
    work = guarded(64)
    work[: x.size] = x.ravel()
    before = work.copy()
    out = guarded(64)
    status = call(work, work[x.size :], out, n, p, k)
    assert type(status) is int and status == expected
    if expected != 0:
        assert untouched(out).all()
        np.testing.assert_array_equal(work.view(np.uint64), before.view(np.uint64))
        return
    r = rows(n, k)
    assert untouched(out[r * p :]).all()
    # NumPy forms n - ddof in int64, which the INT64_MIN cases overflow.
    want = oracle(x, {key: float(v) if key == "ddof" else v for key, v in k.items()})
    np.testing.assert_allclose(out[: r * p].reshape(r, p), want, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize(
    "kernel,args,expected",
    [
        ("standardize", (7, 3), 27),
        ("log", (7, 3), 21),
        ("log_diff", (7, 3), 24),
        ("diff", (7, 3, 4), 33),
        ("rolling_mean", (7, 3, 99), 24),
        ("rolling_var", (7, 3, 99), 27),
        ("rolling_std", (7, 3, -5), 27),
    ],
)
def test_sizers(kernel, args, expected):
    name = "vexal_standardize_ax0" if kernel == "standardize" else f"vexal_{kernel}"
    size = getattr(lib, f"{name}_arena_size")(*args)
    assert (size.n_float, size.n_int) == (expected, 0)


def test_standardize_zero_and_nan_variance_scale_by_zero(rng):
    x = np.column_stack([np.full(6, 0.1), rng.standard_normal(6), np.full(6, -3e7)])
    for ddof in (0, 1):
        status, out = run("standardize", x, ddof=ddof)
        assert status == 0
        assert (out[:, [0, 2]] == 0).all()
        np.testing.assert_allclose(out[:, 1], _std_oracle(x, ddof)[:, 1], rtol=1e-12)
    status, out = run("standardize", np.full((1, 3), 5.0), ddof=0)
    assert status == 0 and (out == 0).all()
    # An infinite value makes the variance NaN: the column scales by 0 and so
    # becomes NaN only where x - mean itself is NaN.
    x = np.array([[1.0, 1.0], [np.inf, 2.0], [3.0, 3.0]])
    status, out = run("standardize", x, ddof=0)
    assert status == 0 and np.isnan(out[:, 0]).all() and np.isfinite(out[:, 1]).all()


def test_diff_low_orders_by_formula(rng):
    x = rng.standard_normal((12, 3))
    _, d1 = run("diff", x, order=1)
    np.testing.assert_allclose(d1, x[1:] - x[:-1], rtol=0, atol=1e-15)
    _, d2 = run("diff", x, order=2)
    np.testing.assert_allclose(d2, x[2:] - 2 * x[1:-1] + x[:-2], rtol=0, atol=1e-14)


def test_log_has_no_domain_guard():
    x = np.array([[0.0, -1.0, 1.0]])
    status, out = run("log", x, offset=0.0)
    assert status == 0
    assert out[0, 0] == -np.inf and np.isnan(out[0, 1]) and out[0, 2] == 0.0


def test_rolling_mean_carries_the_sum(rng):
    # Window 1 reproduces x up to the carried sum's rounding; a window of all
    # rows gives the column means.
    x = rng.standard_normal((200, 3))
    _, out = run("rolling_mean", x, window=1)
    np.testing.assert_allclose(out, x, rtol=0, atol=1e-13)
    _, out = run("rolling_mean", x, window=200)
    np.testing.assert_allclose(out, x.mean(axis=0, keepdims=True), rtol=1e-13)


@pytest.mark.parametrize("window,ddof", [(1, 0), (1, -3), (4, 1), (9, 0), (9, 8)])
def test_rolling_std_is_sqrt_of_rolling_var(window, ddof, rng):
    x = data(rng, "rolling_var", 60, 4)
    _, var = run("rolling_var", x, window=window, ddof=ddof)
    _, std = run("rolling_std", x, window=window, ddof=ddof)
    np.testing.assert_array_equal(std, np.sqrt(var))
    if window == 1:
        assert (var == 0).all()


def test_rolling_moments_clamp_cancellation(rng):
    # A huge value passing through the window leaves the carried m2 as pure
    # rounding noise, of either sign; the moment must be clamped at 0.
    values = np.array([1e16, 1e8, 3.0, 0.3, 1e-3, -2e12])
    x = rng.choice(values, size=(14, 300))
    x[9:] = x[8]  # constant tails: the true variance there is 0
    for window in (2, 3, 4):
        _, var = run("rolling_var", x, window=window, ddof=1)
        _, std = run("rolling_std", x, window=window, ddof=1)
        assert (var >= 0).all()
        assert not np.isnan(std).any()


def test_rolling_moments_of_a_nan_window():
    # Windows holding the NaN are NaN; the windows after it have their own value.
    x = np.array([[1.0], [np.nan], [2.0], [4.0], [8.0]])
    _, mean = run("rolling_mean", x, window=2)
    _, var = run("rolling_var", x, window=2, ddof=1)
    _, std = run("rolling_std", x, window=2, ddof=1)
    np.testing.assert_array_equal(mean[:, 0], [np.nan, np.nan, 3.0, 6.0])
    np.testing.assert_array_equal(var[:, 0], [np.nan, np.nan, 2.0, 8.0])
    np.testing.assert_array_equal(std[:, 0], np.sqrt([np.nan, np.nan, 2.0, 8.0]))


NAN, INF = np.nan, np.inf
N_NONFINITE = 40
# column -> {row: value}; more columns than one block of the kernels' column loop
NONFINITE_COLUMNS = [
    {0: NAN},  # first row
    {17: INF},  # middle
    {N_NONFINITE - 1: -INF},  # last row
    {10: NAN, 11: INF},  # adjacent
    {20: INF, 21: -INF, 30: NAN},  # adjacent opposite infinities, then another
    {},  # all finite
    {0: -INF, N_NONFINITE - 1: NAN},  # both ends
    {r: NAN for r in range(5, 13)},  # a run longer than most windows
    {3: INF, 7: INF, 11: INF},  # spaced by four rows
    {25: NAN},
]


def nonfinite_panel(rng):
    x = data(rng, "rolling_var", N_NONFINITE, len(NONFINITE_COLUMNS))
    for j, bad in enumerate(NONFINITE_COLUMNS):
        for r, v in bad.items():
            x[r, j] = v
    return x


def rolling_oracle(x, kernel, window, ddof):
    """NumPy's moments of every window; NaN for a window holding a non-finite value.
    A window whose squares overflow has an infinite variance."""
    w = swv(x, window, axis=0)
    with np.errstate(invalid="ignore", over="ignore"):
        value = {
            "rolling_mean": lambda: w.mean(axis=-1),
            "rolling_var": lambda: w.var(axis=-1, ddof=ddof),
            "rolling_std": lambda: w.std(axis=-1, ddof=ddof),
        }[kernel]()
    return np.where(np.isfinite(w).all(axis=-1), value, np.nan)


@pytest.mark.parametrize("kernel", ["rolling_mean", "rolling_var", "rolling_std"])
@pytest.mark.parametrize("window,ddof", [(1, 0), (2, 1), (3, 0), (4, 1), (4, -1), (7, 1), (9, 8), (N_NONFINITE, 1)])
def test_rolling_non_finite_values_stay_in_their_windows(kernel, window, ddof, rng):
    x = nonfinite_panel(rng)
    k = dict(window=window) if kernel == "rolling_mean" else dict(window=window, ddof=ddof)
    status, out = run(kernel, x, **k)
    assert status == 0
    want = rolling_oracle(x, kernel, window, ddof)
    assert out.shape == want.shape
    np.testing.assert_array_equal(np.isnan(out), np.isnan(want))
    np.testing.assert_allclose(out, want, rtol=1e-11, atol=1e-11 * np.abs(x[np.isfinite(x)]).max())
    if kernel != "rolling_mean" and window == 1:
        assert (out[~np.isnan(want)] == 0).all()


SPIKE_ROWS = 48
# column -> {row: value}: finite values far larger than the others, alone, in
# runs and next to non-finite ones (1e200, -3e180 and 1e160 have squares that
# overflow; +-1e154 four in a row overflow m2 without any one square doing so)
SPIKE_COLUMNS = [
    {9: 1e200},
    {9: -3e180},
    {9: 1e160},
    {9: 1e20},
    {9: -4e17},
    {4: 1e200, 20: -3e180, 33: 1e160},
    {10: 1e20, 11: -4e17},  # adjacent, 250 times apart
    {10: 1e200, 11: 1e160, 30: 1e20},
    {5: -3e180, 6: 1e20, 7: 1e200, 8: -4e17},
    {0: 1e20, SPIKE_ROWS - 1: 1e200},
    {3: NAN, 8: 1e200, 20: 1e20},  # the redone column meets spikes too
    {15: 1e160, 16: INF, 30: -4e17},
    {20: 1e154, 21: -1e154, 22: 1e154, 23: -1e154},
    {},
]


def spike_panel(rng):
    # Columns scaled by 1, 1e-3 and 1e3 in turn (units 1e6 apart), spikes included.
    x = data(rng, "rolling_var", SPIKE_ROWS, len(SPIKE_COLUMNS))
    for j, spikes in enumerate(SPIKE_COLUMNS):
        for r, v in spikes.items():
            x[r, j] = v
        x[:, j] *= (1.0, 1e-3, 1e3)[j % 3]
    return x


@pytest.mark.parametrize("kernel", ["rolling_mean", "rolling_var", "rolling_std"])
@pytest.mark.parametrize("window,ddof", [(1, 0), (2, 1), (3, 0), (3, 2), (5, 1), (6, -1), (9, 1), (20, 3)])
def test_rolling_windows_after_huge_values_have_their_own_value(kernel, window, ddof, rng):
    # Each window gives its own value, within rounding of its own values,
    # whatever has left it: the mean of a window's values, its variance from
    # their deviations (inf where their squares overflow).
    x = spike_panel(rng)
    k = dict(window=window) if kernel == "rolling_mean" else dict(window=window, ddof=ddof)
    status, out = run(kernel, x, **k)
    assert status == 0
    want = rolling_oracle(x, kernel, window, ddof)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(want))
    np.testing.assert_array_equal(np.isinf(out), np.isinf(want))
    # Rounding of the window's own values: their size, times their spread for
    # the variance.
    w = swv(x, window, axis=0)
    with np.errstate(invalid="ignore", over="ignore"):
        size = np.abs(w).max(axis=-1)
        scale = size * np.abs(w - w.mean(axis=-1, keepdims=True)).max(axis=-1) if kernel == "rolling_var" else size
    ok = np.isfinite(want)
    np.testing.assert_array_less(np.abs(out[ok] - want[ok]), 1e-11 * scale[ok] + 1e-300)


@pytest.mark.parametrize("kernel", ["rolling_mean", "rolling_var", "rolling_std"])
@pytest.mark.parametrize("window,ddof", [(2, 0), (4, 1), (10, 0), (30, 2)])
def test_rolling_windows_of_decaying_series(kernel, window, ddof):
    # Impulse responses: every value that leaves is larger than those that
    # stay, none by much, and the windows end hundreds of orders of magnitude
    # below the first. Each window still has its own value.
    t = np.arange(400.0)[:, None]
    x = np.hstack([0.9**t, 0.3**t * np.cos(t), (-0.95) ** t, 1e6 * 0.97**t + 1e-3 * np.sin(t)])
    k = dict(window=window) if kernel == "rolling_mean" else dict(window=window, ddof=ddof)
    status, out = run(kernel, x, **k)
    assert status == 0
    want = rolling_oracle(x, kernel, window, ddof)
    # Rounding of the window's own values: their size, times their spread for
    # the variance (the standard deviation is compared squared).
    w = swv(x, window, axis=0)
    size = np.abs(w).max(axis=-1)
    if kernel == "rolling_mean":
        np.testing.assert_array_less(np.abs(out - want), 1e-11 * size + 1e-320)
    else:
        spread = np.abs(w - w.mean(axis=-1, keepdims=True)).max(axis=-1)
        squared = (out**2, want**2) if kernel == "rolling_std" else (out, want)
        np.testing.assert_array_less(np.abs(squared[0] - squared[1]), 1e-11 * size * spread + 1e-320)


def test_rolling_mean_after_an_overflowing_sum():
    # The sum of the first window overflows; the windows after it are ordinary.
    x = np.array([[1e308, 1.0], [1.5e308, 2.0], [1.0, 1e308], [2.0, 1e308], [3.0, 5.0], [4.0, 6.0]])
    for window in (2, 3):
        _, out = run("rolling_mean", x, window=window)
        want = rolling_oracle(x, "rolling_mean", window, 0)
        assert np.isinf(want).any()
        np.testing.assert_allclose(out, want, rtol=1e-15)


BIG = np.finfo(np.float64).max
OVERFLOW_ROWS = 40
# column -> {row: value}: finite values whose differences overflow (opposite
# values of 1e308 and more), entering and leaving the windows alone, side by
# side, a few rows apart (so that a slide carries one out as the other comes
# in) and at both ends; beside them values whose difference stays finite but
# whose squares overflow, one non-finite value, and an ordinary column.
OVERFLOW_COLUMNS = [
    {10: 1.5e308, 11: -1.5e308},
    {10: 1.5e308, 14: -1.5e308},
    {0: BIG, OVERFLOW_ROWS - 1: -BIG},
    {5: -1e308, 6: 1e308, 7: -1e308, 25: 1e308},
    {8: 1.5e308, 9: -1.5e308, 30: NAN},
    {12: 8.9e307, 13: -8.9e307},  # 1.78e308 apart: only the squares overflow
    {3: -BIG, 20: 1e308},
    {},
]


def overflow_panel(rng):
    # Columns scaled by 1, 1e-3 and 1e3 in turn, the huge values as given.
    x = data(rng, "rolling_var", OVERFLOW_ROWS, len(OVERFLOW_COLUMNS))
    x *= np.resize([1.0, 1e-3, 1e3], len(OVERFLOW_COLUMNS))
    for j, huge in enumerate(OVERFLOW_COLUMNS):
        for r, v in huge.items():
            x[r, j] = v
    return x


def exact_rolling_moments(x, window, ddof):
    """Each window's variance and standard deviation from its exact m2 (rational
    arithmetic, rounded once): NaN for a window holding a non-finite value, inf
    for one whose m2 exceeds the largest double."""
    from fractions import Fraction

    n_out, p = x.shape[0] - window + 1, x.shape[1]
    var, std = np.empty((n_out, p)), np.empty((n_out, p))
    for j in range(p):
        for t in range(n_out):
            w = x[t : t + window, j]
            if not np.isfinite(w).all():
                var[t, j] = std[t, j] = np.nan
                continue
            values = [Fraction(v) for v in w]
            mean = sum(values) / window
            m2 = sum((v - mean) ** 2 for v in values)
            if m2 > Fraction(BIG):
                var[t, j] = std[t, j] = np.inf
                continue
            exact = m2 / (window - ddof)
            var[t, j] = float(exact)
            std[t, j] = np.sqrt(var[t, j])
    return var, std


@pytest.mark.parametrize(
    "window,ddof", [(1, 0), (2, 0), (2, 1), (3, 1), (4, 1), (5, 0), (6, -1), (9, 8), (OVERFLOW_ROWS, 1)]
)
def test_rolling_moments_of_overflowing_differences(window, ddof, rng):
    # A window of finite values whose difference overflows has an m2 beyond the
    # largest double: inf, never 0. The windows it has left have their own
    # value, within rounding of their own values.
    x = overflow_panel(rng)
    var, std = exact_rolling_moments(x, window, ddof)
    w = swv(x, window, axis=0)
    with np.errstate(invalid="ignore", over="ignore"):
        size = np.abs(w).max(axis=-1)
        spread = np.abs(w - w.mean(axis=-1, keepdims=True)).max(axis=-1)
        var_scale = size * spread
    for kernel, want, scale in (("rolling_var", var, var_scale), ("rolling_std", std, size)):
        status, out = run(kernel, x, window=window, ddof=ddof)
        assert status == 0
        np.testing.assert_array_equal(np.isnan(out), np.isnan(want))
        np.testing.assert_array_equal(np.isinf(out), np.isinf(want))
        ok = np.isfinite(want)
        np.testing.assert_array_less(np.abs(out[ok] - want[ok]), 1e-11 * scale[ok] + 1e-300)
    assert np.isinf(var).any() == (window > 1)


LEVEL_ROWS = 20000
# (level, spread) of the columns level + spread * N(0, 1): level/spread from
# 1e4 to 1e8, in units from 1e-11 to 1e12.
LEVEL_COLUMNS = [
    (1e4, 1.0),
    (1e6, 1.0),
    (1e8, 1.0),
    (1e4, 1e-4),
    (-1e6, 1e-2),
    (-1e8, 10.0),
    (1e12, 1e4),
    (5e-3, 5e-11),
]


def trending_panel(rng):
    """Levels that move: slow linear trends up and down (the latter down to 0),
    exponential growth, a random walk, a step from 1e4 to 1e8 and a spike on a
    level, each plus N(0, 1) noise."""
    t = np.arange(LEVEL_ROWS, dtype=float)
    step = np.where(t < LEVEL_ROWS // 2, 1e4, 1e8)
    spike = np.full(LEVEL_ROWS, 1e6)
    spike[7000] = 1e13
    levels = [
        1e8 + 1e-2 * t,
        1e7 - 5e2 * t,
        1e6 * np.exp(2e-4 * t),
        1e8 + np.cumsum(rng.normal(0.0, 0.1, LEVEL_ROWS)),
        step,
        spike,
    ]
    return np.column_stack(levels) + rng.standard_normal((LEVEL_ROWS, len(levels)))


def window_moments(x, window, ddof):
    """Each window's mean and variance, by NumPy's two passes over the window
    less its first value. On a level that difference is exact, so the variance
    does not carry the rounding of the mean at the level's size, which for a
    window of nearly equal values would exceed 1e-10 of its own variance."""
    mean, var = [], []
    for col in x.T:  # a column at a time, to keep the window arrays small
        w = swv(col, window)
        first = w[:, :1]
        d = w - first
        mean.append(first[:, 0] + d.mean(axis=-1))
        var.append(d.var(axis=-1, ddof=ddof))
    return np.column_stack(mean), np.column_stack(var)


def assert_relative(got, want, tol):
    err = np.abs(got - want)
    bad = ~(err <= tol * np.abs(want))
    assert not bad.any(), f"{bad.sum()} windows off, worst {np.max(err[bad] / np.abs(want[bad])):.3g} relative"


def check_level_windows(x, window, ddof):
    # The variance and the standard deviation within 1e-10 of each window's
    # own; the mean within rounding of the window's size.
    mean, var = window_moments(x, window, ddof)
    for kernel, want in (("rolling_var", var), ("rolling_std", np.sqrt(var))):
        status, out = run(kernel, x, window=window, ddof=ddof)
        assert status == 0
        assert_relative(out, want, 1e-10)
    status, out = run("rolling_mean", x, window=window)
    assert status == 0
    size = np.column_stack([np.abs(swv(col, window)).max(axis=-1) for col in x.T])
    np.testing.assert_array_less(np.abs(out - mean), 1e-12 * size)


@pytest.mark.parametrize("window,ddof", [(2, 0), (2, 1), (3, 1), (8, 1), (8, 7), (17, 0), (64, 1), (64, -2)])
def test_rolling_moments_of_series_on_a_level(window, ddof, rng):
    level, spread = np.array(LEVEL_COLUMNS).T
    x = level + spread * rng.standard_normal((LEVEL_ROWS, len(LEVEL_COLUMNS)))
    check_level_windows(x, window, ddof)


@pytest.mark.parametrize("window,ddof", [(2, 0), (5, 1), (8, 1), (32, 1), (64, 0)])
def test_rolling_moments_of_moving_levels(window, ddof, rng):
    check_level_windows(trending_panel(rng), window, ddof)


@pytest.mark.parametrize("ddof", [0, 1, 5])
def test_standardize_series_on_a_level(ddof, rng):
    """Each column centred and scaled to the accuracy of its spread, whatever
    its level: against NumPy's two passes over the column less its first value
    (an exact difference on a level)."""
    level, spread = np.array(LEVEL_COLUMNS).T
    x = level + spread * rng.standard_normal((LEVEL_ROWS, len(LEVEL_COLUMNS)))
    d = x - x[0]
    want = (d - d.mean(axis=0)) / d.std(axis=0, ddof=ddof)
    status, out = run("standardize", x, ddof=ddof)
    assert status == 0
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-12)


# ---------------------------------------------------------------- step functions

# kernel name -> (context record, context fields from n, p and the kernel's parameters)
STEP_CTX = {
    "standardize": (tr.StandardizeCtx, ("ddof",)),
    "log": (tr.LogCtx, ("offset",)),
    "log_diff": (tr.LogDiffCtx, ("offset",)),
    "diff": (tr.DiffCtx, ("order",)),
    "rolling_mean": (tr.RollingMeanCtx, ("window",)),
    "rolling_var": (tr.RollingVarCtx, ("window", "ddof")),
    "rolling_std": (tr.RollingVarCtx, ("window", "ddof")),
}

STEP_CASES = [
    ("standardize", 7, 3, dict(ddof=1)),
    ("standardize", 2, 3, dict(ddof=2)),
    ("log", 5, 2, dict(offset=0.5)),
    ("log", 0, 2, dict(offset=0.5)),
    ("log_diff", 6, 3, dict(offset=0.0)),
    ("log_diff", 4, -1, dict(offset=0.0)),
    ("diff", 8, 2, dict(order=3)),
    ("diff", 8, 2, dict(order=0)),
    ("rolling_mean", 9, 2, dict(window=4)),
    ("rolling_mean", 3, 2, dict(window=4)),
    ("rolling_var", 9, 3, dict(window=4, ddof=1)),
    ("rolling_var", 9, 3, dict(window=1, ddof=1)),
    ("rolling_std", 9, 3, dict(window=3, ddof=0)),
    ("rolling_std", -2, 3, dict(window=1, ddof=0)),
]


def make_ctx(kernel, n, p, k):
    cls, fields = STEP_CTX[kernel]
    return cls(n, p, *(k[f] for f in fields))


@pytest.mark.parametrize("kernel,n,p,k", STEP_CASES)
def test_step_runs_its_kernel(kernel, n, p, k, rng):
    # The step is the kernel on [x | scratch] of its work row, writing the
    # status to int_out[0] and returning it; without an int lane only the return.
    nn, pp = max(n, 1), max(p, 1)
    x = data(rng, kernel, nn, pp)
    width = max(KERNELS[kernel][0](nn, pp, k).n_float, 1)
    ctx = make_ctx(kernel, n, p, k)
    expected = KERNELS[kernel][1](guarded(width), guarded(width), guarded(nn * pp), n, p, k)
    if expected == 0:
        _, want = run(kernel, x, **k)
    fn = getattr(tr.steps, f"vexal_mc_{kernel}_runner")
    for with_int in (True, False):
        work = guarded(width)
        work[: x.size] = x.ravel()
        out = guarded(nn * pp)
        int_out = np.array([12345, 678], dtype=np.int64) if with_int else None
        rc = fn(99, work, out, None, int_out, ctypes.addressof(ctx))
        assert rc == expected
        if with_int:
            assert int_out.tolist() == [expected, 678]
        if expected == 0:
            got = out[: want.size].reshape(want.shape)
            np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))
            assert untouched(out[want.size :]).all()
        else:
            assert untouched(out).all()
        assert untouched(work[width:]).all()


def user_ctx(fn, n_in, p_in, n_out, p_out):
    return tr.UserTransformCtx(fn, n_in, p_in, n_out, p_out)


def test_user_step_passes_rows_and_dimensions(rng):
    x = rng.standard_normal((5, 4))
    work = x.ravel().copy()
    out = guarded(6)
    int_out = np.full(1, 3, dtype=np.int64)
    ctx = user_ctx(tr.user_double_block, 5, 4, 3, 2)
    assert tr.steps.vexal_mc_user_transform_runner(0, work, out, None, int_out, ctypes.addressof(ctx)) == 0
    assert int_out[0] == 0
    np.testing.assert_array_equal(out[:6].reshape(3, 2), 2 * x[:3, :2])
    ctx = user_ctx(tr.user_double_block, 5, 4, 6, 2)  # does not fit: the fixture says -2
    assert tr.steps.vexal_mc_user_transform_runner(0, work, out, None, int_out, ctypes.addressof(ctx)) == -2
    assert int_out[0] == -2


# status -> what the step returns; int_out[0] always holds the full status.
# Low 32 bits are returned, except that a non-zero status never narrows to 0.
USER_STATUSES = {
    0: 0,
    1: 1,
    7: 7,
    -1: -1,
    -5: -5,
    -6: -6,
    2**31 - 1: 2**31 - 1,
    -(2**31): -(2**31),
    2**31: -(2**31),
    2**32 - 1: -1,
    2**32: -1,
    -(2**32): -1,
    0x10200000000: -1,
    2**33: -1,
    INT64_MIN: -1,
    2**32 + 7: 7,
    -(2**40) - 3: -3,
}


@pytest.mark.parametrize("status,returned", USER_STATUSES.items())
def test_user_step_status_full_in_lane_narrowed_return(status, returned):
    work = np.array([float(status)])
    out = np.zeros(1)
    ctx = user_ctx(tr.user_status_from_input, 1, 1, 1, 1)
    for int_out in (np.zeros(1, dtype=np.int64), None):
        rc = tr.steps.vexal_mc_user_transform_runner(4, work, out, None, int_out, ctypes.addressof(ctx))
        assert rc == returned
        if int_out is not None:
            assert int_out[0] == status


def step_lanes(W, n_rep, f_in, f_out, i_out):
    return types.SimpleNamespace(
        float_in_work=np.full((W, f_in), -7.0),
        int_in_work=np.zeros((W, 0), dtype=np.int64),
        float_live_out=np.full((W, f_out), -7.0),
        int_live_out=np.full((W, i_out), -7, dtype=np.int64),
        float_retained=np.full((n_rep, f_out), -7.0),
        int_retained=np.full((n_rep, i_out), -7, dtype=np.int64),
        retained_row_by_rep=np.arange(n_rep, dtype=np.int64),
    )


def run_plan(descs, n_rep, W):
    fstep = np.zeros(n_rep, dtype=np.int64)
    fstat = np.zeros(n_rep, dtype=np.int64)
    ctx = mc.runner_ctx(descs, n_rep, W, fstep, fstat)
    assert mc.lib.vexal_mc_run(ctypes.byref(ctx)) == 0
    return fstep, fstat


def test_chained_transform_steps_on_the_runner(rng):
    # diff(1) of each replication's panel, then the rolling variance of that
    # through a live binding, on 3 workers; every retained row checked.
    n_rep, W, n, p, window = 11, 3, 20, 3, 5
    panels = rng.standard_normal((n_rep, n, p)).cumsum(axis=1)
    a0 = step_lanes(W, n_rep, lib.vexal_diff_arena_size(n, p, 1).n_float, (n - 1) * p, 1)
    c0 = tr.DiffCtx(n, p, 1)
    b0 = mc.binding(
        source_step_idx=-2,
        source_row_stride=p,
        n_rows=n,
        columns=np.arange(p),
        static_source=panels.ravel(),
        static_rep_stride=n * p,
        static_batched=True,
    )
    m = n - 1
    a1 = step_lanes(W, n_rep, lib.vexal_rolling_var_arena_size(m, p, window).n_float, (m - window + 1) * p, 1)
    c1 = tr.RollingVarCtx(m, p, window, 1)
    b1 = mc.binding(source_step_idx=0, source_row_stride=p, n_rows=m, columns=np.arange(p))
    d0, k0 = mc.step_desc(tr.step_address["diff"], a0, c0, [b0])
    d1, k1 = mc.step_desc(tr.step_address["rolling_var"], a1, c1, [b1])
    fstep, fstat = run_plan([d0, d1], n_rep, W)
    assert (fstep == -1).all() and (fstat == 0).all()
    d = np.diff(panels, axis=1)
    np.testing.assert_allclose(a0.float_retained, d.reshape(n_rep, -1), rtol=0, atol=1e-14)
    want = swv(d, window, axis=1).var(axis=-1, ddof=1).reshape(n_rep, -1)
    np.testing.assert_allclose(a1.float_retained, want, rtol=1e-11)
    assert (a0.int_retained == 0).all() and (a1.int_retained == 0).all()


def test_user_transform_failures_on_the_runner():
    # Each replication's fixture returns the status its input carries: the
    # runner records what the step returns, a retained int row holds all 64
    # bits; a status with zero low bits fails as -1.
    statuses = np.array([0, 7, 2**32, 2**32 + 7, -5, 0, -(2**31), 2**33, -(2**32), 0x10200000000], dtype=np.int64)
    n_rep, W = len(statuses), 2
    src = statuses.astype(np.float64)
    a = step_lanes(W, n_rep, 1, 1, 1)
    ctx = user_ctx(tr.user_status_from_input, 1, 1, 1, 1)
    b = mc.binding(
        source_step_idx=-2,
        source_row_stride=1,
        n_rows=1,
        columns=[0],
        static_source=src,
        static_rep_stride=1,
        static_batched=True,
    )
    desc, keep = mc.step_desc(tr.step_address["user_transform"], a, ctx, [b])
    fstep, fstat = run_plan([desc], n_rep, W)
    returned = np.array([USER_STATUSES[int(s)] for s in statuses])
    ok = returned == 0
    assert ok.sum() == 2  # the two zeros only
    np.testing.assert_array_equal(fstep, np.where(ok, -1, 0))
    np.testing.assert_array_equal(fstat, np.where(ok, 0, returned))
    np.testing.assert_array_equal(a.int_retained[ok, 0], statuses[ok])
    assert (a.int_retained[~ok, 0] == INT64_MIN).all()
    np.testing.assert_array_equal(a.float_retained[ok, 0], src[ok])
    assert np.isnan(a.float_retained[~ok, 0]).all()
