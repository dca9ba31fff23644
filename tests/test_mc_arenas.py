"""The _arenas classes (attribute rules, GC, subclasses, pickled form) and its
allocation functions, with their messages."""

import copy
import gc
import hashlib
import pickle
import struct
import subprocess
import sys
import textwrap
import types
import weakref

import numpy as np
import pytest
import Vantorelimax._ckernels.monte_carlo._arenas as ar

MOD = "Vantorelimax._ckernels.monte_carlo._arenas"
INT64_MIN = np.iinfo(np.int64).min
ALLOC_OBJ = ["plan", "steps", "failure_step_by_rep", "failure_status_by_rep"]
STEP_ATTRS = [
    "float_in_work",
    "int_in_work",
    "float_live_out",
    "int_live_out",
    "float_retained",
    "int_retained",
    "retained_reps",
    "retained_row_by_rep",
]
CHECKSUMS = {ar.ArenaAllocation: (0x196E636, 0x98C7098, 0x3FBD9A2), ar.StepArenas: (0x18DCEE5, 0xF086A88, 0x81C6482)}
STATE_NAMES = {
    ar.ArenaAllocation: ["failure_status_by_rep", "failure_step_by_rep", "n_rep", "n_workers", "plan", "steps"],
    ar.StepArenas: sorted(STEP_ATTRS),
}
RECON = {ar.ArenaAllocation: ar.__pyx_unpickle_ArenaAllocation, ar.StepArenas: ar.__pyx_unpickle_StepArenas}


def size(n_float, n_int):
    return types.SimpleNamespace(n_float=n_float, n_int=n_int)


def step_plan(in_f=0, in_i=0, out_f=0, out_i=0, n_retain=-1):
    return types.SimpleNamespace(input_size=size(in_f, in_i), output_size=size(out_f, out_i), n_retain=n_retain)


# ---------------------------------------------------------------- module and classes


def test_module_surface():
    for name in (
        "StepArenas",
        "ArenaAllocation",
        "os",
        "np",
        "resolve_retention",
        "resolve_n_workers",
        "allocate_arenas",
        "__pyx_unpickle_StepArenas",
        "__pyx_unpickle_ArenaAllocation",
    ):
        assert hasattr(ar, name)
    assert ar.__test__ == {}
    assert ar.StepArenas.__doc__ == "Dynamic arenas and retention metadata for one compiled step."
    assert ar.ArenaAllocation.__doc__ == "All dynamic arena allocations for one Monte Carlo run."
    assert ar.resolve_retention.__doc__ == "Return retained replication indices and their compact-row lookup."
    assert ar.ArenaAllocation.__module__ == MOD and ar.StepArenas.__qualname__ == "StepArenas"
    assert ar.resolve_n_workers.__defaults__ == (None,) and ar.allocate_arenas.__defaults__ == (None,)
    assert "StepBufferPlan" in ar.allocate_arenas.__doc__


@pytest.mark.parametrize("cls", [ar.ArenaAllocation, ar.StepArenas])
def test_checksums_are_digests_of_the_state_names(cls):
    names = " ".join(STATE_NAMES[cls]).encode()
    assert CHECKSUMS[cls] == tuple(int(hashlib.new(h, names).hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5"))


def test_initial_values_and_object_attributes():
    a = ar.ArenaAllocation()
    assert (a.n_rep, a.n_workers) == (0, 0) and all(getattr(a, n) is None for n in ALLOC_OBJ)
    s = ar.StepArenas()
    assert all(getattr(s, n) is None for n in STEP_ATTRS)
    marker = object()
    for n in STEP_ATTRS:
        setattr(s, n, marker)
        assert getattr(s, n) is marker
        delattr(s, n)
        assert getattr(s, n) is None
    for n in ("failure_step_by_rep", "failure_status_by_rep"):
        setattr(a, n, marker)
        assert getattr(a, n) is marker
        delattr(a, n)
        assert getattr(a, n) is None


class DictSub(dict):
    pass


@pytest.mark.parametrize("name", ["plan", "steps"])
def test_dict_attributes(name):
    a = ar.ArenaAllocation()
    d = {"x": 1}
    setattr(a, name, d)
    assert getattr(a, name) is d
    for bad, given in ((DictSub(), "{}"), ([], "[]"), (3, "3")):
        msg = f"Expected dict, got {type(bad).__name__}: {name} is {given}, expected a dict or None"
        with pytest.raises(TypeError) as info:
            setattr(a, name, bad)
        assert str(info.value) == msg
        assert getattr(a, name) is d
    setattr(a, name, None)
    assert getattr(a, name) is None
    setattr(a, name, d)
    delattr(a, name)
    assert getattr(a, name) is None


class Intish:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


@pytest.mark.parametrize("name", ["n_rep", "n_workers"])
@pytest.mark.parametrize(
    "value,stored",
    [(5, 5), (-7, -7), (True, 1), (3.9, 3), (-3.9, -3), (Intish(12), 12), (2**63 - 1, 2**63 - 1), (np.int64(-4), -4)],
)
def test_integer_attributes(name, value, stored):
    a = ar.ArenaAllocation()
    setattr(a, name, value)
    assert getattr(a, name) == stored and type(getattr(a, name)) is int


@pytest.mark.parametrize(
    "value,exc,msg",
    [
        ("3", TypeError, "an integer is required: n_rep is '3'"),
        (None, TypeError, "an integer is required: n_rep is None"),
        (Intish("x"), TypeError, r"__int__ returned non-int \(type str\): n_rep is an Intish object"),
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
    ],
)
def test_integer_attribute_errors_keep_old_value(value, exc, msg):
    a = ar.ArenaAllocation()
    a.n_rep = 4
    with pytest.raises(exc, match=msg and f"^{msg}$"):
        a.n_rep = value
    assert a.n_rep == 4
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del a.n_rep
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del a.n_workers
    assert a.n_rep == 4


@pytest.mark.parametrize("cls", [ar.ArenaAllocation, ar.StepArenas])
def test_cycles_are_collected(cls):
    class Holder:
        pass

    for attr in ALLOC_OBJ if cls is ar.ArenaAllocation else STEP_ATTRS:
        obj, h = cls(), Holder()
        h.obj = obj
        setattr(obj, attr, {"h": h} if attr in ("plan", "steps") else h)
        w = weakref.ref(h)
        del obj, h
        gc.collect()
        assert w() is None, attr
    assert gc.is_tracked(cls())


def test_clear_replaces_attributes_by_none():
    # A subclass instance in a cycle through its __dict__ is collected; tp_clear
    # runs on the base part without crashing.
    class Sub(ar.StepArenas):
        pass

    s = Sub()
    s.float_in_work = s
    s.other = s
    w = weakref.ref(s)
    del s
    gc.collect()
    assert w() is None


# ---------------------------------------------------------------- deep chains

CHAIN_DEPTH = 1_000_000


def run_child(code, *args):
    """Runs code in a fresh interpreter (a crash fails the case, not the suite)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True, text=True, timeout=600
    )
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout.split()


@pytest.mark.parametrize(
    "links", [["StepArenas"], ["ArenaAllocation"], ["StepArenas", "ArenaAllocation", "StepSub", "AllocSub"]]
)
def test_long_attribute_chain_is_freed_without_recursion(links):
    # Each instance holds the previous one; dropping the head must free the
    # whole chain, down to the object at its tail, without a C-stack overflow.
    out = run_child(
        f"""
        import sys, weakref
        import {MOD} as ar

        class StepSub(ar.StepArenas):
            pass

        class AllocSub(ar.ArenaAllocation):
            pass

        class Tail:
            pass

        kinds = [getattr(ar, n, None) or globals()[n] for n in {links!r}]
        tail = Tail()
        alive = weakref.ref(tail)
        head = tail
        for i in range(int(sys.argv[1])):
            obj = kinds[i % len(kinds)]()
            if isinstance(obj, ar.ArenaAllocation):
                obj.failure_step_by_rep = head
            else:
                obj.float_in_work = head
            head = obj
        del obj, tail
        print(alive() is not None)
        del head
        print(alive() is None)
    """,
        CHAIN_DEPTH,
    )
    assert out == ["True", "True"]


def deep_pickle(cls, depth, setstate):
    """Pickle bytes whose loading nests `depth` reconstructor calls: each new
    instance takes the previous one as its first object attribute
    (float_in_work, or failure_step_by_rep), through the direct form or the
    set-state form. The unpickler builds it iteratively, so only freeing the
    result can recurse."""
    name = cls.__name__
    checksum = struct.pack("<i", CHECKSUMS[cls][0])
    out = [
        b"\x80\x02",
        b"c" + MOD.encode() + b"\n__pyx_unpickle_" + name.encode() + b"\nq\x010",  # memo 1
        b"c" + MOD.encode() + b"\n" + name.encode() + b"\nq\x020",  # memo 2
        b"Nq\x000",
    ]  # memo 0: the chain so far
    if cls is ar.StepArenas:
        state = b"(h\x00" + b"N" * 7 + b"t"
    else:
        state = b"(Nh\x00J\x01\x00\x00\x00J\x01\x00\x00\x00NNt"
    if setstate:
        level = b"h\x01h\x02J" + checksum + b"N\x87R" + state + b"b"
    else:
        level = b"h\x01h\x02J" + checksum + state + b"\x87R"
    out.append((level + b"q\x000") * depth)
    out.append(b"h\x00.")
    return b"".join(out)


@pytest.mark.parametrize("setstate", [False, True], ids=["direct", "setstate"])
@pytest.mark.parametrize("cls", [ar.StepArenas, ar.ArenaAllocation])
def test_crafted_deep_pickle_is_freed_without_recursion(tmp_path, cls, setstate):
    small = pickle.loads(deep_pickle(cls, 3, setstate))
    attr = "float_in_work" if cls is ar.StepArenas else "failure_step_by_rep"
    inner = getattr(getattr(small, attr), attr)
    assert type(inner) is cls and getattr(inner, attr) is None
    path = tmp_path / "deep.pickle"
    path.write_bytes(deep_pickle(cls, CHAIN_DEPTH, setstate))
    out = run_child(
        f"""
        import pickle, sys
        obj = pickle.loads(open(sys.argv[1], "rb").read())
        depth, link = 0, obj
        while link is not None:
            depth, link = depth + 1, getattr(link, {attr!r})
        print(depth)
        del obj
        print("freed")
    """,
        path,
    )
    assert out == [str(CHAIN_DEPTH), "freed"]


# ---------------------------------------------------------------- pickled form


def test_fresh_instances_reduce_to_the_direct_form():
    a, s = ar.ArenaAllocation(), ar.StepArenas()
    assert a.__reduce__() == (
        ar.__pyx_unpickle_ArenaAllocation,
        (ar.ArenaAllocation, 0x196E636, (None, None, 0, 0, None, None)),
    )
    assert s.__reduce__() == (ar.__pyx_unpickle_StepArenas, (ar.StepArenas, 0x18DCEE5, (None,) * 8))
    a.n_rep, a.n_workers = 9, 2
    assert a.__reduce__()[1][2] == (None, None, 9, 2, None, None)


def test_object_attributes_switch_to_the_setstate_form():
    a = ar.ArenaAllocation()
    a.n_rep = 3
    a.failure_status_by_rep = "st"
    assert a.__reduce__() == (
        ar.__pyx_unpickle_ArenaAllocation,
        (ar.ArenaAllocation, 0x196E636, None),
        ("st", None, 3, 0, None, None),
    )
    s = ar.StepArenas()
    s.retained_reps = 1
    s.float_in_work = 0
    red = s.__reduce__()
    assert red[1] == (ar.StepArenas, 0x18DCEE5, None)
    assert red[2] == (0, None, None, None, None, None, 1, None)


def test_reduce_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        ar.ArenaAllocation().__reduce__(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        ar.StepArenas().__reduce__(x=1)


def test_reduce_looks_up_the_reconstructor_at_call_time(monkeypatch):
    monkeypatch.delattr(ar, "__pyx_unpickle_StepArenas")
    with pytest.raises(NameError, match="^name '__pyx_unpickle_StepArenas' is not defined$"):
        ar.StepArenas().__reduce__()


def filled_allocation():
    plan = {"sim": step_plan(6, 1, 4, 2, 2), ("t", 1): step_plan(0, 0, 3, 1, -1)}
    return ar.allocate_arenas(plan, 5, 2), plan


def assert_same_allocation(a, b):
    assert type(a) is type(b)
    assert (a.n_rep, a.n_workers) == (b.n_rep, b.n_workers)
    assert list(a.plan) == list(b.plan) and list(a.steps) == list(b.steps)
    np.testing.assert_array_equal(a.failure_step_by_rep, b.failure_step_by_rep)
    np.testing.assert_array_equal(a.failure_status_by_rep, b.failure_status_by_rep)
    for k in a.steps:
        for n in STEP_ATTRS:
            x, y = getattr(a.steps[k], n), getattr(b.steps[k], n)
            assert x.dtype == y.dtype and x.shape == y.shape
            np.testing.assert_array_equal(
                x.view(np.int64) if x.dtype == np.float64 else x, y.view(np.int64) if y.dtype == np.float64 else y
            )


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_of_an_allocation(protocol):
    a, _ = filled_allocation()
    for sa in a.steps.values():
        sa.float_in_work[:] = np.arange(sa.float_in_work.size).reshape(sa.float_in_work.shape)
    data = pickle.dumps(a, protocol)
    assert b"__pyx_unpickle_ArenaAllocation" in data and MOD.encode() in data
    b = pickle.loads(data)
    assert_same_allocation(a, b)
    assert b.plan["sim"].n_retain == 2 and b.plan["sim"] is b.plan["sim"]
    assert_same_allocation(a, copy.deepcopy(a))


class AllocSub(ar.ArenaAllocation):
    pass


class StepSub(ar.StepArenas):
    pass


def test_subclass_dict_is_carried():
    a = AllocSub()
    assert a.__reduce__()[1][0] is AllocSub and len(a.__reduce__()[1][2]) == 6  # empty dict
    a.extra = [1, 2]
    a.n_rep = 4
    red = a.__reduce__()
    assert red[1] == (AllocSub, 0x196E636, None) and red[2][-1] == {"extra": [1, 2]}
    b = pickle.loads(pickle.dumps(a))
    assert type(b) is AllocSub and b.extra == [1, 2] and b.n_rep == 4
    s = StepSub()
    s.note = "x"
    s.int_retained = 3
    t = pickle.loads(pickle.dumps(s))
    assert type(t) is StepSub and t.note == "x" and t.int_retained == 3
    assert pickle.loads(pickle.dumps(StepSub())).__dict__ == {}


@pytest.mark.parametrize("cls", [ar.ArenaAllocation, ar.StepArenas])
@pytest.mark.parametrize("which", [0, 1, 2])
def test_reconstructors_accept_the_three_checksums(cls, which):
    obj = RECON[cls](cls, CHECKSUMS[cls][which], None)
    assert type(obj) is cls
    assert obj.__reduce__() == cls().__reduce__()
    state = tuple(range(len(STATE_NAMES[cls])))
    if cls is ar.ArenaAllocation:
        state = (1, 2, 3, 4, {}, None)
    obj = RECON[cls](cls, CHECKSUMS[cls][which], state)
    for name, value in zip(STATE_NAMES[cls], state):
        assert getattr(obj, name) == value


@pytest.mark.parametrize("cls", [ar.ArenaAllocation, ar.StepArenas])
def test_reconstructor_checksum_mismatch(cls):
    names = ", ".join(STATE_NAMES[cls])
    c = CHECKSUMS[cls]
    msg = f"Incompatible checksums (0x{0x1234:x} vs (0x{c[0]:x}, 0x{c[1]:x}, 0x{c[2]:x}) = ({names}))"
    with pytest.raises(pickle.PickleError) as e:
        RECON[cls](cls, 0x1234, None)
    assert str(e.value) == msg
    with pytest.raises(pickle.PickleError, match=r"^Incompatible checksums \(0xffffffff vs"):
        RECON[cls](cls, -1, None)


def test_reconstructor_arguments():
    f = ar.__pyx_unpickle_ArenaAllocation
    obj = f(__pyx_state=None, __pyx_type=AllocSub, __pyx_checksum=0x196E636)
    assert type(obj) is AllocSub
    with pytest.raises(TypeError, match=r"^Argument '__pyx_state' has incorrect type \(expected tuple, got list\)$"):
        f(ar.ArenaAllocation, 0x196E636, [])
    # The state type is checked before the checksum.
    with pytest.raises(TypeError, match="incorrect type"):
        f(ar.ArenaAllocation, 0, [])
    with pytest.raises(TypeError, match="an integer is required"):
        f(ar.ArenaAllocation, "0x196e636", None)
    with pytest.raises(
        TypeError, match="StepArenas is not a subtype of .*ArenaAllocation: __pyx_type is <class '.*StepArenas'>$"
    ):
        f(ar.StepArenas, 0x196E636, None)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        f(ar.ArenaAllocation, 0)
    with pytest.raises(TypeError, match="got multiple values for keyword argument '__pyx_type'"):
        f(ar.ArenaAllocation, 0, None, __pyx_type=1)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'x'"):
        f(ar.ArenaAllocation, 0, None, x=1)


def test_setstate_argument_rules():
    a = ar.ArenaAllocation()
    with pytest.raises(TypeError) as info:
        a.__setstate__(None)
    assert str(info.value) == (
        "cannot pass None into a C function argument that is declared 'not None': __pyx_state is None, expected a tuple"
    )
    with pytest.raises(TypeError) as info:
        a.__setstate__([None] * 6)
    assert str(info.value) == (
        "Expected tuple, got list: __pyx_state is [None, None, None, None, None, None], expected a tuple"
    )
    a.__setstate__(__pyx_state=(None, None, 1, 2, None, None))
    assert (a.n_rep, a.n_workers) == (1, 2)
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\): __pyx_state is missing$"):
        a.__setstate__()


@pytest.mark.parametrize("cls", [ar.ArenaAllocation, ar.StepArenas])
@pytest.mark.parametrize("n", [0, 1, 5])
def test_short_state_is_refused_before_any_assignment(cls, n):
    obj = cls()
    before = obj.__reduce__()
    with pytest.raises(IndexError, match=f"state tuple has {n} items"):
        obj.__setstate__((7,) * n)
    with pytest.raises(IndexError):
        RECON[cls](cls, CHECKSUMS[cls][0], (7,) * n)
    assert obj.__reduce__() == before


def test_failed_setstate_keeps_earlier_assignments():
    a = ar.ArenaAllocation()
    with pytest.raises(TypeError, match="^an integer is required: n_workers is 'bad'$"):
        a.__setstate__(("s", "f", 5, "bad", {}, {}))
    assert (a.failure_status_by_rep, a.failure_step_by_rep, a.n_rep, a.n_workers) == ("s", "f", 5, 0)
    assert a.plan is None
    with pytest.raises(TypeError, match=r"^Expected dict, got DictSub: steps is \{\}, expected a dict or None$"):
        a.__setstate__((1, 2, 3, 4, {"p": 1}, DictSub()))
    assert a.plan == {"p": 1} and a.steps is None and a.n_workers == 4


def test_setstate_dict_item():
    s = StepSub()
    s.__setstate__((None,) * 8 + ({"a": 1},))
    assert s.a == 1
    s.__setstate__((None,) * 8 + ([("b", 2)],))  # not a dict: through update()
    assert s.b == 2
    s.__setstate__((None,) * 8 + ({}, "ignored"))
    base = ar.StepArenas()
    base.__setstate__((None,) * 8 + (None,))
    base.__setstate__((None,) * 8 + ({},))
    with pytest.raises(AttributeError):
        base.__setstate__((None,) * 8 + ({"a": 1},))


# ---------------------------------------------------------------- resolve_retention


@pytest.mark.parametrize(
    "n_retain,n_rep,reps",
    [
        (4, 10, [0, 3, 6, 9]),
        (3, 10, [0, 4, 9]),
        (2, 7, [0, 6]),
        (-1, 4, [0, 1, 2, 3]),
        (0, 5, []),
        (1, 10, [0]),
        (-1, 1, [0]),
        (1, 1, [0]),
        (5, 5, [0, 1, 2, 3, 4]),
        (3, 2**20, [0, 2**19 - 1, 2**20 - 1]),
    ],
)
def test_resolve_retention(n_retain, n_rep, reps):
    got_reps, lookup = ar.resolve_retention(n_retain, n_rep)
    assert got_reps.dtype == np.int64 and lookup.dtype == np.int64
    assert got_reps.tolist() == reps and lookup.shape == (n_rep,)
    want = np.full(n_rep, -1)
    want[reps] = np.arange(len(reps))
    np.testing.assert_array_equal(lookup, want)


def test_resolve_retention_spacing_is_exact():
    for r in (2, 7, 33):
        reps, _ = ar.resolve_retention(r, 1000)
        assert reps.tolist() == [row * 999 // (r - 1) for row in range(r)]


@pytest.mark.parametrize(
    "args,msg",
    [
        ((5, 0), "n_rep must be positive. n_rep is 0."),
        ((1, -3), "n_rep must be positive. n_rep is -3."),
        ((-2, 5), "n_retain must be -1 (retain all) or non-negative. n_retain is -2."),
        ((6, 5), "n_retain cannot exceed n_rep. n_retain is 6, n_rep 5."),
    ],
)
def test_resolve_retention_errors(args, msg):
    with pytest.raises(ValueError) as e:
        ar.resolve_retention(*args)
    assert str(e.value) == msg


def test_resolve_retention_arguments():
    assert ar.resolve_retention(n_rep=3, n_retain=1.7)[0].tolist() == [0]
    with pytest.raises(
        TypeError, match=r"^resolve_retention\(\) takes exactly 2 positional arguments \(1 given\): n_rep is missing$"
    ):
        ar.resolve_retention(1)
    with pytest.raises(TypeError, match="^an integer is required: n_retain is '1'$"):
        ar.resolve_retention("1", 3)
    with pytest.raises(OverflowError):
        ar.resolve_retention(1, 2**64)


class FullNP:
    """NumPy with `full` replaced; everything else is NumPy's."""

    def __init__(self, full):
        self.full = full

    def __getattr__(self, name):
        return getattr(np, name)


def read_only(n):
    a = np.zeros(n, dtype=np.int64)
    a.flags.writeable = False
    return a


# What a replaced np.full hands back for a request of n int64 entries.
BAD_FULL = {
    "one byte": (lambda n: np.zeros(1, dtype=np.uint8), TypeError, r"format 'B' \(itemsize 1\), not int64"),
    "int32": (lambda n: np.zeros(n, dtype=np.int32), TypeError, r"itemsize 4\), not int64"),
    "float64": (lambda n: np.zeros(n), TypeError, r"format 'd' \(itemsize 8\), not int64"),
    "not a buffer": (lambda n: [0] * n, TypeError, "a list object, not an int64 array"),
    "read-only": (read_only, TypeError, "a read-only buffer, not a writable C-contiguous one"),
    "strided": (
        lambda n: np.zeros(2 * n, dtype=np.int64)[::2],
        TypeError,
        "a non-contiguous buffer, not a writable C-contiguous one",
    ),
    "short": (
        lambda n: np.zeros(n - 1, dtype=np.int64),
        ValueError,
        "1 dimensions and 2 values, not the shape requested",
    ),
    "2-d": (
        lambda n: np.zeros((n, 1), dtype=np.int64),
        ValueError,
        "2 dimensions and 3 values, not the shape requested",
    ),
}


@pytest.mark.parametrize(
    "call",
    [lambda: ar.resolve_retention(2, 3), lambda: ar.allocate_arenas({}, 3)],
    ids=["resolve_retention", "allocate_arenas"],
)
@pytest.mark.parametrize("case", BAD_FULL)
def test_full_result_is_checked_before_use(monkeypatch, call, case):
    make, exc, msg = BAD_FULL[case]
    requests = []

    def full(n, value, dtype):
        requests.append((n, dtype))
        return make(n)

    monkeypatch.setattr(ar, "np", FullNP(full))
    with pytest.raises(exc, match=f"^np.full returned .*{msg}$"):
        call()
    assert requests == [(3, np.int64)]


# ---------------------------------------------------------------- resolve_n_workers


class FakeOS:
    def __init__(self, count, process=True):
        if process:
            self.process_cpu_count = lambda: count
        self.cpu_count = lambda: "unused" if process else count


@pytest.mark.parametrize(
    "n_jobs,cpu,want",
    [
        (None, 8, 1),
        (1, 8, 1),
        (64, 8, 64),
        (2**62, 8, 2**62),
        (-1, 8, 8),
        (-2, 8, 7),
        (-8, 8, 1),
        (-1000, 8, 1),
        (-1, None, 1),
        (-3, None, 1),
        (-(2**63), 8, 1),
        (-1, 2**63 - 1, 2**63 - 1),
    ],
)
def test_resolve_n_workers(monkeypatch, n_jobs, cpu, want):
    monkeypatch.setattr(ar, "os", FakeOS(cpu))
    got = ar.resolve_n_workers(n_jobs)
    assert got == want and type(got) is int


def test_resolve_n_workers_falls_back_to_cpu_count(monkeypatch):
    monkeypatch.setattr(ar, "os", FakeOS(6, process=False))
    assert ar.resolve_n_workers(-1) == 6
    monkeypatch.undo()
    import os

    expected = (os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()) or 1
    assert ar.resolve_n_workers(-1) == expected and ar.resolve_n_workers() == 1


@pytest.mark.parametrize(
    "bad,given", [(True, "True"), (False, "False"), (2.0, "2.0"), ("3", "'3'"), (np.int64(2), "np.int64(2)")]
)
def test_resolve_n_workers_type_error(bad, given):
    with pytest.raises(TypeError) as info:
        ar.resolve_n_workers(bad)
    assert str(info.value) == f"n_jobs must be an integer or None. n_jobs is {given}."


def test_resolve_n_workers_value_errors():
    class Sub(int):
        pass

    assert ar.resolve_n_workers(Sub(3)) == 3
    with pytest.raises(ValueError, match=r"^n_jobs must not be zero\.$"):
        ar.resolve_n_workers(0)
    with pytest.raises(OverflowError):
        ar.resolve_n_workers(2**63)


# ---------------------------------------------------------------- allocate_arenas


def test_allocate_empty_plan():
    a = ar.allocate_arenas({}, 3)
    assert type(a) is ar.ArenaAllocation
    assert (a.n_rep, a.n_workers, a.plan, a.steps) == (3, 1, {}, {})
    for f in (a.failure_step_by_rep, a.failure_status_by_rep):
        assert f.dtype == np.int64 and f.tolist() == [INT64_MIN] * 3
    assert a.failure_step_by_rep is not a.failure_status_by_rep


def test_allocate_lanes():
    plan = {"sim": step_plan(6, 1, 4, 2, 2), 7: step_plan(0, 0, 0, 0, 0), "all": step_plan(1, 2, 3, 4, -1)}
    a = ar.allocate_arenas(plan, n_rep=5, n_jobs=3)
    assert a.n_workers == 3 and list(a.steps) == ["sim", 7, "all"]
    assert a.plan == plan and a.plan is not plan
    assert all(a.plan[k] is plan[k] for k in plan)
    plan["later"] = step_plan()
    assert "later" not in a.plan
    shapes = {
        "sim": [(3, 6), (3, 1), (3, 4), (3, 2), (2, 4), (2, 2)],
        7: [(3, 0), (3, 0), (3, 0), (3, 0), (0, 0), (0, 0)],
        "all": [(3, 1), (3, 2), (3, 3), (3, 4), (5, 3), (5, 4)],
    }
    for k, want in shapes.items():
        s = a.steps[k]
        assert type(s) is ar.StepArenas
        lanes = [getattr(s, n) for n in STEP_ATTRS[:6]]
        assert [x.shape for x in lanes] == want
        assert [x.dtype for x in lanes] == [np.float64, np.int64] * 3
        assert all(x.flags.c_contiguous and x.flags.writeable for x in lanes)
    assert a.steps["sim"].retained_reps.tolist() == [0, 4]
    assert a.steps["sim"].retained_row_by_rep.tolist() == [0, -1, -1, -1, 1]
    assert a.steps[7].retained_reps.tolist() == [] and a.steps[7].retained_row_by_rep.tolist() == [-1] * 5


def test_allocate_uses_the_module_functions_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(ar, "resolve_n_workers", lambda n_jobs: calls.append(n_jobs) or 4.5)
    monkeypatch.setattr(ar, "resolve_retention", lambda n_retain, n_rep: (np.array([1, 2, 3]), np.array([9])))
    a = ar.allocate_arenas({"s": step_plan(1, 0, 2, 0, 1)}, 2, "jobs")
    assert calls == ["jobs"] and a.n_workers == 4
    s = a.steps["s"]
    assert s.float_in_work.shape == (4, 1) and s.float_retained.shape == (3, 2)
    assert s.retained_row_by_rep.tolist() == [9]


@pytest.mark.parametrize(
    "result,exc,msg",
    [
        ((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
        ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_allocate_retention_result_must_unpack_into_two(monkeypatch, result, exc, msg):
    monkeypatch.setattr(ar, "resolve_retention", lambda a, b: result)
    with pytest.raises(exc, match=msg):
        ar.allocate_arenas({"s": step_plan()}, 2)


def test_allocate_reads_step_plans_in_order():
    reads = []

    class Obj:
        def __init__(self, prefix, **kw):
            self.prefix, self.kw = prefix, kw

        def __getattr__(self, name):
            reads.append(self.prefix + name)
            v = self.kw[name]
            return v() if callable(v) else v

    sp = Obj(
        "",
        input_size=lambda: Obj("in.", n_float=1, n_int=2),
        output_size=lambda: Obj("out.", n_float=3, n_int=4),
        n_retain=1,
    )
    ar.allocate_arenas({"s": sp}, 2)
    assert reads == [
        "input_size",
        "in.n_float",
        "input_size",
        "in.n_int",
        "output_size",
        "out.n_float",
        "output_size",
        "out.n_int",
        "n_retain",
    ]


@pytest.mark.parametrize(
    "args,kwargs,exc,msg",
    [
        (([], 3), {}, TypeError, r"^Argument 'plan' has incorrect type \(expected dict, got list\)$"),
        ((DictSub(), 3), {}, TypeError, r"^Argument 'plan' has incorrect type \(expected dict, got DictSub\)$"),
        ((None, 0), {}, ValueError, r"^n_rep must be positive\. n_rep is 0\.$"),
        (({"s": step_plan()}, 0), {"n_jobs": 0}, ValueError, r"^n_rep must be positive\. n_rep is 0\.$"),
        ((None, 3), {}, TypeError, r"^'NoneType' is not iterable: plan is None, expected a dict$"),
        ((None, 3), {"n_jobs": 0}, ValueError, r"^n_jobs must not be zero\.$"),
        (({}, "3"), {}, TypeError, "^an integer is required: n_rep is '3'$"),
        (([], "3"), {}, TypeError, "^an integer is required: n_rep is '3'$"),  # n_rep converts first
        (({"s": step_plan(n_retain=-2)}, 3), {}, ValueError, r"^n_retain must be -1"),
        (
            ({"s": step_plan(n_retain=4)}, 3),
            {},
            ValueError,
            r"^n_retain cannot exceed n_rep\. n_retain is 4, n_rep 3\.$",
        ),
        (({"s": step_plan(in_f=-1)}, 3), {}, ValueError, "negative dimensions"),
        (({"s": object()}, 3), {}, AttributeError, "input_size"),
        (({}, 3, None, 4), {}, TypeError, r"^allocate_arenas\(\) takes at most 3 positional arguments \(4 given\)$"),
        (
            ({},),
            {},
            TypeError,
            r"^allocate_arenas\(\) takes at least 2 positional arguments \(1 given\): n_rep is missing$",
        ),
        (({}, 3), {"jobs": 1}, TypeError, r"^allocate_arenas\(\) got an unexpected keyword argument 'jobs'$"),
        (({}, 3), {"plan": {}}, TypeError, r"^allocate_arenas\(\) got multiple values for keyword argument 'plan'$"),
    ],
)
def test_allocate_errors(args, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        ar.allocate_arenas(*args, **kwargs)
