"""The unscented pruned filter: ukf_hot_loop against a NumPy transcription of
the sigma-point recursion, its reduction to the linear filter on a linear model,
the failure statuses and the Cholesky retry, the exported kernel with null
pointers, and the entry point's argument handling."""

import ctypes

import numpy as np
import pytest
from Vantorelimax._ckernels.kalman._kalman import kalman_hot_loop, ukf_hot_loop

from capped import LOWER_LEVELS, run_capped
from dense_checks import pow4_near, reference_chol
from error_tables import accepted, caller, check_accepted, check_raises, errors, readonly
from native import LIBS, address
from native import kalman as K

LOG2PI = 1.8378770664093453
FIX = LIBS["fixtures"]
MEAS_LINEAR = address("fixtures", "ukf_meas_linear")
MEAS_QUAD = address("fixtures", "ukf_meas_quad")
MEAS_PROBE = address("fixtures", "ukf_meas_probe")
FIX.ukf_probe_calls.restype = ctypes.c_int64
FIX.ukf_probe_null_params.restype = ctypes.c_int64

ARGS = ["hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "steady_state", "params", "Q", "R", "obs", "z0", "P0"]


# ------------------------------------------------------------ models and the reference


def meas_params(C, d, D):
    no, nv = C.shape
    return np.concatenate([[no, nv], C.ravel(), d, D.ravel()])


def meas_py(v, p):
    """The fixtures' measurement: y = d + C v + D v**2 (D zero for the linear one)."""
    no, nv = int(p[0]), int(p[1])
    C = p[2 : 2 + no * nv].reshape(no, nv)
    d = p[2 + no * nv : 2 + no * nv + no]
    D = p[2 + no * nv + no : 2 + 2 * no * nv + no].reshape(no, nv)
    return d + C @ v + D @ (v * v)


def random_model(ns, nc, ne, no, T, seed, second_order=True):
    r = np.random.default_rng(seed)
    hx = r.standard_normal((ns, ns))
    hx *= 0.85 / max(1e-12, np.max(np.abs(np.linalg.eigvals(hx))))
    scale2 = 0.1 if second_order else 0.0
    m = dict(
        hx=hx,
        gx=r.standard_normal((nc, ns)),
        bx=r.standard_normal((ns, ne)),
        hxx=scale2 * r.standard_normal((ns, ns, ns)),
        gxx=scale2 * r.standard_normal((nc, ns, ns)),
        hss=scale2 * r.standard_normal(ns),
        gss=scale2 * r.standard_normal(nc),
        steady_state=1.0 + r.random(ns + nc),
    )
    q = r.standard_normal((ne, ne))
    m["Q"] = 0.1 * (q @ q.T) + 0.05 * np.eye(ne)
    rr = r.standard_normal((no, no))
    m["R"] = 0.05 * (rr @ rr.T) + 0.05 * np.eye(no)
    C = r.standard_normal((no, ns + nc))
    d = r.standard_normal(no)
    D = 0.05 * r.standard_normal((no, ns + nc)) if second_order else np.zeros((no, ns + nc))
    m["params"] = meas_params(C, d, D)
    m["z0"] = 0.1 * r.standard_normal(2 * ns)
    p = r.standard_normal((2 * ns, 2 * ns))
    m["P0"] = 0.05 * (p @ p.T) + 0.05 * np.eye(2 * ns)
    m["obs"] = simulate_obs(m, T, r)
    return m


def simulate_obs(m, T, r):
    """Observations from the pruned second-order model itself."""
    (ns, ne), no = m["bx"].shape, m["R"].shape[0]
    x1, x2 = np.zeros(ns), np.zeros(ns)
    obs = np.empty((T, no))
    for t in range(T):
        e = r.multivariate_normal(np.zeros(ne), m["Q"]) if ne else np.zeros(0)
        x1, x2 = (
            m["hx"] @ x1 + m["bx"] @ e,
            m["hx"] @ x2 + 0.5 * np.einsum("ijk,j,k->i", m["hxx"], x1, x1) + 0.5 * m["hss"],
        )
        obs[t] = meas_py(project(m, np.concatenate([x1, x2])), m["params"]) + r.multivariate_normal(
            np.zeros(no), m["R"]
        )
    return obs


def project(m, z, P=None):
    """Model variables in levels of a pruned state; with P the control levels
    take the expectation of x1 x1' (P11 + x1 x1')."""
    ns = m["hx"].shape[0]
    x1, x2 = z[:ns], z[ns:]
    outer = np.outer(x1, x1) if P is None else P[:ns, :ns] + np.outer(x1, x1)
    ctrl = m["steady_state"][ns:] + 0.5 * m["gss"] + m["gx"] @ (x1 + x2) + 0.5 * np.einsum("ijk,jk->i", m["gxx"], outer)
    return np.concatenate([m["steady_state"][:ns] + x1 + x2, ctrl])


EPS = np.finfo(np.float64).eps


def unit_free_chol(S, diag, known=()):
    """Cholesky of S with the diagonal `diag`, row by row: pivot i fails unless it
    exceeds n eps max_j(d_j / D_j) D_i, D_i the power of four nearest d_i (a NaN
    pivot fails). A row in `known` that is exactly zero gets a zero row and
    column in the factor. None on failure."""
    n = S.shape[0]
    top = max([0.0] + [d * pow4_near(d, True) for d in diag if d * pow4_near(d, True) > 0.0])
    tol = n * EPS * top
    L = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1):
            s = L[i, :j] @ L[j, :j]
            if j < i:
                L[i, j] = 0.0 if L[j, j] == 0.0 else (S[i, j] - s) / L[j, j]
            elif not (diag[i] - s > tol * pow4_near(diag[i])):
                if i in known and S[i, i] == 0.0 and not S[i, :i].any() and not S[i + 1 :, i].any():
                    continue
                return None
            else:
                L[i, i] = np.sqrt(diag[i] - s)
    return L


def chol_auto(P, jitter, pairs=False):
    """The filter's factorisation: the record's jitter, then a retry with each
    diagonal entry raised by 1e-10 of its scale, its own positive diagonal
    entry or (pairs: the pruned state, x1_i and x2_i in the same units) the
    larger of those of its pair. With pairs, an exactly zero row of a matrix
    that has some positive scale is a state known exactly."""
    n = P.shape[0]
    d = np.diag(P) + (jitter if jitter > 0.0 else 0.0)
    L = unit_free_chol(P, d)
    if L is not None:
        return L
    scale = np.array([x if x > 0.0 else 0.0 for x in np.diag(P)])
    if pairs:
        scale = np.maximum(scale, np.roll(scale, n // 2))
    known = [i for i in range(n) if P[i, i] == 0.0] if pairs and scale.max() > 0.0 else []
    return unit_free_chol(P, d + 1e-10 * scale, known)


def sym(A):
    return 0.5 * (A + A.T)


def reference(m, meas, alpha, beta, kappa, jitter, symmetrize=True):
    """NumPy transcription of the sigma-point recursion: (status, histories, loglik)."""
    ns, no = m["hx"].shape[0], m["obs"].shape[1]
    nz = 2 * ns
    scale = alpha**2 * (nz + kappa)
    lam = scale - nz
    gamma = np.sqrt(scale)
    w0m = lam / scale
    w0c = ((beta + 1.0) - alpha**2) + w0m
    wi = 1.0 / (scale + scale)
    wm = np.r_[w0m, np.full(2 * nz, wi)]
    wc = np.r_[w0c, np.full(2 * nz, wi)]
    BQBT = sym(m["bx"] @ m["Q"] @ m["bx"].T) if m["bx"].shape[1] else np.zeros((ns, ns))
    z, P = m["z0"].copy(), m["P0"].copy()
    H = {k: [] for k in K.UKF_HISTORIES}
    ll = 0.0

    def sigma(mean, L):
        return np.vstack([mean, mean + gamma * L.T, mean - gamma * L.T])

    def transition(p):
        x1, x2 = p[:ns], p[ns:]
        return np.concatenate(
            [m["hx"] @ x1, 0.5 * m["hss"] + m["hx"] @ x2 + 0.5 * np.einsum("ijk,j,k->i", m["hxx"], x1, x1)]
        )

    for t in range(m["obs"].shape[0]):
        L = chol_auto(np.tril(P) + np.tril(P, -1).T, jitter, pairs=True)
        if L is None:
            return -3, H, ll
        Z = np.array([transition(p) for p in sigma(z, L)])
        # The mean as the first point plus the weighted deviations from it (the
        # weights sum to 1): what all points share stays exact.
        z_pred = Z[0] + wi * (Z[1:] - Z[0]).sum(axis=0)
        dZ = Z - z_pred
        P_pred = (wc[:, None] * dZ).T @ dZ
        P_pred[:ns, :ns] += BQBT
        if symmetrize:
            P_pred = sym(P_pred)
        L = chol_auto(P_pred, jitter, pairs=True)
        if L is None:
            return -3, H, ll
        Zs = sigma(z_pred, L)
        Y = np.array([meas(project(m, p)) for p in Zs])
        y_pred = wm @ Y
        dY, dZ = Y - y_pred, Zs - z_pred
        S = (wc[:, None] * dY).T @ dY + m["R"]
        Pzy = (wc[:, None] * dZ).T @ dY
        if symmetrize:
            S = sym(S)
        v = m["obs"][t] - y_pred
        L = chol_auto(S, jitter)
        if L is None:
            return -3, H, ll
        u = np.linalg.solve(L, v)
        Kg = Pzy @ np.linalg.inv(L @ L.T)
        z_filt = z_pred + Kg @ v
        P_filt = P_pred - Kg @ Pzy.T
        if symmetrize:
            P_filt = sym(P_filt)
        ll += -0.5 * (2 * np.sum(np.log(np.diag(L))) + u @ u + no * LOG2PI)
        x_filt = project(m, z_filt, P_filt)
        for key, val in (
            ("x1_pred", z_pred[:ns]),
            ("x2_pred", z_pred[ns:]),
            ("x1_filt", z_filt[:ns]),
            ("x2_filt", z_filt[ns:]),
            ("x_pred", project(m, z_pred, P_pred)),
            ("x_filt", x_filt),
            ("P_pred", P_pred),
            ("P_filt", P_filt),
            ("y_pred", y_pred),
            ("y_filt", meas(x_filt)),
            ("innov", v),
            ("std_innov", u),
            ("S", S),
        ):
            H[key].append(val)
        z, P = z_filt, P_filt
    return 0, H, ll


def run(m, meas_addr=MEAS_QUAD, alpha=0.5, beta=2.0, kappa=0.0, jitter=0.0, **kw):
    return ukf_hot_loop(meas_addr, *[m[k] for k in ARGS], alpha, beta, kappa, jitter, **kw)


HIST = K.UKF_HISTORIES


def assert_matches_reference(out, ref_hist, ref_ll, rtol=1e-9, atol=1e-11, ll_rtol=1e-10):
    assert out[-1] == pytest.approx(ref_ll, rel=ll_rtol)
    for name, got in zip(HIST, out[:13]):
        want = np.array(ref_hist[name])
        np.testing.assert_allclose(
            got[: len(want)], want.reshape(got[: len(want)].shape), rtol=rtol, atol=atol, err_msg=name
        )


# ------------------------------------------------------------ against the transcription

CASES = [  # (ns, nc, ne, no, alpha, beta, kappa, symmetrize)
    (1, 0, 1, 1, 1.0, 2.0, 0.0, True),
    (1, 1, 1, 1, 0.5, 2.0, 0.0, True),
    (2, 1, 1, 2, 1.0, 0.0, 1.0, True),
    (3, 2, 2, 2, 0.3, 2.0, 0.5, False),
    (4, 3, 0, 3, 1e-2, 2.0, 0.0, True),
    (5, 0, 3, 1, 0.8, 1.0, -2.0, True),
]


@pytest.mark.parametrize("ns,nc,ne,no,alpha,beta,kappa,symmetrize", CASES)
def test_against_transcription(ns, nc, ne, no, alpha, beta, kappa, symmetrize):
    T = 25
    m = random_model(ns, nc, ne, no, T, seed=ns * 1000 + nc * 100 + ne * 10 + no)
    status, out = run(m, alpha=alpha, beta=beta, kappa=kappa, symmetrize=symmetrize)
    ref_status, ref_hist, ref_ll = reference(m, lambda v: meas_py(v, m["params"]), alpha, beta, kappa, 0.0, symmetrize)
    assert status == ref_status == 0
    assert np.isfinite(out[-1])
    # A small alpha makes w0_m about -1/alpha^2: the weighted means cancel that much.
    assert_matches_reference(
        out, ref_hist, ref_ll, atol=max(1e-11, 1e-14 / alpha**2), ll_rtol=max(1e-10, 1e-14 / alpha**2)
    )
    if symmetrize:  # stored covariances exactly symmetric
        for Hs in (out[6], out[7], out[12]):
            assert np.array_equal(Hs, Hs.transpose(0, 2, 1))
    # Stored control levels carry the covariance correction gxx(P11)/2; state levels do not.
    x1, x2, P = out[2], out[3], out[7]
    for t in range(T):
        z = np.concatenate([x1[t], x2[t]])
        diff = out[5][t] - project(m, z)
        np.testing.assert_allclose(diff[:ns], 0.0, atol=1e-14)
        np.testing.assert_allclose(
            diff[ns:], 0.5 * np.einsum("ijk,jk->i", m["gxx"], P[t][:ns, :ns]), rtol=1e-9, atol=1e-13
        )
    # Without histories only the log-likelihood, the same one.
    status2, out2 = run(m, alpha=alpha, beta=beta, kappa=kappa, symmetrize=symmetrize, store_history=False)
    assert status2 == 0 and out2[-1] == out[-1]
    assert all(a.shape[0] == 0 for a in out2[:13])


# Sizes that reach every edge of the kernels: state counts 1 to 10 (pruned
# state of 2 to 20, so every remainder of the four-row and eight-column blocks,
# the odd last column of the paired quadratic forms, and Cholesky rows whose
# head is shorter than four), observation counts 1 to 9, and control counts on
# both sides of the limit up to which the control levels of the sigma points are
# split into pieces (nc (ns + 1) <= 4 ns^2 and nc <= 3 ns + 1).
EDGE_SIZES = [  # (ns, nc, ne, no, alpha, kappa)
    (1, 2, 1, 3, 1.0, 0.0),  # largest split for ns = 1
    (1, 3, 1, 2, 0.7, 0.5),  # beyond it: point by point
    (2, 5, 2, 5, 0.5, 0.0),  # largest split for ns = 2
    (2, 6, 0, 1, 0.9, 1.0),  # beyond it
    (3, 1, 2, 4, 0.6, 0.0),
    (4, 0, 2, 2, 0.8, -1.0),
    (5, 3, 2, 6, 0.5, 0.0),
    (6, 2, 3, 3, 1.0, 0.0),
    (7, 4, 1, 9, 0.4, 2.0),
    (8, 25, 2, 2, 0.5, 0.0),  # nc = 3 ns + 1: the pieces fill sigma_z_next exactly
    (8, 26, 2, 2, 0.5, 0.0),  # beyond it
    (9, 5, 4, 1, 0.5, 0.0),  # Cholesky rows of 18 columns: a head of 2, then 16
    (10, 21, 2, 3, 0.3, 0.0),
]


def check_edge_size(ns, nc, ne, no, alpha, kappa, T=12):
    m = random_model(ns, nc, ne, no, T, seed=ns * 1000 + nc * 100 + ne * 10 + no)
    status, out = run(m, alpha=alpha, beta=2.0, kappa=kappa)
    ref_status, ref_hist, ref_ll = reference(m, lambda v: meas_py(v, m["params"]), alpha, 2.0, kappa, 0.0)
    assert status == ref_status == 0, (ns, nc, ne, no, status)
    assert np.isfinite(out[-1])
    assert_matches_reference(out, ref_hist, ref_ll)


@pytest.mark.parametrize("size", EDGE_SIZES, ids=lambda s: "ns,nc,ne,no=%d,%d,%d,%d" % s[:4])
def test_kernel_edges_against_transcription(size):
    check_edge_size(*size)


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_every_instruction_set_version(level):
    # A fresh interpreter with the level capped runs the edge sizes and the
    # models in other units on that version (ukf_checks.py).
    run_capped(level, "import ukf_checks; ukf_checks.run_all()")


def test_p0_is_read_by_its_lower_triangle():
    # Only the lower triangle of P0 enters the first factorisation; later
    # covariances are symmetric by construction.
    m = random_model(3, 2, 2, 2, 6, seed=11)
    status, out = run(m)
    bent = dict(m, P0=np.tril(m["P0"]) + np.triu(np.full_like(m["P0"], 9.5), 1))
    status2, out2 = run(bent)
    assert status == status2 == 0
    for a, b in zip(out, out2):
        assert np.array_equal(a, b)


def linear_model(ns, nc, ne, no, T, seed):
    m = random_model(ns, nc, ne, no, T, seed, second_order=False)
    no, nv = int(m["params"][0]), int(m["params"][1])
    C = m["params"][2 : 2 + no * nv].reshape(no, nv)
    d = m["params"][2 + no * nv : 2 + no * nv + no]
    return m, C, d


@pytest.mark.parametrize("ns,nc,ne,no", [(1, 0, 1, 1), (2, 1, 1, 2), (3, 2, 2, 1)])
def test_linear_model_is_the_linear_filter_on_the_pruned_state(ns, nc, ne, no):
    # No second-order terms and a linear measurement: the sigma points carry the
    # first two moments exactly, so the filter is the linear one on z = [x1; x2]
    # with transition diag(hx, hx), shocks on x1 only and y = d + C (ss + Mv z),
    # to rounding as long as no factorisation needs its retry. (x2 gets no
    # process noise, so over long samples the observations pin it down and its
    # covariance block collapses; from then on the retry jitter enters.)
    T = 20
    m, C, d = linear_model(ns, nc, ne, no, T, seed=7 + ns)
    status, out = run(m, meas_addr=MEAS_LINEAR, alpha=0.7, beta=2.0, kappa=0.3)
    assert status == 0
    Z = np.zeros((ns, ns))
    A = np.block([[m["hx"], Z], [Z, m["hx"]]])
    B = np.vstack([m["bx"], np.zeros((ns, ne))])
    Mv = np.block([[np.eye(ns), np.eye(ns)], [m["gx"], m["gx"]]])
    lin = kalman_hot_loop(
        T,
        (2 * ns, no, ne),
        A,
        B,
        C @ Mv,
        d + C @ m["steady_state"],
        m["Q"],
        m["R"],
        m["obs"],
        m["z0"],
        m["P0"],
        True,
        0.0,
    )
    assert lin[0] == 0
    x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S = lin[1][:9]
    assert out[-1] == pytest.approx(lin[1][-1], rel=1e-14)
    tol = dict(rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(np.hstack([out[0], out[1]]), x_pred, **tol)
    np.testing.assert_allclose(np.hstack([out[2], out[3]]), x_filt, **tol)
    np.testing.assert_allclose(out[6], P_pred, **tol)
    np.testing.assert_allclose(out[7], P_filt, **tol)
    for got, want in zip(out[8:13], (y_pred, y_filt, innov, std_innov, S)):
        np.testing.assert_allclose(got, want, **tol)


def test_first_order_form_needs_the_retry():
    # The same linear model started with x2 = 0 and a zero x2 block in P0 is in
    # exact arithmetic the first-order filter on x1 alone, but P0 is singular:
    # period 0 factors it only through the retry jitter (1e-10 of each state's
    # x1 variance, which x2_i shares as its scale), which seeds the x2 block
    # with a variance of that size. The log-likelihood then agrees with the
    # linear filter on x1 to about 1e-11, not to rounding.
    ns, nc, ne, no, T = 2, 1, 2, 2, 15
    m, C, d = linear_model(ns, nc, ne, no, T, seed=21)
    m["z0"][ns:] = 0.0
    m["P0"][ns:, :] = 0.0
    m["P0"][:, ns:] = 0.0
    status, out = run(m, meas_addr=MEAS_LINEAR, alpha=1.0, beta=2.0, kappa=0.0)
    assert status == 0
    Cx = C @ np.vstack([np.eye(ns), m["gx"]])
    lin = kalman_hot_loop(
        T,
        (ns, no, ne),
        m["hx"],
        m["bx"],
        Cx,
        d + C @ m["steady_state"],
        m["Q"],
        m["R"],
        m["obs"],
        m["z0"][:ns],
        m["P0"][:ns, :ns],
        True,
        0.0,
    )
    rel = abs(out[-1] - lin[1][-1]) / abs(lin[1][-1])
    assert 1e-14 < rel < 1e-9
    np.testing.assert_allclose(out[2], lin[1][1], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(out[3], 0.0, atol=1e-9)


def test_scalar_closed_form():
    # alpha 1, kappa 0, beta 2 with ns 1: scale 2, gamma sqrt 2, w0_m 0, wi 1/4.
    # A linear model measured as ss + x1 + x2: two sigma points per axis at
    # +-sqrt 2 times the factor give P_pred = hx P0 hx' + B Q B' on the x1 block
    # and S = R + P11 + P22 + 2 P12 exactly.
    m = dict(
        hx=[[0.5]],
        gx=np.zeros((0, 1)),
        bx=[[1.0]],
        hxx=np.zeros((1, 1, 1)),
        gxx=np.zeros((0, 1, 1)),
        hss=[0.0],
        gss=np.zeros(0),
        steady_state=[2.0],
        params=np.zeros(0),
        Q=[[1.0]],
        R=[[0.5]],
        obs=[[2.3]],
        z0=[0.0, 0.0],
        P0=np.eye(2),
    )
    status, out = run(m, meas_addr=MEAS_PROBE, alpha=1.0, beta=2.0, kappa=0.0)
    assert status == 0
    np.testing.assert_allclose(out[6][0], [[1.25, 0.0], [0.0, 0.25]], rtol=1e-15, atol=1e-16)
    assert out[12][0, 0, 0] == pytest.approx(2.0, rel=1e-15)
    assert out[8][0, 0] == pytest.approx(2.0, rel=1e-15)
    assert out[-1] == pytest.approx(-0.5 * (np.log(2.0) + 0.09 / 2.0 + LOG2PI), rel=1e-14)
    np.testing.assert_allclose(out[2][0], [1.25 * 0.3 / 2.0], rtol=1e-14)
    np.testing.assert_allclose(out[3][0], [0.25 * 0.3 / 2.0], rtol=1e-14)


# ------------------------------------------------------------ statuses and the retry


def scalar_model(P0, R=0.5, T=3, obs=None):
    return dict(
        hx=[[0.9]],
        gx=np.zeros((0, 1)),
        bx=[[1.0]],
        hxx=[[[0.2]]],
        gxx=np.zeros((0, 1, 1)),
        hss=[0.01],
        gss=np.zeros(0),
        steady_state=[1.0],
        params=meas_params(np.eye(1), np.zeros(1), np.zeros((1, 1))),
        Q=[[0.3]],
        R=[[R]],
        obs=np.linspace(0.9, 1.2, T)[:, None] if obs is None else obs,
        z0=[0.1, 0.0],
        P0=P0,
    )


def test_retry_with_jitter_rescues_a_singular_start():
    # P0 = [[1, 1], [1, 1]]: the plain factorisation meets a zero pivot, the
    # retry with jitter 1e-10 (of each entry's scale, 1 here) succeeds.
    m = scalar_model(np.ones((2, 2)))
    status, out = run(m, alpha=1.0)
    ref = reference({k: np.asarray(v, dtype=float) for k, v in m.items()}, lambda v: v[:1].copy(), 1.0, 2.0, 0.0, 0.0)
    assert reference_chol(np.ones((2, 2)), 0.0) is None and reference_chol(np.ones((2, 2)), 1e-10) is not None
    assert unit_free_chol(np.ones((2, 2)), np.ones(2)) is None
    assert status == ref[0] == 0
    assert_matches_reference(out, ref[1], ref[2], rtol=1e-7)
    # No entry of a zero P0 has a scale: the retry adds nothing and fails too.
    status, out = run(scalar_model(np.zeros((2, 2))), alpha=1.0)
    assert status == -3 and out[-1] == 0.0
    assert not any(a.any() for a in out[:13])
    # A positive jitter alone rescues it.
    assert run(scalar_model(np.zeros((2, 2))), alpha=1.0, jitter=1e-6)[0] == 0


def test_failure_keeps_completed_periods():
    # A negative measurement variance: S turns non-positive once the prediction
    # variance has shrunk from its large start.
    T = 6
    m = scalar_model(np.diag([20.0, 5.0]), R=-0.9, T=T)
    status, out = run(m, alpha=1.0)
    ref = reference(
        {k: np.asarray(v, dtype=float) for k, v in m.items()}, lambda v: meas_py(v, m["params"]), 1.0, 2.0, 0.0, 0.0
    )
    assert status == ref[0] == -3
    done = len(ref[1]["S"])
    assert 1 <= done < T
    assert_matches_reference(out, ref[1], ref[2])
    assert not any(a[done:].any() for a in out[:13])
    # Without histories the same status and log-likelihood.
    status2, out2 = run(m, alpha=1.0, store_history=False)
    assert status2 == -3 and out2[-1] == out[-1]


# Non-finite entries that reach a covariance in period 0: a NaN pivot fails like
# one that is not positive (it used to pass and spread NaN at status 0), an
# infinite variance makes every pivot fail.
NON_FINITE = {
    "NaN measurement variance": dict(R=[[np.nan]]),
    "NaN in the measurement": dict(params=meas_params(np.eye(1), [np.nan], np.zeros((1, 1)))),
    "NaN variance in P0": dict(P0=[[np.nan, 0.0], [0.0, 1.0]]),
    "NaN below the diagonal of P0": dict(P0=[[1.0, 0.0], [np.nan, 1.0]]),
    "infinite variance in P0": dict(P0=[[1.0, 0.0], [0.0, np.inf]]),
    "NaN transition": dict(hx=[[np.nan]]),
}


@pytest.mark.parametrize("name", list(NON_FINITE))
def test_non_finite_covariance_fails(name):
    m = dict(scalar_model(np.eye(2)), **NON_FINITE[name])
    for jitter in (0.0, 1e-6):
        status, out = run(m, alpha=1.0, jitter=jitter)
        ref = reference(
            {k: np.asarray(v, dtype=float) for k, v in m.items()},
            lambda v: meas_py(v, np.asarray(m["params"], dtype=float)),
            1.0,
            2.0,
            0.0,
            jitter,
        )
        assert status == ref[0] == -3 and out[-1] == ref[2] == 0.0
        assert not any(a.any() for a in out[:13])


# Scales that are not positive or not finite, and positive scales so small that
# the weights overflow (alpha 1e-160: lambda/scale and 1/(2 scale) both
# infinite; 5e-155: lambda/scale only).
INVALID_SCALES = [
    (0.0, 0.0),
    (1.0, -2.0),
    (1.0, -5.0),
    (np.nan, 0.0),
    (1.0, np.nan),
    (1e200, 0.0),
    (1.0, np.inf),
    (1e-160, 0.0),
    (5e-155, 0.0),
]


@pytest.mark.parametrize("alpha,kappa", INVALID_SCALES)
def test_invalid_sigma_scale(alpha, kappa):
    m = scalar_model(np.eye(2))
    status, out = run(m, alpha=alpha, kappa=kappa)
    assert status == -3 and out[-1] == 0.0
    assert not any(a.any() for a in out[:13])


def test_non_finite_beta_is_rejected():
    status, out = run(scalar_model(np.eye(2)), alpha=1.0, beta=np.nan)
    assert status == -3 and out[-1] == 0.0
    assert not any(a.any() for a in out[:13])


# ------------------------------------------------------------ changes of units


def split_params(p):
    no, nv = int(p[0]), int(p[1])
    C = p[2 : 2 + no * nv].reshape(no, nv)
    d = p[2 + no * nv : 2 + no * nv + no]
    D = p[2 + no * nv + no : 2 + 2 * no * nv + no].reshape(no, nv)
    return C.copy(), d.copy(), D.copy()


def units_model(kind, ns, seed, T=15):
    """A model with a shock on every state (so that no covariance collapses to
    its rounding and the likelihood depends smoothly on the data): "first" is
    linear in transition and measurement and starts from x2 = 0 with a zero x2
    block in P0 (a first-order model in pruned form), "affine" adds the risk
    terms and starts from a full P0, "second" is the pruned second-order model
    with a quadratic measurement, started like "first"."""
    nc, no = ns % 3, 1 + ns % 3
    m = random_model(ns, nc, ns, no, 1, seed)
    if kind != "second":
        m["hxx"][:] = 0.0
        m["gxx"][:] = 0.0
        C, d, _ = split_params(m["params"])
        m["params"] = meas_params(C, d, np.zeros_like(C))
    if kind == "first":
        m["hss"][:] = 0.0
        m["gss"][:] = 0.0
    if kind != "affine":
        m["z0"][ns:] = 0.0
        m["P0"][ns:, :] = 0.0
        m["P0"][:, ns:] = 0.0
    m["obs"] = simulate_obs(m, T, np.random.default_rng(seed + 1))
    return m


def states_in_units(m, dv):
    """The same model with the states x -> D x, D = diag(dv), both halves of the
    pruned state alike, and the measurement reading the levels in those units."""
    dv = np.asarray(dv, dtype=float)
    ns, inv = len(dv), 1.0 / dv
    C, d, D = split_params(m["params"])
    w = np.r_[inv, np.ones(C.shape[1] - ns)]
    dz = np.r_[dv, dv]
    ss = m["steady_state"].copy()
    ss[:ns] *= dv
    return dict(
        m,
        hx=dv[:, None] * m["hx"] * inv,
        hxx=dv[:, None, None] * m["hxx"] * inv[:, None] * inv,
        hss=dv * m["hss"],
        gx=m["gx"] * inv,
        gxx=m["gxx"] * inv[:, None] * inv,
        bx=dv[:, None] * m["bx"],
        steady_state=ss,
        z0=dz * m["z0"],
        P0=dz[:, None] * m["P0"] * dz,
        params=meas_params(C * w, d, D * w * w),
    )


def observable_in_units(m, k, s):
    """The same model with observable k in units s: its measurement row, R's row
    and column and its column of observations times s."""
    C, d, D = split_params(m["params"])
    C[k] *= s
    d[k] *= s
    D[k] *= s
    R, obs = m["R"].copy(), m["obs"].copy()
    R[k] *= s
    R[:, k] *= s
    obs[:, k] *= s
    return dict(m, params=meas_params(C, d, D), R=R, obs=obs)


UNIT_MODELS = [(kind, ns) for kind in ("first", "affine", "second") for ns in (1, 2, 3, 5, 8, 12)]


def state_scalings(ns, seed):
    """(name, factors, powers of two) for a model of ns states."""
    r = np.random.default_rng(seed)
    alt = np.arange(ns) % 2 == 0
    return [
        ("powers of two", 2.0 ** r.integers(-30, 31, ns), True),
        ("2^30 and 2^-30", np.where(alt, 2.0**30, 2.0**-30), True),
        ("decades", 10.0 ** r.uniform(-9.0, 9.0, ns), False),
        ("1e-8 and 1e8", np.where(alt, 1e-8, 1e8), False),
    ]


OBSERVABLE_UNITS = [1e-12, -3.7e-7, 2.0**-20, 1e8, 1e12]


def check_units_case(kind, ns, alpha=0.5):
    """Rescaled states: the same status and log-likelihood (the same bits for
    powers of two, the histories transformed exactly); one observable rescaled
    by s: the log-likelihood less T log|s|."""
    seed = 100 * ns + len(kind)
    m = units_model(kind, ns, seed)
    T = m["obs"].shape[0]
    status, out = run(m, alpha=alpha)
    assert status == 0 and np.isfinite(out[-1]), (kind, ns, status)
    for name, dv, exact in state_scalings(ns, seed):
        st, got = run(states_in_units(m, dv), alpha=alpha)
        where = (kind, ns, name)
        assert st == status and np.isfinite(got[-1]), where
        if exact:
            assert got[-1] == out[-1], where
            dz = np.r_[dv, dv]
            assert np.array_equal(got[2], out[2] * dv) and np.array_equal(got[3], out[3] * dv), where
            assert np.array_equal(got[7], out[7] * dz[:, None] * dz), where
            assert np.array_equal(got[11], out[11]), where
        else:
            assert abs(got[-1] - out[-1]) <= 1e-9 * abs(out[-1]), (where, got[-1], out[-1])
    for s in OBSERVABLE_UNITS:
        k = ns % m["obs"].shape[1]
        st, got = run(observable_in_units(m, k, s), alpha=alpha, store_history=False)
        want = out[-1] - T * np.log(abs(s))
        assert st == status, (kind, ns, s)
        # Relative to the size of the two terms: their sum may nearly cancel.
        assert abs(got[-1] - want) <= 1e-9 * max(abs(want), abs(out[-1])), (kind, ns, s, got[-1], want)


@pytest.mark.parametrize("kind,ns", UNIT_MODELS)
def test_results_do_not_depend_on_units(kind, ns):
    check_units_case(kind, ns)


TRANSCRIBED_UNIT_MODELS = [(kind, ns) for kind, ns in UNIT_MODELS if ns in (1, 3, 8)]


def check_rescaled_against_transcription(kind, ns):
    """The kernel and the transcription of its per-entry rules agree in units
    where the rules of the largest diagonal entry failed or misled."""
    seed = 100 * ns + len(kind)
    m = units_model(kind, ns, seed)
    for name, dv, _ in state_scalings(ns, seed)[1:4:2]:
        mm = states_in_units(m, dv)
        status, out = run(mm, store_history=False)
        ref = reference(mm, lambda v: meas_py(v, mm["params"]), 0.5, 2.0, 0.0, 0.0)
        assert status == ref[0] == 0, (kind, ns, name)
        assert out[-1] == pytest.approx(ref[2], rel=1e-10), (kind, ns, name)


@pytest.mark.parametrize("kind,ns", TRANSCRIBED_UNIT_MODELS)
def test_rescaled_models_against_transcription(kind, ns):
    check_rescaled_against_transcription(kind, ns)


def test_second_order_model_with_states_1e8_apart():
    # The rescaled model that came out NaN at status 0: the retry jitter of the
    # largest entry spread the sigma points of the small state far beyond its
    # own scale.
    m = units_model("second", 2, seed=7)
    status, out = run(m)
    st, got = run(states_in_units(m, [1e-8, 1e8]))
    assert status == st == 0 and got[-1] == pytest.approx(out[-1], rel=1e-9)
    assert all(np.isfinite(a).all() for a in got[:13])


def known_state_model(kind, seed):
    """A units model with one more state, known exactly and constant (no shock,
    hx row and column e_i, no second-order terms through it), observed and
    entering the controls; and the model without it, its level folded into the
    intercepts."""
    m = units_model(kind, 3, seed, T=12)
    ns, nc = 3, m["gx"].shape[0]
    r = np.random.default_rng(seed)
    c, ss_i = 0.3, 1.7
    C, d, D = split_params(m["params"])
    ci, di = r.standard_normal(C.shape[0]), 0.05 * r.standard_normal(C.shape[0]) * (kind == "second")
    gi = r.standard_normal(nc)
    n1 = ns + 1
    hx = np.eye(n1)
    hx[:ns, :ns] = m["hx"]
    hxx = np.zeros((n1, n1, n1))
    hxx[:ns, :ns, :ns] = m["hxx"]
    gxx = np.zeros((nc, n1, n1))
    gxx[:, :ns, :ns] = m["gxx"]
    z0 = np.r_[m["z0"][:ns], c, m["z0"][ns:], 0.0]
    P0 = np.zeros((2 * n1, 2 * n1))
    keep = np.r_[0:ns, n1 : n1 + ns]
    P0[np.ix_(keep, keep)] = m["P0"]
    big = dict(
        m,
        hx=hx,
        gx=np.c_[m["gx"], gi],
        bx=np.r_[m["bx"], np.zeros((1, m["bx"].shape[1]))],
        hxx=hxx,
        gxx=gxx,
        hss=np.r_[m["hss"], 0.0],
        steady_state=np.r_[m["steady_state"][:ns], ss_i, m["steady_state"][ns:]],
        z0=z0,
        P0=P0,
        params=meas_params(np.c_[C[:, :ns], ci, C[:, ns:]], d, np.c_[D[:, :ns], di, D[:, ns:]]),
    )
    level = ss_i + c
    small = dict(
        m,
        steady_state=np.r_[m["steady_state"][:ns], m["steady_state"][ns:] + gi * c],
        params=meas_params(C, d + ci * level + di * level**2, D),
    )
    return big, small


@pytest.mark.parametrize("kind", ["first", "affine", "second"])
@pytest.mark.parametrize("alpha", [1.0, 0.5])
def test_state_known_exactly(kind, alpha):
    # A state whose row of P0 is exactly zero while the others are not is known
    # exactly: the retry gives it no variance of its own (it has no scale) and a
    # zero row in the factor, in any units. Its four sigma points sit at the
    # mean; with kappa 2 lower the spread and the weights are those of the
    # model without it, and so is the log-likelihood, to the retry's jitter on
    # the other states.
    big, small = known_state_model(kind, seed=5)
    status, out = run(small, alpha=alpha, store_history=False)
    for dv in (np.ones(4), np.array([2.0**-30, 1.0, 2.0**30, 2.0**20]), np.array([1e-8, 3.0, 1e8, 1e-9])):
        st, got = run(states_in_units(big, dv), alpha=alpha, kappa=-2.0)
        assert status == st == 0, dv
        assert got[-1] == pytest.approx(out[-1], rel=1e-9), dv
        np.testing.assert_allclose(got[2][:, 3], 0.3 * dv[3], rtol=1e-12)
    ref = reference(big, lambda v: meas_py(v, big["params"]), alpha, 2.0, -2.0, 0.0)
    assert ref[0] == 0 and ref[2] == pytest.approx(run(big, alpha=alpha, kappa=-2.0)[1][-1], rel=1e-10)


def test_jitter_not_positive_is_ignored_by_the_retry_too():
    # The zero x2 block needs the retry in every period; a jitter that is
    # negative or NaN is ignored there as in the first attempt (it does not
    # lower the retry's own jitter), so the results are those of jitter 0.
    m = units_model("first", 3, seed=4)
    status, out = run(m)
    for jitter in (-1e-12, -1.0, np.nan):
        st, got = run(m, jitter=jitter)
        assert st == status == 0
        assert all(np.array_equal(a, b) for a, b in zip(got, out)), jitter


def test_zero_variance_with_a_covariance_is_refused():
    # A state with a zero variance in both halves but a non-zero covariance with
    # another: P0 is not positive semi-definite, and the retry, which gives that
    # state no jitter, refuses it.
    m = units_model("affine", 2, seed=3)
    P0 = np.diag([1.0, 0.0, 1.0, 0.0])
    P0[1, 2] = P0[2, 1] = 0.5
    status, out = run(dict(m, P0=P0))
    assert status == -3 and out[-1] == 0.0
    # Without the covariance it is a state known exactly.
    P0[1, 2] = P0[2, 1] = 0.0
    assert run(dict(m, P0=P0))[0] == 0


# ------------------------------------------------------------ the exported kernel


def kernel_call(lib, m, meas, T=None, store_history=1, alpha=1.0, kappa=0.0, ns=None, no=None, loglik=-7.25):
    arrays = {k: np.ascontiguousarray(m[k], dtype=np.float64) for k in ARGS}
    ns = arrays["hx"].shape[0] if ns is None else ns
    nc, ne = arrays["gx"].shape[0], arrays["bx"].shape[1]
    no = arrays["obs"].shape[1] if no is None else no
    T = arrays["obs"].shape[0] if T is None else T

    def ptr(name, present=True):
        a = arrays[name]
        return a.ctypes.data if present and a.size else None

    inp = K.ukf_inputs(
        meas,
        ptr("hx"),
        ptr("gx", nc > 0),
        ptr("bx", ne > 0),
        ptr("hxx"),
        ptr("gxx", nc > 0),
        ptr("hss"),
        ptr("gss", nc > 0),
        ptr("steady_state"),
        ptr("params"),
        ptr("Q", ne > 0),
        ptr("R"),
        ptr("obs"),
        ptr("z0"),
        ptr("P0"),
        T,
        ns,
        nc,
        ne,
        no,
        arrays["params"].size,
        alpha,
        2.0,
        kappa,
        0.0,
        1,
        store_history,
    )
    nz, nv = 2 * max(ns, 0), max(ns, 0) + nc
    shapes = [(T, ns)] * 4 + [(T, nv)] * 2 + [(T, nz, nz)] * 2 + [(T, no)] * 4 + [(T, no, no)]
    hist = [np.full(s, 3.5) for s in shapes] if store_history and T > 0 and ns > 0 and no > 0 else [None] * 13
    ll = np.array([loglik])
    outp = K.ukf_outputs(*[None if h is None else h.ctypes.data for h in hist], ll.ctypes.data)
    arena = np.full(max(lib.ukf_arena_size(ns, nc, ne, no).n_float, 1), np.nan)
    status = lib.ukf_hot_loop(ctypes.byref(inp), arena, ctypes.byref(outp))
    return status, hist, ll


@pytest.mark.parametrize("libname", ["kalman", "arenas"])
def test_kernel_with_null_blocks_and_histories(libname):
    # No controls, no shocks, no parameters: gx, gxx, gss, bx, Q and params are
    # null and never read; without histories every history pointer is null.
    lib = K.bound(libname)
    m = scalar_model(np.eye(2), T=4)
    m.update(bx=np.zeros((1, 0)), Q=np.zeros((0, 0)), params=np.zeros(0))
    FIX.ukf_probe_reset()
    status, hist, ll = kernel_call(lib, m, MEAS_PROBE, store_history=0)
    assert status == 0 and FIX.ukf_probe_calls() == 4 * 5 and FIX.ukf_probe_null_params() == 4 * 5
    want = run(m, meas_addr=MEAS_PROBE, alpha=1.0)[1][-1]
    assert ll[0] == want
    FIX.ukf_probe_reset()
    status, hist, ll = kernel_call(lib, m, MEAS_PROBE, store_history=1)
    assert status == 0 and ll[0] == want and FIX.ukf_probe_calls() == 4 * 6
    # T <= 0: loglik 0 and nothing else written, the callback never called.
    FIX.ukf_probe_reset()
    status, hist, ll = kernel_call(lib, m, MEAS_PROBE, T=-1)
    assert status == 0 and ll[0] == 0.0 and FIX.ukf_probe_calls() == 0


@pytest.mark.parametrize("case", ["null meas", "no states", "negative states", "no observables"])
def test_kernel_rejects_invalid_input(case):
    m = scalar_model(np.eye(2))
    kw = {
        "null meas": dict(meas=None),
        "no states": dict(ns=0),
        "negative states": dict(ns=-3),
        "no observables": dict(no=0),
    }[case]
    status, hist, ll = kernel_call(K.lib, m, kw.pop("meas", MEAS_QUAD), **kw)
    assert status == -2
    assert ll.view(np.uint64)[0] == np.array([-7.25]).view(np.uint64)[0]  # untouched


@pytest.mark.parametrize("alpha", [0.0, 1e-160, 5e-155])
def test_kernel_invalid_scale_writes_nothing(alpha):
    m = scalar_model(np.eye(2))
    status, hist, ll = kernel_call(K.lib, m, MEAS_QUAD, alpha=alpha)
    assert status == -3
    assert ll.view(np.uint64)[0] == np.array([-7.25]).view(np.uint64)[0]
    assert all(np.all(h == 3.5) for h in hist)


# ------------------------------------------------------------ the entry point


def test_callback_counts_and_null_params():
    m = scalar_model(np.eye(2), T=5)
    m["params"] = np.zeros(0)
    for store, per in ((True, 6), (False, 5)):
        FIX.ukf_probe_reset()
        assert run(m, meas_addr=MEAS_PROBE, store_history=store)[0] == 0
        assert FIX.ukf_probe_calls() == 5 * per == FIX.ukf_probe_null_params()
    FIX.ukf_probe_reset()
    m["params"] = np.ones(2)
    run(m, meas_addr=MEAS_PROBE)
    assert FIX.ukf_probe_calls() == 30 and FIX.ukf_probe_null_params() == 0


def test_zero_periods_and_layout():
    m = random_model(2, 1, 1, 2, 3, seed=1)
    m["obs"] = np.zeros((0, 2))
    status, out = run(m)
    assert status == 0 and out[-1] == 0.0
    assert [a.shape for a in out[:13]] == [(0, 2)] * 4 + [(0, 3)] * 2 + [(0, 4, 4)] * 2 + [(0, 2)] * 4 + [(0, 2, 2)]
    m = random_model(2, 1, 1, 2, 3, seed=1)
    status, out = run(m)
    assert type(status) is int and len(out) == 14 and type(out[-1]) is float
    assert [a.shape for a in out[:13]] == [(3, 2)] * 4 + [(3, 3)] * 2 + [(3, 4, 4)] * 2 + [(3, 2)] * 4 + [(3, 2, 2)]
    assert all(a.flags.c_contiguous and a.dtype == np.float64 for a in out[:13])
    assert ukf_hot_loop.__defaults__ == (True, True)
    assert all(type(v) is bool for v in ukf_hot_loop.__defaults__)
    assert ukf_hot_loop.__module__ == "Vantorelimax._ckernels.kalman._kalman"
    assert ukf_hot_loop.__name__ == "ukf_hot_loop"
    assert "unscented" in ukf_hot_loop.__doc__ and "meas_addr" in ukf_hot_loop.__doc__
    # Keywords bind like positionals; nested lists and a read-only obs are accepted.
    kw = {k: m[k] for k in ARGS}
    kw.update(hx=m["hx"].tolist(), z0=list(m["z0"]))
    kw["obs"] = np.array(m["obs"])
    kw["obs"].setflags(write=False)
    st2, out2 = ukf_hot_loop(meas_addr=MEAS_QUAD, alpha=0.5, beta=2.0, kappa=0.0, jitter=0.0, **kw)
    assert st2 == 0 and out2[-1] == out[-1]


def test_inputs_untouched():
    m = random_model(2, 1, 1, 1, 4, seed=3)
    before = {k: m[k].copy() for k in ARGS}
    run(m)
    assert all(np.array_equal(before[k], m[k]) for k in ARGS)


_M = random_model(2, 1, 1, 1, 3, seed=5)
GOOD = dict(meas_addr=MEAS_QUAD, **{k: _M[k] for k in ARGS}, alpha=0.5, beta=2.0, kappa=0.0, jitter=0.0)
call = caller(ukf_hot_loop, GOOD)

SHAPE = "must have shape"
ERRORS = [
    # binding and conversion
    (
        "positional 22",
        lambda: ukf_hot_loop(*range(22)),
        TypeError,
        "ukf_hot_loop() takes at most 21 positional arguments (22 given)",
    ),
    (
        "missing",
        lambda: ukf_hot_loop(1, 2, 3),
        TypeError,
        "ukf_hot_loop() takes at least 19 positional arguments (3 given)",
    ),
    ("unexpected", lambda: call(bogus=1), TypeError, "ukf_hot_loop() got an unexpected keyword argument 'bogus'"),
    (
        "multiple",
        lambda: ukf_hot_loop(*GOOD.values(), alpha=1.0),
        TypeError,
        "ukf_hot_loop() got multiple values for keyword argument 'alpha'",
    ),
    ("address str", lambda: call(meas_addr="1"), TypeError, "an integer is required"),
    ("address negative", lambda: call(meas_addr=-1), OverflowError, "can't convert negative value to size_t"),
    ("address huge", lambda: call(meas_addr=2**64), OverflowError, None),
    ("alpha str", lambda: call(alpha="x"), TypeError, None),
    ("jitter none", lambda: call(jitter=None), TypeError, None),
    # coercion and rank
    ("hx 1-D", lambda: call(hx=np.ones(2)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (
        "zero address and 1-D hx",
        lambda: call(meas_addr=0, hx=np.ones(2)),
        ValueError,
        "Buffer has wrong number of dimensions (expected 2, got 1)",
    ),
    (
        "hxx 2-D",
        lambda: call(hxx=np.ones((2, 2))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 3, got 2)",
    ),
    (
        "gss 2-D",
        lambda: call(gss=np.ones((1, 1))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("P0 read-only", lambda: call(P0=readonly(GOOD["P0"])), ValueError, "read-only"),
    ("hx ragged", lambda: call(hx=[[1.0], [1.0, 2.0]]), ValueError, None),
    # the fifteen checks, in order
    (
        "zero address",
        lambda: call(meas_addr=0),
        ValueError,
        "ukf_hot_loop requires a nonzero measurement function address.",
    ),
    (
        "no state",
        lambda: call(hx=np.zeros((0, 0)), obs=np.zeros((3, 0))),
        ValueError,
        "hx must have at least one state.",
    ),
    (
        "no observable",
        lambda: call(obs=np.zeros((3, 0)), hx=np.ones((2, 3))),
        ValueError,
        "obs must have at least one observable column.",
    ),
    ("hx", lambda: call(hx=np.ones((2, 3))), ValueError, "hx must have shape (n_state, n_state)."),
    ("bx", lambda: call(bx=np.ones((3, 1))), ValueError, "bx must have shape (n_state, n_exog)."),
    (
        "gx before hxx",
        lambda: call(gx=np.ones((1, 3)), hxx=np.ones((1, 1, 1))),
        ValueError,
        "gx must have shape (n_ctrl, n_state).",
    ),
    ("hxx", lambda: call(hxx=np.ones((2, 2, 3))), ValueError, "hxx must have shape (n_state, n_state, n_state)."),
    ("gxx rows", lambda: call(gxx=np.ones((2, 2, 2))), ValueError, "gxx must have shape (n_ctrl, n_state, n_state)."),
    ("gxx cols", lambda: call(gxx=np.ones((1, 2, 1))), ValueError, "gxx must have shape (n_ctrl, n_state, n_state)."),
    ("hss", lambda: call(hss=np.ones(3)), ValueError, "hss must have shape (n_state,)."),
    ("gss", lambda: call(gss=np.ones(2)), ValueError, "gss must have shape (n_ctrl,)."),
    (
        "steady state",
        lambda: call(steady_state=np.ones(2)),
        ValueError,
        "steady_state must have shape (n_state + n_ctrl,).",
    ),
    ("Q", lambda: call(Q=np.ones((1, 2))), ValueError, "Q must have shape (n_exog, n_exog)."),
    ("R", lambda: call(R=np.ones((2, 2))), ValueError, "R must have shape (n_obs, n_obs)."),
    ("z0", lambda: call(z0=np.ones(2)), ValueError, "z0 must have shape (2 * n_state,)."),
    ("z0 before P0", lambda: call(z0=np.ones(2), P0=np.eye(2)), ValueError, "z0 must have shape (2 * n_state,)."),
    ("P0", lambda: call(P0=np.eye(2)), ValueError, "P0 must have shape (2 * n_state, 2 * n_state)."),
]


@errors(ERRORS)
def test_argument_errors(fn, exc, msg):
    check_raises(fn, exc, msg)


ACCEPTED = [
    ("float address truncates", dict(meas_addr=MEAS_QUAD + 0.5)),
    ("numpy address", dict(meas_addr=np.uint64(MEAS_QUAD))),
    ("integer floats", dict(alpha=np.float32(0.5), kappa=0)),
    ("flags by truth value", dict(symmetrize=1, store_history=[1])),
    ("params of any length", dict(params=np.concatenate([GOOD["params"], np.ones(3)]))),
]


@accepted(ACCEPTED)
def test_accepted_arguments(changes):
    check_accepted(call, changes)


def test_models_without_controls_or_shocks():
    m = random_model(2, 0, 0, 1, 6, seed=8)
    assert m["gx"].shape == (0, 2) and m["bx"].shape == (2, 0)
    status, out = run(m)
    assert status == 0 and out[4].shape == (6, 2)
    ref = reference(m, lambda v: meas_py(v, m["params"]), 0.5, 2.0, 0.0, 0.0)
    assert_matches_reference(out, ref[1], ref[2])


def test_read_only_inputs_needing_a_copy_are_accepted():
    hx32 = GOOD["hx"].astype(np.float32)
    ro = hx32.copy()
    ro.setflags(write=False)
    status, out = call(hx=ro)
    ref_status, ref = call(hx=hx32.astype(np.float64))
    assert status == ref_status == 0 and out[-1] == ref[-1]
