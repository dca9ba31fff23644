"""Module conventions shared by the three extension modules."""

import importlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

MODULES = {
    "_kalman": "Vantorelimax._ckernels.kalman._kalman",
    "_optim": "Vantorelimax._ckernels.optim._optim",
    "_arenas": "Vantorelimax._ckernels.monte_carlo._arenas",
}


@pytest.mark.parametrize("qualname", MODULES.values())
def test_top_level(qualname):
    mod = importlib.import_module(qualname)
    assert mod.__name__ == qualname
    assert mod.__test__ == {}
    assert mod.np is importlib.import_module("numpy")
    assert mod.__doc__
    if qualname.endswith("_arenas"):
        assert mod.os is importlib.import_module("os")


def run_python(code):
    """Runs code in a fresh interpreter; returns its stdout lines."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@pytest.mark.parametrize("short,qualname", MODULES.items())
def test_reimport_and_reinitialisation(short, qualname):
    out = run_python(f"""
        import ctypes, importlib, sys
        m1 = importlib.import_module({qualname!r})
        del sys.modules[{qualname!r}]
        m2 = importlib.import_module({qualname!r})
        print(m1 is m2)
        # Executing the module definition into a second module object is refused.
        lib = ctypes.PyDLL(m1.__file__)
        init = getattr(lib, "PyInit_{short}")
        init.restype = ctypes.c_void_p
        api = ctypes.pythonapi
        api.PyModule_New.restype = ctypes.py_object
        api.PyModule_New.argtypes = [ctypes.c_char_p]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        api.PyModule_ExecDef.restype = ctypes.c_int
        try:
            api.PyModule_ExecDef(api.PyModule_New(b"other"), init())
        except RuntimeError as e:
            print(e)
        names = lambda m: sorted(k for k in vars(m) if not k.startswith("__"))
        print(names(m2) == names(m1))
    """)
    assert out == ["True", f"Module '{short}' has already been imported. Re-initialisation is not supported.", "True"]


@pytest.mark.parametrize("qualname", MODULES.values())
def test_one_interpreter_per_process(qualname, tmp_path):
    pytest.importorskip("_testcapi")
    report = tmp_path / "report.txt"
    code = (
        f"try:\n    import {qualname}\n    msg = 'imported'\nexcept ImportError as e:\n    msg = str(e)\n"
        f"open({str(report)!r}, 'w').write(msg)\n"
    )
    out = run_python(f"""
        import importlib, _testcapi
        importlib.import_module({qualname!r})
        print(_testcapi.run_in_subinterp({code!r}))
    """)
    assert out == ["0"]
    assert report.read_text() == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_kalman_namespace():
    from Vantorelimax._ckernels.kalman import _kalman

    public = [k for k in vars(_kalman) if not k.startswith("__")]
    assert public == ["np", "kalman_hot_loop", "ekf_hot_loop", "ukf_hot_loop"]


class LyingNumpy:
    """Stands in for a module's global np: NumPy, except for the functions given."""

    def __init__(self, **override):
        self.__dict__.update(override)

    def __getattr__(self, name):
        return getattr(np, name)


def _kalman_call():
    from Vantorelimax._ckernels.kalman import _kalman

    e = np.eye(2)
    return _kalman, lambda: _kalman.kalman_hot_loop(
        3, (2, 2, 2), 0.5 * e, e, e, np.zeros(2), e, e, np.ones((3, 2)), np.zeros(2), e, True, 0.0
    )


def _optim_call():
    from Vantorelimax._ckernels.optim import _optim

    return _optim, lambda: _optim.run_neldermead("rosenbrock", np.zeros(3), [(-1, 1)] * 3)


def _arenas_call():
    from Vantorelimax._ckernels.monte_carlo import _arenas

    sz = types.SimpleNamespace(n_float=4, n_int=2)
    plan = {"s": types.SimpleNamespace(input_size=sz, output_size=sz, n_retain=-1)}
    return _arenas, lambda: _arenas.allocate_arenas(plan, 3, 1)


def one_byte(*args, **kwargs):
    return np.zeros(1, np.uint8)


def too_short(shape, dtype=None):
    return np.zeros(1, dtype)


def as_float32(obj, dtype=None):
    return np.ascontiguousarray(obj, np.float32)


def strided(shape, dtype=None):
    shape = (shape,) if np.ndim(shape) == 0 else tuple(shape)
    return np.zeros(shape + (2,), dtype)[..., 0]


FAKES = {"one byte": (one_byte, TypeError), "too short": (too_short, ValueError), "strided": (strided, ValueError)}


@pytest.mark.parametrize(
    "module_call,fn",
    [(_kalman_call, "zeros"), (_kalman_call, "empty"), (_optim_call, "zeros"), (_arenas_call, "empty")],
)
@pytest.mark.parametrize("fake", FAKES)
def test_allocations_from_a_lying_numpy_are_refused(module_call, fn, fake, monkeypatch):
    # Outputs and arenas come from the module's global np; what it returns is
    # checked before any kernel writes through it.
    mod, call = module_call()
    call()  # the genuine np works
    fake_fn, exc = FAKES[fake]
    monkeypatch.setattr(mod, "np", LyingNumpy(**{fn: fake_fn}))
    with pytest.raises(exc):
        call()


def test_coerced_input_of_another_dtype_is_refused(monkeypatch):
    mod, call = _kalman_call()
    monkeypatch.setattr(mod, "np", LyingNumpy(ascontiguousarray=as_float32))
    with pytest.raises(TypeError, match="not float64"):
        call()
