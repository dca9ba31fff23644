"""The README's tour at greater length: the native linear Kalman filter on a
small simulated state-space model, then the two optimisers on built-in
objectives.

Two latent states (an AR(2) process written in companion form) are observed
through two noisy measurements; the filter returns the log-likelihood and the
predicted and filtered histories. examples/ekf_measurement.py runs the
extended filter with a measurement function written in Python.
"""

import numpy as np
from Vantorelimax._ckernels.kalman._kalman import kalman_hot_loop

from Vantorelimax._ckernels.optim import _optim

rng = np.random.default_rng(7)
n, m, k, T = 2, 2, 1, 120

A = np.array([[1.2, -0.35], [1.0, 0.0]])  # x_t = A x_{t-1} + B e_t
B = np.array([[1.0], [0.0]])
Q = np.array([[0.5]])
C = np.array([[1.0, 0.0], [0.5, 0.5]])  # y_t = C x_t + d + u_t
d = np.array([0.1, -0.2])
R = np.diag([0.2, 0.3])

x = np.zeros(n)
states = np.empty((T, n))
y = np.empty((T, m))
for t in range(T):
    x = A @ x + B @ rng.normal(0.0, np.sqrt(Q[0, 0]), k)
    states[t] = x
    y[t] = C @ x + d + rng.multivariate_normal(np.zeros(m), R)

x0 = np.zeros(n)
P0 = np.eye(n) * 5.0
status, out = kalman_hot_loop(T, (n, m, k), A, B, C, d, Q, R, y, x0, P0, True, 0.0, return_shocks=True)
x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat, loglik = out

print(f"status          {status} (0 = success)")
print(f"log-likelihood  {loglik:.6f} over {T} periods")
print("\n period   true x1   filtered x1   sd(x1)   shock estimate")
for t in (0, 1, 2, T // 2, T - 1):
    print(f"{t:7d} {states[t, 0]:9.4f} {x_filt[t, 0]:13.4f} {np.sqrt(P_filt[t, 0, 0]):8.4f} {eps_hat[t, 0]:16.4f}")
rmse = np.sqrt(np.mean((x_filt[:, 0] - states[:, 0]) ** 2))
print(f"\nRMSE of the filtered first state: {rmse:.4f}")
print(f"standardised innovations: mean {std_innov.mean():+.3f}, sd {std_innov.std():.3f} (about 0 and 1)")

# Without histories the filter returns the same log-likelihood, faster.
status2, out2 = kalman_hot_loop(T, (n, m, k), A, B, C, d, Q, R, y, x0, P0, True, 0.0, store_history=False)
print(f"log-likelihood without histories: {out2[-1]:.6f} (status {status2})")

# Bound-constrained minimisation of a built-in objective: L-BFGS-B and the
# bounded Nelder-Mead simplex, from the same start. A bound is a (lo, hi) pair
# for each value of x0; None leaves that side open.
x_start = np.array([-1.2, 1.0])
bounds = [(-2.0, 2.0), (None, 1.5)]
print("\nRosenbrock from (-1.2, 1.0), x[0] in [-2, 2], x[1] <= 1.5:")
for name, run in (("L-BFGS-B", _optim.run_lbfgsb), ("Nelder-Mead", _optim.run_neldermead)):
    res = run("rosenbrock", x_start, bounds)
    x_min = ", ".join(f"{v:.6f}" for v in res["x"])
    print(f"{name:12s} x = ({x_min})  f = {res['fun']:.2e}  status {res['status']} ({res['message']})")
    print(f"{'':12s} {res['nit']} iterations, {res['nfev']} evaluations")

# The "quad" objective reads its weights and centres from params (n of each).
res = _optim.run_lbfgsb("quad", np.zeros(3), None, np.array([1.0, 10.0, 100.0, 0.5, -1.0, 2.0]))
print("quad with centres (0.5, -1, 2):", np.round(res["x"], 6), res["message"])
