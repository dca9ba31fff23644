"""Tables of argument cases for the extension entry points, and their checks.

A table is a list of rows whose first column names the case; `cases` turns it
into a parametrization whose ids are those names. An error row is
(name, fn, exc, msg): fn() raises exc, with msg in its text unless msg is None.
An accepted row is (name, changes): the entry point called with the changes
gives the result of the unchanged call.
"""

import numpy as np
import pytest


def cases(argnames, table):
    """Parametrize `argnames` over the rows of `table` after their name."""
    return pytest.mark.parametrize(argnames, [pytest.param(*row[1:], id=row[0]) for row in table])


def errors(table):
    return cases("fn,exc,msg", table)


def accepted(table):
    return cases("changes", table)


def check_raises(fn, exc, msg):
    with pytest.raises(exc) as info:
        fn()
    if msg is not None:
        assert msg in str(info.value)


def check_accepted(call, changes):
    """call(**changes) succeeds with the log-likelihood of call(); returns both
    results for the caller's further checks."""
    status, out = call(**changes)
    ref_status, ref = call()
    assert status == ref_status == 0
    assert out[-1] == ref[-1]
    return out, ref


def caller(fn, good):
    """call(**changes): fn on the arguments of `good` (a dict in fn's positional
    order), the changed ones replaced and the new ones passed by keyword."""
    names = list(good)

    def call(**changes):
        kw = dict(good, **changes)
        return fn(*[kw.pop(n) for n in names], **kw)

    return call


def fresh(good):
    """A copy of the argument dict `good` in objects of its own: new arrays,
    tuples, floats and large ints, whose reference counts only what holds
    them moves. Small ints, bools and None are shared by the whole
    interpreter and stay as they are (watchable() leaves them out)."""

    def new(v):
        if isinstance(v, np.ndarray):
            return v.copy()
        if type(v) is tuple:
            return tuple(new(x) for x in v)
        if type(v) is float:
            return float(repr(v))
        if type(v) is int and watchable(v):
            return int(str(v))
        return v

    return {k: new(v) for k, v in good.items()}


def watchable(o):
    """Whether a test can watch o's reference count: not None, a bool, a small
    int, a string or the empty tuple, which the whole interpreter shares (on
    3.11 it moves their counts for reasons of its own; on 3.12 and later they
    are immortal)."""
    if o is None or type(o) in (bool, str) or (type(o) is tuple and not o):
        return False
    if type(o) is int:
        return not -5 <= o <= 256
    return True


def readonly(a, dtype=np.float64):
    a = np.array(a, dtype=dtype)
    a.setflags(write=False)
    return a
