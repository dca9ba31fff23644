"""Worker counts far beyond the threads the machine can start: allocate_arenas
keeps the resolved count and its lane rows, the runner splits the replications
over the threads it is granted, and the results equal a run on one worker.
Each case runs in a child interpreter, so that a runtime that ends the
process fails the case instead of the suite."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, *args):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        cwd=TESTS,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout.split()


# The child's address-space limit (argv[2], 0 for none), set before NumPy loads.
LIMIT = textwrap.dedent("""
    import resource, sys
    if int(sys.argv[2]):
        resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), int(sys.argv[2])))
""")


@pytest.mark.parametrize(
    "n_jobs,address_space",
    [
        (100_000, 0),
        pytest.param(
            2000,
            3 << 30,
            marks=pytest.mark.skipif(
                UNDER_ASAN, reason="the sanitizer's shadow memory exceeds any small address-space limit"
            ),
        ),
    ],
    ids=["huge n_jobs", "2000 jobs in 3 GB"],
)
def test_allocated_run_with_more_workers_than_threads(n_jobs, address_space):
    # 1000 replications: more than the threads that fit the 3 GB limit.
    out = run_child(
        LIMIT
        + textwrap.dedent("""
        import numpy as np
        import test_mc_e2e as e

        n_jobs, n_rep = int(sys.argv[1]), 1000
        base = e.make_run(1, fail_mod=5, n_retain=40, n_rep=n_rep)
        big = e.make_run(n_jobs, fail_mod=5, n_retain=40, n_rep=n_rep)
        a = big.alloc
        assert a.n_workers == n_jobs
        assert all(s.float_in_work.shape[0] == n_jobs for s in a.steps.values())
        assert base.run() == 0 and big.run() == 0
        np.testing.assert_array_equal(a.failure_step_by_rep, base.alloc.failure_step_by_rep)
        np.testing.assert_array_equal(a.failure_status_by_rep, base.alloc.failure_status_by_rep)
        assert sorted(set(a.failure_step_by_rep.tolist())) == [-1, 2]
        want, got = e.retained_bits(base), e.retained_bits(big)
        for name in want:
            np.testing.assert_array_equal(got[name][0], want[name][0], err_msg=name)
            np.testing.assert_array_equal(got[name][1], want[name][1], err_msg=name)
        print("ok")
    """),
        n_jobs,
        address_space,
    )
    assert out == ["ok"]


def test_runner_with_worker_counts_far_above_the_processors():
    # A plan whose every input is bound and every output written, so that its
    # results cannot depend on the split; step 0 counts its calls per worker
    # row, step 1 fails on every seventh replication.
    out = run_child("""
        import numpy as np
        from native import mc
        from test_mc_runner import INT64_MIN, Probe, bits, lanes, run

        n_rep = 1000
        static = np.arange(3.0 * n_rep).reshape(n_rep, 3)

        def plan(W):
            a0 = lanes(W, n_rep, f_in=3, i_in=1, f_out=2, i_out=1, n_retain=-1, seed=1)
            a1 = lanes(W, n_rep, f_in=2, f_out=3, i_out=3, n_retain=9, seed=2)
            return [Probe(a0, n_in=3, n_out=2, n_int_out=1, tag=1.0, bindings=[
                        mc.binding(-2, source_row_stride=3, columns=[0, 1, 2], static_source=static,
                                   static_rep_stride=3, static_batched=True)]),
                    Probe(a1, n_in=2, n_out=3, n_int_out=3, tag=2.0, fail_mod=7, fail_rem=3,
                          fail_status=-5, bindings=[mc.binding(0, source_row_stride=2, columns=[1, 0])])]

        ref_steps = plan(1)
        ref = run(ref_steps, n_rep, 1)
        W = 100_000
        steps = plan(W)
        res = run(steps, n_rep, W, profile=True)
        assert ref.rc == 0 and res.rc == 0
        np.testing.assert_array_equal(res.fstep, ref.fstep)
        np.testing.assert_array_equal(res.fstat, ref.fstat)
        assert (res.fstep[3::7] == 1).all() and (res.fstat[3::7] == -5).all()
        for st, rs in zip(steps, ref_steps):
            np.testing.assert_array_equal(st.seen, rs.seen)
            np.testing.assert_array_equal(bits(st.a.float_retained), bits(rs.a.float_retained))
            np.testing.assert_array_equal(st.a.int_retained, rs.a.int_retained)
        # Every replication went to exactly one thread, and every profile row
        # of the n_workers rows was set, those of threads never started to 0.
        assert steps[0].a.int_in_work.sum() == n_rep
        elapsed, counts, failures = res.prof
        assert (elapsed >= 0).all() and (counts >= 0).all() and (failures >= 0).all()
        assert counts.sum(axis=0).tolist() == [n_rep, n_rep]
        assert failures.sum(axis=0).tolist() == [0, len(range(3, n_rep, 7))]
        assert (counts.sum(axis=1) > 0).sum() < W

        # The largest valid count, on a step without rows.
        W = 2**31 - 1
        one = Probe(lanes(1, n_rep), fail_mod=4, fail_rem=1, fail_status=3)
        many = Probe(lanes(W, n_rep), fail_mod=4, fail_rem=1, fail_status=3)
        a, b = run([one], n_rep, 1), run([many], n_rep, W)
        assert a.rc == 0 and b.rc == 0
        np.testing.assert_array_equal(a.fstep, b.fstep)
        np.testing.assert_array_equal(a.fstat, b.fstat)
        np.testing.assert_array_equal(one.seen, many.seen)
        assert (many.seen == 16).all()
        print("ok")
    """)
    assert out == ["ok"]
