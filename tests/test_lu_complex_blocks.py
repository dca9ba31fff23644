"""Complex product, factorisation, solve and inverse at the sizes that reach
every edge of their register tiles (pairs of rows; 8, 4, 2 and 1 columns; the
four-row steps of the elimination), against NumPy, in every instruction-set
version the dispatch can pick."""

import numpy as np
import pytest

from capped import LOWER_LEVELS, run_capped
from native.lu import lib
from test_lu import reference_lu

ROWS = [1, 2, 3, 5]
COLS = [1, 2, 3, 4, 5, 7, 8, 9, 13]
ORDERS = [1, 2, 3, 4, 5, 6, 8, 9, 13, 17]


def crand(r, *shape):
    return np.ascontiguousarray(r.standard_normal(shape) + 1j * r.standard_normal(shape))


def check_products():
    r = np.random.default_rng(7)
    for m in ROWS:
        for n in (0, 1, 3, 6):
            for p in COLS:
                a, b = crand(r, m, max(n, 1)), crand(r, max(n, 1), p)
                out = np.full((m, p), 7 + 7j)
                lib.c128_matmul(a, b, m, n, p, out)
                want = a[:, :n] @ b[:n] if n else np.zeros((m, p))
                np.testing.assert_allclose(out, want, rtol=1e-13, atol=1e-14, err_msg=f"{m}x{n}x{p}")


def check_factor():
    r = np.random.default_rng(8)
    for n in ORDERS:
        a = crand(r, n, n)
        work, piv = a.copy(), np.zeros(n, dtype=np.int64)
        assert lib.c128_lu_factor_inplace(work, piv, n) == 0
        lu_ref, piv_ref = reference_lu(a, lambda c: c.real**2 + c.imag**2)
        np.testing.assert_array_equal(piv, piv_ref, err_msg=f"n={n}")
        np.testing.assert_allclose(work, lu_ref, rtol=1e-12, atol=1e-12, err_msg=f"n={n}")


def check_solves():
    r = np.random.default_rng(9)
    for n in ORDERS:
        a = crand(r, n, n) + 3 * np.eye(n)
        for m in COLS:
            b = crand(r, n, m)
            x = np.zeros_like(b)
            assert lib.c128_solve(a, b, n, m, x) == 0
            np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-10, atol=1e-12, err_msg=f"{n}, {m}")
        ainv = np.zeros_like(a)
        assert lib.c128_inv(a, n, ainv) == 0
        np.testing.assert_allclose(a @ ainv, np.eye(n), atol=1e-12, err_msg=f"n={n}")


CHECKS = {"product": check_products, "factor": check_factor, "solve": check_solves}


@pytest.mark.parametrize("name", CHECKS)
def test_blocked_kernels(name):
    CHECKS[name]()


def test_divisor_with_larger_imaginary_part():
    # the second branch of Smith's division in the back substitution
    u = np.array([[1 + 4j, 2 - 1j], [0, -0.5 + 3j]])
    b = np.array([[1 + 1j, 2], [3j, -1 + 0.5j]])
    x = np.zeros_like(b)
    assert lib.c128_solve(u, b, 2, 2, x) == 0
    np.testing.assert_allclose(x, np.linalg.solve(u, b), rtol=1e-15)


@pytest.mark.parametrize("level", LOWER_LEVELS)
def test_lower_instruction_sets(level):
    code = "import test_lu_complex_blocks as t\nfor f in t.CHECKS.values(): f()\nprint('ok')"
    run_capped(level, code, timeout=300)
