"""Shared timing helper for the benchmarks: median seconds per call."""
import statistics
import time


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


def row(label, ours, peer, target=None):
    ratio = ours / peer
    verdict = "" if target is None else ("  ok" if ratio <= target else f"  MISSES target {target:g}")
    return f"{label:<34s} ours {ours * 1e6:10.1f} us   peer {peer * 1e6:10.1f} us   ratio {ratio:6.3f}{verdict}"
