"""Argument errors that name the argument at fault across the three modules:
arguments of the wrong kind, shapes that disagree, sequences of the wrong
length and integers out of range. Errors once raised as AttributeError or
IndexError are TypeError or ValueError now, and still the old type too."""

import gc
import pickle
import sys
import types

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop, ukf_hot_loop
from Vantorelimax._ckernels.optim._optim import run_lbfgsb, run_neldermead

from error_tables import caller, cases
from native import address
from test_kalman import GOOD

E2 = np.eye(2)
KALMAN = GOOD  # the valid linear filter call of test_kalman.py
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
    jitter=0.0,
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
    alpha=0.5,
    beta=2.0,
    kappa=0.0,
    jitter=0.0,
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
    except (TypeError, ValueError, OverflowError):
        pass


WATCHED = [
    *KALMAN.values(),
    *EKF.values(),
    *UKF.values(),
    X,
    np,
    np.float64,
    np.int64,
    np.zeros,
    np.empty,
    np.ascontiguousarray,
    ar.resolve_retention,
    ar.StepArenas,
]


@cases("fn,types_,words", ISSUE + SIBLINGS)
def test_error_paths_keep_reference_counts(fn, types_, words):
    for _ in range(3):
        _swallow(fn)
    gc.collect()
    before = [sys.getrefcount(o) for o in WATCHED]
    for _ in range(100):
        _swallow(fn)
    gc.collect()
    assert [sys.getrefcount(o) for o in WATCHED] == before


def test_replaced_resolve_retention(monkeypatch):
    monkeypatch.setattr(ar, "resolve_retention", lambda n_retain, n_rep: ([0], [0, -1]))
    check_error(lambda: ar.allocate_arenas({"s": step()}, 2), ATTR, ["retained_reps is a list, which has no shape"])
    monkeypatch.setattr(ar, "resolve_retention", lambda n_retain, n_rep: (np.int64(1), np.zeros(2, np.int64)))
    check_error(lambda: ar.allocate_arenas({"s": step()}, 2), INDEX, ["retained_reps has shape (), not one dimension"])
