"""The linear Kalman filter: kalman_hot_loop against statsmodels' state-space
filter, the failure path, the exported kernel and building blocks, and the
entry point's argument handling."""

import ctypes
import warnings

import numpy as np
import pytest
from Vantorelimax._ckernels.kalman._kalman import kalman_hot_loop

from error_tables import accepted, caller, check_accepted, check_raises, errors, readonly
from native import kalman as K

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

LOG2PI = 1.8378770664093453


def random_model(n, m, k, T, seed):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.9 / max(1e-12, np.max(np.abs(np.linalg.eigvals(A))))
    B = r.standard_normal((n, k))
    C = r.standard_normal((m, n))
    d = r.standard_normal(m)
    q = r.standard_normal((k, k))
    Q = q @ q.T + 0.5 * np.eye(k)
    rr = r.standard_normal((m, m))
    Rm = 0.3 * (rr @ rr.T) + 0.2 * np.eye(m)
    x0 = r.standard_normal(n)
    p = r.standard_normal((n, n))
    P0 = p @ p.T + np.eye(n)
    # Simulate observations from the model.
    x = x0.copy()
    y = np.empty((T, m))
    for t in range(T):
        x = A @ x + B @ r.multivariate_normal(np.zeros(k), Q) if k else A @ x
        y[t] = C @ x + d + r.multivariate_normal(np.zeros(m), Rm)
    return dict(A=A, B=B, C=C, d=d, Q=Q, R=Rm, y=y, x0=x0, P0=P0)


def run(model, T=None, symmetrize=True, jitter=0.0, **kw):
    n, k = model["B"].shape
    m = model["C"].shape[0]
    T = model["y"].shape[0] if T is None else T
    return kalman_hot_loop(
        T,
        (n, m, k),
        model["A"],
        model["B"],
        model["C"],
        model["d"],
        model["Q"],
        model["R"],
        model["y"],
        model["x0"],
        model["P0"],
        symmetrize,
        jitter,
        **kw,
    )


def statsmodels_filter(model):
    A, B, C, Q = model["A"], model["B"], model["C"], model["Q"]
    n, k = B.shape
    m = C.shape[0]
    if k == 0:  # statsmodels needs one shock: give it a zero loading
        B, Q = np.zeros((n, 1)), np.ones((1, 1))
    kf = KalmanFilter(k_endog=m, k_states=n, k_posdef=B.shape[1])
    kf.bind(np.ascontiguousarray(model["y"]))
    kf["design"] = C
    kf["obs_intercept"] = model["d"]
    kf["obs_cov"] = model["R"]
    kf["transition"] = A
    kf["selection"] = B
    kf["state_cov"] = Q
    kf.initialize_known(A @ model["x0"], A @ model["P0"] @ A.T + B @ Q @ B.T)
    kf.tolerance = 0
    return kf, kf.filter()


SIZES = [(1, 1, 1), (2, 1, 1), (4, 2, 2), (6, 3, 3), (10, 3, 4), (3, 4, 2), (12, 5, 3), (5, 2, 0)]


@pytest.mark.parametrize("n,m,k", SIZES)
def test_against_statsmodels(n, m, k):
    T = 40
    model = random_model(n, m, k, T, seed=n * 100 + m * 10 + k)
    status, out = run(model, return_shocks=True)
    assert status == 0
    x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat, loglik = out
    kf, res = statsmodels_filter(model)
    tol = dict(rtol=1e-8, atol=1e-10)
    assert loglik == pytest.approx(res.llf, rel=1e-10)
    assert loglik == pytest.approx(kf.loglike(), rel=1e-10)
    np.testing.assert_allclose(x_pred, res.predicted_state[:, :T].T, **tol)
    np.testing.assert_allclose(P_pred, res.predicted_state_cov[:, :, :T].transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(x_filt, res.filtered_state.T, **tol)
    np.testing.assert_allclose(P_filt, res.filtered_state_cov.transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(y_pred, res.forecasts.T, **tol)
    np.testing.assert_allclose(innov, res.forecasts_error.T, **tol)
    np.testing.assert_allclose(S, res.forecasts_error_cov.transpose(2, 0, 1), **tol)
    np.testing.assert_allclose(std_innov, res.standardized_forecasts_error.T, **tol)
    np.testing.assert_allclose(y_filt, x_filt @ model["C"].T + model["d"], **tol)
    shocks = [model["Q"] @ model["B"].T @ model["C"].T @ np.linalg.solve(S[t], innov[t]) for t in range(T)]
    np.testing.assert_allclose(eps_hat, np.reshape(shocks, (T, k)), **tol)
    # Stored covariances are exactly symmetric when asked.
    for H in (P_pred, P_filt, S):
        assert np.array_equal(H, H.transpose(0, 2, 1))
    # Without histories only the log-likelihood is produced, and it is the same.
    status2, out2 = run(model, store_history=False, return_shocks=True)
    assert status2 == 0 and out2[-1] == loglik
    assert all(a.shape[0] == 0 for a in out2[:10])


def test_scalar_model_closed_form():
    model = dict(A=[[0.5]], B=[[1.0]], C=[[1.0]], d=[0.0], Q=[[1.0]], R=[[1.0]], y=[[0.3]], x0=[0.0], P0=[[1.0]])
    status, out = kalman_hot_loop(1, (1, 1, 1), *[model[k] for k in "A B C d Q R y x0 P0".split()], False, 0.0)
    assert status == 0
    Kg = 1.25 / 2.25
    assert out[1][0, 0] == pytest.approx(Kg * 0.3, rel=1e-15)
    assert out[8][0, 0, 0] == 2.25
    assert out[-1] == pytest.approx(-0.5 * (np.log(2.25) + 0.09 / 2.25 + LOG2PI), rel=1e-15)


def test_no_observables():
    model = random_model(3, 1, 2, 6, seed=5)
    model.update(C=np.zeros((0, 3)), d=np.zeros(0), R=np.zeros((0, 0)), y=np.zeros((6, 0)))
    status, out = run(model)
    assert status == 0 and out[-1] == 0.0
    x_pred, x_filt, P_pred, P_filt = out[:4]
    np.testing.assert_array_equal(x_filt, x_pred)
    np.testing.assert_array_equal(P_filt, P_pred)
    A, B, Q = model["A"], model["B"], model["Q"]
    P = model["P0"]
    for t in range(6):
        P = A @ P @ A.T + B @ Q @ B.T
        np.testing.assert_allclose(P_pred[t], P, rtol=1e-12)


def test_zero_periods():
    model = random_model(2, 2, 1, 3, seed=2)
    for y in (model["y"], np.zeros((0, 2)), [[1.0]]):
        status, out = kalman_hot_loop(*K.linear_args(model, T=0, y=y), True, 0.0)
        assert status == 0 and out[-1] == 0.0
        assert [a.shape for a in out[:10]] == [
            (0, 2),
            (0, 2),
            (0, 2, 2),
            (0, 2, 2),
            (0, 2),
            (0, 2),
            (0, 2),
            (0, 2),
            (0, 2, 2),
            (0, 1),
        ]


def failing_model(y_scale=1.0):
    # Q > 0 and a negative measurement variance: S turns non-positive in period 3.
    y = y_scale * np.array([[0.4], [-0.2], [0.7], [0.1], [0.5]])
    return dict(
        A=[[0.9]], B=[[1.0]], C=[[1.0]], d=[0.0], Q=[[1.0]], R=[[-0.33277591973244147]], y=y, x0=[0.0], P0=[[10.0]]
    )


def test_failure_keeps_completed_periods():
    model = failing_model()
    args = [model[k] for k in "A B C d Q R y x0 P0".split()]
    status, out = kalman_hot_loop(5, (1, 1, 1), *args, True, 0.0, True)
    assert status == -3
    ok, ref = kalman_hot_loop(3, (1, 1, 1), *args, True, 0.0, True)
    assert ok == 0
    assert out[-1] == ref[-1]  # log-likelihood of the completed periods
    for got, want in zip(out[:10], ref[:10]):
        np.testing.assert_array_equal(got[:3], want)
        assert not got[3:].any()
    # The same failure without histories.
    status, out = kalman_hot_loop(5, (1, 1, 1), *args, True, 0.0, False, False)
    assert status == -3 and out[-1] == ref[-1]


def test_jitter_enters_the_factor_only():
    model = dict(
        A=[[0.5, 0.0], [0.0, 0.5]],
        B=[[1.0], [0.0]],
        C=[[0.0, 0.0]],
        d=[0.0],
        Q=[[1.0]],
        R=[[0.0]],
        y=[[0.2], [0.1]],
        x0=[0.0, 0.0],
        P0=np.eye(2),
    )
    args = [model[k] for k in "A B C d Q R y x0 P0".split()]
    status, out = kalman_hot_loop(2, (2, 1, 1), *args, True, 0.0)
    assert status == -3 and out[-1] == 0.0
    for jit in (-1.0, np.nan):  # ignored like 0
        assert kalman_hot_loop(2, (2, 1, 1), *args, True, jit)[0] == -3
    status, out = kalman_hot_loop(2, (2, 1, 1), *args, True, 0.5)
    assert status == 0
    assert np.all(out[8] == 0.0)  # the stored S has no jitter
    v = np.array([0.2, 0.1])
    assert out[-1] == pytest.approx(-0.5 * (2 * np.log(0.5) + (v**2).sum() / 0.5 + 2 * LOG2PI))
    np.testing.assert_allclose(out[7][:, 0], v / np.sqrt(0.5))


def test_asymmetric_start_without_symmetrising():
    model = random_model(3, 2, 1, 4, seed=9)
    model["P0"] = model["P0"] + np.triu(np.ones((3, 3)), 1) * 0.3
    _, sym = run(model, symmetrize=True)
    _, raw = run(model, symmetrize=False)
    assert not np.array_equal(raw[2][0], raw[2][0].T)
    assert np.array_equal(sym[2][0], sym[2][0].T)


def test_nan_observation_propagates_without_failing():
    model = random_model(2, 1, 1, 5, seed=3)
    model["y"][2, 0] = np.nan
    status, out = run(model)
    assert status == 0 and np.isnan(out[-1])
    assert np.all(np.isfinite(out[8]))  # S does not depend on y


# ------------------------------------------------------------ the native kernel


def test_arena_sizers():
    assert (K.lib.kf_arena_size(2, 1, 1).n_float, K.lib.kf_arena_size(2, 1, 1).n_int) == (49, 0)
    assert K.lib.ekf_arena_size(2, 1, 1).n_float == 50
    assert K.lib.ukf_arena_size(1, 0, 1, 1).n_float == 62
    assert K.lib.kf_arena_size(0, 0, 0).n_float == 0
    assert K.lib.ekf_arena_size(0, 0, 0).n_float == 0
    assert K.lib.ukf_arena_size(0, 0, 0, 0).n_float == 0


@pytest.mark.parametrize("libname", ["kalman", "arenas"])
def test_kernel_with_null_histories(libname):
    ns = K.bound(libname)
    model = random_model(4, 2, 2, 30, seed=4)
    n, m, k, T = 4, 2, 2, 30
    ll = np.zeros(1)
    inp = K.kf_inputs(n, m, k, T, *[model[x].ctypes.data for x in "A B C d Q R y x0 P0".split()], 1, 0.0, 1, 0)
    outp = K.kf_outputs(*([None] * 10), ll.ctypes.data)
    arena = np.full(ns.kf_arena_size(n, m, k).n_float, np.nan)
    assert ns.kf_hot_loop(ctypes.byref(inp), arena, ctypes.byref(outp)) == 0
    assert ll[0] == pytest.approx(run(model)[1][-1], rel=1e-13)
    # T <= 0: loglik 0, status 0.
    inp.T = -2
    ll[0] = 5.0
    assert ns.kf_hot_loop(ctypes.byref(inp), arena, ctypes.byref(outp)) == 0 and ll[0] == 0.0


def test_building_blocks():
    r = np.random.default_rng(11)
    n, m, k = 4, 3, 2
    A, P, C = r.standard_normal((n, n)), r.standard_normal((n, n)), r.standard_normal((m, n))
    B, Q, Rm = r.standard_normal((n, k)), r.standard_normal((k, k)), r.standard_normal((m, m))
    Kg = r.standard_normal((n, m))
    lib = K.lib
    out = np.empty((n, n))
    BQBT = np.empty((n, n))
    lib.kf_build_bqbt(B, Q, np.empty((n, k)), BQBT, n, k)
    want = B @ Q @ B.T
    np.testing.assert_allclose(BQBT, (want + want.T) / 2, rtol=1e-13)
    assert np.array_equal(BQBT, BQBT.T)
    lib.kf_predict_cov(A, P, BQBT, np.empty((n, n)), out, n)
    np.testing.assert_allclose(out, A @ P @ A.T + BQBT, rtol=1e-12)
    Sm = np.empty((m, m))
    lib.kf_measurement_cov(C, P, Rm, np.empty((m, n)), Sm, n, m)
    np.testing.assert_allclose(Sm, C @ P @ C.T + Rm, rtol=1e-12)
    M = np.empty((k, m))
    lib.kf_build_shock_projection(B, C, Q, np.empty((k, m)), M, n, k, m)
    np.testing.assert_allclose(M, Q @ B.T @ C.T, rtol=1e-12)
    lib.kf_joseph_cov(Kg, C, P, Rm, np.empty((n, n)), np.empty((n, n)), np.empty((n, n)), np.empty((n, m)), out, n, m)
    IKC = np.eye(n) - Kg @ C
    np.testing.assert_allclose(out, IKC @ P @ IKC.T + Kg @ Rm @ Kg.T, rtol=1e-11)
    Spd = Sm @ Sm.T + np.eye(m)
    Lf = np.linalg.cholesky(Spd)
    PCt = np.empty((n, m))
    lib.kf_pc_t(P, C, PCt, n, m)
    np.testing.assert_allclose(PCt, P @ C.T, rtol=1e-12)
    gain = np.empty((n, m))
    lib.kf_gain_from_pc_t(Lf, PCt, np.empty(m), np.empty(m), gain, n, m)
    np.testing.assert_allclose(gain, PCt @ np.linalg.inv(Spd), rtol=1e-10)
    x = np.empty(n)
    v = r.standard_normal(m)
    lib.kf_state_update(A[0].copy(), gain, v, x, n, m)
    np.testing.assert_allclose(x, A[0] + gain @ v, rtol=1e-12)
    lib.kf_identity_minus(A, out, n)
    np.testing.assert_array_equal(out, np.eye(n) - A)
    row = np.empty(m)
    lib.kf_row_minus_vec(Rm, 2, v, row, m)
    np.testing.assert_array_equal(row, Rm[2] - v)
    # Zero shocks give a zero B Q B'.
    lib.kf_build_bqbt(B, Q, np.empty(1), BQBT, n, 0)
    assert not BQBT.any()


# ------------------------------------------------------------ argument handling

GOOD = dict(
    T=2,
    nmk=(2, 1, 1),
    A=np.eye(2) * 0.5,
    B=np.ones((2, 1)),
    C=np.ones((1, 2)),
    d=np.zeros(1),
    Q=np.eye(1),
    R=np.eye(1),
    y=np.ones((2, 1)),
    x0=np.zeros(2),
    P0=np.eye(2),
    symmetrize=True,
    jitter=0.0,
)
call = caller(kalman_hot_loop, GOOD)

ERRORS = [
    (
        "positional 16",
        lambda: kalman_hot_loop(*range(16)),
        TypeError,
        "kalman_hot_loop() takes at most 15 positional arguments (16 given)",
    ),
    (
        "missing",
        lambda: kalman_hot_loop(1, 2),
        TypeError,
        "kalman_hot_loop() takes at least 13 positional arguments (2 given)",
    ),
    (
        "missing by keyword",
        lambda: kalman_hot_loop(T=1, nmk=2, A=3),
        TypeError,
        "kalman_hot_loop() takes at least 13 positional arguments (3 given)",
    ),
    ("unexpected", lambda: call(bogus=1), TypeError, "kalman_hot_loop() got an unexpected keyword argument 'bogus'"),
    (
        "multiple",
        lambda: kalman_hot_loop(*GOOD.values(), symmetrize=False),
        TypeError,
        "kalman_hot_loop() got multiple values for keyword argument 'symmetrize'",
    ),
    ("T str", lambda: call(T="3"), TypeError, "an integer is required"),
    ("T huge", lambda: call(T=2**70), OverflowError, None),
    ("jitter str", lambda: call(jitter="x"), TypeError, None),
    ("nmk short", lambda: call(nmk=(2, 1)), IndexError, None),
    ("nmk short list", lambda: call(nmk=[2]), IndexError, None),
    ("nmk item", lambda: call(nmk=(2, "1", 1)), TypeError, "an integer is required"),
    ("A 1-D", lambda: call(A=np.ones(4)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (
        "d 2-D",
        lambda: call(d=np.zeros((1, 1))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("A read-only", lambda: call(A=readonly(GOOD["A"])), ValueError, "read-only"),
    ("A ragged", lambda: call(A=[[1.0], [1.0, 2.0]]), ValueError, None),
    ("A text", lambda: call(A=[["a", "b"], ["c", "d"]]), ValueError, None),
    ("negative n", lambda: call(nmk=(-1, 1, 1)), ValueError, "negative dimensions"),
    ("negative T", lambda: call(T=-1), ValueError, "negative dimensions"),
    # Every array must have exactly the shape (n, m, k) and T give it; y may
    # have more rows than T. The first mismatch in argument order is reported.
    ("A small", lambda: call(A=np.eye(1)), ValueError, "A has shape (1, 1), expected (2, 2)"),
    ("A large", lambda: call(A=np.eye(3)), ValueError, "A has shape (3, 3), expected (2, 2)"),
    ("B wide", lambda: call(B=np.ones((2, 3))), ValueError, "B has shape (2, 3), expected (2, 1)"),
    # Where the arrays agree on a dimension that nmk does not give, nmk is blamed.
    ("k of nmk", lambda: call(nmk=(2, 1, 3)), ValueError, "nmk[2] is 3, expected 1, the k of B and Q"),
    ("B transposed", lambda: call(B=np.ones((1, 2))), ValueError, "B has shape (1, 2), expected (2, 1)"),
    (
        "B without shocks",
        lambda: call(nmk=(2, 1, 0), Q=np.zeros((0, 0))),
        ValueError,
        "B has shape (2, 1), expected (2, 0)",
    ),
    ("C small", lambda: call(C=np.ones((1, 1))), ValueError, "C has shape (1, 1), expected (1, 2)"),
    ("C transposed", lambda: call(C=np.ones((2, 1))), ValueError, "C has shape (2, 1), expected (1, 2)"),
    ("d small", lambda: call(d=np.zeros(0)), ValueError, "d has shape (0,), expected (1,)"),
    ("d long", lambda: call(d=np.zeros(2)), ValueError, "d has shape (2,), expected (1,)"),
    ("Q small", lambda: call(Q=np.zeros((0, 0))), ValueError, "Q has shape (0, 0), expected (1, 1)"),
    ("Q large", lambda: call(Q=np.eye(2)), ValueError, "Q has shape (2, 2), expected (1, 1)"),
    (
        "R small",
        lambda: call(nmk=(2, 2, 1), C=np.ones((2, 2)), d=np.zeros(2), y=np.ones((2, 2))),
        ValueError,
        "R has shape (1, 1), expected (2, 2)",
    ),
    ("R large", lambda: call(R=np.eye(2)), ValueError, "R has shape (2, 2), expected (1, 1)"),
    ("y short", lambda: call(T=3), ValueError, "y has shape (2, 1), expected (3, 1) or more rows"),
    ("y extra column", lambda: call(y=np.ones((2, 2))), ValueError, "y has shape (2, 2), expected (2, 1) or more rows"),
    ("y transposed", lambda: call(y=np.ones((1, 2))), ValueError, "y has shape (1, 2), expected (2, 1) or more rows"),
    ("x0 small", lambda: call(x0=np.zeros(1)), ValueError, "x0 has shape (1,), expected (2,)"),
    ("x0 long", lambda: call(x0=np.zeros(3)), ValueError, "x0 has shape (3,), expected (2,)"),
    ("P0 small", lambda: call(P0=np.eye(1)), ValueError, "P0 has shape (1, 1), expected (2, 2)"),
    ("P0 large", lambda: call(P0=np.eye(3)), ValueError, "P0 has shape (3, 3), expected (2, 2)"),
    (
        "first mismatch",
        lambda: call(C=np.ones((2, 1)), A=np.eye(3), P0=np.eye(3)),
        ValueError,
        "A has shape (3, 3), expected (2, 2)",
    ),
    ("mismatch without histories", lambda: call(A=np.eye(3), store_history=False), ValueError, "A has shape (3, 3)"),
    # Shapes are compared after every coercion and allocation.
    (
        "coercion before shape",
        lambda: call(A=np.eye(3), P0=np.ones(2)),
        ValueError,
        "Buffer has wrong number of dimensions (expected 2, got 1)",
    ),
    ("allocation before shape", lambda: call(T=-1, A=np.eye(3)), ValueError, "negative dimensions"),
]


@errors(ERRORS)
def test_argument_errors(fn, exc, msg):
    check_raises(fn, exc, msg)


ACCEPTED = [
    ("T float truncates", dict(T=2.9)),
    ("nmk list", dict(nmk=[2, 1, 1])),
    ("nmk array", dict(nmk=np.array([2, 1, 1]))),
    ("nested lists", dict(A=[[0.5, 0.0], [0.0, 0.5]], P0=[[1.0, 0.0], [0.0, 1.0]], x0=[0.0, 0.0])),
    ("read-only y", dict(y=readonly(np.ones((2, 1))))),
    ("read-only float32 A is copied", dict(A=readonly(np.eye(2) * 0.5, np.float32))),
    ("flags by truth value", dict(symmetrize=None, jitter=np.float32(0))),
    ("numpy integer T", dict(T=np.int64(2))),
    ("y longer than needed", dict(y=np.ones((5, 1)))),
]


@accepted(ACCEPTED)
def test_accepted_arguments(changes):
    out, _ = check_accepted(call, changes)
    assert out[0].shape == (2, 2)


def test_negative_T_without_histories():
    status, out = call(T=-1, store_history=False)
    assert status == 0 and out[-1] == 0.0
    assert all(a.shape[0] == 0 for a in out[:10])
    # No period reads y, so its shape is free (it must still be 2-D).
    assert call(T=-1, store_history=False, y=np.ones((1, 5)))[0] == 0


def test_result_layout_and_defaults():
    assert kalman_hot_loop.__defaults__ == (False, True)
    assert all(type(v) is bool for v in kalman_hot_loop.__defaults__)
    assert kalman_hot_loop.__module__ == "Vantorelimax._ckernels.kalman._kalman"
    assert kalman_hot_loop.__name__ == "kalman_hot_loop"
    assert kalman_hot_loop.__doc__.startswith("Run the linear Kalman filter.")
    status, out = call(return_shocks=True)
    assert type(status) is int and len(out) == 11 and type(out[-1]) is float
    assert [a.shape for a in out[:10]] == [
        (2, 2),
        (2, 2),
        (2, 2, 2),
        (2, 2, 2),
        (2, 1),
        (2, 1),
        (2, 1),
        (2, 1),
        (2, 1, 1),
        (2, 1),
    ]
    assert all(a.flags.c_contiguous and a.dtype == np.float64 for a in out[:10])
    # Keywords bind like positionals.
    kw_status, kw_out = kalman_hot_loop(**GOOD, return_shocks=True)
    assert kw_status == 0 and kw_out[-1] == out[-1]


def test_inputs_used_in_place_and_untouched():
    A = GOOD["A"].copy()
    P0 = GOOD["P0"].copy()
    call(A=A, P0=P0)
    assert np.array_equal(A, GOOD["A"]) and np.array_equal(P0, GOOD["P0"])
