"""Shared helpers of the benchmarks: median seconds per call, and the one line
format of a comparison, ratio = our time / the peer's with the peer named, its
target and the verdict.
Importing it limits the peers' BLAS to one thread, so that a ratio compares
code, not cores."""

import statistics
import time

import numpy  # noqa: F401  (loads the BLAS that the limit below applies to)

try:
    from threadpoolctl import threadpool_limits

    _blas_limit = threadpool_limits(limits=1, user_api="blas")
except ImportError:  # the bench extra is not installed: results say so
    print("threadpoolctl missing: peers' BLAS may use every core")


def per_call(fn, min_time=0.05, repeats=7):
    """Median over `repeats` of the mean time of one call, each repeat running
    for at least `min_time` seconds."""
    fn()
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4:
            break
        n *= 4
    n = max(1, int(n * (min_time / max(dt, 1e-9))))
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        samples.append((time.perf_counter() - t0) / n)
    return statistics.median(samples)


def verdict(value, target, at_least=False):
    """The target of a comparison and whether `value` meets it ('target <= 0.5:
    ok', or MISSES; '>=' with at_least), or 'no target'."""
    if target is None:
        return "no target"
    met = value >= target if at_least else value <= target
    return f"target {'>=' if at_least else '<='} {target:.3g}: {'ok' if met else 'MISSES'}"


def row(label, ours, peer, peer_name, target=None):
    """Our time and the peer's in microseconds, ratio = ours / peer, and its
    target (the largest ratio that meets it) with the verdict."""
    ratio = ours / peer
    return (
        f"{label:<34s} ours {ours * 1e6:10.1f} us   {peer_name} {peer * 1e6:10.1f} us   "
        f"ratio ours/{peer_name} {ratio:6.3f}   {verdict(ratio, target)}"
    )
