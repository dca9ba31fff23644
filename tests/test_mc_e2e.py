"""A whole Monte Carlo run as the package's planner drives it: allocate_arenas,
records filled from the returned arrays, a payload + shock draw + order-1
simulation + probe plan on several threads, then the retained lanes and the
failure arrays read back."""

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar

from native import mc

INT64_MIN = mc.INT64_MIN
N, K, T, M, N_REP = 4, 2, 40, 2, 37


SHOCK_FACTOR = np.array([[0.5, 0.0], [0.2, 0.3]])
C = np.arange(M * N, dtype=float).reshape(M, N) / 10
D = np.array([1.0, -1.0])


def probe_step(fail_mod, n_rep):
    """A last step reading two simulated observables through a live binding,
    failing with status 9 on replications rep % fail_mod == 2."""
    ctx = mc.ProbeCtx(n_in=2, n_out=3, n_int_out=3, fail_mod=fail_mod, fail_rem=2, fail_status=9, tag=1.0)
    b = [mc.binding(1, source_offset=T * N, source_row_stride=M, row_start=T - 1, n_rows=1, columns=[1, 0])]
    return ("probe", (2, 0, 3, 3, -1, mc.probe_step, ctx, b))


def make_run(n_jobs, fail_mod=0, n_retain=-1, n_rep=N_REP):
    return mc.SimRun(
        ar,
        mc.model_rows(n_rep, N, K, seed=0),
        T,
        SHOCK_FACTOR,
        C,
        D,
        n_jobs,
        n_retain=n_retain,
        extra=[probe_step(fail_mod, n_rep)],
    )


def retained_bits(run):
    return {
        name: (s.float_retained.view(np.int64).copy(), s.int_retained.copy()) for name, s in run.alloc.steps.items()
    }


@pytest.mark.parametrize("fail_mod", [0, 5])
def test_run_matches_reference_and_is_worker_independent(fail_mod):
    results = {}
    for W in (1, 2, 3, 8):
        run = make_run(W, fail_mod)
        assert run.alloc.n_workers == W
        assert run.run() == 0
        results[W] = (retained_bits(run), run.alloc.failure_step_by_rep.copy(), run.alloc.failure_status_by_rep.copy())
    base = results[1]
    for W, (lanes, fstep, fstat) in results.items():
        np.testing.assert_array_equal(fstep, base[1])
        np.testing.assert_array_equal(fstat, base[2])
        for name in lanes:
            np.testing.assert_array_equal(lanes[name][0], base[0][name][0], err_msg=f"{W} {name}")
            np.testing.assert_array_equal(lanes[name][1], base[0][name][1], err_msg=f"{W} {name}")

    run = make_run(3, fail_mod)
    run.run()
    a = run.alloc
    failed = [rep for rep in range(N_REP) if fail_mod and rep % fail_mod == 2]
    want_step = np.full(N_REP, -1)
    want_step[failed] = 2
    np.testing.assert_array_equal(a.failure_step_by_rep, want_step)
    np.testing.assert_array_equal(a.failure_status_by_rep, np.where(want_step == 2, 9, 0))
    sim = a.steps["simulate"]
    probe = a.steps["probe"]
    assert sim.retained_reps.tolist() == list(range(N_REP))
    for rep in range(N_REP):
        row = sim.retained_row_by_rep[rep]
        if rep in failed:
            assert (sim.float_retained[row].view(np.int64) == 0x7FF8000000000000).all()
            assert (sim.int_retained[row] == INT64_MIN).all()
            assert (probe.int_retained[row] == INT64_MIN).all()
            continue
        want = run.reference([rep])[0]
        np.testing.assert_allclose(sim.float_retained[row], want, rtol=1e-11, atol=1e-12)
        assert sim.int_retained[row, 0] == 0
        last_obs = want[T * N + (T - 1) * M :]
        s = last_obs[1] + 2 * last_obs[0]
        np.testing.assert_allclose(
            probe.float_retained[row], [1000 + rep + s, 1000.5 + rep + s, 1001 + rep + s], rtol=1e-12
        )
        assert probe.int_retained[row, 0] == 0 and probe.int_retained[row, 2] == rep


def test_partial_retention_and_fail_fast():
    run = make_run(4, fail_mod=6, n_retain=4)
    assert run.run(fail_fast=True) == 1
    a = run.alloc
    f = run.ctx.halt_failure
    assert f.rep_idx % 6 == 2 and (f.step_idx, f.status) == (2, 9)
    sim = a.steps["simulate"]
    assert sim.retained_reps.tolist() == [0, 12, 24, 36] and sim.float_retained.shape == (4, T * (N + M))
    for row, rep in enumerate(sim.retained_reps):
        if a.failure_step_by_rep[rep] == -1:
            np.testing.assert_allclose(sim.float_retained[row], run.reference([rep])[0], rtol=1e-11, atol=1e-12)
        else:
            assert np.isnan(sim.float_retained[row]).all()
    skipped = a.failure_step_by_rep == INT64_MIN
    assert (a.failure_status_by_rep[skipped] == INT64_MIN).all()
    # Running again restarts from the initial state over the same records.
    assert run.run() == 0 and (a.failure_step_by_rep != INT64_MIN).all()


def test_profiled_run_counts_every_step():
    run = make_run(2, fail_mod=0, n_rep=10)
    prof = (np.empty((2, 3)), np.empty((2, 3), dtype=np.int64), np.empty((2, 3), dtype=np.int64))
    assert run.run(profile=prof) == 0
    assert prof[1].tolist() == [[5, 5, 5], [5, 5, 5]] and (prof[2] == 0).all()
    assert (prof[0] > 0).all()


def test_pickled_allocation_runs_again():
    import pickle

    run = make_run(2, n_rep=6)
    run.run()
    before = retained_bits(run)
    # Records rebuilt over the unpickled arrays give the same run.
    alloc = pickle.loads(pickle.dumps(run.alloc))
    run.descs, run.keep = zip(
        *[
            mc.step_desc(d.fn, alloc.steps[name], ctx, bindings)
            for d, name, (_, ctx, bindings) in zip(run.descs, alloc.steps, run.keep)
        ]
    )
    run.alloc = alloc
    assert run.run() == 0
    after = retained_bits(run)
    for name in before:
        np.testing.assert_array_equal(after[name][0], before[name][0])
