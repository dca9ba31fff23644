"""Monte Carlo test steps: each runner against a direct call of its statistic on
the same work row (bits equal), statuses into the int output lane while the
step returns 0, a failed statistic never leaving an earlier value behind, work
rows bounded by the statistics' sizers, and a whole plan of test steps on
simulated data through vexal_mc_run on 1, 2 and 3 workers."""

import ctypes
import types

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar

from native import diag, mc
from native import mc_tests as ts

GUARD = 8
F_GUARD = -1234.5  # behind every float row
I_GUARD = 987654321  # behind every int row
MARKER = 4242.5  # float_out[0] before the call: never kept, the step sets it to NaN
STATUS_MARK = 77  # int_out[0] before the call
QNAN_BITS = 0x7FF8000000000000  # the step's NaN, left where the statistic writes nothing

MEAN, COV, SECOND = ts.VEXAL_MC_WALD_MEAN, ts.VEXAL_MC_WALD_COVARIANCE, ts.VEXAL_MC_WALD_SECOND_MOMENT
B, P, QS, AUTO, MANUAL, WOOL, ANDREWS = (
    diag.BARTLETT,
    diag.PARZEN,
    diag.QS,
    diag.WALD_BW_AUTO,
    diag.WALD_BW_MANUAL,
    diag.WALD_BW_WOOLDRIDGE,
    diag.WALD_BW_ANDREWS,
)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def blocks_for(kind, c, variant, rng):
    """The data blocks of a work row (layout order), by case variant."""
    sizes, _, _ = ts.layout(kind, c)
    n = max(c.n, 0)
    if kind == "wald":
        g = rng.normal(size=(n, c.q)) + 0.3 * np.arange(c.q)
        if variant == "const":
            g[:, 0] = 2.0
        return [g.ravel()]
    if kind in ("ljung_box", "jarque_bera"):
        x = np.cumsum(rng.normal(size=n)) * 0.1 + rng.standard_t(5, size=n)
        return [np.full(n, 3.25) if variant == "const" else x]
    k = c.k if kind in ("breusch_pagan", "breusch_godfrey") else c.p
    X = rng.normal(size=(n, k))
    if kind in ("cusum", "cusumsq", "chow") and k:
        X[:, 0] = 1.0
    if variant == "dup":
        X[:, -1] = X[:, 0]
    scale = 1 + 0.5 * np.abs(X[:, -1]) if k else 1.0  # heteroskedastic errors
    y = X @ np.linspace(0.5, -0.5, k) + rng.normal(size=n) * scale
    if variant == "zero":
        y[:] = 0.0
    out = [y, X.ravel()]
    if kind == "breusch_pagan":
        out.append(np.full(sizes[2], np.nan))  # X_aug: written by the step
    return out


def wald_ctx(n=60, q=2, kind=MEAN, kernel_id=B, bandwidth_mode=AUTO, manual_bandwidth=0, target=None):
    if target is None:
        target = np.zeros(q) if kind == MEAN else np.eye(q)
    return ts.make_ctx(
        "wald",
        n=n,
        q=q,
        kind=kind,
        kernel_id=kernel_id,
        bandwidth_mode=bandwidth_mode,
        manual_bandwidth=manual_bandwidth,
        target=target,
    )


ASYM = np.array([[1.0, 0.5], [0.501, 1.0]])

# (step, context, data variant, status of the statistic, statistic writes no output)
CASES = [
    ("wald", dict(kind=MEAN), "normal", 0, False),
    ("wald", dict(kind=MEAN, kernel_id=P, bandwidth_mode=ANDREWS, q=3), "normal", 0, False),
    ("wald", dict(kind=COV, kernel_id=P, bandwidth_mode=ANDREWS), "normal", 0, False),
    ("wald", dict(kind=SECOND, kernel_id=QS, bandwidth_mode=WOOL), "normal", 0, False),
    ("wald", dict(kind=7, bandwidth_mode=MANUAL, manual_bandwidth=3), "normal", 0, False),
    ("wald", dict(kind=-2, kernel_id=QS, bandwidth_mode=AUTO, q=1), "normal", 0, False),
    ("wald", dict(kind=MEAN, kernel_id=3), "normal", -7, True),
    ("wald", dict(kind=MEAN, bandwidth_mode=MANUAL, manual_bandwidth=-1), "normal", -7, True),
    ("wald", dict(kind=COV, bandwidth_mode=4), "normal", -7, True),
    ("wald", dict(kind=MEAN, n=1), "normal", -5, True),
    ("wald", dict(kind=COV, target=ASYM), "normal", -1, True),
    ("wald", dict(kind=MEAN, bandwidth_mode=MANUAL, manual_bandwidth=2), "const", -2, False),
    ("ljung_box", dict(n=50, lags=5), "normal", 0, False),
    ("ljung_box", dict(n=10, lags=50), "normal", 0, False),
    ("ljung_box", dict(n=10, lags=0), "normal", -4, False),
    ("ljung_box", dict(n=1, lags=1), "normal", -5, False),
    ("ljung_box", dict(n=20, lags=3), "const", -3, False),
    ("jarque_bera", dict(n=40), "normal", 0, False),
    ("jarque_bera", dict(n=5), "normal", -5, False),
    ("jarque_bera", dict(n=0), "normal", -5, False),
    ("jarque_bera", dict(n=30), "const", -3, False),
    ("breusch_pagan", dict(n=50, k=2, robust=0), "normal", 0, False),
    ("breusch_pagan", dict(n=50, k=2, robust=1), "normal", 0, False),
    ("breusch_pagan", dict(n=30, k=0, robust=1), "normal", 0, False),
    ("breusch_pagan", dict(n=30, k=2, robust=0), "zero", -3, False),
    ("breusch_pagan", dict(n=30, k=2, robust=1), "dup", 1, False),
    ("breusch_pagan", dict(n=0, k=2, robust=0), "normal", -5, False),
    ("breusch_godfrey", dict(n=50, k=2, lags=2), "normal", 0, False),
    ("breusch_godfrey", dict(n=50, k=1, lags=0), "normal", 0, False),
    ("breusch_godfrey", dict(n=6, k=1, lags=6), "normal", -5, False),
    ("breusch_godfrey", dict(n=30, k=2, lags=1), "dup", 1, True),
    ("cusum", dict(n=40, p=2), "normal", 0, False),
    ("cusum", dict(n=3, p=3), "normal", -5, False),
    ("cusum", dict(n=30, p=3), "dup", 1, False),
    ("cusumsq", dict(n=40, p=2), "normal", 0, False),
    ("cusumsq", dict(n=2, p=2), "normal", -5, False),
    ("cusumsq", dict(n=30, p=3), "dup", 1, False),
    ("chow", dict(n=40, p=2, t_break=20), "normal", 0, False),
    ("chow", dict(n=40, p=2, t_break=0), "normal", -7, False),
    ("chow", dict(n=40, p=2, t_break=40), "normal", -7, False),
    ("chow", dict(n=4, p=2, t_break=0), "normal", -5, False),
    ("chow", dict(n=40, p=3, t_break=2), "normal", 1, True),
]


def case_id(case):
    kind, params, variant, status, _ = case
    return f"{kind}-{'-'.join(f'{k}{v}' for k, v in params.items() if k != 'target')}-{variant}-{status}"


def build(kind, params, variant, seed=0):
    c = wald_ctx(**params) if kind == "wald" else ts.make_ctx(kind, **params)
    rng = np.random.default_rng(seed)
    blocks = blocks_for(kind, c, variant, rng)
    _, n_float, n_int = ts.layout(kind, c)
    row = np.concatenate(blocks + [np.full(n_float, np.nan), np.full(GUARD, F_GUARD)])
    return c, row, n_int


def direct(kind, c, row, pivots, out):
    """The statistic called the way the step's layout says, on a copy of its row."""
    L = diag.lib
    n = c.n
    if kind == "wald":
        fn = {MEAN: L.vexal_wald_mean_hac, COV: L.vexal_wald_covariance_hac}.get(c.kind, L.vexal_wald_second_moment_hac)
        return fn(row, c._keep, n, c.q, c.kernel_id, c.bandwidth_mode, c.manual_bandwidth, row[n * c.q :], pivots, out)
    if kind == "ljung_box":
        return L.vexal_lb_stat(row, n, c.lags, row[n:], row[2 * n :], out)
    if kind == "jarque_bera":
        return L.vexal_jb_stat(row, n, out)
    if kind == "breusch_pagan":
        k = c.k
        X = row[n : n + n * k].reshape(n, k)
        aug = row[n + n * k : n + n * k + n * (k + 1)]
        aug[:] = np.hstack([np.ones((n, 1)), X]).ravel()
        return L.vexal_bp_stat(row, aug, n, k + 1, c.robust, row[n + n * k + n * (k + 1) :], out)
    if kind == "breusch_godfrey":
        return L.vexal_bg_stat(row, row[n:], n, c.k, c.lags, row[n + n * c.k :], out)
    p, arena = c.p, row[n + n * c.p :]
    if kind == "cusum":
        return L.vexal_cusum_stat(row, row[n:], n, p, arena, out)
    if kind == "cusumsq":
        return L.vexal_cusumsq_stat(row, row[n:], n, p, np.zeros(1, dtype=np.int64), arena, out)
    return L.vexal_chow_stat(row, row[n:], n, p, c.t_break, arena, out)


def lanes(n_int):
    f_out = np.full(1 + GUARD, F_GUARD)
    f_out[0] = MARKER
    i_out = np.full(1 + GUARD, I_GUARD, dtype=np.int64)
    i_out[0] = STATUS_MARK
    i_work = np.full(n_int + GUARD, I_GUARD, dtype=np.int64)
    i_work[:n_int] = -5
    return f_out, i_out, i_work


def call(kind, c, row, f_out, i_work, i_out, rep=3):
    return getattr(ts.lib, ts.RUNNERS[kind])(rep, row, f_out, i_work, i_out, ctypes.addressof(c))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_runner_matches_direct_statistic(case):
    kind, params, variant, want_status, untouched = case
    c, row, n_int = build(kind, params, variant)
    data_len = len(row) - GUARD - ts.layout(kind, c)[1]
    before = row.copy()

    f_out, i_out, i_work = lanes(n_int)
    assert call(kind, c, row, f_out, i_work, i_out) == 0
    assert i_out[0] == want_status

    ref_row = before.copy()
    ref_out = np.array([np.nan])  # what the step puts there before the call
    ref_piv = np.full(max(n_int, 1), -5, dtype=np.int64)
    assert direct(kind, c, ref_row, ref_piv, ref_out) == want_status

    # The same value by bits, the same scratch left behind, nothing past the rows.
    assert bits(f_out[0]) == bits(ref_out[0])
    np.testing.assert_array_equal(bits(row), bits(ref_row))
    assert (f_out[1:] == F_GUARD).all() and (i_out[1:] == I_GUARD).all()
    assert (row[-GUARD:] == F_GUARD).all() and (i_work[n_int:] == I_GUARD).all()
    if untouched:
        assert bits(f_out[0]) == QNAN_BITS
    # Inputs stay as the bindings wrote them; only Breusch-Pagan writes its X_aug block.
    keep = data_len
    if kind == "breusch_pagan":
        n, k = max(c.n, 0), c.k
        keep = n + n * k
        X = before[n:keep].reshape(n, k)
        np.testing.assert_array_equal(row[keep:data_len], np.hstack([np.ones((n, 1)), X]).ravel())
    np.testing.assert_array_equal(bits(row[:keep]), bits(before[:keep]))


def test_wald_kind_outside_the_enumeration_runs_the_second_moment_test():
    outs = {}
    for kind in (SECOND, 7, 1 << 20, COV, MEAN):
        c, row, n_int = build(
            "wald",
            dict(kind=kind, q=2, bandwidth_mode=MANUAL, manual_bandwidth=2, target=np.eye(2) if kind else np.ones(2)),
            "normal",
            seed=5,
        )
        f_out, i_out, i_work = lanes(n_int)
        assert call("wald", c, row, f_out, i_work, i_out) == 0 and i_out[0] == 0
        outs[kind] = f_out[0]
    assert bits(outs[7]) == bits(outs[SECOND]) == bits(outs[1 << 20])
    assert len({outs[SECOND], outs[COV], outs[MEAN]}) == 3


@pytest.mark.parametrize("kind", sorted(ts.RUNNERS))
def test_steps_without_output_lanes_still_return_0(kind):
    """Null float and int output rows (stride 0): the statistic runs, the step
    succeeds, and with only the int lane the status is still reported."""
    case = next(cs for cs in CASES if cs[0] == kind and cs[3] != 0 and not cs[4])
    _, params, variant, status, _ = case
    c, row, n_int = build(kind, params, variant)
    _, i_out, i_work = lanes(n_int)
    assert call(kind, c, row.copy(), None, i_work, None) == 0
    assert call(kind, c, row, None, i_work, i_out) == 0
    assert i_out[0] == status and (row[-GUARD:] == F_GUARD).all()


def test_jarque_bera_small_sample_writes_statistic_and_status():
    c, row, _ = build("jarque_bera", dict(n=5), "normal")
    f_out, i_out, _ = lanes(0)
    assert call("jarque_bera", c, row, f_out, None, i_out) == 0
    x = row[:5]
    d = x - x.mean()
    m2, m3, m4 = (d**2).mean(), (d**3).mean(), (d**4).mean()
    want = 5 * ((m3 / m2**1.5) ** 2 / 6 + (m4 / m2**2 - 3) ** 2 / 24)
    assert i_out[0] == -5 and np.isclose(f_out[0], want, rtol=1e-12)


def test_failed_statistic_statuses_are_sign_extended():
    """int_out[0] holds the full i64 of a negative status, not its low 32 bits."""
    c, row, _ = build("chow", dict(n=40, p=2, t_break=0), "normal")
    f_out, i_out, _ = lanes(0)
    i_out[0] = 0x7FFFFFFF00000000
    assert call("chow", c, row, f_out, None, i_out) == 0
    assert i_out[0] == -7 and np.isnan(f_out[0])


# Every failing case whose statistic has no value to give (Jarque-Bera below 10
# observations still writes its statistic).
FAILING = [cs for cs in CASES if cs[3] != 0 and not (cs[0] == "jarque_bera" and cs[1]["n"] == 5)]


@pytest.mark.parametrize("case", FAILING, ids=case_id)
def test_failed_statistic_after_a_good_one_leaves_nan_not_the_old_value(case):
    """Two calls on the same output rows: a good statistic, then a failing one.
    The float row holds NaN (the step's own where the statistic writes nothing),
    the int row the failing status."""
    kind, params, variant, status, _ = case
    _, good_params, good_variant, _, _ = next(cs for cs in CASES if cs[0] == kind and cs[3] == 0)
    f_out, i_out, _ = lanes(0)
    for params_, variant_, want in ((good_params, good_variant, 0), (params, variant, status)):
        c, row, n_int = build(kind, params_, variant_, seed=2)
        i_work = np.full(n_int + GUARD, I_GUARD, dtype=np.int64)
        assert call(kind, c, row, f_out, i_work, i_out) == 0
        assert i_out[0] == want
        if want == 0:
            assert np.isfinite(f_out[0])
    assert bits(f_out[0]) == QNAN_BITS
    assert (f_out[1:] == F_GUARD).all() and (i_out[1:] == I_GUARD).all()


def test_failed_replication_after_a_good_one_on_the_runner():
    """Breusch-Godfrey on one worker, each replication's residuals and regressors
    from a static source; replications with a duplicated regressor (status 1, no
    statistic) follow good ones on the same live rows and must retain NaN."""
    variants = ["normal", "dup", "normal", "dup", "dup", "normal", "dup"]
    n_rep = len(variants)
    cases = [build("breusch_godfrey", dict(n=30, k=2, lags=1), v, seed=r) for r, v in enumerate(variants)]
    c = cases[0][0]
    width = len(cases[0][1]) - GUARD
    data_len = sum(ts.layout("breusch_godfrey", c)[0])
    src = np.array([row[:data_len] for _, row, _ in cases])
    a = types.SimpleNamespace(
        float_in_work=np.full((1, width), np.nan),
        int_in_work=np.zeros((1, 0), dtype=np.int64),
        float_live_out=np.full((1, 1), MARKER),
        int_live_out=np.full((1, 1), STATUS_MARK),
        float_retained=np.full((n_rep, 1), MARKER),
        int_retained=np.full((n_rep, 1), STATUS_MARK, dtype=np.int64),
        retained_row_by_rep=np.arange(n_rep, dtype=np.int64),
    )
    b = mc.binding(
        source_step_idx=-2,
        source_row_stride=data_len,
        n_rows=1,
        columns=np.arange(data_len),
        static_source=src.ravel(),
        static_rep_stride=data_len,
        static_batched=True,
    )
    desc, keep = mc.step_desc(ts.runner["breusch_godfrey"], a, c, [b])
    fstep, fstat = np.zeros(n_rep, dtype=np.int64), np.zeros(n_rep, dtype=np.int64)
    ctx = mc.runner_ctx([desc], n_rep, 1, fstep, fstat)
    assert mc.lib.vexal_mc_run(ctypes.byref(ctx)) == 0
    assert (fstep == -1).all() and (fstat == 0).all()
    for rep, (_, row, _) in enumerate(cases):
        out = np.array([np.nan])
        status = direct("breusch_godfrey", c, row.copy(), None, out)
        assert status == (1 if variants[rep] == "dup" else 0)
        assert a.int_retained[rep, 0] == status
        assert bits(a.float_retained[rep, 0]) == bits(out[0])
        if status:
            assert bits(a.float_retained[rep, 0]) == QNAN_BITS


# ------------------------------------------------------------ steps on data on a level or in other units

LEVEL = 1e7


def step_value(kind, c, blocks):
    """(status, statistic) of one step call on a work row of these blocks."""
    _, n_float, n_int = ts.layout(kind, c)
    row = np.concatenate([np.ravel(b) for b in blocks] + [np.full(n_float, np.nan), np.full(GUARD, F_GUARD)])
    f_out, i_out, i_work = lanes(n_int)
    assert call(kind, c, row, f_out, i_work, i_out) == 0
    assert (row[-GUARD:] == F_GUARD).all()
    return i_out[0], f_out[0]


def regression_blocks(kind, n, k, rng):
    X = rng.normal(size=(n, k))
    if kind in ("cusum", "cusumsq", "chow"):
        X[:, 0] = 1.0
    e = rng.normal(size=n) * (1 + 0.5 * np.abs(X[:, -1]))
    y = X @ np.linspace(0.5, -0.5, k) + e
    return y, X


# (step, context, how the data change): "level" adds LEVEL to a regressor or
# the series (the reference: the same data shifted back exactly), "units"
# multiplies columns by 1e8 and 1e-8 (the reference: the data as drawn).
TRANSFORMED = [
    ("wald", dict(kind=MEAN, q=2), "level"),
    ("wald", dict(kind=MEAN, q=2, kernel_id=QS, bandwidth_mode=ANDREWS), "units"),
    ("wald", dict(kind=COV, q=2, kernel_id=P, bandwidth_mode=ANDREWS), "level"),
    ("wald", dict(kind=SECOND, q=2), "units"),
    ("ljung_box", dict(n=80, lags=5), "level"),
    ("ljung_box", dict(n=80, lags=5), "units"),
    ("jarque_bera", dict(n=80), "level"),
    ("jarque_bera", dict(n=80), "units"),
    ("breusch_pagan", dict(n=80, k=2, robust=1), "level"),
    ("breusch_pagan", dict(n=80, k=2, robust=0), "units"),
    ("breusch_godfrey", dict(n=80, k=2, lags=2), "level"),
    ("breusch_godfrey", dict(n=80, k=2, lags=2), "units"),
    ("cusum", dict(n=80, p=3), "level"),
    ("cusum", dict(n=80, p=3), "units"),
    ("cusumsq", dict(n=80, p=3), "level"),
    ("cusumsq", dict(n=80, p=3), "units"),
    ("chow", dict(n=80, p=3, t_break=40), "level"),
    ("chow", dict(n=80, p=3, t_break=40), "units"),
]


@pytest.mark.parametrize(
    "kind, params, change", TRANSFORMED, ids=[f"{k}-{ch}-{i}" for i, (k, _, ch) in enumerate(TRANSFORMED)]
)
def test_steps_on_a_level_or_in_other_units(kind, params, change):
    rng = np.random.default_rng(31)
    if kind == "wald":
        n, q = 120, params["q"]
        g = rng.normal(size=(n, q)) * [1.0, 2.0] + [0.3, -0.1]
        g[1:] += 0.3 * g[:-1]
        mean_kind = params["kind"] == MEAN
        target = g.mean(axis=0) + 0.1 if mean_kind else np.cov(g.T, bias=True) * 1.05 + 0.02
        if change == "level":
            gt = g + LEVEL
            g = gt - LEVEL
            tt = target + LEVEL if mean_kind else target
        else:
            D = np.array([1e8, 1e-8])
            gt, tt = g * D, target * D if mean_kind else target * np.outer(D, D)
        ref = step_value(kind, wald_ctx(n=n, target=target, **params), [g])
        got = step_value(kind, wald_ctx(n=n, target=tt, **params), [gt])
    elif kind in ("ljung_box", "jarque_bera"):
        c = ts.make_ctx(kind, **params)
        x = np.cumsum(rng.normal(size=c.n)) * 0.1 + rng.standard_t(5, size=c.n)
        if change == "level":
            xt = x + LEVEL
            x = xt - LEVEL
        else:
            xt = x * 1e-8
        ref, got = step_value(kind, c, [x]), step_value(kind, c, [xt])
    else:
        c = ts.make_ctx(kind, **params)
        k = c.k if kind in ("breusch_pagan", "breusch_godfrey") else c.p
        y, X = regression_blocks(kind, c.n, k, rng)
        j = 1 if kind in ("cusum", "cusumsq", "chow") else 0  # not the constant
        Xt = X.copy()
        if change == "level":
            Xt[:, j] += LEVEL
            X[:, j] = Xt[:, j] - LEVEL
        else:
            Xt[:, j] *= 1e8
            Xt[:, j + 1] *= 1e-8
        extra = [np.full(c.n * (k + 1), np.nan)] if kind == "breusch_pagan" else []
        if kind in ("breusch_pagan", "breusch_godfrey"):
            D = np.c_[np.ones(c.n), X]
            y = y - D @ np.linalg.lstsq(D, y, rcond=None)[0]  # residuals
        ref = step_value(kind, c, [y, X] + extra)
        got = step_value(kind, c, [y, Xt] + extra)
    assert ref[0] == got[0] == 0
    np.testing.assert_allclose(got[1], ref[1], rtol=1e-8)


# ------------------------------------------------------------ a whole plan of test steps

N, K, T, M, N_REP = 4, 2, 40, 2, 23
SHOCK_FACTOR = np.array([[0.5, 0.0], [0.2, 0.3]])
C = np.array([[1.0, 0.2, -0.3, 0.1], [0.0, 0.5, 0.4, -0.2]])
D = np.array([0.5, -1.0])
OBS, STATE = T * N, 0  # offsets of the observables and the states in the simulated row


def col(offset, stride, j, target_offset, target_row_stride=1, n_rows=T):
    """Column j of a simulated block (live row of step 1) into a work block."""
    return mc.binding(
        1,
        source_offset=offset,
        source_row_stride=stride,
        n_rows=n_rows,
        columns=[j],
        target_offset=target_offset,
        target_row_stride=target_row_stride,
    )


def ones(target_offset, target_row_stride):
    return mc.binding(
        -1, n_rows=T, n_columns=1, target_offset=target_offset, target_row_stride=target_row_stride, fill_value=1.0
    )


def plan_steps():
    """(name, kind, context, bindings, how to build its blocks from (states, obs))."""
    o0, o1 = (lambda s, o: o[:, 0]), (lambda s, o: o[:, 1])
    const = lambda s, o: np.ones(T)
    steps = [
        ("lb", "ljung_box", dict(n=T, lags=4), [col(OBS, M, 0, 0)], [o0]),
        ("jb", "jarque_bera", dict(n=T), [col(OBS, M, 1, 0)], [o1]),
        ("jb5", "jarque_bera", dict(n=5), [col(OBS, M, 0, 0, n_rows=5)], [lambda s, o: o[:5, 0]]),
        (
            "wald_mean",
            "wald",
            dict(kind=MEAN, q=2, kernel_id=B, bandwidth_mode=AUTO, target=np.array([0.5, -1.0])),
            [mc.binding(1, source_offset=OBS, source_row_stride=M, n_rows=T, columns=[0, 1])],
            [lambda s, o: o],
        ),
        (
            "wald_cov",
            "wald",
            dict(kind=COV, q=2, kernel_id=P, bandwidth_mode=ANDREWS, target=np.eye(2)),
            [mc.binding(1, source_offset=OBS, source_row_stride=M, n_rows=T, columns=[1, 0])],
            [lambda s, o: o[:, ::-1]],
        ),
        (
            "wald_second",
            "wald",
            dict(kind=7, q=2, kernel_id=QS, bandwidth_mode=WOOL, target=np.eye(2)),
            [mc.binding(1, source_offset=STATE, source_row_stride=N, n_rows=T, columns=[0, 2])],
            [lambda s, o: s[:, [0, 2]]],
        ),
        (
            "wald_bad_kernel",
            "wald",
            dict(kind=MEAN, q=2, kernel_id=3, target=np.zeros(2)),
            [mc.binding(1, source_offset=OBS, source_row_stride=M, n_rows=T, columns=[0, 1])],
            [lambda s, o: o],
        ),
        (
            "bp",
            "breusch_pagan",
            dict(n=T, k=2, robust=1),
            [col(OBS, M, 0, 0), col(OBS, M, 1, T, 2), col(STATE, N, 0, T + 1, 2)],
            [o0, lambda s, o: np.column_stack([o[:, 1], s[:, 0]]), None],
        ),
        ("bg", "breusch_godfrey", dict(n=T, k=1, lags=2), [col(OBS, M, 0, 0), col(OBS, M, 1, T)], [o0, o1]),
        (
            "cusum",
            "cusum",
            dict(n=T, p=2),
            [col(OBS, M, 0, 0), ones(T, 2), col(OBS, M, 1, T + 1, 2)],
            [o0, lambda s, o: np.column_stack([const(s, o), o[:, 1]])],
        ),
        (
            "cusumsq",
            "cusumsq",
            dict(n=T, p=2),
            [col(OBS, M, 0, 0), ones(T, 2), col(STATE, N, 1, T + 1, 2)],
            [o0, lambda s, o: np.column_stack([const(s, o), s[:, 1]])],
        ),
        (
            "chow",
            "chow",
            dict(n=T, p=2, t_break=T // 2),
            [col(OBS, M, 1, 0), ones(T, 2), col(OBS, M, 0, T + 1, 2)],
            [o1, lambda s, o: np.column_stack([const(s, o), o[:, 0]])],
        ),
        (
            "chow_t0",
            "chow",
            dict(n=T, p=2, t_break=0),
            [col(OBS, M, 1, 0), ones(T, 2), col(OBS, M, 0, T + 1, 2)],
            [o1, lambda s, o: np.column_stack([const(s, o), o[:, 0]])],
        ),
    ]
    out = []
    for name, kind, params, binds, makers in steps:
        c = wald_ctx(**{"n": T, **params}) if kind == "wald" else ts.make_ctx(kind, **params)
        out.append((name, kind, c, binds, makers))
    return out


def make_plan(n_jobs):
    steps = plan_steps()
    extra = []
    for name, kind, c, binds, _ in steps:
        f_in, i_in = ts.work_sizes(kind, c)
        extra.append((name, (f_in, i_in, 1, 1, -1, ts.runner[kind], c, binds)))
    run = mc.SimRun(ar, mc.model_rows(N_REP, N, K, seed=11), T, SHOCK_FACTOR, C, D, n_jobs, extra=extra)
    for name, *_ in steps:  # lanes start uninitialised: give the outputs a known value
        run.alloc.steps[name].float_live_out[:] = MARKER
        run.alloc.steps[name].int_live_out[:] = STATUS_MARK
    return run, steps


def expected(kind, c, makers, sim_row):
    states, obs = sim_row[: T * N].reshape(T, N), sim_row[T * N :].reshape(T, M)
    blocks = [np.ravel(f(states, obs)) if f else np.full(T * (c.k + 1), np.nan) for f in makers]
    _, n_float, n_int = ts.layout(kind, c)
    row = np.concatenate(blocks + [np.full(n_float, np.nan)])
    out = np.array([np.nan])
    status = direct(kind, c, row, np.zeros(max(n_int, 1), dtype=np.int64), out)
    return out[0], status


def test_plan_of_test_steps_matches_direct_calls_on_any_worker_count():
    results = {}
    for W in (1, 2, 3):
        run, steps = make_plan(W)
        assert run.alloc.n_workers == W
        assert run.run() == 0
        a = run.alloc
        # A failed statistic never fails its replication: every step of every rep ran.
        assert (a.failure_step_by_rep == -1).all() and (a.failure_status_by_rep == 0).all()
        results[W] = {name: (bits(s.float_retained).copy(), s.int_retained.copy()) for name, s in a.steps.items()}
    for W in (2, 3):
        for name, (fl, il) in results[W].items():
            np.testing.assert_array_equal(fl, results[1][name][0], err_msg=f"{W} {name}")
            np.testing.assert_array_equal(il, results[1][name][1], err_msg=f"{W} {name}")

    sim = a.steps["simulate"]
    statuses = {}
    for name, kind, c, _, makers in steps:
        st = a.steps[name]
        for rep in range(N_REP):
            row = st.retained_row_by_rep[rep]
            value, status = expected(kind, c, makers, sim.float_retained[sim.retained_row_by_rep[rep]])
            assert st.int_retained[row, 0] == status, (name, rep)
            assert bits(st.float_retained[row, 0]) == bits(value), (name, rep)
        statuses[name] = set(st.int_retained[:, 0].tolist())
    assert statuses["jb5"] == {-5} and statuses["chow_t0"] == {-7}
    assert statuses["wald_bad_kernel"] == {-7}
    assert (bits(a.steps["wald_bad_kernel"].float_retained[:, 0]) == QNAN_BITS).all()
    assert all(
        statuses[name] == {0}
        for name in ("lb", "jb", "wald_mean", "wald_cov", "wald_second", "bp", "bg", "cusum", "cusumsq", "chow")
    )
