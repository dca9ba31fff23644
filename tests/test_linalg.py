"""Dense real kernels against NumPy, their empty-dimension rules and the
Cholesky tolerance; the blocked kernels at every remainder of their blocking
(dense_checks), in each instruction-set version."""

import numpy as np
import pytest

import dense_checks
from capped import LOWER_LEVELS, run_capped
from native import LIBS, bind
from native import linalg as L

lib = L.lib
SEED = 20261215  # the rng fixture's seed


def spd(n, seed=0):
    r = np.random.default_rng(seed)
    a = r.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


@pytest.mark.parametrize("libname", ["kalman", "optim", "arenas"])
def test_exported_from_every_deliverable(libname):
    ns = bind(L.SIGNATURES, LIBS[libname])
    S = spd(3)
    out = np.empty((3, 3))
    assert ns.vexal_chol(S, 0.0, out, 3) == 0
    np.testing.assert_allclose(out, np.linalg.cholesky(S), rtol=1e-13)


@pytest.mark.parametrize("n,p,m", [(1, 1, 1), (3, 4, 5), (7, 2, 6), (16, 9, 3)])
def test_products_against_numpy(n, p, m, rng):
    A = rng.standard_normal((n, p))
    B = rng.standard_normal((p, m))
    Bt = np.ascontiguousarray(B.T)
    An = rng.standard_normal((n, m))
    C = rng.standard_normal((n, m))
    out = np.empty((n, m))
    lib.vexal_matmul(A, B, out, n, p, m)
    np.testing.assert_allclose(out, A @ B, rtol=1e-13, atol=1e-14)
    lib.vexal_matmul_abt(A, Bt, out, n, p, m)
    np.testing.assert_allclose(out, A @ B, rtol=1e-13, atol=1e-14)
    lib.vexal_matmul_abt_plus_c(A, Bt, C, out, n, p, m)
    np.testing.assert_allclose(out, C + A @ B, rtol=1e-13, atol=1e-14)
    out2 = np.empty((p, m))
    lib.vexal_matmul_atb(A, An, out2, n, p, m)
    np.testing.assert_allclose(out2, A.T @ An, rtol=1e-13, atol=1e-14)
    x = rng.standard_normal(p)
    b = rng.standard_normal(n)
    v = np.empty(n)
    lib.vexal_matvec(A, x, v, n, p)
    np.testing.assert_allclose(v, A @ x, rtol=1e-13, atol=1e-14)
    lib.vexal_matvec_plus_vec(A, x, b, v, n, p)
    np.testing.assert_allclose(v, A @ x + b, rtol=1e-13, atol=1e-14)
    assert lib.vexal_dot(x, x, p) == pytest.approx(x @ x, rel=1e-14)
    G = np.empty((p, p))
    lib.vexal_gram(A, G, n, p)
    np.testing.assert_allclose(G, A.T @ A, rtol=1e-13, atol=1e-14)
    assert np.array_equal(G, G.T)
    g = np.empty(p)
    lib.vexal_gram_rhs(A, b, g, n, p)
    np.testing.assert_allclose(g, A.T @ b, rtol=1e-13, atol=1e-14)


SENTINEL = 7.25


def filled(*shape):
    return np.full(shape, SENTINEL)


# (call, expected output): what each kernel writes when a dimension is empty.
EMPTY_CASES = [
    ("matmul p=0", lambda o: lib.vexal_matmul(filled(2, 1), filled(1, 3), o, 2, 0, 3), (2, 3), 0.0),
    ("matmul n=0", lambda o: lib.vexal_matmul(filled(1), filled(1), o, 0, 2, 3), (2, 3), SENTINEL),
    ("matmul m=0", lambda o: lib.vexal_matmul(filled(1), filled(1), o, 2, 2, 0), (2, 3), SENTINEL),
    ("atb n=0", lambda o: lib.vexal_matmul_atb(filled(1), filled(1), o, 0, 2, 3), (2, 3), 0.0),
    ("abt p=0", lambda o: lib.vexal_matmul_abt(filled(1), filled(1), o, 2, 0, 3), (2, 3), 0.0),
    (
        "abt_plus_c p=0",
        lambda o: lib.vexal_matmul_abt_plus_c(filled(1), filled(1), np.full((2, 3), 1.5), o, 2, 0, 3),
        (2, 3),
        1.5,
    ),
    ("matvec m=0", lambda o: lib.vexal_matvec(filled(1), filled(1), o, 4, 0), (4,), 0.0),
    ("matvec n=0", lambda o: lib.vexal_matvec(filled(1), filled(1), o, 0, 3), (4,), SENTINEL),
    (
        "matvec_plus_vec m=0",
        lambda o: lib.vexal_matvec_plus_vec(filled(1), filled(1), np.arange(4.0), o, 4, 0),
        (4,),
        np.arange(4.0),
    ),
    ("gram n=0", lambda o: lib.vexal_gram(filled(1), o, 0, 3), (3, 3), 0.0),
    ("gram p=0", lambda o: lib.vexal_gram(filled(1), o, 4, 0), (3, 3), SENTINEL),
    ("gram_rhs p=0", lambda o: lib.vexal_gram_rhs(filled(1), filled(1), o, 4, 0), (3,), SENTINEL),
    ("gram_rhs n=0", lambda o: lib.vexal_gram_rhs(filled(1), filled(1), o, 0, 3), (3,), 0.0),
    ("zero_mat r=0", lambda o: lib.vexal_zero_mat(o, 0, 3), (3,), SENTINEL),
    ("sym n=1", lambda o: lib.vexal_sym_inplace(o, 1), (1,), SENTINEL),
    ("vsub n=0", lambda o: lib.vexal_vsub(filled(1), filled(1), o, 0), (2,), SENTINEL),
    ("forward n=0", lambda o: lib.vexal_forward_subst(filled(1), filled(1), o, 0), (2,), SENTINEL),
]


@pytest.mark.parametrize("name,call,shape,expected", EMPTY_CASES, ids=[c[0] for c in EMPTY_CASES])
def test_empty_dimensions(name, call, shape, expected):
    out = filled(*shape)
    call(out)
    np.testing.assert_array_equal(out, np.broadcast_to(expected, shape))


def test_scalar_results_of_empty_ranges():
    assert lib.vexal_dot(filled(1), filled(1), 0) == 0.0
    assert lib.vexal_logdet_from_chol(filled(1), 0) == 0.0
    assert lib.vexal_logdet_from_chol(np.eye(3), 3) == 0.0
    assert lib.vexal_chol(filled(1), 0.0, filled(1), 0) == 0


def chol(S, jitter=0.0):
    S = np.ascontiguousarray(S, dtype=float)
    n = S.shape[0]
    Lm = filled(n, n)
    return lib.vexal_chol(S, jitter, Lm, n), Lm


EPS = 2.220446049250313e-16


@pytest.mark.parametrize(
    "S,jitter,status",
    [
        (np.eye(2), 0.0, 0),
        (np.zeros((2, 2)), 0.0, -1),  # tolerance 0, pivot 0: 0 >= 0 fails
        ([[1.0, 1.0], [1.0, 1.0]], 0.0, -1),  # singular: pivot of row 1 is 0
        ([[1.0, 1.0], [1.0, 1.0]], 1e-8, 0),
        ([[1.0, 1.0], [1.0, 1.0]], -1e-8, -1),  # negative jitter is ignored
        ([[1.0, 1.0], [1.0, 1.0]], np.nan, -1),  # so is NaN
        ([[np.inf, 0.0], [0.0, 1.0]], 0.0, -1),  # infinite scale and tolerance
        ([[4.0, 0.0], [0.0, -1.0]], 0.0, -1),
    ],
)
def test_chol_statuses(S, jitter, status):
    st, _ = chol(S, jitter)
    assert st == status


def test_chol_tolerance_boundary():
    # Diagonal [1, s]: scale 1, tolerance 2 * eps. A pivot equal to it fails.
    tol = 2 * EPS
    assert chol(np.diag([1.0, tol]))[0] == -1
    assert chol(np.diag([1.0, tol * (1 + 4 * EPS)]))[0] == 0


def test_chol_failure_leaves_partial_factor():
    S = np.array([[4.0, 2.0, 0.0], [2.0, 1.0, 3.0], [0.0, 3.0, 5.0]])
    st, Lm = chol(S)
    assert st == -1
    np.testing.assert_array_equal(Lm, [[2.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])


def test_chol_reads_only_lower_triangle_and_keeps_nan(rng):
    S = spd(4, 3)
    junk = np.tril(S) + np.triu(rng.standard_normal((4, 4)) * 100, 1)
    assert np.array_equal(chol(S)[1], chol(junk)[1])
    np.testing.assert_allclose(chol(S, 0.5)[1], np.linalg.cholesky(S + 0.5 * np.eye(4)), rtol=1e-13)
    # A NaN pivot is not detected: status 0, NaN spreads (IEEE comparisons intact).
    Sn = S.copy()
    Sn[2, 2] = np.nan
    st, Lm = chol(Sn)
    assert st == 0 and np.isnan(Lm[2, 2]) and np.isnan(Lm[3, 3])
    assert np.all(np.isfinite(Lm[:2]))


def test_substitutions_solve_and_inverse(rng):
    n = 5
    S = spd(n, 1)
    Lm = chol(S)[1]
    b = rng.standard_normal(n)
    for fn, M in ((lib.vexal_forward_subst, Lm), (lib.vexal_backward_subst_chol_t, Lm.T)):
        out = np.empty(n)
        fn(Lm, b, out, n)
        np.testing.assert_allclose(M @ out, b, rtol=1e-12, atol=1e-13)
        inplace = b.copy()
        fn(Lm, inplace, inplace, n)
        assert np.array_equal(inplace, out)
    coef = np.empty(n)
    scratch = np.empty((n, n))
    assert lib.vexal_chol_solve(S, b, coef, scratch, n) == 0
    np.testing.assert_allclose(coef, np.linalg.solve(S, b), rtol=1e-12)
    P = np.empty((n, n))
    assert lib.vexal_chol_inv(S, P, scratch, n) == 0
    np.testing.assert_allclose(S @ P, np.eye(n), atol=1e-12)
    assert lib.vexal_logdet_from_chol(Lm, n) == pytest.approx(np.linalg.slogdet(S)[1], rel=1e-13)
    # Failures leave the outputs untouched.
    bad = np.array([[1.0, 2.0], [2.0, 1.0]])
    coef2, P2 = filled(2), filled(2, 2)
    assert lib.vexal_chol_solve(bad, b[:2].copy(), coef2, np.empty((2, 2)), 2) == -1
    assert lib.vexal_chol_inv(bad, P2, np.empty((2, 2)), 2) == -1
    assert np.all(coef2 == SENTINEL) and np.all(P2 == SENTINEL)


def test_vsub_in_place_and_symmetrise(rng):
    a, b = rng.standard_normal(6), rng.standard_normal(6)
    expected = a - b
    lib.vexal_vsub(a, b, a, 6)
    assert np.array_equal(a, expected)
    P = rng.standard_normal((4, 4))
    want = (P + P.T) / 2
    np.fill_diagonal(want, np.diag(P))
    lib.vexal_sym_inplace(P, 4)
    np.testing.assert_array_equal(P, want)


# ---- blocked kernels (register blocks, chunks, panels) at every remainder


@pytest.mark.parametrize(
    "check",
    [
        dense_checks.check_products,
        dense_checks.check_vector_kernels,
        dense_checks.check_gram,
        dense_checks.check_gram_shifted,
        dense_checks.check_chol,
    ],
    ids=lambda c: c.__name__,
)
def test_blocked_kernels_against_numpy(check):
    check()


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_every_instruction_set_version(level):
    # A fresh interpreter with the level capped runs all the sweeps (ridge and
    # HAC too) on that version.
    run_capped(level, "import dense_checks; dense_checks.run_all()", timeout=900)


# ---- the callers' unit-free factorisation (an internal helper, reached
# through the test fixtures' wrappers)

FX = bind(
    {
        "fx_chol_unit_free": (L.c_int, [L.F64P, L.f64, L.F64P, L.i64, L.c_int, L.i64]),
        "fx_chol_solve_unit_free": (L.c_int, [L.F64P, L.F64P, L.F64P, L.F64P, L.i64, L.c_int]),
        "fx_chol_inv_unit_free": (L.c_int, [L.F64P, L.F64P, L.F64P, L.i64, L.c_int]),
    },
    "fixtures",
)


def chol_uf(S, jitter=0.0, nan_fails=False, terms=0):
    S = np.ascontiguousarray(S, dtype=float)
    n = S.shape[0]
    Lm = filled(n, n)
    return FX.fx_chol_unit_free(S, jitter, Lm, n, int(nan_fails), terms), Lm


def units(n, spread, rng, powers_of_two=True):
    e = rng.integers(-spread, spread + 1, n)
    return 2.0**e if powers_of_two else 2.0**e * rng.uniform(0.5, 2.0, n)


@pytest.mark.parametrize("n", [1, 2, 4, 5, 17, 64, 70, 130])
def test_unit_free_chol_is_vexal_chol_in_any_units(n, rng):
    # S = D S0 D with D a power of two per variable: where vexal_chol factors
    # S0, the unit-free factorisation of S gives D times that factor to the bit,
    # solves and inverts to the bit, and a spread of units refuses nothing.
    S0 = spd(n, n)
    L0 = chol(S0)[1]
    for spread in (0, 10, 60, 200):
        D = units(n, spread, rng)
        S = D[:, None] * S0 * D[None, :]
        for terms in (0, 1000):
            st, Lm = chol_uf(S, terms=terms)
            assert st == 0
            np.testing.assert_array_equal(Lm, D[:, None] * L0)
        if spread <= 10 and n > 1:
            assert chol(S)[0] == 0 and np.array_equal(chol(S)[1], Lm)
        b = rng.standard_normal(n)
        coef0, coef = np.empty(n), np.empty(n)
        assert lib.vexal_chol_solve(S0, b, coef0, np.empty((n, n)), n) == 0
        assert FX.fx_chol_solve_unit_free(S, D * b, coef, np.empty((n, n)), n, 0) == 0
        np.testing.assert_array_equal(coef, coef0 / D)
        P0, P = np.empty((n, n)), np.empty((n, n))
        assert lib.vexal_chol_inv(S0, P0, np.empty((n, n)), n) == 0
        assert FX.fx_chol_inv_unit_free(S, P, np.empty((n, n)), n, 0) == 0
        np.testing.assert_array_equal(P, P0 / D[:, None] / D[None, :])
    # Units 1e8 apart (not powers of two) make vexal_chol refuse what the
    # unit-free rule factors, to rounding of the scaled problem.
    if n > 1:
        D = np.ones(n)
        D[n // 2] = 1e8
        S = D[:, None] * S0 * D[None, :]
        assert chol(S)[0] == -1
        st, Lm = chol_uf(S)
        assert st == 0
        np.testing.assert_allclose(Lm / D[:, None], L0, rtol=1e-12, atol=1e-12 * np.abs(L0).max())


@pytest.mark.parametrize("p", [2, 3, 6, 70])
def test_unit_free_chol_refuses_what_is_singular_once_scaled(p, rng):
    # Gram matrices of designs holding a copy of a column, the copy in any
    # units and every column in its own: refused once the rounding of the
    # Gram's sums counts (terms = rows), however that rounding falls. Exact
    # copies (the same column, or a power-of-two multiple) fail even without.
    for trial in range(300 if p < 10 else 20):
        nr = int(rng.integers(p + 1, 400))
        X = rng.standard_normal((nr, p)) * units(p, 20, rng, powers_of_two=False)
        if trial % 3 == 0:
            X[:, 0] = 1.0
            X[:, 1] += 1e4
        j, k = rng.choice(p, 2, replace=False)
        s = [1.0, 2.0**-30, 1e8, 1e-8, 3.0, -1e12][trial % 6]
        X[:, k] = s * X[:, j]
        X = np.ascontiguousarray(X)
        G = np.empty((p, p))
        lib.vexal_gram(X, G, nr, p)
        assert chol_uf(G, terms=nr)[0] == -1, (trial, s)
        if s in (1.0, 2.0**-30):
            assert chol_uf(G)[0] == -1, (trial, s)
    S = spd(p, 2)
    for i, val, nan_fails, want in (
        (p - 1, np.inf, False, -1),
        (0, np.inf, False, -1),
        (p - 1, -1.0, False, -1),
        (p - 1, 0.0, False, -1),
        (p - 1, np.nan, False, 0),
        (p - 1, np.nan, True, -1),
    ):
        Sx = S.copy()
        Sx[i, i] = val
        st, Lm = chol_uf(Sx, nan_fails=nan_fails)
        assert st == want, (i, val, nan_fails)
        if want == 0:
            assert np.isnan(Lm[p - 1, p - 1])
    # Jitter joins the decision as in vexal_chol: only when positive.
    sing = np.array([[1.0, 1.0], [1.0, 1.0]]) * 1e12
    assert chol_uf(sing)[0] == -1 and chol_uf(sing, 1e-8 * 1e12)[0] == 0 and chol_uf(sing, -1.0)[0] == -1
