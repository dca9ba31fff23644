"""Model solution: complex-step Jacobians, Newton steady state, Klein QZ with
SciPy's reference zgges (and a fake one for what it cannot produce), state-space
assembly, simulation and the whole chain on compiled model fixtures."""

import textwrap

import numpy as np
import pytest
import scipy.linalg as sla
import scipy.signal as sig

import lsan
from native import LIBS
from native.core import (
    FAKE_ZGGES,
    GROWTH,
    LINEAR,
    NK,
    RBC,
    SKEWED_ZGGES,
    fixtures,
    jacobians,
    klein,
    lib,
    linear_params,
    rbc_model,
    scipy_zgges,
    seen,
    skew,
    zgges_direct,
    zgges_spy,
)

SEED = 424242  # the rng fixture's seed
ZGGES = scipy_zgges()
GROWTH_PAR = np.array([0.33, 0.96, 0.9])  # alpha, beta, rho
NK_PAR = np.array([1.0, 0.99, 0.1, 1.5, 0.125, 0.8, 0.5])  # sigma, beta, kappa, phi_pi, phi_x, rho_u, rho_v


def growth_ss(alpha, beta, rho):
    k = (alpha * beta) ** (1 / (1 - alpha))
    return np.array([1.0, k, k**alpha - k])


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.uint64)


# ---- complex-step Jacobians ----


@pytest.mark.parametrize("n_eq,n_var", [(3, 3), (2, 4), (5, 2)])
def test_linear_jacobians_exact(n_eq, n_var, rng):
    A1, B1 = rng.standard_normal((n_eq, n_var)), rng.standard_normal((n_eq, n_var))
    par = linear_params(A1, B1, rng.standard_normal(n_eq))
    ss = rng.standard_normal(n_var)
    fixtures.fx_calls_reset()
    st, a, b = jacobians(LINEAR, ss, par, n_eq=n_eq)
    assert st == 0 and fixtures.fx_calls() == 2 * n_var
    np.testing.assert_allclose(a, A1, rtol=1e-15)
    np.testing.assert_allclose(b, B1, rtol=1e-15)
    # first the fwd block is perturbed, variable by variable, then cur
    step = np.zeros(n_var, dtype=complex)
    for call in range(2 * n_var):
        j = call % n_var
        fwd, cur = seen(call, "fwd")[:n_var], seen(call, "cur")[:n_var]
        pert, other = (fwd, cur) if call < n_var else (cur, fwd)
        expect = ss + step
        expect[j] += 1e-30j
        np.testing.assert_array_equal(pert, expect)
        np.testing.assert_array_equal(other, ss + step)


def test_no_equations_still_sweeps():
    par = linear_params(np.zeros((0, 3)), np.zeros((0, 3)))
    a = np.full((1, 3), 7.0)
    b = a.copy()
    fixtures.fx_calls_reset()
    assert lib.klein_preproc(LINEAR, np.ones(3), par, 3, len(par), 0, 0, a, b) == 0
    assert fixtures.fx_calls() == 6
    assert (a == 7).all() and (b == 7).all()


@pytest.mark.parametrize("ss", [[0.5, 2.0, 1.5], [-0.5, 2.0, -3.0], [-1e-3, -4.0, -250.0]])
def test_log_jacobians_are_elasticities(ss, rng):
    # d log(1 + f_e) / d log x_j = x_j . df_e/dx_j / (1 + f_e), negative levels included
    ss = np.array(ss)
    A1, B1 = rng.standard_normal((3, 3)), rng.standard_normal((3, 3))
    c = rng.uniform(-0.2, 0.2, 3) - (A1 - B1) @ ss  # f near 0, where log(1 + f) is real
    par = linear_params(A1, B1, c)
    f = A1 @ ss - B1 @ ss + c
    fixtures.fx_calls_reset()
    st, a, b = jacobians(LINEAR, ss, par, log_linear=1)
    assert st == 0
    np.testing.assert_allclose(a, A1 * ss / (1 + f)[:, None], rtol=1e-13)
    np.testing.assert_allclose(b, B1 * ss / (1 + f)[:, None], rtol=1e-13)
    # the callback sees the levels again; negative ones exactly, as x.(1 + i.h) where perturbed
    for call in range(6):
        fwd, cur = seen(call, "fwd")[:3], seen(call, "cur")[:3]
        pert, other = (fwd, cur) if call < 3 else (cur, fwd)
        j = call % 3
        np.testing.assert_allclose(other.real, ss, rtol=1e-15)
        neg = ss < 0
        np.testing.assert_array_equal(other.real[neg], ss[neg])
        np.testing.assert_array_equal(other.imag[neg], 0)
        if ss[j] < 0:
            assert pert[j] == complex(ss[j], ss[j] * 1e-30)
        else:
            np.testing.assert_allclose(pert[j], ss[j] * (1 + 1e-30j), rtol=1e-15)


# ---- Newton steady state ----


def test_newton_growth_from_seed_off():
    ss_true = growth_ss(*GROWTH_PAR)
    seed = ss_true * np.array([1.1, 0.9, 1.1])
    ss = np.zeros(3)
    iters = np.zeros(1, dtype=np.int64)
    fixtures.fx_calls_reset()
    st = lib.vexal_steady_state_newton(GROWTH, seed, GROWTH_PAR, 3, 3, 50, 1e-13, ss, iters)
    assert st == 0 and 1 <= iters[0] < 20
    assert fixtures.fx_calls() == iters[0] * 7 + 1
    np.testing.assert_allclose(ss, ss_true, rtol=1e-12)


def newton(par, seed, max_iter=20, tol=1e-10):
    seed = np.asarray(seed, dtype=float)
    ss = np.full(max(len(seed), 1), -99.0)
    iters = np.full(1, -5, dtype=np.int64)
    fixtures.fx_calls_reset()
    st = lib.vexal_steady_state_newton(LINEAR, seed, par, len(seed), len(par), max_iter, tol, ss, iters)
    return st, ss[: len(seed)], int(iters[0]), fixtures.fx_calls()


A2, B2 = np.array([[2.0, 0.5], [0.0, 1.0]]), np.array([[1.0, 0.0], [0.25, -1.0]])


@pytest.mark.parametrize(
    "case,par,seed,max_iter,tol,expect",
    [  # expect: status, ss (None: the root), iters, residual calls (1 + 2.n_var per update)
        ("seed is a root", linear_params(A2, B2), [0.0, 0.0], 20, 1e-10, (0, [0.0, 0.0], 0, 1)),
        ("linear: one step", linear_params(A2, B2, [1.0, -2.0]), [3.0, 3.0], 20, 1e-10, (0, None, 1, 6)),
        ("max_iter 0", linear_params(A2, B2, [1.0, -2.0]), [3.0, 3.0], 0, 1e-10, (-3, [3.0, 3.0], 0, 0)),
        ("max_iter reached", linear_params(A2, B2, [1.0, -2.0]), [3.0, 3.0], 3, 0.0, (-3, None, 3, 15)),
        ("NaN tol", linear_params(A2, B2, [1.0, -2.0]), [3.0, 3.0], 2, np.nan, (-3, None, 2, 10)),
        ("non-finite entry", linear_params(A2, B2, [np.nan, 0.0]), [0.0, 0.0], 20, 1e-10, (-3, [0.0, 0.0], 0, 1)),
        ("infinite entry", linear_params(A2, B2, [0.0, np.inf]), [0.0, 0.0], 20, 1e-10, (-3, [0.0, 0.0], 0, 1)),
        (
            "zero Jacobian column",
            linear_params([[1.0, 2.0], [0.0, 3.0]], [[0.0, 2.0], [1.0, 3.0]], [1.0, 1.0]),
            [0.5, 0.5],
            20,
            1e-10,
            (-2, [0.5, 0.5], 0, 5),
        ),
        ("empty system, tol > 0", linear_params(np.zeros((0, 0)), np.zeros((0, 0))), [], 5, 1e-10, (0, [], 0, 1)),
        ("empty system, tol 0", linear_params(np.zeros((0, 0)), np.zeros((0, 0))), [], 5, 0.0, (-1, [], 0, 1)),
    ],
)
def test_newton_status_rules(case, par, seed, max_iter, tol, expect):
    st, ss, iters, calls = newton(par, seed, max_iter, tol)
    e_st, e_ss, e_it, e_calls = expect
    assert (st, iters, calls) == (e_st, e_it, e_calls), case
    if e_ss is None:  # the linear model's root, reached by the first update
        A1, B1, c = par[2:6].reshape(2, 2), par[6:10].reshape(2, 2), par[10:12]
        np.testing.assert_allclose(ss, np.linalg.solve(A1 - B1, -c), rtol=1e-14)
    else:
        np.testing.assert_array_equal(ss, e_ss)


# ---- Klein: the real zgges on known models ----


def ordqz_solution(a, b, n_s):
    """Transition and policy from SciPy's ordqz with the same ordering."""
    S, T, _, _, Q, Z = sla.ordqz(a.astype(complex), b.astype(complex), sort="ouc", output="complex")
    z11, z21 = Z[:n_s, :n_s], Z[n_s:, :n_s]
    z11i = np.linalg.inv(z11)
    p = z11 @ np.linalg.solve(S[:n_s, :n_s], T[:n_s, :n_s]) @ z11i
    return p, z21 @ z11i, np.diag(S), np.diag(T)


@pytest.mark.parametrize("log_linear", [1, 0])
def test_klein_growth_closed_form(log_linear):
    al, be, rho = GROWTH_PAR
    ss = growth_ss(*GROWTH_PAR)
    st, a, b = jacobians(GROWTH, ss, GROWTH_PAR, log_linear=log_linear)
    assert st == 0
    st_qz, st_post, p, f, stab, eig = klein(ZGGES, a, b, 2)
    assert (st_qz, st_post, stab) == (0, 0, 0)
    # in logs: a' = rho.a, k' = a + alpha.k, c = a + alpha.k, exactly
    p_log, f_log = np.array([[rho, 0], [1, al]]), np.array([[1, al]])
    D = np.diag(ss[:2])
    p_ref, f_ref = (p_log, f_log) if log_linear else (D @ p_log @ np.linalg.inv(D), ss[2] * f_log @ np.linalg.inv(D))
    np.testing.assert_allclose(p, p_ref, atol=1e-12)
    np.testing.assert_allclose(f, f_ref, atol=1e-12)
    np.testing.assert_allclose(sorted(eig[:2].real), sorted([al, rho]), rtol=1e-12)
    np.testing.assert_allclose(eig[2], 1 / (al * be), rtol=1e-12)
    p2, f2, _, _ = ordqz_solution(a, b, 2)
    np.testing.assert_allclose(p, p2, atol=1e-12)
    np.testing.assert_allclose(f, f2, atol=1e-12)


def nk_undetermined_coefficients(par):
    """Policy F (controls = F.shocks) of the NK fixture from its Jacobians:
    with shocks s' = P.s, the equations A_f.[P; F.P] = B.[I; F] are linear in F."""
    sg, be, ka, fp, fx, ru, rv = par
    P = np.diag([ru, rv])
    _, a, b = jacobians(NK, np.zeros(5), par)
    Ay, By = a[:, 2:], b[:, 2:]
    M = np.kron(P.T, Ay) - np.kron(np.eye(2), By)
    rhs = (b[:, :2] - a[:, :2] @ P).ravel(order="F")
    F = np.linalg.lstsq(M, rhs, rcond=None)[0].reshape(3, 2, order="F")
    # the textbook closed form for the policy shock
    lam = 1 / ((1 - be * rv) * (sg * (1 - rv) + fx) + ka * (fp - rv))
    np.testing.assert_allclose(F[:2, 1], [-(1 - be * rv) * lam, -ka * lam], rtol=1e-12)
    return P, F


def test_klein_new_keynesian():
    P, F = nk_undetermined_coefficients(NK_PAR)
    st, a, b = jacobians(NK, np.zeros(5), NK_PAR)
    st_qz, st_post, p, f, stab, eig = klein(ZGGES, a, b, 2)
    assert (st, st_qz, st_post, stab) == (0, 0, 0, 0)
    np.testing.assert_allclose(p, P, atol=1e-12)
    np.testing.assert_allclose(f, F, atol=1e-12)
    # the static Taylor rule gives one infinite root, reported as (+inf, 0)
    inf = np.isinf(eig.real)
    assert inf.sum() == 1
    assert bits(eig[inf].real)[0] == bits(np.inf) and bits(eig[inf].imag)[0] == 0
    np.testing.assert_allclose(sorted(eig[:2].real), [0.5, 0.8], rtol=1e-12)
    assert (np.abs(eig[2:][~inf[2:]]) > 1).all()
    p2, f2, S, T = ordqz_solution(a, b, 2)
    np.testing.assert_allclose(p, p2, atol=1e-12)
    np.testing.assert_allclose(f, f2, atol=1e-12)


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_klein_qz_agrees_with_ordqz(kind, rng):
    n = 6
    a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    if kind == "complex":
        a, b = a + 1j * rng.standard_normal((n, n)), b + 1j * rng.standard_normal((n, n))
    s = np.asfortranarray(a, dtype=complex)
    t = np.asfortranarray(b, dtype=complex)
    z = np.zeros((n, n), dtype=complex, order="F")
    assert lib.klein_qz(ZGGES, n, s.T, t.T, z.T) == 0
    S, T, _, _, _, Z = sla.ordqz(a.astype(complex), b.astype(complex), sort="ouc", output="complex")
    np.testing.assert_allclose(np.tril(s, -1), 0, atol=1e-14)
    np.testing.assert_allclose(np.tril(t, -1), 0, atol=1e-14)
    # z holds the Schur vectors of the equilibrated pencil mapped back to the
    # pencil's own variables (rows scaled by powers of two): not unitary, but
    # a generalized Schur form all the same, a.z = Q'.s and b.z = Q'.t
    d = np.linalg.norm(z, axis=1)
    assert np.isfinite(d).all() and (d > 0).all()
    U = z / d[:, None]
    assert np.linalg.cond(U) < 1e3
    Qp = a @ z @ np.linalg.inv(s)
    np.testing.assert_allclose(b @ z, Qp @ t, atol=1e-12 * np.abs(b).max() * np.abs(z).max())
    stable = np.abs(np.diag(t)) < np.abs(np.diag(s))
    k = int(stable.sum())
    assert stable[:k].all() and k == int((np.abs(np.diag(T)) < np.abs(np.diag(S))).sum())

    # same leading invariant subspace, same roots in it
    def proj(M):
        q = np.linalg.qr(M[:, :k])[0]
        return q @ q.conj().T

    np.testing.assert_allclose(proj(z), proj(Z), atol=1e-10)
    np.testing.assert_allclose(
        np.sort_complex(np.diag(t)[:k] / np.diag(s)[:k]), np.sort_complex(np.diag(T)[:k] / np.diag(S)[:k]), atol=1e-10
    )


# ---- Klein: the QZ call itself, through the fake zgges ----


@pytest.fixture
def spy():
    zgges_spy.calls = 0
    zgges_spy.info_out = 0
    zgges_spy.query = 7.9
    zgges_spy.n_pairs = 0
    return zgges_spy


def run_fake_qz(rng, n):
    # entries of modulus 1: a pencil that equilibrates to itself, so the fake's
    # Schur vectors come back as it wrote them
    s = np.asfortranarray(np.sign(rng.standard_normal((n, n))) + 0j)
    t, z = s.copy(order="F"), np.full((n, n), 5 + 5j, order="F")
    return lib.klein_qz(FAKE_ZGGES, n, s.T, t.T, z.T), s, t, z


def test_klein_qz_arguments(spy, rng):
    st, _, _, z = run_fake_qz(rng, 4)
    assert st == 0 and spy.calls == 2
    q, w = spy.call[0], spy.call[1]
    for c in (q, w):
        assert (c.jobvsl, c.jobvsr, c.sort) == (b"N", b"V", b"S")
        assert (c.n, c.lda, c.ldb, c.ldvsr, c.ldvsl) == (4, 4, 4, 4, 1)
        assert list(c.vsl) == [0.0, 0.0]
    assert (q.lwork, q.sdim, q.info, list(q.work0)) == (-1, 0, 0, [0.0, 0.0])
    assert w.lwork == 7  # 7.9 truncated
    np.testing.assert_array_equal(z, np.eye(4))


@pytest.mark.parametrize("query,lwork", [(0.0, 1), (-3.0, 1), (np.nan, 1), (1.0, 1), (12.99, 12)])
def test_klein_qz_workspace_size(spy, query, lwork, rng):
    spy.query = query
    assert run_fake_qz(rng, 3)[0] == 0
    assert spy.call[1].lwork == lwork


@pytest.mark.parametrize("info", [1, 7, -3])
def test_klein_qz_zgges_failure(spy, info, rng):
    spy.info_out = info
    assert run_fake_qz(rng, 3)[0] == -2


def test_klein_qz_bad_sizes(spy):
    x = np.zeros(1, dtype=complex)
    assert lib.klein_qz(FAKE_ZGGES, 0, x, x, x) == 0
    assert lib.klein_qz(FAKE_ZGGES, -1, x, x, x) == -1
    assert lib.klein_qz(FAKE_ZGGES, 2**31, x, x, x) == -1
    assert spy.calls == 0


def test_selection_predicate(spy, rng):
    # (alpha, beta) = (S_kk, T_kk): selected when |beta/alpha| < 1, strictly
    pairs = [
        (2, 1),
        (1, 2),
        (1, 1),
        (1j, -1),
        (1 + 1j, 1.4),
        (1 + 1j, 1.5),
        (np.nan, 0),
        (1, np.nan),
        (0, 0),
        (1e-200, 0),
    ]
    for k, (al, be) in enumerate(pairs):
        spy.pairs[k][0][:] = [np.real(al), np.imag(al)]
        spy.pairs[k][1][:] = [np.real(be), np.imag(be)]
    spy.n_pairs = len(pairs)
    assert run_fake_qz(rng, 2)[0] == 0
    assert list(spy.selected[: len(pairs)]) == [1, 0, 0, 0, 1, 0, 0, 0, 0, 0]


# ---- Klein post-processing on hand-made Schur forms ----


def postproc(s, t, z, n_s, n_cs=None):
    N = s.shape[0]
    n_cs = N - n_s if n_cs is None else n_cs
    f = np.full((max(n_cs, 1), max(n_s, 1)), 9 + 9j)
    p = np.full((max(n_s, 1), max(n_s, 1)), 9 + 9j)
    stab = np.full(1, 99, dtype=np.int64)
    eig = np.full(N, 9 + 9j)
    st = lib.klein_postproc(*(np.ascontiguousarray(m, dtype=complex) for m in (s, t, z)), n_s, n_cs, f, p, stab, eig)
    return st, f, p, int(stab[0]), eig


@pytest.mark.parametrize(
    "t_diag,n_s,stab",
    [
        ([0.5, 0.9, 1.5], 2, 0),
        ([0.5, 0.9, 1.5], 1, 1),
        ([0.5, 0.9, 1.5], 3, -1),
        ([0.5, 1.0, 1.5], 2, 0),
        ([0.5, 1.0, 1.5], 1, 0),
        ([0.5, 1j, 1.5], 2, 0),
        ([0.5, 0.9, np.nan], 3, 0),
        ([0.5, np.nan, 1.5], 1, 0),
        ([1.2, 0.5, 1.5], 1, 1),
        ([1.2, 0.5, 1.5], 2, 0),
        ([0.5, 1.2, 1.5], 2, -1),
    ],
)
def test_postproc_stability(t_diag, n_s, stab):
    I3 = np.eye(3)
    st, f, p, got, eig = postproc(I3, np.diag(t_diag), I3, n_s)
    assert (st, got) == (0, stab)
    np.testing.assert_array_equal(eig, np.array(t_diag, dtype=complex))
    if np.isfinite(t_diag).all():  # a NaN root spreads through the products
        np.testing.assert_array_equal(p, np.diag(t_diag[:n_s]))
    if n_s < 3:
        np.testing.assert_array_equal(f, np.zeros((3 - n_s, n_s)))
    else:
        assert (f == 9 + 9j).all()  # no controls: f receives nothing


@pytest.mark.parametrize("N,n_s", [(5, 3), (1, 1), (4, 4), (9, 4), (14, 9), (23, 10)])
def test_postproc_general_form(N, n_s, rng):
    s = np.triu(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))) + 2 * np.eye(N)
    t = np.triu(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N)))
    z = np.linalg.qr(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N)))[0]
    st, f, p, _, eig = postproc(s, t, z, n_s)
    z11i = np.linalg.inv(z[:n_s, :n_s])
    assert st == 0
    np.testing.assert_allclose(p, z[:n_s, :n_s] @ np.linalg.solve(s[:n_s, :n_s], t[:n_s, :n_s]) @ z11i, atol=1e-12)
    np.testing.assert_allclose(f[: N - n_s], z[n_s:, :n_s] @ z11i, atol=1e-12)
    np.testing.assert_allclose(eig, np.diag(t) / np.diag(s), rtol=1e-14)


@pytest.mark.parametrize("N,n_s", [(5, 3), (9, 4), (14, 9)])
def test_postproc_rows_of_z_in_other_units(N, n_s, rng):
    # a variable in units 2^e scales its row of z: p and f change by the exact
    # transformation, to the bit, whatever the pivots of Z11 would have been
    s = np.triu(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))) + 2 * np.eye(N)
    t = np.triu(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N)))
    z = np.linalg.qr(rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N)))[0]
    d = 2.0 ** rng.integers(-40, 40, N)
    st0, f0, p0, _, eig0 = postproc(s, t, z, n_s)
    st, f, p, _, eig = postproc(s, t, d[:, None] * z, n_s)
    assert st == st0 == 0
    ds, dc = d[:n_s], d[n_s:]
    for got, want in ((p, ds[:, None] * p0 / ds[None, :]), (f[: N - n_s], dc[:, None] * f0[: N - n_s] / ds[None, :])):
        np.testing.assert_array_equal(bits(got.view(float)), bits(want.view(float)))
    np.testing.assert_array_equal(bits(eig.view(float)), bits(eig0.view(float)))


def test_postproc_infinite_roots():
    s = np.diag([1.0, 1e-12, 1.0000001e-12, 1e-12j, 0.0]).astype(complex)
    t = np.diag([0.5, 2.0, 3.0, 1.0, 1.0]).astype(complex)
    st, _, _, _, eig = postproc(s, t, np.eye(5), 1)
    assert st == 0
    expect_inf = [False, True, False, True, True]
    np.testing.assert_array_equal(np.isinf(eig.real), expect_inf)
    assert (bits(eig.real[expect_inf]) == bits(np.inf)).all() and (bits(eig.imag[expect_inf]) == 0).all()
    np.testing.assert_allclose(eig[2], 3.0 / 1.0000001e-12, rtol=1e-15)


def test_postproc_failures():
    I3 = np.eye(3)
    t = np.diag([0.5, 0.9, 1.5])
    # no states
    st, f, p, stab, eig = postproc(I3, t, I3, 0)
    assert (st, stab) == (-3, 2) and (eig == 9 + 9j).all() and (p == 9 + 9j).all()
    # singular Z11: nothing but stab = 2
    z = np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0]], dtype=float)
    st, f, p, stab, eig = postproc(I3, t, z, 2)
    assert (st, stab) == (-2, 2) and (eig == 9 + 9j).all() and (p == 9 + 9j).all() and (f == 9 + 9j).all()
    # singular S11: stab and eig written, p and f untouched
    s = np.diag([1.0, 0.0, 1.0])
    st, f, p, stab, eig = postproc(s, t, I3, 2)
    assert (st, stab) == (-2, -1)  # the zero pivot is also an infinite root in the leading block
    assert np.isinf(eig[1].real) and eig[0] == 0.5
    assert (p == 9 + 9j).all() and (f == 9 + 9j).all()
    # a negative control count is refused
    st, f, p, stab, eig = postproc(I3, t, I3, 2, n_cs=-1)
    assert (st, stab) == (-1, 2)


# ---- Klein in any units ----
#
# A change of units of variable i (x_i -> u_i.x_i) and of equation e (f_e ->
# w_e.f_e) is an exact change of the model: a -> W.a.U^-1, b -> W.b.U^-1, and
# the solution becomes P -> Us.P.Us^-1, F -> Uc.F.Us^-1 with the same roots.


def rbc_pencil(u, w):
    """Jacobians of the RBC model written with variable i in units u_i and
    equation e multiplied by w_e, by klein_preproc."""
    ss, par = rbc_model(u, w)
    st, a, b = jacobians(RBC, ss, par)
    assert st == 0
    return a, b


def rescaled(a, b, u, w):
    return w[:, None] * a / u[None, :], w[:, None] * b / u[None, :]


def growth_pencil(u, w):
    st, a, b = jacobians(GROWTH, growth_ss(*GROWTH_PAR), GROWTH_PAR)
    return rescaled(a, b, u, w)


def nk_pencil(u, w):
    st, a, b = jacobians(NK, np.zeros(5), NK_PAR)
    return rescaled(a, b, u, w)


# name: (pencil in units (u, w), states, the equation of each variable)
UNIT_MODELS = {
    "rbc": (rbc_pencil, 2, [0, 1, 2, 3, 4]),
    "growth": (growth_pencil, 2, [2, 1, 0]),  # A: technology, k: resources, c: Euler
    "nk": (nk_pencil, 2, [0, 1, 2, 3, 4]),  # the Taylor rule gives an infinite root
}
UNIT_FACTORS = [1e-8, 1e-6, 1e6, 1e8, 2.0**-27, 2.0**27]


def unit_label(s):
    m, e = np.frexp(s)
    return f"2^{e - 1}" if m == 0.5 else f"{s:g}"


def unit_cases():
    for name, (_, _, own) in UNIT_MODELS.items():
        for j in range(len(own)):
            for s in UNIT_FACTORS:
                yield pytest.param(name, {j: s}, True, id=f"{name}-x{j}-{unit_label(s)}")
    several = {
        "rbc": {1: 1e8, 2: 1e-6, 4: 2.0**20},
        "growth": {0: 1e-8, 1: 1e6, 2: 1e8},
        "nk": {2: 1e-8, 3: 1e6, 4: 2.0**-30},
    }
    for name, units in several.items():
        yield pytest.param(name, units, True, id=f"{name}-several")
    pow2 = {"rbc": {0: 2.0**-30, 2: 2.0**40, 3: 2.0**10}, "nk": {0: 2.0**33, 3: 2.0**-25, 4: 2.0**7}}
    for name, units in pow2.items():
        yield pytest.param(name, units, True, id=f"{name}-several-pow2")
    # a variable alone, its equation as it was
    yield pytest.param("rbc", {2: 1e8}, False, id="rbc-variable-only")
    yield pytest.param("nk", {4: 1e-8}, False, id="nk-variable-only")


def close(x, ref, rtol=1e-8):
    """Entry by entry to rtol, with a floor of 1e-13 of the largest entry for
    the entries that are zero in exact arithmetic."""
    np.testing.assert_allclose(x, ref, rtol=rtol, atol=1e-13 * np.abs(ref).max())


def finite_and_infinite(eig):
    inf = np.isinf(eig.real)
    assert (bits(eig.real[inf]) == bits(np.inf)).all() and (bits(eig.imag[inf]) == 0).all()
    return np.sort_complex(eig[~inf]), int(inf.sum())


@pytest.mark.parametrize("name,units,with_equation", list(unit_cases()))
def test_klein_in_any_units(name, units, with_equation):
    pencil, n_s, own = UNIT_MODELS[name]
    nv = len(own)
    u, w = np.ones(nv), np.ones(nv)
    for j, f in units.items():
        u[j] = f
        if with_equation:
            w[own[j]] = f
    a0, b0 = pencil(np.ones(nv), np.ones(nv))
    q0, st0, p0, f0, stab0, eig0 = klein(ZGGES, a0, b0, n_s)
    assert (q0, st0, stab0) == (0, 0, 0)
    q, st, p, f, stab, eig = klein(ZGGES, *pencil(u, w), n_s)
    assert (q, st, stab) == (0, 0, 0)
    # back in the original units: P = Us^-1.P~.Us, F = Uc^-1.F~.Us
    us, uc = u[:n_s], u[n_s:]
    p, f = p * us[None, :] / us[:, None], f * us[None, :] / uc[:, None]
    close(p, p0)
    close(f, f0)
    p2, f2, _, _ = ordqz_solution(a0, b0, n_s)  # SciPy on the well-scaled pencil
    close(p, p2)
    close(f, f2)
    (fin, n_inf), (fin0, n_inf0) = finite_and_infinite(eig), finite_and_infinite(eig0)
    assert n_inf == n_inf0 and len(fin) == len(fin0)
    # the same roots, in whatever order
    gap = np.abs(fin[:, None] - fin0[None, :])
    np.testing.assert_array_less(gap.min(axis=1), 1e-10 * np.abs(fin0).max())
    np.testing.assert_array_less(gap.min(axis=0), 1e-10 * np.abs(fin0).max())
    if with_equation and all(np.frexp(v)[0] == 0.5 for v in units.values()):
        # powers of two: the same pencil reaches ZGGES, so the same bits
        np.testing.assert_array_equal(bits(p.view(float)), bits(p0.view(float)))
        np.testing.assert_array_equal(bits(f.view(float)), bits(f0.view(float)))
        np.testing.assert_array_equal(bits(eig.view(float)), bits(eig0.view(float)))


def test_klein_random_models_in_random_units(rng):
    # every variable and every equation in its own units, 1e-8 ... 1e8, on
    # linear models with n_s stable roots (dense and sparse)
    for trial in range(40):
        n = int(rng.integers(3, 10))
        n_s = int(rng.integers(1, n))
        lam = np.concatenate(
            [rng.uniform(-0.95, 0.95, n_s), rng.choice([-1, 1], n - n_s) * rng.uniform(1.1, 3, n - n_s)]
        )
        V = np.linalg.qr(rng.standard_normal((n, n)))[0] @ np.diag(rng.uniform(0.5, 2, n))
        A1 = rng.standard_normal((n, n))
        if trial % 2:
            A1[rng.random((n, n)) < 0.5] = 0
            A1 += 2 * np.eye(n)
        B1 = A1 @ V @ np.diag(lam) @ np.linalg.inv(V)
        q0, st0, p0, f0, stab0, _ = klein(ZGGES, A1, B1, n_s)
        assert (q0, st0, stab0) == (0, 0, 0)
        u, w = 10.0 ** rng.uniform(-8, 8, n), 10.0 ** rng.uniform(-8, 8, n)
        q, st, p, f, stab, _ = klein(ZGGES, *rescaled(A1, B1, u, w), n_s)
        assert (q, st, stab) == (0, 0, 0), trial
        us, uc = u[:n_s], u[n_s:]
        close(p * us[None, :] / us[:, None], p0)
        close(f * us[None, :] / uc[:, None], f0)
        p2, f2, _, _ = ordqz_solution(A1, B1, n_s)
        close(p * us[None, :] / us[:, None], p2)
        close(f * us[None, :] / uc[:, None], f2)


def test_klein_refuses_a_schur_form_that_does_not_solve_the_pencil():
    # a QZ that is backward stable only with consumption and its Euler equation
    # in units 1e8 apart: its Schur form gives P and F far off at status 0,
    # which klein_qz must refuse; the same QZ without the skew passes
    a, b = rbc_pencil(np.ones(5), np.ones(5))
    q0, st0, p0, f0, _, _ = klein(ZGGES, a, b, 2)
    skew.fx_zgges_skew_set(ZGGES, 2, 2, 1.0)
    q, st, p, f, stab, _ = klein(SKEWED_ZGGES, a, b, 2)
    assert (q, st, stab) == (0, 0, 0)
    close(p, p0, rtol=1e-12)
    close(f, f0, rtol=1e-12)
    skew.fx_zgges_skew_set(ZGGES, 2, 2, 1e8)
    S, T, Z = zgges_direct(SKEWED_ZGGES, a, b)
    st, f_bad, p_bad, stab, _ = postproc(S, T, Z, 2)
    assert st == 0 and np.abs(p_bad - p0).max() > 1e-3 * np.abs(p0).max()
    s_, t_ = np.asfortranarray(a, dtype=complex), np.asfortranarray(b, dtype=complex)
    z = np.full((5, 5), 7 + 7j, order="F")
    assert lib.klein_qz(SKEWED_ZGGES, 5, s_.T, t_.T, z.T) == -2
    assert (z == 0).all()  # no Schur vectors to read a solution from
    q, st, p, f, stab, _ = klein(SKEWED_ZGGES, a, b, 2)
    assert (q, st, stab) == (-2, -2, 2) and (p == 0).all() and (f == 0).all()


@pytest.mark.parametrize("which", ["s", "t"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, complex(0.0, np.nan), complex(1.0, -np.inf)])
def test_klein_qz_non_finite_pencil(spy, which, bad, rng):
    n = 4
    s = np.asfortranarray(rng.standard_normal((n, n)) + 0j)
    t = np.asfortranarray(rng.standard_normal((n, n)) + 0j)
    (s if which == "s" else t)[2, 1] = bad
    before = s.copy(), t.copy()
    z = np.full((n, n), 5 + 5j, order="F")
    assert lib.klein_qz(FAKE_ZGGES, n, s.T, t.T, z.T) == -2
    assert spy.calls == 0 and (z == 5 + 5j).all()
    for m, m0 in zip((s, t), before):
        np.testing.assert_array_equal(bits(np.ascontiguousarray(m).view(float)), bits(m0.view(float)))


@pytest.mark.parametrize("c", [1e-14, 1e-6, 2.0**-40, 1.0, 2.0**40, 1e6, 1e12])
def test_postproc_infinite_roots_in_any_units(c):
    # the whole pencil in other units (every equation times c): the same roots,
    # an infinite one where s_kk is at most 1e-12 of the size of s's terms,
    # here |s|_F = 2c
    s = c * np.diag([1.0, 1.5e-12, 2.5e-12, 1.5e-12j, 0.0]).astype(complex)
    s[0, 4] = c * np.sqrt(3.0)
    t = c * np.diag([0.5, 2.0, 3.0, 1.0, 1.0]).astype(complex)
    st, _, _, _, eig = postproc(s, t, np.eye(5), 1)
    assert st == 0
    _, n_inf = finite_and_infinite(eig)
    assert n_inf == 3 and np.isinf(eig[[1, 3, 4]].real).all()
    np.testing.assert_allclose(eig[[0, 2]], [0.5, 3.0 / 2.5e-12], rtol=1e-15)


# ---- state space and simulation ----


def assemble(p, f, n_exog, sentinel=7.0):
    n_s, n_c = p.shape[0], f.shape[0]
    A = np.full((n_s + n_c, n_s + n_c), sentinel)
    B = np.full((n_s + n_c, max(n_exog, 1)), sentinel)
    lib.vexal_assemble_state_space(
        np.ascontiguousarray(p, dtype=complex), np.ascontiguousarray(f, dtype=complex), n_s, n_c, n_exog, A, B
    )
    return A, B


def test_assemble_small_cases():
    A, B = assemble(np.array([[0.9]]), np.array([[2.0]]), 1)
    np.testing.assert_array_equal(A, [[0.9, 0], [1.8, 0]])
    np.testing.assert_array_equal(B, [[1], [2]])
    A, B = assemble(np.array([[0.9]]), np.array([[2.0]]), 0)
    assert (B == 7).all()
    A, B = assemble(np.diag([0.5, 0.7]), np.array([[1.0, 3.0]]), 1)
    np.testing.assert_array_equal(B, [[1], [0], [1]])
    # a negative block size writes nothing (its sum would undersize the outputs)
    A, B = np.full((2, 2), 7.0), np.full((2, 1), 7.0)
    lib.vexal_assemble_state_space(np.eye(3, dtype=complex), np.eye(3, dtype=complex), 3, -1, 1, A, B)
    assert (A == 7).all() and (B == 7).all()


def test_assemble_complex_inputs(rng):
    n_s, n_c, k = 3, 2, 2
    p = rng.standard_normal((n_s, n_s)) + 1j * rng.standard_normal((n_s, n_s))
    f = rng.standard_normal((n_c, n_s)) + 1j * rng.standard_normal((n_c, n_s))
    A, B = assemble(p, f, k)
    A_ref = np.zeros((5, 5))
    A_ref[:n_s, :n_s], A_ref[n_s:, :n_s] = p.real, (f @ p).real
    B_ref = np.zeros((5, k))
    B_ref[:k, :k], B_ref[n_s:] = np.eye(k), f[:, :k].real
    np.testing.assert_allclose(A, A_ref, rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(B, B_ref)


@pytest.mark.parametrize("T,n,k", [(1, 3, 2), (40, 4, 2), (25, 3, 0)])
def test_linear_simulation_matches_dlsim(T, n, k, rng):
    A = rng.standard_normal((n, n)) * 0.4
    B = rng.standard_normal((n, max(k, 1)))[:, :k].copy()
    x0, shock = rng.standard_normal(n), rng.standard_normal((T, max(k, 1)))[:, :k].copy()
    out = np.full((T, n), 7.0)
    lib.vexal_simulate_linear_states(A, B if k else None, x0, shock if k else None, out, T, n, k)
    kk = max(k, 1)
    Bd = B if k else np.zeros((n, 1))
    u = np.vstack([shock if k else np.zeros((T, 1)), np.zeros((1, kk))])
    _, _, xout = sig.dlsim((A, Bd, np.eye(n), np.zeros((n, kk)), 1), u, x0=x0)
    np.testing.assert_allclose(out, xout[1:], rtol=1e-12, atol=1e-13)  # x0 itself is not stored


def test_linear_simulation_no_periods():
    out = np.full((1, 2), 7.0)
    lib.vexal_simulate_linear_states(np.eye(2), np.eye(2), np.ones(2), np.ones((1, 2)), out, 0, 2, 2)
    assert (out == 7).all()


def test_affine_observations(rng):
    T, m, n = 6, 2, 3
    X, C, d = rng.standard_normal((T, n)), rng.standard_normal((m, n)), rng.standard_normal(m)
    out = np.zeros((T, m))
    lib.vexal_affine_observations(X, C, d, out, T, m, n)
    np.testing.assert_allclose(out, X @ C.T + d, rtol=1e-14)
    lib.vexal_affine_observations(X, C, d, out, T, m, 0)
    np.testing.assert_array_equal(out, np.tile(d, (T, 1)))
    out[:] = 7
    lib.vexal_affine_observations(X, C, d, out, 0, m, n)
    lib.vexal_affine_observations(X, C, d, out, T, 0, n)
    assert (out == 7).all()


def pruned_reference(hx, gx, bx, hxx, gxx, hss, gss, x0, shock):
    x1, x2 = x0.copy(), np.zeros_like(x0)
    xs, ys = [], []
    for e in shock:
        x1n = hx @ x1 + bx @ e
        x2n = 0.5 * hss + hx @ x2 + 0.5 * np.einsum("ijk,j,k->i", hxx, x1, x1)
        x = x1n + x2n
        xs.append(x)
        ys.append(0.5 * gss + gx @ x + 0.5 * np.einsum("ijk,j,k->i", gxx, x1n, x1n))
        x1, x2 = x1n, x2n
    return np.array(xs), np.array(ys)


def pruned(hx, gx, bx, hxx, gxx, hss, gss, x0, shock):
    T, ne = shock.shape
    nx, ny = hx.shape[0], gx.shape[0]
    x_out, y_out = np.full((T, nx), 7.0), np.full((T, max(ny, 1)), 7.0)
    args = [np.ascontiguousarray(v, dtype=float) for v in (hx, gx, bx, hxx, gxx, hss, gss, x0, shock)]
    st = lib.vexal_simulate_second_order_pruned(*args, T, nx, ny, ne, x_out, y_out)
    return st, x_out, y_out


def random_second_order(rng, nx, ny, ne):
    sym = lambda M: (M + M.swapaxes(-1, -2)) / 2  # noqa: E731
    return (
        rng.standard_normal((nx, nx)) * 0.3,
        rng.standard_normal((ny, nx)),
        rng.standard_normal((nx, ne)),
        sym(rng.standard_normal((nx, nx, nx))) * 0.2,
        sym(rng.standard_normal((ny, nx, nx))) * 0.2,
        rng.standard_normal(nx) * 0.1,
        rng.standard_normal(ny) * 0.1,
    )


@pytest.mark.parametrize("nx,ny,ne,T", [(3, 2, 2, 30), (1, 1, 1, 5), (4, 3, 1, 12)])
def test_pruned_matches_transcription(nx, ny, ne, T, rng):
    m = random_second_order(rng, nx, ny, ne)
    x0, shock = rng.standard_normal(nx) * 0.1, rng.standard_normal((T, ne)) * 0.1
    st, x_out, y_out = pruned(*m, x0, shock)
    xr, yr = pruned_reference(*m, x0, shock)
    assert st == 0
    np.testing.assert_allclose(x_out, xr, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(y_out, yr, rtol=1e-12, atol=1e-14)


def test_pruned_special_cases(rng):
    nx, ny, ne, T = 3, 2, 2, 10
    hx, gx, bx, hxx, gxx, hss, gss = random_second_order(rng, nx, ny, ne)
    x0, shock = rng.standard_normal(nx), rng.standard_normal((T, ne))
    # no second-order terms: the linear recursion, controls gx.x
    zero3 = np.zeros_like(hxx)
    st, x_out, y_out = pruned(hx, gx, bx, zero3, np.zeros_like(gxx), np.zeros(nx), np.zeros(ny), x0, shock)
    lin = np.full((T, nx), 0.0)
    lib.vexal_simulate_linear_states(hx, bx, x0, shock, lin, T, nx, ne)
    np.testing.assert_allclose(x_out, lin, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(y_out, x_out @ gx.T, rtol=1e-13, atol=1e-15)
    # the risk terms enter from the first period
    st, x_out, y_out = pruned(hx, gx, bx, hxx, gxx, hss, gss, np.zeros(nx), np.zeros((T, ne)))
    np.testing.assert_allclose(x_out[0], 0.5 * hss, rtol=1e-15)
    np.testing.assert_allclose(y_out[0], 0.5 * gss + gx @ (0.5 * hss), rtol=1e-14)
    # no controls: y_out untouched
    st, x_out, y_out = pruned(hx, np.zeros((0, nx)), bx, hxx, np.zeros((0, nx, nx)), hss, np.zeros(0), x0, shock)
    assert st == 0 and (y_out == 7).all()
    xr, _ = pruned_reference(hx, np.zeros((0, nx)), bx, hxx, np.zeros((0, nx, nx)), hss, np.zeros(0), x0, shock)
    np.testing.assert_allclose(x_out, xr, rtol=1e-12)


# ---- the whole road of one model solution ----


def test_road_of_one_solution(rng):
    al, be, rho = GROWTH_PAR
    ss_true = growth_ss(*GROWTH_PAR)
    ss, iters = np.zeros(3), np.zeros(1, dtype=np.int64)
    assert lib.vexal_steady_state_newton(GROWTH, ss_true * 1.1, GROWTH_PAR, 3, 3, 50, 1e-13, ss, iters) == 0
    st, a, b = jacobians(GROWTH, ss, GROWTH_PAR, log_linear=1)
    assert st == 0
    st_qz, st_post, p, f, stab, eig = klein(ZGGES, a, b, 2)
    assert (st_qz, st_post, stab) == (0, 0, 0)
    A, B = assemble(p, f, 1)
    T = 60
    shock = rng.standard_normal((T, 1)) * 0.02
    z0 = np.array([0.05, -0.1, 0.0])
    z = np.zeros((T, 3))
    lib.vexal_simulate_linear_states(A, B, z0, shock, z, T, 3, 1)
    # the log-linear solution of this model is exact: compare with the model itself
    logA, logk = np.log(ss[0]) + z0[0], np.log(ss[1]) + z0[1]
    for t in range(T):
        logk = np.log(al * be) + logA + al * logk
        logA = rho * logA + shock[t, 0]
        logc = np.log(1 - al * be) + logA + al * logk
        np.testing.assert_allclose(z[t], np.array([logA, logk, logc]) - np.log(ss), atol=1e-12)


# ---- leaks on every allocating path ----

LEAK_SCRIPT = textwrap.dedent("""
    import ctypes, sys
    lib, fx = ctypes.CDLL(sys.argv[1]), ctypes.CDLL(sys.argv[2])
    D, I = ctypes.c_double, ctypes.c_int64
    def arr(vals, t=D):
        return (t * len(vals))(*vals)
    names = ("fx_linear_resid", "fx_growth_resid", "fx_zgges")
    lin, growth, fake = (ctypes.cast(getattr(fx, n), ctypes.c_void_p) for n in names)
    par = arr([2, 2, 2.0, 0.5, 0.0, 1.0, 1.0, 0.0, 0.25, -1.0, 1.0, -2.0])
    ss, a, b = arr([0.3, -0.4]), arr([0.0] * 4), arr([0.0] * 4)
    for log in (0, 1):
        lib.klein_preproc(lin, ss, par, I(2), I(12), I(2), I(log), a, b)
    out, it = arr([0.0] * 3), arr([0], I)
    gpar = arr([0.33, 0.96, 0.9])
    for seed, mx, tol in (([1.1, 0.2, 0.5], 50, 1e-12), ([1.1, 0.2, 0.5], 0, 1e-12), ([1.1, 0.2, 0.5], 2, 0.0)):
        lib.vexal_steady_state_newton(growth, arr(seed), gpar, I(3), I(3), I(mx), D(tol), out, it)
    sing = arr([2, 2, 1.0, 2.0, 0.0, 3.0, 0.0, 2.0, 1.0, 3.0, 1.0, 1.0])
    lib.vexal_steady_state_newton(lin, arr([0.5, 0.5]), sing, I(2), I(12), I(5), D(1e-10), arr([0.0] * 2), it)
    spy = ctypes.c_int.in_dll(fx, "fx_zgges_spy")
    n = 3
    m = lambda: arr([1.0, 0.0] * (n * n))
    for info in (0, 1):
        ctypes.c_int.from_address(ctypes.addressof(spy) + 4).value = info
        ctypes.c_double.from_address(ctypes.addressof(spy) + 8).value = 5.0
        lib.klein_qz(fake, I(n), m(), m(), m())
    # a "Schur form" that does not solve the pencil (the fake leaves it lower
    # triangular), refused after every buffer is taken; a NaN, before any
    ctypes.c_int.from_address(ctypes.addressof(spy) + 4).value = 0
    lower, eye2 = arr([2.0, 0.0, 1.0, 0.0, 0.0, 0.0, 2.0, 0.0]), arr([1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0])
    assert lib.klein_qz(fake, I(2), lower, eye2, arr([0.0] * 8)) == -2
    assert lib.klein_qz(fake, I(2), arr([float("nan")] + [0.0] * 7), eye2, arr([0.0] * 8)) == -2
    eye = arr([1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0])
    t = arr([0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.9, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.0])
    zero = arr([0.0] * 18)
    for s, z, ns in ((eye, eye, 2), (zero, eye, 2), (eye, zero, 2), (eye, eye, 0), (eye, eye, 3)):
        lib.klein_postproc(s, t, z, I(ns), I(3 - ns), arr([0.0] * 8), arr([0.0] * 18), arr([0], I), arr([0.0] * 6))
    x = arr([0.1] * 9)
    lib.vexal_simulate_second_order_pruned(*([x] * 9), I(3), I(3), I(2), I(2), arr([0.0] * 9), arr([0.0] * 6))
    print("ran")
""")


def test_no_leak_on_any_path(tmp_path):
    res = lsan.run(tmp_path, LEAK_SCRIPT, LIBS["arenas"]._name, LIBS["fixtures"]._name)
    assert res.returncode == 0 and "ran" in res.stdout, res.stderr
