"""The BLAS/LAPACK replacements used by L-BFGS-B, against NumPy/SciPy and the
settled edge cases (strides, a = 0, overflow-safe norm, failing pivots)."""

import ctypes

import numpy as np
import pytest
import scipy.linalg

from native.optim import lib, ref

inf, nan = np.inf, np.nan


def dcopy(n, x, incx, y, incy):
    lib.vexal_shim_dcopy(ref(n), x, ref(incx), y, ref(incy))
    return y


def daxpy(n, a, x, incx, y, incy):
    lib.vexal_shim_daxpy(ref(n), ref(a, ctypes.c_double), x, ref(incx), y, ref(incy))
    return y


def dscal(n, a, x, incx):
    lib.vexal_shim_dscal(ref(n), ref(a, ctypes.c_double), x, ref(incx))
    return x


def ddot(n, x, incx, y, incy):
    return lib.vexal_shim_ddot(ref(n), x, ref(incx), y, ref(incy))


def dnrm2(n, x, incx):
    return lib.vexal_shim_dnrm2(ref(n), x, ref(incx))


def dpotrf(uplo, a_colmajor, n=None, lda=None):
    a = np.array(a_colmajor, dtype=np.float64)  # flat, column-major
    n = int(round(np.sqrt(a.size))) if n is None else n
    info = ctypes.c_int64(-99)
    lib.vexal_shim_dpotrf(uplo, ref(n), a, ref(n if lda is None else lda), ctypes.byref(info))
    return a, info.value


def dtrtrs(uplo, trans, diag, a, b, n, nrhs, lda=None, ldb=None):
    info = ctypes.c_int64(-99)
    lib.vexal_shim_dtrtrs(uplo, trans, diag, ref(n), ref(nrhs), a, ref(lda or n), b, ref(ldb or n), ctypes.byref(info))
    return info.value


x5 = np.array([1.0, 2.0, 3.0, 4.0, 5.0])


@pytest.mark.parametrize(
    "n, incx, incy, expect",
    [
        (5, 1, 1, [1, 2, 3, 4, 5]),
        (5, -1, 1, [5, 4, 3, 2, 1]),  # negative increment reverses
        (3, 2, 1, [1, 3, 5, 0, 0]),
        (3, 1, -2, [3, 0, 2, 0, 1]),
        (3, 0, 1, [1, 1, 1, 0, 0]),  # zero increment repeats x[0]
        (0, 1, 1, [0, 0, 0, 0, 0]),
        (-2, 1, 1, [0, 0, 0, 0, 0]),
    ],
)
def test_dcopy(n, incx, incy, expect):
    assert dcopy(n, x5.copy(), incx, np.zeros(5), incy).tolist() == expect


@pytest.mark.parametrize(
    "n, a, x, incx, y, incy, expect",
    [
        (3, 2.0, [1, 2, 3], 1, [1, 1, 1], 1, [3, 5, 7]),
        (3, 1.0, [1, 2, 3], -1, [0, 0, 0], 1, [3, 2, 1]),
        (2, 1.0, [1, 2, 3], 2, [0, 0, 0], -1, [3, 1, 0]),
        (1, 0.0, [inf], 1, [1.0], 1, [nan]),  # no shortcut for a = 0
        (1, 0.0, [nan], 1, [1.0], 1, [nan]),
        (0, 5.0, [1.0], 1, [1.0], 1, [1.0]),
    ],
)
def test_daxpy(n, a, x, incx, y, incy, expect):
    out = daxpy(n, a, np.array(x, float), incx, np.array(y, float), incy)
    np.testing.assert_array_equal(out, expect)


@pytest.mark.parametrize(
    "n, a, incx, expect",
    [
        (5, 2.0, 1, [2, 4, 6, 8, 10]),
        (3, 2.0, 0, [8, 2, 3, 4, 5]),  # x[0] scaled three times
        (3, 2.0, -2, [2, 2, 6, 4, 10]),  # negative increments scale too
        (2, -1.0, 3, [-1, 2, 3, -4, 5]),
        (0, 2.0, 1, [1, 2, 3, 4, 5]),
    ],
)
def test_dscal(n, a, incx, expect):
    assert dscal(n, a, x5.copy(), incx).tolist() == expect


@pytest.mark.parametrize(
    "n, incx, incy", [(5, 1, 1), (4, 1, 1), (1, 1, 1), (3, 2, 1), (3, -2, 1), (2, 1, -3), (3, 0, 1), (0, 1, 1)]
)
def test_ddot(n, incx, incy):
    rng = np.random.default_rng(abs(n + 7 * incx + 13 * incy))
    x, y = rng.standard_normal(8), rng.standard_normal(8)

    def pick(v, inc):
        if n <= 0:
            return np.zeros(0)
        start = (1 - n) * inc if inc < 0 else 0
        return v[[start + k * inc for k in range(n)]]

    assert ddot(n, x, incx, y, incy) == pytest.approx(pick(x, incx) @ pick(y, incy), abs=1e-14)


def test_ddot_long_matches_numpy():
    x = np.linspace(-3, 7, 1001)
    y = np.cos(x)
    assert ddot(x.size, x, 1, y, 1) == pytest.approx(x @ y, rel=1e-13)


@pytest.mark.parametrize(
    "x, n, incx, expect",
    [
        ([3.0, 4.0], 2, 1, 5.0),
        ([0.0, 0.0], 2, 1, 0.0),
        ([3.0, 4.0], 2, 0, 0.0),  # zero increment: 0
        ([3.0, 4.0], 0, 1, 0.0),
        ([3.0, 7.0, 4.0], 2, -2, 5.0),
        ([1e300, 1e300], 2, 1, np.sqrt(2) * 1e300),  # no overflow
        ([1e-300, 1e-300], 2, 1, np.sqrt(2) * 1e-300),  # no underflow
        ([1.0, nan, 2.0], 3, 1, nan),
        ([nan, 0.0], 2, 1, nan),
        ([1.0, inf, 2.0], 3, 1, inf),
    ],
)
def test_dnrm2(x, n, incx, expect):
    got = dnrm2(n, np.array(x, float), incx)
    if np.isnan(expect):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(expect, rel=1e-15)


@pytest.mark.parametrize("uplo", [b"U", b"u", b"L", b"x"])
def test_dpotrf_matches_scipy(uplo):
    rng = np.random.default_rng(3)
    b = rng.standard_normal((5, 5))
    a = b @ b.T + 5 * np.eye(5)
    upper = uplo in (b"U", b"u")
    # garbage in the unselected triangle must be neither read nor written
    junk = a.copy()
    junk[np.tril_indices(5, -1) if upper else np.triu_indices(5, 1)] = 1e300
    out, info = dpotrf(uplo, junk.flatten(order="F"))
    out = out.reshape(5, 5, order="F")
    assert info == 0
    ref_factor = scipy.linalg.cholesky(a, lower=not upper)
    tri = np.triu_indices(5) if upper else np.tril_indices(5)
    np.testing.assert_allclose(out[tri], ref_factor[tri], rtol=1e-13, atol=1e-14)
    other = np.tril_indices(5, -1) if upper else np.triu_indices(5, 1)
    assert np.all(out[other] == 1e300)


@pytest.mark.parametrize(
    "a, info, expect",
    [
        # [[4, 2], [2, 1]] fails at the second column: a11 keeps its value
        ([4.0, 2.0, 2.0, 1.0], 2, [2.0, 2.0, 1.0, 1.0]),
        ([-1.0, 0.0, 0.0, 1.0], 1, [-1.0, 0.0, 0.0, 1.0]),
        ([4.0, 0.0, 0.0, nan], 2, [2.0, 0.0, 0.0, nan]),
        ([0.0, 0.0, 0.0, 1.0], 1, [0.0, 0.0, 0.0, 1.0]),
    ],
)
def test_dpotrf_failing_pivot(a, info, expect):
    out, got = dpotrf(b"U", a)
    assert got == info
    np.testing.assert_array_equal(out, expect)


def test_dpotrf_leading_block_with_ld():
    # 2x2 leading block of a column-major array with leading dimension 3
    a = np.array([4.0, 2.0, 99.0, 2.0, 5.0, 99.0, 99.0, 99.0, 99.0])
    out, info = dpotrf(b"L", a, n=2, lda=3)
    assert info == 0
    np.testing.assert_allclose(out, [2.0, 1.0, 99.0, 2.0, 2.0, 99.0, 99.0, 99.0, 99.0])


@pytest.mark.parametrize("uplo", [b"U", b"L"])
@pytest.mark.parametrize("trans", [b"N", b"T", b"C", b"n"])
@pytest.mark.parametrize("diag", [b"N", b"U"])
def test_dtrtrs_matches_scipy(uplo, trans, diag):
    rng = np.random.default_rng(11)
    a = rng.standard_normal((4, 4)) + 4 * np.eye(4)
    a = np.triu(a) if uplo == b"U" else np.tril(a)
    b = rng.standard_normal((4, 3))
    x = b.flatten(order="F")
    assert dtrtrs(uplo, trans, diag, a.flatten(order="F"), x, 4, 3) == 0
    expect = scipy.linalg.solve_triangular(
        a, b, lower=uplo == b"L", trans=0 if trans in (b"N", b"n") else 1, unit_diagonal=diag == b"U"
    )
    np.testing.assert_allclose(x.reshape(4, 3, order="F"), expect, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("nrhs", [1, 0])
def test_dtrtrs_zero_diagonal(nrhs):
    a = np.array([[2.0, 1.0, 1.0], [0.0, 0.0, 1.0], [0.0, 0.0, 3.0]]).flatten(order="F")
    b = np.array([1.0, 2.0, 3.0])
    # general diagonal: info is the 1-based position, B untouched (also with nrhs = 0)
    assert dtrtrs(b"U", b"N", b"N", a, b, 3, nrhs) == 2
    assert b.tolist() == [1.0, 2.0, 3.0]
    # unit diagonal: the zero is never read, the system solves
    assert dtrtrs(b"U", b"N", b"U", a, b, 3, nrhs) == 0
    if nrhs:
        np.testing.assert_allclose(b, [1.0 - (2.0 - 3.0) - 3.0, 2.0 - 3.0, 3.0])


def test_dtrtrs_nan_diagonal_passes_and_ld():
    a = np.array([nan, 0.0, 0.0, 1.0])
    b = np.array([1.0, 1.0])
    assert dtrtrs(b"L", b"N", b"N", a, b, 2, 1) == 0
    assert np.isnan(b[0]) and np.isnan(b[1])
    # two right-hand sides with ldb = 3 (row 2 of each column untouched)
    a = np.array([2.0, 0.0, 1.0, 4.0])  # upper [[2, 1], [0, 4]]
    b = np.array([4.0, 8.0, -7.0, 2.0, 4.0, -7.0])
    assert dtrtrs(b"U", b"N", b"N", a, b, 2, 2, lda=2, ldb=3) == 0
    np.testing.assert_allclose(b, [1.0, 2.0, -7.0, 0.5, 1.0, -7.0])
