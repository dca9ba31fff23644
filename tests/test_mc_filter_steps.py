"""Filter steps of the Monte Carlo engine: sizers against the block layouts, each
step kernel and runner against a direct call of its filter kernel and against the
_kalman entry point on the same data, the statuses they return and write to the
int output lane, and a simulate -> filter plan through vexal_mc_run on 1, 2 and 3
workers."""

import ctypes

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop, ukf_hot_loop

from native import address, mc
from native import kalman as K
from native import mc_filter as F

KA = K.bound("arenas")  # the filter kernels as _arenas carries them
INT64_MIN = mc.INT64_MIN
SENTINEL = -7.25
EKF_MAPS = {
    name: (address("fixtures", f"kalman_meas_{name}"), address("fixtures", f"kalman_jac_{name}"))
    for name in ("affine", "exp", "quad")
}
UKF_QUAD = address("fixtures", "ukf_meas_quad")
UKF_LINEAR = address("fixtures", "ukf_meas_linear")
KF_FIELDS = ("x_pred", "x_filt", "P_pred", "P_filt", "y_pred", "y_filt", "innov", "std_innov", "S")
UKF_FIELDS = K.UKF_HISTORIES


def spd(r, n, scale, ridge):
    a = r.standard_normal((n, n))
    return scale * (a @ a.T) + ridge * np.eye(n)


def linear_model(n, m, k, T, seed):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.8 / max(1e-12, np.max(np.abs(np.linalg.eigvals(A)))) if n else 1.0
    return dict(
        A=A,
        B=r.standard_normal((n, k)),
        C=r.standard_normal((m, n)) / np.sqrt(max(n, 1)),
        d=r.standard_normal(m),
        Q=spd(r, k, 1.0, 0.5),
        R=spd(r, m, 0.3, 0.2),
        y=r.standard_normal((T, m)),
        x0=0.1 * r.standard_normal(n),
        P0=spd(r, n, 0.1, 0.1),
    )


def ekf_params(C, d):
    """Parameters of the extended-filter fixture maps: [n, m, C, d]."""
    m, n = C.shape
    return np.concatenate([[n, m], C.ravel(), d])


def ukf_params(C, d, D):
    """Parameters of the unscented-filter fixture maps: [n_obs, n_var, C, d, D]."""
    no, nv = C.shape
    return np.concatenate([[no, nv], C.ravel(), d, D.ravel()])


def ukf_model(ns, nc, ne, no, T, seed):
    r = np.random.default_rng(seed)
    hx = r.standard_normal((ns, ns))
    hx *= 0.85 / max(1e-12, np.max(np.abs(np.linalg.eigvals(hx))))
    nv = ns + nc
    return dict(
        hx=hx,
        gx=r.standard_normal((nc, ns)),
        bx=r.standard_normal((ns, ne)),
        hxx=0.1 * r.standard_normal((ns, ns, ns)),
        gxx=0.1 * r.standard_normal((nc, ns, ns)),
        hss=0.1 * r.standard_normal(ns),
        gss=0.1 * r.standard_normal(nc),
        steady_state=1.0 + r.random(nv),
        params=ukf_params(
            r.standard_normal((no, nv)) / np.sqrt(nv), r.standard_normal(no), 0.05 * r.standard_normal((no, nv))
        ),
        Q=spd(r, ne, 0.1, 0.05),
        R=spd(r, no, 0.05, 0.05),
        obs=r.standard_normal((T, no)),
        z0=0.05 * r.standard_normal(2 * ns),
        P0=spd(r, 2 * ns, 0.02, 0.02),
    )


LINEAR_INPUT = ("A", "B", "C", "d", "Q", "R", "y", "x0", "P0")
EXTENDED_INPUT = ("A", "B", "params", "Q", "R", "y", "x0", "P0")
UKF_INPUT = ("hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "steady_state", "params", "Q", "R", "obs", "z0", "P0")


def block(model, names):
    return np.concatenate([np.ravel(model[name]) for name in names]).astype(np.float64)


def split(row, sizes):
    """The consecutive blocks of a row, with the rest of the row last."""
    out, at = [], 0
    for s in sizes:
        out.append(row[at : at + s])
        at += s
    return out + [row[at:]]


def assert_bits(a, b, msg=""):
    np.testing.assert_array_equal(np.ravel(a).view(np.int64), np.ravel(b).view(np.int64), err_msg=msg)


# ------------------------------------------------------------------ sizers


def kf_output_blocks(n, m, k, T, rs):
    return [T * n, T * n, T * n * n, T * n * n] + [T * m] * 4 + [T * m * m] + ([T * k] if rs else []) + [1]


def ukf_output_blocks(ns, nc, no, T):
    nv, nz = ns + nc, 2 * ns
    return [T * nv, T * nv, T * nz * nz, T * nz * nz] + [T * no] * 4 + [T * no * no, 1] + [T * ns] * 4


@pytest.mark.parametrize(
    "n,m,k,T,n_par", [(2, 1, 1, 3, 4), (3, 2, 2, 10, 0), (1, 3, 0, 7, 11), (0, 0, 0, 0, 0), (5, 4, 3, 1, 2)]
)
def test_linear_and_extended_sizers_follow_the_blocks(n, m, k, T, n_par):
    L, E = F.lib.vexal_filter_linear_input_arena_size, F.lib.vexal_filter_extended_input_arena_size
    assert L(n, m, k, T) == sum([n * n, n * k, m * n, m, k * k, m * m, T * m, n, n * n])
    assert E(n, m, k, T, n_par) == sum([n * n, n * k, n_par, k * k, m * m, T * m, n, n * n])
    for rs in (0, 1, 7):
        want = sum(kf_output_blocks(n, m, k, T, rs))
        assert F.lib.vexal_filter_linear_output_arena_size(n, m, k, T, rs) == want
        assert F.lib.vexal_filter_extended_output_arena_size(n, m, k, T, rs) == want
    assert (
        F.lib.vexal_filter_linear_output_arena_size(n, m, k, T, 1)
        - F.lib.vexal_filter_linear_output_arena_size(n, m, k, T, 0)
    ) == T * k


@pytest.mark.parametrize(
    "ns,nc,ne,no,T,n_par", [(1, 0, 1, 1, 4, 0), (2, 1, 2, 3, 5, 9), (3, 2, 1, 2, 1, 1), (0, 0, 0, 0, 0, 0)]
)
def test_unscented_sizers_follow_the_blocks(ns, nc, ne, no, T, n_par):
    nz = 2 * ns
    assert F.lib.vexal_filter_unscented_input_arena_size(ns, nc, ne, no, T, n_par) == sum(
        [ns * ns, nc * ns, ns * ne, ns**3, nc * ns * ns, ns, nc, ns + nc, n_par, ne * ne, no * no, T * no, nz, nz * nz]
    )
    assert F.lib.vexal_filter_unscented_output_arena_size(ns, nc, no, T) == sum(ukf_output_blocks(ns, nc, no, T))


# ------------------------------------------------------------------ steps against the filters


def work_row(inp, arena_n):
    """A worker's float work row: the input block, then a filter arena of garbage."""
    return np.concatenate([inp, np.full(arena_n, np.nan)])


@pytest.mark.parametrize(
    "n,m,k,T,rs,sym,jitter",
    [
        (2, 1, 1, 12, 0, 1, 0.0),
        (2, 1, 1, 12, 1, 1, 0.0),
        (3, 2, 2, 20, 1, 0, 0.0),
        (4, 3, 2, 15, 1, 1, 1e-6),
        (12, 5, 3, 6, 0, 1, 0.0),
        (1, 1, 0, 5, 1, 0, 0.0),
    ],
)
def test_linear_step_matches_filter(n, m, k, T, rs, sym, jitter):
    mod = linear_model(n, m, k, T, seed=n * 31 + m * 7 + k + rs)
    inp = block(mod, LINEAR_INPUT)
    assert len(inp) == F.lib.vexal_filter_linear_input_arena_size(n, m, k, T)
    arena_n = K.lib.kf_arena_size(n, m, k).n_float
    n_out = F.lib.vexal_filter_linear_output_arena_size(n, m, k, T, rs)

    # The step kernel: the input block is only read.
    inp_copy, arena = inp.copy(), np.full(arena_n, np.nan)
    out = np.full(n_out + 2, SENTINEL)
    assert F.lib.vexal_filter_linear_step(inp_copy, arena, T, n, m, k, sym, jitter, rs, out) == 0
    assert_bits(inp_copy, inp)
    assert (out[n_out:] == SENTINEL).all()
    out = out[:n_out]

    # The runner on a work row [input block | arena].
    ctx = F.LinearCtx(T=T, n=n, m=m, k=k, symmetrize=sym, jitter=jitter, return_shocks=rs)
    work, row, int_out = work_row(inp, arena_n), np.full(n_out, SENTINEL), np.array([99, 98])
    assert F.call_runner("vexal_mc_filter_linear_runner", 3, work, row, int_out, ctx) == 0
    assert int_out.tolist() == [0, 98]
    assert_bits(row, out)
    assert_bits(work[: len(inp)], inp)

    # kf_hot_loop called directly on separate buffers.
    hist = {f: np.full((T, s), SENTINEL) for f, s in zip(KF_FIELDS, [n, n, n * n, n * n, m, m, m, m, m * m])}
    hist["eps_hat"] = np.full((T, k), SENTINEL) if rs else None
    ll = np.full(1, SENTINEL)
    keep = [np.ascontiguousarray(mod[f], dtype=np.float64) for f in LINEAR_INPUT]
    kin = K.kf_inputs(n, m, k, T, *[a.ctypes.data for a in keep], sym, jitter, rs, 1)
    kout = K.kf_outputs(
        *[None if hist[f] is None else hist[f].ctypes.data for f in KF_FIELDS + ("eps_hat",)], ll.ctypes.data
    )
    assert KA.kf_hot_loop(ctypes.byref(kin), np.full(arena_n, np.nan), ctypes.byref(kout)) == 0
    direct = np.concatenate([hist[f].ravel() for f in KF_FIELDS] + ([hist["eps_hat"].ravel()] if rs else []) + [ll])
    assert_bits(out, direct)

    # The _kalman entry point on the same data.
    status, res = kalman_hot_loop(T, (n, m, k), *[mod[f] for f in LINEAR_INPUT], bool(sym), jitter, bool(rs), True)
    assert status == 0
    blocks = split(out, kf_output_blocks(n, m, k, T, rs))
    for got, want in zip(blocks, list(res[:9]) + ([res[9]] if rs else []) + [res[10]]):
        np.testing.assert_allclose(got, np.ravel(want), rtol=1e-13, atol=1e-14)
    assert out[-1] == res[10]


@pytest.mark.parametrize(
    "kind,n,m,k,T,rs,sym",
    [
        ("exp", 2, 2, 1, 15, 1, 1),
        ("quad", 3, 2, 2, 12, 0, 1),
        ("affine", 4, 3, 2, 10, 1, 0),
        ("exp", 11, 5, 3, 5, 1, 1),
    ],
)
def test_extended_step_matches_filter(kind, n, m, k, T, rs, sym):
    mod = linear_model(n, m, k, T, seed=100 + n + m + k)
    mod["C"] *= 0.3
    mod["params"] = ekf_params(mod["C"], mod["d"])
    n_par = len(mod["params"])
    meas, jac = EKF_MAPS[kind]
    inp = block(mod, EXTENDED_INPUT)
    assert len(inp) == F.lib.vexal_filter_extended_input_arena_size(n, m, k, T, n_par)
    arena_n = K.lib.ekf_arena_size(n, m, k).n_float
    n_out = F.lib.vexal_filter_extended_output_arena_size(n, m, k, T, rs)

    inp_copy, out = inp.copy(), np.full(n_out + 1, SENTINEL)
    assert (
        F.lib.vexal_filter_extended_step(
            inp_copy, np.full(arena_n, np.nan), meas, jac, T, n, m, k, n_par, sym, 0.0, rs, out
        )
        == 0
    )
    assert_bits(inp_copy, inp)
    assert out[-1] == SENTINEL
    out = out[:n_out]

    ctx = F.ExtendedCtx(
        measurement=meas, jacobian=jac, T=T, n=n, m=m, k=k, n_par=n_par, symmetrize=sym, jitter=0.0, return_shocks=rs
    )
    work, row, int_out = work_row(inp, arena_n), np.full(n_out, SENTINEL), np.array([99])
    assert F.call_runner("vexal_mc_filter_extended_runner", 0, work, row, int_out, ctx) == 0
    assert int_out[0] == 0
    assert_bits(row, out)

    hist = {f: np.full((T, s), SENTINEL) for f, s in zip(KF_FIELDS, [n, n, n * n, n * n, m, m, m, m, m * m])}
    eps = np.full((T, k), SENTINEL)
    ll = np.full(1, SENTINEL)
    keep = [np.ascontiguousarray(mod[f], dtype=np.float64) for f in EXTENDED_INPUT]
    ein = K.ekf_inputs(meas, jac, *[a.ctypes.data for a in keep], T, n, m, k, n_par, 0.0, sym, 1, rs, 1)
    eout = K.ekf_outputs(*[hist[f].ctypes.data for f in KF_FIELDS], eps.ctypes.data if rs else None, ll.ctypes.data)
    assert KA.ekf_hot_loop(ctypes.byref(ein), np.full(arena_n, np.nan), ctypes.byref(eout)) == 0
    assert_bits(out, np.concatenate([hist[f].ravel() for f in KF_FIELDS] + ([eps.ravel()] if rs else []) + [ll]))

    status, res = ekf_hot_loop(meas, jac, *[mod[f] for f in EXTENDED_INPUT], bool(sym), 0.0, True, bool(rs), True)
    assert status == 0
    blocks = split(out, kf_output_blocks(n, m, k, T, rs))
    for got, want in zip(blocks, list(res[:9]) + ([res[9]] if rs else []) + [res[10]]):
        np.testing.assert_allclose(got, np.ravel(want), rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize(
    "ns,nc,ne,no,T,sym,alpha",
    [(1, 0, 1, 1, 8, 1, 1.0), (2, 1, 2, 2, 10, 1, 0.5), (3, 2, 1, 3, 6, 0, 0.8), (2, 0, 0, 1, 5, 1, 1.0)],
)
def test_unscented_step_matches_filter(ns, nc, ne, no, T, sym, alpha):
    mod = ukf_model(ns, nc, ne, no, T, seed=ns * 10 + nc + no)
    n_par = len(mod["params"])
    beta, kappa, jitter = 2.0, 0.0, 1e-12
    nv, nz = ns + nc, 2 * ns
    inp = block(mod, UKF_INPUT)
    assert len(inp) == F.lib.vexal_filter_unscented_input_arena_size(ns, nc, ne, no, T, n_par)
    arena_n = K.lib.ukf_arena_size(ns, nc, ne, no).n_float
    n_out = F.lib.vexal_filter_unscented_output_arena_size(ns, nc, no, T)

    inp_copy, out = inp.copy(), np.full(n_out + 1, SENTINEL)
    assert (
        F.lib.vexal_filter_unscented_step(
            inp_copy, np.full(arena_n, np.nan), UKF_QUAD, T, ns, nc, ne, no, n_par, alpha, beta, kappa, sym, jitter, out
        )
        == 0
    )
    assert_bits(inp_copy, inp)
    assert out[-1] == SENTINEL
    out = out[:n_out]

    ctx = F.UnscentedCtx(
        measurement=UKF_QUAD,
        T=T,
        n_state=ns,
        n_ctrl=nc,
        n_exog=ne,
        n_obs=no,
        n_par=n_par,
        alpha=alpha,
        beta=beta,
        kappa=kappa,
        symmetrize=sym,
        jitter=jitter,
    )
    work, row, int_out = work_row(inp, arena_n), np.full(n_out, SENTINEL), np.array([99])
    assert F.call_runner("vexal_mc_filter_unscented_runner", 1, work, row, int_out, ctx) == 0
    assert int_out[0] == 0
    assert_bits(row, out)

    sizes = [ns, ns, ns, ns, nv, nv, nz * nz, nz * nz, no, no, no, no, no * no]
    hist = {f: np.full((T, s), SENTINEL) for f, s in zip(UKF_FIELDS, sizes)}
    ll = np.full(1, SENTINEL)
    keep = [np.ascontiguousarray(mod[f], dtype=np.float64) for f in UKF_INPUT]
    uin = K.ukf_inputs(
        UKF_QUAD, *[a.ctypes.data for a in keep], T, ns, nc, ne, no, n_par, alpha, beta, kappa, jitter, sym, 1
    )
    uout = K.ukf_outputs(*[hist[f].ctypes.data for f in UKF_FIELDS], ll.ctypes.data)
    assert KA.ukf_hot_loop(ctypes.byref(uin), np.full(arena_n, np.nan), ctypes.byref(uout)) == 0
    # Output order: the level histories first, the log-likelihood, then the pruned-state halves.
    order = UKF_FIELDS[4:]
    assert_bits(
        out, np.concatenate([hist[f].ravel() for f in order] + [ll] + [hist[f].ravel() for f in UKF_FIELDS[:4]])
    )
    at = 2 * T * nv + 8 * T * ns * ns + 4 * T * no + T * no * no
    assert out[at] == ll[0]

    status, res = ukf_hot_loop(UKF_QUAD, *[mod[f] for f in UKF_INPUT], alpha, beta, kappa, jitter, bool(sym), True)
    assert status == 0
    by_name = dict(zip(UKF_FIELDS + ("loglik",), res))
    for got, name in zip(split(out, ukf_output_blocks(ns, nc, no, T)), order + ("loglik",) + UKF_FIELDS[:4]):
        np.testing.assert_allclose(got, np.ravel(by_name[name]), rtol=1e-13, atol=1e-14, err_msg=name)


# ------------------------------------------------------------------ statuses


def linear_case(T=6, **change):
    mod = linear_model(2, 2, 1, T, seed=5)
    mod.update(change)
    return mod


def run_linear(mod, rs, int_out):
    n, k = mod["B"].shape
    m, T = mod["C"].shape[0], len(mod["y"])
    inp = block(mod, LINEAR_INPUT)
    n_out = F.lib.vexal_filter_linear_output_arena_size(n, m, k, T, rs)
    row = np.full(n_out, SENTINEL)
    ctx = F.LinearCtx(T=T, n=n, m=m, k=k, symmetrize=1, jitter=0.0, return_shocks=rs)
    st = F.call_runner(
        "vexal_mc_filter_linear_runner", 0, work_row(inp, K.lib.kf_arena_size(n, m, k).n_float), row, int_out, ctx
    )
    direct = F.lib.vexal_filter_linear_step(
        inp, np.full(K.lib.kf_arena_size(n, m, k).n_float, np.nan), T, n, m, k, 1, 0.0, rs, np.full(n_out, SENTINEL)
    )
    py_st, py_res = kalman_hot_loop(T, (n, m, k), *[mod[f] for f in LINEAR_INPUT], True, 0.0, bool(rs), True)
    return st, direct, py_st, row, py_res[10]


def run_extended(mod, rs, int_out):
    n, k = mod["B"].shape
    m, T = mod["C"].shape[0], len(mod["y"])
    mod = dict(mod, params=ekf_params(mod["C"], mod["d"]))
    n_par = len(mod["params"])
    inp = block(mod, EXTENDED_INPUT)
    arena_n = K.lib.ekf_arena_size(n, m, k).n_float
    n_out = F.lib.vexal_filter_extended_output_arena_size(n, m, k, T, rs)
    meas, jac = EKF_MAPS["affine"]
    row = np.full(n_out, SENTINEL)
    ctx = F.ExtendedCtx(
        measurement=meas, jacobian=jac, T=T, n=n, m=m, k=k, n_par=n_par, symmetrize=1, jitter=0.0, return_shocks=rs
    )
    st = F.call_runner("vexal_mc_filter_extended_runner", 0, work_row(inp, arena_n), row, int_out, ctx)
    direct = F.lib.vexal_filter_extended_step(
        inp, np.full(arena_n, np.nan), meas, jac, T, n, m, k, n_par, 1, 0.0, rs, np.full(n_out, SENTINEL)
    )
    py_st, py_res = ekf_hot_loop(meas, jac, *[mod[f] for f in EXTENDED_INPUT], True, 0.0, True, bool(rs), True)
    return st, direct, py_st, row, py_res[10]


def run_unscented(mod, meas, int_out, alpha=1.0, jitter=0.0, python=True):
    ns, nc, ne = len(mod["hx"]), len(mod["gx"]), mod["bx"].shape[1]
    T, no = mod["obs"].shape
    n_par = len(mod["params"])
    inp = block(mod, UKF_INPUT)
    arena_n = K.lib.ukf_arena_size(ns, nc, ne, no).n_float
    n_out = F.lib.vexal_filter_unscented_output_arena_size(ns, nc, no, T)
    row = np.full(n_out, SENTINEL)
    ctx = F.UnscentedCtx(
        measurement=meas,
        T=T,
        n_state=ns,
        n_ctrl=nc,
        n_exog=ne,
        n_obs=no,
        n_par=n_par,
        alpha=alpha,
        beta=2.0,
        kappa=0.0,
        symmetrize=1,
        jitter=jitter,
    )
    st = F.call_runner("vexal_mc_filter_unscented_runner", 0, work_row(inp, arena_n), row, int_out, ctx)
    direct = F.lib.vexal_filter_unscented_step(
        inp,
        np.full(arena_n, np.nan),
        meas,
        T,
        ns,
        nc,
        ne,
        no,
        n_par,
        alpha,
        2.0,
        0.0,
        1,
        jitter,
        np.full(n_out, SENTINEL),
    )
    py_st = None
    if python:  # the entry point refuses a null callback and no observables itself
        py_st, _ = ukf_hot_loop(meas, *[mod[f] for f in UKF_INPUT], alpha, 2.0, 0.0, jitter, True, True)
    ll_at = n_out - 1 - 4 * T * ns
    return st, direct, py_st, row, ll_at


NEG_R = -100.0 * np.eye(2)
STATUS_CASES = {
    # name: (call, status, loglik written)
    "linear ok": (lambda io: run_linear(linear_case(), 1, io), 0, True),
    "linear S not PD": (lambda io: run_linear(linear_case(R=NEG_R), 0, io), -3, True),
    "linear S not PD, shocks": (lambda io: run_linear(linear_case(R=NEG_R), 1, io), -3, True),
    "extended ok": (lambda io: run_extended(linear_case(), 0, io), 0, True),
    "extended zero Jacobian, R = 0": (
        lambda io: run_extended(linear_case(C=np.zeros((2, 2)), R=np.zeros((2, 2))), 1, io),
        -3,
        True,
    ),
    "unscented ok": (lambda io: run_unscented(ukf_model(2, 1, 1, 2, 5, 3), UKF_QUAD, io), 0, True),
    "unscented n_obs = 0": (
        lambda io: run_unscented(
            dict(ukf_model(2, 1, 1, 0, 5, 3), params=ukf_params(np.zeros((0, 3)), np.zeros(0), np.zeros((0, 3)))),
            UKF_LINEAR,
            io,
            python=False,
        ),
        -2,
        False,
    ),
    "unscented null callback": (
        lambda io: run_unscented(ukf_model(2, 1, 1, 2, 5, 3), None, io, python=False),
        -2,
        False,
    ),
    "unscented alpha = 0": (lambda io: run_unscented(ukf_model(2, 1, 1, 2, 5, 3), UKF_QUAD, io, alpha=0.0), -3, False),
    "unscented P0 = 0": (
        lambda io: run_unscented(dict(ukf_model(1, 0, 1, 1, 4, 3), P0=np.zeros((2, 2))), UKF_LINEAR, io),
        -3,
        True,
    ),
    "unscented S not PD": (
        lambda io: run_unscented(dict(ukf_model(2, 1, 1, 2, 5, 3), R=NEG_R), UKF_QUAD, io),
        -3,
        True,
    ),
    "unscented NaN in R": (
        lambda io: run_unscented(dict(ukf_model(2, 1, 1, 2, 5, 3), R=np.diag([np.nan, 1.0])), UKF_QUAD, io),
        -3,
        True,
    ),
}


@pytest.mark.parametrize("name", list(STATUS_CASES))
@pytest.mark.parametrize("with_int_out", [True, False], ids=["int_out", "no_int_out"])
def test_statuses(name, with_int_out):
    call, want, ll_written = STATUS_CASES[name]
    int_out = np.array([77, 78]) if with_int_out else None
    st, direct, py_st, row, ll = call(int_out)
    assert (st, direct) == (want, want)
    if py_st is not None:
        assert py_st == want
    if with_int_out:
        assert int_out.tolist() == [want, 78]  # only the first element is the status
    ll_at = len(row) - 1 if isinstance(ll, float) else ll
    if ll_written:
        assert row[ll_at] != SENTINEL
        if isinstance(ll, float):
            assert row[ll_at] == ll  # the log-likelihood of the completed periods, as the entry point gives it
    else:
        assert (row == SENTINEL).all()  # an early rejection writes nothing at all


@pytest.mark.parametrize("step", [run_linear, run_extended], ids=["linear", "extended"])
def test_series_in_other_units(step):
    # One series in units far from the other's (its row of C and d, R's row
    # and column, its observations): the steps, like the filters, return 0
    # with the log-likelihood less T log s.
    mod = linear_case(T=6)
    st, _, _, row, _ = step(mod, 0, None)
    assert st == 0
    base = row[-1]
    for s in (1e8, 2.0**-30, 1e-12):
        scaled = {key: np.array(v, dtype=np.float64, copy=True) for key, v in mod.items()}
        for key in ("C", "d", "R"):
            scaled[key][1] *= s
        scaled["R"][:, 1] *= s
        scaled["y"][:, 1] *= s
        st, direct, py_st, row, ll = step(scaled, 0, None)
        assert (st, direct, py_st) == (0, 0, 0), s
        assert row[-1] == ll == pytest.approx(base - 6 * np.log(s), rel=1e-12), s


# ------------------------------------------------------------------ a whole run

N, M, KS, T, N_REP = 3, 2, 2, 25, 14
SIM_C = np.array([[1.0, 0.5, 0.0], [0.0, -0.3, 0.8]])
SIM_D = np.array([0.2, -0.1])
SHOCK_FACTOR = np.array([[0.6, 0.0], [0.1, 0.4]])
LIN_FAIL = {3, 10}  # replications whose linear-filter R is negative definite
UKF_FAIL = {5, 6, 13}  # replications whose unscented-filter R is negative definite


def models(n_rep, seed=7):
    r = np.random.default_rng(seed)
    rows = []
    for _ in range(n_rep):
        A = r.standard_normal((N, N))
        A *= 0.7 / np.max(np.abs(np.linalg.eigvals(A)))
        rows.append(np.concatenate([A.ravel(), r.standard_normal((N, KS)).ravel(), r.standard_normal(N)]))
    return np.array(rows)


def filter_plan():
    """The three filter steps after payload (0) and simulation (1): the model
    matrices come from the payload's live row, the observables from the
    simulation's, everything else from static sources (R per replication)."""
    W = N * N + N * KS + N  # payload row [A | B | x0]
    AB = np.arange(N * N + N * KS)
    Q = np.eye(KS)
    R = 0.1 * np.eye(M)
    R_lin = np.array([(NEG_R if rep in LIN_FAIL else R).ravel() for rep in range(N_REP)])
    R_ukf = np.array([(NEG_R if rep in UKF_FAIL else R).ravel() for rep in range(N_REP)])
    y_bind = lambda target: mc.binding(
        1, source_offset=T * N, source_row_stride=M, n_rows=T, columns=np.arange(M), target_offset=target
    )
    static = lambda data, target, batched=False: mc.binding(
        -2,
        source_row_stride=data.shape[-1],
        columns=np.arange(data.shape[-1]),
        target_offset=target,
        static_source=data,
        static_rep_stride=data.shape[-1] if batched else 0,
        static_batched=batched,
    )
    steps = []

    # Linear: [A | B | C | d | Q | R | y | x0 | P0 | arena].
    cdq = np.concatenate([SIM_C.ravel(), SIM_D, Q.ravel()])
    x0p0 = np.concatenate([np.zeros(N), np.eye(N).ravel()])
    off_R = N * N + N * KS + len(cdq)
    lin_in = F.lib.vexal_filter_linear_input_arena_size(N, M, KS, T)
    lin_ctx = F.LinearCtx(T=T, n=N, m=M, k=KS, symmetrize=1, jitter=0.0, return_shocks=1)
    steps.append(
        (
            "linear",
            (
                lin_in + K.lib.kf_arena_size(N, M, KS).n_float,
                0,
                F.lib.vexal_filter_linear_output_arena_size(N, M, KS, T, 1),
                1,
                -1,
                F.runner["vexal_mc_filter_linear_runner"],
                lin_ctx,
                [
                    mc.binding(0, source_row_stride=W, columns=AB),
                    static(cdq, len(AB)),
                    static(R_lin, off_R, batched=True),
                    y_bind(off_R + M * M),
                    static(x0p0, off_R + M * M + T * M),
                ],
            ),
        )
    )

    # Extended, affine map: [A | B | params | Q | R | y | x0 | P0 | arena].
    par = ekf_params(SIM_C, SIM_D)
    pqr = np.concatenate([par, Q.ravel(), R.ravel()])
    meas, jac = EKF_MAPS["affine"]
    ext_in = F.lib.vexal_filter_extended_input_arena_size(N, M, KS, T, len(par))
    ext_ctx = F.ExtendedCtx(
        measurement=meas, jacobian=jac, T=T, n=N, m=M, k=KS, n_par=len(par), symmetrize=1, jitter=0.0, return_shocks=0
    )
    steps.append(
        (
            "extended",
            (
                ext_in + K.lib.ekf_arena_size(N, M, KS).n_float,
                0,
                F.lib.vexal_filter_extended_output_arena_size(N, M, KS, T, 0),
                1,
                -1,
                F.runner["vexal_mc_filter_extended_runner"],
                ext_ctx,
                [
                    mc.binding(0, source_row_stride=W, columns=AB),
                    static(pqr, len(AB)),
                    y_bind(len(AB) + len(pqr)),
                    static(x0p0, len(AB) + len(pqr) + T * M),
                ],
            ),
        )
    )

    # Unscented on the linear model (no controls, no second-order terms):
    # [hx | bx | hxx | hss | steady_state | params | Q | R | obs | z0 | P0 | arena].
    upar = ukf_params(SIM_C, SIM_D, np.zeros((M, N)))
    mid = np.concatenate([np.zeros(N**3 + N + N), upar, Q.ravel()])
    z0p0 = np.concatenate([np.zeros(2 * N), np.diag(np.r_[np.ones(N), 0.1 * np.ones(N)]).ravel()])
    off_R = len(AB) + len(mid)
    ukf_in = F.lib.vexal_filter_unscented_input_arena_size(N, 0, KS, M, T, len(upar))
    ukf_ctx = F.UnscentedCtx(
        measurement=UKF_LINEAR,
        T=T,
        n_state=N,
        n_ctrl=0,
        n_exog=KS,
        n_obs=M,
        n_par=len(upar),
        alpha=1.0,
        beta=2.0,
        kappa=0.0,
        symmetrize=1,
        jitter=1e-12,
    )
    steps.append(
        (
            "unscented",
            (
                ukf_in + K.lib.ukf_arena_size(N, 0, KS, M).n_float,
                0,
                F.lib.vexal_filter_unscented_output_arena_size(N, 0, M, T),
                1,
                -1,
                F.runner["vexal_mc_filter_unscented_runner"],
                ukf_ctx,
                [
                    mc.binding(0, source_row_stride=W, columns=AB),
                    static(mid, len(AB)),
                    static(R_ukf, off_R, batched=True),
                    y_bind(off_R + M * M),
                    static(z0p0, off_R + M * M + T * M),
                ],
            ),
        )
    )
    ref = dict(
        Q=Q,
        R=R,
        R_lin=R_lin,
        R_ukf=R_ukf,
        par=par,
        upar=upar,
        x0=np.zeros(N),
        P0=np.eye(N),
        z0=z0p0[: 2 * N],
        P0z=z0p0[2 * N :].reshape(2 * N, 2 * N),
    )
    return steps, ref


def run_plan(n_jobs):
    steps, ref = filter_plan()
    run = mc.SimRun(ar, models(N_REP), T, SHOCK_FACTOR, SIM_C, SIM_D, n_jobs, extra=steps)
    assert run.alloc.n_workers == n_jobs
    assert run.run() == 0
    return run, ref


def test_simulate_then_filter_on_several_workers():
    runs = {W: run_plan(W) for W in (1, 2, 3)}
    lanes = {
        W: {name: (s.float_retained.copy(), s.int_retained.copy()) for name, s in r.alloc.steps.items()}
        for W, (r, _) in runs.items()
    }
    for W in (2, 3):
        np.testing.assert_array_equal(runs[W][0].alloc.failure_step_by_rep, runs[1][0].alloc.failure_step_by_rep)
        np.testing.assert_array_equal(runs[W][0].alloc.failure_status_by_rep, runs[1][0].alloc.failure_status_by_rep)
        for name in lanes[1]:
            assert_bits(lanes[W][name][0], lanes[1][name][0], f"{W} workers, {name}")
            np.testing.assert_array_equal(lanes[W][name][1], lanes[1][name][1])

    run, ref = runs[3]
    a = run.alloc
    want_step = [2 if rep in LIN_FAIL else 4 if rep in UKF_FAIL else -1 for rep in range(N_REP)]
    assert a.failure_step_by_rep.tolist() == want_step
    assert a.failure_status_by_rep.tolist() == [0 if s == -1 else -3 for s in want_step]

    st = a.steps
    for rep in range(N_REP):
        rows = {name: st[name].retained_row_by_rep[rep] for name in st}
        if want_step[rep] != -1:
            for name in ("simulate", "linear", "extended", "unscented"):
                assert (st[name].float_retained[rows[name]].view(np.int64) == 0x7FF8000000000000).all()
                assert (st[name].int_retained[rows[name]] == INT64_MIN).all()
            continue
        A = run.models[rep, : N * N].reshape(N, N)
        B = run.models[rep, N * N : N * N + N * KS].reshape(N, KS)
        y = st["simulate"].float_retained[rows["simulate"], T * N :].reshape(T, M)
        for name in ("linear", "extended", "unscented"):
            assert st[name].int_retained[rows[name], 0] == 0

        s, res = kalman_hot_loop(
            T,
            (N, M, KS),
            A,
            B,
            SIM_C,
            SIM_D,
            ref["Q"],
            ref["R_lin"][rep].reshape(M, M),
            y,
            ref["x0"],
            ref["P0"],
            True,
            0.0,
            True,
            True,
        )
        assert s == 0
        got = split(st["linear"].float_retained[rows["linear"]], kf_output_blocks(N, M, KS, T, 1))
        for g, w in zip(got, list(res)):
            np.testing.assert_allclose(g, np.ravel(w), rtol=1e-12, atol=1e-13)

        meas, jac = EKF_MAPS["affine"]
        s, eres = ekf_hot_loop(
            meas, jac, A, B, ref["par"], ref["Q"], ref["R"], y, ref["x0"], ref["P0"], True, 0.0, True, False, True
        )
        assert s == 0
        got = split(st["extended"].float_retained[rows["extended"]], kf_output_blocks(N, M, KS, T, 0))
        for g, w in zip(got, list(eres[:9]) + [eres[10]]):
            np.testing.assert_allclose(g, np.ravel(w), rtol=1e-12, atol=1e-13)
        # An affine measurement makes the extended filter the linear one.
        np.testing.assert_allclose(got[-2], np.ravel(res[10]), rtol=1e-10)

        s, ures = ukf_hot_loop(
            UKF_LINEAR,
            A,
            np.zeros((0, N)),
            B,
            np.zeros((N, N, N)),
            np.zeros((0, N, N)),
            np.zeros(N),
            np.zeros(0),
            np.zeros(N),
            ref["upar"],
            ref["Q"],
            ref["R_ukf"][rep].reshape(M, M),
            y,
            ref["z0"],
            ref["P0z"],
            1.0,
            2.0,
            0.0,
            1e-12,
            True,
            True,
        )
        assert s == 0
        by_name = dict(zip(UKF_FIELDS + ("loglik",), ures))
        got = split(st["unscented"].float_retained[rows["unscented"]], ukf_output_blocks(N, 0, M, T))
        for g, name in zip(got, UKF_FIELDS[4:] + ("loglik",) + UKF_FIELDS[:4]):
            np.testing.assert_allclose(g, np.ravel(by_name[name]), rtol=1e-12, atol=1e-13, err_msg=name)


def test_failing_filter_writes_its_status_to_the_live_int_lane():
    # One worker runs the replications in order, so after the run its live rows
    # hold the last replication that reached each step: replication 13 fails in
    # the unscented step (-3), after the linear step succeeded for it.
    run, _ = run_plan(1)
    st = run.alloc.steps
    assert st["unscented"].int_live_out[0, 0] == -3
    assert st["linear"].int_live_out[0, 0] == 0
    assert run.alloc.failure_step_by_rep[13] == 4
