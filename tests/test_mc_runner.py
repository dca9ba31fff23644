"""The Monte Carlo runner against a pure-Python transcription of its binding,
retention, failure and overwrite rules, on plans of compiled probe steps."""

import ctypes
import types

import numpy as np
import pytest

from native import mc

INT64_MIN = mc.INT64_MIN
NAN_BITS = 0x7FF8000000000000


def retention(n_retain, n_rep):
    r = n_rep if n_retain == -1 else n_retain
    reps = np.array([0] if r == 1 else [row * (n_rep - 1) // (r - 1) for row in range(r)], dtype=np.int64)[:r]
    lookup = np.full(n_rep, -1, dtype=np.int64)
    lookup[reps] = np.arange(r)
    return reps, lookup


def lanes(W, n_rep, f_in=0, i_in=0, f_out=0, i_out=0, n_retain=-1, seed=0):
    """The lanes of one step, filled with arbitrary but reproducible contents
    (the runner must neither clear nor depend on them)."""
    rng = np.random.default_rng(seed)
    reps, lookup = retention(n_retain, n_rep)
    R = len(reps)
    return types.SimpleNamespace(
        float_in_work=rng.integers(-9, 9, (W, f_in)).astype(np.float64),
        int_in_work=np.zeros((W, i_in), dtype=np.int64),
        float_live_out=rng.integers(-9, 9, (W, f_out)).astype(np.float64),
        int_live_out=rng.integers(-9, 9, (W, i_out)).astype(np.int64),
        float_retained=rng.integers(-9, 9, (R, f_out)).astype(np.float64),
        int_retained=rng.integers(-9, 9, (R, i_out)).astype(np.int64),
        retained_reps=reps,
        retained_row_by_rep=lookup,
    )


class Probe:
    """One probe step: its lanes, its context (mirrored in Python) and its bindings."""

    def __init__(
        self,
        arenas,
        n_in=0,
        n_out=0,
        n_int_out=0,
        fail_mod=0,
        fail_rem=0,
        fail_status=0,
        tag=0.0,
        bindings=(),
        n_rep=None,
    ):
        self.a = arenas
        self.p = dict(
            n_in=n_in,
            n_out=n_out,
            n_int_out=n_int_out,
            fail_mod=fail_mod,
            fail_rem=fail_rem,
            fail_status=fail_status,
            tag=tag,
        )
        n_rep = n_rep or len(arenas.retained_row_by_rep)
        self.seen = np.zeros(n_rep, dtype=np.int64)
        self.row_addr = np.zeros(n_rep, dtype=np.int64)
        self.ctx = mc.ProbeCtx(**self.p, seen=self.seen.ctypes.data, row_addr=self.row_addr.ctypes.data)
        self.bindings = list(bindings)

    def desc(self):
        return mc.step_desc(mc.probe_step, self.a, self.ctx, self.bindings)


def run(steps, n_rep, W, fail_fast=False, profile=False):
    descs, keep = zip(*(s.desc() for s in steps))
    fstep = np.full(n_rep, 7, dtype=np.int64)
    fstat = np.full(n_rep, 7, dtype=np.int64)
    prof = None
    if profile:
        prof = (
            np.full((W, len(steps)), -1.0),
            np.full((W, len(steps)), -1, dtype=np.int64),
            np.full((W, len(steps)), -1, dtype=np.int64),
        )
    ctx = mc.runner_ctx(descs, n_rep, W, fstep, fstat, fail_fast, prof)
    rc = mc.lib.vexal_mc_run(ctypes.byref(ctx))
    return types.SimpleNamespace(rc=rc, fstep=fstep, fstat=fstat, ctx=ctx, prof=prof, keep=keep)


# ---------------------------------------------------------------- reference


def blocks(n_rep, t):
    q, r = divmod(n_rep, t)
    return [range(w * (q + 1), w * (q + 1) + q + 1) if w < r else range(w * q + r, w * q + r + q) for w in range(t)]


def ref_binding(b, s, rep, w, work_row, live_rows, live_strides):
    """Python transcription of one binding; returns False when it fails."""
    if b.n_rows < 0 or b.n_columns < 0 or b.target_offset < 0 or b.n_columns > b.target_row_stride:
        return False
    if b.n_rows == 0:
        return True
    if b.target_offset + b.n_columns + (b.n_rows - 1) * b.target_row_stride > len(work_row):
        return False
    if b.n_columns == 0:
        return True
    tgt = lambda r, c: b.target_offset + r * b.target_row_stride + c
    if b.source_step_idx == -1:
        for r in range(b.n_rows):
            for c in range(b.n_columns):
                work_row[tgt(r, c)] = b.fill_value
        return True
    if b.source_offset < 0 or b.source_row_stride <= 0 or b.row_start < 0 or not b.columns:
        return False
    cols = np.ctypeslib.as_array(ctypes.cast(b.columns, ctypes.POINTER(ctypes.c_int64)), (b.n_columns,))
    if b.source_step_idx <= -2:
        if not b.static_source or b.static_rep_stride < 0:
            return False
        src = b._keep[1].ravel()
        base = b.source_offset + (rep * b.static_rep_stride if b.static_batched else 0)
    else:
        if b.source_step_idx >= s:
            return False
        if b.source_offset + (b.row_start + b.n_rows) * b.source_row_stride > live_strides[b.source_step_idx]:
            return False
        src = live_rows[b.source_step_idx][w]
        base = b.source_offset
    for r in range(b.n_rows):
        for c in range(b.n_columns):
            col = int(cols[c])
            if col < 0 or col >= b.source_row_stride:
                return False
            work_row[tgt(r, c)] = src[base + (b.row_start + r) * b.source_row_stride + col]
    return True


def ref_probe(p, rep, fw, fo, iw, io):
    s = sum((i + 1) * fw[i] for i in range(p["n_in"]))
    for j in range(p["n_out"]):
        fo[j] = 1000.0 * p["tag"] + rep + 0.5 * j + s
    fail = p["fail_mod"] > 0 and rep % p["fail_mod"] == p["fail_rem"]
    status = p["fail_status"] if fail else 0
    calls = 0
    if iw.size:
        iw[0] += 1
        calls = iw[0]
    if p["n_int_out"] > 0:
        io[0] = status
    if p["n_int_out"] > 1:
        io[1] = calls
    if p["n_int_out"] > 2:
        io[2] = rep
    return status


def ref_run(steps, n_rep, W, fail_fast=False):
    """The runner's rules in Python, with the granted thread count equal to W.
    Returns the lanes after the run and the failure arrays."""
    L = [
        {
            k: getattr(st.a, k).copy()
            for k in (
                "float_in_work",
                "int_in_work",
                "float_live_out",
                "int_live_out",
                "float_retained",
                "int_retained",
            )
        }
        for st in steps
    ]
    live_strides = [st.a.float_live_out.shape[1] for st in steps]
    fstep = np.full(n_rep, INT64_MIN, dtype=np.int64)
    fstat = np.full(n_rep, INT64_MIN, dtype=np.int64)
    halted = False
    for w, block in enumerate(blocks(n_rep, W)):
        for rep in block:
            if fail_fast and halted:
                continue
            failed = None
            for s, st in enumerate(steps):
                lane = L[s]
                fw = lane["float_in_work"][w]
                ok = all(
                    ref_binding(b, s, rep, w, fw, [l["float_live_out"] for l in L], live_strides) for b in st.bindings
                )
                status = (
                    ref_probe(st.p, rep, fw, lane["float_live_out"][w], lane["int_in_work"][w], lane["int_live_out"][w])
                    if ok
                    else -1
                )
                if status != 0:
                    failed = (s, status)
                    break
                row = st.a.retained_row_by_rep[rep]
                if row >= 0:
                    lane["float_retained"][row] = lane["float_live_out"][w]
                    lane["int_retained"][row] = lane["int_live_out"][w]
            if failed is None:
                fstep[rep], fstat[rep] = -1, 0
            else:
                fstep[rep], fstat[rep] = failed
                halted = halted or fail_fast
    for rep in range(n_rep):
        if fstep[rep] != -1:
            for s, st in enumerate(steps):
                row = st.a.retained_row_by_rep[rep]
                if row >= 0:
                    L[s]["float_retained"][row] = np.nan
                    L[s]["int_retained"][row] = INT64_MIN
    return L, fstep, fstat


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


def assert_matches_reference(make_steps, n_rep, W, fail_fast=False):
    steps = make_steps(W)
    L, fstep, fstat = ref_run(steps, n_rep, W, fail_fast)
    res = run(steps, n_rep, W, fail_fast)
    np.testing.assert_array_equal(res.fstep, fstep)
    np.testing.assert_array_equal(res.fstat, fstat)
    for s, st in enumerate(steps):
        for k, v in L[s].items():
            got = getattr(st.a, k)
            np.testing.assert_array_equal(
                bits(got) if got.dtype == np.float64 else got,
                bits(v) if v.dtype == np.float64 else v,
                err_msg=f"step {s} {k}",
            )
    # The calls each replication received, and from which worker row.
    for w, block in enumerate(blocks(n_rep, W)):
        for rep in block:
            if fstep[rep] == INT64_MIN:
                continue
            last = fstep[rep] if fstep[rep] >= 0 else len(steps) - 1
            for s in range(len(steps)):
                if s < last or fstep[rep] == -1:
                    assert steps[s].seen[rep] >> 4 == 1
                elif s > last:
                    assert steps[s].seen[rep] == 0
            row = steps[0].row_addr[rep]
            base = steps[0].a.float_live_out
            if base.shape[1]:
                assert (row - base.ctypes.data) // (8 * base.shape[1]) == w
    return res, steps


# ---------------------------------------------------------------- plans


def chain_plan(n_rep, fail_mod=0, fail_status=-3, n_retain=(-1, 4, 0)):
    """Three probe steps: a static batched binding, a fill and a live gather,
    partial outputs (stale elements are retained too), int counters, and an
    optional failing middle step."""
    static = np.arange(n_rep * 6, dtype=np.float64).reshape(n_rep, 6) * 0.5

    def make(W):
        a0 = lanes(W, n_rep, f_in=4, i_in=1, f_out=5, i_out=3, n_retain=n_retain[0], seed=1)
        a1 = lanes(W, n_rep, f_in=6, i_in=0, f_out=4, i_out=2, n_retain=n_retain[1], seed=2)
        a2 = lanes(W, n_rep, f_in=7, i_in=1, f_out=3, i_out=0, n_retain=n_retain[2], seed=3)
        s0 = Probe(
            a0,
            n_in=4,
            n_out=4,
            n_int_out=3,
            tag=1.0,
            bindings=[
                mc.binding(
                    -2,
                    source_offset=0,
                    source_row_stride=3,
                    row_start=0,
                    n_rows=2,
                    columns=[2, 0],
                    target_offset=0,
                    target_row_stride=2,
                    static_source=static,
                    static_rep_stride=6,
                    static_batched=True,
                )
            ],
        )
        s1 = Probe(
            a1,
            n_in=6,
            n_out=4,
            n_int_out=2,
            tag=2.0,
            fail_mod=fail_mod,
            fail_rem=1,
            fail_status=fail_status,
            bindings=[
                mc.binding(-1, n_rows=2, n_columns=2, target_offset=1, target_row_stride=3, fill_value=0.25),
                mc.binding(
                    0, source_offset=1, source_row_stride=2, row_start=1, n_rows=1, columns=[1, 1, 0], target_offset=3
                ),
            ],
        )
        s2 = Probe(
            a2,
            n_in=7,
            n_out=3,
            n_int_out=0,
            tag=3.0,
            bindings=[
                mc.binding(1, source_offset=0, source_row_stride=4, n_rows=1, columns=[3, 2, 1, 0], target_offset=0),
                mc.binding(0, source_offset=0, source_row_stride=5, n_rows=1, columns=[4, 0, 2], target_offset=4),
            ],
        )
        return [s0, s1, s2]

    return make


@pytest.mark.parametrize("W", [1, 2, 3, 8])
@pytest.mark.parametrize("n_rep,fail_mod", [(1, 0), (10, 0), (23, 3), (6, 1)])
def test_runner_agrees_with_reference(W, n_rep, fail_mod):
    res, steps = assert_matches_reference(chain_plan(n_rep, fail_mod), n_rep, W)
    assert res.rc == 0
    assert res.ctx.halt == 0
    assert (res.ctx.halt_failure.rep_idx, res.ctx.halt_failure.step_idx) == (-1, -1)
    assert INT64_MIN not in res.fstep


@pytest.mark.parametrize("W", [1, 4])
def test_failing_step_every_replication(W):
    def make(W):
        a0 = lanes(W, 5, f_out=2, i_out=1, seed=4)
        a1 = lanes(W, 5, f_out=2, i_out=1, seed=5)
        return [Probe(a0, n_out=2, n_int_out=1), Probe(a1, n_out=2, n_int_out=1, fail_mod=1, fail_status=-7)]

    res, steps = assert_matches_reference(make, 5, W)
    assert res.rc == 0
    assert list(res.fstep) == [1] * 5 and list(res.fstat) == [-7] * 5
    for st in steps:
        assert (bits(st.a.float_retained) == NAN_BITS).all()
        assert (st.a.int_retained == INT64_MIN).all()


def test_status_widened_with_sign():
    a = lanes(1, 3, f_out=1)
    res = run([Probe(a, n_out=1, fail_mod=1, fail_status=-2147483648)], 3, 1)
    assert list(res.fstat) == [-2147483648] * 3


def test_static_schedule_blocks():
    # n_rep 10 on 4 threads: [0, 3), [3, 6), [6, 8), [8, 10).
    a = lanes(4, 10, f_out=1, i_in=1)
    st = Probe(a, n_out=1)
    run([st], 10, 4)
    worker = (st.row_addr - a.float_live_out.ctypes.data) // 8
    assert list(worker) == [0, 0, 0, 1, 1, 1, 2, 2, 3, 3]
    assert list(a.int_in_work[:, 0]) == [3, 3, 2, 2]


def test_null_rows_and_pure_context_step():
    a = lanes(2, 4)
    st = Probe(a)
    res = run([st], 4, 2)
    assert res.rc == 0 and list(res.fstep) == [-1] * 4
    assert list(st.seen) == [16] * 4  # one call each, all four rows null
    b = lanes(2, 4, f_in=1, i_in=2, f_out=3, i_out=1)
    st = Probe(b)
    run([st], 4, 2)
    assert list(st.seen) == [16 + 15] * 4


def test_fail_fast_single_worker():
    make = chain_plan(12, fail_mod=5, fail_status=-3)  # replication 1 fails first
    res, steps = assert_matches_reference(make, 12, 1, fail_fast=True)
    assert res.rc == 1 and res.ctx.halt == 1
    f = res.ctx.halt_failure
    assert (f.rep_idx, f.step_idx, f.status) == (1, 1, -3)
    assert list(res.fstep[:2]) == [-1, 1] and (res.fstep[2:] == INT64_MIN).all()
    assert (res.fstat[2:] == INT64_MIN).all()


@pytest.mark.parametrize("W", [2, 4, 8])
def test_fail_fast_many_workers(W):
    n_rep = 64
    steps = chain_plan(n_rep, fail_mod=9)(W)
    res = run(steps, n_rep, W, fail_fast=True)
    assert res.rc == 1
    f = res.ctx.halt_failure
    # The recorded failure is a real one, and every failure follows the rule.
    assert f.rep_idx % 9 == 1 and (f.step_idx, f.status) == (1, -3)
    assert (res.fstep[f.rep_idx], res.fstat[f.rep_idx]) == (1, -3)
    for rep in range(n_rep):
        pair = (res.fstep[rep], res.fstat[rep])
        if pair == (INT64_MIN, INT64_MIN):
            continue
        assert pair == ((1, -3) if rep % 9 == 1 else (-1, 0))
    # Within a worker's block, once a replication is skipped all later ones are.
    for block in blocks(n_rep, W):
        skipped = [res.fstep[r] == INT64_MIN for r in block]
        assert skipped == sorted(skipped)
    # Only successful replications keep retained rows.
    for st in steps:
        for rep, row in enumerate(st.a.retained_row_by_rep):
            if row >= 0 and res.fstep[rep] != -1:
                assert (bits(st.a.float_retained[row]) == NAN_BITS).all()
                assert (st.a.int_retained[row] == INT64_MIN).all()


# ---------------------------------------------------------------- bindings


def binding_case(b, f_in=6, src_out=4):
    """Step 0 writes [0, 0.5, 1.0, 1.5] (rep 0, tag 0) to its live row; step 1
    carries the binding under test. Returns (status of step 1, its work row)."""
    a0 = lanes(1, 1, f_out=src_out, seed=7)
    a1 = lanes(1, 1, f_in=f_in, f_out=1, seed=8)
    a1.float_in_work[:] = -1.0
    steps = [Probe(a0, n_out=src_out), Probe(a1, bindings=[b])]
    res = run(steps, 1, 1)
    return int(res.fstat[0]) if res.fstep[0] == 1 else 0, list(a1.float_in_work[0])


BIG = 2**62
BINDING_CASES = {
    "live gather": (mc.binding(0, source_row_stride=4, columns=[3, 0, 0]), 0, [1.5, 0, 0, -1, -1, -1]),
    "own step": (mc.binding(1, source_row_stride=4, columns=[0]), -1, [-1] * 6),
    "later step": (mc.binding(5, source_row_stride=4, columns=[0]), -1, [-1] * 6),
    "last row past live row by one": (mc.binding(0, source_offset=1, source_row_stride=4, columns=[0]), -1, [-1] * 6),
    "rows inside live row": (
        mc.binding(0, source_row_stride=2, row_start=1, n_rows=1, columns=[1, 0]),
        0,
        [1.5, 1.0, -1, -1, -1, -1],
    ),
    "column equal to row stride": (
        mc.binding(0, source_row_stride=2, n_rows=2, columns=[1, 2], target_row_stride=3),
        -1,
        [0.5, -1, -1, -1, -1, -1],
    ),
    "negative column": (mc.binding(0, source_row_stride=4, columns=[0, -1]), -1, [0, -1, -1, -1, -1, -1]),
    "fill n_columns 0 inside": (
        mc.binding(-1, n_rows=3, n_columns=0, target_offset=2, target_row_stride=2, fill_value=9),
        0,
        [-1] * 6,
    ),
    "fill n_columns 0 outside": (
        mc.binding(-1, n_rows=3, n_columns=0, target_offset=3, target_row_stride=2, fill_value=9),
        -1,
        [-1] * 6,
    ),
    "fill rectangle": (
        mc.binding(-1, n_rows=2, n_columns=2, target_offset=1, target_row_stride=3, fill_value=9),
        0,
        [-1, 9, 9, -1, 9, 9],
    ),
    "fill past row": (
        mc.binding(-1, n_rows=2, n_columns=2, target_offset=2, target_row_stride=3, fill_value=9),
        -1,
        [-1] * 6,
    ),
    "n_rows 0": (mc.binding(-1, n_rows=0, n_columns=2, target_offset=100, fill_value=9), 0, [-1] * 6),
    "negative n_rows": (mc.binding(-1, n_rows=-1, n_columns=1), -1, [-1] * 6),
    "negative target offset": (mc.binding(-1, n_columns=1, target_offset=-1), -1, [-1] * 6),
    "columns beyond target stride": (mc.binding(-1, n_columns=3, target_row_stride=2), -1, [-1] * 6),
    "null columns": (mc.binding(0, source_row_stride=4, n_columns=1), -1, [-1] * 6),
    "zero source stride": (mc.binding(0, source_row_stride=0, columns=[0]), -1, [-1] * 6),
    "negative row start": (mc.binding(0, source_row_stride=4, row_start=-1, columns=[0]), -1, [-1] * 6),
    "negative source offset": (mc.binding(0, source_offset=-1, source_row_stride=4, columns=[0]), -1, [-1] * 6),
    "static null": (mc.binding(-2, source_row_stride=4, columns=[0]), -1, [-1] * 6),
    "static negative rep stride": (
        mc.binding(-3, source_row_stride=1, columns=[0], static_source=np.ones(1), static_rep_stride=-1),
        -1,
        [-1] * 6,
    ),
    "static": (
        mc.binding(
            -7,
            source_offset=1,
            source_row_stride=2,
            n_rows=2,
            columns=[1, 0],
            target_row_stride=3,
            static_source=np.arange(6.0),
        ),
        0,
        [2, 1, -1, 4, 3, -1],
    ),
    # Caller values whose bound arithmetic wraps in 64 bits must fail.
    "target bound overflow": (mc.binding(-1, n_rows=4, n_columns=1, target_row_stride=BIG, fill_value=9), -1, [-1] * 6),
    "target offset overflow": (
        mc.binding(-1, n_rows=1, n_columns=1, target_offset=2**63 - 1, fill_value=9),
        -1,
        [-1] * 6,
    ),
    "live bound overflow": (mc.binding(0, source_row_stride=BIG, n_rows=4, columns=[0]), -1, [-1] * 6),
    "live row start overflow": (mc.binding(0, source_row_stride=1, row_start=2**63 - 1, columns=[0]), -1, [-1] * 6),
    "static offset overflow": (
        mc.binding(-2, source_row_stride=BIG, n_rows=4, columns=[0], static_source=np.ones(1)),
        -1,
        [-1] * 6,
    ),
}


@pytest.mark.parametrize("name", BINDING_CASES)
def test_binding_rules(name):
    b, status, row = BINDING_CASES[name]
    got_status, got_row = binding_case(b)
    assert (got_status, got_row) == (status, row)


def test_live_source_without_float_lane_fails():
    a0 = lanes(1, 1)
    a1 = lanes(1, 1, f_in=2, f_out=1)
    res = run([Probe(a0), Probe(a1, bindings=[mc.binding(0, source_row_stride=1, columns=[0])])], 1, 1)
    assert (res.fstep[0], res.fstat[0]) == (1, -1)


# ---------------------------------------------------------------- profile, validation


def test_profile_counts():
    n_rep, W = 9, 3
    a0 = lanes(W, n_rep, f_out=2)
    a1 = lanes(W, n_rep, f_in=2, f_out=2)
    s0 = Probe(a0, n_out=2, fail_mod=4, fail_rem=0, fail_status=5)
    s1 = Probe(
        a1,
        n_out=1,
        bindings=[mc.binding(0, source_row_stride=1, row_start=1, n_rows=2, columns=[0], target_row_stride=1)],
    )
    res = run([s0, s1], n_rep, W, profile=True)
    elapsed, counts, failures = res.prof
    # Worker blocks [0,3) [3,6) [6,9); step 0 fails at reps 0, 4, 8; step 1's
    # binding reads rows 1..2 of a 2-element live row and always fails.
    assert counts.tolist() == [[3, 2], [3, 2], [3, 2]]
    assert failures.tolist() == [[1, 2], [1, 2], [1, 2]]
    assert (elapsed >= 0).all()
    assert list(res.fstep) == [0, 1, 1, 1, 0, 1, 1, 1, 0]
    assert list(res.fstat) == [5, -1, -1, -1, 5, -1, -1, -1, 5]


def test_profile_rows_of_idle_workers_stay_zero():
    a = lanes(8, 3, f_out=1)
    res = run([Probe(a, n_out=1)], 3, 8, profile=True)
    elapsed, counts, failures = res.prof
    assert counts[:, 0].tolist() == [1, 1, 1, 0, 0, 0, 0, 0]
    assert (elapsed[3:] == 0).all() and (failures == 0).all()


def _valid_parts():
    a = lanes(2, 3, f_in=1, i_in=1, f_out=1, i_out=1)
    st = Probe(a, n_out=1)
    return st


INVALID = {
    "steps null": lambda c, d: setattr(c, "steps", None),
    "failure step array null": lambda c, d: setattr(c, "failure_step_by_rep", None),
    "failure status array null": lambda c, d: setattr(c, "failure_status_by_rep", None),
    "n_steps 0": lambda c, d: setattr(c, "n_steps", 0),
    "n_rep 0": lambda c, d: setattr(c, "n_rep", 0),
    "n_workers 0": lambda c, d: setattr(c, "n_workers", 0),
    "n_workers 2^31": lambda c, d: setattr(c, "n_workers", 2**31),
    "profile arrays null": lambda c, d: (setattr(c, "profile_steps", 1), setattr(c, "step_elapsed_s_by_worker", None)),
    "fn null": lambda c, d: setattr(d, "fn", None),
    "lookup null": lambda c, d: setattr(d, "retained_row_by_rep", None),
    "float retained stride differs": lambda c, d: setattr(d, "float_retained_stride", 2),
    "int retained stride differs": lambda c, d: setattr(d, "int_retained_stride", 0),
    "negative int retained stride": lambda c, d: (
        setattr(d, "int_retained_stride", -1),
        setattr(d, "int_live_out_worker_stride", -1),
    ),
    "negative work stride": lambda c, d: setattr(d, "float_in_work_worker_stride", -1),
    "negative int work stride": lambda c, d: setattr(d, "int_in_work_worker_stride", -1),
    "negative binding count": lambda c, d: setattr(d, "n_float_input_bindings", -1),
    "bindings null": lambda c, d: setattr(d, "n_float_input_bindings", 1),
    **{
        f"{lane} base null": (lambda lane: lambda c, d: setattr(d, lane, None))(lane)
        for lane in ("float_retained", "int_retained", "float_in_work", "int_in_work", "float_live_out", "int_live_out")
    },
}


@pytest.mark.parametrize("name", INVALID)
def test_invalid_context_writes_nothing(name):
    st = _valid_parts()
    d, keep = st.desc()
    fstep = np.full(3, 7, dtype=np.int64)
    fstat = np.full(3, 7, dtype=np.int64)
    prof = (np.full((2, 1), 3.0), np.full((2, 1), 3, dtype=np.int64), np.full((2, 1), 3, dtype=np.int64))
    steps = (mc.StepDesc * 1)(d)
    ctx = mc.runner_ctx([d], 3, 2, fstep, fstat, profile=prof)
    ctx.halt = 5
    INVALID[name](ctx, steps[0])
    if name != "steps null":
        ctx.steps = ctypes.cast(steps, ctypes.c_void_p).value
    assert mc.lib.vexal_mc_run(ctypes.byref(ctx)) == -1
    assert list(fstep) == [7] * 3 and list(fstat) == [7] * 3 and ctx.halt == 5
    assert (prof[0] == 3).all() and (prof[1] == 3).all() and (prof[2] == 3).all()
    assert list(st.seen) == [0] * 3


def test_null_runner_is_invalid():
    assert mc.lib.vexal_mc_run(None) == -1


def test_valid_parts_run():
    st = _valid_parts()
    res = run([st], 3, 2, profile=True)
    assert res.rc == 0 and list(res.fstep) == [-1] * 3
