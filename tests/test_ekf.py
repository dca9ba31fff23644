"""The extended Kalman filter: ekf_hot_loop with an affine measurement against
the linear filter, with nonlinear measurements against a NumPy transcription of
the recursion, the callback protocol, the failure path, the exported kernel and
the entry point's argument handling."""

import ctypes

import numpy as np
import pytest
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop

from error_tables import accepted, caller, check_accepted, check_raises, errors, readonly
from native import address
from native import kalman as K

LOG2PI = 1.8378770664093453
LOG = K.meas_log


def fn(name):
    return address("fixtures", name)


MAPS = {name: (fn(f"kalman_meas_{name}"), fn(f"kalman_jac_{name}")) for name in ("affine", "exp", "quad")}
SCALAR = (fn("kalman_meas_scalar"), fn("kalman_jac_scalar"))
EXP_SCALED = (fn("kalman_meas_exp_scaled"), fn("kalman_jac_exp_scaled"))


def meas_params(C, d):
    """Parameter vector of the fixture maps: [n, m, C row-major, d]."""
    m, n = C.shape
    return np.concatenate([[n, m], C.ravel(), d]).astype(np.float64)


def model(n, m, k, T, seed, c_scale=1.0):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.8 / max(1e-12, np.max(np.abs(np.linalg.eigvals(A))))
    B = r.standard_normal((n, k))
    q = r.standard_normal((k, k))
    Q = q @ q.T + 0.5 * np.eye(k)
    rr = r.standard_normal((m, m))
    Rm = 0.3 * (rr @ rr.T) + 0.2 * np.eye(m)
    C = c_scale * r.standard_normal((m, n)) / np.sqrt(max(n, 1))
    d = r.standard_normal(m)
    x0 = 0.1 * r.standard_normal(n)
    p = r.standard_normal((n, n))
    P0 = 0.1 * (p @ p.T) + 0.1 * np.eye(n)
    y = r.standard_normal((T, m))
    return dict(A=A, B=B, Q=Q, R=Rm, C=C, d=d, x0=x0, P0=P0, y=y)


def run_ekf(mod, kind="affine", params=None, symmetrize=True, jitter=0.0, **kw):
    meas, jac = MAPS[kind] if isinstance(kind, str) else kind
    p = meas_params(mod["C"], mod["d"]) if params is None else params
    return ekf_hot_loop(*K.ekf_args(mod, meas, jac, p), symmetrize, jitter, **kw)


def run_linear(mod, symmetrize=True, **kw):
    return kalman_hot_loop(*K.linear_args(mod), symmetrize, 0.0, **kw)


def ekf_reference(h, jac, mod):
    """The extended filter transcribed in NumPy: histories, shocks, log-likelihood."""
    A, B, Q, Rm, y = mod["A"], mod["B"], mod["Q"], mod["R"], mod["y"]
    n, m = A.shape[0], y.shape[1]
    sym = lambda M: (M + M.T) / 2
    x, P = mod["x0"], mod["P0"]
    BQB = sym(B @ Q @ B.T)
    keys = "x_pred x_filt P_pred P_filt y_pred y_filt innov std_innov S eps_hat".split()
    out = {key: [] for key in keys}
    loglik = 0.0
    for t in range(y.shape[0]):
        xp = A @ x
        Pp = sym(A @ P @ A.T + BQB)
        yp, H = h(xp), jac(xp)
        v = y[t] - yp
        S = sym(H @ Pp @ H.T + Rm)
        L = np.linalg.cholesky(S)
        Siv = np.linalg.solve(S, v)
        Kg = Pp @ H.T @ np.linalg.inv(S)
        xf = xp + Kg @ v
        IKH = np.eye(n) - Kg @ H
        Pf = sym(IKH @ Pp @ IKH.T + Kg @ Rm @ Kg.T)
        loglik += -0.5 * (np.linalg.slogdet(S)[1] + v @ Siv + m * LOG2PI)
        for key, val in zip(keys, (xp, xf, Pp, Pf, yp, h(xf), v, np.linalg.solve(L, v), S, Q @ B.T @ H.T @ Siv)):
            out[key].append(val)
        x, P = xf, Pf
    return [np.array(out[key]) for key in keys], loglik


def nonlinear(kind, C, d):
    if kind == "exp":
        return (lambda x: np.exp(C @ x) + d), (lambda x: np.exp(C @ x)[:, None] * C)
    return (lambda x: (C @ x) ** 2 + d), (lambda x: 2 * (C @ x)[:, None] * C)


SIZES = [(1, 1, 1), (2, 1, 1), (4, 2, 3), (10, 4, 2), (12, 5, 3), (3, 2, 0), (3, 0, 1)]


@pytest.mark.parametrize("symmetrize", [True, False])
@pytest.mark.parametrize("n,m,k", SIZES)
def test_affine_measurement_equals_linear_filter(n, m, k, symmetrize):
    mod = model(n, m, k, 30, seed=7 * n + m + k)
    if not symmetrize:  # an asymmetric start stays asymmetric
        mod["P0"] = mod["P0"] + 0.05 * np.triu(np.ones((n, n)), 1)
    status, out = run_ekf(mod, symmetrize=symmetrize, return_shocks=True)
    ref_status, ref = run_linear(mod, symmetrize=symmetrize, return_shocks=True)
    assert status == ref_status == 0
    assert out[-1] == pytest.approx(ref[-1], rel=1e-12)
    for got, want in zip(out[:10], ref[:10]):
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    if symmetrize:
        for cov in (out[2], out[3], out[8]):
            assert np.array_equal(cov, cov.transpose(0, 2, 1))
    elif n > 1:
        assert not np.array_equal(out[2][0], out[2][0].T)


@pytest.mark.parametrize("kind", ["exp", "quad"])
@pytest.mark.parametrize("n,m,k", [(1, 1, 1), (3, 2, 2), (5, 3, 1), (11, 2, 2), (3, 5, 1)])
def test_nonlinear_measurement_against_numpy(kind, n, m, k):
    mod = model(n, m, k, 25, seed=100 + 10 * n + m, c_scale=0.5)
    mod["Q"] *= 0.1
    h, jac = nonlinear(kind, mod["C"], mod["d"])
    # Observations from the model itself keep the innovations moderate.
    r = np.random.default_rng(n)
    x = mod["x0"]
    for t in range(25):
        x = mod["A"] @ x + mod["B"] @ r.multivariate_normal(np.zeros(k), mod["Q"])
        mod["y"][t] = h(x) + r.multivariate_normal(np.zeros(m), mod["R"])
    status, out = run_ekf(mod, kind, return_shocks=True)
    assert status == 0
    want, loglik = ekf_reference(h, jac, mod)
    assert out[-1] == pytest.approx(loglik, rel=1e-10)
    for got, ref in zip(out[:10], want):
        np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-11)


# ------------------------------------------------------------ changes of units

UNIT_SIZES = [(2, 1, 1), (4, 2, 3), (10, 4, 2), (12, 5, 3), (16, 6, 3)]
UNIT_FACTORS = [1e-12, 2.0**-40, 1e-8, 1.0 / 3.0, 2.0**7, 1e5, 1e8, 2.0**36, 1e12]


def exp_model(n, m, k, T, seed):
    """The model with observations from the exponential measurement."""
    mod = model(n, m, k, T, seed, c_scale=0.5)
    mod["Q"] *= 0.1
    h, _ = nonlinear("exp", mod["C"], mod["d"])
    r = np.random.default_rng(seed)
    x = mod["x0"]
    for t in range(T):
        x = mod["A"] @ x + mod["B"] @ r.multivariate_normal(np.zeros(k), mod["Q"])
        mod["y"][t] = h(x) + r.multivariate_normal(np.zeros(m), mod["R"])
    return mod


def in_state_units(mod, D):
    """The model in units x' = D x (observations unchanged)."""
    return dict(
        mod,
        A=D[:, None] * mod["A"] / D,
        B=D[:, None] * mod["B"],
        C=mod["C"] / D,
        x0=D * mod["x0"],
        P0=np.outer(D, D) * mod["P0"],
    )


def is_power_of_two(s):
    return np.frexp(s)[0] == 0.5


def assert_transformed(got, want, exact, rtol, what):
    for key, g, w in zip("x_pred x_filt P_pred P_filt y_pred y_filt innov std_innov S eps_hat".split(), got, want):
        if exact:
            np.testing.assert_array_equal(g, w, err_msg=f"{what} {key}")
        else:
            np.testing.assert_allclose(g, w, rtol=0, atol=rtol * np.abs(w).max(), err_msg=f"{what} {key}")


@pytest.mark.parametrize("n,m,k", UNIT_SIZES)
def test_series_in_other_units(n, m, k):
    # Series i in units s times smaller: the callback's output and its row of
    # the Jacobian times s (h_i = s (exp(z_i) + d_i)), R's row and column and
    # y's column too. The factorisation of S decides on S scaled to a
    # near-unit diagonal: status 0, the log-likelihood less T log s, the
    # histories transformed (bit for bit with powers of two).
    T = 40
    mod = exp_model(n, m, k, T, seed=900 + n)
    params = np.r_[meas_params(mod["C"], mod["d"]), np.ones(m)]
    status, base = run_ekf(mod, EXP_SCALED, params=params, return_shocks=True)
    assert status == 0
    for j, s in enumerate(UNIT_FACTORS):
        i = j % m
        p = params.copy()
        p[-m + i] = s
        Rm, y = mod["R"].copy(), mod["y"].copy()
        Rm[i] *= s
        Rm[:, i] *= s
        y[:, i] *= s
        status, out = run_ekf(dict(mod, R=Rm, y=y), EXP_SCALED, params=p, return_shocks=True)
        assert status == 0, (i, s)
        assert out[-1] == pytest.approx(base[-1] - T * np.log(s), rel=1e-10), (i, s)
        back = [np.array(h, copy=True) for h in out[:10]]
        for h in back[4:7]:  # y_pred, y_filt, innov
            h[:, i] /= s
        back[8][:, i, :] /= s
        back[8][:, :, i] /= s
        assert_transformed(back, base[:10], is_power_of_two(s), 1e-10, f"i={i} s={s}")


@pytest.mark.parametrize("n,m,k", UNIT_SIZES)
def test_states_in_other_units(n, m, k):
    # x' = D x over 24 decades, the callbacks reading C D^-1: the
    # log-likelihood is unchanged (bit for bit with powers of two) and the
    # state histories transform.
    T = 40
    mod = exp_model(n, m, k, T, seed=950 + n)
    status, base = run_ekf(mod, "exp", return_shocks=True)
    assert status == 0
    r = np.random.default_rng(n)
    for D in (10.0 ** r.uniform(-12, 12, n), 2.0 ** r.integers(-40, 41, n)):
        status, out = run_ekf(in_state_units(mod, D), "exp", return_shocks=True)
        assert status == 0, D
        exact = all(is_power_of_two(x) for x in D)
        if exact:
            assert out[-1] == base[-1]
        else:
            assert out[-1] == pytest.approx(base[-1], rel=1e-9), D
        DD = np.outer(D, D)
        back = [out[0] / D, out[1] / D, out[2] / DD, out[3] / DD, *out[4:10]]
        assert_transformed(back, base[:10], exact, 1e-9, f"D={D}")


@pytest.mark.parametrize("store_history,compute_y_filt", [(True, True), (True, False), (False, True)])
def test_callback_protocol(store_history, compute_y_filt):
    mod = model(3, 2, 1, 6, seed=3)
    p = meas_params(mod["C"], mod["d"])
    _, full = run_ekf(mod, params=p)
    LOG.kalman_meas_log_reset()
    status, out = run_ekf(mod, params=p, store_history=store_history, compute_y_filt=compute_y_filt)
    assert status == 0 and out[-1] == full[-1]
    extra = store_history and compute_y_filt
    assert (LOG.kalman_meas_calls(), LOG.kalman_jac_calls()) == (6 * (1 + extra), 6)
    # Per period: the measurement, then the Jacobian, both on the predicted
    # state; then the measurement on the filtered state when asked.
    want = []
    for t in range(6):
        want += [(0, full[0][t, 0]), (1, full[0][t, 0])] + ([(0, full[1][t, 0])] if extra else [])
    got = [(LOG.kalman_meas_log_kind(i), LOG.kalman_meas_log_x0(i)) for i in range(LOG.kalman_meas_log_len())]
    assert got == want
    # The parameter vector, already float64 and contiguous, is passed in place.
    assert {LOG.kalman_meas_log_params(i) for i in range(len(got))} == {p.ctypes.data}
    if store_history and not compute_y_filt:
        assert not out[5].any()
        for got_a, want_a in zip(out[:10], full[:10]):
            if got_a is not out[5]:
                np.testing.assert_array_equal(got_a, want_a)
    if not store_history:
        assert all(a.shape[0] == 0 for a in out[:10])


def test_empty_parameters_reach_callbacks_as_null():
    mod = dict(A=[[0.9]], B=[[1.0]], Q=[[0.5]], R=[[0.2]], y=np.array([[0.3], [0.1], [0.4]]), x0=[0.5], P0=[[1.0]])
    LOG.kalman_meas_log_reset()
    status, out = ekf_hot_loop(
        *SCALAR,
        np.array(mod["A"]),
        np.array(mod["B"]),
        np.zeros(0),
        mod["Q"],
        mod["R"],
        mod["y"],
        mod["x0"],
        mod["P0"],
        True,
        0.0,
    )
    assert status == 0
    assert LOG.kalman_meas_log_len() == 9
    assert all(LOG.kalman_meas_log_params(i) is None for i in range(9))
    np.testing.assert_allclose(out[5][:, 0], out[1][:, 0] ** 2)  # y_filt = h(x_filt)
    np.testing.assert_allclose(out[4][:, 0], out[0][:, 0] ** 2)


def test_zero_periods_run_no_callback():
    mod = model(2, 2, 1, 0, seed=1)
    LOG.kalman_meas_log_reset()
    status, out = run_ekf(mod, return_shocks=True)
    assert status == 0 and out[-1] == 0.0 and LOG.kalman_meas_log_len() == 0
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


def test_zero_jacobian_without_noise_fails_at_once():
    mod = model(2, 1, 1, 4, seed=2)
    mod.update(C=np.zeros((1, 2)), R=np.zeros((1, 1)))
    LOG.kalman_meas_log_reset()
    status, out = run_ekf(mod)
    assert status == -3 and out[-1] == 0.0
    assert (LOG.kalman_meas_calls(), LOG.kalman_jac_calls()) == (1, 1)
    assert not any(a.any() for a in out[:10])
    assert run_ekf(mod, jitter=0.5)[0] == 0


def failing_model():
    # A negative measurement variance: S turns non-positive in period 3.
    return dict(
        A=np.array([[0.9]]),
        B=np.array([[1.0]]),
        Q=[[1.0]],
        R=[[-0.33277591973244147]],
        C=np.array([[1.0]]),
        d=np.array([0.0]),
        y=np.array([[0.4], [-0.2], [0.7], [0.1], [0.5]]),
        x0=[0.0],
        P0=[[10.0]],
    )


def test_failure_keeps_completed_periods():
    mod = failing_model()
    status, out = run_ekf(mod, return_shocks=True)
    assert status == -3
    ref_status, ref = run_ekf(dict(mod, y=mod["y"][:3]), return_shocks=True)
    assert ref_status == 0 and out[-1] == ref[-1]
    lin_status, lin = run_linear(mod)
    assert lin_status == -3 and out[-1] == pytest.approx(lin[-1], rel=1e-13)
    for got, want in zip(out[:10], ref[:10]):
        np.testing.assert_array_equal(got[:3], want)
        assert not got[3:].any()


# ------------------------------------------------------------ the native kernel


def kernel_call(ns, mod, p, T, hist, y_filt=1, shocks=1, fill=np.nan, meas=MAPS["affine"]):
    n, k = mod["B"].shape
    m = mod["y"].shape[1]
    arrays = {key: np.ascontiguousarray(mod[key], dtype=np.float64) for key in "A B Q R y x0 P0".split()}
    inp = K.ekf_inputs(
        *meas,
        *[arrays[x].ctypes.data for x in ("A", "B")],
        p.ctypes.data,
        *[arrays[x].ctypes.data for x in ("Q", "R", "y", "x0", "P0")],
        T,
        n,
        m,
        k,
        len(p),
        0.0,
        1,
        y_filt,
        shocks,
        int(hist),
    )
    rows = max(T, 0)
    shapes = [
        (rows, n),
        (rows, n),
        (rows, n, n),
        (rows, n, n),
        (rows, m),
        (rows, m),
        (rows, m),
        (rows, m),
        (rows, m, m),
        (rows, k),
    ]
    hists = [np.full(s, fill) for s in shapes]
    ll = np.full(1, 9.0)
    outp = K.ekf_outputs(*[h.ctypes.data if hist else None for h in hists], ll.ctypes.data)
    arena = np.full(ns.ekf_arena_size(n, m, k).n_float, np.nan)
    status = ns.ekf_hot_loop(ctypes.byref(inp), arena, ctypes.byref(outp))
    return status, hists, ll[0]


@pytest.mark.parametrize("libname", ["kalman", "arenas"])
def test_kernel_direct(libname):
    ns = K.bound(libname)
    mod = model(4, 2, 2, 12, seed=4)
    p = meas_params(mod["C"], mod["d"])
    _, ref = run_ekf(mod, return_shocks=True)
    status, hists, ll = kernel_call(ns, mod, p, 12, hist=True)
    assert status == 0 and ll == ref[-1]
    for got, want in zip(hists, ref[:10]):
        np.testing.assert_array_equal(got, want)
    # Null histories with shocks requested: only the log-likelihood.
    status, _, ll = kernel_call(ns, mod, p, 12, hist=False)
    assert status == 0 and ll == ref[-1]
    # Without compute_y_filt the caller's y_filt stays as it was.
    status, hists, _ = kernel_call(ns, mod, p, 12, hist=True, y_filt=0, fill=7.0)
    assert status == 0 and np.all(hists[5] == 7.0)
    # T <= 0: no period, loglik 0.
    LOG.kalman_meas_log_reset()
    status, _, ll = kernel_call(ns, mod, p, -1, hist=False)
    assert status == 0 and ll == 0.0 and LOG.kalman_meas_log_len() == 0


def test_kernel_failure_leaves_later_rows_untouched():
    mod = failing_model()
    p = meas_params(mod["C"], mod["d"])
    status, hists, ll = kernel_call(K.lib, mod, p, 5, hist=True, fill=7.0)
    _, ref = run_ekf(dict(mod, y=mod["y"][:3]), return_shocks=True)
    assert status == -3 and ll == ref[-1]
    for got, want in zip(hists, ref[:10]):
        np.testing.assert_array_equal(got[:3], want)
        assert np.all(got[3:] == 7.0)  # the failing period's y_filt row included


# ------------------------------------------------------------ argument handling

GOOD = dict(
    meas_addr=MAPS["affine"][0],
    jac_addr=MAPS["affine"][1],
    A=np.eye(2) * 0.5,
    B=np.ones((2, 1)),
    calib_params=meas_params(np.array([[1.0, 2.0]]), np.zeros(1)),
    Q=np.eye(1),
    R=np.eye(1),
    y=np.ones((3, 1)),
    x0=np.zeros(2),
    P0=np.eye(2),
    symmetrize=True,
    jitter=0.0,
)
call = caller(ekf_hot_loop, GOOD)


class Shaped:
    """An array-like whose `shape` is given separately from its data."""

    def __init__(self, data, shape):
        self.data, self.shape = np.asarray(data, dtype=np.float64), shape

    def __array__(self, dtype=None, copy=None):
        return self.data if dtype is None else self.data.astype(dtype)


ADDR_MSG = "ekf_hot_loop requires nonzero measurement and jacobian function addresses."

ERRORS = [
    (
        "positional 16",
        lambda: ekf_hot_loop(*range(16)),
        TypeError,
        "ekf_hot_loop() takes at most 15 positional arguments (16 given)",
    ),
    (
        "missing",
        lambda: ekf_hot_loop(1, 2, 3),
        TypeError,
        "ekf_hot_loop() takes at least 12 positional arguments (3 given)",
    ),
    (
        "missing by keyword",
        lambda: ekf_hot_loop(meas_addr=1, jac_addr=2),
        TypeError,
        "ekf_hot_loop() takes at least 12 positional arguments (2 given)",
    ),
    ("unexpected", lambda: call(bogus=1), TypeError, "ekf_hot_loop() got an unexpected keyword argument 'bogus'"),
    (
        "multiple",
        lambda: ekf_hot_loop(*GOOD.values(), jitter=1.0),
        TypeError,
        "ekf_hot_loop() got multiple values for keyword argument 'jitter'",
    ),
    ("negative jac_addr", lambda: call(jac_addr=-1), OverflowError, "can't convert negative value to size_t"),
    ("meas_addr str", lambda: call(meas_addr="1"), TypeError, "an integer is required"),
    ("meas_addr huge", lambda: call(meas_addr=2**64), OverflowError, None),
    ("jitter str", lambda: call(jitter="x"), TypeError, None),
    # Dimensions are read from `shape` before anything else is looked at.
    ("nested-list y", lambda: call(y=[[1.0], [1.0]], meas_addr=0), AttributeError, "shape"),
    ("nested-list A", lambda: call(A=[[0.5, 0.0], [0.0, 0.5]]), AttributeError, "shape"),
    ("B 1-D", lambda: call(B=np.ones(2)), ValueError, "B must have shape (n, k), got shape (2,)"),
    ("y 1-D", lambda: call(y=np.ones(3)), ValueError, "y must have shape (T, m), got shape (3,)"),
    ("calib 0-D", lambda: call(calib_params=np.float64(1.0)), ValueError, "calib_params must have shape (n_par,)"),
    ("shape not integer", lambda: call(A=Shaped(np.eye(2), ("2", 2))), TypeError, "an integer is required"),
    ("meas 0", lambda: call(meas_addr=0), ValueError, ADDR_MSG),
    (
        "jac 0, arrays malformed",
        lambda: call(jac_addr=0, A=np.ones(7), Q="junk", R=None, x0=[[1.0]], P0=3),
        ValueError,
        ADDR_MSG,
    ),
    ("A 1-D", lambda: call(A=np.ones(2)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (
        "x0 2-D",
        lambda: call(x0=np.zeros((2, 1))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    (
        "calib 2-D",
        lambda: call(calib_params=np.zeros((1, 2))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("A read-only", lambda: call(A=readonly(GOOD["A"])), ValueError, "read-only"),
    ("calib read-only", lambda: call(calib_params=readonly(GOOD["calib_params"])), ValueError, "read-only"),
    ("Q text", lambda: call(Q=[["a"]]), ValueError, None),
    # The coerced arrays must have exactly the shapes that n = A.shape[0],
    # k = B.shape[1], (T, m) = y.shape and calib_params.shape give them (y may
    # have more rows than T), unless most arrays carrying a dimension agree on
    # another; the first mismatch in coercion order is reported.
    ("A not square", lambda: call(A=np.ones((2, 1))), ValueError, "A has shape (2, 1), expected (2, 2)"),
    ("A wide", lambda: call(A=np.ones((2, 3))), ValueError, "A has shape (2, 3), expected (2, 2)"),
    ("A shape lies", lambda: call(A=Shaped(np.eye(3), (2, 2))), ValueError, "A has shape (3, 3), expected (2, 2)"),
    ("B short", lambda: call(B=np.ones((1, 1))), ValueError, "B has shape (1, 1), expected (2, 1)"),
    ("B tall", lambda: call(B=np.ones((3, 1))), ValueError, "B has shape (3, 1), expected (2, 1)"),
    ("Q small", lambda: call(Q=np.zeros((0, 0))), ValueError, "Q has shape (0, 0), expected (1, 1)"),
    ("Q large", lambda: call(Q=np.eye(2)), ValueError, "Q has shape (2, 2), expected (1, 1)"),
    ("R small", lambda: call(R=np.zeros((0, 0))), ValueError, "R has shape (0, 0), expected (1, 1)"),
    ("R large", lambda: call(R=np.eye(2)), ValueError, "R has shape (2, 2), expected (1, 1)"),
    ("x0 small", lambda: call(x0=np.zeros(1)), ValueError, "x0 has shape (1,), expected (2,)"),
    ("x0 long", lambda: call(x0=np.zeros(3)), ValueError, "x0 has shape (3,), expected (2,)"),
    ("P0 small", lambda: call(P0=np.eye(1)), ValueError, "P0 has shape (1, 1), expected (2, 2)"),
    ("P0 large", lambda: call(P0=np.eye(3)), ValueError, "P0 has shape (3, 3), expected (2, 2)"),
    (
        "y shape lies",
        lambda: call(y=Shaped(np.ones((3, 1)), (5, 1))),
        ValueError,
        "y has shape (3, 1), expected (5, 1) or more rows",
    ),
    (
        "y columns lie",
        lambda: call(y=Shaped(np.ones((3, 2)), (3, 1))),
        ValueError,
        "y has shape (3, 2), expected (3, 1) or more rows",
    ),
    (
        "calib shape lies",
        lambda: call(calib_params=Shaped(np.ones(2), (6,))),
        ValueError,
        "calib_params.shape[0] is 6, expected 2, the n_par of calib_params",
    ),
    (
        "first mismatch",
        lambda: call(P0=np.eye(3), x0=np.zeros(3), Q=np.eye(2)),
        ValueError,
        "Q has shape (2, 2), expected (1, 1)",
    ),
    ("mismatch without histories", lambda: call(R=np.eye(2), store_history=False), ValueError, "R has shape (2, 2)"),
    (
        "coercion before shape",
        lambda: call(A=np.ones((2, 3)), x0=np.zeros((2, 1))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("negative dimension", lambda: call(A=Shaped(np.eye(2), (-1, 2))), ValueError, "negative dimensions"),
]


@errors(ERRORS)
def test_argument_errors(fn, exc, msg):
    LOG.kalman_meas_log_reset()
    check_raises(fn, exc, msg)
    assert LOG.kalman_meas_log_len() == 0  # no kernel ran


ACCEPTED = [
    ("array-likes for Q R x0 P0", dict(Q=[[1.0]], R=((1.0,),), x0=[0.0, 0.0], P0=[[1.0, 0.0], [0.0, 1.0]])),
    ("read-only y", dict(y=readonly(np.ones((3, 1))))),
    ("read-only float32 A is copied", dict(A=readonly(np.eye(2) * 0.5, np.float32))),
    ("int calib_params is copied", dict(calib_params=GOOD["calib_params"].astype(np.int64))),
    ("Fortran-ordered P0", dict(P0=np.asfortranarray(np.eye(2)))),
    ("flags by truth value", dict(symmetrize=1, compute_y_filt=None)),
    ("float address truncates", dict(meas_addr=float(GOOD["meas_addr"]))),
    ("shaped object", dict(A=Shaped(np.eye(2) * 0.5, (2, 2)))),
    ("y with more rows than its shape says", dict(y=Shaped(np.ones((5, 1)), (3, 1)))),
]


@accepted(ACCEPTED)
def test_accepted_arguments(changes):
    out, ref = check_accepted(call, changes)
    np.testing.assert_array_equal(out[1], ref[1])


def test_result_layout_and_defaults():
    assert ekf_hot_loop.__defaults__ == (True, False, True)
    assert all(type(v) is bool for v in ekf_hot_loop.__defaults__)
    assert ekf_hot_loop.__module__ == "Vantorelimax._ckernels.kalman._kalman"
    assert ekf_hot_loop.__name__ == "ekf_hot_loop"
    assert "extended Kalman filter" in ekf_hot_loop.__doc__
    status, out = call(return_shocks=True)
    assert type(status) is int and len(out) == 11 and type(out[-1]) is float
    assert [a.shape for a in out[:10]] == [
        (3, 2),
        (3, 2),
        (3, 2, 2),
        (3, 2, 2),
        (3, 1),
        (3, 1),
        (3, 1),
        (3, 1),
        (3, 1, 1),
        (3, 1),
    ]
    assert all(a.flags.c_contiguous and a.dtype == np.float64 for a in out[:10])
    kw_status, kw_out = ekf_hot_loop(**GOOD, return_shocks=True)
    assert kw_status == 0 and kw_out[-1] == out[-1]
    # Without shocks eps_hat has no rows; inputs are read in place, never written.
    A, P0 = GOOD["A"].copy(), GOOD["P0"].copy()
    _, out = call(A=A, P0=P0)
    assert out[9].shape == (0, 1)
    assert np.array_equal(A, GOOD["A"]) and np.array_equal(P0, GOOD["P0"])
