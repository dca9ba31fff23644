"""Reference counts around the entry points of the three modules: many calls,
returning or raising, leave the count of every argument and of the module
globals they look up (np and its functions and dtypes) where it was."""

import gc
import sys
import types

import numpy as np
import pytest

from error_tables import watchable
from native import address
from Vantorelimax._ckernels.kalman import _kalman as K
from Vantorelimax._ckernels.monte_carlo import _arenas as AR
from Vantorelimax._ckernels.optim import _optim as O

E = np.eye(2)
# The arguments are objects of this module's own (tuples and floats made at
# run time); the small ints, bools and None among them are shared by the whole
# interpreter, and only the others are watched.
KF = [
    3,
    tuple([2, 2, 2]),
    0.5 * E,
    E.copy(),
    E.copy(),
    np.zeros(2),
    E.copy(),
    E.copy(),
    np.ones((3, 2)),
    np.zeros(2),
    E.copy(),
    True,
    float("0"),
]
EKF = [
    address("fixtures", "kalman_meas_affine"),
    address("fixtures", "kalman_jac_affine"),
    0.5 * E,
    np.ones((2, 1)),
    np.array([2.0, 1.0, 1.0, 0.0, 0.0]),
    np.eye(1),
    np.eye(1),
    np.ones((3, 1)),
    np.zeros(2),
    E.copy(),
    True,
    float("0"),
]
X = np.array([1.0, 2.0])
# Bounds of floats made at run time: small ints and None are immortal.
LO, HI = float("0.25"), float("1.5")
BOUNDS = [(LO, HI), [None, HI]]
LONG_PAIR = [(LO, HI, LO), (LO, HI)]
PARAMS = np.array([1.0, 1.0, 0.0, 0.0])


class Indexable:
    """nmk through __getitem__."""

    def __getitem__(self, i):
        return (2, 2, 2)[i]


SIZE = types.SimpleNamespace(n_float=4, n_int=2)
PLAN = {"s": types.SimpleNamespace(input_size=SIZE, output_size=SIZE, n_retain=2)}
NMK = Indexable()
STEP_CHECKSUM = 0x18DCEE5

CALLS = {
    "kalman": (lambda: K.kalman_hot_loop(*KF, return_shocks=True), KF),
    "kalman nmk by __getitem__": (lambda: K.kalman_hot_loop(KF[0], NMK, *KF[2:]), KF + [NMK]),
    "kalman shape error": (lambda: K.kalman_hot_loop(*KF[:2], np.eye(3), *KF[3:]), KF),
    "kalman rank error": (lambda: K.kalman_hot_loop(*KF[:10], np.ones(2), *KF[11:]), KF),
    "kalman binding error": (lambda: K.kalman_hot_loop(*KF, symmetrize=1), KF),
    "ekf": (lambda: K.ekf_hot_loop(*EKF, return_shocks=True), EKF),
    "ekf shape error": (lambda: K.ekf_hot_loop(*EKF[:7], np.ones(3), *EKF[8:]), EKF),
    "lbfgsb": (lambda: O.run_lbfgsb("rosenbrock", X, BOUNDS), [X, BOUNDS, LO, HI] + BOUNDS),
    "lbfgsb quad": (lambda: O.run_lbfgsb("quad", X, None, PARAMS), [X, PARAMS]),
    "lbfgsb pair error": (lambda: O.run_lbfgsb("rosenbrock", X, LONG_PAIR), [X, LONG_PAIR, LO, HI] + LONG_PAIR),
    "lbfgsb type error": (lambda: O.run_lbfgsb(3, X, BOUNDS), [X, BOUNDS]),
    "neldermead": (lambda: O.run_neldermead("rosenbrock", X, BOUNDS, maxiter=20), [X, BOUNDS, LO, HI]),
    "allocate_arenas": (lambda: AR.allocate_arenas(PLAN, 5, 1).__reduce__(), [PLAN, PLAN["s"]]),
    "allocate_arenas type error": (lambda: AR.allocate_arenas([], 5, 1), [PLAN]),
    "resolve_retention": (lambda: AR.resolve_retention(2, 5), []),
    "unpickle": (lambda: AR.__pyx_unpickle_StepArenas(AR.StepArenas, STEP_CHECKSUM, (None,) * 8), []),
    "unpickle type error": (lambda: AR.__pyx_unpickle_StepArenas(AR.StepArenas, STEP_CHECKSUM, [1]), []),
    "setstate None": (lambda: AR.StepArenas().__setstate__(None), []),
}
GLOBALS = [
    np,
    np.float64,
    np.int64,
    np.zeros,
    np.empty,
    np.full,
    np.array,
    np.ascontiguousarray,
    AR.StepArenas,
    AR.ArenaAllocation,
    AR.resolve_retention,
    AR.resolve_n_workers,
]


def call(fn):
    try:
        fn()
    except (TypeError, ValueError):
        pass


@pytest.mark.parametrize("name", CALLS)
def test_calls_keep_reference_counts(name):
    fn, args = CALLS[name]
    watched = [o for o in args if watchable(o)] + GLOBALS
    for _ in range(5):
        call(fn)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        call(fn)
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    assert after == before
