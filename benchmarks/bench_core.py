"""Klein chain (klein_preproc + klein_qz + klein_postproc) on 20-80 variable
models: the share of the chain spent outside ZGGES (measured in the same run
through a timing pass-through), where that time goes, and the chain against
SciPy's ordqz on the same Jacobians plus NumPy for the policy (ratio = our time
/ SciPy's time)."""

import ctypes
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy.linalg as sla

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
from _timing import per_call, row, verdict  # noqa: E402
from native import C128P, F64P, I64P, LIBS, address, bind  # noqa: E402
from native.core import LINEAR, jacobians, linear_params, scipy_zgges  # noqa: E402
from native.core import lib as checked  # noqa: E402

TARGET = 0.20
SIZES = ((20, 8), (25, 12), (30, 10), (40, 16), (60, 24), (80, 30))

timer = bind(
    {"fx_zgges_timer_set": (None, [ctypes.c_void_p]), "fx_zgges_timer_seconds": (ctypes.c_double, [])}, "fixtures"
)
TIMED = address("fixtures", "fx_zgges_timed")

_vp, _i64 = ctypes.c_void_p, ctypes.c_int64
PROTOTYPES = {
    "klein_preproc": [_vp, _vp, _vp, _i64, _i64, _i64, _i64, _vp, _vp],
    "klein_qz": [_vp, _i64, _vp, _vp, _vp],
    "klein_postproc": [_vp, _vp, _vp, _i64, _i64, _vp, _vp, _vp, _vp],
}


def kernels(lib):
    """The three kernels of `lib` (a CDLL) with plain address arguments: the
    chain checks its buffers once, when it makes them."""
    out = {}
    for name, argtypes in PROTOTYPES.items():
        fn = lib[name]  # a fresh function object, not the shared checked binding
        fn.restype, fn.argtypes = _i64, argtypes
        out[name] = fn
    return out


def model(n, n_s, seed):
    """A linear model f = A1.fwd - B1.cur whose pencil has n_s stable roots."""
    r = np.random.default_rng(seed)
    lam = np.concatenate([r.uniform(-0.95, 0.95, n_s), r.choice([-1, 1], n - n_s) * r.uniform(1.1, 3.0, n - n_s)])
    V = r.standard_normal((n, n))
    A1 = r.standard_normal((n, n))
    B1 = A1 @ V @ np.diag(lam) @ np.linalg.inv(V)
    return linear_params(A1, B1), np.zeros(n)


class Chain:
    """The caller's part of the chain on preallocated buffers: Jacobians, their
    column-major complex copies, the ordered QZ, the row-major transposes and
    the post-processing."""

    def __init__(self, par, ss, n_s, zgges, lib=None):
        n = len(ss)
        self.n, self.n_s = n, n_s
        self.par, self.ss = np.ascontiguousarray(par, dtype=float), np.ascontiguousarray(ss, dtype=float)
        # stacked, so that one copy converts both Jacobians and one the three
        # Schur matrices
        self.ab = np.zeros((2, n, n))
        self.a, self.b = self.ab
        # column-major n x n buffers: the row-major buffers of the transposes
        self.stzT = np.zeros((3, n, n), dtype=complex)
        self.sT, self.tT, self.zT = self.stzT
        self.stz = np.zeros((3, n, n), dtype=complex)
        self.s, self.t, self.z = self.stz
        self.p = np.zeros((n_s, n_s), dtype=complex)
        self.f = np.zeros((n - n_s, n_s), dtype=complex)
        self.stab, self.eig = np.zeros(1, dtype=np.int64), np.zeros(n, dtype=complex)
        # the checks the test bindings make on every call, made once here
        for arr, kind in ((self.ss, F64P), (self.par, F64P), (self.a, F64P), (self.b, F64P), (self.stab, I64P)):
            kind.from_param(arr)
        for arr in (self.sT, self.tT, self.zT, self.s, self.t, self.z, self.p, self.f, self.eig):
            C128P.from_param(arr)
        k = kernels(LIBS["arenas"] if lib is None else lib)
        self.preproc, self.qz, self.postproc = k["klein_preproc"], k["klein_qz"], k["klein_postproc"]
        ad = lambda x: x.ctypes.data  # noqa: E731
        self.args_pre = (LINEAR, ad(self.ss), ad(self.par), n, len(self.par), n, 0, ad(self.a), ad(self.b))
        self.args_qz = (zgges, n, ad(self.sT), ad(self.tT), ad(self.zT))
        self.args_post = (
            ad(self.s),
            ad(self.t),
            ad(self.z),
            n_s,
            n - n_s,
            ad(self.f),
            ad(self.p),
            ad(self.stab),
            ad(self.eig),
        )

    def copies(self):
        np.copyto(self.stzT[:2], self.ab.transpose(0, 2, 1))

    def transposes(self):
        np.copyto(self.stz, self.stzT.transpose(0, 2, 1))

    def __call__(self):
        st = self.preproc(*self.args_pre)
        self.copies()
        st |= self.qz(*self.args_qz)
        self.transposes()
        st |= self.postproc(*self.args_post)
        if st != 0 or self.stab[0] != 0:
            raise RuntimeError(f"chain failed: status {st}, stab {self.stab[0]}")
        return self.p, self.f


class CheckedChain(Chain):
    """The same chain through the test bindings, which check every array
    argument on every call."""

    def __call__(self):
        n, n_s = self.n, self.n_s
        st = checked.klein_preproc(LINEAR, self.ss, self.par, n, len(self.par), n, 0, self.a, self.b)
        self.copies()
        st |= checked.klein_qz(self.args_qz[0], n, self.sT, self.tT, self.zT)
        self.transposes()
        st |= checked.klein_postproc(self.s, self.t, self.z, n_s, n - n_s, self.f, self.p, self.stab, self.eig)
        if st != 0 or self.stab[0] != 0:
            raise RuntimeError(f"chain failed: status {st}, stab {self.stab[0]}")
        return self.p, self.f


def peer(a, b, n_s):
    S, T, _, _, _, Z = sla.ordqz(a, b, sort="ouc", output="complex")
    z11i = np.linalg.inv(Z[:n_s, :n_s])
    p = Z[:n_s, :n_s] @ np.linalg.solve(S[:n_s, :n_s], T[:n_s, :n_s]) @ z11i
    return p, Z[n_s:, :n_s] @ z11i


def outside_share(chain, repeats=15, loops=20):
    """Median over repeats of 1 - (time inside ZGGES) / (chain time), and the
    median time of one chain inside ZGGES."""
    shares, inside = [], []
    for _ in range(repeats):
        timer.fx_zgges_timer_set(scipy_zgges())
        t0 = time.perf_counter()
        for _ in range(loops):
            chain()
        total = time.perf_counter() - t0
        zg = timer.fx_zgges_timer_seconds()
        shares.append(1 - zg / total)
        inside.append(zg / loops)
    return statistics.median(shares), statistics.median(inside)


def breakdown(chain, share, t_zgges):
    """Where the time outside ZGGES goes, per chain (us); the pieces are timed
    on their own, the rest is what the share leaves over for them."""
    outside = t_zgges * share / (1 - share)
    pre = per_call(lambda: chain.preproc(*chain.args_pre))
    post = per_call(lambda: chain.postproc(*chain.args_post))
    glue = per_call(lambda: (chain.copies(), chain.transposes()))
    rest = outside - pre - post - glue
    return (
        f"   outside ZGGES {outside * 1e6:6.1f} us: klein_preproc {pre * 1e6:6.1f} (2n model residual calls), "
        f"klein_postproc {post * 1e6:5.1f}, copies and transposes {glue * 1e6:4.1f}, "
        f"rest (klein_qz's equilibration, check and scratch, calls, timing noise) {rest * 1e6:5.1f}"
    )


def main():
    print(
        f"targets: outside-ZGGES share <= {TARGET:.2f} of the chain at every size; "
        "chain vs ordqz + NumPy printed as a ratio"
    )
    for n, n_s in SIZES:
        par, ss = model(n, n_s, n)
        chain = Chain(par, ss, n_s, scipy_zgges())
        p, f = chain()
        _, a, b = jacobians(LINEAR, ss, par)
        p2, f2 = peer(a, b, n_s)
        assert np.allclose(p, p2, atol=1e-8) and np.allclose(f, f2, atol=1e-8)
        share, t_zgges = outside_share(Chain(par, ss, n_s, TIMED))
        share_checked, _ = outside_share(CheckedChain(par, ss, n_s, TIMED))
        print(
            f"n={n:2d} n_s={n_s:2d} outside ZGGES: {share * 100:5.1f} % of the chain "
            f"(ZGGES {t_zgges * 1e6:7.1f} us), share {verdict(share, TARGET)}; with per-call argument checks "
            f"{share_checked * 100:5.1f} %"
        )
        print(breakdown(chain, share, t_zgges))
        print(row(f"n={n} chain", per_call(chain), per_call(lambda: peer(a, b, n_s)), "ordqz+NumPy"))


if __name__ == "__main__":
    main()
