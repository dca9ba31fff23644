"""Run the extended Kalman filter with a measurement function written in Python.

ekf_hot_loop takes the addresses of two compiled functions of the C signature
    void f(const double *x, const double *params, double *out)
the measurement, writing the m predicted observables from the n states, and its
Jacobian, writing the m x n matrix of derivatives row by row. ctypes.CFUNCTYPE
makes such a function from a Python one, and ctypes.cast gives its address.

The filter releases the interpreter lock around its loop. A ctypes callback
takes the lock back for each call and releases it on return (ctypes does so for
every callback), so a Python measurement is safe, only slow: every call runs
through the interpreter, several times per period. For speed, compile the two
functions (in C, say) and pass their addresses in the same way. Either way, keep
the function objects alive while the filter runs: their address is all that the
filter is given.
"""

import ctypes
import math

import numpy as np
from Vantorelimax._ckernels.kalman._kalman import ekf_hot_loop, kalman_hot_loop

MEAS_FN = ctypes.CFUNCTYPE(
    None, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)
)


def address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


# Two states: x_t = A x_{t-1} + B e_t. Two observables, nonlinear in the states:
#   y1 = p0 * exp(x1),   y2 = x1 + p1 * (x2 + x2**3 / 3),   plus noise of covariance R.
n, m, k, T = 2, 2, 2, 200
A = np.array([[0.8, 0.1], [0.0, 0.6]])
B = np.eye(2)
Q = np.diag([0.04, 0.09])
R = np.diag([0.01, 0.02])
params = np.array([1.5, 0.5])


@MEAS_FN
def measure(x, p, out):
    out[0] = p[0] * math.exp(x[0])
    out[1] = x[0] + p[1] * (x[1] + x[1] ** 3 / 3.0)


@MEAS_FN
def jacobian(x, p, out):  # row-major (m, n): d y_i / d x_j at out[i * n + j]
    out[0] = p[0] * math.exp(x[0])
    out[1] = 0.0
    out[2] = 1.0
    out[3] = p[1] * (1.0 + x[1] * x[1])


def h(x):
    return np.array([params[0] * np.exp(x[0]), x[0] + params[1] * (x[1] + x[1] ** 3 / 3)])


# Check the Jacobian against central differences before trusting the filter with it.
def ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


x_test, J = np.array([0.3, -0.7]), np.empty(m * n)
jacobian(ptr(x_test), ptr(params), ptr(J))
step = 1e-6
J_fd = np.column_stack([(h(x_test + step * e) - h(x_test - step * e)) / (2 * step) for e in np.eye(n)])
assert np.allclose(J.reshape(m, n), J_fd, rtol=1e-7, atol=1e-9), "the Jacobian disagrees with the measurement"

# Data simulated from the model itself.
rng = np.random.default_rng(11)
x = np.zeros(n)
states, y = np.empty((T, n)), np.empty((T, m))
for t in range(T):
    x = A @ x + B @ rng.multivariate_normal(np.zeros(k), Q)
    states[t] = x
    y[t] = h(x) + rng.multivariate_normal(np.zeros(m), R)

x0, P0 = np.zeros(n), np.eye(n)
status, out = ekf_hot_loop(address(measure), address(jacobian), A, B, params, Q, R, y, x0, P0, True, 0.0)
x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat, loglik = out
print(f"status {status} (0 = success), log-likelihood {loglik:.4f} over {T} periods")
rmse = np.sqrt(np.mean((x_filt - states) ** 2, axis=0))
print(f"RMSE of the filtered states: {rmse[0]:.4f}, {rmse[1]:.4f} (state sd {states.std(axis=0).round(4)})")
print(f"standardised innovations: mean {std_innov.mean():+.3f}, sd {std_innov.std():.3f} (about 0 and 1)")

# With a linear measurement y = C x + d the extended filter is the linear one.
C, d = np.array([[1.0, 0.5], [0.0, 2.0]]), np.array([0.1, -0.3])
lin_params = np.concatenate([C.ravel(), d])


@MEAS_FN
def measure_linear(x, p, out):
    for i in range(m):
        out[i] = p[m * n + i] + sum(p[i * n + j] * x[j] for j in range(n))


@MEAS_FN
def jacobian_linear(x, p, out):
    for i in range(m * n):
        out[i] = p[i]


y_lin = states @ C.T + d + rng.multivariate_normal(np.zeros(m), R, size=T)
_, out_ekf = ekf_hot_loop(
    address(measure_linear), address(jacobian_linear), A, B, lin_params, Q, R, y_lin, x0, P0, True, 0.0
)
_, out_kf = kalman_hot_loop(T, (n, m, k), A, B, C, d, Q, R, y_lin, x0, P0, True, 0.0)
print(f"linear measurement: extended {out_ekf[-1]:.10f}, linear filter {out_kf[-1]:.10f}")
assert math.isclose(out_ekf[-1], out_kf[-1], rel_tol=1e-10)
