"""Philox4x64-10, the bitgen_t fills and the shock draw, against NumPy's Philox.

Mapping to numpy.random.Philox: vexal_philox_seed(st, key0, key1, s0, s1) is
Philox(key=[key0, key1], counter=[0, 0, s0, s1]) (key and counter as uint64
word arrays, word 0 least significant). Both advance the counter before each
block, so the first block is counter {1, 0, s0, s1}, and both hand out a
block's words in order 0..3: next_u64 equals random_raw(), next_double and the
normal and uniform fills equal Generator(Philox(...)).random / standard_normal.
The one difference is the 32-bit output: ours is the upper half of a fresh
64-bit word (NumPy splits one word into two halves, low first).
"""

import ctypes

import numpy as np
import pytest

from native import mc

KEYS = [(0, 0, 0, 0), (1, 2, 3, 4), (2**64 - 1, 2**63, 7, 2**64 - 1), (0xDEADBEEF, 12345, 2**40, 0)]


def np_philox(key0, key1, s0, s1):
    return np.random.Philox(
        key=np.array([key0, key1], dtype=np.uint64), counter=np.array([0, 0, s0, s1], dtype=np.uint64)
    )


def seeded(*args):
    st = mc.PhiloxState()
    mc.lib.vexal_philox_seed(ctypes.byref(st), *args)
    return st


@pytest.mark.parametrize("args", KEYS)
def test_words_match_numpy(args):
    st = seeded(*args)
    assert list(st.key) == list(args[:2]) and list(st.ctr) == [0, 0, *args[2:]]
    assert st.buffer_pos == 4 and list(st.buffer) == [0] * 4
    got = [mc.lib.vexal_philox_next_u64(ctypes.byref(st)) for _ in range(11)]
    want = np_philox(*args).random_raw(11).tolist()
    assert got == want
    assert list(st.ctr) == [3, 0, *args[2:]] and st.buffer_pos == 3


def test_counter_carry():
    st = seeded(5, 6, 7, 8)
    st.ctr[0] = 2**64 - 1
    st.ctr[1] = 41
    got = mc.lib.vexal_philox_next_u64(ctypes.byref(st))
    assert list(st.ctr) == [0, 42, 7, 8]
    bg = np_philox(5, 6, 7, 8)
    s = bg.state
    s["state"]["counter"] = np.array([2**64 - 1, 41, 7, 8], dtype=np.uint64)
    bg.state = s
    assert got == int(bg.random_raw())


@pytest.mark.parametrize("args", KEYS)
@pytest.mark.parametrize("n", [1, 3, 257, 5000])
def test_fills_match_numpy_generator(args, n):
    st = seeded(*args)
    z = np.full(n + 1, 99.0)
    mc.lib.vexal_philox_standard_normal_fill(ctypes.byref(st), n, z)
    u = np.full(n + 1, 99.0)
    mc.lib.vexal_philox_standard_uniform_fill(ctypes.byref(st), n, u)
    g = np.random.Generator(np_philox(*args))
    assert np.array_equal(z[:n], g.standard_normal(n)) and z[n] == 99.0
    assert np.array_equal(u[:n], g.random(n)) and u[n] == 99.0
    # Both generators stand at the same point afterwards.
    assert mc.lib.vexal_philox_next_u64(ctypes.byref(st)) == int(g.bit_generator.random_raw())


@pytest.mark.parametrize("n", [0, -3])
def test_empty_fill_touches_nothing(n):
    st = seeded(1, 2, 3, 4)
    mc.lib.vexal_philox_next_u64(ctypes.byref(st))
    before = bytes(st)
    out = np.full(2, 5.0)
    mc.lib.vexal_philox_standard_normal_fill(ctypes.byref(st), n, out)
    mc.lib.vexal_philox_standard_uniform_fill(ctypes.byref(st), n, out)
    mc.lib.vexal_rng_standard_normal_fill(None, n, out)
    mc.lib.vexal_rng_standard_uniform_fill(None, n, out)
    assert bytes(st) == before and list(out) == [5.0, 5.0]


def numpy_bitgen(bitgen):
    """A bitgen_t mirror of a NumPy bit generator (its ctypes interface)."""
    c = bitgen.ctypes
    addr = lambda f: ctypes.cast(f, ctypes.c_void_p).value
    return mc.BitGen(
        state=c.state_address,
        next_uint64=addr(c.next_uint64),
        next_uint32=addr(c.next_uint32),
        next_double=addr(c.next_double),
        next_raw=addr(c.next_uint64),
    )


@pytest.mark.parametrize("bg_cls", [np.random.PCG64, np.random.Philox, np.random.SFC64])
def test_generic_fills_on_numpy_bit_generators(bg_cls):
    ours = bg_cls(2024)
    bg = numpy_bitgen(ours)
    z = np.empty(1000)
    u = np.empty(300)
    mc.lib.vexal_rng_standard_normal_fill(ctypes.byref(bg), 1000, z)
    mc.lib.vexal_rng_standard_uniform_fill(ctypes.byref(bg), 300, u)
    g = np.random.Generator(bg_cls(2024))
    assert np.array_equal(z, g.standard_normal(1000))
    assert np.array_equal(u, g.random(300))


def test_distribution_functions_reexported():
    # The library's own NumPy distribution functions, reached by name.
    bg = numpy_bitgen(np.random.PCG64(3))
    z = np.empty(10)
    mc.lib.random_standard_normal_fill(ctypes.byref(bg), 10, z)
    assert np.array_equal(z, np.random.Generator(np.random.PCG64(3)).standard_normal(10))


def test_uniform_fill_draws_53_bit_doubles():
    # One next_double per value: the top 53 bits of a word times 2^-53.
    st = seeded(9, 8, 7, 6)
    raw = np_philox(9, 8, 7, 6).random_raw(8)
    u = np.empty(4)
    mc.lib.vexal_philox_standard_uniform_fill(ctypes.byref(st), 4, u)
    assert np.array_equal(u, (raw[:4] >> np.uint64(11)).astype(np.float64) * 2.0**-53)
    assert list(st.ctr)[:2] == [1, 0] and st.buffer_pos == 4


# ---------------------------------------------------------------- shock draw


def shock_plan(entries, T, n_exog, scale=1.0):
    """entries: dicts with family, columns, factor, loc, low, span, key, entry_idx."""
    keep = []
    structs = []
    max_width = 0
    for e in entries:
        cols = np.ascontiguousarray(e["columns"], dtype=np.int64)
        factor = None if e.get("factor") is None else np.ascontiguousarray(e["factor"], dtype=np.float64)
        loc = None if e.get("loc") is None else np.ascontiguousarray(e["loc"], dtype=np.float64)
        keep += [cols, factor, loc]
        width = len(cols) if e["family"] != 1 else e.get("width", 1)
        max_width = max(max_width, width if e["family"] != 1 else 1)
        structs.append(
            mc.ShockEntry(
                family=e["family"],
                width=width,
                columns=cols.ctypes.data,
                factor=mc.ptr(factor),
                loc=mc.ptr(loc),
                low=e.get("low", 0.0),
                span=e.get("span", 1.0),
                key=e["key"],
                entry_idx=e["entry_idx"],
            )
        )
    arr = mc.struct_array(mc.ShockEntry, structs)
    plan = mc.ShockPlan(
        entries=ctypes.cast(arr, ctypes.c_void_p).value,
        n_entries=len(structs),
        T=T,
        n_exog=n_exog,
        shock_scale=scale,
        max_width=max_width,
    )
    plan._keep = (arr, keep)
    return plan


def ref_draw(entries, T, n_exog, rep, scale=1.0):
    out = np.zeros((T, n_exog))
    for e in entries:
        g = np.random.Generator(np_philox(e["key"], e["entry_idx"], rep, 0))
        if e["family"] == 1:
            out[:, e["columns"][0]] = scale * (e.get("low", 0.0) + e.get("span", 1.0) * g.random(T))
        else:
            w = len(e["columns"])
            z = g.standard_normal(T * w).reshape(T, w)
            loc = np.zeros(w) if e.get("loc") is None else np.asarray(e["loc"])
            out[:, e["columns"]] = scale * (loc + z @ np.asarray(e["factor"]).reshape(w, w).T)
    return out


def draw(plan, rep):
    scratch = np.full(max(mc.lib.vexal_mc_shock_scratch_size(ctypes.byref(plan)), 1), -5.0)
    out = np.full(plan.T * plan.n_exog + 1, 77.0)
    mc.lib.vexal_mc_shock_draw(ctypes.byref(plan), rep, scratch, out)
    assert out[-1] == 77.0
    return out[:-1].reshape(plan.T, plan.n_exog)


L = np.array([[1.0, 0.0, 0.0], [0.5, 2.0, 0.0], [-0.3, 0.2, 0.7]])
ENTRIES = [
    dict(family=0, columns=[4, 0, 2], factor=L, loc=[1.0, -2.0, 0.5], key=11, entry_idx=0),
    dict(family=1, columns=[1], low=-0.5, span=3.0, key=11, entry_idx=1, width=3),
    dict(family=2, columns=[3], factor=[[0.1]], key=2**63 + 5, entry_idx=2),
]


@pytest.mark.parametrize("rep", [0, 7, 2**40])
def test_draw_matches_numpy_transcription(rep):
    plan = shock_plan(ENTRIES, 50, 6, scale=0.8)
    got = draw(plan, rep)
    np.testing.assert_allclose(got, ref_draw(ENTRIES, 50, 6, rep, 0.8), rtol=1e-13, atol=1e-15)
    assert (got[:, 5] == 0).all()  # no entry names column 5
    # A uniform entry with width 3 writes one column and draws T values.
    u = np.random.Generator(np_philox(11, 1, rep, 0)).random(50)
    assert np.array_equal(got[:, 1], 0.8 * (-0.5 + 3.0 * u))


def test_draw_is_a_function_of_plan_and_replication():
    plan = shock_plan(ENTRIES, 20, 6)
    a, b = draw(plan, 7), draw(plan, 7)
    assert np.array_equal(a, b) and not np.array_equal(a, draw(plan, 8))
    changed = [dict(e) for e in ENTRIES]
    changed[0]["entry_idx"] = 9
    c = draw(shock_plan(changed, 20, 6), 7)
    assert not np.array_equal(c[:, [4, 0, 2]], a[:, [4, 0, 2]])
    assert np.array_equal(c[:, [1, 3, 5]], a[:, [1, 3, 5]])


def test_draw_edge_cases():
    assert (draw(shock_plan([], 4, 3), 0) == 0).all()
    # Identity factor, no loc: scale * z.
    e = [dict(family=0, columns=[0, 1], factor=np.eye(2), key=3, entry_idx=4)]
    z = np.random.Generator(np_philox(3, 4, 5, 0)).standard_normal(8).reshape(4, 2)
    assert np.array_equal(draw(shock_plan(e, 4, 2, scale=2.0), 5), 2.0 * z)
    # Two entries naming one column: the later one stands.
    e2 = e + [dict(family=1, columns=[1], low=10.0, span=0.0, key=1, entry_idx=1)]
    got = draw(shock_plan(e2, 4, 2, scale=2.0), 5)
    assert np.array_equal(got[:, 0], 2.0 * z[:, 0]) and (got[:, 1] == 20.0).all()
    # T = 0 writes nothing.
    out = np.full(3, 4.0)
    plan = shock_plan(e, 0, 2)
    mc.lib.vexal_mc_shock_draw(ctypes.byref(plan), 0, np.zeros(1), out)
    assert list(out) == [4.0] * 3
