"""Blocked dense kernels against NumPy at sizes that reach every remainder of
their blocking: register blocks of up to 8 rows and 24 columns, chunks of 64
and 128 steps of the inner dimension, 32-column Cholesky panels, the lag
chunks and row blocks of the HAC estimator.

Shared by test_linalg.py, which runs every check in process (the best
instruction set of the machine) and again in subprocesses with the level
capped by VEXAL_CPU_LEVEL, so that the AVX2 and baseline versions run too:
    python -c "import dense_checks; dense_checks.run_all()"
It also holds the reference Cholesky that the filter tests transcribe their
factorisations with (reference_chol).
"""

import itertools
import zlib

import numpy as np

from native import F64P, bind, c_int, f64, i64
from native import diag as D
from native import linalg as LA
from native import regression as R

lib = LA.lib
GUARD = 8
SENTINEL = 7.25

SMALL = range(21)  # every remainder of 8, 12, 4 and 2
WIDE = [23, 24, 25, 31, 47, 48, 49]  # around the 24-column panels
DEEP = [1, 5, 63, 64, 65, 127, 128, 129, 200]  # around the chunks of the inner dimension


def rng(*key):
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


def guarded(n):
    return np.full(n + GUARD, SENTINEL)


def check_out(buf, n, ref, depth, what):
    out = buf[:n].reshape(ref.shape)
    tol = 1e-13 * max(1, depth)
    err = np.abs(out - ref).max() if ref.size else 0.0
    assert err <= tol * max(1.0, np.abs(ref).max() if ref.size else 1.0), (what, err)
    assert np.all(buf[n:] == SENTINEL), (what, "wrote past its output")


def product_sizes():
    yield from itertools.product(SMALL, SMALL, SMALL)
    yield from itertools.product(WIDE, DEEP, WIDE)
    yield from [(1, 300, 299), (67, 131, 45), (130, 257, 33), (300, 1, 70), (2, 513, 3), (9, 700, 50)]


def check_products():
    for n, p, m in product_sizes():
        r = rng("prod", n, p, m)
        A, B = r.standard_normal((n, p)), r.standard_normal((p, m))
        Bt, C, N = np.ascontiguousarray(B.T), r.standard_normal((n, m)), r.standard_normal((n, m))
        keep = [a.copy() for a in (A, B, Bt, C, N)]
        key = (n, p, m)
        if n > 0 and m > 0:
            buf = guarded(n * m)
            lib.vexal_matmul(A, B, buf, n, p, m)
            check_out(buf, n * m, A @ B, p, ("matmul",) + key)
            buf = guarded(n * m)
            lib.vexal_matmul_abt(A, Bt, buf, n, p, m)
            check_out(buf, n * m, A @ B, p, ("abt",) + key)
            buf = guarded(n * m)
            lib.vexal_matmul_abt_plus_c(A, Bt, C, buf, n, p, m)
            check_out(buf, n * m, C + A @ B, p, ("abt_plus_c",) + key)
        if p > 0 and m > 0:
            buf = guarded(p * m)
            lib.vexal_matmul_atb(A, N, buf, n, p, m)
            check_out(buf, p * m, A.T @ N, n, ("atb",) + key)
        for a, b in zip(keep, (A, B, Bt, C, N)):
            assert np.array_equal(a, b), ("input changed",) + key


def check_vector_kernels():
    for n, m in itertools.chain(itertools.product(SMALL, SMALL), itertools.product(WIDE, DEEP)):
        r = rng("vec", n, m)
        A, x, b = r.standard_normal((n, m)), r.standard_normal(m), r.standard_normal(n)
        if n > 0:
            buf = guarded(n)
            lib.vexal_matvec(A, x, buf, n, m)
            check_out(buf, n, A @ x, m, ("matvec", n, m))
            buf = guarded(n)
            lib.vexal_matvec_plus_vec(A, x, b, buf, n, m)
            check_out(buf, n, A @ x + b, m, ("matvec_plus_vec", n, m))
        d = lib.vexal_dot(x, A[0] if n else x, m)
        ref = x @ (A[0] if n else x)
        assert abs(d - ref) <= 1e-13 * max(1, m) * max(1.0, abs(ref)), ("dot", n, m)


def check_gram():
    for n, p in itertools.chain(
        itertools.product(SMALL, range(51)), itertools.product(DEEP + [1000], [1, 7, 24, 25, 49, 97])
    ):
        r = rng("gram", n, p)
        X, y = r.standard_normal((n, p)), r.standard_normal(n)
        if p == 0:
            continue
        buf = guarded(p * p)
        lib.vexal_gram(X, buf, n, p)
        check_out(buf, p * p, X.T @ X, n, ("gram", n, p))
        G = buf[: p * p].reshape(p, p)
        assert np.array_equal(G, G.T), ("gram not exactly symmetric", n, p)
        buf = guarded(p)
        lib.vexal_gram_rhs(X, y, buf, n, p)
        check_out(buf, p, X.T @ y, n, ("gram_rhs", n, p))


FX = bind({"fx_gram_with_rhs_shifted": (None, [F64P, F64P, F64P, f64, F64P, F64P, i64, i64, c_int])}, "fixtures")


def check_gram_shifted():
    # The Gram matrix and right-hand side of data shifted column by column
    # (the internal kernel behind the fits with a constant): series on levels
    # up to 1e8 keep the accuracy of their spread, at every remainder.
    for n, p in itertools.chain(
        itertools.product(SMALL, range(1, 30)), itertools.product(DEEP, [1, 4, 7, 24, 25, 49, 97])
    ):
        r = rng("gram_shifted", n, p)
        lev = 10.0 ** r.integers(0, 9, p) * r.choice([-1.0, 0.0, 1.0], p)
        X, y = r.standard_normal((n, p)) + lev, r.standard_normal(n) + 1e7
        xs = X[0] if n else lev
        if p > 1:
            xs = xs.copy()
            xs[0] = 0.0  # a column left as it is
        Xc, yc = X - xs, y - (y[0] if n else 0.0)
        ys = y[0] if n else 0.0
        for divide in (0, 1) if n else (0,):
            G, g = guarded(p * p), guarded(p)
            FX.fx_gram_with_rhs_shifted(X, y, np.ascontiguousarray(xs), ys, G, g, n, p, divide)
            div = n if divide else 1
            check_out(G, p * p, Xc.T @ Xc / div, n, ("gram_shifted", n, p, divide))
            check_out(g, p, Xc.T @ yc / div, n, ("gram_shifted rhs", n, p, divide))
            Gm = G[: p * p].reshape(p, p)
            assert np.array_equal(Gm, Gm.T), ("gram_shifted not exactly symmetric", n, p)
        G = guarded(p * p)
        FX.fx_gram_with_rhs_shifted(X, None, np.ascontiguousarray(xs), ys, G, None, n, p, 0)
        check_out(G, p * p, Xc.T @ Xc, n, ("gram_shifted without y", n, p))


def spd(n, r):
    a = r.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


def chol(S, jitter=0.0):
    n = S.shape[0]
    buf = guarded(n * n)
    st = lib.vexal_chol(np.ascontiguousarray(S), jitter, buf, n)
    assert np.all(buf[n * n :] == SENTINEL), ("chol wrote past L", n)
    return st, buf[: n * n].reshape(n, n).copy()


def pow4_near(d, inverse=False):
    """4**k with |d| / 4**k in [1/2, 2), from the binary exponent of d (4**-511
    for zero and subnormals, 4**511 for inf and NaN); its reciprocal with
    inverse."""
    e = int((np.float64(d).view(np.uint64) >> np.uint64(52)) & np.uint64(0x7FF)) - 1023
    k = min(511, max(-511, (e + 1) >> 1))
    return 2.0 ** (-2 * k if inverse else 2 * k)


def reference_chol(S, jitter=0.0, unit_free=False):
    """The Cholesky rule of the kernels, row by row: the diagonal gains the
    jitter when it is positive; a pivot fails when it is at or below
    n eps max(0, diagonal), and a NaN pivot passes through. None on failure.
    With unit_free, the decision is taken on S scaled to a near-unit
    diagonal: pivot i fails at or below n eps max_j(d_j / D_j) D_i, with D_i
    the power of four nearest the diagonal entry d_i."""
    n = S.shape[0]
    diag = np.diag(S) + (jitter if jitter > 0.0 else 0.0)
    D = np.array([pow4_near(d) for d in diag]) if unit_free else np.ones(n)
    tol = n * np.finfo(np.float64).eps * max([0.0] + [d for d in diag / D if d > 0.0])
    L = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1):
            s = L[i, :j] @ L[j, :j]
            if j < i:
                L[i, j] = (S[i, j] - s) / L[j, j]
            else:
                piv = diag[i] - s
                if tol * D[i] >= piv:
                    return None
                L[i, i] = np.sqrt(piv)
    return L


def check_chol():
    for n in list(range(1, 131)) + [200, 257]:
        r = rng("chol", n)
        S = spd(n, r)
        junk = np.tril(S) + np.triu(r.standard_normal((n, n)) * 1e3, 1)  # only the lower part is read
        st, Lm = chol(junk, 0.25)
        assert st == 0, ("chol", n)
        ref = np.linalg.cholesky(S + 0.25 * np.eye(n))
        assert np.abs(Lm - ref).max() <= 1e-13 * np.abs(ref).max(), ("chol", n)
        assert np.all(np.triu(Lm, 1) == 0.0), ("chol upper", n)
    # A failing pivot at row i: rows before it complete, row i left of the
    # diagonal, zeros everywhere else (the row-by-row state), in the small
    # path, in the first, a middle and the last panel, and at panel edges.
    for n, i in [
        (10, 0),
        (10, 4),
        (40, 39),
        (63, 20),
        (64, 0),
        (64, 31),
        (64, 32),
        (100, 70),
        (130, 96),
        (130, 129),
        (200, 150),
    ]:
        r = rng("chol-fail", n, i)
        S = spd(n, r)
        S[i, i] = -1.0
        st, Lm = chol(S)
        assert st == -1, ("chol fail status", n, i)
        lead = np.linalg.cholesky(S[:i, :i]) if i else np.zeros((0, 0))
        expect = np.zeros((n, n))
        expect[:i, :i] = lead
        if i:
            expect[i, :i] = np.linalg.solve(lead, S[i, :i])
        assert np.abs(Lm - expect).max() <= 1e-12 * max(1.0, np.abs(expect).max()), ("chol fail", n, i)
        assert np.all(Lm[i + 1 :] == 0.0) and Lm[i, i] == 0.0 and np.all(np.triu(Lm, 1) == 0.0)
    # A NaN pivot is taken: status 0, NaN from its row on; an infinite
    # diagonal entry makes the tolerance infinite: -1 at row 0, L all zero.
    # The reference of the filter tests follows the same rule.
    for n, i in [(30, 12), (100, 70)]:
        S = spd(n, rng("chol-nan", n))
        S[i, i] = np.nan
        st, Lm = chol(S)
        assert st == 0 and np.all(np.isfinite(Lm[:i])) and np.isnan(Lm[i, i]) and np.isnan(Lm[-1, -1])
        ref = reference_chol(S)
        assert ref is not None and np.array_equal(np.isnan(ref), np.isnan(Lm)), ("reference nan", n, i)
        S[i, i] = np.inf
        st, Lm = chol(S)
        assert st == -1 and np.all(Lm == 0.0) and reference_chol(S) is None


def check_ridge():
    for n, p, intercept in [(70, 33, 0), (150, 65, 1), (300, 97, 0), (40, 64, 0), (130, 200, 1)]:
        r = rng("ridge", n, p)
        X = r.standard_normal((n, p))
        if intercept:
            X[:, 0] = 1.0
        y = X @ r.standard_normal(p) + r.standard_normal(n)
        alpha = 0.05
        res = R.ridge(X, y, alpha, intercept)
        assert res["status"] == R.REGRESSION_OK
        G = X.T @ X / n
        Dm = np.eye(p)
        if intercept:
            Dm[0, 0] = 0.0
        M = G + alpha * Dm
        np.testing.assert_allclose(res["coef"], np.linalg.solve(M, X.T @ y / n), rtol=1e-9, atol=1e-11)
        assert abs(res["dof"] - np.trace(np.linalg.solve(M, G))) <= 1e-10 * p
        np.testing.assert_allclose(res["G_unpen"], G, rtol=1e-12, atol=1e-13)
        assert np.array_equal(res["G_unpen"], res["G_unpen"].T)
        np.testing.assert_array_equal(res["G"], res["G_unpen"] + alpha * Dm)  # penalised copy back
        np.testing.assert_allclose(res["g"], X.T @ y / n, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(res["L"], np.linalg.cholesky(M), rtol=1e-9, atol=1e-12)
        ols = R.ols(X, y)
        if n > p:
            np.testing.assert_allclose(ols["G"], X.T @ X, rtol=1e-12, atol=1e-12)
            np.testing.assert_allclose(ols["coef"], np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-8, atol=1e-9)
        grid = R.ridge_grid(X, y, np.array([0.3, alpha, 2.0]), R.REGRESSION_CRIT_LOSS, intercept)
        assert grid["status"] == R.REGRESSION_OK and grid["alpha"] == alpha
        np.testing.assert_allclose(grid["coef"], res["coef"], rtol=1e-12, atol=1e-14)
        np.testing.assert_array_equal(grid["G_base"], res["G_unpen"])


def hac_ref(x, k, L):
    n = len(x)
    L = min(L, n - 1)
    out = x.T @ x
    for j in range(1, L + 1):
        w = D_weight(j, L, k)
        if w != 0:
            g = x[:-j].T @ x[j:]
            out = out + w * (g + g.T)
    return out / n


def D_weight(j, L, k):
    x = j / (L + 1)
    if k == D.BARTLETT:
        return 1 - x if j <= L else 0.0
    if k == D.PARZEN:
        return 0.0 if x > 1 else (1 - 6 * x * x + 6 * x**3 if x <= 0.5 else 2 * (1 - x) ** 3)
    z = 6 * np.pi * x / 5
    return 25 / (12 * np.pi**2 * x * x) * (np.sin(z) / z - np.cos(z))


def check_hac():
    # Stencil rows per block: 4096 // p (p <= 64), p - 1 in the p x p scratch
    # beyond; lags in chunks of 64; the last rows see only the lags inside.
    cases = [
        (2, 1, 1),
        (3, 2, 5),
        (50, 1, 3),
        (2100, 2, 11),
        (1030, 4, 1),
        (2049, 4, 70),
        (300, 5, 63),
        (300, 9, 64),
        (300, 24, 65),
        (500, 25, 140),
        (200, 64, 7),
        (150, 65, 20),
        (200, 70, 199),
        (90, 3, 500),
    ]
    for n, p, L in cases:
        for k in (D.BARTLETT, D.PARZEN, D.QS):
            r = rng("hac", n, p, L, k)
            x = np.ascontiguousarray(r.standard_normal((n, p)) + 0.5 * r.standard_normal((1, p)))
            x0 = x.copy()
            out, gamma = guarded(p * p), guarded(p * p)
            lib_d = D.lib
            lib_d.vexal_hac_estimator_matmul(x, k, L, n, p, gamma, out)
            ref = hac_ref(x, k, L)
            check_out(out, p * p, ref, n, ("hac", n, p, L, k))
            o = out[: p * p].reshape(p, p)
            assert np.array_equal(o, o.T), ("hac not exactly symmetric", n, p, L, k)
            assert np.all(gamma[p * p :] == SENTINEL) and np.array_equal(x, x0)


ALL = [check_products, check_vector_kernels, check_gram, check_gram_shifted, check_chol, check_ridge, check_hac]


def run_all():
    for check in ALL:
        check()
    print("ok")
