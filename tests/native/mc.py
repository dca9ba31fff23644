"""Monte Carlo engine: runner records, Philox, shock plans, copy and simulation
steps (exported from _arenas), the test step fixtures, helpers that fill the
runner's records from an ArenaAllocation the way the package's planner does,
and NumPy's reference of the simulation they run."""

import ctypes
import types

import numpy as np

from . import F64P, address, bind, c_int, f64, i64, u64, vp

STEP_FN = ctypes.CFUNCTYPE(c_int, i64, vp, vp, vp, vp, vp)
MEAS_FN = ctypes.CFUNCTYPE(None, vp, vp, vp)


class Failure(ctypes.Structure):
    _fields_ = [("rep_idx", i64), ("step_idx", i64), ("status", c_int)]


class Binding(ctypes.Structure):
    _fields_ = [
        ("source_step_idx", i64),
        ("source_offset", i64),
        ("source_row_stride", i64),
        ("row_start", i64),
        ("n_rows", i64),
        ("columns", vp),
        ("n_columns", i64),
        ("target_offset", i64),
        ("target_row_stride", i64),
        ("fill_value", f64),
        ("static_source", vp),
        ("static_rep_stride", i64),
        ("static_batched", c_int),
    ]


class StepDesc(ctypes.Structure):
    _fields_ = [
        ("fn", vp),
        ("float_in_work", vp),
        ("int_in_work", vp),
        ("float_live_out", vp),
        ("int_live_out", vp),
        ("float_retained", vp),
        ("int_retained", vp),
        ("retained_row_by_rep", vp),
        ("float_in_work_worker_stride", i64),
        ("int_in_work_worker_stride", i64),
        ("float_live_out_worker_stride", i64),
        ("int_live_out_worker_stride", i64),
        ("float_retained_stride", i64),
        ("int_retained_stride", i64),
        ("ctx", vp),
        ("float_input_bindings", vp),
        ("n_float_input_bindings", i64),
    ]


class RunnerCtx(ctypes.Structure):
    _fields_ = [
        ("steps", vp),
        ("n_steps", i64),
        ("n_rep", i64),
        ("n_workers", i64),
        ("fail_fast", c_int),
        ("halt", i64),
        ("halt_failure", Failure),
        ("failure_step_by_rep", vp),
        ("failure_status_by_rep", vp),
        ("profile_steps", c_int),
        ("step_elapsed_s_by_worker", vp),
        ("step_counts_by_worker", vp),
        ("step_failures_by_worker", vp),
    ]


class PhiloxState(ctypes.Structure):
    _fields_ = [("key", u64 * 2), ("ctr", u64 * 4), ("buffer", u64 * 4), ("buffer_pos", i64)]


class BitGen(ctypes.Structure):
    _fields_ = [("state", vp), ("next_uint64", vp), ("next_uint32", vp), ("next_double", vp), ("next_raw", vp)]


class ShockEntry(ctypes.Structure):
    _fields_ = [
        ("family", c_int),
        ("width", i64),
        ("columns", vp),
        ("factor", vp),
        ("loc", vp),
        ("low", f64),
        ("span", f64),
        ("key", u64),
        ("entry_idx", u64),
    ]


class ShockPlan(ctypes.Structure):
    _fields_ = [
        ("entries", vp),
        ("n_entries", i64),
        ("T", i64),
        ("n_exog", i64),
        ("shock_scale", f64),
        ("max_width", i64),
    ]


class PayloadCtx(ctypes.Structure):
    _fields_ = [("input", vp), ("n", i64), ("input_batched", c_int)]


class RawModelDataCtx(ctypes.Structure):
    _fields_ = [
        ("states_input", vp),
        ("n_states", i64),
        ("states_batched", c_int),
        ("observables_input", vp),
        ("n_observables", i64),
        ("observables_batched", c_int),
    ]


class Order1Ctx(ctypes.Structure):
    _fields_ = [
        ("measurement", vp),
        ("T", i64),
        ("n", i64),
        ("k", i64),
        ("n_par", i64),
        ("m", i64),
        ("shocks", vp),
        ("shock_scratch_offset", i64),
    ]


class Order2Ctx(ctypes.Structure):
    _fields_ = [
        ("measurement", vp),
        ("T", i64),
        ("n_state", i64),
        ("n_ctrl", i64),
        ("n_exog", i64),
        ("n_par", i64),
        ("m", i64),
        ("shocks", vp),
        ("shock_scratch_offset", i64),
    ]


class ProbeCtx(ctypes.Structure):
    _fields_ = [
        ("n_in", i64),
        ("n_out", i64),
        ("n_int_out", i64),
        ("fail_mod", i64),
        ("fail_rem", i64),
        ("fail_status", c_int),
        ("tag", f64),
        ("seen", vp),
        ("row_addr", vp),
    ]


P = ctypes.POINTER
SIGNATURES = {
    "vexal_mc_run": (c_int, [P(RunnerCtx)]),
    "vexal_philox_seed": (None, [P(PhiloxState), u64, u64, u64, u64]),
    "vexal_philox_next_u64": (u64, [P(PhiloxState)]),
    "vexal_philox_standard_normal_fill": (None, [P(PhiloxState), i64, F64P]),
    "vexal_philox_standard_uniform_fill": (None, [P(PhiloxState), i64, F64P]),
    "vexal_rng_standard_normal_fill": (None, [P(BitGen), i64, F64P]),
    "vexal_rng_standard_uniform_fill": (None, [P(BitGen), i64, F64P]),
    "vexal_mc_shock_scratch_size": (i64, [P(ShockPlan)]),
    "vexal_mc_shock_draw": (None, [P(ShockPlan), i64, F64P, F64P]),
    "vexal_add_payload_step": (None, [F64P, i64, c_int, i64, F64P]),
    "vexal_raw_model_data_step": (None, [F64P, i64, c_int, F64P, F64P, i64, c_int, i64, F64P]),
    "vexal_simulate_order1_arena_size": (i64, [i64, i64, i64, i64]),
    "vexal_simulate_order1_step": (None, [F64P, vp, i64, i64, i64, i64, i64, F64P]),
    "vexal_simulate_order2_arena_size": (i64, [i64, i64, i64, i64, i64]),
    "vexal_simulate_order2_step": (None, [F64P, vp, i64, i64, i64, i64, i64, i64, F64P]),
    "random_standard_normal_fill": (None, [P(BitGen), ctypes.c_ssize_t, F64P]),
    "random_standard_uniform_fill": (None, [P(BitGen), ctypes.c_ssize_t, F64P]),
}
RUNNERS = (
    "vexal_mc_payload_runner",
    "vexal_mc_raw_model_data_runner",
    "vexal_mc_simulate_order1_runner",
    "vexal_mc_simulate_order2_runner",
)

lib = bind(SIGNATURES, "arenas")
runner = {name: address("arenas", name) for name in RUNNERS}
probe_step = address("fixtures", "vexal_fx_probe_step")
meas_affine = address("fixtures", "vexal_fx_meas_affine")

INT64_MIN = np.iinfo(np.int64).min


def ptr(a):
    """Data address of an array, or None."""
    return None if a is None else a.ctypes.data


def struct_array(cls, items):
    arr = (cls * max(len(items), 1))()
    for i, it in enumerate(items):
        arr[i] = it
    return arr


def step_desc(fn, arenas, ctx=None, bindings=()):
    """A step descriptor over a StepArenas' lanes (each array's row length is its
    stride); returns (desc, keepalive)."""
    a = arenas
    f_in, i_in = a.float_in_work.shape[1], a.int_in_work.shape[1]
    f_out, i_out = a.float_live_out.shape[1], a.int_live_out.shape[1]
    b = struct_array(Binding, list(bindings))
    d = StepDesc(
        fn=fn,
        float_in_work=ptr(a.float_in_work),
        int_in_work=ptr(a.int_in_work),
        float_live_out=ptr(a.float_live_out),
        int_live_out=ptr(a.int_live_out),
        float_retained=ptr(a.float_retained),
        int_retained=ptr(a.int_retained),
        retained_row_by_rep=ptr(a.retained_row_by_rep),
        float_in_work_worker_stride=f_in,
        int_in_work_worker_stride=i_in,
        float_live_out_worker_stride=f_out,
        int_live_out_worker_stride=i_out,
        float_retained_stride=f_out,
        int_retained_stride=i_out,
        ctx=ctypes.cast(ctypes.pointer(ctx), vp).value if ctx is not None else None,
        float_input_bindings=ctypes.cast(b, vp).value if bindings else None,
        n_float_input_bindings=len(bindings),
    )
    return d, (b, ctx, list(bindings))


def runner_ctx(descs, n_rep, n_workers, fail_step, fail_status, fail_fast=False, profile=None):
    """The run context; profile is None or a tuple of three (n_workers, n_steps) arrays."""
    steps = struct_array(StepDesc, list(descs))
    c = RunnerCtx(
        steps=ctypes.cast(steps, vp).value,
        n_steps=len(descs),
        n_rep=n_rep,
        n_workers=n_workers,
        fail_fast=int(fail_fast),
        failure_step_by_rep=ptr(fail_step),
        failure_status_by_rep=ptr(fail_status),
        profile_steps=int(profile is not None),
    )
    if profile is not None:
        c.step_elapsed_s_by_worker, c.step_counts_by_worker, c.step_failures_by_worker = (ptr(x) for x in profile)
    c._keep = steps
    return c


def binding(
    source_step_idx=-1,
    source_offset=0,
    source_row_stride=1,
    row_start=0,
    n_rows=1,
    columns=None,
    target_offset=0,
    target_row_stride=None,
    fill_value=0.0,
    static_source=None,
    static_rep_stride=0,
    static_batched=False,
    n_columns=None,
):
    """A binding record; columns and static_source are int64/float64 arrays kept
    alive on the record."""
    cols = None if columns is None else np.ascontiguousarray(columns, dtype=np.int64)
    nc = n_columns if n_columns is not None else (0 if cols is None else len(cols))
    b = Binding(
        source_step_idx=source_step_idx,
        source_offset=source_offset,
        source_row_stride=source_row_stride,
        row_start=row_start,
        n_rows=n_rows,
        columns=ptr(cols),
        n_columns=nc,
        target_offset=target_offset,
        target_row_stride=nc if target_row_stride is None else target_row_stride,
        fill_value=fill_value,
        static_source=ptr(static_source),
        static_rep_stride=static_rep_stride,
        static_batched=int(static_batched),
    )
    b._keep = (cols, static_source)
    return b


# ---------------------------------------------------------------- a simulation plan


def normal_shock_plan(T, k, factor, key, scale=1.0):
    """A plan of one normal entry over all k columns (entry index 0)."""
    cols = np.arange(k, dtype=np.int64)
    factor = np.ascontiguousarray(factor, dtype=np.float64)
    entry = ShockEntry(
        family=0,
        width=k,
        columns=cols.ctypes.data,
        factor=factor.ctypes.data,
        loc=None,
        low=0.0,
        span=1.0,
        key=key,
        entry_idx=0,
    )
    entries = struct_array(ShockEntry, [entry])
    plan = ShockPlan(entries=ctypes.cast(entries, vp).value, n_entries=1, T=T, n_exog=k, shock_scale=scale, max_width=k)
    plan._keep = (cols, factor, entries)
    return plan


def model_rows(n_rep, n, k, seed):
    """n_rep model rows [A | B | x0] drawn in turn from default_rng(seed): A is
    0.25 N(0, 1) (stable at the sizes the tests use), B and x0 are N(0, 1)."""
    rng = np.random.default_rng(seed)
    return np.array(
        [
            np.concatenate(
                [(rng.normal(size=(n, n)) * 0.25).ravel(), rng.normal(size=(n, k)).ravel(), rng.normal(size=n)]
            )
            for _ in range(n_rep)
        ]
    )


def model_blocks(models, n, k):
    """A, B and x0 of a model row [A | B | x0], or of a stack of rows."""
    lead = models.shape[:-1]
    return (
        models[..., : n * n].reshape(*lead, n, n),
        models[..., n * n : n * (n + k)].reshape(*lead, n, k),
        models[..., n * (n + k) :],
    )


def reference_shocks(rep, T, shock_factor, key):
    """The (T, k) shocks of replication rep under normal_shock_plan, drawn by
    NumPy's Philox on the same key and counter."""
    k = shock_factor.shape[0]
    g = np.random.Generator(
        np.random.Philox(key=np.array([key, 0], dtype=np.uint64), counter=np.array([0, 0, rep, 0], dtype=np.uint64))
    )
    return g.standard_normal(T * k).reshape(T, k) @ shock_factor.T


def reference_paths(models, reps, T, shock_factor, C, d, key):
    """What the simulation step of a SimRun retains, computed by NumPy one
    replication and one period at a time: per replication in reps a row of the
    T states and then the T observables C x + d."""
    m, n = C.shape
    k = shock_factor.shape[0]
    out = np.empty((len(reps), T * (n + m)))
    for i, rep in enumerate(reps):
        A, B, x = model_blocks(models[rep], n, k)
        e = reference_shocks(rep, T, shock_factor, key)
        states = np.empty((T, n))
        for t in range(T):
            x = A @ x + B @ e[t]
            states[t] = x
        out[i, : T * n] = states.ravel()
        out[i, T * n :] = (states @ C.T + d).ravel()
    return out


class SimRun:
    """What the package's planner does for a payload + order-1 simulation (+
    optional extra steps) run: allocate the lanes through allocate_arenas, lower
    the contexts, bind the model matrices from the payload's live row and the
    measurement parameters from a static source, and fill the runner records."""

    def __init__(self, arenas_mod, models, T, shock_factor, C, d, n_jobs, key=2024, n_retain=-1, extra=()):
        models = np.ascontiguousarray(models, dtype=np.float64)  # n_rep rows of [A | B | x0]
        n_rep = len(models)
        m, n = C.shape
        k = shock_factor.shape[0]
        self.n, self.k, self.T, self.m = n, k, T, m
        self.models = models
        self.shock_factor, self.C, self.d, self.key = shock_factor, C, d, key
        self.params = np.concatenate([[m, n], C.ravel(), d])
        self.plan = normal_shock_plan(T, k, shock_factor, key)
        scratch = lib.vexal_mc_shock_scratch_size(ctypes.byref(self.plan))
        sim_in = lib.vexal_simulate_order1_arena_size(n, k, T, len(self.params))
        size = lambda f, i: types.SimpleNamespace(n_float=f, n_int=i)
        sp = lambda fi, ii, fo, io, r: types.SimpleNamespace(
            input_size=size(fi, ii), output_size=size(fo, io), n_retain=r
        )
        buffer_plan = {
            "payload": sp(0, 0, models.shape[1], 1, 0),
            "simulate": sp(sim_in + scratch, 0, T * (n + m), 1, n_retain),
        }
        for name, (fi, ii, fo, io, r, _fn, _ctx, _b) in extra:
            buffer_plan[name] = sp(fi, ii, fo, io, r)
        self.alloc = arenas_mod.allocate_arenas(buffer_plan, n_rep, n_jobs)
        st = self.alloc.steps
        self.payload_ctx = PayloadCtx(input=models.ctypes.data, n=models.shape[1], input_batched=1)
        self.sim_ctx = Order1Ctx(
            measurement=meas_affine,
            T=T,
            n=n,
            k=k,
            n_par=len(self.params),
            m=m,
            shocks=ctypes.cast(ctypes.pointer(self.plan), vp).value,
            shock_scratch_offset=sim_in,
        )
        model_cols = np.arange(models.shape[1])
        par_off = n * (n + k + 1) + T * k
        binds = [
            binding(0, source_row_stride=models.shape[1], columns=model_cols),
            binding(
                -2,
                source_row_stride=len(self.params),
                columns=np.arange(len(self.params)),
                target_offset=par_off,
                static_source=self.params,
            ),
        ]
        descs = [
            step_desc(runner["vexal_mc_payload_runner"], st["payload"], self.payload_ctx),
            step_desc(runner["vexal_mc_simulate_order1_runner"], st["simulate"], self.sim_ctx, binds),
        ]
        for name, (_fi, _ii, _fo, _io, _r, fn, ctx, b) in extra:
            descs.append(step_desc(fn, st[name], ctx, b))
        self.descs, self.keep = zip(*descs)

    def reference(self, reps):
        """reference_paths of this run's model rows and plan."""
        return reference_paths(self.models, reps, self.T, self.shock_factor, self.C, self.d, self.key)

    def run(self, fail_fast=False, profile=None):
        a = self.alloc
        self.ctx = runner_ctx(
            self.descs, a.n_rep, a.n_workers, a.failure_step_by_rep, a.failure_status_by_rep, fail_fast, profile
        )
        return lib.vexal_mc_run(ctypes.byref(self.ctx))
