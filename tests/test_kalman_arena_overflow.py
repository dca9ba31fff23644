"""Dimensions whose arena length overflows i64: the linear and extended entry
points raise what NumPy raises for an array too big to exist, before any sizer
multiplies them. Each case runs in a child interpreter, since the unchecked
arithmetic is undefined behaviour (an abort under the sanitizers) and a wrapped
length could hand the kernel a short arena."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

# n = 2**29 keeps every zero-row history allocatable (P_pred (0, n, n) is 2**61
# bytes); with m = 0 the linear and extended sizers are n (6 n + k + 2), and this
# k makes that exactly 2**64: computed in wrapping i64 the arena would be 0.
N_BIG = 2**29
K_WRAP = 2**35 - 6 * N_BIG - 2

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from native import address
    from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop

    class Shaped:
        def __init__(self, data, shape):
            self.data, self.shape = np.asarray(data, dtype=np.float64), shape

        def __array__(self, dtype=None, copy=None):
            return self.data

    def linear(T, nmk, store_history=True):
        return kalman_hot_loop(T, nmk, np.eye(2), np.ones((2, 1)), np.ones((1, 2)), np.zeros(1), np.eye(1),
                               np.eye(1), np.ones((1, 1)), np.zeros(2), np.eye(2), True, 0.0, False, store_history)

    def extended(A_shape, B_shape, y, store_history=True):
        fns = [address("fixtures", "kalman_meas_affine"), address("fixtures", "kalman_jac_affine")]
        return ekf_hot_loop(*fns, Shaped(np.eye(2), A_shape), Shaped(np.ones((2, 1)), B_shape), np.zeros(5),
                            np.eye(1), np.eye(1), y, np.zeros(2), np.eye(2), True, 0.0, True, False, store_history)

    try:
        eval(sys.argv[1])
    except Exception as e:
        print(type(e).__name__, e, sep="|")
    else:
        print("returned")
""")

CASES = [
    # A history with a row and 2**62 columns: NumPy refuses it first.
    ("linear, history too big", f"linear(1, ({2**62}, 1, 1))", (1, 2**62)),
    ("linear, covariance history too big", f"linear(0, ({2**62}, 1, 1))", (0, 2**62, 2**62)),
    # Every history fits; only the arena length overflows.
    ("linear, arena wraps to 0", f"linear(0, ({N_BIG}, 0, {K_WRAP}))", 2**62),
    ("linear, arena overflows", f"linear(3, ({N_BIG}, 0, {2**59}), store_history=False)", 2**62),
    # The extended filter's dimensions come from `shape` attributes that lie.
    ("extended, history too big", f"extended(({2**62}, 2), (2, 1), np.ones((1, 1)))", (1, 2**62)),
    ("extended, arena wraps to 0", f"extended(({N_BIG}, 2), (2, {K_WRAP}), np.zeros((0, 0)))", 2**62),
    ("extended, arena overflows", f"extended(({N_BIG}, 2), (2, {2**59}), np.ones((3, 0)), store_history=False)", 2**62),
]


def numpy_error(shape):
    with pytest.raises(Exception) as info:
        np.zeros(shape)
    return f"{type(info.value).__name__}|{info.value}"


@pytest.mark.parametrize("name,call,numpy_shape", CASES, ids=[c[0] for c in CASES])
def test_oversized_dimensions_raise_numpy_error(name, call, numpy_shape):
    proc = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == numpy_error(numpy_shape)
