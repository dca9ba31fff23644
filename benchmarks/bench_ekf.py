"""Extended Kalman filter: ekf_hot_loop against filterpy's ExtendedKalmanFilter,
measured in the same run (ratio = our time / filterpy's time). Both run the
same model with an exponential measurement h(x) = exp(C x) + d and its
Jacobian: ours through the compiled test fixtures, filterpy through Python
callables with the same maths. filterpy runs its filter loop only (predict and
update per period, keeping the filtered states); ours keeps the
log-likelihood. On the second line both keep the histories of the predicted
and filtered states and covariances as well (ours all of its histories)."""

import ctypes
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import Vantorelimax._ckernels.kalman._kalman as _kalman  # noqa: E402
from filterpy.kalman import ExtendedKalmanFilter  # noqa: E402

from _timing import per_call, row  # noqa: E402

ekf_hot_loop = _kalman.ekf_hot_loop
FIXTURES = ctypes.CDLL(str(Path(_kalman.__file__).parents[1] / "_fixtures" / "libvexal_fixtures.so"))


def address(name):
    return ctypes.cast(getattr(FIXTURES, name), ctypes.c_void_p).value


MEAS, JAC = address("kalman_meas_exp"), address("kalman_jac_exp")


def model(n, m, k, T, seed):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.9 / np.max(np.abs(np.linalg.eigvals(A)))
    B = 0.3 * r.standard_normal((n, k))
    C = 0.5 * r.standard_normal((m, n)) / np.sqrt(n)
    d = r.standard_normal(m)
    Q = np.eye(k)
    Rm = 0.5 * np.eye(m)
    # Observations from the model keep the innovations moderate.
    x = np.zeros(n)
    y = np.empty((T, m))
    for t in range(T):
        x = A @ x + B @ r.standard_normal(k)
        y[t] = np.exp(C @ x) + d + np.sqrt(0.5) * r.standard_normal(m)
    return A, B, C, d, Q, Rm, y, np.zeros(n), np.eye(n)


def filterpy_run(A, B, C, d, Q, Rm, y, x0, P0, histories=False):
    n, m = A.shape[0], C.shape[0]
    f = ExtendedKalmanFilter(dim_x=n, dim_z=m)
    f.F, f.Q, f.R = A, B @ Q @ B.T, Rm
    f.x, f.P = x0.reshape(n, 1).copy(), P0.copy()

    def hx(x):
        return np.exp(C @ x) + d[:, None]

    def jac(x):
        return np.exp(C @ x) * C

    T = y.shape[0]
    xs = np.empty((T, n))
    if histories:
        xp, Pp, Pf = np.empty((T, n)), np.empty((T, n, n)), np.empty((T, n, n))
    for t in range(T):
        f.predict()
        if histories:
            xp[t], Pp[t] = f.x[:, 0], f.P
        f.update(y[t][:, None], jac, hx)
        xs[t] = f.x[:, 0]
        if histories:
            Pf[t] = f.P
    return xs, f.P


def main():
    T = 200
    print(f"T = {T}; exponential measurement; targets: ratio <= 0.05 at n = 16, <= 0.2 at n = 32")
    for (n, m, k), target in (((16, 4, 4), 0.05), ((32, 8, 8), 0.2)):
        A, B, C, d, Q, Rm, y, x0, P0 = mats = model(n, m, k, T, n)
        params = np.concatenate([[n, m], C.ravel(), d])
        args = (MEAS, JAC, A, B, params, Q, Rm, y, x0, P0, True, 0.0)
        status, out = ekf_hot_loop(*args)
        xs, P = filterpy_run(*mats)
        assert status == 0
        np.testing.assert_allclose(out[1], xs, rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(out[3][-1], P, rtol=1e-8, atol=1e-10)
        peer = per_call(lambda: filterpy_run(*mats))
        ours = per_call(lambda: ekf_hot_loop(*args, store_history=False))
        print(row(f"n={n} m={m} k={k} filter", ours, peer, "filterpy EKF", target))
        peer = per_call(lambda: filterpy_run(*mats, histories=True))
        ours = per_call(lambda: ekf_hot_loop(*args))
        print(row(f"n={n} m={m} k={k} histories", ours, peer, "filterpy EKF", target))


if __name__ == "__main__":
    main()
