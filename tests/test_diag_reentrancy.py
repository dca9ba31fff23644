"""The diagnostics are reentrant: many threads calling them at once, each with
its own arena, get bit-identical results to serial calls (ctypes releases the
interpreter lock around each call)."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from native.diag import BARTLETT, QS, WALD_BW_ANDREWS, WALD_BW_WOOLDRIDGE, lib


def job(seed):
    rng = np.random.default_rng(seed)
    n, K = 300, 3
    X = np.ascontiguousarray(rng.standard_normal((n, K)))
    Xc = np.ascontiguousarray(np.c_[np.ones(n), X])
    y = np.ascontiguousarray(Xc @ np.ones(K + 1) + rng.standard_normal(n))
    eps = np.ascontiguousarray(rng.standard_normal(n))
    g = np.ascontiguousarray(rng.standard_normal((n, 3)))
    res = []
    for _ in range(20):
        out = np.zeros(1)
        a = np.zeros(lib.vexal_bg_arena_size(n, K, 4).n_float)
        res.append((lib.vexal_bg_stat(eps, X, n, K, 4, a, out), out[0]))
        a = np.zeros(lib.vexal_lb_arena_size(n, 12).n_float)
        res.append((lib.vexal_lb_stat(eps, n, 12, a[:n], a[n:], out), out[0]))
        res.append((lib.vexal_jb_stat(eps, n, out), out[0]))
        a = np.zeros(lib.vexal_cusum_arena_size(n, K + 1).n_float)
        res.append((lib.vexal_cusum_stat(y, Xc, n, K + 1, a, out), out[0]))
        for kind, k, mode in (("mean", BARTLETT, WALD_BW_WOOLDRIDGE), ("covariance", QS, WALD_BW_ANDREWS)):
            size = getattr(lib, f"vexal_wald_{kind}_hac_arena_size")(n, 3)
            a, piv = np.zeros(size.n_float), np.zeros(size.n_int, dtype=np.int64)
            target = np.zeros(3) if kind == "mean" else np.eye(3)
            res.append((getattr(lib, f"vexal_wald_{kind}_hac")(g, target, n, 3, k, mode, 0, a, piv, out), out[0]))
    return res


def test_concurrent_calls_match_serial_calls():
    seeds = list(range(16))
    serial = [job(s) for s in seeds]
    with ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(job, seeds))
    assert parallel == serial
    assert all(st == 0 for r in serial for st, _ in r)
