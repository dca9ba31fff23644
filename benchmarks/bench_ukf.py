"""Unscented pruned filter: ukf_hot_loop against filterpy's UnscentedKalmanFilter
with Merwe scaled sigma points, running the same recursion on the pruned state
z = [x1; x2], measured in the same run (ratio = our time / filterpy's time).

filterpy differs from our recursion in one place: its update() measures the
transitioned sigma points of predict(), while we draw fresh sigma points from
the predicted mean and covariance (process noise included). The peer below
redraws them after predict(), so that both run the same recursion; its process
noise is bx Q bx' on the x1 block of a 2 ns x 2 ns Q, and its per-period
log-likelihood (log N(innovation; 0, S)) is summed. The log-likelihoods are
checked to agree before timing; the peer's timing excludes its log-likelihood,
which filterpy computes lazily through SciPy. The peer's fx and hx apply the
same pruned transition and measurement (the fixture ukf_meas_quad that ours
calls) in the quickest NumPy form found, (hxx @ x1) @ x1 for the quadratic
terms."""

import ctypes
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import Vantorelimax._ckernels.kalman._kalman as _kalman  # noqa: E402
from filterpy.kalman import MerweScaledSigmaPoints, UnscentedKalmanFilter  # noqa: E402
from Vantorelimax._ckernels.kalman._kalman import ukf_hot_loop  # noqa: E402

from _timing import per_call, row  # noqa: E402

FIXTURES = ctypes.CDLL(str(Path(_kalman.__file__).parents[1] / "_fixtures" / "libvexal_fixtures.so"))
MEAS_QUAD = ctypes.cast(FIXTURES.ukf_meas_quad, ctypes.c_void_p).value
ARGS = ["hx", "gx", "bx", "hxx", "gxx", "hss", "gss", "steady_state", "params", "Q", "R", "obs", "z0", "P0"]
ALPHA, BETA, KAPPA = 0.5, 2.0, 0.0
TARGETS = {8: 0.01, 12: 0.01, 16: 0.02}


def model(ns, nc, ne, no, T, seed):
    """A stable pruned second-order model, observed through the fixture's
    y = d + C v + D v**2 of the model variables v in levels."""
    r = np.random.default_rng(seed)
    hx = r.standard_normal((ns, ns))
    hx *= 0.85 / np.max(np.abs(np.linalg.eigvals(hx)))
    # Second-order terms of a size that keeps x2 a correction to x1.
    m = dict(
        hx=hx,
        gx=r.standard_normal((nc, ns)),
        bx=0.3 * r.standard_normal((ns, ne)),
        hxx=(0.2 / ns) * r.standard_normal((ns, ns, ns)),
        gxx=(0.2 / ns) * r.standard_normal((nc, ns, ns)),
        hss=0.01 * r.standard_normal(ns),
        gss=0.01 * r.standard_normal(nc),
        steady_state=1.0 + r.random(ns + nc),
    )
    q = r.standard_normal((ne, ne))
    m["Q"] = 0.1 * (q @ q.T) + 0.05 * np.eye(ne)
    rr = r.standard_normal((no, no))
    m["R"] = 0.05 * (rr @ rr.T) + 0.05 * np.eye(no)
    C, d, D = r.standard_normal((no, ns + nc)), r.standard_normal(no), 0.02 * r.standard_normal((no, ns + nc))
    m["C"], m["d"], m["D"] = C, d, D
    m["params"] = np.concatenate([[no, ns + nc], C.ravel(), d, D.ravel()])
    m["z0"] = np.zeros(2 * ns)
    p = r.standard_normal((2 * ns, 2 * ns))
    m["P0"] = 0.05 * (p @ p.T) + 0.05 * np.eye(2 * ns)
    x1, x2 = np.zeros(ns), np.zeros(ns)
    obs = np.empty((T, no))
    for t in range(T):
        e = r.multivariate_normal(np.zeros(ne), m["Q"])
        x1, x2 = hx @ x1 + m["bx"] @ e, hx @ x2 + 0.5 * np.einsum("ijk,j,k->i", m["hxx"], x1, x1) + 0.5 * m["hss"]
        v = levels(m, np.concatenate([x1, x2]))
        obs[t] = d + C @ v + D @ (v * v) + r.multivariate_normal(np.zeros(no), m["R"])
    m["obs"] = obs
    return m


def levels(m, z):
    ns = m["hx"].shape[0]
    x1, x2 = z[:ns], z[ns:]
    ctrl = m["steady_state"][ns:] + 0.5 * m["gss"] + m["gx"] @ (x1 + x2) + 0.5 * ((m["gxx"] @ x1) @ x1)
    return np.concatenate([m["steady_state"][:ns] + x1 + x2, ctrl])


def peer_filter(m):
    """filterpy's filter on z = [x1; x2] with fresh sigma points for the update."""
    ns, no = m["hx"].shape[0], m["obs"].shape[1]
    nz = 2 * ns
    hx, hxx, hss2 = m["hx"], m["hxx"], 0.5 * m["hss"]
    C, d, D = m["C"], m["d"], m["D"]

    def fx(z, dt):
        x1, x2 = z[:ns], z[ns:]
        return np.concatenate([hx @ x1, hss2 + hx @ x2 + 0.5 * ((hxx @ x1) @ x1)])

    def hfun(z):
        v = levels(m, z)
        return d + C @ v + D @ (v * v)

    points = MerweScaledSigmaPoints(nz, alpha=ALPHA, beta=BETA, kappa=KAPPA)
    ukf = UnscentedKalmanFilter(dim_x=nz, dim_z=no, dt=1.0, hx=hfun, fx=fx, points=points)
    ukf.Q = np.zeros((nz, nz))
    ukf.Q[:ns, :ns] = m["bx"] @ m["Q"] @ m["bx"].T
    ukf.R = m["R"]
    obs = m["obs"]

    def run(loglik=False):
        ukf.x, ukf.P = m["z0"].copy(), m["P0"].copy()
        ll = 0.0
        for y in obs:
            ukf.predict()
            ukf.sigmas_f = points.sigma_points(ukf.x, ukf.P)
            ukf.update(y)
            if loglik:
                ll += ukf.log_likelihood
        return ll

    return run


def main():
    T = 200
    print(
        f"T = {T}; alpha {ALPHA}, beta {BETA}, kappa {KAPPA}; ours without histories (the target), then with "
        "histories (filterpy keeps none; no target)"
    )
    for ns in (8, 12, 16):
        nc, ne, no = ns // 2, 4, 4
        m = model(ns, nc, ne, no, T, seed=ns)
        args = [m[k] for k in ARGS]
        peer = peer_filter(m)
        status, out = ukf_hot_loop(MEAS_QUAD, *args, ALPHA, BETA, KAPPA, 0.0, store_history=False)
        ll_peer = peer(loglik=True)
        rel = abs(out[-1] - ll_peer) / abs(ll_peer)
        assert status == 0 and rel <= 1e-11, (status, out[-1], ll_peer)
        t_peer = per_call(peer, repeats=5)
        t_ours = per_call(lambda: ukf_hot_loop(MEAS_QUAD, *args, ALPHA, BETA, KAPPA, 0.0, store_history=False))
        t_hist = per_call(lambda: ukf_hot_loop(MEAS_QUAD, *args, ALPHA, BETA, KAPPA, 0.0))
        label = f"ns={ns} (nc,ne,no)=({nc},{ne},{no})"
        tgt = TARGETS[ns]
        print(row(f"{label} (loglik agree to {rel:.0e})", t_ours, t_peer, "filterpy UKF", tgt))
        print(row(f"{label} with histories", t_hist, t_peer, "filterpy UKF"))


if __name__ == "__main__":
    main()
