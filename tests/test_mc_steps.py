"""Copy and simulation steps: kernels against NumPy transcriptions of the
linear and pruned second-order recursions, sizers and runners."""

import ctypes

import numpy as np
import pytest

from native import mc
from test_mc_rng import ENTRIES, draw, shock_plan


def affine_params(C, d):
    m, n = C.shape
    return np.concatenate([[m, n], C.ravel(), d])


def ref_order1(A, B, x0, shock, C=None, d=None):
    T, n = len(shock), len(x0)
    states = np.empty((T, n))
    x = x0
    for t in range(T):
        x = A @ x + (B @ shock[t] if B.shape[1] else 0.0)
        states[t] = x
    obs = states @ C.T + d if C is not None else np.empty((T, 0))
    return states, obs


def ref_order2(hx, gx, bx, hxx, gxx, hss, gss, ss, x0, shock, C=None, d=None):
    nx, ny, T = len(hx), len(gx), len(shock)
    x1, x2 = x0.copy(), np.zeros(nx)
    rows = np.empty((T, nx + ny))
    for t in range(T):
        x1n = hx @ x1 + bx @ shock[t]
        x2n = 0.5 * hss + hx @ x2 + 0.5 * np.einsum("ijk,j,k->i", hxx, x1, x1)
        ctrl = 0.5 * gss + gx @ (x1n + x2n) + 0.5 * np.einsum("ijk,j,k->i", gxx, x1n, x1n)
        rows[t] = np.concatenate([x1n + x2n, ctrl]) + ss
        x1, x2 = x1n, x2n
    obs = rows @ C.T + d if C is not None else np.empty((T, 0))
    return rows, obs


def order1_arena(A, B, x0, shock, params, extra=0):
    n, k = B.shape
    T = len(shock)
    size = mc.lib.vexal_simulate_order1_arena_size(n, k, T, len(params))
    assert size == n * (n + k) + n + k * T + len(params)
    arena = np.concatenate([A.ravel(), B.ravel(), x0, shock.ravel(), params, np.full(extra, -3.0)])
    assert len(arena) == size + extra
    return arena


@pytest.mark.parametrize(
    "n,k,T,m", [(4, 2, 60, 2), (1, 1, 5, 1), (3, 0, 7, 2), (7, 3, 11, 0), (9, 2, 13, 3), (2, 5, 1, 4)]
)
def test_order1_matches_numpy(n, k, T, m):
    rng = np.random.default_rng(n * 100 + k)
    A = rng.normal(size=(n, n)) * 0.3
    B = rng.normal(size=(n, k))
    x0 = rng.normal(size=n)
    shock = rng.normal(size=(T, k))
    C, d = rng.normal(size=(m, n)), rng.normal(size=m)
    params = affine_params(C, d)
    arena = order1_arena(A, B, x0, shock, params)
    before = arena.copy()
    out = np.full(T * (n + m) + 1, 55.0)
    meas = mc.meas_affine if m else None
    mc.lib.vexal_simulate_order1_step(arena, meas, T, n, k, len(params), m, out)
    states, obs = ref_order1(A, B, x0, shock, C if m else None, d)
    np.testing.assert_allclose(out[: T * n].reshape(T, n), states, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out[T * n : -1].reshape(T, m), obs, rtol=1e-12, atol=1e-12)
    assert out[-1] == 55.0 and np.array_equal(arena, before)


def test_order1_T0_writes_nothing():
    out = np.full(4, 5.0)
    arena = order1_arena(np.eye(2), np.ones((2, 1)), np.ones(2), np.zeros((0, 1)), np.zeros(0))
    mc.lib.vexal_simulate_order1_step(arena, None, 0, 2, 1, 0, 0, out)
    assert list(out) == [5.0] * 4


def order2_model(nx, ny, ne, T, seed):
    rng = np.random.default_rng(seed)
    return dict(
        hx=rng.normal(size=(nx, nx)) * 0.4,
        gx=rng.normal(size=(ny, nx)),
        bx=rng.normal(size=(nx, ne)),
        hxx=rng.normal(size=(nx, nx, nx)) * 0.2,
        gxx=rng.normal(size=(ny, nx, nx)) * 0.2,
        hss=rng.normal(size=nx),
        gss=rng.normal(size=ny),
        ss=rng.normal(size=nx + ny),
        x0=rng.normal(size=nx),
        shock=rng.normal(size=(T, ne)),
    )


def order2_arena(mdl, params):
    nx, ny, ne, T = len(mdl["hx"]), len(mdl["gx"]), mdl["bx"].shape[1], len(mdl["shock"])
    size = mc.lib.vexal_simulate_order2_arena_size(nx, nx + ny, ne, T, len(params))
    head = np.concatenate(
        [mdl[k].ravel() for k in ("hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "ss", "x0", "shock")] + [params]
    )
    assert len(head) + 4 * nx + nx * nx == size
    offset = nx * ((nx + ny) * (nx + 1) + ne + 3) + 2 * ny
    assert np.array_equal(head[offset : offset + T * ne], mdl["shock"].ravel())
    return np.concatenate([head, np.full(size - len(head), np.nan)])


@pytest.mark.parametrize(
    "nx,ny,ne,T,m", [(3, 2, 2, 40, 2), (1, 0, 1, 6, 1), (4, 3, 1, 9, 0), (2, 4, 3, 1, 3), (0, 2, 1, 5, 2)]
)
def test_order2_matches_numpy(nx, ny, ne, T, m):
    mdl = order2_model(nx, ny, ne, T, nx * 10 + ny)
    C, d = np.random.default_rng(1).normal(size=(m, nx + ny)), np.arange(m, dtype=float)
    params = affine_params(C, d)
    arena = order2_arena(mdl, params)
    out = np.full(T * (nx + ny + m) + 1, 55.0)
    mc.lib.vexal_simulate_order2_step(arena, mc.meas_affine if m else None, T, nx, ny, ne, len(params), m, out)
    rows, obs = ref_order2(
        *(mdl[k] for k in ("hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "ss", "x0", "shock")), C if m else None, d
    )
    nv = nx + ny
    np.testing.assert_allclose(out[: T * nv].reshape(T, nv), rows, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out[T * nv : -1].reshape(T, m), obs, rtol=1e-12, atol=1e-12)
    assert out[-1] == 55.0
    if nx == 0:  # no states: every row is gss / 2 + steady state
        np.testing.assert_array_equal(rows, np.tile(0.5 * mdl["gss"] + mdl["ss"], (T, 1)))


def test_copy_kernels():
    src = np.arange(20.0)
    out = np.full(5, -1.0)
    mc.lib.vexal_add_payload_step(src, 4, 1, 3, out)
    assert list(out) == [12, 13, 14, 15, -1]
    mc.lib.vexal_add_payload_step(src, 4, 0, 3, out)
    assert list(out) == [0, 1, 2, 3, -1]
    mc.lib.vexal_add_payload_step(src, 0, 0, 3, out)
    assert list(out) == [0, 1, 2, 3, -1]
    st, ob = np.full(3, -1.0), np.full(3, -1.0)
    mc.lib.vexal_raw_model_data_step(src, 2, 1, st, src + 100, 3, 0, 4, ob)
    assert list(st) == [8, 9, -1] and list(ob) == [100, 101, 102]
    mc.lib.vexal_raw_model_data_step(src, 0, 1, st, src, -1, 0, 4, ob)
    assert list(st) == [8, 9, -1] and list(ob) == [100, 101, 102]


def call(runner, rep, fw, fo, ctx, io=None):
    fn = mc.STEP_FN(mc.runner[runner])
    return fn(rep, mc.ptr(fw), mc.ptr(fo), None, mc.ptr(io), ctypes.cast(ctypes.pointer(ctx), ctypes.c_void_p).value)


def test_runners_write_status_and_outputs():
    src = np.arange(12.0)
    io = np.array([9], dtype=np.int64)
    fo = np.full(4, -1.0)
    ctx = mc.PayloadCtx(input=src.ctypes.data, n=3, input_batched=1)
    assert call("vexal_mc_payload_runner", 2, None, fo, ctx, io) == 0
    assert list(fo) == [6, 7, 8, -1] and io[0] == 0
    io[0] = 9
    raw = mc.RawModelDataCtx(
        states_input=src.ctypes.data,
        n_states=1,
        states_batched=1,
        observables_input=src.ctypes.data,
        n_observables=2,
        observables_batched=0,
    )
    assert call("vexal_mc_raw_model_data_runner", 5, None, fo, raw, io) == 0
    assert list(fo) == [5, 0, 1, -1] and io[0] == 0
    assert call("vexal_mc_payload_runner", 2, None, fo, ctx, None) == 0  # no int lane


@pytest.mark.parametrize("with_plan", [True, False])
def test_order1_runner_with_shock_plan(with_plan):
    n, k, T, m = 6, 6, 30, 2
    rng = np.random.default_rng(5)
    A, B, x0 = rng.normal(size=(n, n)) * 0.3, np.eye(n), rng.normal(size=n)
    C, d = rng.normal(size=(m, n)), rng.normal(size=m)
    params = affine_params(C, d)
    plan = shock_plan(ENTRIES, T, k)
    scratch = mc.lib.vexal_mc_shock_scratch_size(ctypes.byref(plan))
    bound = rng.normal(size=(T, k))  # what bindings would have left in the block
    arena = order1_arena(A, B, x0, bound, params, extra=scratch)
    ctx = mc.Order1Ctx(
        measurement=mc.meas_affine,
        T=T,
        n=n,
        k=k,
        n_par=len(params),
        m=m,
        shocks=ctypes.cast(ctypes.pointer(plan), ctypes.c_void_p).value if with_plan else None,
        shock_scratch_offset=len(arena) - scratch,
    )
    fo = np.empty(T * (n + m))
    io = np.array([7], dtype=np.int64)
    assert call("vexal_mc_simulate_order1_runner", 7, arena, fo, ctx, io) == 0 and io[0] == 0
    shock = draw(plan, 7) if with_plan else bound
    states, obs = ref_order1(A, B, x0, shock, C, d)
    np.testing.assert_allclose(fo[: T * n].reshape(T, n), states, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(fo[T * n :].reshape(T, m), obs, rtol=1e-11, atol=1e-12)
    off = n * (n + k + 1)
    np.testing.assert_array_equal(arena[off : off + T * k].reshape(T, k), shock)


def test_order2_runner_with_shock_plan():
    nx, ny, ne, T, m = 3, 2, 6, 12, 1
    mdl = order2_model(nx, ny, ne, T, 3)
    plan = shock_plan(ENTRIES, T, ne, scale=0.1)
    scratch = mc.lib.vexal_mc_shock_scratch_size(ctypes.byref(plan))
    C, d = np.ones((m, nx + ny)), np.zeros(m)
    params = affine_params(C, d)
    arena = np.concatenate([order2_arena(mdl, params), np.zeros(scratch)])
    ctx = mc.Order2Ctx(
        measurement=mc.meas_affine,
        T=T,
        n_state=nx,
        n_ctrl=ny,
        n_exog=ne,
        n_par=len(params),
        m=m,
        shocks=ctypes.cast(ctypes.pointer(plan), ctypes.c_void_p).value,
        shock_scratch_offset=len(arena) - scratch,
    )
    fo = np.empty(T * (nx + ny + m))
    assert call("vexal_mc_simulate_order2_runner", 3, arena, fo, ctx) == 0
    mdl["shock"] = draw(plan, 3)
    rows, obs = ref_order2(*(mdl[k] for k in ("hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "ss", "x0", "shock")), C, d)
    np.testing.assert_allclose(fo[: T * (nx + ny)].reshape(T, -1), rows, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(fo[T * (nx + ny) :], obs.ravel(), rtol=1e-11, atol=1e-12)
