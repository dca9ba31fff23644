"""Linear Kalman filter: kalman_hot_loop against statsmodels' KalmanFilter,
measured in the same run (ratio = our time / statsmodels' time)."""

import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from Vantorelimax._ckernels.kalman._kalman import kalman_hot_loop  # noqa: E402

from _timing import per_call, row  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter


def model(n, m, k, T, seed):
    r = np.random.default_rng(seed)
    A = r.standard_normal((n, n))
    A *= 0.9 / np.max(np.abs(np.linalg.eigvals(A)))
    B = r.standard_normal((n, k))
    C = r.standard_normal((m, n))
    Q = np.eye(k)
    Rm = 0.5 * np.eye(m)
    y = r.standard_normal((T, m))
    return A, B, C, np.zeros(m), Q, Rm, y, np.zeros(n), np.eye(n)


def peer(n, m, k, A, B, C, d, Q, Rm, y, x0, P0, tolerance=None):
    kf = KalmanFilter(k_endog=m, k_states=n, k_posdef=k)
    kf.bind(y)
    kf["design"], kf["obs_intercept"], kf["obs_cov"] = C, d, Rm
    kf["transition"], kf["selection"], kf["state_cov"] = A, B, Q
    kf.initialize_known(A @ x0, A @ P0 @ A.T + B @ Q @ B.T)
    if tolerance is not None:
        kf.tolerance = tolerance
    return kf


def compare(label, n, m, k, T, tolerance, target_ll, target_hist):
    A, B, C, d, Q, Rm, y, x0, P0 = mats = model(n, m, k, T, n)
    kf = peer(n, m, k, *mats, tolerance=tolerance)
    args = (T, (n, m, k), A, B, C, d, Q, Rm, y, x0, P0, True, 0.0)
    ll = kalman_hot_loop(*args, store_history=False)[1][-1]
    assert abs(ll - kf.loglike()) < 1e-8 * abs(ll)
    out = kalman_hot_loop(*args)[1]
    res = kf.filter()
    assert abs(out[-1] - res.llf) < 1e-8 * abs(ll)
    np.testing.assert_allclose(out[1], res.filtered_state.T, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(out[3], res.filtered_state_cov.transpose(2, 0, 1), rtol=1e-7, atol=1e-9)
    ours = per_call(lambda: kalman_hot_loop(*args, store_history=False))
    theirs = per_call(kf.loglike)
    print(row(f"{label} loglik", ours, theirs, "statsmodels", target_ll))
    ours = per_call(lambda: kalman_hot_loop(*args))
    theirs = per_call(kf.filter)
    print(row(f"{label} histories", ours, theirs, "statsmodels", target_hist))


def main():
    T = 200
    print(f"T = {T}; small sizes against statsmodels with tolerance = 0 (no convergence shortcut)")
    for n, m, k in ((4, 2, 2), (6, 3, 3), (10, 3, 4)):
        compare(f"(n,m,k)=({n},{m},{k})", n, m, k, T, 0, 0.2, 0.1)
    print(f"T = {T}; larger sizes against statsmodels with its default settings")
    for n, m, k in ((16, 4, 4), (24, 6, 6), (40, 8, 8), (80, 10, 10)):
        compare(f"(n,m,k)=({n},{m},{k})", n, m, k, T, None, 0.5, 0.7)


if __name__ == "__main__":
    main()
