"""The steady-state tail of the linear filter on the shapes where its settling
test must fire once the full recursion has reached its rounding floor: states
that are exact lags of series observed without error (or with a tiny error),
larger dense models, chains of copied states that close into loops, in mixed
units, at every instruction-set level; and a slowly converging series with
lags, where it must wait; runs that start at their fixed point with a slow
mode, which must wait as long as the closed loop takes to settle; and series
that cancel in S, which must run in full. The reference is the full
recursion (the extended filter with the affine measurement runs every
period), and a long-double recursion where S stands at its rounding."""

import json

import numpy as np
import pytest
from scipy.linalg import solve_discrete_are

from capped import LOWER_LEVELS, run_capped
from test_kalman_generic import KEYS, assert_close, frozen_from, in_state_units, make_model, run, run_full


def dense_model(n, m, k, T, seed):
    """The benchmark's larger models: A random with spectral radius 0.9, B and
    C standard normal, Q = I, R = 0.5 I, x0 = 0, P0 = I, noise observations."""
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.9 / np.max(np.abs(np.linalg.eigvals(A)))
    B = r.standard_normal((n, k))
    C = r.standard_normal((m, n))
    y = r.standard_normal((T, m))
    return dict(A=A, B=B, C=C, d=np.zeros(m), Q=np.eye(k), R=0.5 * np.eye(m), y=y, x0=np.zeros(n), P0=np.eye(n))


def exact_lags(n, T, r_meas=0.0, feedback=False, seed=0):
    """A VAR core of n/2 states driven by as many shocks, its first two states
    observed with an error of variance r_meas, and n/2 states that are exact
    lags of those two series (lag 1 of each, then lag 2, ...; A[i, j] = 1).
    With feedback the lags enter the core's equations as well, as in a VAR
    in companion form."""
    r = np.random.default_rng(seed)
    c = n // 2
    A = np.zeros((n, n))
    A[:c, :c] = r.standard_normal((c, c))
    if feedback:
        A[:c, c:] = 0.3 * r.standard_normal((c, n - c)) / np.sqrt(n)
    for j in range(n - c):
        A[c + j, j if j < 2 else c + j - 2] = 1.0
    while np.max(np.abs(np.linalg.eigvals(A))) > 0.9:  # stable, so the series stay near zero
        A[:c] *= 0.98
    B = np.zeros((n, c))
    B[:c] = r.standard_normal((c, c))
    C = np.zeros((2, n))
    C[0, 0] = C[1, 1] = 1.0
    x, y = np.zeros(n), np.zeros((T, 2))
    for t in range(T):
        x = A @ x + B @ r.standard_normal(c)
        y[t] = C @ x + np.sqrt(r_meas) * r.standard_normal(2)
    return dict(A=A, B=B, C=C, d=np.zeros(2), Q=np.eye(c), R=r_meas * np.eye(2), y=y, x0=np.zeros(n), P0=np.eye(n))


def copy_loops(T, extra=0, seed=0):
    """Rows of A with a single entry that close into loops: a random walk (its
    own source) with two exact lags of it, a signed cyclic shift of four
    states with a shock on one and that one observed exactly, and a pair that
    copy each other with gain 1.5 (an expanding two-cycle), observed with
    noise; then `extra` states of a dense stable block driven by the walk."""
    n = 9 + extra
    r = np.random.default_rng(seed)
    A = np.zeros((n, n))
    A[0, 0] = A[1, 0] = A[2, 1] = 1.0
    A[3, 4] = A[4, 5] = A[5, 6] = 1.0
    A[6, 3] = -1.0
    A[7, 8], A[8, 7] = 1.5, 1.0
    if extra:
        blk = r.standard_normal((extra, extra))
        A[9:, 9:] = 0.8 * blk / np.max(np.abs(np.linalg.eigvals(blk)))
        A[9:, 0] = 0.1
    k = 3 + extra
    B = np.zeros((n, k))
    B[0, 0], B[3, 1], B[7, 2] = 1.0, 0.5, 1.0
    B[9:, 3:] = np.eye(extra)
    m = 3 + (extra > 0)
    C = np.zeros((m, n))
    C[0, 0] = C[1, 3] = C[2, 7] = 1.0
    C[2, 8] = 0.3
    if extra:
        C[3, 9:] = 1.0
    Rm = np.diag([1.0, 0.0, 0.5, 0.2][:m])
    return dict(
        A=A, B=B, C=C, d=np.zeros(m), Q=np.eye(k), R=Rm, y=r.standard_normal((T, m)), x0=np.zeros(n), P0=np.eye(n)
    )


def slow_series_with_lags(lags, T, a=0.995, seed=0):
    """An AR(1) series with a root near one, small shocks and noisy observations,
    so that its variance creeps towards the steady state, and `lags` exact
    lags of it."""
    n = 1 + lags
    A = np.zeros((n, n))
    A[0, 0] = a
    for j in range(lags):
        A[1 + j, j] = 1.0
    B = np.zeros((n, 1))
    B[0, 0] = 0.01
    C = np.zeros((1, n))
    C[0, 0] = 1.0
    y = np.random.default_rng(seed).standard_normal((T, 1))
    return dict(A=A, B=B, C=C, d=np.zeros(1), Q=np.eye(1), R=np.eye(1), y=y, x0=np.zeros(n), P0=np.eye(n))


def few_shocks(n_core, lags, T, seed=0):
    """A dense core driven by one shock, three series observed with an error
    of variance 1e-12 (combinations of core states) and `lags` exact lags,
    with observations that do not come from the model: S has a direction at
    the rounding level of its terms."""
    r = np.random.default_rng(seed)
    n, m = n_core + lags, 3
    A = np.zeros((n, n))
    A[:n_core, :n_core] = r.standard_normal((n_core, n_core))
    A[:n_core, :n_core] *= 0.9 / np.max(np.abs(np.linalg.eigvals(A[:n_core, :n_core])))
    for j in range(lags):
        A[n_core + j, j if j < m else n_core + j - m] = 1.0
    B = np.zeros((n, 1))
    B[:n_core, 0] = r.standard_normal(n_core)
    C = np.zeros((m, n))
    C[:, :n_core] = 0.3 * r.standard_normal((m, n_core))
    C[np.arange(m), np.arange(m)] += 1.0
    y = 3 * r.standard_normal((T, m))
    return dict(A=A, B=B, C=C, d=np.zeros(m), Q=np.eye(1), R=1e-12 * np.eye(m), y=y, x0=np.zeros(n), P0=np.eye(n))


def in_units(out, D):
    """Histories in units where state i is D_i times smaller (observations and
    shocks keep theirs)."""
    DD = np.outer(D, D)
    return [out[0] / D, out[1] / D, out[2] / DD, out[3] / DD, *out[4:10]]


def tail_against_full(mod, symmetrize=True, D=None):
    """Runs the filter and the full recursion; both succeed, the log-likelihood
    agrees within 1e-12 and every history within 1e-11 of its largest entry
    in the units of D (none: as given). Returns the filter's histories and
    the period its tail started (None without a tail)."""
    status, out = run(mod, symmetrize=symmetrize)
    full_status, full = run_full(mod, symmetrize=symmetrize)
    assert status == full_status == 0
    assert out[-1] == pytest.approx(full[-1], rel=1e-12)
    if D is None:
        assert_close(out[:10], full[:10], 1e-11, "full")
    else:
        assert_close(in_units(out, D), in_units(full, D), 1e-11, "full, in units")
    return out, frozen_from(out[2])


# ------------------------------------------------------------ where the tail must start

# n = 8 runs the small-size loop, 12 the generic loop with the settling test in
# plain code, 20 and 40 the one on the vector kernel.
LAG_SIZES = [8, 12, 20, 40]
LAG_CASES = [
    dict(r_meas=0.0, feedback=False, symmetrize=True),
    dict(r_meas=1e-12, feedback=False, symmetrize=True),
    dict(r_meas=1e-6, feedback=False, symmetrize=True),
    dict(r_meas=1e-2, feedback=False, symmetrize=True),
    dict(r_meas=0.0, feedback=True, symmetrize=True),
    dict(r_meas=0.0, feedback=False, symmetrize=False),
    dict(r_meas=1e-12, feedback=True, symmetrize=False),
]


@pytest.mark.parametrize("case", LAG_CASES, ids=lambda c: "-".join(f"{k}={v}" for k, v in c.items()))
@pytest.mark.parametrize("n", LAG_SIZES)
def test_exact_lags_start_the_tail(n, case):
    # The lags' variances are rounding noise of the size of the series'
    # updates; measured against those updates they settle with the rest.
    T = 300
    mod = exact_lags(n, T, case["r_meas"], case["feedback"], seed=n)
    out, t0 = tail_against_full(mod, case["symmetrize"])
    assert t0 is not None and t0 < T // 2, t0
    if case["r_meas"] == 0.0:  # the lags are known exactly: their variances are noise
        lag = n // 2 + 2
        assert np.abs(out[2][-1, lag, lag]) < 1e-12 * np.abs(out[2][-1, 0, 0])


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n,m,k", [(16, 4, 4), (24, 6, 6), (40, 8, 8), (56, 9, 7)])
def test_dense_models_start_the_tail(n, m, k, symmetrize):
    # The benchmark's models: the change falls to its noise floor, a few
    # sqrt(n) ulps of the products' terms, well within T = 200.
    _, t0 = tail_against_full(dense_model(n, m, k, 200, seed=n), symmetrize)
    assert t0 is not None and t0 < 180, t0


@pytest.mark.parametrize("extra", [0, 4, 11])
def test_loops_of_copied_states(extra):
    # Chains that end in a loop (a random walk, a signed shift, an expanding
    # pair) are cut there: the scales stay finite, the tail starts, and only
    # once the full recursion has stopped moving beyond rounding. extra = 0 and
    # 4 run the small-size and generic plain loops, 11 the vector kernel.
    T = 400
    mod = copy_loops(T, extra)
    _, full = run_full(mod)
    out, t0 = tail_against_full(mod)
    assert t0 is not None and t0 < T // 2, t0
    scale = np.abs(full[2][t0:]).max()
    assert np.abs(full[2][t0:] - full[2][t0]).max() <= 1e-13 * scale


@pytest.mark.parametrize("lags", [4, 12, 20])
def test_slow_series_with_lags_waits(lags):
    # The lags inherit the size of the series' terms, not a licence to start
    # early: the series still creeps, and the tail waits until the full
    # recursion has stopped moving beyond rounding.
    mod = slow_series_with_lags(lags, 2000)
    _, full = run_full(mod)
    _, t0 = tail_against_full(mod)
    assert t0 is not None and t0 > 1000, t0
    scale = np.abs(full[2]).max()
    assert np.abs(full[2][t0:] - full[2][t0]).max() <= 1e-13 * scale
    # Slower still: no tail within the run.
    _, t0 = tail_against_full(slow_series_with_lags(lags, 400, a=0.999))
    assert t0 is None


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("n_core,lags", [(9, 5), (16, 6)])
def test_unresolved_innovations_run_in_full(n_core, lags, seed):
    # More series than shocks, observed with a tiny error: S is rounding noise
    # in some direction, and a reused S would move the log-likelihood by parts
    # in a thousand. The covariances settle, but the loop goes on in full. (The
    # shock estimates pass through S^-1 in that direction, and the two filters
    # build their shock projections differently: they are left out.)
    mod = few_shocks(n_core, lags, 400, seed)
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    assert out[-1] == pytest.approx(full[-1], rel=1e-12)
    assert_close(out[:9], full[:9], 1e-11)


def at_fixed_point(n, m, T, seed):
    """States mixing a unit root, a root of 0.9999 and faster ones (a random
    rotation of the roots), small shocks, series seen with noise, started at
    the Riccati fixed point (P0 the steady filtered covariance from SciPy's
    solver): the recursion moves at the rounding level of its terms from the
    first period, and what moves, moves at the pace of the closed loop's slow
    mode."""
    r = np.random.default_rng(seed)
    q, _ = np.linalg.qr(r.standard_normal((n, n)))
    A = q @ np.diag(np.r_[1.0, 0.9999, r.uniform(0.3, 0.95, n - 2)]) @ q.T
    B = 10 ** r.uniform(-3, -1) * r.standard_normal((n, n))
    C = r.standard_normal((m, n))
    Rm = 10 ** r.uniform(0, 4) * np.eye(m)
    X = solve_discrete_are(A.T, C.T, B @ B.T, Rm)
    Pf = X - X @ C.T @ np.linalg.solve(C @ X @ C.T + Rm, C @ X)
    y = r.standard_normal((T, m))
    return dict(A=A, B=B, C=C, d=np.zeros(m), Q=np.eye(n), R=Rm, y=y, x0=np.zeros(n), P0=(Pf + Pf.T) / 2)


def in_own_units(P, full):
    """Covariances divided by sqrt(P_ii P_jj), with P_ii the largest variance
    of state i over the full recursion."""
    sd = np.sqrt(np.abs(np.einsum("tii->ti", full))).max(axis=0)
    return P / np.outer(sd, sd)


# Seeds (sizes) where a tail from period 2 ended up to 8e-12 off; the last
# two wait and start late.
FIXED_POINT = [(4, 7, 3), (33, 8, 2), (34, 2, 1), (20, 8, 1), (43, 22, 2), (47, 13, 3), (26, 8, 2), (50, 28, 3)]


@pytest.mark.parametrize("T", [3000, 120])
@pytest.mark.parametrize("seed,n,m", FIXED_POINT)
def test_start_at_the_fixed_point(seed, n, m, T):
    # The change stands at the rounding level from the first period, and the
    # fall of the change shows nothing. The closed loop's decay time (some
    # 5000 periods here) tells how much of the slow mode's movement is still
    # to come, or the periods left where they are fewer: the tail waits for
    # it, and starts (if at all) only where the full recursion stays within
    # its own rounding to the end.
    mod = at_fixed_point(n, m, T, seed)
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    assert out[-1] == pytest.approx(full[-1], rel=1e-12)
    assert np.abs(in_own_units(out[2] - full[2], full[2])).max() <= 1e-12
    assert np.abs(in_own_units(out[3] - full[3], full[3])).max() <= 1e-12
    assert_close(out[:9], full[:9], 1e-11)
    t0 = frozen_from(out[2])
    if t0 is not None:
        assert t0 > 100 or T < 1000
        assert np.abs(in_own_units(full[2][t0:] - full[2][t0], full[2])).max() <= 1e-12


LD = np.longdouble


def ld_loglik(mod):
    """The log-likelihood of the full recursion in long double (64-bit
    significand): the same steps with S^-1 from the factor of S."""
    A, B, C, d, Q, Rm, y = (np.array(mod[key], dtype=LD) for key in "A B C d Q R y".split())
    x, P = np.array(mod["x0"], dtype=LD), np.array(mod["P0"], dtype=LD)
    n, m = A.shape[0], C.shape[0]
    BQB = B @ Q @ B.T
    ll = LD(0)
    for t in range(y.shape[0]):
        x, P = A @ x, A @ P @ A.T + BQB
        v = y[t] - C @ x - d
        S = C @ P @ C.T + Rm
        L = np.zeros((m, m), dtype=LD)
        for i in range(m):
            for j in range(i + 1):
                s = S[i, j] - L[i, :j] @ L[j, :j]
                L[i, j] = np.sqrt(s) if i == j else s / L[j, j]
        Linv = np.zeros((m, m), dtype=LD)
        for j in range(m):  # column j of L^-1
            for i in range(j, m):
                Linv[i, j] = ((i == j) - L[i, j:i] @ Linv[j:i, j]) / L[i, i]
        u = Linv @ v
        K = P @ C.T @ Linv.T @ Linv
        x = x + K @ v
        IKC = np.eye(n, dtype=LD) - K @ C
        P = IKC @ P @ IKC.T + K @ Rm @ K.T
        ll += -0.5 * (2 * np.sum(np.log(np.diag(L))) + u @ u + m * LD(1.8378770664093453))
    return float(ll)


def cancelling_rows(kind, r_meas, T, seed=0):
    """Series whose rows of C cancel in S, observed with an error of variance
    r_meas: five series of three states (two combinations of the series have
    no state in them); or five series of two states, two of each (one pair
    with loadings of one sign, one of mixed signs) and their sum, beside a
    third state, which feeds the first, seen by a sixth series with unit
    noise. S's weakest direction is r_meas against terms of unit size;
    observations from the model."""
    r = np.random.default_rng(seed)
    if kind == "wide":
        A, C, R_diag = np.diag([0.9, 0.5, 0.3]), r.standard_normal((5, 3)), np.full(5, r_meas)
    else:
        A = np.array([[0.9, 0.1, 0.3], [0.0, 0.7, 0.0], [0.0, 0.0, 0.95]])
        C = np.zeros((6, 3))
        C[:5, :2] = [[0.7, 0.0], [1.3, 0.0], [0.0, 0.7], [0.0, -1.3], [1.0, 1.0]]
        C[5, 2] = 1.0
        R_diag = np.r_[np.full(5, r_meas), 1.0]
    n, m = A.shape[0], C.shape[0]
    x, y = np.zeros(n), np.empty((T, m))
    for t in range(T):
        x = A @ x + r.standard_normal(n)
        y[t] = C @ x + np.sqrt(R_diag) * r.standard_normal(m)
    return dict(A=A, B=np.eye(n), C=C, d=np.zeros(m), Q=np.eye(n), R=np.diag(R_diag), y=y, x0=np.zeros(n), P0=np.eye(n))


@pytest.mark.skipif(np.finfo(LD).eps > 1e-18, reason="long double is double here")
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("kind,r_meas", [("wide", 1e-12), ("wide", 1e-10), ("pairs", 1e-14), ("pairs", 1e-12)])
def test_cancelling_rows_run_in_full(kind, r_meas, seed):
    # Where rows of C cancel, S's weakest direction is the rounding of the
    # products C P C' (not the rounding that P carries, which cancels with
    # them): the full recursion's log-likelihood is itself off a long-double
    # recursion by parts in 1e9 to 1e5, and a reused S would add its own
    # error. The loop goes on in full: the same as the full recursion, so
    # never worse than it. (Five series: the generic loops, whose arithmetic
    # the extended filter shares.)
    mod = cancelling_rows(kind, r_meas, 400, seed)
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    assert out[-1] == pytest.approx(full[-1], rel=1e-12)
    # The standardised innovations (and shock estimates) read S^-1 in its
    # weakest direction, which magnifies the two filters' different roundings
    # of C x + d: the covariances and the rest must agree.
    for j, key in enumerate(KEYS[:9]):
        if key != "std_innov":
            atol = 1e-11 * np.abs(full[j]).max()
            np.testing.assert_allclose(out[j], full[j], rtol=0, atol=atol, err_msg=key)
    exact = ld_loglik(mod)
    assert abs(out[-1] - exact) <= abs(full[-1] - exact) + 1e-12 * abs(exact)


@pytest.mark.parametrize("n,m,k", [(1, 5, 1), (2, 6, 2), (3, 12, 2), (4, 7, 3), (5, 5, 5), (12, 16, 2), (5, 1, 1)])
def test_few_states_many_series(n, m, k):
    # The settling test's scratch at its edges (fewer states than the arena
    # slices it borrows, more series than states): the tail starts and agrees
    # with the full recursion.
    mod = make_model(n, m, k, 300, seed=60 + n + m, rho=0.8)
    out, t0 = tail_against_full(mod)
    assert t0 is not None and t0 < 100, t0


# ------------------------------------------------------------ units


@pytest.mark.parametrize("feedback", [False, True])
@pytest.mark.parametrize("n", [8, 12, 20])
def test_exact_lags_in_mixed_units(n, feedback):
    # States in units 1e-6 ... 1e6 apart: the lags' rows of A are no longer
    # ones, the chains and the tail are the same, and the results those of the
    # full recursion in each state's units.
    mod = exact_lags(n, 300, feedback=feedback, seed=n)
    D = 10.0 ** np.random.default_rng(n).uniform(-6, 6, n)
    _, t0 = tail_against_full(in_state_units(mod, D), D=D)
    assert t0 is not None and t0 < 150, t0


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n", [8, 12, 20])
def test_exact_lags_invariant_to_units(n, symmetrize):
    # With powers of two the recursion does the same arithmetic up to those
    # powers: the tail starts in the same period and every output is the same.
    mod = exact_lags(n, 300, r_meas=1e-12, seed=n)
    mod["x0"] = np.random.default_rng(n).standard_normal(n)
    status, base = run(mod, symmetrize=symmetrize)
    t0 = frozen_from(base[2])
    assert status == 0 and t0 is not None
    for e in [np.arange(n) - n // 2, np.random.default_rng(n).integers(-30, 31, n)]:
        D = 2.0**e
        status, out = run(in_state_units(mod, D), symmetrize=symmetrize)
        assert status == 0 and frozen_from(out[2]) == t0, e
        assert out[-1] == base[-1]
        for key, got, want in zip(KEYS, in_units(out, D), base[:10]):
            np.testing.assert_array_equal(got, want, err_msg=f"{key} e={e}")


# ------------------------------------------------------------ every instruction-set level

LEVEL_MODELS = [
    ("exact_lags", dict(n=8, T=300, seed=8)),
    ("exact_lags", dict(n=12, T=300, r_meas=1e-12, seed=12)),
    ("exact_lags", dict(n=20, T=300, feedback=True, seed=20)),
    ("exact_lags", dict(n=40, T=300, seed=40)),
    ("dense_model", dict(n=56, m=9, k=7, T=200, seed=56)),
    ("dense_model", dict(n=16, m=4, k=4, T=200, seed=16)),
    ("copy_loops", dict(T=400, extra=11)),
    ("slow_series_with_lags", dict(lags=12, T=2000)),
]
# The levels' products differ in their last bits (fused multiply-adds), and
# so do the changes. Where the change settles at its noise floor near the
# tolerance (the dense model) or creeps across it over many periods (the slow
# series), that can move the start by up to the settling span (at most 16
# periods; 3 apart between AVX2 and the baseline here); elsewhere it is the
# same period. The results agree to rounding either way.
NEAR_FLOOR = {"slow_series_with_lags": 16, "dense_model": 16}

# The child filters the parent's own arrays: models drawn in each process
# could differ in their last bits (NumPy's linear algebra has levels of its
# own, and under emulation the parent runs NumPy's baseline code).
LEVEL_SCRIPT = r"""
import json, sys
import numpy as np
import test_kalman_steady as s
models = np.load(sys.argv[2])
res = {}
for i, keys in enumerate(json.loads(sys.argv[1])):
    _, out = s.run({key: models[f"{i}_{key}"] for key in keys})
    for j, a in enumerate(out[:10]):
        res[f"{i}_{j}"] = a
    res[f"{i}_ll"] = np.array(out[-1])
np.savez(sys.argv[3], **res)
print("ok")
"""


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_same_start_at_every_level(level, tmp_path):
    # The baseline and AVX2 versions of the loops and kernels start the tail
    # in the same period as the best version on this processor (the settling
    # test is the same computation at every level), with the same results to
    # rounding.
    mods = [globals()[name](**kw) for name, kw in LEVEL_MODELS]
    models, path = tmp_path / "models.npz", tmp_path / "out.npz"
    np.savez(models, **{f"{i}_{key}": v for i, mod in enumerate(mods) for key, v in mod.items()})
    run_capped(level, LEVEL_SCRIPT, json.dumps([list(mod) for mod in mods]), str(models), str(path))
    got = np.load(path)
    for i, ((name, kw), mod) in enumerate(zip(LEVEL_MODELS, mods)):
        _, out = run(mod)
        capped = [got[f"{i}_{j}"] for j in range(10)]
        t0, t0_capped = frozen_from(out[2]), frozen_from(capped[2])
        assert t0 is not None and t0_capped is not None, (name, kw)
        assert abs(t0_capped - t0) <= NEAR_FLOOR.get(name, 0), (name, kw, t0, t0_capped)
        assert float(got[f"{i}_ll"]) == pytest.approx(out[-1], rel=1e-12), (name, kw)
        assert_close(capped, out[:10], 1e-11, f"{name} {kw}")
