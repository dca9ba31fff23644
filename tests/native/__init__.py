"""ctypes access to the kernels the deliverables export, declared once.

Each area module (linalg, kalman, ...) lists its signatures in a SIGNATURES
table and binds them to the deliverable that carries them; ``bind(table, lib)``
gives the same declarations against another deliverable. Pointer arguments
take NumPy arrays (checked for dtype and contiguity) or None for a null pointer.
"""

import ctypes
import types
from pathlib import Path

import numpy as np
import Vantorelimax._ckernels.kalman._kalman as _kalman
import Vantorelimax._ckernels.monte_carlo._arenas as _arenas
import Vantorelimax._ckernels.optim._optim as _optim

f64 = ctypes.c_double
i64 = ctypes.c_int64
u64 = ctypes.c_uint64
c_int = ctypes.c_int
vp = ctypes.c_void_p

_FIXTURES = Path(_kalman.__file__).parents[1] / "_fixtures" / "libvexal_fixtures.so"
if not _FIXTURES.exists():
    raise ImportError(
        f"{_FIXTURES} is missing: the test fixtures are built by `make test` (or by "
        "pip install with -Ccmake.define.VEXAL_TEST_FIXTURES=ON)"
    )

LIBS = {
    "kalman": ctypes.CDLL(_kalman.__file__),
    "optim": ctypes.CDLL(_optim.__file__),
    "arenas": ctypes.CDLL(_arenas.__file__),
    "fixtures": ctypes.CDLL(str(_FIXTURES)),
}


def _array_param(dtype, name):
    def from_param(cls, obj):
        if obj is None:
            return None
        if isinstance(obj, ctypes._Pointer) or isinstance(obj, (ctypes.c_void_p, int)):
            return obj
        if isinstance(obj, ctypes.Array):
            return ctypes.cast(obj, ctypes.c_void_p)
        if not isinstance(obj, np.ndarray):
            raise TypeError(f"{name} argument must be a NumPy array or None, not {type(obj).__name__}")
        if obj.dtype != dtype or not obj.flags.c_contiguous:
            raise TypeError(f"{name} argument must be a C-contiguous {np.dtype(dtype)} array")
        return ctypes.c_void_p(obj.ctypes.data)

    return type(name, (), {"from_param": classmethod(from_param)})


F64P = _array_param(np.float64, "F64P")
I64P = _array_param(np.int64, "I64P")
C128P = _array_param(np.complex128, "C128P")
I32P = _array_param(np.int32, "I32P")


def bind(signatures, lib):
    """Namespace of the functions in ``signatures`` ({name: (restype, argtypes)})
    bound in ``lib`` (a key of LIBS or a CDLL)."""
    if isinstance(lib, str):
        lib = LIBS[lib]
    ns = types.SimpleNamespace()
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
        setattr(ns, name, fn)
    return ns


def address(lib, name):
    """Address of an exported symbol, as an int (for callback arguments)."""
    if isinstance(lib, str):
        lib = LIBS[lib]
    return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value


def f64_array(x, shape=None):
    """A fresh C-contiguous float64 copy (so tests never alias caller data)."""
    a = np.array(x, dtype=np.float64, order="C", copy=True)
    return a.reshape(shape) if shape is not None else a
