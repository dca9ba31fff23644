"""The three filter sizers over a grid of dimensions, against their closed-form
polynomials evaluated in wrapping 64-bit arithmetic: the value for impossible
dimensions (negative, or so large that the count wraps) is part of the exported
behaviour, so it must stay the same to the bit. Both deliverables that carry the
kernels are checked."""

import itertools

import pytest

from native import kalman as K

# Zero, small, negative, around 2**31 (where a 32-bit product would wrap) and
# near the ends of i64.
DIMS = [0, 1, 2, 3, 7, 10, -1, -4, 2**31 - 1, 2**32 + 5, -(2**33), 2**61 + 3, 2**63 - 1, -(2**63)]


def wrap(v):
    """v modulo 2**64 as a signed 64-bit integer."""
    v &= 2**64 - 1
    return v - 2**64 if v >= 2**63 else v


def kf_poly(n, m, k):
    return 6 * n * n + 2 * m * m + 4 * n * m + n * k + 2 * k * m + 2 * n + 7 * m


def ekf_poly(n, m, k):
    return 6 * n * n + 2 * m * m + 5 * n * m + n * k + 2 * k * m + 2 * n + 6 * m


def ukf_poly(ns, nc, ne, no):
    return 33 * ns * ns + 2 * no * no + 8 * ns * no + ns * ne + 11 * ns + 7 * no + nc


SIZERS = [("kf_arena_size", kf_poly, 3), ("ekf_arena_size", ekf_poly, 3), ("ukf_arena_size", ukf_poly, 4)]


@pytest.mark.parametrize("libname", ["kalman", "arenas"])
@pytest.mark.parametrize("name,poly,rank", SIZERS, ids=[s[0] for s in SIZERS])
def test_sizer_is_its_polynomial(libname, name, poly, rank):
    sizer = getattr(K.bound(libname), name)
    wrong = []
    for dims in itertools.product(DIMS, repeat=rank):
        got = sizer(*dims)
        if (got.n_float, got.n_int) != (wrap(poly(*dims)), 0):
            wrong.append((dims, got.n_float, got.n_int))
    assert not wrong, f"{len(wrong)} dimension tuples differ, first {wrong[:3]}"
