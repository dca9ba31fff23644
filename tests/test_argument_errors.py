"""Argument errors that name the argument at fault across the three modules:
arguments of the wrong kind, shapes that disagree, sequences of the wrong
length and integers out of range. Errors once raised as AttributeError or
IndexError are TypeError or ValueError now, and still the old type too. The
errors whose text is fixed (the binder's, the conversions', the buffer
protocol's, NumPy's and the checks of the functions themselves) keep it as
their start and go on to name the argument and what was given."""

import gc
import pickle
import sys
import types

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop, ukf_hot_loop
from Vantorelimax._ckernels.optim._optim import run_lbfgsb, run_neldermead

from error_tables import caller, cases, fresh, readonly, watchable
from native import address
from test_kalman import GOOD

E2 = np.eye(2)
KALMAN = fresh(GOOD)  # the valid linear filter call of test_kalman.py, in objects of its own
EKF = dict(
    meas_addr=address("fixtures", "kalman_meas_affine"),
    jac_addr=address("fixtures", "kalman_jac_affine"),
    A=0.5 * E2,
    B=np.ones((2, 1)),
    calib_params=np.array([2.0, 1.0, 1.0, 2.0, 0.0]),  # n, m, C, d of the affine map
    Q=np.eye(1),
    R=np.eye(1),
    y=np.ones((3, 1)),
    x0=np.zeros(2),
    P0=E2.copy(),
    symmetrize=True,
    jitter=float("0"),
)
# Two states, one control, one shock, one observable; the measurement reads
# [n_obs, n_var, C, d, D] (y = d + C v + D v**2).
UKF = dict(
    meas_addr=address("fixtures", "ukf_meas_quad"),
    hx=0.5 * E2,
    gx=np.ones((1, 2)),
    bx=np.ones((2, 1)),
    hxx=np.zeros((2, 2, 2)),
    gxx=np.zeros((1, 2, 2)),
    hss=np.zeros(2),
    gss=np.zeros(1),
    steady_state=np.ones(3),
    params=np.array([1.0, 3.0, 1.0, 0.5, 0.2, 0.0, 0.0, 0.0, 0.0]),
    Q=np.eye(1),
    R=np.eye(1),
    obs=np.ones((3, 1)),
    z0=np.zeros(4),
    P0=np.eye(4),
    alpha=float("0.5"),
    beta=float("2"),
    kappa=float("0"),
    jitter=float("0"),
)
kalman = caller(kalman_hot_loop, KALMAN)
ekf = caller(ekf_hot_loop, EKF)
ukf = caller(ukf_hot_loop, UKF)
X = np.array([1.0, 2.0])


def size(n_float, n_int):
    return types.SimpleNamespace(n_float=n_float, n_int=n_int)


def step(input_size=size(1, 1), output_size=size(1, 1), n_retain=1):
    return types.SimpleNamespace(input_size=input_size, output_size=output_size, n_retain=n_retain)


class Shaped:
    """An array-like whose `shape` is given separately from its data."""

    def __init__(self, data, shape):
        self.data, self.shape = np.asarray(data, dtype=np.float64), shape

    def __array__(self, dtype=None, copy=None):
        return self.data


class Items:
    """A sequence through __getitem__ alone, without a length."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


ATTR = (TypeError, AttributeError)
INDEX = (ValueError, IndexError)
VALUE = (ValueError,)
OVER = (OverflowError,)
TYPE = (TypeError,)

# (name, call, the exception's types, words its message holds)
ISSUE = [
    # An argument without a shape: a TypeError naming it and what it must be.
    ("ekf A list", lambda: ekf(A=[[0.5, 0.0], [0.0, 0.5]]), ATTR, ["A must be an array of shape (n, n)", "got list"]),
    ("ekf B list", lambda: ekf(B=[[1.0], [1.0]]), ATTR, ["B must be an array of shape (n, k)", "got list"]),
    ("ekf y list", lambda: ekf(y=[[1.0]] * 3), ATTR, ["y must be an array of shape (T, m)", "got list"]),
    (
        "ekf calib_params list",
        lambda: ekf(calib_params=[2.0, 1.0, 1.0, 2.0, 0.0]),
        ATTR,
        ["calib_params must be an array of shape (n_par,)", "got list"],
    ),
    ("ekf A None", lambda: ekf(A=None), ATTR, ["A must be an array", "got NoneType"]),
    ("ekf calib_params None", lambda: ekf(calib_params=None), ATTR, ["calib_params must be an array", "NoneType"]),
    (
        "step plan an int",
        lambda: ar.allocate_arenas({"s": 1}, 5, 2),
        ATTR,
        ["plan['s'] must be a step buffer plan", "input_size.n_float", "n_retain", "got int"],
    ),
    # Shapes that disagree: the argument at fault, its shape and the expected one.
    ("ekf A for 3 states", lambda: ekf(A=np.eye(3)), VALUE, ["A has shape (3, 3), expected (2, 2)"]),
    (
        "ukf hx for 3 states",
        lambda: ukf(hx=np.eye(3)),
        VALUE,
        ["hx must have shape (n_state, n_state).", "hx has shape (3, 3), expected (2, 2)"],
    ),
    ("kalman nmk of two", lambda: kalman(nmk=(2, 1)), INDEX, ["nmk must have three items (n, m, k), got 2 items"]),
    ("lbfgsb bounds short", lambda: run_lbfgsb("rosenbrock", X, [(0, 1)]), INDEX, ["bounds has 1 entry, expected 2"]),
    (
        "lbfgsb bounds long",
        lambda: run_lbfgsb("rosenbrock", X, [(0, 1)] * 3),
        VALUE,
        ["bounds has 3 entries, expected 2", "x0"],
    ),
    (
        "lbfgsb maxiter 2**40",
        lambda: run_lbfgsb("rosenbrock", X, maxiter=2**40),
        OVER,
        ["maxiter is 1099511627776", "from -2147483648 to 2147483647"],
    ),
]

# The same faults in the sibling arguments and functions.
SIBLINGS = [
    # ekf: every `shape` read and its items.
    ("ekf B 1-D", lambda: ekf(B=np.ones(2)), INDEX, ["B must have shape (n, k), got shape (2,)"]),
    ("ekf y 1-D", lambda: ekf(y=np.ones(3)), INDEX, ["y must have shape (T, m), got shape (3,)"]),
    ("ekf A 0-D", lambda: ekf(A=np.float64(1.0)), INDEX, ["A must have shape (n, n), got shape ()"]),
    ("ekf shape list short", lambda: ekf(B=Shaped(np.ones((2, 1)), [2])), INDEX, ["B must have shape (n, k)", "[2]"]),
    ("ekf shape an int", lambda: ekf(A=Shaped(E2, 2)), TYPE, ["A.shape must be a tuple of integers, got int"]),
    (
        "ekf shape item huge",
        lambda: ekf(A=Shaped(E2, (2**64, 2))),
        OVER,
        ["A.shape[0] is 18446744073709551616", "from -9223372036854775808"],
    ),
    ("ekf list y before the address test", lambda: ekf(y=[[1.0]], meas_addr=0), ATTR, ["y must be an array"]),
    # ekf: the dimension a defining array gives is the one most arrays agree on.
    ("ekf B for 3 states", lambda: ekf(B=np.ones((3, 1))), VALUE, ["B has shape (3, 1), expected (2, 1)"]),
    (
        "ekf A and B for 3 states",
        lambda: ekf(A=np.eye(3), B=np.ones((3, 1))),
        VALUE,
        ["x0 has shape (2,), expected (3,)"],
    ),
    ("ekf y columns vs R", lambda: ekf(R=np.eye(2)), VALUE, ["R has shape (2, 2), expected (1, 1)"]),
    (
        "ekf shape lies, arrays agree",
        lambda: ekf(A=Shaped(0.5 * E2, (3, 3))),
        VALUE,
        ["A.shape[0] is 3, expected 2, the n of A, B, x0 and P0"],
    ),
    (
        "ekf calib shape lies",
        lambda: ekf(calib_params=Shaped(np.ones(5), (6,))),
        VALUE,
        ["calib_params.shape[0] is 6, expected 5, the n_par of calib_params"],
    ),
    # ekf and ukf addresses.
    ("ekf jac_addr 2**64", lambda: ekf(jac_addr=2**64), OVER, ["jac_addr is 18446744073709551616", "address"]),
    ("ekf jac_addr -1", lambda: ekf(jac_addr=-1), OVER, ["can't convert negative value to size_t", "jac_addr is -1"]),
    ("ukf meas_addr 2**64", lambda: ukf(meas_addr=2**64), OVER, ["meas_addr is 18446744073709551616"]),
    (
        "ukf meas_addr -5",
        lambda: ukf(meas_addr=-5),
        OVER,
        ["can't convert negative value to size_t", "meas_addr is -5"],
    ),
    # Floats given as ints too large for one.
    ("kalman jitter", lambda: kalman(jitter=10**400), OVER, ["to float: jitter is an integer of 1329 bits"]),
    ("ukf kappa", lambda: ukf(kappa=-(10**400)), OVER, ["kappa is an integer of 1329 bits"]),
    ("lbfgsb pgtol", lambda: run_lbfgsb("rosenbrock", X, pgtol=10**400), OVER, ["pgtol is an integer"]),
    (
        "bound too large",
        lambda: run_lbfgsb("rosenbrock", X, [(0, 1), (None, 10**400)]),
        OVER,
        ["bounds[1][1] is an integer of 1329 bits, expected a float"],
    ),
    # kalman: nmk and T.
    ("kalman nmk array of two", lambda: kalman(nmk=np.array([2, 1])), INDEX, ["nmk must have three items", "got 2"]),
    ("kalman nmk by __getitem__", lambda: kalman(nmk=Items([2])), INDEX, ["nmk must have three items", "got 1 item"]),
    ("kalman nmk an int", lambda: kalman(nmk=3), TYPE, ["nmk must be a sequence of three integers", "got int"]),
    ("kalman nmk item huge", lambda: kalman(nmk=(2, 2**70, 1)), OVER, ["nmk[1] is 1180591620717411303424"]),
    ("kalman T huge", lambda: kalman(T=2**70), OVER, ["T is 1180591620717411303424"]),
    ("kalman T of 300 bits", lambda: kalman(T=-(2**299)), OVER, ["T is an integer of 300 bits"]),
    (
        "kalman nmk where the arrays agree",
        lambda: kalman(nmk=(3, 1, 1)),
        VALUE,
        ["nmk[0] is 3, expected 2, the n of A, B, C, x0 and P0"],
    ),
    ("kalman nmk k", lambda: kalman(nmk=(2, 1, 3)), VALUE, ["nmk[2] is 3, expected 1, the k of B and Q"]),
    ("kalman A for 3 states", lambda: kalman(A=np.eye(3)), VALUE, ["A has shape (3, 3), expected (2, 2)"]),
    (
        "kalman y columns",
        lambda: kalman(y=np.ones((2, 2))),
        VALUE,
        ["y has shape (2, 2), expected (2, 1) or more rows"],
    ),
    # ukf: the defining arrays blamed when they are the odd one out.
    (
        "ukf gx rows",
        lambda: ukf(gx=np.ones((2, 2))),
        VALUE,
        ["gx must have shape (n_ctrl, n_state).", "gx has shape (2, 2), expected (1, 2)"],
    ),
    (
        "ukf bx for 3 states",
        lambda: ukf(bx=np.ones((3, 1))),
        VALUE,
        ["bx must have shape (n_state, n_exog).", "bx has shape (3, 1), expected (2, 1)"],
    ),
    (
        "ukf hxx for 3 states",
        lambda: ukf(hxx=np.zeros((3, 3, 3))),
        VALUE,
        ["hxx has shape (3, 3, 3), expected (2, 2, 2)"],
    ),
    (
        "ukf Q vs bx",
        lambda: ukf(Q=np.eye(2)),
        VALUE,
        ["Q must have shape (n_exog, n_exog).", "Q has shape (2, 2), expected (1, 1)"],
    ),
    (
        "ukf steady state",
        lambda: ukf(steady_state=np.ones(2)),
        VALUE,
        ["steady_state must have shape (n_state + n_ctrl,).", "steady_state has shape (2,), expected (3,)"],
    ),
    (
        "ukf z0",
        lambda: ukf(z0=np.zeros(2)),
        VALUE,
        ["z0 must have shape (2 * n_state,).", "has shape (2,), expected (4,)"],
    ),
    (
        "ukf no state",
        lambda: ukf(hx=np.zeros((0, 0))),
        VALUE,
        ["hx must have at least one state. hx has shape (0, 0)."],
    ),
    (
        "ukf no observable",
        lambda: ukf(obs=np.zeros((3, 0))),
        VALUE,
        ["obs must have at least one observable column. obs has shape (3, 0)."],
    ),
    # optim: bounds of the wrong length or kind, every 32-bit integer, params.
    ("neldermead bounds short", lambda: run_neldermead("rosenbrock", X, [(0, 1)]), INDEX, ["bounds has 1 entry"]),
    ("neldermead bounds long", lambda: run_neldermead("rosenbrock", X, [(0, 1)] * 4), VALUE, ["bounds has 4 entries"]),
    ("bounds empty", lambda: run_lbfgsb("rosenbrock", X, []), INDEX, ["bounds has 0 entries, expected 2"]),
    (
        "bounds without length, short",
        lambda: run_lbfgsb("rosenbrock", X, Items([(0, 1)])),
        INDEX,
        ["bounds has 1 entry, expected 2"],
    ),
    (
        "bounds short, bad first pair",
        lambda: run_lbfgsb("rosenbrock", X, [(0, 1, 2)]),
        VALUE,
        ["too many values to unpack"],
    ),
    (
        "bounds long, bad pair",
        lambda: run_lbfgsb("rosenbrock", X, [(0, 1), (0,), (0, 1)]),
        VALUE,
        ["need more than 1 value to unpack"],
    ),
    ("bounds an int", lambda: run_lbfgsb("rosenbrock", X, 5), TYPE, ["bounds must be None or a sequence", "got int"]),
    (
        "bounds a generator",
        lambda: run_lbfgsb("rosenbrock", X, ((0, 1) for _ in range(2))),
        TYPE,
        ["bounds must be None or a sequence", "got generator"],
    ),
    (
        "lbfgsb m",
        lambda: run_lbfgsb("rosenbrock", X, m=2**31),
        OVER,
        ["value too large to convert to int", "m is 2147483648"],
    ),
    ("lbfgsb maxfun", lambda: run_lbfgsb("rosenbrock", X, maxfun=-(2**31) - 1), OVER, ["maxfun is -2147483649"]),
    ("lbfgsb maxls", lambda: run_lbfgsb("rosenbrock", X, maxls=2**70), OVER, ["maxls is 1180591620717411303424"]),
    ("neldermead maxiter", lambda: run_neldermead("rosenbrock", X, maxiter=2**40), OVER, ["maxiter is 1099511627776"]),
    (
        "neldermead maxfun float",
        lambda: run_neldermead("rosenbrock", X, maxfun=1e12),
        OVER,
        ["maxfun is 1000000000000"],
    ),
    ("quad params short", lambda: run_lbfgsb("quad", X, None, [1.0, 1.0, 0.0]), VALUE, ["at least 2*n = 4", "got 3"]),
    ("quad params None", lambda: run_neldermead("quad", X), VALUE, ["at least 2*n = 4", "got None"]),
    # arenas: the step plans, every 64-bit integer, the state tuple.
    (
        "step plan input_size an int",
        lambda: ar.allocate_arenas({"s": step(input_size=3)}, 5),
        ATTR,
        ["plan['s'].input_size must have n_float and n_int", "got int, which has no n_float"],
    ),
    (
        "step plan output_size lacks n_int",
        lambda: ar.allocate_arenas({"s": step(output_size=types.SimpleNamespace(n_float=1))}, 5),
        ATTR,
        ["plan['s'].output_size must have n_float and n_int", "which has no n_int"],
    ),
    (
        "step plan lacks n_retain",
        lambda: ar.allocate_arenas({7: types.SimpleNamespace(input_size=size(1, 1), output_size=size(1, 1))}, 5),
        ATTR,
        ["plan[7] must be a step buffer plan", "which has no n_retain"],
    ),
    (
        "step plan size huge",
        lambda: ar.allocate_arenas({"s": step(input_size=size(2**64, 1))}, 5),
        OVER,
        ["plan['s'].input_size.n_float is 18446744073709551616"],
    ),
    (
        "step plan n_retain huge",
        lambda: ar.allocate_arenas({"s": step(n_retain=2.0**70)}, 5),
        OVER,
        ["plan['s'].n_retain is 1180591620717411303424"],
    ),
    ("allocate n_rep", lambda: ar.allocate_arenas({}, 2**63), OVER, ["n_rep is 9223372036854775808"]),
    ("retention n_retain", lambda: ar.resolve_retention(-(2**63) - 1, 3), OVER, ["n_retain is -9223372036854775809"]),
    ("retention n_rep", lambda: ar.resolve_retention(1, 2**64), OVER, ["n_rep is 18446744073709551616"]),
    ("n_jobs", lambda: ar.resolve_n_workers(2**63), OVER, ["n_jobs is 9223372036854775808"]),
    ("n_rep attribute", lambda: setattr(ar.ArenaAllocation(), "n_rep", 2**63), OVER, ["n_rep is 9223372036854775808"]),
    (
        "n_workers in a state",
        lambda: ar.ArenaAllocation().__setstate__((None, None, 1, 2**63, None, None)),
        OVER,
        ["n_workers is 9223372036854775808"],
    ),
    (
        "checksum",
        lambda: ar.__pyx_unpickle_StepArenas(ar.StepArenas, 2**64, None),
        OVER,
        ["__pyx_checksum is 18446744073709551616"],
    ),
    (
        "state short",
        lambda: ar.StepArenas().__setstate__((None,) * 3),
        INDEX,
        ["StepArenas state tuple has 3 items, fewer than its 8 attributes"],
    ),
]


# Every argument of every entry point, its error as the start, then the
# argument and what was given. The name of a row is "<function> <argument>
# <what is wrong>"; test_every_argument_has_a_row checks that the rows cover
# every parameter.
A1 = np.ones(4)  # a 1-D array where a matrix belongs
M2 = np.ones((2, 2))  # a matrix where a vector belongs
RO = readonly(E2)
STEP_CHECKSUM, ALLOC_CHECKSUM = 0x18DCEE5, 0x196E636
NDIM = "Buffer has wrong number of dimensions"
RANK_2_1 = f"{NDIM} (expected 2, got 1): "
RANK_1_2 = f"{NDIM} (expected 1, got 2): "
RANK_3_1 = f"{NDIM} (expected 3, got 1): "
NOT_INT = "an integer is required: "
NOT_REAL = "must be real number, not str: "
AMBIGUOUS = "The truth value of an array with more than one element is ambiguous"


def rank_rows(fn_name, call, names, ndims):
    """A 1-D array where a matrix belongs, a matrix where a vector belongs."""
    rows = []
    for name, ndim in zip(names, ndims):
        bad, shape = (M2, "(2, 2)") if ndim == 1 else (A1, "(4,)")
        start = {1: RANK_1_2, 2: RANK_2_1, 3: RANK_3_1}[ndim]
        rows.append(
            (
                f"{fn_name} {name} rank",
                lambda c=call, n=name, b=bad: c(**{n: b}),
                VALUE,
                [f"{start}{name} has shape {shape}"],
            )
        )
    return rows


def flag_rows(fn_name, call, names):
    return [
        (
            f"{fn_name} {n} ambiguous",
            lambda c=call, n=n: c(**{n: np.ones(2)}),
            VALUE,
            [AMBIGUOUS, f": {n} is a float64 array of shape (2,)"],
        )
        for n in names
    ]


def real_rows(fn_name, call, names):
    return [(f"{fn_name} {n} str", lambda c=call, n=n: c(**{n: "x"}), TYPE, [f"{NOT_REAL}{n} is 'x'"]) for n in names]


def int_rows(fn_name, call, names):
    return [(f"{fn_name} {n} str", lambda c=call, n=n: c(**{n: "5"}), TYPE, [f"{NOT_INT}{n} is '5'"]) for n in names]


def lbfgsb(**kw):
    return run_lbfgsb(**dict(dict(objective="rosenbrock", x0=X), **kw))


def neldermead(**kw):
    return run_neldermead(**dict(dict(objective="rosenbrock", x0=X), **kw))


def x0_rows(fn_name, call):
    return [
        (
            f"{fn_name} x0 list",
            lambda: call(x0=[1.0, 2.0]),
            TYPE,
            [
                "a bytes-like object is required, not 'list': x0 is [1.0, 2.0], "
                "expected a writable one-dimensional C-contiguous float64 array"
            ],
        ),
        (
            f"{fn_name} x0 int64",
            lambda: call(x0=np.array([1, 2], dtype=np.int64)),
            VALUE,
            ["Buffer dtype mismatch, expected 'double' but got format", ": x0 is an int64 array of shape (2,)"],
        ),
        (f"{fn_name} x0 2-D", lambda: call(x0=np.ones((1, 2))), VALUE, [f"{RANK_1_2}x0 has shape (1, 2)"]),
        (
            f"{fn_name} x0 strided",
            lambda: call(x0=np.ones(4)[::2]),
            VALUE,
            ["ndarray is not C-contiguous: x0 is a non-contiguous float64 array of shape (2,)"],
        ),
        (
            f"{fn_name} x0 read-only",
            lambda: call(x0=readonly(X)),
            VALUE,
            ["buffer source array is read-only: x0 is a read-only float64 array of shape (2,)"],
        ),
        (f"{fn_name} x0 None", lambda: call(x0=None), VALUE, [f"{NDIM} (expected 1, got 0): x0 is None"]),
    ]


def bounds_rows(fn_name, call):
    return [
        (
            f"{fn_name} bounds short pair",
            lambda: call(bounds=[(-2.0,), (1.0, 2.0)]),
            VALUE,
            ["need more than 1 value to unpack: bounds[0] is (-2.0,), expected a (lo, hi) pair"],
        ),
        (
            f"{fn_name} bounds flat",
            lambda: call(bounds=[1.0, 2.0]),
            TYPE,
            ["'float' object is not iterable: bounds[0] is 1.0, expected a (lo, hi) pair"],
        ),
        (
            f"{fn_name} bounds long pair",
            lambda: call(bounds=[(0.0, 1.0), [0.0, 1.0, 2.0]]),
            VALUE,
            ["too many values to unpack (expected 2): bounds[1] is [0.0, 1.0, 2.0], expected a (lo, hi) pair"],
        ),
        (
            f"{fn_name} bounds str bound",
            lambda: call(bounds=[(0.0, 1.0), (None, "2")]),
            TYPE,
            [f"{NOT_REAL}bounds[1][1] is '2'"],
        ),
        (f"{fn_name} bounds an int", lambda: call(bounds=5), TYPE, ["bounds must be None or a sequence", "got int"]),
    ]


def params_rows(fn_name, call):
    return [
        (
            f"{fn_name} params 2-D",
            lambda: call(objective="quad", params=np.ones((2, 2))),
            VALUE,
            [f"{RANK_1_2}params has shape (2, 2)"],
        ),
        (
            f"{fn_name} params read-only",
            lambda: call(objective="quad", params=readonly([1.0, 1.0, 0.0, 0.0])),
            VALUE,
            ["buffer source array is read-only: params is a read-only float64 array of shape (4,)"],
        ),
        (
            f"{fn_name} params ragged",
            lambda: call(objective="quad", params=[[1.0], [1.0, 0.0]]),
            VALUE,
            ["inhomogeneous shape", "params is [[1.0], [1.0, 0.0]]."],
        ),
    ]


def objective_rows(fn_name, call):
    return [
        (
            f"{fn_name} objective int",
            lambda: call(objective=3),
            TYPE,
            ["Argument 'objective' has incorrect type (expected str, got int)"],
        ),
        (f"{fn_name} objective unknown", lambda: call(objective="Quad"), VALUE, ["unknown objective 'Quad'"]),
    ]


KALMAN_ARRAYS = ["A", "B", "C", "d", "Q", "R", "y", "x0", "P0"]
EKF_ARRAYS = ["A", "Q", "R", "x0", "P0"]  # B, y and calib_params: their shape is read first
UKF_ARRAYS = ["hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "steady_state", "params", "Q", "R", "obs", "z0", "P0"]
UKF_RANKS = [2, 2, 2, 3, 3, 1, 1, 1, 1, 2, 2, 2, 1, 2]

EVERY = [
    # kalman_hot_loop
    ("kalman_hot_loop T str", lambda: kalman(T="5"), TYPE, [f"{NOT_INT}T is '5'"]),
    ("kalman_hot_loop T negative", lambda: kalman(T=-1), VALUE, ["negative dimensions are not allowed: T is -1"]),
    ("kalman_hot_loop nmk item str", lambda: kalman(nmk=(2, "1", 1)), TYPE, [f"{NOT_INT}nmk[1] is '1'"]),
    (
        "kalman_hot_loop nmk negative",
        lambda: kalman(nmk=(2, -1, 1)),
        VALUE,
        ["negative dimensions are not allowed: nmk is (2, -1, 1)"],
    ),
    *rank_rows("kalman_hot_loop", kalman, KALMAN_ARRAYS, [2, 2, 2, 1, 2, 2, 2, 1, 2]),
    ("kalman_hot_loop d given A", lambda: kalman(d=KALMAN["A"]), VALUE, [f"{RANK_1_2}d has shape (2, 2)"]),
    (
        "kalman_hot_loop P0 None",
        lambda: kalman(P0=None),
        VALUE,
        [f"{RANK_2_1}P0 is None, which converts to an array of shape (1,)"],
    ),
    (
        "kalman_hot_loop A read-only",
        lambda: kalman(A=RO),
        VALUE,
        ["buffer source array is read-only: A is a read-only float64 array of shape (2, 2)"],
    ),
    (
        "kalman_hot_loop C not numbers",
        lambda: kalman(C=[["a", "b"]]),
        VALUE,
        ["could not convert string to float", ": C is [['a', 'b']]"],
    ),
    *flag_rows("kalman_hot_loop", kalman, ["symmetrize", "return_shocks", "store_history"]),
    *real_rows("kalman_hot_loop", kalman, ["jitter"]),
    (
        "kalman_hot_loop T missing",
        lambda: kalman_hot_loop(),
        TYPE,
        ["takes at least 13 positional arguments (0 given): T is missing"],
    ),
    # ekf_hot_loop
    *int_rows("ekf_hot_loop", ekf, ["meas_addr", "jac_addr"]),
    ("ekf_hot_loop meas_addr zero", lambda: ekf(meas_addr=0), VALUE, ["function addresses. meas_addr is 0."]),
    ("ekf_hot_loop jac_addr zero", lambda: ekf(jac_addr=0), VALUE, ["function addresses. jac_addr is 0."]),
    *rank_rows("ekf_hot_loop", ekf, EKF_ARRAYS, [2, 2, 2, 1, 2]),
    (
        "ekf_hot_loop B no shape",
        lambda: ekf(B=[[1.0], [1.0]]),
        ATTR,
        ["B must be an array of shape (n, k)", "got list"],
    ),
    ("ekf_hot_loop y 1-D", lambda: ekf(y=np.ones(3)), INDEX, ["y must have shape (T, m), got shape (3,)"]),
    (
        "ekf_hot_loop calib_params 2-D",
        lambda: ekf(calib_params=np.ones((5, 1))),
        VALUE,
        [f"{RANK_1_2}calib_params has shape (5, 1)"],
    ),
    *flag_rows("ekf_hot_loop", ekf, ["symmetrize", "compute_y_filt", "return_shocks", "store_history"]),
    *real_rows("ekf_hot_loop", ekf, ["jitter"]),
    (
        "ekf_hot_loop P0 missing",
        lambda: ekf_hot_loop(*list(EKF.values())[:9]),
        TYPE,
        ["takes at least 12 positional arguments (9 given): P0 is missing"],
    ),
    # ukf_hot_loop
    *int_rows("ukf_hot_loop", ukf, ["meas_addr"]),
    ("ukf_hot_loop meas_addr zero", lambda: ukf(meas_addr=0), VALUE, ["function address. meas_addr is 0."]),
    *rank_rows("ukf_hot_loop", ukf, UKF_ARRAYS, UKF_RANKS),
    *flag_rows("ukf_hot_loop", ukf, ["symmetrize", "store_history"]),
    *real_rows("ukf_hot_loop", ukf, ["alpha", "beta", "kappa", "jitter"]),
    # run_lbfgsb and run_neldermead
    *objective_rows("run_lbfgsb", lbfgsb),
    *x0_rows("run_lbfgsb", lbfgsb),
    *bounds_rows("run_lbfgsb", lbfgsb),
    *params_rows("run_lbfgsb", lbfgsb),
    *int_rows("run_lbfgsb", lbfgsb, ["m", "maxiter", "maxfun", "maxls"]),
    *real_rows("run_lbfgsb", lbfgsb, ["factr", "pgtol", "fd_step"]),
    (
        "run_lbfgsb x0 missing",
        lambda: run_lbfgsb("quad"),
        TYPE,
        ["takes at least 2 positional arguments (1 given): x0 is missing"],
    ),
    *objective_rows("run_neldermead", neldermead),
    *x0_rows("run_neldermead", neldermead),
    *bounds_rows("run_neldermead", neldermead),
    *params_rows("run_neldermead", neldermead),
    *int_rows("run_neldermead", neldermead, ["maxiter", "maxfun"]),
    *real_rows("run_neldermead", neldermead, ["xatol", "fatol"]),
    ("run_neldermead objective missing", lambda: run_neldermead(x0=X), TYPE, ["(0 given): objective is missing"]),
    # _arenas functions
    ("resolve_retention n_retain str", lambda: ar.resolve_retention("1", 3), TYPE, [f"{NOT_INT}n_retain is '1'"]),
    (
        "resolve_retention n_retain below -1",
        lambda: ar.resolve_retention(-2, 3),
        VALUE,
        ["non-negative. n_retain is -2."],
    ),
    (
        "resolve_retention n_rep zero",
        lambda: ar.resolve_retention(0, 0),
        VALUE,
        ["n_rep must be positive. n_rep is 0."],
    ),
    ("resolve_retention n_rep missing", lambda: ar.resolve_retention(1), TYPE, ["(1 given): n_rep is missing"]),
    (
        "resolve_n_workers n_jobs float",
        lambda: ar.resolve_n_workers(2.0),
        TYPE,
        ["n_jobs must be an integer or None. n_jobs is 2.0."],
    ),
    (
        "allocate_arenas plan list",
        lambda: ar.allocate_arenas([], 3),
        TYPE,
        ["Argument 'plan' has incorrect type (expected dict, got list)"],
    ),
    (
        "allocate_arenas plan None",
        lambda: ar.allocate_arenas(None, 3),
        TYPE,
        ["'NoneType' is not iterable: plan is None, expected a dict"],
    ),
    ("allocate_arenas n_rep str", lambda: ar.allocate_arenas({}, "3"), TYPE, [f"{NOT_INT}n_rep is '3'"]),
    ("allocate_arenas n_rep zero", lambda: ar.allocate_arenas({}, 0), VALUE, ["n_rep must be positive. n_rep is 0."]),
    (
        "allocate_arenas n_jobs str",
        lambda: ar.allocate_arenas({}, 3, "2"),
        TYPE,
        ["n_jobs must be an integer or None. n_jobs is '2'."],
    ),
    (
        "allocate_arenas plan entry size str",
        lambda: ar.allocate_arenas({"s": step(output_size=size("4", 1))}, 3),
        TYPE,
        [f"{NOT_INT}plan['s'].output_size.n_float is '4'"],
    ),
    (
        "__pyx_unpickle_StepArenas __pyx_type int",
        lambda: ar.__pyx_unpickle_StepArenas(3, STEP_CHECKSUM, None),
        TYPE,
        [": __pyx_type is 3"],
    ),
    (
        "__pyx_unpickle_StepArenas __pyx_checksum str",
        lambda: ar.__pyx_unpickle_StepArenas(ar.StepArenas, "1", None),
        TYPE,
        [f"{NOT_INT}__pyx_checksum is '1'"],
    ),
    (
        "__pyx_unpickle_StepArenas __pyx_state list",
        lambda: ar.__pyx_unpickle_StepArenas(ar.StepArenas, STEP_CHECKSUM, []),
        TYPE,
        ["Argument '__pyx_state' has incorrect type (expected tuple, got list)"],
    ),
    (
        "__pyx_unpickle_ArenaAllocation __pyx_type a class",
        lambda: ar.__pyx_unpickle_ArenaAllocation(ar.StepArenas, ALLOC_CHECKSUM, None),
        TYPE,
        ["is not a subtype of", ": __pyx_type is <class 'Vantorelimax._ckernels.monte_carlo._arenas.StepArenas'>"],
    ),
    (
        "__pyx_unpickle_ArenaAllocation __pyx_checksum float",
        lambda: ar.__pyx_unpickle_ArenaAllocation(ar.ArenaAllocation, 1.5, None),
        (pickle.PickleError,),
        ["Incompatible checksums (0x1 vs (0x196e636, 0x98c7098, 0x3fbd9a2)"],
    ),
    (
        "__pyx_unpickle_ArenaAllocation __pyx_state missing",
        lambda: ar.__pyx_unpickle_ArenaAllocation(ar.ArenaAllocation, ALLOC_CHECKSUM),
        TYPE,
        ["(2 given): __pyx_state is missing"],
    ),
    # _arenas classes: the attributes that take only some values, and __setstate__
    (
        "ArenaAllocation n_rep str",
        lambda: setattr(ar.ArenaAllocation(), "n_rep", "3"),
        TYPE,
        [f"{NOT_INT}n_rep is '3'"],
    ),
    (
        "ArenaAllocation n_workers None",
        lambda: setattr(ar.ArenaAllocation(), "n_workers", None),
        TYPE,
        [f"{NOT_INT}n_workers is None"],
    ),
    (
        "ArenaAllocation plan list",
        lambda: setattr(ar.ArenaAllocation(), "plan", [1]),
        TYPE,
        ["Expected dict, got list: plan is [1], expected a dict or None"],
    ),
    (
        "ArenaAllocation steps int",
        lambda: setattr(ar.ArenaAllocation(), "steps", 3),
        TYPE,
        ["Expected dict, got int: steps is 3, expected a dict or None"],
    ),
    (
        "ArenaAllocation __pyx_state None",
        lambda: ar.ArenaAllocation().__setstate__(None),
        TYPE,
        ["declared 'not None': __pyx_state is None, expected a tuple"],
    ),
    (
        "ArenaAllocation __pyx_state n_rep str",
        lambda: ar.ArenaAllocation().__setstate__((None, None, "x", 1, None, None)),
        TYPE,
        [f"{NOT_INT}n_rep is 'x'"],
    ),
    (
        "ArenaAllocation __pyx_state plan list",
        lambda: ar.ArenaAllocation().__setstate__((None, None, 1, 1, [], None)),
        TYPE,
        ["Expected dict, got list: plan is [], expected a dict or None"],
    ),
    (
        "StepArenas __pyx_state list",
        lambda: ar.StepArenas().__setstate__([None] * 8),
        TYPE,
        ["Expected tuple, got list: __pyx_state is [None, None, None, None, None, None, None, None], expected a tuple"],
    ),
    (
        "StepArenas __pyx_state missing",
        lambda: ar.StepArenas().__setstate__(),
        TYPE,
        ["(0 given): __pyx_state is missing"],
    ),
]


def check_error(fn, types_, words):
    with pytest.raises(types_[0]) as info:
        fn()
    for t in types_[1:]:
        assert isinstance(info.value, t)
    for w in words:
        assert w in str(info.value)
    return info.value


@cases("fn,types_,words", ISSUE)
def test_issue_calls(fn, types_, words):
    check_error(fn, types_, words)


@cases("fn,types_,words", SIBLINGS)
def test_sibling_arguments(fn, types_, words):
    check_error(fn, types_, words)


@cases("fn,types_,words", EVERY)
def test_every_argument(fn, types_, words):
    check_error(fn, types_, words)


def test_every_argument_has_a_row():
    """Each parameter of each function, and each attribute of the classes that
    takes only some values, has a row in EVERY naming it."""
    import inspect

    functions = [kalman_hot_loop, ekf_hot_loop, ukf_hot_loop, run_lbfgsb, run_neldermead]
    functions += [ar.resolve_retention, ar.resolve_n_workers, ar.allocate_arenas]
    functions += [ar.__pyx_unpickle_StepArenas, ar.__pyx_unpickle_ArenaAllocation]
    want = {(f.__name__, p) for f in functions for p in inspect.signature(f).parameters}
    want |= {("ArenaAllocation", a) for a in ("n_rep", "n_workers", "plan", "steps", "__pyx_state")}
    want |= {("StepArenas", "__pyx_state")}
    have = {tuple(row[0].split()[:2]) for row in EVERY}
    assert want - have == set()


def test_good_calls_run():
    assert kalman()[0] == ekf()[0] == ukf()[0] == 0
    # The conventions that stay: integers given as floats are truncated.
    assert kalman(T=2.9)[1][-1] == kalman()[1][-1]
    a, b = run_neldermead("rosenbrock", X, maxiter=2.9), run_neldermead("rosenbrock", X, maxiter=2)
    assert a["nit"] == b["nit"] and np.array_equal(a["x"], b["x"])
    # bounds of exactly n entries, as a list or through __getitem__ alone.
    r = run_lbfgsb("double_well", np.array([3.0, -3.0]), Items([(1.5, None), (None, -1.5)]))
    np.testing.assert_allclose(r["x"], [1.5, -1.5], atol=1e-8)
    assert run_lbfgsb("rosenbrock", np.zeros(0), [])["status"] == 7


@pytest.mark.parametrize(
    "fn,words",
    [
        (lambda: kalman(A=np.ones(4)), "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (lambda: ekf(Q=None), "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (lambda: run_lbfgsb("rosenbrock", np.ones(2, dtype=np.float32)), "dtype mismatch"),
        (lambda: run_lbfgsb("rosenbrock", [1.0, 2.0]), None),
    ],
)
def test_buffer_arguments_keep_their_messages(fn, words):
    with pytest.raises((ValueError, TypeError)) as info:
        fn()
    assert type(info.value) in (ValueError, TypeError)
    assert words is None or words in str(info.value)


def test_compat_types():
    e = check_error(lambda: ekf(A=[[1.0]]), ATTR, [])
    i = check_error(lambda: kalman(nmk=(1,)), INDEX, [])
    assert type(e).__name__ == "ArgumentTypeError" and type(i).__name__ == "ArgumentValueError"
    assert type(e).__module__ == "Vantorelimax._ckernels.kalman._kalman"
    # One class per module, made once and reused.
    assert type(check_error(lambda: ekf(B=None), ATTR, [])) is type(e)
    o = check_error(lambda: run_lbfgsb("rosenbrock", X, [(0, 1)]), INDEX, [])
    assert type(o).__module__ == "Vantorelimax._ckernels.optim._optim"
    # The classes are no module attributes: pickled, they come back as the new type.
    for err, new in ((e, TypeError), (i, ValueError), (o, ValueError)):
        back = pickle.loads(pickle.dumps(err))
        assert type(back) is new and back.args == err.args


def _swallow(fn):
    try:
        fn()
    except (TypeError, ValueError, OverflowError, pickle.PickleError):
        pass


# Objects of this module's own that the calls above pass (arrays, tuples,
# floats and large ints made here; the small ints, bools and None they also
# pass are shared by the whole interpreter), and the module globals the entry
# points look up.
WATCHED = [
    o for o in (*KALMAN.values(), *EKF.values(), *UKF.values(), *KALMAN["nmk"], X, A1, M2, RO) if watchable(o)
] + [np, np.float64, np.int64, np.zeros, np.empty, np.full, np.ascontiguousarray, ar.resolve_retention, ar.StepArenas]


@cases("fn,types_,words", ISSUE + SIBLINGS + EVERY)
def test_error_paths_keep_reference_counts(fn, types_, words):
    """A failing call keeps no reference to what it was given or looked up."""
    for _ in range(3):
        _swallow(fn)
    gc.collect()
    before = [sys.getrefcount(o) for o in WATCHED]
    for _ in range(20):
        _swallow(fn)
    gc.collect()
    assert [sys.getrefcount(o) for o in WATCHED] == before


def test_replaced_resolve_retention(monkeypatch):
    monkeypatch.setattr(ar, "resolve_retention", lambda n_retain, n_rep: ([0], [0, -1]))
    check_error(lambda: ar.allocate_arenas({"s": step()}, 2), ATTR, ["retained_reps is a list, which has no shape"])
    monkeypatch.setattr(ar, "resolve_retention", lambda n_retain, n_rep: (np.int64(1), np.zeros(2, np.int64)))
    check_error(lambda: ar.allocate_arenas({"s": step()}, 2), INDEX, ["retained_reps has shape (), not one dimension"])
