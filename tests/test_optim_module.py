"""The _optim entry points: argument handling, bounds parsing, the built-in
objectives and the result dictionary."""

import ctypes
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.optimize import minimize
from Vantorelimax._ckernels.optim._optim import run_lbfgsb, run_neldermead

from error_tables import cases, check_raises, errors, readonly
from Vantorelimax._ckernels.optim import _optim

KEYS = ["x", "fun", "nfev", "nit", "success", "status", "message"]
RUNNERS = [run_lbfgsb, run_neldermead]


def test_module_surface():
    assert [k for k in vars(_optim) if not k.startswith("__")] == ["np", "run_lbfgsb", "run_neldermead"]
    assert _optim.__test__ == {}
    assert run_lbfgsb.__defaults__ == (None, None, 10, 15000, 15000, 20, 1e7, 1e-5, 0.0)
    assert run_neldermead.__defaults__ == (None, None, 0, 0, 1e-4, 1e-4)
    assert run_lbfgsb.__module__ == "Vantorelimax._ckernels.optim._optim"
    assert "L-BFGS-B" in run_lbfgsb.__doc__ and "Nelder-Mead" in run_neldermead.__doc__
    assert "200*n" in run_neldermead.__doc__


@pytest.mark.parametrize("run", RUNNERS)
def test_x0_with_a_native_byte_order_mark(run):
    # ctypes exports its doubles as format '<d', the native float64 on x86-64.
    x0 = (ctypes.c_double * 2)(-1.2, 1.0)
    assert memoryview(x0).format == "<d"
    got, want = run("rosenbrock", x0), run("rosenbrock", np.array([-1.2, 1.0]))
    assert np.array_equal(got.pop("x"), want.pop("x")) and got == want


@pytest.mark.parametrize("run", RUNNERS)
def test_result_dictionary(run):
    x0 = np.array([-1.2, 1.0])
    r = run("rosenbrock", x0)
    assert list(r) == KEYS
    assert type(r["success"]) is bool and r["success"]
    assert type(r["nfev"]) is int and type(r["status"]) is int and type(r["fun"]) is float
    assert r["x"] is not x0 and list(x0) == [-1.2, 1.0]
    np.testing.assert_allclose(r["x"], [1.0, 1.0], atol=1e-3)


def test_lbfgsb_against_scipy():
    x0 = np.array([-1.2, 1.0, 0.5, -0.3])
    r = run_lbfgsb("rosenbrock", x0)
    ref = minimize(lambda x: float(np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)), x0, method="L-BFGS-B")
    assert r["status"] == 4 and r["message"] == "CONVERGENCE"
    np.testing.assert_allclose(r["x"], ref.x, atol=1e-4)


OBJECTIVE_VALUES = [
    ("rosenbrock", [1.5], None, 0.0),  # n = 1: identically 0
    ("rosenbrock", [0.0, 1.0], None, 101.0),
    ("double_well", [2.0, 0.0], None, 10.0),
    ("quad", [1.0, 3.0], [2.0, 4.0, 0.0, 1.0], 0.5 * 2 * 1 + 0.5 * 4 * 4),
    ("rosen_halfplane", [-0.5, 1.0], None, np.inf),
    ("rosen_halfplane", [-0.0, 1.0], None, 101.0),  # -0.0 is not negative
]


@pytest.mark.parametrize("name,x,params,value", OBJECTIVE_VALUES)
def test_objective_values(name, x, params, value):
    # One evaluation budget: the start point is the only point evaluated.
    r = run_neldermead(name, np.array(x), None, params, maxfun=1)
    assert r["fun"] == value and r["nfev"] == 1


def test_quad_minimum_is_the_centre():
    params = np.array([1.0, 10.0, 100.0, 1.0, -2.0, 3.0])
    for run in RUNNERS:
        r = run("quad", np.zeros(3), None, params)
        np.testing.assert_allclose(r["x"], [1.0, -2.0, 3.0], atol=1e-3)


def test_bounds_parsing():
    # Codes 1, 3, 2 and an L-BFGS-B solution on the binding bounds.
    r = run_lbfgsb("double_well", np.array([3.0, -3.0, 0.5]), [(1.5, None), (None, -1.5), (0.2, 0.4)])
    np.testing.assert_allclose(r["x"], [1.5, -1.5, 0.4], atol=1e-8)
    # Pairs as NumPy rows and generators; (None, None) is free.
    bounds = [np.array([1.5, 4.0]), (v for v in (None, -1.5)), (None, None)]
    r2 = run_lbfgsb("double_well", np.array([3.0, -3.0, 0.5]), bounds)
    np.testing.assert_allclose(r2["x"], [1.5, -1.5, 1.0], atol=1e-5)
    r3 = run_neldermead("double_well", np.array([0.5, 0.5]), [(None, None), (None, None)])
    r4 = run_neldermead("double_well", np.array([0.5, 0.5]))
    assert r3["nfev"] == r4["nfev"] and np.array_equal(r3["x"], r4["x"])


@pytest.mark.parametrize("run", RUNNERS)
def test_empty_start(run):
    r = run("rosenbrock", np.zeros(0))
    assert list(r) == KEYS and r["x"].shape == (0,) and r["success"] is False
    if run is run_lbfgsb:
        assert (r["status"], r["message"]) == (7, "ERROR: invalid input")
    else:
        assert (r["status"], r["message"]) == (-2, "ERROR: n must be >= 1") and np.isnan(r["fun"])


X = np.array([1.0, 2.0])
ERRORS = [
    (
        "too many",
        lambda: run_lbfgsb("quad", X, *range(10)),
        TypeError,
        "run_lbfgsb() takes at most 11 positional arguments (12 given)",
    ),
    (
        "too many nm",
        lambda: run_neldermead("quad", X, *range(7)),
        TypeError,
        "run_neldermead() takes at most 8 positional arguments (9 given)",
    ),
    (
        "missing",
        lambda: run_neldermead("quad"),
        TypeError,
        "run_neldermead() takes at least 2 positional arguments (1 given)",
    ),
    (
        "unexpected",
        lambda: run_lbfgsb("quad", X, tol=1),
        TypeError,
        "run_lbfgsb() got an unexpected keyword argument 'tol'",
    ),
    (
        "repeated",
        lambda: run_lbfgsb("quad", X, x0=X),
        TypeError,
        "run_lbfgsb() got multiple values for keyword argument 'x0'",
    ),
    ("x0 read-only", lambda: run_lbfgsb("rosenbrock", readonly([1.0, 2.0])), ValueError, "read-only"),
    ("x0 float32", lambda: run_lbfgsb("rosenbrock", np.ones(2, dtype=np.float32)), ValueError, "dtype mismatch"),
    ("x0 big-endian", lambda: run_lbfgsb("rosenbrock", np.ones(2, dtype=">f8")), ValueError, "got format '>d'"),
    ("x0 strided", lambda: run_lbfgsb("rosenbrock", np.ones(6)[::2]), ValueError, "contiguous"),
    (
        "x0 2-D",
        lambda: run_lbfgsb("rosenbrock", np.ones((2, 2))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("x0 list", lambda: run_lbfgsb("rosenbrock", [1.0, 2.0]), TypeError, None),
    (
        "x0 None",
        lambda: run_lbfgsb("rosenbrock", None),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 0)",
    ),
    ("maxiter str", lambda: run_lbfgsb("rosenbrock", X, maxiter="5"), TypeError, "an integer is required"),
    (
        "maxiter big",
        lambda: run_neldermead("rosenbrock", X, maxiter=2**40),
        OverflowError,
        "value too large to convert to int",
    ),
    ("xatol str", lambda: run_neldermead("rosenbrock", X, xatol="x"), TypeError, None),
    (
        "objective int",
        lambda: run_lbfgsb(3, X),
        TypeError,
        "Argument 'objective' has incorrect type (expected str, got int)",
    ),
    (
        "objective subclass",
        lambda: run_lbfgsb(type("S", (str,), {})("quad"), X),
        TypeError,
        "Argument 'objective' has incorrect type (expected str, got S)",
    ),
    ("unknown", lambda: run_lbfgsb("Quad", X), ValueError, "unknown objective 'Quad'"),
    ("unknown None", lambda: run_neldermead(None, X), ValueError, "unknown objective None"),
    # The bounds are parsed before the name is examined.
    (
        "bad bound first",
        lambda: run_lbfgsb("nope", X, [(0, 1, 2), (0, 1)]),
        ValueError,
        "too many values to unpack (expected 2)",
    ),
    ("short pair", lambda: run_lbfgsb("quad", X, [(0,), (0, 1)]), ValueError, "need more than 1 value to unpack"),
    ("empty pair", lambda: run_lbfgsb("quad", X, [iter(()), (0, 1)]), ValueError, "need more than 0 values to unpack"),
    ("short bounds", lambda: run_lbfgsb("quad", X, [(0, 1)]), IndexError, None),
    ("bounds not indexable", lambda: run_lbfgsb("quad", X, 5), TypeError, None),
    ("bound not float", lambda: run_lbfgsb("quad", X, [("a", 1), (0, 1)]), TypeError, None),
    (
        "params 2-D",
        lambda: run_lbfgsb("quad", X, None, np.ones((2, 2))),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    ("params read-only", lambda: run_lbfgsb("quad", X, None, readonly([1, 1, 0, 0])), ValueError, "read-only"),
    # quad reads 2n parameters: a shorter or missing params is refused before the driver.
    ("quad no params", lambda: run_lbfgsb("quad", X), ValueError, "at least 2*n = 4 values"),
    (
        "quad short params",
        lambda: run_neldermead("quad", X, None, [1.0, 1.0, 0.0]),
        ValueError,
        "at least 2*n = 4 values",
    ),
]


@errors(ERRORS)
def test_argument_errors(fn, exc, msg):
    check_raises(fn, exc, msg)


def test_accepted_conversions():
    a = run_neldermead("rosenbrock", np.array([-1.2, 1.0]), maxiter=2.9)
    b = run_neldermead("rosenbrock", np.array([-1.2, 1.0]), maxiter=2)
    assert a["nit"] == b["nit"] == 2 and a["status"] == 2
    c = run_lbfgsb("rosenbrock", np.array([-1.2, 1.0]), factr=10**7, pgtol=np.float32(1e-5))
    assert c["status"] == 4
    # params already a writable float64 array is used in place, other forms are converted.
    p = np.array([1.0, 1.0, 2.0, -1.0])
    r1 = run_lbfgsb("quad", np.zeros(2), None, p)
    r2 = run_lbfgsb("quad", np.zeros(2), None, [1, 1, 2, -1])
    assert np.array_equal(r1["x"], r2["x"])


def test_fd_step_infinite():
    x0 = np.array([-1.2, 1.0])
    r = run_lbfgsb("rosenbrock", x0, fd_step=math.inf)
    assert (r["status"], r["message"], r["success"]) == (7, "ERROR: invalid input", False)
    assert (r["nfev"], r["nit"], r["fun"]) == (0, 0, 0.0) and r["x"].tolist() == [-1.2, 1.0]
    # -inf, like every step <= 0, selects the automatic step
    a, b = run_lbfgsb("rosenbrock", x0, fd_step=-math.inf), run_lbfgsb("rosenbrock", x0)
    assert a.pop("x").tolist() == b.pop("x").tolist() and a == b and a["status"] == 4


NONFINITE_STARTS = [
    ("rosen_halfplane", [-0.5, 1.0], None, math.inf, [-0.5, 1.0]),
    ("rosenbrock", [math.nan, 1.0], None, math.nan, [math.nan, 1.0]),
    ("double_well", [0.5, -math.inf], None, math.inf, [0.5, -math.inf]),
    # projected onto the infinite lower bound before the first evaluation
    ("double_well", [0.5, 0.5], [(math.inf, None), (None, None)], math.inf, [math.inf, 0.5]),
]


@pytest.mark.parametrize("name,x0,bounds,fun,x", NONFINITE_STARTS)
@pytest.mark.parametrize("pgtol", [1e-5, 0.0, -1.0])
def test_lbfgsb_nonfinite_start_value(name, x0, bounds, fun, x, pgtol):
    start = np.array(x0)
    r = run_lbfgsb(name, start, bounds, pgtol=pgtol)
    assert (r["status"], r["message"], r["success"]) == (8, "ABNORMAL: line search failed", False)
    assert (r["nfev"], r["nit"]) == (1, 0)
    assert r["fun"] == fun or (math.isnan(fun) and math.isnan(r["fun"]))
    np.testing.assert_array_equal(r["x"], x)
    np.testing.assert_array_equal(start, x0)


@pytest.mark.parametrize("bounds", [[(None, None), (3.0, 1.0)], [(2.0, 1.0), (0.0, 1.0)]])
@pytest.mark.parametrize("run", RUNNERS)
def test_empty_box(run, bounds):
    x0 = np.array([0.5, 2.0])
    r = run("rosenbrock", x0, bounds)
    assert list(r) == KEYS and r["success"] is False and (r["nfev"], r["nit"]) == (0, 0)
    assert r["x"] is not x0 and r["x"].tolist() == x0.tolist() == [0.5, 2.0]
    if run is run_lbfgsb:
        assert (r["status"], r["message"], r["fun"]) == (7, "ERROR: invalid input", 0.0)
    else:
        assert (r["status"], r["message"]) == (-3, "ERROR: lower bound above upper bound")
        assert np.isnan(r["fun"])


@pytest.mark.parametrize("run", RUNNERS)
def test_one_sided_bounds_are_no_empty_box(run):
    # (3, None) leaves hi = 0 below lo = 3 and (None, -2) lo = 0 above hi = -2:
    # sides the codes 1 and 3 never read.
    r = run("double_well", np.array([4.0, -4.0]), [(3.0, None), (None, -2.0)])
    assert r["status"] in (0, 4) and r["success"]
    np.testing.assert_allclose(r["x"], [3.0, -2.0], atol=1e-3)


# ---------------------------------------------------------------------------
# The working copy of x0 comes from np.array (the module global, which a
# caller may replace). A copy that is not what the driver walks through is
# refused. These run in a child interpreter: without the checks the driver
# overruns the copy.

CHILD_PRELUDE = """
import array
import numpy as np
from Vantorelimax._ckernels.optim import _optim


class Shrinking:
    \"\"\"Exports 4096 doubles the first time its buffer is asked for, then 1.\"\"\"
    def __init__(self):
        self.calls = 0

    def __buffer__(self, flags):
        self.calls += 1
        return memoryview(array.array("d", [0.5] * (4096 if self.calls == 1 else 1)))


class FakeNp:
    \"\"\"numpy, except that array() returns what make(x0) builds.\"\"\"
    def __init__(self, make):
        self.make = make

    def __getattr__(self, name):
        return getattr(np, name)

    def array(self, obj, dtype=None, copy=True):
        return self.make(obj)


def report(run, *args, **kw):
    try:
        r = run(*args, **kw)
    except Exception as e:
        print("raised", type(e).__name__, e)
    else:
        print("returned", r["status"], r["message"], r["fun"], len(r["x"]))
"""


def run_child(code):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ on classes needs Python 3.12")
@pytest.mark.parametrize("run", ["run_lbfgsb", "run_neldermead"])
def test_x0_whose_buffer_shrinks_between_reads(run):
    out = run_child(f"report(_optim.{run}, 'rosenbrock', Shrinking(), maxiter=3)")
    assert out == "raised ValueError the copy of x0 from np.array holds 1 values, not the 4096 of x0"


COPIES = [
    # what the replaced np.array returns for an x0 of 3 values
    ("shorter", "np.zeros(1)", "ValueError the copy of x0 from np.array holds 1 values, not the 3"),
    ("longer", "np.zeros(4096)", "ValueError the copy of x0 from np.array holds 4096 values, not the 3"),
    (
        "float32",
        "np.zeros(3, np.float32)",
        "TypeError np.array returned a buffer of format 'f' (itemsize 4), not float64",
    ),
    ("int64", "np.zeros(3, np.int64)", "TypeError np.array returned a buffer of format 'l' (itemsize 8), not float64"),
    ("bytes", "bytes(24)", "TypeError np.array returned a buffer of format 'B' (itemsize 1), not float64"),
    ("read-only", "np.frombuffer(bytes(24))", "ValueError np.array returned a read-only array"),
    ("strided", "np.zeros(6)[::2]", "ValueError np.array returned an array that is not C-contiguous"),
    ("2-D", "np.zeros((3, 1))", "ValueError Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("no buffer", "[0.0, 0.0, 0.0]", "TypeError"),
]


@pytest.mark.parametrize("run", ["run_lbfgsb", "run_neldermead"])
@cases("make,outcome", COPIES)
def test_copy_of_x0_from_a_replaced_np(run, make, outcome):
    out = run_child(f"""
        _optim.np = FakeNp(lambda x0: {make})
        report(_optim.{run}, "double_well", np.array([3.0, -2.0, 0.5]))
    """)
    assert out.startswith("raised " + outcome)


def test_honest_replaced_np_is_accepted():
    out = run_child("""
        _optim.np = FakeNp(lambda x0: np.array(x0, dtype=np.float64, copy=True))
        report(_optim.run_lbfgsb, "double_well", np.array([3.0, -2.0, 0.5]))
    """)
    assert out.startswith("returned 4 CONVERGENCE") and out.endswith(" 3")


def test_nan_factr_without_limits_is_refused():
    # No limit would end a run whose reduction test can never pass: refused
    # before anything is evaluated (in a child, as a hang would stall the suite).
    out = run_child(
        """
        import math
        r = _optim.run_lbfgsb("rosenbrock", np.array([-1.2, 1.0]), None, None, 5, 0, 0, 20, math.nan, 0.0, 0.0)
        print(r["status"], r["message"], r["success"], r["nfev"], r["nit"], r["x"].tolist())
        """
    )
    assert out == "7 ERROR: invalid input False 0 0 [-1.2, 1.0]"
