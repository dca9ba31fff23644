"""Second order: bicomplex-step Hessians (exact on polynomials, against finite
differences on a growth model), the residual path, the call probe, the
second-order and risk terms against a NumPy transcription of the perturbation
equations and closed forms, and the chain through the pruned simulation."""

import textwrap

import numpy as np
import pytest

import lsan
from native import LIBS
from native.core import LINEAR, RBC, jacobians, klein, linear_params, rbc_model, scipy_zgges, seen
from native.core import fixtures as core_fixtures
from native.core import lib as core
from native.second import (
    BC_GROWTH,
    BC_RBC,
    BC_TOY,
    CUBE,
    GROWTH,
    QUAD,
    SPIKE,
    TOY,
    bc_seen,
    fixtures,
    hessian,
    lib,
    quad_params,
    second_order,
    second_order_risk,
    spike_calls,
    spike_n,
    spike_seen,
)

SEED = 20261215  # the rng fixture's seed
ZGGES = scipy_zgges()
AL, BE, RHO = 0.33, 0.96, 0.9


def growth_par(form):
    return np.array([AL, BE, RHO, form])


def growth_ss():
    k = (AL * BE) ** (1 / (1 - AL))
    return np.array([1.0, k, k**AL - k])


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.uint64)


def sym(M):
    return (M + M.swapaxes(-1, -2)) / 2


# ---- bicomplex Hessian ----


@pytest.mark.parametrize("n_eq,n_var", [(1, 1), (3, 2), (2, 4)])
@pytest.mark.parametrize("step", [1e-30, 1e-4, 1.0])
def test_quadratic_hessian_exact(n_eq, n_var, step, rng):
    V = 2 * n_var
    Q = sym(rng.standard_normal((n_eq, V, V)))
    par = quad_params(Q, rng.standard_normal((n_eq, V)), rng.standard_normal(n_eq))
    fixtures.fx_bc_calls_reset()
    st, H = hessian(QUAD, rng.standard_normal(n_var), par, n_eq, step)
    assert st == 0 and fixtures.fx_bc_calls() == n_var * (2 * n_var + 1)
    np.testing.assert_allclose(H, Q, rtol=1e-12, atol=1e-13)
    np.testing.assert_array_equal(H, H.swapaxes(1, 2))


def test_product_of_fwd_and_cur():
    fixtures.fx_bc_calls_reset()
    st, H = hessian(QUAD, [0.7], quad_params([[[0.0, 1.0], [1.0, 0.0]]]), 1)
    assert st == 0 and fixtures.fx_bc_calls() == 3
    np.testing.assert_array_equal(H[0], [[0.0, 1.0], [1.0, 0.0]])


@pytest.mark.parametrize("step", [1e-100, 1e-30, 1e-8, 1.0, 1e100])
def test_cube_exact_for_any_step(step):
    # the i.j part of (x + h.i + h.j)^3 is exactly 6.x.h^2
    st, H = hessian(CUBE, [2.0], np.zeros(0), 1, step)
    assert st == 0
    np.testing.assert_allclose(H[0], [[12.0, 0.0], [0.0, 0.0]], rtol=1e-15, atol=0)


def test_units_and_pair_order():
    ss, step = np.array([0.25, -1.5]), 1e-20
    fixtures.fx_bc_calls_reset()
    st, _ = hessian(QUAD, ss, quad_params(np.zeros((1, 4, 4))), 1, step)
    assert st == 0 and fixtures.fx_bc_calls() == 10
    pairs = [(v, w) for v in range(4) for w in range(v, 4)]
    assert pairs == [(0, 0), (0, 1), (0, 2), (0, 3), (1, 1), (1, 2), (1, 3), (2, 2), (2, 3), (3, 3)]
    for call, (v, w) in enumerate(pairs):
        z = np.concatenate([bc_seen(call, "fwd")[:2], bc_seen(call, "cur")[:2]])  # (4 variables, re/i/j/ij)
        expect = np.zeros((4, 4))
        expect[:, 0] = np.concatenate([ss, ss])
        expect[v, 1] = step
        expect[w, 2] = step
        np.testing.assert_array_equal(z, expect)


def test_hessian_sizes_and_zero_step(rng):
    Q = sym(rng.standard_normal((2, 4, 4)))
    par = quad_params(Q)
    # no variables: nothing called or written
    fixtures.fx_bc_calls_reset()
    H = np.full((2, 4, 4), 7.0)
    assert lib.vexal_bicomplex_hessian(QUAD, np.zeros(1), par, 0, len(par), 2, 1e-30, H) == 0
    assert fixtures.fx_bc_calls() == 0 and (H == 7).all()
    # no equations: every call made, nothing written
    par0 = quad_params(np.zeros((0, 4, 4)))
    assert lib.vexal_bicomplex_hessian(QUAD, np.zeros(2), par0, 2, len(par0), 0, 1e-30, H) == 0
    assert fixtures.fx_bc_calls() == 10 and (H == 7).all()
    # a zero step makes every entry non-finite
    st, H0 = hessian(QUAD, np.ones(2), par, 2, 0.0, fill=1.0)
    assert st == 0 and not np.isfinite(H0).any()


def fd_hessian(resid, ss, par, n_eq, h):
    """Central second differences of the real residual, all stencil points
    evaluated by one vexal_residual_path call."""
    n = len(ss)
    V = 2 * n
    x0 = np.concatenate([ss, ss])
    pts, idx = [], []
    for v in range(V):
        for w in range(v, V):
            for sv, sw in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                z = x0.copy()
                z[v] += sv * h[v]
                z[w] += sw * h[w]
                pts.append(z)
            idx.append((v, w))
    P = np.array(pts, dtype=np.complex128)
    fwd, cur = np.ascontiguousarray(P[:, :n]), np.ascontiguousarray(P[:, n:])
    out = np.zeros((len(P), n_eq))
    par_c = np.ascontiguousarray(par, dtype=np.complex128)
    assert lib.vexal_residual_path(resid, cur, fwd, par_c, len(P), n, n_eq, out) == 0
    out = out.reshape(-1, 4, n_eq)
    H = np.zeros((n_eq, V, V))
    for (v, w), f in zip(idx, out):
        H[:, v, w] = H[:, w, v] = (f[0] - f[1] - f[2] + f[3]) / (4 * h[v] * h[w])
    return H


@pytest.mark.parametrize("form", [0, 1])
def test_growth_hessian_against_finite_differences(form):
    ss = growth_ss()
    st, H = hessian(BC_GROWTH, ss, growth_par(form), 3)
    assert st == 0
    H_fd = fd_hessian(GROWTH, ss, growth_par(form), 3, 1e-4 * np.concatenate([ss, ss]))
    np.testing.assert_allclose(H, H_fd, rtol=1e-6, atol=1e-6)
    # a few entries in closed form: resources A.k^alpha - c - k', Euler in (c, c')
    k, c = ss[1], ss[2]
    assert H[1, 3, 4] == pytest.approx(AL * k ** (AL - 1), rel=1e-14)  # d2/dA dk
    assert H[1, 4, 4] == pytest.approx(AL * (AL - 1) * k ** (AL - 2), rel=1e-14)
    assert H[0, 2, 2] == pytest.approx(2 / c**2, rel=1e-14)  # c/c' - 1 twice in c'
    assert H[0, 2, 5] == pytest.approx(-1 / c**2, rel=1e-14)


# ---- residual path and call probe ----


def test_residual_path_passes_fwd_first_and_par_unchanged(rng):
    n_steps, n_var, n_eq = 5, 3, 2
    A1 = rng.standard_normal((n_eq, n_var)) + 1j * rng.standard_normal((n_eq, n_var))
    B1 = rng.standard_normal((n_eq, n_var))
    c = rng.standard_normal(n_eq) + 1j * rng.standard_normal(n_eq)
    par = linear_params(A1.real, B1, c.real).astype(np.complex128)
    par[2 : 2 + A1.size] = A1.ravel()
    par[-n_eq:] = c
    cur = rng.standard_normal((n_steps, n_var)) + 1j * rng.standard_normal((n_steps, n_var))
    fwd = rng.standard_normal((n_steps, n_var)) + 1j * rng.standard_normal((n_steps, n_var))
    out = np.full((n_steps, n_eq), 7.0)
    core_fixtures.fx_calls_reset()
    assert lib.vexal_residual_path(LINEAR, cur, fwd, par, n_steps, n_var, n_eq, out) == 0
    assert core_fixtures.fx_calls() == n_steps
    # the complex parameters reach the residual as they are
    np.testing.assert_allclose(out, (fwd @ A1.T - cur @ B1.T + c).real, rtol=1e-14, atol=1e-15)
    for t in range(n_steps):
        np.testing.assert_array_equal(seen(t, "fwd")[:n_var], fwd[t])
        np.testing.assert_array_equal(seen(t, "cur")[:n_var], cur[t])


def test_residual_path_no_steps():
    par = linear_params(np.eye(2), np.eye(2)).astype(np.complex128)
    out = np.full(2, 7.0)
    core_fixtures.fx_calls_reset()
    z = np.zeros(2, dtype=np.complex128)
    assert lib.vexal_residual_path(LINEAR, z, z, par, 0, 2, 2, out) == 0
    assert core_fixtures.fx_calls() == 0 and (out == 7).all()


@pytest.mark.parametrize("n", [3, 0])
def test_spike_forwards_its_arguments(n, rng):
    a = rng.standard_normal(3) + 1j * rng.standard_normal(3)
    b = rng.standard_normal(3) + 1j * rng.standard_normal(3)
    out = np.full(3, 7 + 7j)
    before = spike_calls.value
    lib.spike_call(SPIKE, a, b, out, n)
    assert spike_calls.value == before + 1 and spike_n.value == n
    assert list(spike_seen) == [a.ctypes.data, b.ctypes.data, out.ctypes.data]
    np.testing.assert_allclose(out[:n], (a * b)[:n], rtol=1e-15)  # FMA contraction allowed
    assert (out[n:] == 7 + 7j).all()


# ---- second-order terms against the perturbation equations ----


def so_reference(a, b, f_xx, gx, hx):
    """gxx, hxx from the full Kronecker form of the second-order conditions
    f_y'.(gxx(hx x hx) + gx.hxx) + f_y.gxx + f_x'.hxx + V'.F.V = 0."""
    n, nx = a.shape[0], hx.shape[0]
    ny = n - nx
    fxp, fyp, fy = a[:, :nx], a[:, nx:], -b[:, nx:]
    Vm = np.vstack([hx, gx @ hx, np.eye(nx), gx])  # column j is V_j
    q = np.einsum("vj,evw,wk->ejk", Vm, f_xx, Vm).ravel()
    I = np.eye(nx * nx)
    M = np.hstack([np.kron(fyp, np.kron(hx, hx).T) + np.kron(fy, I), np.kron(fxp + fyp @ gx, I)])
    x = np.linalg.solve(M, -q)
    return x[: ny * nx * nx].reshape(ny, nx, nx), x[ny * nx * nx :].reshape(nx, nx, nx)


def risk_reference(a, b, f_xx, gx, gxx, eta):
    """gss, hss from (f_y' + f_y).gss + (f_x' + f_y'.gx).hss + sum over shocks
    of w'.F.w + eta'.(f_y'.gxx).eta = 0, w = [eta; gx.eta]."""
    n, nx = a.shape[0], eta.shape[0]
    ny = n - nx
    fyp, fy = a[:, nx:], -b[:, nx:]
    W = np.vstack([eta, gx @ eta])
    q = np.einsum("vs,ivw,ws->i", W, f_xx[:, :n, :n], W) + np.einsum("il,ljk,js,ks->i", fyp, gxx, eta, eta)
    x = np.linalg.solve(np.hstack([fyp + fy, a[:, :nx] + fyp @ gx]), -q)
    return x[:ny], x[ny:]


def random_model(rng, n, nx, ne=2):
    ny = n - nx
    hx = rng.standard_normal((nx, nx))
    hx *= 0.8 / max(1.0, np.abs(np.linalg.eigvals(hx)).max())
    return (
        rng.standard_normal((n, n)),
        rng.standard_normal((n, n)),
        sym(rng.standard_normal((n, 2 * n, 2 * n))),
        rng.standard_normal((ny, nx)),
        hx,
        rng.standard_normal((nx, ne)),
    )


@pytest.mark.parametrize("n,nx", [(1, 1), (2, 1), (3, 2), (5, 2), (5, 3), (3, 3), (6, 4)])
def test_second_order_matches_kronecker_form(n, nx, rng):
    a, b, f_xx, gx, hx, _ = random_model(rng, n, nx)
    st, gxx, hxx = second_order(a, b, f_xx, gx, hx)
    assert st == 0
    g_ref, h_ref = so_reference(a, b, f_xx, gx, hx)
    scale = max(np.abs(g_ref).max(initial=0), np.abs(h_ref).max())
    np.testing.assert_allclose(gxx, g_ref, rtol=1e-9, atol=1e-11 * scale)
    np.testing.assert_allclose(hxx, h_ref, rtol=1e-9, atol=1e-11 * scale)
    # both halves of every symmetric pair are the same value
    np.testing.assert_array_equal(bits(gxx), bits(gxx.swapaxes(1, 2)))
    np.testing.assert_array_equal(bits(hxx), bits(hxx.swapaxes(1, 2)))


@pytest.mark.parametrize("n,nx,ne", [(1, 1, 1), (2, 1, 1), (3, 2, 2), (5, 3, 3), (3, 3, 2), (4, 2, 0)])
def test_risk_matches_transcription(n, nx, ne, rng):
    a, b, f_xx, gx, hx, eta = random_model(rng, n, nx, ne)
    gxx = sym(rng.standard_normal((n - nx, nx, nx)))
    st, gss, hss = second_order_risk(a, b, f_xx, gx, gxx, eta)
    assert st == 0
    g_ref, h_ref = risk_reference(a, b, f_xx, gx, gxx, eta)
    np.testing.assert_allclose(gss, g_ref, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(hss, h_ref, rtol=1e-10, atol=1e-12)


def test_risk_reads_only_the_forward_block(rng):
    n, nx = 4, 2
    a, b, f_xx, gx, hx, eta = random_model(rng, n, nx)
    gxx = sym(rng.standard_normal((n - nx, nx, nx)))
    st, gss, hss = second_order_risk(a, b, f_xx, gx, gxx, eta)
    f_xx2 = f_xx.copy()
    f_xx2[:, n:, :] = np.nan
    f_xx2[:, :, n:] = np.nan
    st2, gss2, hss2 = second_order_risk(a, b, f_xx2, gx, gxx, eta)
    assert st == st2 == 0
    np.testing.assert_array_equal(gss, gss2)
    np.testing.assert_array_equal(hss, hss2)


def test_no_controls_leaves_control_outputs_alone(rng):
    n = nx = 2
    a, b, f_xx, gx, hx, eta = random_model(rng, n, nx)
    gxx, hxx, gss, hss = np.full(3, 7.0), np.zeros((nx, nx, nx)), np.full(3, 7.0), np.zeros(nx)
    assert lib.vexal_second_order(a, b, f_xx, gx, hx, n, nx, gxx, hxx) == 0
    assert lib.vexal_second_order_risk(a, b, f_xx, gx, np.zeros(1), eta, n, nx, 2, gss, hss) == 0
    assert (gxx == 7).all() and (gss == 7).all()
    np.testing.assert_allclose(hxx, so_reference(a, b, f_xx, gx, hx)[1], rtol=1e-10)


def toy_chain(rho, c, delta, sigma):
    """The two-variable model through the chain: Jacobians, Klein, Hessian,
    second order and risk."""
    par, ss = np.array([rho, c, delta]), np.zeros(2)
    st, a, b = jacobians(TOY, ss, par)
    st_qz, st_post, p, f, stab, _ = klein(ZGGES, a, b, 1)
    st_h, H = hessian(BC_TOY, ss, par, 2)
    assert (st, st_qz, st_post, stab, st_h) == (0, 0, 0, 0, 0)
    st_so, gxx, hxx = second_order(a, b, H, f.real, p.real)
    st_r, gss, hss = second_order_risk(a, b, H, f.real, gxx, np.array([[sigma]]))
    assert (st_so, st_r) == (0, 0)
    return gxx, hxx, gss, hss


@pytest.mark.parametrize("rho,c,delta,sigma", [(0.8, 0.3, 0.5, 0.1), (0.95, -1.2, 0.9, 0.02), (0.6, 0.0, 0.0, 0.3)])
def test_two_variable_model_closed_form(rho, c, delta, sigma):
    # f_0 = x' - rho.x - c.x^2, f_1 = y - x'^2 - delta.y' at the zero steady state
    gxx, hxx, gss, hss = toy_chain(rho, c, delta, sigma)
    g = 2 * rho**2 / (1 - delta * rho**2)
    np.testing.assert_allclose(gxx.ravel(), [g], rtol=1e-14)
    np.testing.assert_allclose(hxx.ravel(), [2 * c], rtol=1e-14, atol=1e-300)
    np.testing.assert_allclose(gss, [(2 * sigma**2 + delta * sigma**2 * g) / (1 - delta)], rtol=1e-14)
    assert hss[0] == 0


def test_one_state_closed_form():
    # f = x' - rho.x - c.x^2: a = [1], b = [rho], f_xx 2c at (x, x); R = 1
    rho, c = 0.7, 0.45
    f_xx = np.zeros((1, 2, 2))
    f_xx[0, 1, 1] = -2 * c
    st, gxx, hxx = second_order(np.array([[1.0]]), np.array([[rho]]), f_xx, np.zeros((0, 1)), np.array([[rho]]))
    assert st == 0 and gxx.size == 0
    assert hxx.ravel()[0] == pytest.approx(2 * c, rel=1e-15)


@pytest.mark.parametrize("form,hss_A", [(0, 1.0), (1, 0.0)])
def test_growth_closed_form(form, hss_A):
    # exact policy k' = alpha.beta.A.k^alpha, c = (1 - alpha.beta).A.k^alpha; log technology
    # needs E[log A'] = rho.log A, so A' drifts up by sigma^2/2, additive technology does not
    ss, par, sigma = growth_ss(), growth_par(form), 0.05
    k, c = ss[1], ss[2]
    st, a, b = jacobians(GROWTH, ss, par)
    st_qz, st_post, p, f, stab, _ = klein(ZGGES, a, b, 2)
    st_h, H = hessian(BC_GROWTH, ss, par, 3)
    assert (st, st_qz, st_post, stab, st_h) == (0, 0, 0, 0, 0)
    gx, hx = f.real, p.real
    np.testing.assert_allclose(hx, [[RHO, 0], [k, AL]], atol=1e-13)
    np.testing.assert_allclose(gx, [[c, AL * c / k]], atol=1e-13)
    st, gxx, hxx = second_order(a, b, H, gx, hx)
    assert st == 0
    np.testing.assert_allclose(
        hxx, [[[RHO * (RHO - 1), 0], [0, 0]], [[0, AL], [AL, AL * (AL - 1) / k]]], rtol=1e-10, atol=1e-12
    )
    np.testing.assert_allclose(gxx, [[[0, AL * c / k], [AL * c / k, AL * (AL - 1) * c / k**2]]], rtol=1e-10, atol=1e-12)
    g_ref, h_ref = so_reference(a, b, H, gx, hx)
    np.testing.assert_allclose(gxx, g_ref, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(hxx, h_ref, rtol=1e-12, atol=1e-14)
    eta = np.array([[sigma], [0.0]])
    st, gss, hss = second_order_risk(a, b, H, gx, gxx, eta)
    assert st == 0
    np.testing.assert_allclose(hss, [hss_A * sigma**2, 0], atol=1e-14)
    np.testing.assert_allclose(gss, [0], atol=1e-14)


# ---- statuses ----


def singular_one_state():
    # no controls and f_x' = 0: the reduced system is [0]
    return np.zeros((1, 1)), np.array([[0.5]]), -np.ones((1, 2, 2)), np.zeros((0, 1)), np.array([[0.5]])


SO_CASES = {  # name: (a, b, f_xx, gx, hx, n, nx) -> status
    "exact zero pivot": (*singular_one_state(), 1, 1, -2),
    "no variables": (np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1), 0, 0, -1),
    "no states": (np.eye(2), np.eye(2), np.zeros((2, 4, 4)), np.zeros(1), np.zeros(1), 2, 0, -1),
    "more states than variables": (np.eye(2), np.eye(2), np.zeros((2, 4, 4)), np.zeros(1), np.eye(3), 2, 3, -1),
    "negative size": (np.eye(2), np.eye(2), np.zeros((2, 4, 4)), np.zeros(1), np.eye(2), -2, 1, -1),
    "sizes overflow": (np.eye(2), np.eye(2), np.zeros((2, 4, 4)), np.zeros(1), np.eye(2), 2**40, 2**40, -1),
}


@pytest.mark.parametrize("case", SO_CASES)
def test_second_order_statuses(case):
    *arrs, n, nx, expect = SO_CASES[case]
    gxx, hxx = np.full(8, 7.0), np.full(8, 7.0)
    arrs = [np.ascontiguousarray(x, dtype=float) for x in arrs]
    assert lib.vexal_second_order(*arrs, n, nx, gxx, hxx) == expect
    assert (gxx == 7).all() and (hxx == 7).all()


RISK_CASES = {  # name: (a, b, f_xx, gx, gxx, eta, n, nx, ne) -> status
    "exact zero pivot": (
        np.zeros((1, 1)),
        np.array([[0.5]]),
        np.ones((1, 2, 2)),
        np.zeros(1),
        np.zeros(1),
        np.ones(1),
        1,
        1,
        1,
        -2,
    ),
    "no variables": (np.zeros(1),) * 6 + (0, 0, 1, -1),
    "more states than variables": (
        np.eye(2),
        np.eye(2),
        np.zeros((2, 4, 4)),
        np.zeros(1),
        np.zeros(1),
        np.ones(3),
        2,
        3,
        1,
        -1,
    ),
    "sizes overflow": (
        np.eye(2),
        np.eye(2),
        np.zeros((2, 4, 4)),
        np.zeros(1),
        np.zeros(1),
        np.ones(2),
        2**40,
        1,
        2**40,
        -1,
    ),
}


@pytest.mark.parametrize("case", RISK_CASES)
def test_risk_statuses(case):
    *arrs, n, nx, ne, expect = RISK_CASES[case]
    gss, hss = np.full(4, 7.0), np.full(4, 7.0)
    arrs = [np.ascontiguousarray(x, dtype=float) for x in arrs]
    assert lib.vexal_second_order_risk(*arrs, n, nx, ne, gss, hss) == expect
    assert (gss == 7).all() and (hss == 7).all()


# ---- the whole second-order road ----


@pytest.mark.parametrize("seed", [1, 2])
def test_second_order_road_to_pruned_simulation(seed):
    # steady state -> Klein -> Hessian -> second order -> pruned simulation of the growth
    # model with additive technology, whose exact solution is known: the pruned path
    # misses it by third-order terms, the first-order path by second-order ones
    par = growth_par(1)
    ss_true = growth_ss()
    ss, iters = np.zeros(3), np.zeros(1, dtype=np.int64)
    assert core.vexal_steady_state_newton(GROWTH, ss_true * 1.05, par, 3, 4, 50, 1e-14, ss, iters) == 0
    st, a, b = jacobians(GROWTH, ss, par)
    st_qz, st_post, p, f, stab, _ = klein(ZGGES, a, b, 2)
    st_h, H = hessian(BC_GROWTH, ss, par, 3)
    assert (st, st_qz, st_post, stab, st_h) == (0, 0, 0, 0, 0)
    gx, hx = np.ascontiguousarray(f.real), np.ascontiguousarray(p.real)
    st, gxx, hxx = second_order(a, b, H, gx, hx)
    assert st == 0
    T = 40
    eps = np.random.default_rng(seed).standard_normal((T, 1))
    errs = []
    for scale in (0.02, 0.01):
        eta = np.array([[scale], [0.0]])
        st, gss, hss = second_order_risk(a, b, H, gx, gxx, eta)
        assert st == 0
        x0 = np.array([0.5 * scale, -0.5 * scale * ss[1]])
        x_out, y_out = np.zeros((T, 2)), np.zeros((T, 1))
        assert (
            core.vexal_simulate_second_order_pruned(hx, gx, eta, hxx, gxx, hss, gss, x0, eps, T, 2, 1, 1, x_out, y_out)
            == 0
        )
        x_lin = np.zeros((T, 2))
        core.vexal_simulate_linear_states(hx, eta, x0, eps, x_lin, T, 2, 1)
        # the exact model: A' = A^rho + eta.e, k' = alpha.beta.A.k^alpha, c = (1 - alpha.beta).A.k^alpha
        A, k = ss[0] + x0[0], ss[1] + x0[1]
        exact = []
        for t in range(T):
            A, k = A**RHO + scale * eps[t, 0], AL * BE * A * k**AL
            exact.append([A - ss[0], k - ss[1], (1 - AL * BE) * A * k**AL - ss[2]])
        exact = np.array(exact)
        errs.append((np.abs(np.hstack([x_out, y_out]) - exact).max(), np.abs(x_lin - exact[:, :2]).max()))
    (e2_big, e1_big), (e2_small, e1_small) = errs
    assert e2_big < 0.1 * e1_big
    assert 6.0 < e2_big / e2_small < 10.0  # third order
    assert 3.0 < e1_big / e1_small < 5.0  # second order


# ---- the second-order terms in any units ----


def rbc_second_order(u, sigma=0.01, T=25):
    """The RBC model through the chain to the pruned simulation, with variable
    i and its equation (the model's i-th) in units u_i: gxx, hxx, gss, hss, the
    largest stable root and the simulated states and controls (shocks to
    technology, from the steady state)."""
    ss, par = rbc_model(u, u)
    st, a, b = jacobians(RBC, ss, par)
    st_qz, st_post, p, f, stab, eig = klein(ZGGES, a, b, 2)
    st_h, H = hessian(BC_RBC, ss, par, 5)
    assert (st, st_qz, st_post, stab, st_h) == (0, 0, 0, 0, 0)
    gx, hx = np.ascontiguousarray(f.real), np.ascontiguousarray(p.real)
    st_so, gxx, hxx = second_order(a, b, H, gx, hx)
    eta = np.array([[sigma * u[0]], [0.0]])
    st_r, gss, hss = second_order_risk(a, b, H, gx, gxx, eta)
    assert (st_so, st_r) == (0, 0)
    e = np.random.default_rng(7).standard_normal((T, 1))
    x_out, y_out = np.zeros((T, 2)), np.zeros((T, 3))
    assert (
        core.vexal_simulate_second_order_pruned(
            hx, gx, eta, hxx, gxx, hss, gss, np.zeros(2), e, T, 2, 3, 1, x_out, y_out
        )
        == 0
    )
    root = np.abs(eig[np.isfinite(eig)])
    return gxx, hxx, gss, hss, root[root < 1].max(), x_out, y_out


@pytest.mark.parametrize(
    "units",
    [
        {1: 1e8},
        {1: 1e-8},
        {2: 1e8},
        {2: 1e-6},
        {3: 1e8},
        {4: 1e6},
        {1: 1e6, 2: 1e-8, 4: 1e8},
        {1: 2.0**27},
        {2: 2.0**-30},
    ],
    ids=lambda d: "-".join(f"x{j}:{v:g}" for j, v in d.items()),
)
def test_second_order_inherits_units(units):
    # hxx[o][j][k] -> u_o/(u_j u_k).hxx, gxx likewise with the control's unit,
    # gss and hss with their variable's, the simulation too; the capital root
    # stays where it is
    u = np.ones(5)
    for j, v in units.items():
        u[j] = v
    ref = rbc_second_order(np.ones(5))
    gxx, hxx, gss, hss, root, x_out, y_out = rbc_second_order(u)
    us, uc = u[:2], u[2:]
    back = [
        gxx / uc[:, None, None] * us[None, :, None] * us[None, None, :],
        hxx / us[:, None, None] * us[None, :, None] * us[None, None, :],
        gss / uc,
        hss / us,
    ]
    for got, want in zip(back, ref[:4]):
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-13 * np.abs(want).max())
    assert root == pytest.approx(ref[4], rel=1e-12) and 0.95 < root < 0.96
    np.testing.assert_allclose(x_out / us, ref[5], rtol=1e-8, atol=1e-13 * np.abs(ref[5]).max())
    np.testing.assert_allclose(y_out / uc, ref[6], rtol=1e-8, atol=1e-13 * np.abs(ref[6]).max())


# ---- leaks on every allocating path ----

LEAK_SCRIPT = textwrap.dedent("""
    import ctypes, sys
    lib, fx = ctypes.CDLL(sys.argv[1]), ctypes.CDLL(sys.argv[2])
    D, I = ctypes.c_double, ctypes.c_int64
    def arr(vals, t=D):
        return (t * len(vals))(*vals)
    quad, lin = (ctypes.cast(getattr(fx, n), ctypes.c_void_p) for n in ("fx_bc_quad_resid", "fx_linear_resid"))
    par = arr([1, 1, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0])
    lib.vexal_bicomplex_hessian(quad, arr([0.5]), par, I(1), I(9), I(1), D(1e-30), arr([0.0] * 4))
    lib.vexal_bicomplex_hessian(quad, arr([0.5]), par, I(0), I(9), I(1), D(1e-30), arr([0.0] * 4))
    lpar = arr([1, 1, 1.0, 0.0, 2.0, 0.0, 0.0, 0.0] * 2)
    for steps in (2, 0):
        lib.vexal_residual_path(lin, arr([0.0] * 4), arr([0.0] * 4), lpar, I(steps), I(1), I(1), arr([0.0] * 2))
    a, b = arr([1.0, 0.0, 0.0, -0.5]), arr([0.8, 0.0, 0.0, -1.0])
    fxx = arr([0.0] * 10 + [-0.6] + [0.0] * 5 + [-2.0] + [0.0] * 15)
    gx, hx, out = arr([0.0]), arr([0.8]), arr([0.0] * 4)
    for n, nx in ((2, 1), (0, 0), (2, 0), (2, 3)):
        lib.vexal_second_order(a, b, fxx, gx, hx, I(n), I(nx), out, out)
        lib.vexal_second_order_risk(a, b, fxx, gx, out, arr([0.1]), I(n), I(nx), I(1), out, out)
    zero = arr([0.0] * 4)
    lib.vexal_second_order(zero, b, fxx, gx, hx, I(1), I(1), out, out)
    lib.vexal_second_order_risk(zero, b, fxx, gx, out, arr([0.1]), I(1), I(1), I(1), out, out)
    print("ran")
""")


def test_no_leak_on_any_path(tmp_path):
    res = lsan.run(tmp_path, LEAK_SCRIPT, LIBS["arenas"]._name, LIBS["fixtures"]._name)
    assert res.returncode == 0 and "ran" in res.stdout, res.stderr
