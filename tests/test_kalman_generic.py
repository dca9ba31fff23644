"""The generic linear and extended filter loops (sizes beyond the specialised
loops) and the linear filter's steady-state shortcut: against NumPy
transcriptions of the full recursion, against the extended filter with an
affine measurement (which runs the same recursion without the shortcut),
against statsmodels, at the edges of the kernels' blocking, at every
instruction-set level, and on the paths where the shortcut must not change
anything: NaN observations, jitter, no shocks, slow convergence, a late
factorisation failure and runs that end around the period it starts."""

import json
import warnings

import numpy as np
import pytest
from scipy.linalg import solve_triangular
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop

from capped import LOWER_LEVELS, run_capped
from dense_checks import reference_chol
from native import kalman as K
from test_ekf import MAPS, in_state_units, is_power_of_two, meas_params

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

LOG2PI = 1.8378770664093453
KEYS = "x_pred x_filt P_pred P_filt y_pred y_filt innov std_innov S eps_hat".split()


def make_model(n, m, k, T, seed, rho=0.9, simulate=True):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    if n:
        A *= rho / max(1e-12, np.max(np.abs(np.linalg.eigvals(A))))
    B = r.standard_normal((n, k))
    C = r.standard_normal((m, n)) / np.sqrt(max(n, 1))
    d = r.standard_normal(m)
    q = r.standard_normal((k, k))
    Q = q @ q.T + 0.5 * np.eye(k)
    rr = r.standard_normal((m, m))
    Rm = 0.3 * (rr @ rr.T) + 0.2 * np.eye(m)
    x0 = r.standard_normal(n)
    p = r.standard_normal((n, n))
    P0 = p @ p.T + np.eye(n)
    y = r.standard_normal((T, m))
    if simulate:
        x = x0.copy()
        for t in range(T):
            x = A @ x + (B @ r.multivariate_normal(np.zeros(k), Q) if k else 0.0)
            y[t] = C @ x + d + r.multivariate_normal(np.zeros(m), Rm) if m else y[t]
    return dict(A=A, B=B, C=C, d=d, Q=Q, R=Rm, y=y, x0=x0, P0=P0)


def dims(mod):
    n, k = mod["B"].shape
    return n, mod["C"].shape[0], k


def in_observable_units(mod, i, s):
    """The model with series i in units s times smaller: its row of C, its
    entry of d, its row and column of R and its column of y times s."""
    out = {key: np.array(v, dtype=np.float64) for key, v in mod.items()}
    out["C"][i] *= s
    out["d"][i] *= s
    out["R"][i] *= s
    out["R"][:, i] *= s
    out["y"][:, i] *= s
    return out


def run(mod, T=None, symmetrize=True, jitter=0.0, **kw):
    kw.setdefault("return_shocks", True)
    return kalman_hot_loop(*K.linear_args(mod, T), symmetrize, jitter, **kw)


def run_full(mod, symmetrize=True, jitter=0.0):
    """The same recursion without the shortcut: the extended filter with the
    affine measurement C x + d runs the generic kernels on every period."""
    meas, jac = MAPS["affine"]
    params = meas_params(mod["C"], mod["d"])
    return ekf_hot_loop(*K.ekf_args(mod, meas, jac, params), symmetrize, jitter, True, True, True)


def reference(mod, symmetrize=True, jitter=0.0, T=None, H=None, h=None):
    """The filter transcribed in NumPy, in the order of the building blocks
    (Joseph form, symmetrising after each covariance when asked). With h and
    H given, the extended filter with measurement h and Jacobian H. Returns
    (status, histories, log-likelihood, per-period terms)."""
    A, B, C, d, Q, Rm, y = (mod[key] for key in "A B C d Q R y".split())
    n, m, k = dims(mod)
    T = y.shape[0] if T is None else T
    sym = (lambda M: (M + M.T) / 2) if symmetrize else (lambda M: M)
    BQB = B @ Q @ B.T
    BQB = (BQB + BQB.T) / 2
    x, P = mod["x0"], mod["P0"]
    out = {key: [] for key in KEYS}
    terms = []
    status = 0
    for t in range(T):
        xp = A @ x
        Pp = sym(A @ P @ A.T + BQB)
        yp, Hm = (C @ xp + d, C) if h is None else (h(xp), H(xp))
        v = y[t] - yp
        S = sym(Hm @ Pp @ Hm.T + Rm)
        L = reference_chol(S, jitter, unit_free=True)
        if L is None:
            status = -3
            break
        u = solve_triangular(L, v, lower=True)
        siv = solve_triangular(L.T, u, lower=False)
        PHt = Pp @ Hm.T
        Kg = solve_triangular(L.T, solve_triangular(L, PHt.T, lower=True), lower=False).T
        xf = xp + Kg @ v
        IKH = np.eye(n) - Kg @ Hm
        Pf = sym(IKH @ Pp @ IKH.T + Kg @ Rm @ Kg.T)
        terms.append(-0.5 * (2 * np.sum(np.log(np.diag(L))) + v @ siv + m * LOG2PI))
        yf = C @ xf + d if h is None else h(xf)
        for key, val in zip(KEYS, (xp, xf, Pp, Pf, yp, yf, v, u, S, Q @ B.T @ Hm.T @ siv)):
            out[key].append(val)
        x, P = xf, Pf
    shapes = dict(
        x_pred=(n,),
        x_filt=(n,),
        P_pred=(n, n),
        P_filt=(n, n),
        y_pred=(m,),
        y_filt=(m,),
        innov=(m,),
        std_innov=(m,),
        S=(m, m),
        eps_hat=(k,),
    )
    hists = [np.array(out[key]).reshape((len(out[key]),) + shapes[key]) for key in KEYS]
    return status, hists, float(np.sum(terms)), terms


def assert_close(got, want, rtol, what=""):
    """Histories agree to rtol relative to each history's largest entry."""
    for key, g, w in zip(KEYS, got, want):
        assert g.shape == w.shape, (what, key)
        scale = max(np.nanmax(np.abs(w), initial=0.0), 1e-300)
        np.testing.assert_allclose(g, w, rtol=0, atol=rtol * scale, err_msg=f"{what} {key}")


def frozen_from(P_pred):
    """First period from which the stored predicted covariance never changes
    again (the steady-state tail repeats it), or None."""
    T = len(P_pred)
    t = T - 1
    while t > 0 and np.array_equal(P_pred[t - 1], P_pred[T - 1]):
        t -= 1
    return t if t < T - 2 else None


# ------------------------------------------------------------ generic sizes

# Sizes outside the specialised loops (n > 10 or m > 4, or a zero dimension),
# chosen to leave every remainder of the register blocks (rows in eights,
# sixes, fours, twos and ones; columns in whole, half and single vectors).
GENERIC = [
    (11, 1, 1),
    (13, 5, 2),
    (17, 3, 0),
    (23, 7, 4),
    (1, 5, 1),
    (2, 6, 2),
    (31, 9, 5),
    (40, 8, 8),
    (12, 0, 2),
    (0, 3, 1),
    (19, 13, 3),
    (5, 5, 5),
]


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n,m,k", GENERIC)
def test_generic_against_numpy(n, m, k, symmetrize):
    T = 30
    mod = make_model(n, m, k, T, seed=1000 + 31 * n + 7 * m + k)
    if not symmetrize and n > 1:  # an asymmetric start stays asymmetric
        mod["P0"] = mod["P0"] + 0.2 * np.triu(np.ones((n, n)), 1)
    status, out = run(mod, symmetrize=symmetrize)
    ref_status, want, loglik, _ = reference(mod, symmetrize=symmetrize)
    assert status == ref_status == 0
    assert out[-1] == pytest.approx(loglik, rel=1e-11, abs=1e-12)
    assert_close(out[:10], want, 1e-10)
    if symmetrize:
        for cov in (out[2], out[3], out[8]):
            assert np.array_equal(cov, cov.transpose(0, 2, 1))
    elif n > 1:
        assert not np.array_equal(out[2][0], out[2][0].T)
    # Without histories the log-likelihood is the same.
    assert run(mod, symmetrize=symmetrize, store_history=False)[1][-1] == out[-1]


@pytest.mark.parametrize("n,m,k", [(16, 4, 4), (24, 6, 6), (40, 8, 8)])
@pytest.mark.parametrize("tolerance", [None, 0])
def test_large_sizes_against_statsmodels(n, m, k, tolerance):
    T = 200
    mod = make_model(n, m, k, T, seed=n, simulate=False)
    kf = KalmanFilter(k_endog=m, k_states=n, k_posdef=k)
    kf.bind(np.ascontiguousarray(mod["y"]))
    kf["design"], kf["obs_intercept"], kf["obs_cov"] = mod["C"], mod["d"], mod["R"]
    kf["transition"], kf["selection"], kf["state_cov"] = mod["A"], mod["B"], mod["Q"]
    A, B, Q = mod["A"], mod["B"], mod["Q"]
    kf.initialize_known(A @ mod["x0"], A @ mod["P0"] @ A.T + B @ Q @ B.T)
    if tolerance is not None:
        kf.tolerance = tolerance
    res = kf.filter()
    status, out = run(mod)
    assert status == 0
    assert out[-1] == pytest.approx(res.llf, rel=1e-10)
    tol = dict(rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(out[0], res.predicted_state[:, :T].T, **tol)
    np.testing.assert_allclose(out[2], res.predicted_state_cov[:, :, :T].transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(out[1], res.filtered_state.T, **tol)
    np.testing.assert_allclose(out[3], res.filtered_state_cov.transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(out[8], res.forecasts_error_cov.transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(out[7], res.standardized_forecasts_error.T, **tol)


# ------------------------------------------------------------ the steady-state shortcut

# Specialised and generic sizes whose covariance settles well within T.
SETTLING = [(2, 1, 1), (4, 2, 2), (10, 3, 4), (13, 5, 3), (16, 4, 4), (24, 6, 6)]


@pytest.mark.parametrize("jitter", [0.0, 0.3])
@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n,m,k", SETTLING)
def test_steady_state_is_the_full_recursion(n, m, k, symmetrize, jitter):
    T = 300
    mod = make_model(n, m, k, T, seed=50 + n, rho=0.8)
    status, out = run(mod, symmetrize=symmetrize, jitter=jitter)
    full_status, full = run_full(mod, symmetrize=symmetrize, jitter=jitter)
    assert status == full_status == 0
    t0 = frozen_from(out[2])
    assert t0 is not None and t0 < T // 2, "the shortcut should have started"
    assert frozen_from(full[2]) is None or frozen_from(full[2]) > t0
    # Every output stays within rounding of the full recursion, and of NumPy.
    assert out[-1] == pytest.approx(full[-1], rel=1e-13)
    assert_close(out[:10], full[:10], 1e-12, "full")
    ref_status, want, loglik, _ = reference(mod, symmetrize=symmetrize, jitter=jitter)
    assert out[-1] == pytest.approx(loglik, rel=1e-11)
    assert_close(out[:10], want, 1e-10, "numpy")
    # The reused covariances are the settled ones: the full recursion has
    # stopped moving beyond rounding by then.
    scale = np.abs(full[2][t0:]).max()
    assert np.abs(full[2][t0:] - out[2][t0:]).max() <= 1e-13 * scale


def test_shortcut_is_causal_around_its_start():
    # Runs that end just before, at and just after the period the shortcut
    # starts give exactly the first rows of a long run, with the
    # log-likelihood of their own periods.
    mod = make_model(13, 5, 3, 260, seed=7, rho=0.8)
    _, long = run(mod)
    t0 = frozen_from(long[2])
    assert t0 is not None
    _, _, _, terms = reference(mod)
    for T in sorted({1, 2, t0 - 2, t0 - 1, t0, t0 + 1, t0 + 2, t0 + 3}):
        status, out = run(mod, T=T)
        assert status == 0
        for got, want in zip(out[:10], long[:10]):
            np.testing.assert_array_equal(got, want[:T])
        assert out[-1] == pytest.approx(np.sum(terms[:T]), rel=1e-11)


@pytest.mark.parametrize("n,m,k", [(4, 2, 2), (16, 4, 4)])
@pytest.mark.parametrize("at", [3, 250])
def test_nan_observation_before_and_after_settling(n, m, k, at):
    mod = make_model(n, m, k, 300, seed=11, rho=0.8)
    mod["y"][at, 0] = np.nan
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    assert np.isnan(out[-1]) and np.isnan(full[-1])
    for got, want in zip(out[:10], full[:10]):
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert_close(out[:10], full[:10], 1e-12)
    assert np.all(np.isfinite(out[2])) and np.all(np.isfinite(out[8]))
    assert frozen_from(out[2]) is not None


# A NaN anywhere in the model reaches S (or the states): the factorisation
# lets a NaN pivot through as vexal_chol does, so both filters run to the
# end with a NaN log-likelihood; an infinite variance on S's diagonal fails
# every pivot (-3 in period 0); an infinite observation only spoils the
# log-likelihood.
NONFINITE = [
    ("A", np.nan, 0),
    ("B", np.nan, 0),
    ("C", np.nan, 0),
    ("Q", np.nan, 0),
    ("R", np.nan, 0),
    ("P0", np.nan, 0),
    ("x0", np.nan, 0),
    ("R", np.inf, -3),
    ("y", np.inf, 0),
]


@pytest.mark.parametrize("n,m,k", [(4, 2, 2), (13, 5, 3)])
@pytest.mark.parametrize("key,value,want", NONFINITE)
def test_nonfinite_model(n, m, k, key, value, want):
    mod = make_model(n, m, k, 40, seed=9)
    mod[key] = np.array(mod[key], copy=True)
    mod[key].flat[0] = value
    for status, out in (run(mod), run_full(mod)):
        assert status == want
        if want == 0:
            assert not np.isfinite(out[-1])
        else:
            assert out[-1] == 0.0 and not any(h.any() for h in out[:10])


@pytest.mark.parametrize("n,m", [(3, 2), (14, 5)])
def test_no_shocks_decays_without_settling_early(n, m):
    # Without shocks the covariance decays geometrically towards zero: it
    # keeps changing relative to itself and must be followed period by period.
    mod = make_model(n, m, 0, 200, seed=4, rho=0.9)
    status, out = run(mod)
    ref_status, want, loglik, _ = reference(mod)
    assert status == ref_status == 0
    assert out[-1] == pytest.approx(loglik, rel=1e-11)
    for t in range(1, 200):
        assert not np.array_equal(out[2][t], out[2][t - 1])
    for key, got, w in zip(KEYS, out[:10], want):
        if key in ("P_pred", "P_filt"):  # relative per period: the values shrink
            for t in range(200):
                np.testing.assert_allclose(got[t], w[t], rtol=0, atol=1e-9 * np.abs(w[t]).max())


def slow_model(n, m, k, T, rho, seed):
    # A transition with an eigenvalue near one in a weakly observed direction:
    # the covariance creeps towards its steady state.
    r = np.random.default_rng(seed)
    q, _ = np.linalg.qr(r.standard_normal((n, n)))
    A = q @ np.diag(np.linspace(rho, 0.5, n)) @ q.T
    return dict(
        A=A,
        B=0.1 * r.standard_normal((n, k)),
        C=0.05 * r.standard_normal((m, n)),
        d=np.zeros(m),
        Q=np.eye(k),
        R=np.eye(m),
        y=r.standard_normal((T, m)),
        x0=np.zeros(n),
        P0=np.eye(n),
    )


@pytest.mark.parametrize("n,m,k", [(6, 2, 2), (12, 5, 3)])
def test_slow_convergence(n, m, k):
    mod = slow_model(n, m, k, 2000, 0.99, seed=1)
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    t0 = frozen_from(out[2])
    assert t0 is not None and t0 > 500
    scale = np.abs(full[2]).max()
    # When the shortcut starts the full recursion has a long way to go in
    # periods, but not beyond rounding.
    assert np.abs(full[2][t0:] - full[2][t0]).max() <= 1e-12 * scale
    assert out[-1] == pytest.approx(full[-1], rel=1e-12)
    assert_close(out[:10], full[:10], 1e-11)
    # Slower still: no shortcut within the run, and the same as the full loop.
    mod = slow_model(n, m, k, 400, 0.999, seed=1)
    _, out = run(mod)
    _, full = run_full(mod)
    assert frozen_from(out[2]) is None
    assert_close(out[:10], full[:10], 1e-13)


def turning_model(n, m, k, T):
    """State 0 is an AR(1) seen by series 0 alone with a negative error
    variance: its innovation variance shrinks period by period and turns
    negative in period 15, however the series is scaled (the other states
    and series are a stable block apart from it)."""
    r = np.random.default_rng(5)
    A = np.zeros((n, n))
    A[0, 0] = 0.9
    A[1:, 1:] = 0.5 * np.eye(n - 1) + 0.1 * r.standard_normal((n - 1, n - 1)) / np.sqrt(n)
    B = np.zeros((n, k))
    B[0, 0] = 1.0
    B[1:, 1:] = r.standard_normal((n - 1, k - 1))
    C = np.zeros((m, n))
    C[0, 0] = 1.0
    C[1:, 1:] = r.standard_normal((m - 1, n - 1)) / np.sqrt(n)
    Rm = np.eye(m)
    Rm[0, 0] = -0.28
    P0 = np.eye(n)
    P0[0, 0] = 10.0
    return dict(A=A, B=B, C=C, d=np.zeros(m), Q=np.eye(k), R=Rm, y=r.standard_normal((T, m)), x0=np.zeros(n), P0=P0)


def outgrowing_model(n, m, k, T):
    """State 0 grows by 2 per period and is seen through a huge noise, so that
    its series' innovation variance outgrows the others' by a factor 4 per
    period (1e16 by period 27): in units of its own size it is as well
    conditioned as the rest."""
    r = np.random.default_rng(5)
    A = 0.5 * np.eye(n)
    A[0, 0] = 2.0
    C = np.zeros((m, n))
    C[0, 0] = 1.0
    C[1:, 1:] = r.standard_normal((m - 1, n - 1)) / np.sqrt(n)
    Rm = np.eye(m)
    Rm[0, 0] = 5e14
    return dict(
        A=A,
        B=0.1 * r.standard_normal((n, k)),
        C=C,
        d=np.zeros(m),
        Q=np.eye(k),
        R=Rm,
        y=r.standard_normal((T, m)),
        x0=np.zeros(n),
        P0=np.eye(n),
    )


@pytest.mark.parametrize("n,m,k", [(6, 3, 2), (12, 5, 3)])
def test_late_factorisation_failure(n, m, k):
    mod = turning_model(n, m, k, 60)
    status, out = run(mod)
    ref_status, want, loglik, terms = reference(mod)
    done = len(terms)
    assert status == ref_status == -3 and done == 15
    assert out[-1] == pytest.approx(loglik, rel=1e-12)
    for got, w in zip(out[:10], want):
        np.testing.assert_allclose(got[:done], w, rtol=1e-9, atol=1e-12 * max(1.0, np.abs(w).max()))
        assert not got[done:].any()
    full_status, full = run_full(mod)
    assert full_status == -3 and full[-1] == pytest.approx(out[-1], rel=1e-13)
    # The same failure in other units of the failing series and of its state.
    for s in (1e-8, 2.0**-30, 1e8):
        scaled = in_observable_units(mod, 0, s)
        status, got = run(scaled)
        assert status == -3 and got[-1] == pytest.approx(out[-1] - done * np.log(s), rel=1e-12)
        assert np.any(got[8][done - 1]) and not got[8][done:].any()
        D = np.ones(n)
        D[0] = s
        assert run(in_state_units(mod, D))[0] == -3


@pytest.mark.parametrize("n,m,k", [(6, 3, 2), (12, 5, 3)])
def test_outgrowing_variance_is_no_failure(n, m, k):
    # The largest diagonal entry of S sets no scale for the others: the
    # filter runs to the end, as NumPy does with the same rule.
    mod = outgrowing_model(n, m, k, 60)
    status, out = run(mod)
    ref_status, want, loglik, _ = reference(mod)
    assert status == ref_status == 0
    assert out[-1] == pytest.approx(loglik, rel=1e-10)
    assert_close(out[:10], want, 1e-9)
    full_status, full = run_full(mod)
    assert full_status == 0 and full[-1] == pytest.approx(out[-1], rel=1e-12)


def units_model(pairs, s, T, seed=3):
    """Fast states (A = 0.5, unit shocks) in units of standard deviation sqrt(s)
    and as many slow ones (A = 0.995, shocks of variance 1e-4) in units of
    1/sqrt(s), each observed by its own series in the units of its state:
    x' = D x, y' = D y of the model at s = 1. One pair is uncoupled; more
    pairs couple states within each group and the fast ones into the slow
    ones (the eigenvalues stay the diagonal). Returns the model and D."""
    p = pairs
    n = 2 * p
    r = np.random.default_rng(seed)
    c = 0.05 / np.sqrt(n) * r.standard_normal((n, n)) * (p > 1)
    c[:p, p:] = 0.0
    A = np.diag(np.r_[np.full(p, 0.5), np.full(p, 0.995)]) + np.triu(c, 1)
    A[p:, :p] = c[p:, :p]
    Q = np.diag(np.r_[np.ones(p), np.full(p, 1e-4)])
    x, y = np.zeros(n), np.zeros((T, n))
    for t in range(T):
        x = A @ x + r.multivariate_normal(np.zeros(n), Q)
        y[t] = x + r.standard_normal(n)
    D = np.r_[np.full(p, np.sqrt(s)), np.full(p, 1 / np.sqrt(s))]
    mod = dict(
        A=D[:, None] * A / D,
        B=np.eye(n),
        C=np.eye(n),
        d=np.zeros(n),
        Q=D[:, None] * Q * D,
        R=np.diag(D * D),
        y=y * D,
        x0=np.zeros(n),
        P0=np.diag(np.r_[np.ones(p), np.full(p, 100.0)] * D * D),
    )
    return mod, D


def in_units(out, D, observations=True):
    """Histories in units where state i (and, with observations, series i
    and shock i) is D_i times smaller."""
    one = np.ones(len(D))
    E = D if observations else one
    per = (D, D, D, D, E, E, E, one, E, E)
    return [h / (np.multiply.outer(d, d) if h.ndim == 3 else d) for h, d in zip(out[:10], per)]


# One pair runs the small-size loop; six (n = 12) the generic loop with the
# settling test in plain code, nine (n = 18) the one on the vector kernels.
UNITS_PAIRS = [1, 6, 9]


def check_mixed_units(pairs, s, symmetrize):
    # A slow state in small units beside a fast one in large units: the
    # tail starts only once the slow state has settled on its own scale.
    mod, D = units_model(pairs, s, 1500)
    status, out = run(mod, symmetrize=symmetrize)
    full_status, full = run_full(mod, symmetrize=symmetrize)
    assert status == full_status == 0
    t0 = frozen_from(out[2])
    assert t0 is not None and t0 > 500, (pairs, s, t0)
    assert out[-1] == pytest.approx(full[-1], rel=1e-12), (pairs, s)
    assert_close(in_units(out, D), in_units(full, D), 1e-11, f"pairs={pairs} s={s}")


def check_units_invariance(pairs, symmetrize):
    # x' = D x with D a diagonal of powers of two, the slow states in small
    # units: the full recursion does the same arithmetic up to the powers, so
    # the tail starts in the same period and every output is the same.
    mod, _ = units_model(pairs, 1.0, 1500)
    mod["x0"] = np.random.default_rng(pairs).standard_normal(2 * pairs)
    status, base = run(mod, symmetrize=symmetrize)
    t0 = frozen_from(base[2])
    assert status == 0 and t0 is not None
    p = pairs
    for e in [
        np.r_[np.full(p, 10), np.full(p, -10)],
        np.r_[np.full(p, 20), np.full(p, -20)],
        np.r_[np.arange(p), np.arange(-30, -30 + p)],
    ]:
        D = 2.0**e
        status, out = run(in_state_units(mod, D), symmetrize=symmetrize)
        assert status == 0
        assert frozen_from(out[2]) == t0, (pairs, e)
        assert out[-1] == base[-1], (pairs, e)
        for key, got, want in zip(KEYS, in_units(out, D, observations=False), base[:10]):
            np.testing.assert_array_equal(got, want, err_msg=f"{key} pairs={pairs} e={e}")


def units_checks():
    """Every case of the two checks above, for a run at a capped level."""
    for symmetrize in (True, False):
        for pairs in UNITS_PAIRS:
            for s in (1.0, 1e2, 1e4, 1e6):
                check_mixed_units(pairs, s, symmetrize)
            check_units_invariance(pairs, symmetrize)
    print("ok")


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("s", [1.0, 1e2, 1e4, 1e6])
@pytest.mark.parametrize("pairs", UNITS_PAIRS)
def test_mixed_units_against_full_recursion(pairs, s, symmetrize):
    check_mixed_units(pairs, s, symmetrize)


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("pairs", UNITS_PAIRS)
def test_settling_is_invariant_to_units(pairs, symmetrize):
    check_units_invariance(pairs, symmetrize)


@pytest.mark.parametrize("n,m,k", [(3, 2, 2), (12, 5, 3), (18, 6, 4)])
def test_state_of_zero_variance(n, m, k):
    # A constant state (no shock, known start) keeps a variance of exactly
    # zero: it has settled from the start and does not hold the tail back.
    mod = make_model(n, m, k, 300, seed=n, rho=0.8)
    for key in ("A", "P0"):
        mod[key][0, :] = mod[key][:, 0] = 0.0
    mod["A"][0, 0] = 1.0
    mod["B"][0] = 0.0
    mod["x0"][0] = 2.0
    status, out = run(mod)
    full_status, full = run_full(mod)
    assert status == full_status == 0
    assert not out[2][:, 0, :].any() and not out[2][:, :, 0].any()
    t0 = frozen_from(out[2])
    assert t0 is not None and t0 < 150
    assert out[-1] == pytest.approx(full[-1], rel=1e-13)
    assert_close(out[:10], full[:10], 1e-12)


# ------------------------------------------------------------ changes of units

# Specialised and generic sizes (the last three settle and run the tail
# within T), and changes of units over 24 decades, powers of two among them.
UNIT_SIZES = [(1, 1, 1), (5, 3, 3), (4, 2, 2), (10, 4, 3), (13, 5, 3), (16, 4, 4), (31, 9, 5)]
UNIT_FACTORS = [1e-12, 2.0**-40, 1e-8, 3.7e-3, 1.0 / 3.0, 2.0**7, 1e5, 1e8, 2.0**36, 1e12]


def from_observable_units(out, i, s):
    """Histories of a run with series i in units s times smaller, in the
    original units (the states, the standardised innovations and the shock
    estimates do not depend on the series' units)."""
    back = [np.array(h, copy=True) for h in out[:10]]
    for h in (back[4], back[5], back[6]):  # y_pred, y_filt, innov
        h[:, i] /= s
    back[8][:, i, :] /= s
    back[8][:, :, i] /= s
    return back


def from_state_units(out, D):
    """Histories of a run in units x' = D x, in the original units."""
    DD = np.outer(D, D)
    return [out[0] / D, out[1] / D, out[2] / DD, out[3] / DD, *out[4:10]]


@pytest.mark.parametrize("n,m,k", UNIT_SIZES)
def test_series_in_other_units(n, m, k):
    # One series in units s apart from the others (its variance s^2 apart):
    # the factorisation of S decides on S scaled to a near-unit diagonal, so
    # the status stays 0, the log-likelihood moves by exactly -T log s, and
    # every history transforms; powers of two leave the arithmetic exact.
    T = 150
    mod = make_model(n, m, k, T, seed=700 + n, rho=0.8)
    status, base = run(mod)
    assert status == 0
    t0 = frozen_from(base[2])
    for j, s in enumerate(UNIT_FACTORS):
        i = j % m
        status, out = run(in_observable_units(mod, i, s))
        assert status == 0, (i, s)
        assert out[-1] == pytest.approx(base[-1] - T * np.log(s), rel=1e-10), (i, s)
        back = from_observable_units(out, i, s)
        if is_power_of_two(s):
            for key, got, want in zip(KEYS, back, base[:10]):
                np.testing.assert_array_equal(got, want, err_msg=f"{key} i={i} s={s}")
        else:
            assert_close(back, base[:10], 1e-10, f"i={i} s={s}")
        # The tail starts where the series' units leave the covariances
        # unchanged: in the same period, or within the settling span where
        # rounding decides.
        t = frozen_from(out[2])
        assert (t is None) == (t0 is None) and (t0 is None or abs(t - t0) <= (0 if is_power_of_two(s) else 16))


@pytest.mark.parametrize("n,m,k", UNIT_SIZES)
def test_states_in_other_units(n, m, k):
    # x' = D x with D spread over 24 decades: the log-likelihood is unchanged
    # (bit for bit with powers of two), the histories transform, the status
    # stays 0, and the tail starts in the same period with powers of two.
    T = 150
    mod = make_model(n, m, k, T, seed=800 + n, rho=0.8)
    status, base = run(mod)
    assert status == 0
    t0 = frozen_from(base[2])
    r = np.random.default_rng(n)
    for D in (10.0 ** r.uniform(-12, 12, n), 2.0 ** r.integers(-40, 41, n), np.full(n, 1e8)):
        status, out = run(in_state_units(mod, D))
        assert status == 0, D
        back = from_state_units(out, D)
        t = frozen_from(out[2])
        if all(is_power_of_two(x) for x in D):
            assert out[-1] == base[-1] and t == t0, D
            for key, got, want in zip(KEYS, back, base[:10]):
                np.testing.assert_array_equal(got, want, err_msg=f"{key} D={D}")
        else:
            assert out[-1] == pytest.approx(base[-1], rel=1e-9), D
            assert_close(back, base[:10], 1e-9, f"D={D}")
            assert (t is None) == (t0 is None) and (t0 is None or abs(t - t0) <= 16), (t, t0)


# ------------------------------------------------------------ the extended filter's generic loop


def exp_maps(C, d):
    return (lambda x: np.exp(C @ x) + d), (lambda x: np.exp(C @ x)[:, None] * C)


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n,m,k", [(11, 1, 1), (17, 6, 3), (1, 6, 2), (13, 9, 0), (40, 8, 8), (32, 8, 8)])
def test_ekf_generic_against_numpy(n, m, k, symmetrize):
    T = 25
    mod = make_model(n, m, k, T, seed=300 + n + m, rho=0.8, simulate=False)
    mod["C"] *= 0.3
    mod["B"] *= 0.2
    mod["P0"] = 0.1 * mod["P0"]
    if not symmetrize and n > 1:
        mod["P0"] = mod["P0"] + 0.02 * np.triu(np.ones((n, n)), 1)
    h, H = exp_maps(mod["C"], mod["d"])
    r = np.random.default_rng(n)
    x = mod["x0"] * 0.1
    mod["x0"] = x
    for t in range(T):  # observations from the model keep the innovations moderate
        x = mod["A"] @ x + (mod["B"] @ r.multivariate_normal(np.zeros(k), mod["Q"]) if k else 0.0)
        mod["y"][t] = h(x) + r.multivariate_normal(np.zeros(m), mod["R"])
    meas, jac = MAPS["exp"]
    params = meas_params(mod["C"], mod["d"])
    status, out = ekf_hot_loop(*K.ekf_args(mod, meas, jac, params), symmetrize, 0.0, True, True, True)
    ref_status, want, loglik, _ = reference(mod, symmetrize=symmetrize, h=h, H=H)
    assert status == ref_status == 0
    assert out[-1] == pytest.approx(loglik, rel=1e-10)
    assert_close(out[:10], want, 1e-9)
    if symmetrize:
        for cov in (out[2], out[3], out[8]):
            assert np.array_equal(cov, cov.transpose(0, 2, 1))


# ------------------------------------------------------------ every instruction-set level

LEVEL_CASES = [
    dict(n=n, m=m, k=k, symmetrize=s)
    for (n, m, k) in [(11, 1, 1), (13, 5, 2), (23, 7, 4), (2, 6, 2), (31, 9, 5), (40, 8, 8), (4, 2, 2), (10, 3, 4)]
    for s in (True, False)
]

LEVEL_SCRIPT = r"""
import json, sys
import numpy as np
import test_kalman_generic as g
cases = json.loads(sys.argv[1])
res = {}
for i, c in enumerate(cases):
    mod = g.make_model(c["n"], c["m"], c["k"], 220, seed=i, rho=0.8)
    _, out = g.run(mod, symmetrize=c["symmetrize"])
    _, ekf = g.run_full(mod, symmetrize=c["symmetrize"])
    for j, a in enumerate(out[:10]):
        res[f"{i}_{j}"] = a
    res[f"{i}_ll"] = np.array(out[-1])
    res[f"{i}_ekf"] = ekf[3]
np.savez(sys.argv[2], **res)
print("ok")
"""


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_every_instruction_set_level(level, tmp_path):
    # The baseline and AVX2 versions run in a subprocess that caps the level;
    # they agree with this process's (the best the processor has) to rounding.
    path = tmp_path / "out.npz"
    run_capped(level, LEVEL_SCRIPT, json.dumps(LEVEL_CASES), str(path))
    got = np.load(path)
    for i, c in enumerate(LEVEL_CASES):
        mod = make_model(c["n"], c["m"], c["k"], 220, seed=i, rho=0.8)
        _, out = run(mod, symmetrize=c["symmetrize"])
        _, ekf = run_full(mod, symmetrize=c["symmetrize"])
        assert float(got[f"{i}_ll"]) == pytest.approx(out[-1], rel=1e-12), c
        assert_close([got[f"{i}_{j}"] for j in range(10)], out[:10], 1e-11, str(c))
        np.testing.assert_allclose(got[f"{i}_ekf"], ekf[3], rtol=0, atol=1e-11 * np.abs(ekf[3]).max())


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_units_at_every_level(level):
    # The settling test in mixed and power-of-two units on the baseline and
    # AVX2 versions of the loops and kernels.
    run_capped(level, "import test_kalman_generic as g; g.units_checks()")
