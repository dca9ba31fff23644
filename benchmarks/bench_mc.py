"""Monte Carlo throughput: a payload + Philox shock draw + order-1 simulation +
measurement plan (4 states, 2 shocks, 2 observables, T = 200) through
vexal_mc_run on 1, 2, 4, ... threads, against NumPy doing the same draws and
simulation, and the allocation count of a run against n_rep."""

import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
import Vantorelimax._ckernels.monte_carlo._arenas as ar  # noqa: E402

from _timing import row, verdict  # noqa: E402
from native import mc  # noqa: E402

N, K, T, M = 4, 2, 200, 2
N_REP = 10_000
KEY = 77
SHOCK_FACTOR = np.array([[0.5, 0.0], [0.2, 0.3]])
C = np.arange(M * N, dtype=float).reshape(M, N) / 10
D = np.array([1.0, -1.0])
# Parallel efficiency (speed-up / threads) that the scaling rows must reach.
EFFICIENCY_TARGETS = {2: 0.8, 8: 0.7}


def model_rows(n_rep):
    """One model for every replication, started at zero."""
    row = mc.model_rows(1, N, K, seed=1)[0]
    row[N * (N + K) :] = 0.0
    return np.tile(row, (n_rep, 1))


def make_run(n_rep, workers):
    return mc.SimRun(ar, model_rows(n_rep), T, SHOCK_FACTOR, C, D, workers, key=KEY)


def timed(fn, repeats, cpu=False):
    """Median wall seconds of a call (and, with cpu, median process CPU seconds)."""
    fn()
    wall, proc = [], []
    for _ in range(repeats):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        wall.append(time.perf_counter() - t0)
        proc.append(time.process_time() - c0)
    return (statistics.median(wall), statistics.median(proc)) if cpu else statistics.median(wall)


def numpy_vectorised(models, n_rep):
    """A stronger peer: the same draws, the recursion vectorised over replications."""
    A, B, x = mc.model_blocks(models, N, K)
    e = np.stack([mc.reference_shocks(rep, T, SHOCK_FACTOR, KEY) for rep in range(n_rep)])
    states = np.empty((n_rep, T, N))
    for t in range(T):
        x = np.einsum("rij,rj->ri", A, x) + np.einsum("rij,rj->ri", B, e[:, t])
        states[:, t] = x
    return states @ C.T + D


MALLOC_SHIM = r"""
#include <stddef.h>
#include <stdatomic.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
static _Atomic long count;
static void counted(void) { atomic_fetch_add_explicit(&count, 1, memory_order_relaxed); }
void *malloc(size_t n) { counted(); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { counted(); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { counted(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { counted(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) { *p = memalign(a, n); return *p ? 0 : 12; }
long vexal_bench_allocations(void) { return atomic_load(&count); }
"""


def count_allocations_child(workers):
    """Runs under the preloaded counter: allocations during vexal_mc_run alone."""
    counter = ctypes.CDLL(None).vexal_bench_allocations
    counter.restype = ctypes.c_long
    for n_rep in (100, 1000, 10_000):
        run = make_run(n_rep, workers)
        run.run()  # warm-up: the OpenMP thread pool is created once
        ctx = ctypes.byref(run.ctx)
        fn = mc.lib.vexal_mc_run
        before = counter()
        fn(ctx)
        print(f"{n_rep} {counter() - before}")


def allocation_counts(workers):
    with tempfile.TemporaryDirectory() as tmp:
        src, so = Path(tmp) / "count.c", Path(tmp) / "libcount.so"
        src.write_text(MALLOC_SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(so), str(src)], check=True)
        env = dict(os.environ, LD_PRELOAD=str(so))
        out = subprocess.run(
            [sys.executable, __file__, "--count-allocations", str(workers)],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    return [tuple(map(int, line.split())) for line in out.strip().splitlines()]


def thread_counts(limit):
    """1, 2, 4, ... up to limit, and limit itself."""
    counts = [1]
    while counts[-1] * 2 <= limit:
        counts.append(counts[-1] * 2)
    if counts[-1] != limit:
        counts.append(limit)
    return counts


def main():
    # The processors this process may run on: under a narrower affinity than the
    # machine's, more threads than those would share them.
    cpus = len(os.sched_getaffinity(0))
    cores = os.cpu_count() or cpus
    threads = thread_counts(cpus)
    skipped = [w for w in thread_counts(cores) if w > cpus]
    print(
        f"plan: payload + shock draw + order-1 simulation + measurement; n={N} k={K} T={T} m={M}, "
        f"n_rep={N_REP}; median of repeats; machine shared with other jobs"
    )

    # Correctness of the compared work: the same paths as the NumPy loop.
    check = make_run(50, 1)
    check.run()
    sim = check.alloc.steps["simulate"]
    np.testing.assert_allclose(sim.float_retained, check.reference(range(50)), rtol=1e-10, atol=1e-12)

    rates, cpu = {}, {}
    for w in threads:
        run = make_run(N_REP, w)
        secs, cpu_secs = timed(run.run, repeats=5, cpu=True)
        rates[w], cpu[w] = N_REP / secs, cpu_secs / N_REP
    base = rates[1]
    print(
        f"load average: {os.getloadavg()[0]:.1f} on {cores} CPUs, {cpus} of them usable by this process "
        "(wall-clock scaling is only meaningful on an idle machine; CPU us/rep shows the work per replication)"
    )
    print("threads   reps/s        speed-up   efficiency   CPU us/rep   efficiency target")
    for w in threads:
        eff = rates[w] / base / w
        print(
            f"{w:7d}   {rates[w]:12.0f}   {rates[w] / base:8.2f}   {eff:10.2f}   {cpu[w] * 1e6:10.2f}   "
            + ("(the base)" if w == 1 else verdict(eff, EFFICIENCY_TARGETS.get(w), at_least=True))
        )
    if skipped:
        unchecked = [w for w in skipped if w in EFFICIENCY_TARGETS]
        print(
            f"skipped the rows of {', '.join(map(str, skipped))} threads: more than the {cpus} CPUs this process "
            "may use (os.sched_getaffinity)"
            + (f"; the target at {', '.join(map(str, unchecked))} threads is not checked" if unchecked else "")
        )

    models = model_rows(N_REP)
    n_loop = 300
    # The plain loop, per replication the same Philox draws and the period loop:
    loop_secs = timed(lambda: mc.reference_paths(models, range(n_loop), T, SHOCK_FACTOR, C, D, KEY), repeats=3) / n_loop
    vec_secs = timed(lambda: numpy_vectorised(models[:2000], 2000), repeats=3) / 2000
    ours = 1.0 / base
    print(row("one thread, per rep", ours, loop_secs, "NumPy loop", 1 / 20))
    print(row("one thread, per rep", ours, vec_secs, "vectorised NumPy"))

    for w in (1, min(4, cpus)):
        counts = allocation_counts(w)
        text = ", ".join(f"n_rep {n}: {c}" for n, c in counts)
        flat = len({c for _, c in counts}) == 1 or max(c for _, c in counts) <= counts[0][1]
        print(
            f"allocations inside vexal_mc_run, {w} thread(s): {text}"
            f"  ({'does not grow with n_rep' if flat else 'GROWS with n_rep'})"
        )
    print("(a one-thread region allocates its OpenMP team once per run; larger teams are reused)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--count-allocations":
        count_allocations_child(int(sys.argv[2]))
    else:
        main()
