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


def lag_model(n, T, seed, r_meas=0.0):
    """A VAR core of n/2 states driven by as many shocks, its first two
    states observed with measurement error of variance r_meas (none by
    default), and n/2 states that are exact lags of those two series
    (A[i, j] = 1): lag 1 of each series, then lag 2, and so on."""
    r = np.random.default_rng(seed)
    c = n // 2
    A = np.zeros((n, n))
    A[:c, :c] = r.standard_normal((c, c))
    A[:c, :c] *= 0.9 / np.max(np.abs(np.linalg.eigvals(A[:c, :c])))
    for j in range(n - c):
        A[c + j, j if j < 2 else c + j - 2] = 1.0
    B = np.zeros((n, c))
    B[:c] = r.standard_normal((c, c))
    C = np.zeros((2, n))
    C[0, 0] = C[1, 1] = 1.0
    x, y = np.zeros(n), np.zeros((T, 2))
    for t in range(T):
        x = A @ x + B @ r.standard_normal(c)
        y[t] = C @ x + np.sqrt(r_meas) * r.standard_normal(2)
    return A, B, C, np.zeros(2), np.eye(c), r_meas * np.eye(2), y, np.zeros(n), np.eye(n)


def tail_start(P_pred):
    """The period from which the stored predicted covariance repeats itself
    to the last period, read from the history: where the steady-state tail
    took over (or the full recursion reached a fixed point to the bit); None
    when the last periods differ."""
    T = len(P_pred)
    t = T - 1
    while t > 0 and np.array_equal(P_pred[t - 1], P_pred[T - 1]):
        t -= 1
    return t if t < T - 2 else None


def peer(n, m, k, A, B, C, d, Q, Rm, y, x0, P0, tolerance=None):
    kf = KalmanFilter(k_endog=m, k_states=n, k_posdef=k)
    kf.bind(y)
    kf["design"], kf["obs_intercept"], kf["obs_cov"] = C, d, Rm
    kf["transition"], kf["selection"], kf["state_cov"] = A, B, Q
    kf.initialize_known(A @ x0, A @ P0 @ A.T + B @ Q @ B.T)
    if tolerance is not None:
        kf.tolerance = tolerance
    return kf


def compare(label, mats, tolerance, target_ll, target_hist):
    A, B, C, d, Q, Rm, y, x0, P0 = mats
    (T, m), (n, k) = y.shape, B.shape
    kf = peer(n, m, k, *mats, tolerance=tolerance)
    args = (T, (n, m, k), A, B, C, d, Q, Rm, y, x0, P0, True, 0.0)
    ll = kalman_hot_loop(*args, store_history=False)[1][-1]
    assert abs(ll - kf.loglike()) < 1e-8 * abs(ll)
    out = kalman_hot_loop(*args)[1]
    res = kf.filter()
    assert abs(out[-1] - res.llf) < 1e-8 * abs(ll)
    np.testing.assert_allclose(out[1], res.filtered_state.T, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(out[3], res.filtered_state_cov.transpose(2, 0, 1), rtol=1e-7, atol=1e-9)
    t0 = tail_start(out[2])
    tail = f"   tail from {t0}" if t0 is not None else "   no tail"
    ours = per_call(lambda: kalman_hot_loop(*args, store_history=False))
    theirs = per_call(kf.loglike)
    print(row(f"{label} loglik", ours, theirs, "statsmodels", target_ll) + tail)
    if target_hist is None:
        return
    ours = per_call(lambda: kalman_hot_loop(*args))
    theirs = per_call(kf.filter)
    print(row(f"{label} histories", ours, theirs, "statsmodels", target_hist) + tail)


def main():
    T = 200
    print(f"T = {T}; small sizes against statsmodels with tolerance = 0 (no convergence shortcut)")
    for n, m, k in ((4, 2, 2), (6, 3, 3), (10, 3, 4)):
        compare(f"(n,m,k)=({n},{m},{k})", model(n, m, k, T, n), 0, 0.2, 0.1)
    print(f"T = {T}; larger sizes against statsmodels with its default settings")
    for n, m, k, target in ((16, 4, 4, 0.5), (24, 6, 6, 0.5), (40, 8, 8, 0.5), (56, 9, 7, 0.45), (80, 10, 10, 0.5)):
        compare(f"(n,m,k)=({n},{m},{k})", model(n, m, k, T, n), None, target, 0.7)
    print("Exact lags: two series observed without error and n/2 lags of them, statsmodels' default settings")
    for n in (20, 40):
        for T in (200, 1000):
            compare(f"exact lags n={n} T={T}", lag_model(n, T, n), None, 0.5, None)


if __name__ == "__main__":
    main()
