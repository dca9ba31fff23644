"""Klein chain (klein_preproc + klein_qz + klein_postproc) on 20-30 variable
models: the share of the chain spent outside ZGGES (measured in the same run
through a timing pass-through), and the chain against SciPy's ordqz on the same
Jacobians plus NumPy for the policy (ratio = our time / SciPy's time)."""
import ctypes
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy.linalg as sla

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
from _timing import per_call, row  # noqa: E402
from native import address, bind  # noqa: E402
from native.core import LINEAR, jacobians, lib, linear_params, scipy_zgges  # noqa: E402

timer = bind({"fx_zgges_timer_set": (None, [ctypes.c_void_p]), "fx_zgges_timer_seconds": (ctypes.c_double, [])},
             "fixtures")
TIMED = address("fixtures", "fx_zgges_timed")


def model(n, n_s, seed):
    """A linear model f = A1.fwd - B1.cur whose pencil has n_s stable roots."""
    r = np.random.default_rng(seed)
    lam = np.concatenate([r.uniform(-0.95, 0.95, n_s), r.choice([-1, 1], n - n_s) * r.uniform(1.1, 3.0, n - n_s)])
    V = r.standard_normal((n, n))
    A1 = r.standard_normal((n, n))
    B1 = A1 @ V @ np.diag(lam) @ np.linalg.inv(V)
    return linear_params(A1, B1), np.zeros(n)


class Chain:
    """Preallocated buffers of the caller's part of the chain."""

    def __init__(self, par, ss, n_s, zgges):
        n = len(ss)
        self.par, self.ss, self.n, self.n_s, self.zgges = par, ss, n, n_s, zgges
        self.a, self.b = np.zeros((n, n)), np.zeros((n, n))
        self.sT, self.tT, self.zT = (np.zeros((n, n), dtype=complex) for _ in range(3))
        self.p = np.zeros((n_s, n_s), dtype=complex)
        self.f = np.zeros((n - n_s, n_s), dtype=complex)
        self.stab, self.eig = np.zeros(1, dtype=np.int64), np.zeros(n, dtype=complex)

    def __call__(self):
        n, n_s = self.n, self.n_s
        st = lib.klein_preproc(LINEAR, self.ss, self.par, n, len(self.par), n, 0, self.a, self.b)
        # column-major copies: the row-major buffer of the transpose
        self.sT[...] = self.a.T
        self.tT[...] = self.b.T
        st |= lib.klein_qz(self.zgges, n, self.sT, self.tT, self.zT)
        s, t, z = (np.ascontiguousarray(m.T) for m in (self.sT, self.tT, self.zT))
        st |= lib.klein_postproc(s, t, z, n_s, n - n_s, self.f, self.p, self.stab, self.eig)
        assert st == 0 and self.stab[0] == 0
        return self.p, self.f


def peer(a, b, n_s):
    S, T, _, _, _, Z = sla.ordqz(a, b, sort="ouc", output="complex")
    z11i = np.linalg.inv(Z[:n_s, :n_s])
    p = Z[:n_s, :n_s] @ np.linalg.solve(S[:n_s, :n_s], T[:n_s, :n_s]) @ z11i
    return p, Z[n_s:, :n_s] @ z11i


def outside_share(chain, repeats=15, loops=20):
    """Median over repeats of 1 - (time inside ZGGES) / (chain time)."""
    shares = []
    for _ in range(repeats):
        timer.fx_zgges_timer_set(scipy_zgges())
        t0 = time.perf_counter()
        for _ in range(loops):
            chain()
        total = time.perf_counter() - t0
        shares.append(1 - timer.fx_zgges_timer_seconds() / total)
    return statistics.median(shares)


def main():
    print("targets: outside-ZGGES share <= 0.25 of the chain; chain vs ordqz + NumPy printed as a ratio")
    for n, n_s in ((20, 8), (25, 12), (30, 10)):
        par, ss = model(n, n_s, n)
        chain = Chain(par, ss, n_s, scipy_zgges())
        p, f = chain()
        _, a, b = jacobians(LINEAR, ss, par)
        p2, f2 = peer(a, b, n_s)
        assert np.allclose(p, p2, atol=1e-8) and np.allclose(f, f2, atol=1e-8)
        timed = Chain(par, ss, n_s, TIMED)
        share = outside_share(timed)
        verdict = "  ok" if share <= 0.25 else "  MISSES target 0.25"
        print(f"n={n:2d} n_s={n_s:2d} outside ZGGES: {share * 100:5.1f} % of the chain{verdict}")
        print(row(f"n={n} chain vs ordqz+numpy", per_call(chain), per_call(lambda: peer(a, b, n_s))))


if __name__ == "__main__":
    main()
