"""LU family, real and complex: factors, pivots, solve and inverse against
SciPy/NumPy, the status rules, the complex helpers and the absence of leaks."""

import ctypes
import textwrap

import numpy as np
import pytest
import scipy.linalg as sla

import lsan
from native import LIBS, bind
from native.lu import C128, C128LU, F64LU, SIGNATURES, helpers, lib

SEED = 20261215  # the rng fixture's seed
KIND = {"real": (np.float64, "vexal", F64LU), "complex": (np.complex128, "c128", C128LU)}


def rand(rng, kind, *shape):
    a = rng.standard_normal(shape)
    if kind == "complex":
        a = a + 1j * rng.standard_normal(shape)
    return np.ascontiguousarray(a, dtype=KIND[kind][0])


def fn(kind, name):
    return getattr(lib, f"{KIND[kind][1]}_{name}")


def record_arrays(rec, n, kind):
    lu = np.ctypeslib.as_array(
        ctypes.cast(rec.lu, ctypes.POINTER(ctypes.c_double)), (n * n * (2 if kind == "complex" else 1),)
    )
    lu = lu.view(KIND[kind][0]).reshape(n, n).copy()
    piv = np.ctypeslib.as_array(rec.piv, (n,)).copy()
    return lu, piv


def reference_lu(a, mag):
    """Partial pivoting as the kernels do it, with the given pivot magnitude."""
    a = a.copy()
    n = len(a)
    piv = np.zeros(n, dtype=np.int64)
    for k in range(n - 1):
        m = mag(a[k:, k])
        p = k + int(np.argmax(m))  # first maximum: ties keep the lower row
        piv[k] = p
        a[[k, p]] = a[[p, k]]
        a[k + 1 :, k] /= a[k, k]
        a[k + 1 :, k + 1 :] -= np.outer(a[k + 1 :, k], a[k, k + 1 :])
    piv[n - 1] = n - 1
    return a, piv


@pytest.mark.parametrize("n", [1, 2, 5, 17])
def test_real_factor_matches_scipy(n, rng):
    a = rand(rng, "real", n, n)
    lu_ref, piv_ref = sla.lu_factor(a)
    work, piv = a.copy(), np.full(n, -7, dtype=np.int64)
    assert lib.vexal_lu_factor_inplace(work, piv, n) == 0
    np.testing.assert_array_equal(piv, piv_ref)
    np.testing.assert_allclose(work, lu_ref, rtol=1e-12, atol=1e-12)
    rec = lib.vexal_lu_factor(a, n)
    assert (rec.n, rec.err) == (n, 0)
    lu2, piv2 = record_arrays(rec, n, "real")
    np.testing.assert_array_equal(piv2, piv)
    np.testing.assert_array_equal(lu2, work)
    lib.vexal_lu_free(ctypes.byref(rec))
    assert (bool(rec.lu), bool(rec.piv), rec.n, rec.err) == (False, False, 0, 0)


@pytest.mark.parametrize("n", [1, 3, 12])
def test_complex_factor_pivots_on_squared_magnitude(n, rng):
    # LAPACK's zgetrf pivots on |re|+|im|, so the oracle is a transcription
    # with |z|^2, plus the reconstruction P.L.U = A.
    a = rand(rng, "complex", n, n)
    work, piv = a.copy(), np.zeros(n, dtype=np.int64)
    assert lib.c128_lu_factor_inplace(work, piv, n) == 0
    lu_ref, piv_ref = reference_lu(a, lambda c: c.real**2 + c.imag**2)
    np.testing.assert_array_equal(piv, piv_ref)
    np.testing.assert_allclose(work, lu_ref, rtol=1e-12, atol=1e-12)
    L, U = np.tril(work, -1) + np.eye(n), np.triu(work)
    pa = a.copy()
    for k, p in enumerate(piv):
        pa[[k, p]] = pa[[p, k]]
    np.testing.assert_allclose(L @ U, pa, atol=1e-12)
    rec = lib.c128_lu_factor(a, n)
    lu2, piv2 = record_arrays(rec, n, "complex")
    assert rec.err == 0
    np.testing.assert_array_equal(piv2, piv)
    np.testing.assert_array_equal(lu2, work)
    lib.c128_lu_free(ctypes.byref(rec))


@pytest.mark.parametrize("kind", ["real", "complex"])
@pytest.mark.parametrize("n,m", [(1, 1), (4, 1), (6, 3), (25, 7)])
def test_solve_and_inverse_match_numpy(kind, n, m, rng):
    a = rand(rng, kind, n, n) + 3 * np.eye(n)
    b = rand(rng, kind, n, m)
    x = np.zeros_like(b)
    assert fn(kind, "solve")(a, b, n, m, x) == 0
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    # the solve from the record's factors gives the same numbers
    rec = fn(kind, "lu_factor")(a, n)
    x2 = np.zeros_like(b)
    fn(kind, "lu_solve")(rec.lu, rec.piv, b, x2, n, m)
    fn(kind, "lu_free")(ctypes.byref(rec))
    np.testing.assert_array_equal(x2, x)
    ainv = np.zeros_like(a)
    assert fn(kind, "inv")(a, n, ainv) == 0
    np.testing.assert_allclose(ainv, sla.inv(a), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(a @ ainv, np.eye(n), atol=1e-12)


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_row_exchange_and_tie(kind):
    dt = KIND[kind][0]
    swap = np.array([[0, 1], [1, 0]], dtype=dt)
    work, piv = swap.copy(), np.zeros(2, dtype=np.int64)
    assert fn(kind, "lu_factor_inplace")(work, piv, 2) == 0
    assert piv.tolist() == [1, 1]
    b = np.array([[3, 5], [4, 6]], dtype=dt)
    x = np.zeros_like(b)
    assert fn(kind, "solve")(swap, b, 2, 2, x) == 0
    np.testing.assert_array_equal(x, b[::-1])
    tie = np.array([[1, 2], [-1, 3]], dtype=dt)
    work = tie.copy()
    assert fn(kind, "lu_factor_inplace")(work, piv, 2) == 0
    assert piv.tolist() == [0, 1]
    np.testing.assert_array_equal(work, np.array([[1, 2], [-1, 5]], dtype=dt))


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_zero_pivot(kind):
    dt = KIND[kind][0]
    a = np.array([[1, 2], [2, 4]], dtype=dt)
    work, piv = a.copy(), np.full(2, -7, dtype=np.int64)
    assert fn(kind, "lu_factor_inplace")(work, piv, 2) == -2
    assert piv.tolist() == [1, 1]
    np.testing.assert_array_equal(work, np.array([[2, 4], [0.5, 0]], dtype=dt))
    x = np.full((2, 2), 9, dtype=dt)
    assert fn(kind, "solve")(a, np.eye(2, dtype=dt), 2, 2, x) == -2
    assert fn(kind, "inv")(a, 2, x) == -2
    assert (x == 9).all()
    # the record keeps its buffers, holding the partial factorisation
    rec = fn(kind, "lu_factor")(a, 2)
    assert rec.err == -2 and rec.lu and rec.piv
    lu, _ = record_arrays(rec, 2, kind)
    np.testing.assert_array_equal(lu, work)
    fn(kind, "lu_free")(ctypes.byref(rec))
    # a zero first column stops at step 0 with the matrix untouched
    z = np.array([[0, 1, 2], [0, 3, 4], [0, 5, 6]], dtype=dt)
    work, piv = z.copy(), np.full(3, -7, dtype=np.int64)
    assert fn(kind, "lu_factor_inplace")(work, piv, 3) == -2
    assert piv.tolist() == [0, -7, -7]
    np.testing.assert_array_equal(work, z)
    one = np.zeros((1, 1), dtype=dt)
    piv = np.full(1, -7, dtype=np.int64)
    assert fn(kind, "lu_factor_inplace")(one, piv, 1) == -2
    assert piv.tolist() == [0]


def test_tiny_pivots_real_accepts_complex_underflows():
    a = np.array([[1e-300, 0], [0, 1e-300]])
    x = np.zeros_like(a)
    assert lib.vexal_inv(a, 2, x) == 0
    np.testing.assert_allclose(x, np.diag([1e300, 1e300]), rtol=1e-15)
    c = np.array([[1e-170 + 1e-170j, 0], [2e-170j, 1]], dtype=np.complex128)
    piv = np.zeros(2, dtype=np.int64)
    assert lib.c128_lu_factor_inplace(c.copy(), piv, 2) == -2


def test_nan_pivot_spreads_with_success():
    a = np.array([[np.nan, 1.0], [2.0, 3.0]])
    work, piv = a.copy(), np.zeros(2, dtype=np.int64)
    assert lib.vexal_lu_factor_inplace(work, piv, 2) == 0
    assert piv[0] == 0  # a NaN at the diagonal stays the pivot
    b = np.array([[4.0, 1.0], [np.nan, 0.0]])  # a NaN below never wins
    work = b.copy()
    assert lib.vexal_lu_factor_inplace(work, piv, 2) == 0
    assert piv.tolist() == [0, 1]


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_bad_arguments(kind):
    dt = KIND[kind][0]
    a = np.eye(2, dtype=dt)
    x = np.full((2, 2), 9, dtype=dt)
    piv = np.zeros(2, dtype=np.int64)
    for n in (0, -3):
        assert fn(kind, "lu_factor_inplace")(a, piv, n) == -1
        assert fn(kind, "solve")(a, a, n, 2, x) == -1
        assert fn(kind, "inv")(a, n, x) == -1
        rec = fn(kind, "lu_factor")(a, n)
        assert (bool(rec.lu), bool(rec.piv), rec.n, rec.err) == (False, False, n, -1)
        fn(kind, "lu_free")(ctypes.byref(rec))
        fn(kind, "lu_free")(ctypes.byref(rec))  # a second release of the zeroed record
    fn(kind, "lu_free")(None)
    assert fn(kind, "lu_factor_inplace")(None, piv, 2) == -1
    assert fn(kind, "lu_factor_inplace")(a, None, 2) == -1
    assert fn(kind, "lu_factor")(None, 2).err == -1
    assert fn(kind, "solve")(None, a, 2, 2, x) == -1
    assert fn(kind, "inv")(None, 2, x) == -1
    assert (x == 9).all()


def test_complex_matmul(rng):
    a, b = rand(rng, "complex", 3, 4), rand(rng, "complex", 4, 5)
    out = np.zeros((3, 5), dtype=np.complex128)
    lib.c128_matmul(a, b, 3, 4, 5, out)
    np.testing.assert_allclose(out, a @ b, rtol=1e-13)
    out[:] = 7 + 7j
    lib.c128_matmul(a, b, 3, 0, 5, out)
    assert (out == 0).all()
    out[:] = 7 + 7j
    lib.c128_matmul(a, b, 0, 4, 5, out)
    lib.c128_matmul(a, b, 3, 4, 0, out)
    assert (out == 7 + 7j).all()


def c(z):
    return C128(z.real, z.imag)


@pytest.mark.parametrize(
    "a,b",
    [
        (3 - 2j, 1 + 1j),
        (1 + 2j, 0.5 - 4j),
        (-2 + 7j, 3e-3 + 1j),
        (1e300 + 1e300j, 1e300 + 1e300j),
        (1e-300 + 0j, 1e-300 - 1e-300j),
    ],
)
def test_smith_division(a, b):
    r = helpers.fx_c128_div(c(a), c(b))
    np.testing.assert_allclose(complex(r.re, r.im), a / b, rtol=1e-15)


def test_complex_helpers():
    r = helpers.fx_c128_div(c(1 + 1j), c(0j))
    assert np.isnan(r.re) and np.isnan(r.im)
    r = helpers.fx_c128_mul(c(1.5 - 2j), c(-3 + 0.25j))
    assert complex(r.re, r.im) == (1.5 - 2j) * (-3 + 0.25j)
    for z in (0.3 + 2j, -1.2 - 0.5j):
        e, lg = helpers.fx_c128_exp(c(z)), helpers.fx_c128_log(c(z))
        np.testing.assert_allclose(complex(e.re, e.im), np.exp(z), rtol=1e-15)
        np.testing.assert_allclose(complex(lg.re, lg.im), np.log(z), rtol=1e-15)


@pytest.mark.parametrize("deliverable", ["kalman", "optim", "arenas"])
def test_exported_from_every_deliverable(deliverable, rng):
    other = bind(SIGNATURES, deliverable)
    a = rand(rng, "complex", 3, 3) + 2 * np.eye(3)
    x = np.zeros_like(a)
    assert other.c128_inv(a, 3, x) == 0
    np.testing.assert_allclose(a @ x, np.eye(3), atol=1e-13)
    r = rand(rng, "real", 3, 3) + 2 * np.eye(3)
    y = np.zeros_like(r)
    assert other.vexal_inv(r, 3, y) == 0
    np.testing.assert_allclose(r @ y, np.eye(3), atol=1e-13)


# ---- leaks: every path run under LeakSanitizer in a child interpreter ----

LEAK_SCRIPT = textwrap.dedent("""
    import ctypes, sys
    lib = ctypes.CDLL(sys.argv[1])
    D, C, I = ctypes.c_double, ctypes.c_int64, ctypes.c_int64
    class Rec(ctypes.Structure):
        _fields_ = [("lu", ctypes.c_void_p), ("piv", ctypes.c_void_p), ("n", I), ("err", I)]
    for name in ("vexal_lu_factor", "c128_lu_factor"):
        getattr(lib, name).restype = Rec
    n = 6
    def mats(width):
        good = (D * (width * n * n))(*[((7 * i + 3) % 11) + (20.0 if i % (width * (n + 1)) == 0 else 0.0)
                                       for i in range(width * n * n)])
        ones = (D * (width * n * n))(*([1.0] * (width * n * n)))   # rank one: zero pivot
        return good, ones, (D * (width * n * n))()
    for prefix, width in (("vexal", 1), ("c128", 2)):
        good, ones, out = mats(width)
        for a in (good, ones):
            getattr(lib, prefix + "_solve")(a, a, I(n), I(n), out)
            getattr(lib, prefix + "_inv")(a, I(n), out)
            rec = getattr(lib, prefix + "_lu_factor")(a, I(n))
            if sys.argv[2] == "free":
                getattr(lib, prefix + "_lu_free")(ctypes.byref(rec))
        for bad in (0, -1):
            getattr(lib, prefix + "_solve")(good, good, I(bad), I(n), out)
            getattr(lib, prefix + "_inv")(good, I(bad), out)
            rec = getattr(lib, prefix + "_lu_factor")(good, I(bad))
            getattr(lib, prefix + "_lu_free")(ctypes.byref(rec))
    print("ran")
""")


def test_no_leak_on_any_path(tmp_path):
    so = LIBS["arenas"]._name
    ok = lsan.run(tmp_path, LEAK_SCRIPT, so, "free")
    assert ok.returncode == 0 and "ran" in ok.stdout, ok.stderr
    # the same run without releasing the records must be caught
    leaky = lsan.run(tmp_path, LEAK_SCRIPT, so, "keep")
    assert leaky.returncode == lsan.LEAK_EXIT and "_lu_factor" in leaky.stderr, leaky.stderr
